/*
 * Keeps one entry per desk in five lamp rows (led, led_in, led_out, openclose, cam_open) and in
 * parallel per-desk arrays, builds them from position rows, and moves each desk between busy
 * (led_in lit) and calling (led_out lit) as signals, timers and button clicks arrive. Each desk
 * event changes lamps, writes statistics rows through EngineData and drives the desk's I/O module
 * through the LampRelay. Relay reports are queued onto main_thread_ with Qt::QueuedConnection, so
 * module_answered and module_dropped run from that object's event loop. Per-desk Timers are owned
 * by a map keyed by name and are replaced when a desk of the same index is built again.
 */
#include "queue_engine.h"
#include "queue_engine_internal.h"

#include "desk_line.h"
#include "vektools.h"

QueueEngine::QueueEngine(EngineData& db, const QString& cur, Clock& clock)
    : screen_timer(clock), send_cond(clock), db_(db), cur_(cur), clock_(clock),
      main_thread_(std::make_unique<QObject>()),
      relay_(std::make_unique<LampRelay>(LampRelay::CheckedPost(
          [&db](const QString& url, const std::atomic<bool>& cancel, QString& error) {
              return db.post_module(url, cancel, error);
          }))),
      tcp_(std::make_unique<DeskLineServer>(clock)) {
    QObject* main = main_thread_.get();
    // The handler only re-posts the report; the module bookkeeping runs later, in module_answered,
    // on main's thread.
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
    // Only send_cond starts enabled here; screen_timer gets its interval and handler but is left
    // as it is.
    send_cond.setEnabled(true);

    tcp_->onLine = [this](const QString& line) { from_tcp(line); };
    // As from_tcp finds the desk.
    tcp_->namesDesk = [this](const QString& line) {
        const QString title = parse_desk_line(line).title;
        const int d = int(led.captions.indexOf(title));
        // The check matches from_tcp: a known built desk counts, and so does an active title of
        // this run that is not built yet.
        return (d >= 0 && valid_index(d)) || run_title(title);
    };
    tcp_->onStatus = [this](int code, const QString& text) { TCPServerStatus(code, text); };
    tcp_->onLog = [this](const QString& line) { log_add(line); };
}

QueueEngine::~QueueEngine() {
    // The line server is stopped first so no new line reaches from_tcp while the timers, the
    // waiting task and the per-desk Timers are torn down.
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
    // The two flags are always set as opposites, so automatic() and manual_button never agree.
    auto_button = automaticMode;
    manual_button = !automaticMode;
    notify();
}

// ---------------------------------------------------------------- desk model

bool QueueEngine::is_check_cam(int index) const {
    // Any index outside prox_position_aa, including check_cam_index -1, is never the check camera.
    if (index < 0 || index >= int(prox_position_aa.size())) return false;
    bool ok = false;
    // The setting is parsed on every call, e.g. " 12 " gives 12 and matches the desk whose aa is
    // 12.
    const int aa = settings.check_cam.trimmed().toInt(&ok);
    // A hint that holds no number names no desk.
    return ok && prox_position_aa[index] == aa;
}

void QueueEngine::led_set_state(LampRow& row, int index, bool on) {
    if (!valid_index(index)) return;
    // The row's colour array may be shorter than led's count; it grows with off colours up to the
    // index.
    if (size_t(index) >= row.button_color.size()) row.button_color.resize(index + 1, lamp_off_color);
    row.button_color[index] = on ? lamp_on_color : lamp_off_color;
    // A repaint failure is swallowed so that the colour change still stands.
    try {
        row.repaint();
    } catch (...) {
    }
}

bool QueueEngine::led_get_state(const LampRow& row, int index) const {
    if (!valid_index(index) || size_t(index) >= row.button_color.size()) return false;
    // Only lamp_on_color reads as on; any other colour counts as off.
    return row.button_color[index] == lamp_on_color;
}

// With no desks, or only the check camera, this returns true; a true result also resets
// prev_screen_index and logs.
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

// Counts open desks (led on) and, among them, busy ones (led_in on); e.g. 3 open and 3 busy gives
// true, 3 open and 2 busy false, and 0 open desks also gives true.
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
        // The switch-off Sin is raised while led is still on, because desk_event ignores a desk
        // whose led is off.
        cameratimer_off(index);
    }
    const bool on = !led_get_state(led, index);
    led_set_state(led, index, on);
    led_set_state(led_out, index, false);
    // A desk switched on here starts with neither led_in nor led_out lit; a desk switched off is
    // left with led_in lit.
    led_set_state(led_in, index, !on);
    if (cashiers_all_closed()) closed_cashiers();
    // The switch row is written after the closed check, and its Acashon or Acashoff also ends a
    // visit in progress.
    save_switch(index, on);
}

void QueueEngine::opencloseClick() {
    const int index = openclose.selected;
    if (desk_count() == 0 || !valid_index(index)) return;
    if (led_get_state(led, index)) {
        // A busy desk (led_in lit) is made to call the next customer; a calling one gets an
        // arrival.
        cameratimer(index, led_get_state(led_in, index) ? Sout : Sin);
    } else {
        // A desk that is off is not changed; only its index is kept in manualpass.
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
    // An earlier Timer of this name is destroyed first; the returned pointer stays valid until the
    // same name is made again or timers_ is cleared.
    timers_.erase(name); // left from an earlier run
    auto t = std::make_unique<Timer>(clock_);
    t->setName(name);
    t->setEnabled(false);
    t->setInterval(interval);
    // The tag carries the desk index that every per-desk handler reads back and checks with
    // valid_index.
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
    // The queue table is emptied before any desk is built.
    db_.clear_queue();

    // One slot more than there are rows, e.g. 4 rows give 5 entries; desks take indexes from
    // proxi, which counts only active rows, so they fill a prefix.
    const size_t n = rows.size() + 1;
    for (LampRow* r : all) r->button_color.assign(n, 0);
    prox_position_aa.assign(n, 0);
    cashierok.assign(n, false);
    visit_open.assign(n, false);
    zudavu_counter.assign(n, 0);
    // Timer pointers stay null for slots that no active row fills.
    for (auto* v : {&stopflashtimer, &lightdelay_timer, &delay_timer, &out_timer, &in_timer})
        v->assign(n, nullptr);
    check_cam_index = -1;
    run_titles_.clear();
    // Every active title is known before any desk is built, so a line for a later desk is not
    // reported as unknown while the build runs.
    for (const PositionRow& row : rows)
        if (row.active == 1) run_titles_.insert(row.title);

    for (LampRow* r : all) r->begin_update();
    // The guard ends the update on all five rows on every exit, the early return and an exception
    // included; 5 is the size of all.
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
        // A clear_cashiers or another build run from processEvents changes the array size, and the
        // build then stops without touching them.
        if (prox_position_aa.size() != n) return; // the desks were cleared meanwhile
    }
}

void QueueEngine::build_desk(const PositionRow& row,
                             const std::function<void(int, const PositionRow&)>& perDesk) {
    // Desks are numbered 0, 1, 2… in the order of the active rows.
    const int i = proxi;
    prox_position_aa[i] = row.aa;
    cashierok[i] = false;
    const QString url = is_blank(row.controls)
                            ? QString()
                            : QStringLiteral("http://") + row.controls + QStringLiteral("/status.xml");
    led.add_button(row.title, url);
    led.button_color[i] = lamp_off_color;
    // A new desk starts switched on and, from the end of this method, busy.
    led_set_state(led, i, true);
    led_in.add_button(row.title);
    led_in.button_color[i] = lamp_off_color;
    led_out.add_button(row.title);
    led_out.button_color[i] = lamp_off_color;
    openclose.add_button(QString());
    openclose.button_color[i] = 0;
    // Only a row with camera 1 gets a captioned cam_open button.
    cam_open.add_button(row.camera == 1 ? row.title : QString());
    cam_open.button_color[i] = 0;

    const QString idx = num(i);
    // Names carry the index, e.g. desk 2 gets "timer2", "timerd2", "timera2", "timerc2" and
    // "timeri2"; settings in seconds become milliseconds, and the flash stop is fixed at 3000 ms.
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
    // When several rows share the check camera's aa, the last one built wins.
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
    // A signal from a camera, a line or a timer counts as a real customer, so an arrival is
    // recorded.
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
    // cashierok is set even for a desk that is off, before the off check.
    cashierok[index] = true;
    if (!led_get_state(led, index)) return;
    try {
        log_add(QStringLiteral("signal:") + num(index));
        if (is_check_cam(index)) {
            log_add(QStringLiteral("check camera - new:") + num(prox_position_aa[index]) +
                    QStringLiteral("##") + settings.check_cam + QStringLiteral("##") + num(int(signal)));
            // On the check camera, Sin makes it busy and lifts the pause; Sout makes it call,
            // pauses the queue, resets fullonce and returns at once.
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
            // Each Sin on the check camera, whether or not it changed the lamps, checks for full
            // or closed; the video goes out once until a Sout resets fullonce.
            if (signal == Sin) {
                bool full = cashiers_all_used();
                // cashiers_all_closed runs only when not all are used; both log and reset
                // prev_screen_index when true.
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
            // With forcebuttons, an arrival is ignored while the desk's light delay is still
            // running.
            if (settings.forcebuttons && lightdelay_timer[index]->enabled()) return;
            db_.delete_desk_calls(index, true);
            prev_screen_index = -1;
            led_set_state(led_in, index, true);
            led_set_state(led_out, index, false);
            lamp_off(index);
            if (recordArrival) save_stats(index, Ain);
            // The checks short-circuit in this order; a paused queue also counts as full.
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
    // The tag is checked again because the desks may have been rebuilt with fewer entries since
    // the timer was made.
    if (valid_index(t.tag())) cameratimer(t.tag(), Sin);
}

void QueueEngine::outnow_ontimer(Timer& t) {
    if (valid_index(t.tag())) cameratimer(t.tag(), Sout);
}

void QueueEngine::delay_ontimer(Timer& t) {
    // One-shot: the delay only stops itself.
    t.setEnabled(false);
}

void QueueEngine::lightdelay_ontimer(Timer& t) {
    const int index = t.tag();
    if (!valid_index(index)) return;
    t.setEnabled(false);
    try {
        lamp_off(index);
        // Only in manual mode, and only for a desk still on, does the end of the light delay turn
        // the call into a busy desk.
        if (led_get_state(led, index) && manual_button) {
            // The called customer counts as arrived: a calling desk's visit begins here.
            const bool arrival = led_get_state(led_out, index) && !led_get_state(led_in, index);
            prev_screen_index = -1;
            db_.delete_desk_calls(index);
            led_set_state(led_out, index, false);
            led_set_state(led_in, index, true);
            if (arrival) save_stats(index, Ain);
            // check_cam_index -1 reads as off, so without a check camera this step is skipped.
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
    // Index -1 writes an engine-wide row with no aa, and its failure is caught here; a desk's row
    // failure propagates to the caller, such as desk_event's catch.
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
    // The visit flag changes only after the row was written.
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

// ---------------------------------------------------------------- lamp relay

void QueueEngine::lamp_on(int index) {
    if (!valid_index(index) || led.hints[index].isEmpty()) return;
    relay_->pulse(led.hints[index], 100, kCallPulseValidMs);
    log_add(QStringLiteral("lamp_on:") + num(index));
}

void QueueEngine::lamp_off(int index) {
    if (!valid_index(index) || led.hints[index].isEmpty()) return;
    // The relay is switched on with the flash timer's interval (3000 ms as built) as third
    // argument, and stopflash_ontimer switches it off when that interval ends.
    relay_->send(led.hints[index], QStringLiteral("?r1=1"), stopflashtimer[index]->interval());
    stopflashtimer[index]->setEnabled(true);
}

void QueueEngine::stopflash_ontimer(Timer& t) {
    const int index = t.tag();
    if (!valid_index(index)) return;
    // One-shot: each lamp_off arms it again.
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
    // Only a change of state is logged: an error for a module already down, or an answer from one
    // already up, returns here.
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
    // The first report of a backlog carries no count; the count comes with the report that it has
    // ended.
    if (!ended)
        log_event(module_name(statusUrl) + QStringLiteral(" is behind: its lamp requests that no longer matter are dropped"));
    else
        log_event(module_name(statusUrl) + QStringLiteral(" has caught up; %1 lamp requests were dropped").arg(dropped));
}
