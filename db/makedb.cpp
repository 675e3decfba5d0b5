// makedb [path]: creates the installed queue database when the file is missing; an existing file is
// left as it is. The default path is the program folder + "dbs/main.fdb".
#include "createdb.h"
#include "errors.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 2 || (args.size() == 2 && args[1].startsWith(QLatin1Char('-')))) {
        std::fprintf(stderr, "usage: makedb [path]\n");
        return 2;
    }
    const QString path =
        args.size() == 2 ? args[1] : app.applicationDirPath() + QStringLiteral("/dbs/main.fdb");
    try {
        if (create_database_if_missing(path))
            std::printf("makedb: created %s\n", qPrintable(QDir::cleanPath(QDir().absoluteFilePath(path))));
        else
            std::printf("makedb: %s exists, left as it is\n", qPrintable(path));
    } catch (const VekError& e) {
        std::fprintf(stderr, "makedb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
