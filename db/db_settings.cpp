#include "db_settings.h"

#include "vektools.h"

DbSettings read_db_settings(const QString& cur) {
    const QString ini = cur + QStringLiteral("settings.ini");
    const QString db = QStringLiteral("DB");
    DbSettings s;
    s.library = ini_value(ini, db, QStringLiteral("library"), QString(), 1);
    s.username = ini_value(ini, db, QStringLiteral("username"), QStringLiteral("SYSDBA"), 1);
    s.password = ini_value(ini, db, QStringLiteral("password"), QStringLiteral("plumtiger"), 1);
    s.path = ini_value(ini, db, QStringLiteral("path"), cur + QStringLiteral("dbs/main.fdb"), 1);
    return s;
}
