// makedb [path]: creates the installed queue database when the file is missing; an existing file is
// left as it is. The default path is the program folder + "dbs/main.fdb".
// makedb --replace-view [path]: gives an existing database this program's view "statsmanual"; the
// rows of its tables stay as they are.
#include "createdb.h"
#include "errors.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool replaceView = args.size() >= 2 && args[1] == QLatin1String("--replace-view");
    if (replaceView) args.removeAt(1);
    if (args.size() > 2 || (args.size() == 2 && args[1].startsWith(QLatin1Char('-')))) {
        std::fprintf(stderr, "usage: makedb [path]\n       makedb --replace-view [path]\n");
        return 2;
    }
    const QString path =
        args.size() == 2 ? args[1] : app.applicationDirPath() + QStringLiteral("/dbs/main.fdb");
    const QString shown = QDir::cleanPath(QDir().absoluteFilePath(path));
    try {
        if (replaceView) {
            replace_statsmanual_view(path);
            std::printf("makedb: replaced the view \"statsmanual\" of %s\n", qPrintable(shown));
        } else if (create_database_if_missing(path)) {
            std::printf("makedb: created %s\n", qPrintable(shown));
        } else {
            std::printf("makedb: %s exists, left as it is\n", qPrintable(path));
        }
    } catch (const VekError& e) {
        std::fprintf(stderr, "makedb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
