// Creation of the installed queue database.
#pragma once

#include <QString>
#include <QStringList>

// Creates the database file at path (a local file, opened embedded) with the schema of schema.sql,
// only when no file is there; an existing file is never touched. Missing parent folders are made.
// Returns true when it created the file. Throws VekError naming the path when creation fails; a
// file it began to create is removed again.
bool create_database_if_missing(const QString& path);

// Replaces the view "statsmanual" of an existing database file, and the procedure it reads, with the
// schema's, in one transaction; no row of any table changes. Throws VekError naming the path when
// the file is missing or is no such database.
void replace_statsmanual_view(const QString& path);

// The schema's statements that create or alter the procedure "statsmanual_days" and the view
// "statsmanual" over it, in that order.
QStringList statsmanual_statements();

// The statements of a script in isql form: "--" and "/* */" comments, 'quoted' text, and
// SET TERM changing the terminator. Exposed for the tests.
QStringList split_sql_script(const QString& script);

// The schema script built into the program.
QString schema_script();
