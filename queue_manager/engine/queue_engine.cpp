#include "queue_engine.h"

#include "desk_line.h"
#include "safefile.h"
#include "screen_files.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <exception>

namespace {

QString num(long long n) {
    return QString::number(n);
}

} // namespace

struct QueueEngine::Task {
    int index = -1;
    std::array<QString, 5> vid;
    unsigned generation = 0;
    bool done = false;
    std::unique_ptr<Timer> timer;
};

QueueEngine::QueueEngine(EngineData& db, const QString& cur, Clock& clock)
    : screen_timer(clock), send_cond(clock), db_(db), cur_(cur), clock_(clock),
      main_thread_(std::make_unique<QObject>()),
      relay_(std::make_unique<LampRelay>(LampRelay::CheckedPost(
          [&db](const QString& url, const std::atomic<bool>& cancel, QString& error) {
              return db.post_module(url, cancel, error);
          }))),
      tcp_(std::make_unique<DeskLineServer>(clock)) {
    QObject* main = main_thread_.get();
    relay_->onAnswer = [this, main](const QString& url, const QString& error) {
        QMetaObject::invokeMethod(main, [this, url, error] { module_answered(url, error); }, Qt::QueuedConnection);
    };
    relay_->onDropped = [this, main](const QString& url, int dropped, bool ended) {
        QMetaObject::invokeMethod(
            main, [this, url, dropped, ended] { module_dropped(url, dropped, ended); }, Qt::QueuedConnection);
    };
    led.font_size = led_in.font_size = led_out.font_size = cam_open.font_size = openclose.font_size = 6;
    led_in.enabled = false;
    led_out.enabled = false;
    cam_open.hint = QStringLiteral("Open camera");

    screen_timer.setName(QStringLiteral("screen_timer"));
    screen_timer.setInterval(1000);
    screen_timer.onTimer = [this](Timer& t) { screen_timerTimer(t); };

    send_cond.setName(QStringLiteral("send_cond"));
    send_cond.setInterval(1000);
    send_cond.onTimer = [this](Timer& t) { send_condTimer(t); };
    send_cond.setEnabled(true);

    tcp_->onLine = [this](const QString& line) { from_tcp(line); };
    // As from_tcp finds the desk.
    tcp_->namesDesk = [this](const QString& line) {
        const QString title = parse_desk_line(line).title;
        const int d = int(led.captions.indexOf(title));
        return (d >= 0 && valid_index(d)) || run_title(title);
    };
    tcp_->onStatus = [this](int code, const QString& text) { TCPServerStatus(code, text); };
    tcp_->onLog = [this](const QString& line) { log_add(line); };
}

QueueEngine::~QueueEngine() {
    tcp_->stop();
    send_cond.setEnabled(false);
    screen_timer.setEnabled(false);
    wait_.reset();
    timers_.clear();
    relay_.reset(); // what is still queued is dropped, what is under way cancelled
}

void QueueEngine::notify() {
    if (changed) changed();
}

void QueueEngine::set_mode(bool automaticMode) {
    auto_button = automaticMode;
    manual_button = !automaticMode;
    notify();
}

// ---------------------------------------------------------------- desk model

bool QueueEngine::is_check_cam(int index) const {
    if (index < 0 || index >= int(prox_position_aa.size())) return false;
    bool ok = false;
    const int aa = settings.check_cam.trimmed().toInt(&ok);
    // A hint that holds no number names no desk.
    return ok && prox_position_aa[index] == aa;
}

void QueueEngine::led_set_state(LampRow& row, int index, bool on) {
    if (!valid_index(index)) return;
    if (size_t(index) >= row.button_color.size()) row.button_color.resize(index + 1, lamp_off_color);
    row.button_color[index] = on ? lamp_on_color : lamp_off_color;
    try {
        row.repaint();
    } catch (...) {
    }
}

bool QueueEngine::led_get_state(const LampRow& row, int index) const {
    if (!valid_index(index) || size_t(index) >= row.button_color.size()) return false;
    return row.button_color[index] == lamp_on_color;
}

bool QueueEngine::cashiers_all_closed() {
    bool anyOpen = false;
    for (int i = 0; i < desk_count(); ++i) {
        if (is_check_cam(i)) continue;
        if (led_get_state(led, i)) {
            anyOpen = true;
            break;
        }
    }
    if (anyOpen) return false;
    prev_screen_index = -1;
    log_add(QStringLiteral("all closed"));
    return true;
}

bool QueueEngine::cashiers_all_used() {
    int open = 0;
    int busy = 0;
    for (int i = 0; i < desk_count(); ++i) {
        if (is_check_cam(i) || !led_get_state(led, i)) continue;
        ++open;
        if (led_get_state(led_in, i)) ++busy;
    }
    if (open != busy) return false;
    prev_screen_index = -1;
    log_add(QStringLiteral("not available:") + num(busy) + QStringLiteral(" with people - ") + num(open) +
            QStringLiteral(" active cashiers - total ") + num(desk_count()));
    return true;
}

void QueueEngine::ledButtonClicked(int index) {
    if (desk_count() == 0 || !valid_index(index) || is_check_cam(index)) return;
    if (led_get_state(led, index)) {
        out_timer[index]->setEnabled(false);
        in_timer[index]->setEnabled(false);
        cameratimer_off(index);
    }
    const bool on = !led_get_state(led, index);
    led_set_state(led, index, on);
    led_set_state(led_out, index, false);
    led_set_state(led_in, index, !on);
    if (cashiers_all_closed()) closed_cashiers();
    save_switch(index, on);
}

void QueueEngine::opencloseClick() {
    const int index = openclose.selected;
    if (desk_count() == 0 || !valid_index(index)) return;
    if (led_get_state(led, index)) {
        cameratimer(index, led_get_state(led_in, index) ? Sout : Sin);
    } else {
        manualpass = index;
    }
}

// ---------------------------------------------------------------- desk building

Timer* QueueEngine::find_timer(const QString& name) const {
    auto it = timers_.find(name);
    return it == timers_.end() ? nullptr : it->second.get();
}

Timer* QueueEngine::make_timer(const QString& name, int interval, int tag,
                               void (QueueEngine::*handler)(Timer&)) {
    timers_.erase(name); // left from an earlier run
    auto t = std::make_unique<Timer>(clock_);
    t->setName(name);
    t->setEnabled(false);
    t->setInterval(interval);
    t->setTag(tag);
    t->onTimer = [this, handler](Timer& timer) { (this->*handler)(timer); };
    Timer* raw = t.get();
    timers_[name] = std::move(t);
    return raw;
}

void QueueEngine::create_cashiers(const std::vector<PositionRow>& rows,
                                  const std::function<void(int, const PositionRow&)>& perDesk) {
    proxi = 0;
    LampRow* all[] = {&led, &led_in, &led_out, &openclose, &cam_open};
    for (LampRow* r : all) r->clear();
    prev_screen_index = -1;
    pause_led = false;
    notify();
    db_.clear_queue();

    const size_t n = rows.size() + 1;
    for (LampRow* r : all) r->button_color.assign(n, 0);
    prox_position_aa.assign(n, 0);
    cashierok.assign(n, false);
    visit_open.assign(n, false);
    zudavu_counter.assign(n, 0);
    for (auto* v : {&stopflashtimer, &lightdelay_timer, &delay_timer, &out_timer, &in_timer})
        v->assign(n, nullptr);
    check_cam_index = -1;
    run_titles_.clear();
    for (const PositionRow& row : rows)
        if (row.active == 1) run_titles_.insert(row.title);

    for (LampRow* r : all) r->begin_update();
    struct EndUpdate {
        LampRow** rows;
        ~EndUpdate() {
            for (int k = 0; k < 5; ++k) rows[k]->end_update();
        }
    } endUpdate{all};

    for (const PositionRow& row : rows) {
        if (row.active == 1) build_desk(row, perDesk);
        // Waiting events run between the rows, against the desks built so far.
        clock_.processEvents();
        if (prox_position_aa.size() != n) return; // the desks were cleared meanwhile
    }
}

void QueueEngine::build_desk(const PositionRow& row,
                             const std::function<void(int, const PositionRow&)>& perDesk) {
    const int i = proxi;
    prox_position_aa[i] = row.aa;
    cashierok[i] = false;
    const QString url = is_blank(row.controls)
                            ? QString()
                            : QStringLiteral("http://") + row.controls + QStringLiteral("/status.xml");
    led.add_button(row.title, url);
    led.button_color[i] = lamp_off_color;
    led_set_state(led, i, true);
    led_in.add_button(row.title);
    led_in.button_color[i] = lamp_off_color;
    led_out.add_button(row.title);
    led_out.button_color[i] = lamp_off_color;
    openclose.add_button(QString());
    openclose.button_color[i] = 0;
    cam_open.add_button(row.camera == 1 ? row.title : QString());
    cam_open.button_color[i] = 0;

    const QString idx = num(i);
    stopflashtimer[i] = make_timer(QStringLiteral("timer") + idx, 3000, i, &QueueEngine::stopflash_ontimer);
    lightdelay_timer[i] = make_timer(QStringLiteral("timerd") + idx, settings.lightdelay * 1000, i,
                                     &QueueEngine::lightdelay_ontimer);
    delay_timer[i] =
        make_timer(QStringLiteral("timera") + idx, row.delay * 1000, i, &QueueEngine::delay_ontimer);
    out_timer[i] = make_timer(QStringLiteral("timerc") + idx, settings.minimumvisit * 1000, i,
                              &QueueEngine::outnow_ontimer);
    in_timer[i] = make_timer(QStringLiteral("timeri") + idx, settings.entrancedelay * 1000, i,
                             &QueueEngine::innow_ontimer);

    bool ok = false;
    const int cc = settings.check_cam.trimmed().toInt(&ok);
    if (!is_blank(settings.check_cam) && ok && row.aa == cc) check_cam_index = i;

    led_set_state(led_out, i, false);
    led_set_state(led_in, i, true);
    if (perDesk) perDesk(i, row);
    proxi = i + 1;
}

void QueueEngine::clear_cashiers() {
    LampRow* all[] = {&led, &led_in, &led_out, &openclose, &cam_open};
    for (LampRow* r : all) {
        r->clear();
        r->button_color.clear();
    }
    prox_position_aa.clear();
    run_titles_.clear();
    cashierok.clear();
    visit_open.clear();
    zudavu_counter.clear();
    for (auto* v : {&stopflashtimer, &lightdelay_timer, &delay_timer, &out_timer, &in_timer}) v->clear();
}

// ---------------------------------------------------------------- state machine

void QueueEngine::cameratimer(int index, signalT signal) {
    desk_event(index, signal, true);
}

void QueueEngine::cameratimer_off(int index) {
    desk_event(index, Sin, false);
}

void QueueEngine::save_switch(int index, bool on) {
    save_stats(index, on ? Acashon : Acashoff);
}

void QueueEngine::desk_event(int index, signalT signal, bool recordArrival) {
    if (!valid_index(index)) return;
    cashierok[index] = true;
    if (!led_get_state(led, index)) return;
    try {
        log_add(QStringLiteral("signal:") + num(index));
        if (is_check_cam(index)) {
            log_add(QStringLiteral("check camera - new:") + num(prox_position_aa[index]) +
                    QStringLiteral("##") + settings.check_cam + QStringLiteral("##") + num(int(signal)));
            if (signal == Sin && !led_get_state(led_in, index)) {
                led_set_state(led_in, index, true);
                led_set_state(led_out, index, false);
                pause_led = false;
                notify();
            } else if (signal == Sout && led_get_state(led_in, index)) {
                led_set_state(led_in, index, false);
                led_set_state(led_out, index, true);
                pause_led = true;
                prev_screen_index = -1;
                fullonce = false;
                notify();
                return;
            }
            if (signal == Sin) {
                bool full = cashiers_all_used();
                if (!full) full = cashiers_all_closed();
                if (full && !fullonce) {
                    log_add(QStringLiteral("Full 2"));
                    full_or_closed();
                    fullonce = true;
                }
            }
            return;
        }
        if (signal == Sin && !led_get_state(led_in, index)) {
            if (settings.forcebuttons && lightdelay_timer[index]->enabled()) return;
            db_.delete_desk_calls(index, true);
            prev_screen_index = -1;
            led_set_state(led_in, index, true);
            led_set_state(led_out, index, false);
            lamp_off(index);
            if (recordArrival) save_stats(index, Ain);
            if (cashiers_all_used() || cashiers_all_closed() || pause_led) {
                log_add(QStringLiteral("Full 3"));
                full_or_closed();
            } else {
                final_to_screen();
            }
        } else if (signal == Sin && recordArrival && !visit_open[index]) {
            // Busy since the start or a switch-on, with no customer seen yet: the desk stays as it
            // is, but this customer's visit is written, so its departure ends a counted visit.
            if (settings.forcebuttons && lightdelay_timer[index]->enabled()) return;
            save_stats(index, Ain);
        } else if (signal == Sout && led_get_state(led_in, index)) {
            led_set_state(led_in, index, false);
            led_set_state(led_out, index, true);
            send_to_video_queue(index, 0);
            lamp_on(index);
            log_add(QStringLiteral("next:") + num(index));
            save_stats(index, Aout);
        }
    } catch (...) {
        // A failed statement ends the event here; lamp changes so far stay.
        statement_failed(QStringLiteral("desk \"%1\": the customer's %2 was not recorded in full")
                             .arg(led.captions.value(index), signal == Sin ? QStringLiteral("arrival")
                                                                            : QStringLiteral("call")));
    }
}

void QueueEngine::innow_ontimer(Timer& t) {
    if (valid_index(t.tag())) cameratimer(t.tag(), Sin);
}

void QueueEngine::outnow_ontimer(Timer& t) {
    if (valid_index(t.tag())) cameratimer(t.tag(), Sout);
}

void QueueEngine::delay_ontimer(Timer& t) {
    t.setEnabled(false);
}

void QueueEngine::lightdelay_ontimer(Timer& t) {
    const int index = t.tag();
    if (!valid_index(index)) return;
    t.setEnabled(false);
    try {
        lamp_off(index);
        if (led_get_state(led, index) && manual_button) {
            // The called customer counts as arrived: a calling desk's visit begins here.
            const bool arrival = led_get_state(led_out, index) && !led_get_state(led_in, index);
            prev_screen_index = -1;
            db_.delete_desk_calls(index);
            led_set_state(led_out, index, false);
            led_set_state(led_in, index, true);
            if (arrival) save_stats(index, Ain);
            if (led_get_state(led_in, check_cam_index)) {
                bool full = cashiers_all_used();
                if (!full) full = cashiers_all_closed();
                if (full) {
                    log_add(QStringLiteral("Full 5"));
                    full_or_closed();
                    fullonce = true;
                }
            }
        }
    } catch (...) {
        statement_failed(QStringLiteral("desk \"%1\": the end of its call was not recorded in full")
                             .arg(led.captions.value(index)));
    }
}

void QueueEngine::save_stats(int index, actionsT action) {
    if (index == -1) {
        try {
            db_.record_stat(std::nullopt, int(action));
        } catch (...) {
            statement_failed(QStringLiteral("statistics row of action %1 not recorded").arg(int(action)));
        }
        return;
    }
    if (!valid_index(index)) return;
    db_.record_stat(prox_position_aa[index], int(action));
    note_visit(index, action);
}

void QueueEngine::note_visit(int index, actionsT action) {
    // As the visits are read back: an arrival opens one; a departure, a manual next call or a
    // switch-off ends it; a switch-on leaves it going.
    if (action == Ain)
        visit_open[index] = true;
    else if (action == Aout || action == Amanualin || action == Acashoff)
        visit_open[index] = false;
}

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

// ---------------------------------------------------------------- lamp relay

void QueueEngine::lamp_on(int index) {
    if (!valid_index(index) || led.hints[index].isEmpty()) return;
    relay_->pulse(led.hints[index], 100, kCallPulseValidMs);
    log_add(QStringLiteral("lamp_on:") + num(index));
}

void QueueEngine::lamp_off(int index) {
    if (!valid_index(index) || led.hints[index].isEmpty()) return;
    relay_->send(led.hints[index], QStringLiteral("?r1=1"), stopflashtimer[index]->interval());
    stopflashtimer[index]->setEnabled(true);
}

void QueueEngine::stopflash_ontimer(Timer& t) {
    const int index = t.tag();
    if (!valid_index(index)) return;
    t.setEnabled(false);
    if (led.hints[index].isEmpty()) return;
    relay_->send(led.hints[index], QStringLiteral("?r1=0"));
    log_add(QStringLiteral("lamp_off:") + num(index));
}

QString QueueEngine::module_name(const QString& statusUrl) const {
    QString address = statusUrl;
    if (address.startsWith(QLatin1String("http://"))) address.remove(0, 7);
    if (address.endsWith(QLatin1String("/status.xml"))) address.chop(11);
    QStringList desks;
    for (int i = 0; i < led.count(); ++i)
        if (led.hints.value(i) == statusUrl) desks << QLatin1Char('"') + led.captions.value(i) + QLatin1Char('"');
    if (desks.isEmpty()) return QStringLiteral("I/O module at ") + address;
    return QStringLiteral("I/O module of desk ") + desks.join(QStringLiteral(", ")) + QStringLiteral(" at ") + address;
}

void QueueEngine::module_answered(const QString& statusUrl, const QString& error) {
    const bool down = !error.isEmpty();
    if (down == modules_down_.contains(statusUrl)) return;
    if (down) {
        modules_down_.insert(statusUrl);
        log_event(module_name(statusUrl) + QStringLiteral(" does not answer: ") + error);
    } else {
        modules_down_.erase(statusUrl);
        log_event(module_name(statusUrl) + QStringLiteral(" answers again"));
    }
}

void QueueEngine::module_dropped(const QString& statusUrl, int dropped, bool ended) {
    if (!ended)
        log_event(module_name(statusUrl) + QStringLiteral(" is behind: its lamp requests that no longer matter are dropped"));
    else
        log_event(module_name(statusUrl) + QStringLiteral(" has caught up; %1 lamp requests were dropped").arg(dropped));
}

// ---------------------------------------------------------------- desk line interpreter

void QueueEngine::from_tcp(const QString& line) {
    try {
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
            if (!is_check_cam(d) && !automatic()) return;
            if (cmd == QLatin1String("i")) {
                out_timer[d]->setEnabled(false);
                in_timer[d]->setEnabled(true);
                log_add(QStringLiteral("* client in cashier (auto)"));
            } else {
                in_timer[d]->setEnabled(false);
                out_timer[d]->setEnabled(true);
                log_add(QStringLiteral("* client leaving cashier (auto)"));
            }
        } else if (cmd == QLatin1String("i*")) {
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
            const bool wasOn = led_get_state(led, d);
            cameratimer_off(d);
            led_set_state(led, d, false);
            led_set_state(led_out, d, false);
            led_set_state(led_in, d, false);
            if (wasOn) save_switch(d, false);
            log_add(QStringLiteral("* cashier off"));
            closed_when_all_off();
        }
    } catch (...) {
        QString shown = line.simplified();
        if (shown.size() > 80) shown = shown.left(80) + QStringLiteral("...");
        statement_failed(QStringLiteral("desk line \"%1\" not carried out in full").arg(shown));
    }
}

void QueueEngine::unknown_desk_line(const QString& title) {
    const DeskLineServer::Source& src = tcp_->lineSource();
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
        if (const std::exception_ptr failure = std::current_exception()) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what()).simplified();
    } catch (...) {
        why = QStringLiteral("unknown failure");
    }
    try {
        if (db_.link_down()) return;
    } catch (...) {
    }
    log_event(QStringLiteral("database: ") + what + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
}

void QueueEngine::log_add(const QString& line) {
    if (!settings.logs_state) return;
    try {
        logs.append(line);
        if (onLog) onLog(line);
    } catch (...) {
    }
}
