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
#include <atomic>
#include <cstdint>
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
    // waits until the relay requests are sent; at maxMs in all (or at the close's bound, when sooner)
    // what is still queued is dropped, with one log line telling how many, and the requests under way
    // are given up. Nothing is left to wait for afterwards. False while the desks are being built
    // (nothing is done then; cancel_start ends the start).
    bool end_service(int maxMs = 5000);
    // The window is closing: the bound, counted from now (the first call counts), within which
    // end_service must be done. The web command row is no longer polled and the automatic start is
    // off; the stop run meanwhile spares the camera watchers' waits once half of the bound has passed.
    void begin_close(int boundMs);
    // A close while the desks are being built: the start ends at its next step (the status poll under
    // way is given up) and the service is stopped as by a click, recording Astop.
    void cancel_start();
    // The last write of Tillmaster's state into the web command row failed; the next poll writes it.
    bool state_unwritten() const { return state_unwritten_; }
    // Requests given up by the last end_service.
    int relay_dropped() const { return relay_dropped_; }

    // ---- the steps of a start and a stop
    void create_cashiers();
    void create_displays();
    void delete_cashiers();
    void freeallTimer(Timer& t);
    void set_action_by_buttons();

    // Watcher restarts still waiting for the old process to end.
    int pending_restarts() const { return int(restarts_.size()); }

    // ---- inputs: the one-second tick and SNMP traps, the web flag files, the web command row
    // (queue_service_inputs.cpp)
    QString genvalue1; // value of the last binding whose OID held ValueOID_1
    QString genvalue2; // the same for ValueOID_2 (only logged)
    bool Panel3 = false; // the flag-file indicator, toggled by every pass
    Timer dbcommands;    // 3000 ms, from the service's creation to the program's end

    void maintimerTimer(Timer& t);
    // Steps 3 to 7 of the tick for one trap as it arrives (nullptr: only the pending manual call).
    void trap_pass(const Trap* trap);
    // A trap's agent address is the module of a desk of this run.
    bool trap_agent_wanted(const QString& agentAddress) const;
    // Fills genvalue1, genvalue2 and the tick's switch and call senders from the bindings.
    void read_snmp_trap(const Trap& trap, QString& switchSender, QString& callSender);
    void turn_on(int index);
    void turn_off(int index);
    void IdSNMPStatus(int status, const QString& text);
    void IdSNMPDisconnected();
    // The receiver is on for this run (some position has "controls"); bound or waiting to be bound.
    bool snmp_active() const { return snmp_active_; }
    // The start's and the stop's steps: on reads the community and binds (a failure is logged and
    // the ticks try again); off closes, empties the kept traps and logs the disconnection.
    void snmp_on();
    void snmp_off();
    void manualTimer(Timer& t);
    void auto_buttonClick();
    void dbcommandsTimer(Timer& t);
    // The last poll failed; its error was reported once.
    bool poll_failed() const { return poll_failed_; }

private:
    void init_inputs();
    bool snmp_connect();
    bool snmp_active_ = false;
    QString snmp_error_; // the last bind failure logged, so that a retry failing alike stays quiet
    QStringList undeletable_; // button files whose failed delete was logged
    bool poll_failed_ = false;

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
    std::atomic<bool> cancel_{false};
    bool state_unwritten_ = false;
    std::int64_t close_deadline_ = -1; // on the engine's clock; -1 while not closing
    std::int64_t close_half_ = 0;
    int relay_dropped_ = 0;
    std::vector<Restart> restarts_;
};
