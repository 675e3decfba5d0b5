/*
 * Timer keeps one rule, armed just when enabled with a positive interval, and tells its Clock
 * through arm and disarm as that changes. SystemClock backs each armed Timer with a QTimer made on
 * first arming, while ManualClock keeps a due time per Timer and fires them itself as test time
 * moves. Clock::instance returns the clock set with setDefault, else one static SystemClock.
 */
#include "clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QTimer>

namespace {
Clock* g_default = nullptr;
}

Clock::~Clock() = default;

Clock& Clock::instance() {
    if (g_default) return *g_default;
    static SystemClock system;
    return system;
}

void Clock::setDefault(Clock* clock) { g_default = clock; }

// ---- Timer

Timer::Timer(Clock& clock) : clock_(clock) {}

Timer::~Timer() {
    if (armed_) clock_.disarm(this);
}

void Timer::setInterval(int ms) {
    // Disarming before update makes a running timer restart: 1000 changed to 500 at 700 ms next
    // fires at 1200, not 500.
    if (ms == interval_) return;
    interval_ = ms;
    if (armed_) {
        clock_.disarm(this);
        armed_ = false;
    }
    update();
}

void Timer::setEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    update();
}

void Timer::update() {
    const bool want = enabled_ && interval_ > 0;
    if (want && !armed_) {
        armed_ = true;
        clock_.arm(this, interval_);
    } else if (!want && armed_) {
        armed_ = false;
        clock_.disarm(this);
    }
}

void Timer::fire() {
    // A fire still queued after the timer was disabled or disarmed is dropped.
    if (!enabled_ || !armed_ || !onTimer) return;
    auto handler = onTimer; // the handler may replace onTimer or delete nothing else
    handler(*this);
}

// ---- SystemClock

struct SystemClock::Impl {
    QElapsedTimer elapsed;
    QHash<Timer*, QTimer*> timers;
};

SystemClock::SystemClock() : d(new Impl) { d->elapsed.start(); }

SystemClock::~SystemClock() {
    for (QTimer* t : std::as_const(d->timers)) t->deleteLater();
}

std::int64_t SystemClock::nowMs() const { return d->elapsed.elapsed(); }
QDateTime SystemClock::currentDateTime() const { return QDateTime::currentDateTime(); }
void SystemClock::sleep(int ms) {
    if (ms > 0) QThread::msleep(ulong(ms));
}
void SystemClock::processEvents() { QCoreApplication::processEvents(); }

void SystemClock::arm(Timer* t, int intervalMs) {
    // The lookup inserts an empty slot on first arming; a Timer armed again reuses its QTimer, and
    // start restarts the count.
    QTimer*& qt = d->timers[t];
    if (!qt) {
        qt = new QTimer;
        qt->setTimerType(Qt::PreciseTimer);
        QObject::connect(qt, &QTimer::timeout, [t] { t->fire(); });
    }
    qt->start(intervalMs);
}

void SystemClock::disarm(Timer* t) {
    auto it = d->timers.find(t);
    if (it == d->timers.end()) return;
    // The QTimer may be the one emitting now (a handler that disables or re-arms its own Timer):
    // stopped and cut off at once, freed once control is back in the event loop.
    QTimer* qt = it.value();
    d->timers.erase(it);
    qt->stop();
    QObject::disconnect(qt, nullptr, nullptr, nullptr);
    qt->deleteLater();
}

// ---- ManualClock

ManualClock::ManualClock(const QDateTime& start) : start_(start) {}
ManualClock::~ManualClock() = default;

// Arming again replaces the entry; seq_ orders timers that fall due at the same time.
void ManualClock::arm(Timer* t, int intervalMs) { due_[t] = Entry{now_ + intervalMs, seq_++, intervalMs}; }

void ManualClock::disarm(Timer* t) { due_.erase(t); }

void ManualClock::sleep(int ms) {
    if (ms > 0) now_ += ms;
}

void ManualClock::processEvents() {
    if (onIdle) onIdle();
    fireDue(now_);
    if (onIdle) onIdle();
}

void ManualClock::advance(std::int64_t ms) {
    // A negative ms moves nothing; fireDue sets now_ to each due time, and afterwards time lands
    // on the target.
    const std::int64_t target = now_ + std::max<std::int64_t>(ms, 0);
    if (onIdle) onIdle();
    fireDue(target);
    now_ = std::max(now_, target);
    if (onIdle) onIdle();
}

void ManualClock::fireDue(std::int64_t until) {
    for (;;) {
        Timer* next = nullptr;
        Entry best{};
        for (const auto& [t, e] : due_) {
            if (e.due > until) continue;
            if (!next || e.due < best.due || (e.due == best.due && e.seq < best.seq)) {
                next = t;
                best = e;
            }
        }
        if (!next) return;
        now_ = std::max(now_, best.due);
        // Re-arm before the handler so that it may disable or re-interval the timer.
        due_[next] = Entry{now_ + best.interval, seq_++, best.interval};
        next->fire();
        if (onIdle) onIdle();
    }
}
