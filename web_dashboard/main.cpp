// Skyrail: the web dashboard's server in the tray.
#include "apperror.h"
#include "platform/runtime.h"
#include "splashform.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone fails; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are blocked in every thread (all start after this) and read from a
    // descriptor on the main thread: no handler of a library (the embedded database engine has
    // its own) runs, and the program ends as "Exit" does.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signalFd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Skyrail"));
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_title(QStringLiteral("Skyrail"));
    fit_message_box_captions();

    // A start that cannot serve says why on stderr, and in a message box where someone can see it.
    const bool shown = QGuiApplication::platformName() != QLatin1String("offscreen");
    set_error_sink([shown](const QString& message) {
        std::fprintf(stderr, "Skyrail: %s\n", message.toLocal8Bit().constData());
        if (shown) QMessageBox::critical(nullptr, QStringLiteral("Skyrail"), message);
    });

    if (signalFd >= 0) {
        auto* notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [signalFd] {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            }
            QApplication::quit();
        });
    }

    QString cur = QCoreApplication::applicationDirPath();
    if (!cur.endsWith(QLatin1Char('/'))) cur += QLatin1Char('/');
    int rc = 0;
    {
        Tsplashform splashform(cur);
        if (!splashform.FormCreate()) return 1;
        splashform.show();
        rc = app.exec();
    } // the server stops and every session ends with the form
    return rc;
}
