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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The bounds of a close, from the first close request: the error message of a close step stays
// open until kCloseBoxMs, the relay requests go out until kCloseRelayMs, and at kCloseBoundMs the
// process ends whatever still holds it.
constexpr int kCloseBoxMs = 4500;
constexpr int kCloseRelayMs = 5500;
constexpr int kCloseBoundMs = 9000;

// The single-instance guard's title: one Tillmaster per user.
const char* const kInstanceTitle = "Tillmaster_";

// Ends the process once the close has run past its bound; the last words (the daily log's closing
// line) are written first.
class CloseWatchdog {
public:
    explicit CloseWatchdog(std::function<void()> lastWords) : lastWords_(std::move(lastWords)) {}
    ~CloseWatchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void arm(int ms) {
        std::lock_guard lock(m_);
        if (thread_.joinable() || done_) return;
        thread_ = std::thread([this, ms] {
            std::unique_lock lock(m_);
            if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) return;
            std::fprintf(stderr, "The close did not end within %d ms; the program ends now\n", ms);
            lastWords_();
            std::fflush(nullptr);
            std::_Exit(0);
        });
    }

private:
    std::function<void()> lastWords_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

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
    // --running: asks the guard only (no display, database or file is touched); exit code 0 when
    // this user's Tillmaster runs, 1 when it does not.
    if (argc == 2 && std::strcmp(argv[1], "--running") == 0)
        return TXJustOne::running(QString::fromLatin1(kInstanceTitle)) ? 0 : 1;

    // A write to a pipe or socket whose reader has gone fails; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared first, so that it also covers every destructor below.
    std::atomic<bool> logOpen{false};
    std::function<void()> finishLog;
    CloseWatchdog watchdog([&] {
        if (logOpen.exchange(false) && finishLog) finishLog();
    });
    QApplication app(argc, argv);
    set_application_title(QStringLiteral("Tillmaster - Vek systems"));
    fit_message_box_captions();

    // The guard comes first: a second start touches no database or file.
    TXJustOne oneonly;
    oneonly.setZudavuToPrevious(true);
    oneonly.setApplicationTitle(QString::fromLatin1(kInstanceTitle));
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
    finishLog = [&LogDisk] {
        try {
            LogDisk.finish();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", error_message(e).toLocal8Bit().constData());
        }
    };
    logOpen = logging;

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
    // Failures and their ends go to the daily log as well; a log that cannot be written says so
    // on standard error.
    if (logging)
        engine.onDailyLog = [&LogDisk](const QString& line) {
            try {
                LogDisk.Log(line);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", error_message(e).toLocal8Bit().constData());
            }
        };
    service.link_returned = [&window](bool opened) {
        if (opened && window.grid_reload) window.grid_reload();
        window.refresh();
    };
    window.stop_buttonClick = [&] { service.stop_buttonClick(); };
    window.FormActivate = [&] { service.FormActivate(); };
    window.cam_openClick = [&](int index) { service.cam_openClick(index); };
    window.shortcutClick = [&] { service.shortcutClick(); };
    window.auto_buttonClick = [&] { service.auto_buttonClick(); };
    window.Panel3_visible = [&] { return service.Panel3; };
    window.pw = [&] { return service.pw; };
    window.mode_buttons_enabled = [&] { return service.mode_buttons_enabled; };
    window.building = [&] { return service.building(); };
    window.cancel_start = [&] { service.cancel_start(); };
    window.close_box_ms = kCloseBoxMs;
    window.show_close_errors = [](int ms) { show_pending_errors(ms); };
    window.closing_started = [&] {
        watchdog.arm(kCloseBoundMs);
        service.begin_close(kCloseRelayMs);
    };
    window.refresh();
    register_window(&window);
    set_main_window(&window);
    register_application_entry();

    window.show();
    window.raise();
    window.activateWindow();

    const int rc = app.exec();
    // Also when the loop ended without a close of the window.
    watchdog.arm(kCloseBoundMs);
    service.begin_close(kCloseRelayMs);
    // No box can show any more: what goes wrong from here is written to standard error.
    show_pending_errors(0);
    set_error_sink([](const QString& m) { std::fprintf(stderr, "%s\n", m.toLocal8Bit().constData()); });
    // The relay pulses of the stop still go out (the close handler stopped a running service), within
    // the close's bound.
    try {
        service.end_service(kCloseRelayMs);
        if (service.relay_dropped() > 0)
            std::fprintf(stderr, "Lamp relay: %d requests not sent at the end, dropped\n", service.relay_dropped());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_message(e).toLocal8Bit().constData());
    }
    if (logOpen.exchange(false)) finishLog();
    return rc;
}
