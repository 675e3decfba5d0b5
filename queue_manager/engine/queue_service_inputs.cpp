// The service's inputs: the one-second tick with the SNMP traps of the I/O modules, the web flag
// files and the web command row with the run-mode switch.
#include "queue_service.h"

#include "apperror.h"
#include "db_errors.h"
#include "errors.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace child_programs;

namespace {

QString num(int n) {
    return QString::number(n);
}

} // namespace

void QueueService::init_inputs() {
    ltimer.onTimer = [this](Timer& t) { maintimerTimer(t); };
    manual.onTimer = [this](Timer& t) { manualTimer(t); };
    dbcommands.setName(QStringLiteral("dbcommands"));
    dbcommands.setInterval(3000);
    dbcommands.onTimer = [this](Timer& t) { dbcommandsTimer(t); };
    dbcommands.setEnabled(true);
    dblink.setName(QStringLiteral("dblink"));
    dblink.setInterval(1000);
    dblink.onTimer = [this](Timer& t) { dblinkTimer(t); };
    dblink.setEnabled(true);
}

// ---------------------------------------------------------------- SNMP receiver

void QueueService::IdSNMPStatus(int, const QString& text) {
    engine_.log_add(QStringLiteral("snmp:") + text);
}

void QueueService::IdSNMPDisconnected() {
    engine_.log_add(QStringLiteral("snmp:Disconnected"));
}

// The start switches the receiver on; a port that cannot be bound is logged and tried again by the
// next ticks, and never stops the start.
void QueueService::snmp_on() {
    snmp_active_ = true;
    snmp_error_.clear();
    try {
        engine_.settings.snmp_community =
            ini_read(engine_.cur() + QStringLiteral("settings.ini"), QStringLiteral("General"),
                      QStringLiteral("snmp_community"), TillmasterSettings::engine_defaults().snmp_community);
    } catch (const std::exception& e) {
        engine_.log_add(QStringLiteral("snmp:") + error_message(e));
    }
    snmp_connect();
}

bool QueueService::snmp_connect() {
    try {
        IdSNMP.bind(trap_port);
        IdSNMP.inbox.community = community_bytes(engine_.settings.snmp_community);
        // A trap for no desk is dropped as it is read; the others are carried out as they arrive,
        // once the desks are built and while the service runs.
        IdSNMP.inbox.wanted = [this](const QString& agent) { return trap_agent_wanted(agent); };
        IdSNMP.ready = [this] { return !building_ && running(); };
        IdSNMP.onTrap = [this](const Trap& t) { trap_pass(&t); };
        snmp_error_.clear();
        return true;
    } catch (const std::exception& e) {
        const QString why = error_message(e);
        if (why != snmp_error_) IdSNMPStatus(0, why);
        snmp_error_ = why;
        return false;
    }
}

void QueueService::snmp_off() {
    const bool was = IdSNMP.active();
    snmp_active_ = false;
    IdSNMP.close();
    if (was) IdSNMPDisconnected();
}

// ---------------------------------------------------------------- one-second tick

void QueueService::read_snmp_trap(const Trap& trap, QString& switchSender, QString& callSender) {
    const QString& oid1 = engine_.settings.ValueOID_1;
    const QString& oid2 = engine_.settings.ValueOID_2;
    for (const TrapBinding& b : trap.bindings) {
        if (!oid1.isEmpty() && b.oid.contains(oid1)) {
            genvalue1 = b.value;
            switchSender = trap.agent_address;
        }
        if (!oid2.isEmpty() && b.oid.contains(oid2)) {
            genvalue2 = b.value;
            callSender = trap.agent_address;
        }
        engine_.log_add(QStringLiteral(">>") + trap.agent_address + QStringLiteral("#1>") + loggable_value(genvalue1) +
                        QStringLiteral("#2>") + loggable_value(genvalue2) + QStringLiteral("##") + num(b.type) +
                        QStringLiteral("##") + b.oid + QStringLiteral("##"));
    }
}

void QueueService::turn_on(int index) {
    QueueEngine& e = engine_;
    if (e.automatic()) {
        const QString cam = e.cam_open.captions.value(index);
        if (!is_blank(cam)) launch_watcher(index, cam);
        e.manualpass = index; // this tick's pending call makes the desk call its first customer
    }
    e.log_add(QStringLiteral("turned on: ") + e.led.captions.value(index));
    e.save_stats(index, Acashon);
    e.lamp_on(index);
    e.led_set_state(e.led_in, index, true);
}

void QueueService::turn_off(int index) {
    QueueEngine& e = engine_;
    if (e.automatic()) {
        // A desk without camera has no watcher: nothing to close.
        const QString cam = e.cam_open.captions.value(index);
        if (!is_blank(cam)) {
            forget_watcher(cam);
            close_lookwell(cam, e.clock());
        }
    }
    e.log_add(QStringLiteral("turned off: ") + e.led.captions.value(index));
    e.led_set_state(e.led_in, index, false);
    e.led_set_state(e.led_out, index, false);
    e.lamp_off(index);
    e.save_stats(index, Acashoff);
    e.led_set_state(e.led_in, index, true);
    e.prev_screen_index = -1;
    e.db().delete_desk_calls(index);
    if (e.automatic() && (e.cashiers_all_used() || e.cashiers_all_closed())) {
        e.log_add(QStringLiteral("Full 3"));
        e.full_or_closed();
    }
    e.closed_when_all_off();
}

// The tick: the debounce counters, a receiver that could not be bound tried again, traps that had to
// wait for the desks to be built, and a pending manual call. A trap itself is carried out as it
// arrives (trap_pass), in its order among the desk lines.
void QueueService::maintimerTimer(Timer&) {
    QueueEngine& e = engine_;
    for (int& c : e.zudavu_counter) c = std::max(0, c - 1);
    if (snmp_active_) {
        if (!IdSNMP.active()) snmp_connect();
        IdSNMP.deliver();
    }
    if (e.manualpass < 0) return;
    trap_pass(nullptr);
}

void QueueService::trap_pass(const Trap* trap) {
    QueueEngine& e = engine_;
    // A trap kept while the desks were being built that names none of them is dropped as on reading.
    if (trap && !trap_agent_wanted(trap->agent_address)) trap = nullptr;
    try {
        QString switchSender, callSender;
        int switchDesk = -1;
        int callDesk = -1;
        if (trap) {
            read_snmp_trap(*trap, switchSender, callSender);
            for (int i = 0; i < e.desk_count(); ++i) {
                const QString status = e.led.hints.value(i);
                if (agent_matches(switchSender, status)) switchDesk = i;
                if (agent_matches(callSender, status)) callDesk = i;
            }
            if (switchDesk >= 0) {
                const bool on = genvalue1 == QLatin1String("0");
                e.led_set_state(e.led, switchDesk, on);
                if (on)
                    turn_on(switchDesk);
                else
                    turn_off(switchDesk);
            }
        }
        if (e.manualpass >= 0) {
            callDesk = e.manualpass;
            e.manualpass = -1;
        }
        if (callDesk >= 0 && e.valid_index(callDesk) && e.led_get_state(e.led, callDesk) &&
            callDesk < int(e.zudavu_counter.size()) && e.zudavu_counter[callDesk] == 0) {
            e.zudavu_counter[callDesk] = e.automatic() ? 1 : 5;
            e.log_add(QStringLiteral("manual next: ") + num(callDesk));
            e.led_set_state(e.led_in, callDesk, false);
            e.led_set_state(e.led_out, callDesk, true);
            e.lamp_on(callDesk);
            e.send_to_video_queue(callDesk, 1);
            e.save_stats(callDesk, Amanualin);
            if (e.settings.forcequeuecheck) e.pause_led = false;
        }
        notify();
    } catch (...) {
        // The pass ends quietly; the next trap or tick runs as usual.
        notify();
    }
}

bool QueueService::trap_agent_wanted(const QString& agentAddress) const {
    // While the desks are being built every trap is kept; the pass matches it once they are.
    if (building_) return true;
    const QueueEngine& e = engine_;
    for (int i = 0; i < e.desk_count(); ++i)
        if (agent_matches(agentAddress, e.led.hints.value(i))) return true;
    return false;
}

// ---------------------------------------------------------------- web flag files

void QueueService::manualTimer(Timer&) {
    QueueEngine& e = engine_;
    Panel3 = !Panel3;
    notify();
    const QString web = e.cur() + QStringLiteral("web/");
    bool switchedOff = false;
    for (int i = 0; i < e.desk_count(); ++i) {
        if (!e.led.hints.value(i).isEmpty()) continue;
        try {
            const bool on = QFileInfo::exists(web + QStringLiteral("auto") + num(i) + QStringLiteral(".tmp"));
            if (on != e.led_get_state(e.led, i)) {
                if (!on) switchedOff = true;
                e.led_set_state(e.led, i, on);
                e.save_switch(i, on);
            }
            const QString button = web + QStringLiteral("button") + num(i) + QStringLiteral(".tmp");
            if (!QFileInfo::exists(button)) {
                undeletable_.removeAll(button);
                continue;
            }
            // A press counts only when its file is gone: one that stays would press again every pass.
            QFile f(button);
            if (!f.remove()) {
                if (!undeletable_.contains(button)) {
                    undeletable_ << button;
                    e.log_add(QStringLiteral("web: cannot delete ") + button + QStringLiteral(": ") + f.errorString());
                }
                continue;
            }
            undeletable_.removeAll(button);
            if (e.led_get_state(e.led, i))
                e.cameratimer(i, e.led_get_state(e.led_in, i) ? Sout : Sin);
            else
                e.manualpass = i;
        } catch (...) {
            // This desk's work ends; the pass goes on with the next one.
        }
    }
    if (switchedOff) {
        try {
            e.closed_when_all_off();
        } catch (...) {
        }
    }
    notify();
}

// ---------------------------------------------------------------- run mode and web command row

void QueueService::auto_buttonClick() {
    QueueEngine& e = engine_;
    // The new mode is stored first: a write that fails raises here, and the mode stays as it was.
    const bool automatic = e.manual_button;
    ini_write(e.cur() + QStringLiteral("settings.ini"), QStringLiteral("General"), QStringLiteral("auto_mode"),
              automatic ? QStringLiteral("-1") : QStringLiteral("0"));
    e.set_mode(automatic);
    for (int i = 0; i < e.desk_count(); ++i) e.led_set_state(e.led, i, automatic);
    notify();
    set_action_by_buttons();
}

void QueueService::dbcommandsTimer(Timer&) {
    // A start or stop being built runs events; the command waits for a later poll.
    if (building_) return;
    QueueEngine& e = engine_;
    // Without a connection the watch has said so; the poll waits for its return.
    if (e.db().link_down()) return;
    try {
        const std::optional<QString> row = e.db().read_command();
        poll_failed_ = false;
        row_known_ = true;
        row_seen_ = row;
        if (!row || is_blank(*row) || row->contains(QLatin1Char('*'))) {
            // A state whose write failed is written now that no command waits in the row.
            if (state_unwritten_) set_action_by_buttons();
            return;
        }
        const QString title = *row;
        bool marked = false;
        row_known_ = false;
        try {
            marked = e.db().mark_command(title);
        } catch (const DbConflictError&) {
            // The web dashboard wrote the row at the same moment: the next poll reads it again.
        }
        // Written anew between the read and the mark: the next poll takes the new command.
        if (!marked) return;
        row_known_ = true;
        row_seen_ = title + QLatin1Char('*');
        if (title.contains(QLatin1String("auto")) && e.manual_button && mode_buttons_enabled) auto_buttonClick();
        if (title.contains(QLatin1String("manual")) && e.auto_button && mode_buttons_enabled) auto_buttonClick();
        if (title.contains(QLatin1String("stopped")) && e.stop_button) stop_buttonClick();
        if (title.contains(QLatin1String("started")) && e.start_button) stop_buttonClick();
        if (state_unwritten_) set_action_by_buttons();
    } catch (const std::exception& x) {
        // A lost connection is said by the watch.
        if (e.db().link_down()) return;
        // Reported once per outage: a message every 3 s would stack up.
        if (poll_failed_) return;
        poll_failed_ = true;
        const QString why = error_message(x);
        e.log_add(QStringLiteral("web commands: ") + why);
        report_error(why);
    }
}

// ---------------------------------------------------------------- database connection

void QueueService::dblinkTimer(Timer&) {
    // The desks being built run events; the watch waits for the end of the start or stop.
    if (building_) return;
    QueueEngine& e = engine_;
    const LinkWatch w = e.db().watch_link(e.clock().nowMs());
    if (w.state == LinkWatch::Down) {
        QString why = w.reason.simplified();
        while (why.endsWith(QLatin1Char('.'))) why.chop(1);
        if (!link_down_) e.log_event(QStringLiteral("database: ") + why + QStringLiteral("; attaching again every 3 s"));
        link_down_ = true;
        return;
    }
    if (w.state != LinkWatch::Back) return;
    link_down_ = false;
    poll_failed_ = false;
    e.log_event(QStringLiteral("database: connected again to \"%1\"").arg(w.database));
    if (!w.reason.isEmpty()) e.log_event(QStringLiteral("database: ") + w.reason);
    if (running() && !building_) {
        try {
            const int n = e.requeue_calls();
            if (n > 0) e.log_add(QStringLiteral("database: %1 calls queued again").arg(n));
        } catch (const std::exception& x) {
            e.log_add(QStringLiteral("database: ") + error_message(x));
        }
    }
    notify();
    if (link_returned) link_returned(w.opened);
    if (start_waits_for_link_ && !running() && close_deadline_ < 0) {
        start_waits_for_link_ = false;
        stop_buttonClick();
    }
}
