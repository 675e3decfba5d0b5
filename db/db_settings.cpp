/*
 * Builds the DbSettings of a program folder by reading each key of settings.ini section DB with
 * ini_read, giving each its default.
 */
#include "db_settings.h"

#include "vektools.h"

DbSettings read_db_settings(const QString& cur) {
    // The name is joined without a separator, so cur must end in one: "/app/" gives
    // "/app/settings.ini".
    const QString ini = cur + QStringLiteral("settings.ini");
    const QString db = QStringLiteral("DB");
    DbSettings s;
    s.library = ini_read(ini, db, QStringLiteral("library"), QString());
    s.username = ini_read(ini, db, QStringLiteral("username"), QStringLiteral("SYSDBA"));
    s.password = ini_read(ini, db, QStringLiteral("password"), QStringLiteral("plumtiger"));
    s.path = ini_read(ini, db, QStringLiteral("path"), cur + QStringLiteral("dbs/main.fdb"));
    return s;
}
