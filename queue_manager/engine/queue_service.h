// Tillmaster's queue service beside the engine: the service start and stop, the automatic start,
// the camera watchers and video players, and the timers and listeners a run switches on and off.
// The window shows the flags of the engine and of this service and forwards its clicks here;
// all of it runs on the main thread, on the engine's Clock.
#pragma once

#include "child_programs.h"
#include "clock.h"
#include "queue_engine.h"
#include "trap_receiver.h"

#include <QString>
#include <functional>
#include <vector>

class QueueService {
public:
    explicit QueueService(QueueEngine& engine);
    ~QueueService();
    QueueService(const QueueService&) = delete;
    QueueService& operator=(const QueueService&) = delete;

    QueueEngine& engine() { return engine_; }

    // UDP port of the SNMP trap receiver (the modules send to 162).
    quint16 trap_port = 162;

    // ---- what the window shows besides the engine's flags (after the engine's `changed`)
    bool pw = false;                  // the "Please wait" panel; the state buttons are disabled meanwhile
    bool mode_buttons_enabled = true; // auto_button and manual_button
    bool only_once = false;           // the first activation has happened
    bool running() const { return engine_.stop_button; }
    // The desks are being built: a start or stop asked for now is refused (stop_buttonClick returns
    // false); a caller that must not lose it tries again later.
    bool building() const { return building_; }

    // ---- timers of the window (1000 ms; all off until a run or the first activation)
    Timer startuptimer; // one-shot automatic start
    Timer ltimer;       // the one-second tick; its handler is set by the inputs
    Timer manual;       // the flag-file tick; its handler is set by the inputs
    Timer freeall;      // the stop's deferred clean-up
    Timer cam_restart;  // 100 ms: waits for a closed watcher to end before its restart

    // ---- listeners
    TrapReceiver IdSNMP;
    DeskLineServer& TCPServer() { return engine_.TCPServer(); }

    // ---- window actions
    // The start and the stop; false when refused because the desks are being built.
    bool stop_buttonClick();
    void FormActivate();
    void startuptimerTimer(Timer& t);
    void cam_openClick(int index);
    void shortcutClick();
    // The program ends: stops a running service, lets the pending relay-offs go at their time and
    // waits until the relay requests are sent, at most maxMs in all. False while the desks are being
    // built (nothing is done then).
    bool end_service(int maxMs = 5000);

    // ---- the steps of a start and a stop
    void create_cashiers();
    void create_displays();
    void delete_cashiers();
    void freeallTimer(Timer& t);
    void set_action_by_buttons();

    // Watcher restarts still waiting for the old process to end.
    int pending_restarts() const { return int(restarts_.size()); }

private:
    struct Restart {
        int index = -1;
        QString title;
        child_programs::ProcessId process;
        std::int64_t deadline = 0;
    };
    using Step = std::function<void(const std::function<void()>&)>;
    // The pass over the desks, each step that needs the database run through step.
    void delete_cashiers(const Step& step);
    void start_branch();
    void stop_branch();
    void fail_start();
    void listeners_off();
    void finish_pending_clean_up();
    QString poll_status(const QString& url);
    void cam_restartTimer(Timer& t);
    void notify();

    QueueEngine& engine_;
    bool building_ = false;
    std::vector<Restart> restarts_;
};
