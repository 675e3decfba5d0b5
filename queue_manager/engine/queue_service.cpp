#include "queue_service.h"

#include "apperror.h"
#include "errors.h"
#include "platform/winregistry.h"
#include "vekshell.h"
#include "vektools.h"

#include <QDir>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace child_programs;

namespace {

// The text of the serverport field as a port number; raises for anything else.
quint16 port_number(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw ConvertError(QStringLiteral("\"%1\" is not a valid port number (1 to 65535)").arg(text));
    return quint16(port);
}

QString message_of(const std::exception& e) {
    return error_message(e);
}

} // namespace

QueueService::QueueService(QueueEngine& engine)
    : startuptimer(engine.clock()), ltimer(engine.clock()), manual(engine.clock()), freeall(engine.clock()),
      cam_restart(engine.clock()), child_watch(engine.clock()), dbcommands(engine.clock()), dblink(engine.clock()), engine_(engine) {
    startuptimer.setName(QStringLiteral("startuptimer"));
    startuptimer.setInterval(1000);
    startuptimer.onTimer = [this](Timer& t) { startuptimerTimer(t); };
    ltimer.setName(QStringLiteral("ltimer"));
    ltimer.setInterval(1000);
    manual.setName(QStringLiteral("manual"));
    manual.setInterval(1000);
    freeall.setName(QStringLiteral("freeall"));
    freeall.onTimer = [this](Timer& t) { freeallTimer(t); };
    cam_restart.setName(QStringLiteral("cam_restart"));
    cam_restart.setInterval(100);
    cam_restart.onTimer = [this](Timer& t) { cam_restartTimer(t); };
    child_watch.setName(QStringLiteral("child_watch"));
    child_watch.setInterval(1000);
    child_watch.onTimer = [this](Timer& t) { child_watchTimer(t); };
    init_inputs();
}

QueueService::~QueueService() {
    startuptimer.setEnabled(false);
    ltimer.setEnabled(false);
    manual.setEnabled(false);
    freeall.setEnabled(false);
    cam_restart.setEnabled(false);
    child_watch.setEnabled(false);
    dbcommands.setEnabled(false);
    dblink.setEnabled(false);
    IdSNMP.close();
}

void QueueService::notify() {
    if (engine_.changed) engine_.changed();
}

// ---------------------------------------------------------------- start and stop

bool QueueService::stop_buttonClick() {
    if (building_) return false;
    startuptimer.setEnabled(false);
    engine_.raise_break_task();
    engine_.manualpass = -1;
    engine_.start_button = engine_.stop_button;
    engine_.stop_button = !engine_.stop_button;
    notify();
    if (running())
        start_branch();
    else
        stop_branch();
    return true;
}

void QueueService::listeners_off() {
    try {
        snmp_off();
        engine_.TCPServer().stop();
    } catch (...) {
    }
}

// A start while the clean-up of the last stop is pending: the relay-offs of that stop's pulses go out
// now, then the clean-up runs, so that it cannot empty the new run's desks.
void QueueService::finish_pending_clean_up() {
    if (!freeall.enabled()) return;
    for (Timer* t : engine_.stopflashtimer)
        if (t && t->enabled()) engine_.stopflash_ontimer(*t);
    freeallTimer(freeall);
}

namespace {
// A close arrived while the desks were being built.
struct StartCancelled {};
} // namespace

void QueueService::start_branch() {
    // The mode stays as it is from the click until the start has ended.
    mode_buttons_enabled = false;
    cancel_ = false;
    children_.clear();
    notify();
    try {
        listeners_off();
        finish_pending_clean_up();
        const std::vector<PositionRow> rows = engine_.db().positions();
        const int n = int(rows.size());
        const quint16 port = port_number(engine_.settings.serverport);
        if (engine_.db().has_module_desks()) snmp_on();
        // A desk may have a camera watcher and a cashier controller connected.
        engine_.TCPServer().start(port, 2 * n + 1);
        ltimer.setEnabled(true);
        engine_.screen_timer.setEnabled(true);
        engine_.log_add(QStringLiteral("Full 4"));
        engine_.full_cashiers();
        manual.setEnabled(QDir(engine_.cur() + QStringLiteral("web")).exists());
        engine_.save_stats(-1, Astart);
        create_cashiers();
        if (cancel_) throw StartCancelled();
        create_displays();
        child_watch.setEnabled(true);
    } catch (const StartCancelled&) {
        // Ended as a click on "Started" would: the desks built so far are stopped and cleared.
        cancel_ = false;
        building_ = false;
        engine_.raise_break_task();
        engine_.manualpass = -1;
        engine_.start_button = true;
        engine_.stop_button = false;
        notify();
        stop_branch();
        return;
    } catch (const std::exception& e) {
        fail_start();
        report_error(message_of(e));
        return;
    } catch (...) {
        fail_start();
        report_error(QStringLiteral("The service could not be started"));
        return;
    }
    notify();
    // The service is up; a failing row write is reported and written again by the next poll.
    try {
        set_action_by_buttons();
    } catch (const std::exception& e) {
        report_error(message_of(e));
    }
}

void QueueService::cancel_start() {
    if (building_) cancel_ = true;
}

// A start that failed ends stopped: listeners and ticks off, mode buttons enabled, panel hidden; the
// desks built so far are cleared by the clean-up after their relay-offs.
void QueueService::fail_start() {
    building_ = false;
    children_.clear();
    child_watch.setEnabled(false);
    listeners_off();
    ltimer.setEnabled(false);
    engine_.screen_timer.setEnabled(false);
    manual.setEnabled(false);
    engine_.stop_button = false;
    engine_.start_button = true;
    mode_buttons_enabled = true;
    pw = false;
    if (engine_.desk_count() > 0) {
        bool relay = false;
        for (int i = 0; i < engine_.desk_count(); ++i) relay = relay || !engine_.led.hints[i].isEmpty();
        freeall.setInterval((relay ? 3000 : 0) + 100);
        freeall.setEnabled(true);
    }
    notify();
    try {
        set_action_by_buttons();
    } catch (...) {
        // The database may be what failed; the row keeps what it had.
    }
}

void QueueService::stop_branch() {
    restarts_.clear();
    cam_restart.setEnabled(false);
    // Nothing is started again after a stop.
    children_.clear();
    child_watch.setEnabled(false);
    std::optional<QString> firstError;
    const Step step = [&firstError](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            if (!firstError) firstError = message_of(e);
        } catch (...) {
            if (!firstError) firstError = QStringLiteral("The service could not be stopped cleanly");
        }
    };
    listeners_off();
    step([this] { engine_.db().has_module_desks(); });
    ltimer.setEnabled(false);
    engine_.screen_timer.setEnabled(false);
    engine_.log_add(QStringLiteral("Full 4"));
    step([this] { engine_.full_cashiers(); });
    manual.setEnabled(false);
    step([this] { engine_.save_stats(-1, Astop); });
    delete_cashiers(step);
    mode_buttons_enabled = true;
    notify();
    step([this] { set_action_by_buttons(); });
    if (firstError) report_error(*firstError);
}

// ---------------------------------------------------------------- desk building

QString QueueService::poll_status(const QString& url) {
    // The answer is awaited with the window's events going on, as between the rows.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        QString reply;
        QString error;
    };
    auto w = std::make_shared<Wait>();
    EngineData& data = engine_.db();
    std::thread worker([w, &data, url, &cancel = cancel_] {
        QString reply, error;
        try {
            reply = data.post_module(url, cancel, error);
        } catch (...) {
        }
        std::lock_guard lock(w->m);
        w->reply = reply;
        w->error = error;
        w->done = true;
        w->cv.notify_all();
    });
    // An error of a handler run meanwhile goes on once the request has ended (the worker is joined).
    std::exception_ptr failure;
    for (;;) {
        {
            std::unique_lock lock(w->m);
            if (w->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return w->done; })) break;
        }
        try {
            engine_.clock().processEvents();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
    if (!cancel_) engine_.module_answered(url, w->error);
    return w->reply;
}

void QueueService::create_cashiers() {
    pw = true;
    notify();
    building_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{building_};
    const std::vector<PositionRow> rows = engine_.db().positions();
    engine_.create_cashiers(rows, [this](int i, const PositionRow& row) {
        if (cancel_) throw StartCancelled();
        const QString url = engine_.led.hints.value(i);
        if (!url.isEmpty()) {
            const QString reply = poll_status(url);
            if (cancel_) throw StartCancelled();
            engine_.led_set_state(engine_.led, i,
                                  text_between(reply, QStringLiteral("<In1_alarm>"), QStringLiteral("</In1_alarm>")) !=
                                      QLatin1String("1"));
        }
        engine_.lamp_off(i);
        const bool watched = engine_.automatic() || QString::number(row.aa) == engine_.settings.check_cam;
        if (watched && row.camera == 1) launch_watcher(i, row.title);
    });
    building_ = false;
    pw = false;
    notify();
}

void QueueService::create_displays() {
    const int n = std::min(engine_.settings.number_of_displays, 5);
    for (int screen = 1; screen <= n; ++screen) launch_player(screen);
}

void QueueService::delete_cashiers() {
    delete_cashiers([](const std::function<void()>& f) { f(); });
}

void QueueService::delete_cashiers(const Step& step) {
    pw = true;
    notify();
    step([this] { engine_.db().clear_queue(); });
    std::vector<PositionRow> rows;
    step([&] { rows = engine_.db().positions(); });
    int index = 0;
    int total = 0;
    for (const PositionRow& row : rows) {
        if (row.active != 1) continue;
        if (!is_blank(row.controls)) {
            if (index < engine_.led.count()) step([this, index] { engine_.lamp_off(index); });
            total += 3000;
        }
        if (engine_.automatic()) {
            if (close_deadline_ >= 0 && engine_.clock().nowMs() >= close_deadline_ - close_half_) {
                // Closing: the window is asked to close, without the wait for one not found.
                if (const auto window = WindowRegistry::find(lookwell_caption(row.title)))
                    WindowRegistry::postClose(*window);
            } else {
                close_lookwell(row.title, engine_.clock());
            }
            engine_.log_add(QStringLiteral("Terminate: ") + lookwell_caption(row.title));
        }
        ++index;
    }
    freeall.setInterval(total + 100);
    freeall.setEnabled(true);
}

void QueueService::freeallTimer(Timer& t) {
    t.setEnabled(false);
    pw = false;
    engine_.clear_cashiers();
    notify();
}

void QueueService::set_action_by_buttons() {
    const QString mode = engine_.manual_button ? QStringLiteral("manual") : QStringLiteral("auto");
    const QString state = engine_.stop_button ? QStringLiteral("started") : QStringLiteral("stopped");
    const QString title = mode + QLatin1Char(' ') + state + QLatin1Char('*');
    state_unwritten_ = true; // until the write has succeeded
    const std::optional<QString> over = row_known_ ? row_seen_ : std::nullopt;
    row_known_ = false; // until the write has succeeded
    // A command written since the row was read stays: the next poll carries it out and then writes
    // the state.
    if (!engine_.db().write_state(title, over)) return;
    row_known_ = true;
    row_seen_ = title;
    state_unwritten_ = false;
}

// ---------------------------------------------------------------- automatic start

void QueueService::FormActivate() {
    if (only_once) return;
    only_once = true;
    engine_.save_stats(-1, Aon);
    if (engine_.settings.auto_start) startuptimer.setEnabled(true);
}

void QueueService::startuptimerTimer(Timer& t) {
    t.setEnabled(false);
    stop_buttonClick();
    // Without the database the start failed: it runs again once the database is back.
    start_waits_for_link_ = !running() && engine_.db().link_down();
}

// ---------------------------------------------------------------- watchers and players

void QueueService::cam_openClick(int index) {
    if (index < 0 || engine_.led.count() == 0 || index >= engine_.cam_open.count()) return;
    const QString title = engine_.cam_open.captions[index];
    if (is_blank(title)) return;
    const auto window = WindowRegistry::find(lookwell_caption(title));
    if (!window) {
        engine_.clock().sleep(500);
        launch_watcher(index, title);
        return;
    }
    Restart r;
    r.index = index;
    r.title = title;
    r.process = process_id(window->pid);
    r.deadline = engine_.clock().nowMs() + 5000;
    forget_watcher(title); // watched again from its new launch
    WindowRegistry::postClose(*window);
    std::erase_if(restarts_, [&](const Restart& x) { return x.title == title; });
    restarts_.push_back(r);
    cam_restart.setEnabled(true);
}

void QueueService::cam_restartTimer(Timer& t) {
    const std::int64_t now = engine_.clock().nowMs();
    std::vector<Restart> due;
    std::erase_if(restarts_, [&](const Restart& r) {
        if (process_running(r.process) && now < r.deadline) return false;
        due.push_back(r);
        return true;
    });
    if (restarts_.empty()) t.setEnabled(false);
    for (const Restart& r : due) launch_watcher(r.index, r.title);
}

// ---------------------------------------------------------------- watchers and players that end

void QueueService::launch_watcher(int index, const QString& title) {
    start_lookwell(index, title);
    ++child_launches_;
    Child c;
    c.index = index;
    c.title = title;
    c.instance = lookwell_instance(title);
    watch_child(c);
}

void QueueService::launch_player(int screen) {
    start_reelmont(screen);
    ++child_launches_;
    Child c;
    c.screen = screen;
    c.instance = reelmont_instance(screen);
    watch_child(c);
}

// Only while the service runs (cam_openClick may come during a stop's clean-up).
void QueueService::watch_child(Child c) {
    if (!running()) return;
    c.launched = engine_.clock().nowMs();
    std::erase_if(children_, [&](const Child& x) { return x.instance == c.instance; });
    children_.push_back(c);
}

void QueueService::forget_watcher(const QString& title) {
    const QString instance = lookwell_instance(title);
    std::erase_if(children_, [&](const Child& x) { return x.instance == instance; });
}

QString QueueService::child_name(const Child& c) const {
    if (c.index < 0) return QStringLiteral("Reelmont of screen %1").arg(c.screen);
    return QStringLiteral("Lookwell of desk \"%1\"").arg(c.title);
}

void QueueService::relaunch(Child& c) {
    const Child keep = c;
    if (keep.index < 0)
        start_reelmont(keep.screen);
    else
        start_lookwell(keep.index, keep.title);
    ++child_launches_;
    c.launched = engine_.clock().nowMs();
    c.free_since = -1;
    c.came_up = false;
    c.restarted = true;
}

// A program is seen by its guard: held means it runs. Free soon after its launch, it may still be
// starting; free after it was held, it may be a player handing over to its own successor. Past
// those, it has ended and is started again at once; one that ends again soon after that is started
// again at most once every kChildBackOffMs.
void QueueService::child_watchTimer(Timer&) {
    if (!running()) return;
    const std::int64_t now = engine_.clock().nowMs();
    for (Child& c : children_) {
        if (guard_holder(c.instance) != 0) {
            c.free_since = -1;
            c.came_up = true;
            if (c.backing_off && now - c.launched >= kChildBackOffMs) {
                c.backing_off = false;
                engine_.log_event(child_name(c) + QStringLiteral(" runs again"));
            }
            continue;
        }
        if (c.free_since < 0) c.free_since = now;
        const bool ended = c.came_up ? now - c.free_since >= kChildHandOverMs : now - c.launched >= kChildStartMs;
        if (!ended) continue;
        if (c.restarted && now - c.launched < kChildBackOffMs) {
            // Ended again soon after its restart: started again once the back-off has passed.
            if (!c.backing_off) {
                c.backing_off = true;
                engine_.log_event(child_name(c) +
                                  QStringLiteral(" ends soon after its start; started again every %1 s")
                                      .arg(kChildBackOffMs / 1000));
            }
            // Its guard keeps being looked at, so that a late start still counts as up.
            c.came_up = false;
            continue;
        }
        if (!c.backing_off) engine_.log_event(child_name(c) + QStringLiteral(" has ended; started again"));
        relaunch(c);
    }
}

void QueueService::shortcutClick() {
    const QString desktop = special_folder(16);
    if (desktop.isEmpty()) return;
    const QString target = QDir(engine_.cur()).absoluteFilePath(reelmont_program);
    const int n = std::min(engine_.settings.number_of_displays, 5);
    for (int screen = 1; screen <= n; ++screen) {
        const QString number = QString::number(screen);
        create_shortcut(target, desktop + QStringLiteral("Reelmont ") + number + QStringLiteral(".lnk"), QString(),
                        QStringLiteral("\" \" \"") + number + QLatin1Char('"'));
    }
}

// ---------------------------------------------------------------- program end

void QueueService::begin_close(int boundMs) {
    if (close_deadline_ >= 0) return;
    close_deadline_ = engine_.clock().nowMs() + boundMs;
    close_half_ = boundMs / 2;
    // No command of the web row, no automatic start and no new attachment after the close.
    dbcommands.setEnabled(false);
    dblink.setEnabled(false);
    startuptimer.setEnabled(false);
}

bool QueueService::end_service(int maxMs) {
    if (building_) return false;
    Clock& clock = engine_.clock();
    std::int64_t deadline = clock.nowMs() + maxMs;
    if (close_deadline_ >= 0) deadline = std::min(deadline, close_deadline_);
    if (running()) stop_buttonClick();
    auto offPending = [this] {
        for (Timer* t : engine_.stopflashtimer)
            if (t && t->enabled()) return true;
        return false;
    };
    while (offPending() && clock.nowMs() < deadline) {
        clock.sleep(10);
        clock.processEvents();
    }
    relay_dropped_ = engine_.relay().shutdown(int(std::max<std::int64_t>(deadline - clock.nowMs(), 0)));
    if (relay_dropped_ > 0)
        engine_.log_add(QStringLiteral("Lamp relay: %1 requests not sent at the end, dropped").arg(relay_dropped_));
    return true;
}
