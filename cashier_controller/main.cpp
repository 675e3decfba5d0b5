// switch: the cashier controller at a desk.
#include "apperror.h"
#include "controller_window.h"
#include "platform/runtime.h"

#include <QApplication>
#include <csignal>

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone fails; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("switch"));
    set_application_title(QStringLiteral("switch"));
    fit_message_box_captions();
    // The window hides to the tray; the program ends only through Exit.
    app.setQuitOnLastWindowClosed(false);
    Tcontroller_inout window;
    set_main_window(&window);
    window.show();
    return app.exec();
}
