// The connection keys of settings.ini [DB], as Tillmaster and Skyrail read them.
#pragma once

#include <QString>

// In a program folder (`cur`, ending in "/"), each key written back with its default when missing:
// library (empty: the usual client library), username ("SYSDBA"), password ("plumtiger"), path
// (cur + "dbs/main.fdb"; "host:path" reaches a server, anything else is a file opened embedded).
// Raises FileError.
struct DbSettings {
    QString library, username, password, path;
};
DbSettings read_db_settings(const QString& cur);
