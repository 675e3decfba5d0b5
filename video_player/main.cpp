// Reelmont: the customer-screen player of one screen.
#include "mpv_player.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "videoform.h"

#include <QApplication>
#include <QDir>
#include <clocale>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone fails; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    // libmpv needs the C numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    set_application_title(QStringLiteral("Reelmont"));
    QString cur = QCoreApplication::applicationDirPath();
    if (!cur.endsWith(u'/')) cur += u'/';
    try {
        auto player = std::make_unique<MpvPlayer>(MpvPlayer::picture_available());
        Tvideoform form(QCoreApplication::arguments(), cur, std::move(player));
        set_main_window(&form);
        register_window(&form);
        form.show();
        return app.exec();
    } catch (const StartError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Reelmont: %s\n", e.what());
        return 1;
    }
}
