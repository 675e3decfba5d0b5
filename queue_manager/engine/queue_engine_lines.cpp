// QueueEngine: the desk line interpreter and the activity log.
#include "queue_engine.h"

#include "desk_line.h"
#include "vektools.h"

#include <exception>

// ---------------------------------------------------------------- desk line interpreter

void QueueEngine::from_tcp(const QString& line) {
    try {
        // Blank lines are ignored without any log line.
        if (is_blank(line)) return;
        const DeskLine parsed = parse_desk_line(line);
        const int d = int(led.captions.indexOf(parsed.title));
        if (d < 0 || !valid_index(d)) {
            // A desk of this run that is not built yet: the line is dropped, but the desk is not unknown.
            if (!run_title(parsed.title)) unknown_desk_line(parsed.title);
            return;
        }
        const QString& cmd = parsed.command;
        if (cmd == QLatin1String("i") || cmd == QLatin1String("o")) {
            // Automatic i and o are taken only in automatic mode, except on the check camera,
            // which takes them in either mode.
            if (!is_check_cam(d) && !automatic()) return;
            if (cmd == QLatin1String("i")) {
                out_timer[d]->setEnabled(false);
                // The arrival is raised by in_timer after the entrance delay; starting one timer
                // stops the other, so only the latest line takes effect.
                in_timer[d]->setEnabled(true);
                log_add(QStringLiteral("* client in cashier (auto)"));
            } else {
                in_timer[d]->setEnabled(false);
                out_timer[d]->setEnabled(true);
                log_add(QStringLiteral("* client leaving cashier (auto)"));
            }
        } else if (cmd == QLatin1String("i*")) {
            // Manual commands cancel any pending automatic signal and raise theirs at once.
            out_timer[d]->setEnabled(false);
            in_timer[d]->setEnabled(false);
            cameratimer(d, Sin);
            log_add(QStringLiteral("* cashier is busy (manual)"));
        } else if (cmd == QLatin1String("o*")) {
            out_timer[d]->setEnabled(false);
            in_timer[d]->setEnabled(false);
            cameratimer(d, Sout);
            log_add(QStringLiteral("* cashier calls the client (manual)"));
        } else if (cmd == QLatin1String("1*")) {
            // The controller repeats its on line; a desk already on keeps its state, calling or busy.
            if (led_get_state(led, d)) return;
            led_set_state(led, d, true);
            led_set_state(led_out, d, false);
            led_set_state(led_in, d, true);
            save_switch(d, true);
            log_add(QStringLiteral("* cashier on"));
        } else if (cmd == QLatin1String("0*")) {
            out_timer[d]->setEnabled(false);
            in_timer[d]->setEnabled(false);
            // Read before cameratimer_off, which acts only on a desk that is on; the switch-off
            // row is written only for a desk that was on.
            const bool wasOn = led_get_state(led, d);
            cameratimer_off(d);
            led_set_state(led, d, false);
            led_set_state(led_out, d, false);
            led_set_state(led_in, d, false);
            if (wasOn) save_switch(d, false);
            log_add(QStringLiteral("* cashier off"));
            // Any other command is ignored.
            closed_when_all_off();
        }
    } catch (...) {
        QString shown = line.simplified();
        // Long lines are cut to 80 characters plus "..." in the log text.
        if (shown.size() > 80) shown = shown.left(80) + QStringLiteral("...");
        statement_failed(QStringLiteral("desk line \"%1\" not carried out in full").arg(shown));
    }
}

void QueueEngine::unknown_desk_line(const QString& title) {
    const DeskLineServer::Source& src = tcp_->lineSource();
    // A title already told for this connection is not logged again.
    if (!unknownTold_.insert({src.connection, title}).second) return;
    // Bounded: the oldest connections' entries go first.
    while (unknownTold_.size() > 256) unknownTold_.erase(unknownTold_.begin());
    QString shown = title;
    if (shown.size() > 80) shown = shown.left(80) + QStringLiteral("...");
    QString text = QStringLiteral("line for unknown desk \"%1\"").arg(shown);
    if (!src.peer.isEmpty()) text += QStringLiteral(" from ") + src.peer;
    log_add(text);
}

void QueueEngine::TCPServerStatus(int, const QString& text) {
    log_add(QStringLiteral("tcp:") + text);
}

// ---------------------------------------------------------------- activity log

void QueueEngine::log_event(const QString& line) {
    // Unlike log_add, this ignores logs_state; the two blocks are separate so that a failing onLog
    // still lets onDailyLog run.
    try {
        logs.append(line);
        if (onLog) onLog(line);
    } catch (...) {
    }
    try {
        if (onDailyLog) onDailyLog(line);
    } catch (...) {
    }
}

void QueueEngine::statement_failed(const QString& what) {
    QString why;
    try {
        // Rethrowing reads the message of the caught exception; outside a catch there is none, why
        // stays empty and the line gets no suffix.
        if (const std::exception_ptr failure = std::current_exception()) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what()).simplified();
    } catch (...) {
        why = QStringLiteral("unknown failure");
    }
    try {
        // A failing link check counts as the link being up, and the line is logged.
        if (db_.link_down()) return;
    } catch (...) {
    }
    log_event(QStringLiteral("database: ") + what + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
}

void QueueEngine::log_add(const QString& line) {
    // With logs_state off, nothing reaches logs or onLog.
    if (!settings.logs_state) return;
    try {
        logs.append(line);
        if (onLog) onLog(line);
    } catch (...) {
    }
}
