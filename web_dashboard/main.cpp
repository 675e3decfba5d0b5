// Skyrail: the web dashboard's server in the tray.
#include "apperror.h"
#include "platform/runtime.h"
#include "splashform.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Skyrail"));
    QApplication::setQuitOnLastWindowClosed(false);
    set_application_title(QStringLiteral("Skyrail"));

    // A start that cannot serve says why on stderr, and in a message box where someone can see it.
    const bool shown = QGuiApplication::platformName() != QLatin1String("offscreen");
    set_error_sink([shown](const QString& message) {
        std::fprintf(stderr, "Skyrail: %s\n", message.toLocal8Bit().constData());
        if (shown) QMessageBox::critical(nullptr, QStringLiteral("Skyrail"), message);
    });

    // SIGTERM and SIGINT end the program as "Exit" does.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char buf[16];
            while (::read(signalPipe[0], buf, sizeof buf) > 0) {
            }
            QApplication::quit();
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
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
