// Tillmaster's queue engine: desks and lamp rows, the desk state machine, the call queue and its
// announcement, the screen files, the lamp relays and the desk line interpreter. Headless; all of it
// runs on the main thread, driven by Timers on the Clock it is given.
#pragma once

#include "clock.h"
#include "engine_data.h"
#include "lamp_relay.h"
#include "lamp_row.h"
#include "line_server.h"
#include "tillmaster_settings.h"

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

enum signalT { Sin = 0, Sout = 1 };

enum actionsT {
    Ain = 0,
    Aout = 1,
    Amanualin = 2,
    Acashon = 3,
    Acashoff = 4,
    Aon = 5,
    Aoff = 6,
    Astart = 7,
    Astop = 8
};

class QueueEngine {
public:
    // cur: the program folder with a trailing "/".
    QueueEngine(EngineData& db, const QString& cur, Clock& clock = Clock::instance());
    ~QueueEngine();
    QueueEngine(const QueueEngine&) = delete;
    QueueEngine& operator=(const QueueEngine&) = delete;

    EngineSettings settings;
    EngineData& db() { return db_; }
    const QString& cur() const { return cur_; }
    Clock& clock() { return clock_; }

    // ---- lamp rows and per-desk state
    LampRow led{QStringLiteral("led")};
    LampRow led_in{QStringLiteral("led_in")};
    LampRow led_out{QStringLiteral("led_out")};
    LampRow openclose{QStringLiteral("openclose")};
    LampRow cam_open{QStringLiteral("cam_open")};

    std::vector<int> prox_position_aa;
    std::vector<bool> cashierok;
    // An arrival was recorded and no departure, manual next call or switch-off has ended its visit.
    // A desk busy since the start or a switch-on has none: its first arrival is still written.
    std::vector<bool> visit_open;
    std::vector<int> zudavu_counter;
    std::vector<Timer*> stopflashtimer, lightdelay_timer, delay_timer, out_timer, in_timer;

    int check_cam_index = -1;
    int prev_screen_index = -1;
    bool fullonce = false;
    bool break_task = false;
    int manualpass = -1;
    int proxi = 0;

    // Panels used as flags: the paused queue and the heartbeat of the selection passes.
    bool pause_led = false;
    bool queuesystem = true;
    // Run state and mode, as the visible one of each button pair.
    bool start_button = true;  // "Stopped"
    bool stop_button = false;  // "Started"
    bool auto_button = false;  // "Auto"
    bool manual_button = true; // "Manual"
    bool automatic() const { return auto_button; }
    void set_mode(bool automaticMode);

    // Called after any change of the flags above (window repaint).
    std::function<void()> changed;

    int desk_count() const { return led.count(); }
    bool valid_index(int index) const { return index >= 0 && index < led.count(); }
    bool is_check_cam(int index) const;

    void led_set_state(LampRow& row, int index, bool on);
    bool led_get_state(const LampRow& row, int index) const;
    bool cashiers_all_closed();
    bool cashiers_all_used();
    void ledButtonClicked(int index);
    void opencloseClick(); // the selected button of the openclose row

    // ---- desk building
    // Builds the desks from the positions dataset (all rows; the active ones become desks).
    // perDesk runs for each desk as it is built, after its lamps are set (status poll, relay, camera).
    void create_cashiers(const std::vector<PositionRow>& rows,
                         const std::function<void(int index, const PositionRow& row)>& perDesk = {});
    // Empties the rows and frees the per-desk arrays; the timers stay until the next build.
    void clear_cashiers();
    Timer* find_timer(const QString& name) const;

    // ---- state machine
    void cameratimer(int index, signalT signal);
    // The Sin that a switch-off raises: a calling desk's call is taken away as by an arrival (queue
    // rows, lamps, the next announcement), but no arrival is recorded, since no customer came.
    void cameratimer_off(int index);
    // The row of a desk's change between on and off, whatever switched it: Acashon or Acashoff. It
    // ends a visit in progress.
    void save_switch(int index, bool on);
    void innow_ontimer(Timer& t);
    void outnow_ontimer(Timer& t);
    void delay_ontimer(Timer& t);
    void lightdelay_ontimer(Timer& t);
    void save_stats(int index, actionsT action);

    // ---- call queue and announcement
    void send_to_video_queue(int index, int manual);
    void final_to_screen();
    void screen_timerTimer(Timer& t);
    void screen_task(int index, const std::array<QString, 5>& vid);
    // Announcements waiting for the screens: at most one.
    int waiting_tasks() const;
    // On, not the check camera, and calling the next customer.
    bool calling(int index) const;
    // Ends every announcement that is waiting now; a wait that begins later is not affected.
    void raise_break_task();
    Timer screen_timer;

    // ---- screen files
    QString fix_video_location(const QString& clip) const;
    QString signal_path(int screen) const;
    QString condition_path() const;
    void write_signal(int screen, const QString& clip);
    void full_or_closed();
    void closed_cashiers();
    // After a desk was switched off (by line, flag file or module): the closed video to every screen
    // when no desk but the check camera is on, unless it is what the screens were last sent.
    void closed_when_all_off();
    void full_cashiers();
    void cash_condition();
    void send_condTimer(Timer& t);
    Timer send_cond;

    // ---- lamp relay
    void lamp_on(int index);
    void lamp_off(int index);
    void stopflash_ontimer(Timer& t);
    LampRelay& relay() { return *relay_; }
    // A call pulse that cannot begin within this is not given (its time has passed); a stop pulse's
    // relay-on is not sent once its relay-off is due.
    static constexpr int kCallPulseValidMs = 1000;
    // What a desk's module did with a request (error empty: it answered): an outage is said once in
    // the activity log and the daily log, naming the desk and the address, and so is its end.
    void module_answered(const QString& statusUrl, const QString& error);
    // The module's requests were dropped (ended: its queue has run dry again, dropped in all).
    void module_dropped(const QString& statusUrl, int dropped, bool ended);
    // The module of the status address, as the log names it.
    QString module_name(const QString& statusUrl) const;

    // ---- desk line server and interpreter
    DeskLineServer& TCPServer() { return *tcp_; }
    void from_tcp(const QString& line);
    void TCPServerStatus(int code, const QString& text);

    // ---- activity log
    void log_add(const QString& line);
    // A failure or its end: one line in the activity log, whatever the Logs setting, and in the daily
    // log (through onDailyLog).
    void log_event(const QString& line);
    // A handler that a failed statement ended (called in its catch): one log_event line naming what
    // was lost and why. Not while the connection is down: the watch says so once, and the calls are
    // queued again when it is back.
    void statement_failed(const QString& what);
    QStringList logs;
    std::function<void(const QString&)> onLog;
    std::function<void(const QString&)> onDailyLog;

    // ---- after the database came back
    // "queue" made to agree with the lamps: a desk that is calling and whose call was not yet
    // announced gets a row when the table has none; rows of desks that are not calling, and of
    // indexes no desk has, are removed. Returns the calls queued again; raises on failure.
    int requeue_calls();

private:
    void desk_event(int index, signalT signal, bool recordArrival);
    void note_visit(int index, actionsT action);
    void video_to_all_screens(const QString& field, const QString& logText);
    // Replaces a screen file whole; a failure keeps the old file and is logged once per file, its
    // end once too.
    void write_screen_file(const QString& path, const QByteArray& bytes);
    QStringList unwritten_;
    // Logs a line whose title names no desk, once per title and connection.
    void unknown_desk_line(const QString& title);
    struct Task;
    void task_tick(Task* task);
    void task_write(int index, const std::array<QString, 5>& vid);
    void finish_task(Task* task);
    void build_desk(const PositionRow& row, const std::function<void(int, const PositionRow&)>& perDesk);
    Timer* make_timer(const QString& name, int interval, int tag, void (QueueEngine::*handler)(Timer&));
    void notify();

    EngineData& db_;
    QString cur_;
    Clock& clock_;
    std::unique_ptr<QObject> main_thread_; // the relay's reports are handed to the main thread here
    std::unique_ptr<LampRelay> relay_;
    std::set<QString> modules_down_;
    std::unique_ptr<DeskLineServer> tcp_;
    std::map<QString, std::unique_ptr<Timer>> timers_;
    std::unique_ptr<Task> wait_;
    unsigned cancel_generation_ = 0;
    // Unknown desk titles already told, per connection of the line server.
    std::set<std::pair<quint64, QString>> unknownTold_;
    // The titles of the desks of this run, the ones not built yet included: a line for one of them
    // keeps its connection's place and is not told as unknown while the desks are being built.
    std::set<QString> run_titles_;
    bool run_title(const QString& title) const { return run_titles_.count(title) > 0; }
    bool closedShown_ = false; // the closed video was the last clip written to the screens
    bool screenFailed_ = false; // the screen tick's statements failed; said once until they pass
};
