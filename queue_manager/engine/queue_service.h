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
#include <optional>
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
    Timer child_watch;  // 1000 ms while the service runs: watchers and players that ended start again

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
    // The last write of Tillmaster's state into the web command row failed, or found a command written
    // since the row was read and left it; the next poll writes it (after carrying out that command).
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

    // ---- the watchers and players of the run: each launch goes through these, so that one that
    // ends while the service runs is seen and started again
    void launch_watcher(int index, const QString& title);
    void launch_player(int screen);
    // The watcher of the title is closed on purpose: it is no longer started again.
    void forget_watcher(const QString& title);
    void child_watchTimer(Timer& t);
    // A guard free this long after the launch: the program did not come up (it ended or never ran).
    static constexpr int kChildStartMs = 10000;
    // A guard held once and then free this long: the program has ended. A player restarting itself
    // hands its guard to its successor well within this.
    static constexpr int kChildHandOverMs = 5000;
    // Least time between two launches of a program that ended again soon after it was started again.
    static constexpr int kChildBackOffMs = 30000;
    // Launches made by the service (the start's and the restarts').
    int child_launches() const { return child_launches_; }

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

    // ---- the database connection's watch: every second, from the service's creation to the
    // program's end. A loss (or a start without database) is logged once with log_event and the
    // data module attaches again by itself; its return is logged once, "queue" is made to agree
    // with the lamps again (requeue_calls), and an automatic start that failed for want of the
    // database runs now.
    Timer dblink;
    void dblinkTimer(Timer& t);
    bool link_down() const { return link_down_; }
    // After a return (opened: the positions were opened only now), for the window to redraw.
    std::function<void(bool opened)> link_returned;

private:
    void init_inputs();
    bool snmp_connect();
    bool snmp_active_ = false;
    QString snmp_error_; // the last bind failure logged, so that a retry failing alike stays quiet
    QStringList undeletable_; // button files whose failed delete was logged
    bool poll_failed_ = false;
    bool link_down_ = false;
    bool start_waits_for_link_ = false;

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
    // The row's title as last read or written here (none: the row was missing); the state is written
    // only over it. Not known after a write of another program met: then only over no command.
    bool row_known_ = false;
    std::optional<QString> row_seen_;
    std::int64_t close_deadline_ = -1; // on the engine's clock; -1 while not closing
    std::int64_t close_half_ = 0;
    int relay_dropped_ = 0;
    std::vector<Restart> restarts_;

    struct Child {
        int index = -1;  // the desk's running index; -1 for a player
        QString title;   // the desk's title (watcher)
        int screen = 0;  // the screen (player)
        QString instance;
        std::int64_t launched = 0;
        std::int64_t free_since = -1; // the guard was found free from then on; -1 while held
        bool came_up = false;         // the guard was held since the launch
        bool restarted = false;       // this launch followed an end
        bool backing_off = false;     // it ended soon after its start; said once
    };
    QString child_name(const Child& c) const;
    void relaunch(Child& c);
    void watch_child(Child c);
    std::vector<Child> children_;
    int child_launches_ = 0;
};
