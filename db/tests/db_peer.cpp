// A second program holding the same database open: opens the data module of the folder given,
// records one "stats" row, says "ready", then answers lines from stdin until it closes:
// "count" prints the number of "stats" rows, "command" prints the web command row, "libs" the Firebird client
// libraries loaded.
#include "dbs.h"
#include "errors.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    try {
        Tdbs dbs(QString::fromLocal8Bit(argv[1]));
        dbs.DataModuleCreate();
        dbs.genquery.exec(
            "INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES (NULL,'now',NULL,5)");
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "count")
                std::printf(
                    "%s\n",
                    qPrintable(dbs.genquery.exec("select count(*) from \"stats\"").rows[0][0].toString()));
            else if (line == "libs") {
                QFile maps("/proc/self/maps");
                maps.open(QIODevice::ReadOnly);
                QStringList libs;
                for (const QByteArray& l : maps.readAll().split('\n'))
                    if (l.contains("fbclient")) {
                        const QString file = QString::fromLocal8Bit(l.mid(l.indexOf('/')));
                        if (!libs.contains(file)) libs << file;
                    }
                std::printf("%s\n", qPrintable(libs.join(' ')));
            } else if (line == "command")
                std::printf("%s\n", qPrintable(dbs.genquerycom.read().value_or("(none)")));
            std::fflush(stdout);
        }
    } catch (const VekError& e) {
        std::printf("error: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
