// Test double of the camera watcher and the video player, installed under their bare names.
// It records to a file in $VEK_DOUBLE_DIR its arguments, working folder and open descriptors, takes
// the guard the real program takes (ending at once when another instance holds it), registers the
// real program's caption, and records a close request; with $VEK_DOUBLE_LINGER_MS it removes its window
// at the close and holds its guard that long before it ends, like a program shutting down. It ends by
// itself once $VEK_DOUBLE_DIR is gone.
#include "justone.h"
#include "platform/winregistry.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>

namespace {

QString g_record;

void record(const QString& line) {
    QFile f(g_record);
    if (f.open(QIODevice::Append)) f.write(line.toUtf8() + '\n');
}

// Descriptors open at start, read before anything else opens one.
QString open_descriptors() {
    QString out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return QStringLiteral("?");
    const int own = ::dirfd(d);
    QList<int> fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds << fd;
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) out += (out.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(fd);
    return out;
}

int env_ms(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariable(name).toInt(&ok);
    return ok ? v : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const QString fds = open_descriptors();
    QCoreApplication app(argc, argv);
    const QString dir = qEnvironmentVariable("VEK_DOUBLE_DIR");
    if (dir.isEmpty()) return 2;
    const QString role = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    const QString base = dir + QLatin1Char('/') + role + QLatin1Char('-') + QString::number(::getpid());

    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    {
        QFile f(base + QStringLiteral(".part"));
        if (!f.open(QIODevice::WriteOnly)) return 3;
        QString text = QStringLiteral("cwd=") + QDir::currentPath() + QStringLiteral("\nfds=") + fds + '\n';
        for (const QString& a : args) text += QStringLiteral("arg=[") + a + QStringLiteral("]\n");
        f.write(text.toUtf8());
    }
    g_record = base + QStringLiteral(".txt");
    QFile::rename(base + QStringLiteral(".part"), g_record);

    QString guardTitle, caption;
    if (role == QLatin1String("reelmont")) {
        QString n = args.value(1);
        if (is_blank(n)) n = QStringLiteral("1");
        guardTitle = QStringLiteral("videoform ") + n;
        caption = QStringLiteral("Reelmont ") + n + QStringLiteral(" - Vek systems");
    } else {
        const QString d = get_field(args.value(1), 1, QLatin1Char('|'));
        guardTitle = QStringLiteral("Lookwell (") + d + QLatin1Char(')');
        caption = QStringLiteral("Lookwell  (") + d + QLatin1Char(')');
    }
    TXJustOne guard;
    guard.onAlreadyExist = [](TXJustOne& g) { record(QStringLiteral("already:") + g.instanceName()); };
    guard.setApplicationTitle(guardTitle);
    guard.setEnabled(true); // a second instance ends here
    record(QStringLiteral("running:") + guard.instanceName());

    quint64 id = 0;
    WindowHandlers h;
    h.close = [&id] {
        record(QStringLiteral("close"));
        const int linger = env_ms("VEK_DOUBLE_LINGER_MS", 0);
        WindowRegistry::instance().remove(id);
        QTimer::singleShot(linger, qApp, [] { QCoreApplication::quit(); });
    };
    h.raise = [] { record(QStringLiteral("raise")); };
    id = WindowRegistry::instance().add(caption, h);
    // Never outlives the test that started it: ends with the test's folder, or after a minute.
    QTimer::singleShot(env_ms("VEK_DOUBLE_MAX_MS", 60000), qApp, [] { QCoreApplication::quit(); });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [dir] {
        if (!QFileInfo::exists(dir)) ::_exit(0);
    });
    watch.start(100);
    const int rc = app.exec();
    record(QStringLiteral("ended"));
    return rc;
}
