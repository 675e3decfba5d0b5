// Tillmaster: the queue manager's window program.
#include "apperror.h"
#include "clock.h"
#include "dbs.h"
#include "dbs_engine_data.h"
#include "edit_cashiers.h"
#include "error_boxes.h"
#include "justone.h"
#include "logdisk.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "queue_engine.h"
#include "queue_service.h"
#include "tillmaster_window.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &c, 1);
}

// SIGINT, SIGTERM and SIGHUP close the main window as a user would.
void close_on_signals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        [[maybe_unused]] ssize_t n = ::read(signal_pipe[0], buf, sizeof buf);
        if (QWidget* w = main_window())
            w->close();
        else
            QApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    set_application_title(QStringLiteral("Tillmaster - Vek systems"));

    // The guard comes first: a second start touches no database or file.
    TXJustOne oneonly;
    oneonly.setZudavuToPrevious(true);
    oneonly.setApplicationTitle(QStringLiteral("Tillmaster_"));
    oneonly.setEnabled(true);

    install_error_boxes();

    Clock& clock = Clock::instance();
    TLogDisk LogDisk(clock);
    LogDisk.setFileNameFormat(TLogDisk::ffAppNameDateFormat);
    LogDisk.setFileSavePath(TLogDisk::spLogDirectory);
    LogDisk.LogWithTime = true;
    LogDisk.ContinuousWrite = true;
    LogDisk.Active = true;
    // Without its folder Tillmaster runs on without the daily log.
    const bool logging = run_reporting([&] { LogDisk.loaded(); });

    Tdbs dbs;
    run_reporting([&] { dbs.DataModuleCreate(); });
    // After the database client, which sets handlers of its own for these signals.
    close_on_signals(app);
    DbsEngineData data(dbs);
    QueueEngine engine(data, dbs.cur, clock);

    TTillmaster_ window(engine, dbs);
    // The cashier layout editor, hidden until "Edit cashiers" opens it over the window.
    Tedit_cashiers edit_cashiers(dbs.positions, dbs.cur, &window);
    window.grid_editors->set_cashier_editor(&edit_cashiers);
    QueueService service(engine);
    window.stop_buttonClick = [&] { service.stop_buttonClick(); };
    window.FormActivate = [&] { service.FormActivate(); };
    window.cam_openClick = [&](int index) { service.cam_openClick(index); };
    window.shortcutClick = [&] { service.shortcutClick(); };
    window.auto_buttonClick = [&] { service.auto_buttonClick(); };
    window.Panel3_visible = [&] { return service.Panel3; };
    window.pw = [&] { return service.pw; };
    window.mode_buttons_enabled = [&] { return service.mode_buttons_enabled; };
    window.refresh();
    register_window(&window);
    set_main_window(&window);
    register_application_entry();

    window.show();
    window.raise();
    window.activateWindow();

    const int rc = app.exec();
    // The relay pulses of the stop still go out (the close handler stopped a running service).
    try {
        service.end_service();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_message(e).toLocal8Bit().constData());
    }
    if (logging) {
        try {
            LogDisk.finish();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", error_message(e).toLocal8Bit().constData());
        }
    }
    return rc;
}
