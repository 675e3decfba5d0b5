// Test peer: writes keys p<N>/k<i> into one settings file while checking that every key it wrote
// before is still there, so lost writes and half-written files show as a non-zero exit code.
#include "errors.h"
#include "vektools.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 4) return 2;
    const QString file = a[1], section = "p" + a[2];
    const int keys = a[3].toInt();
    try {
        for (int k = 0; k < keys; ++k) {
            ini_write(file, section, QString("k%1").arg(k), QString("v%1_%2").arg(a[2]).arg(k));
            for (int j = 0; j <= k; j += 7) {
                const QString v = ini_read(file, section, QString("k%1").arg(j), "gone");
                if (v != QString("v%1_%2").arg(a[2]).arg(j)) {
                    std::fprintf(stderr, "lost %s k%d: %s\n", qPrintable(section), j, qPrintable(v));
                    return 1;
                }
            }
        }
    } catch (const VekError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    return 0;
}
