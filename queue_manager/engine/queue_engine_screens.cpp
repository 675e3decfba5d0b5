// QueueEngine: the call queue and its announcement, and the screen files.
#include "queue_engine.h"
#include "queue_engine_internal.h"

#include "safefile.h"
#include "screen_files.h"
#include "vektools.h"

#include <QFile>

// ---------------------------------------------------------------- call queue and announcement

void QueueEngine::send_to_video_queue(int index, int manual) {
    if (!valid_index(index) || is_check_cam(index)) return;
    fullonce = false;
    prev_screen_index = -1;
    try {
        db_.append_queue(prox_position_aa[index], index, manual);
    } catch (...) {
        statement_failed(QStringLiteral("desk \"%1\": call lost").arg(led.captions.value(index)));
    }
}

void QueueEngine::screen_timerTimer(Timer& t) {
    t.setEnabled(false);
    final_to_screen();
    t.setEnabled(true);
}

void QueueEngine::final_to_screen() {
    if (pause_led) return;
    try {
        queuesystem = !queuesystem;
        notify();
        const std::optional<QueueEntry> e = db_.next_call();
        const int n = settings.numofcustomers;
        if (!e) {
            if (n > 1) db_.clear_announced();
            screenFailed_ = false;
            return;
        }
        if (n > 1) {
            const long long chosen = db_.announced_calls();
            if (chosen > n - 2) db_.mark_all_announced();
            db_.set_queue_order_id(e->aa, 1);
        }
        screenFailed_ = false;
        const int i = e->index_;
        if (i == prev_screen_index) return;
        prev_screen_index = i;
        if (!valid_index(i)) return; // a row left from another run
        if (delay_timer[i]->enabled()) return;
        delay_timer[i]->setEnabled(true);
        log_add(QStringLiteral("delay:") + num(delay_timer[i]->interval()));
        screen_task(i, e->vid);
    } catch (...) {
        // The screen tick runs every second: a failure that lasts is said once.
        if (!screenFailed_) statement_failed(QStringLiteral("the next call was not announced"));
        screenFailed_ = true;
    }
}

void QueueEngine::raise_break_task() {
    break_task = true;
    ++cancel_generation_;
}

void QueueEngine::screen_task(int index, const std::array<QString, 5>& vid) {
    break_task = false;
    auto all_present = [this] {
        for (int n = 1; n <= 5; ++n)
            if (!QFile::exists(signal_path(n))) return false;
        return true;
    };
    // A screen that has taken its file lets the announcement through at once.
    if (!all_present()) {
        if (wait_) finish_task(wait_.get());
        task_write(index, vid);
        return;
    }
    // Else one announcement waits: a later selection replaces the one waiting (its write would be
    // replaced on every screen anyway), and the files are checked every 100 ms until one is taken,
    // the wait is cancelled or the desk no longer calls.
    if (!wait_) {
        wait_ = std::make_unique<Task>();
        wait_->timer = std::make_unique<Timer>(clock_);
        wait_->timer->setInterval(100);
        wait_->timer->onTimer = [this](Timer&) { task_tick(wait_.get()); };
    }
    wait_->index = index;
    wait_->vid = vid;
    wait_->generation = cancel_generation_;
    wait_->done = false;
    wait_->timer->setEnabled(true);
}

int QueueEngine::waiting_tasks() const {
    return wait_ && !wait_->done ? 1 : 0;
}

bool QueueEngine::calling(int index) const {
    return valid_index(index) && !is_check_cam(index) && led_get_state(led, index) && led_get_state(led_out, index);
}

void QueueEngine::task_tick(Task* task) {
    if (task->done) return;
    // Cancelled by raise_break_task() since the wait began, or by a raised flag that no later wait
    // reset; or the desk's call was answered, or the desk went off, meanwhile: nothing is written.
    if (task->generation != cancel_generation_ || break_task || !calling(task->index)) {
        finish_task(task);
        return;
    }
    for (int n = 1; n <= 5; ++n) {
        if (!QFile::exists(signal_path(n))) {
            finish_task(task);
            task_write(task->index, task->vid);
            return;
        }
    }
}

void QueueEngine::finish_task(Task* task) {
    task->done = true;
    task->timer->setEnabled(false);
}

void QueueEngine::task_write(int index, const std::array<QString, 5>& vid) {
    try {
        QString clip;
        for (int n = 1; n <= 5; ++n) {
            if (n == 1 || !is_blank(vid[n - 1])) clip = fix_video_location(vid[n - 1]);
            if (!is_blank(clip)) write_signal(n, clip);
        }
        log_add(QStringLiteral("screen:") + num(index) + QStringLiteral("#1#") + vid[0] +
                QStringLiteral("#2#") + vid[1] + QStringLiteral("#3#") + vid[2] + QStringLiteral("#4#") +
                vid[3] + QStringLiteral("#5#") + vid[4]);
        if (valid_index(index) && led_get_state(led, index) && (manual_button || settings.forcebuttons)) {
            db_.delete_desk_calls(index);
            lightdelay_timer[index]->setEnabled(true);
        }
    } catch (...) {
        statement_failed(QStringLiteral("desk \"%1\": its announced call was not taken from the queue")
                             .arg(led.captions.value(index)));
    }
}

int QueueEngine::requeue_calls() {
    int added = 0;
    db_.delete_calls_outside(desk_count());
    for (int i = 0; i < desk_count(); ++i) {
        const bool calling = !is_check_cam(i) && led_get_state(led, i) && led_get_state(led_out, i);
        if (!calling) {
            db_.delete_desk_calls(i);
            continue;
        }
        // Announced already: the light delay ends the call as usual.
        if (lightdelay_timer[i] && lightdelay_timer[i]->enabled()) continue;
        if (db_.desk_has_calls(i)) continue;
        db_.append_queue(prox_position_aa[i], i, 0);
        ++added;
    }
    prev_screen_index = -1;
    return added;
}

// ---------------------------------------------------------------- screen files

QString QueueEngine::fix_video_location(const QString& clip) const {
    if (is_blank(clip)) return clip;
    if (clip.contains(QLatin1Char('\\')) || clip.contains(QLatin1Char(':')) ||
        clip.contains(QLatin1Char('/')))
        return clip;
    return cur_ + QStringLiteral("video/") + clip;
}

QString QueueEngine::signal_path(int screen) const {
    return signal_file_path(cur_, screen);
}

QString QueueEngine::condition_path() const {
    return condition_file_path(cur_);
}

void QueueEngine::write_signal(int screen, const QString& clip) {
    if (is_blank(clip)) return;
    closedShown_ = false;
    // Written beside the file and renamed into place: a player never meets a partial file, and a
    // file it has taken (renamed away) is never rewritten under it.
    write_screen_file(signal_path(screen), encode_signal_file(clip));
}

void QueueEngine::write_screen_file(const QString& path, const QByteArray& bytes) {
    QString why;
    const bool ok = try_replace_file(path, bytes, &why);
    if (ok == !unwritten_.contains(path)) return;
    if (ok) {
        unwritten_.removeAll(path);
        log_event(QStringLiteral("\"%1\" is written again").arg(path));
    } else {
        unwritten_.append(path);
        log_event(QStringLiteral("Cannot write \"%1\": %2").arg(path, why));
    }
}

void QueueEngine::full_or_closed() {
    if (cashiers_all_closed())
        closed_cashiers();
    else
        full_cashiers();
}

void QueueEngine::closed_cashiers() {
    video_to_all_screens(settings.closedcashiers, QStringLiteral("screen no customer (closed):"));
    closedShown_ = !is_blank(settings.closedcashiers);
}

void QueueEngine::closed_when_all_off() {
    if (desk_count() == 0 || closedShown_) return;
    for (int i = 0; i < desk_count(); ++i)
        if (!is_check_cam(i) && led_get_state(led, i)) return;
    if (cashiers_all_closed()) closed_cashiers();
}

void QueueEngine::full_cashiers() {
    video_to_all_screens(settings.fullcashiers, QStringLiteral("screen no customer (full):"));
}

void QueueEngine::video_to_all_screens(const QString& field, const QString& logText) {
    if (is_blank(field)) return;
    const QString clip = fix_video_location(field);
    raise_break_task();
    for (int n = 1; n <= 5; ++n) write_signal(n, clip);
    log_add(logText + field);
}

void QueueEngine::cash_condition() {
    QList<DeskConditionLine> desks;
    for (int i = 0; i < desk_count(); ++i) {
        DeskCondition state = DeskCondition::Busy;
        if (!led_get_state(led, i))
            state = DeskCondition::Closed;
        else if (!is_check_cam(i) && led_get_state(led_out, i))
            state = DeskCondition::Calling;
        desks.append({led.captions[i], state});
    }
    write_screen_file(condition_path(), encode_condition_file(desks));
}

void QueueEngine::send_condTimer(Timer&) {
    cash_condition();
}
