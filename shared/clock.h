// Timers and the clock they run on: the Qt event loop in the programs, a manual clock in tests.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class Timer;

class Clock {
public:
    virtual ~Clock();

    // Milliseconds on a monotonic scale; only differences mean anything.
    virtual std::int64_t nowMs() const = 0;
    // Local wall-clock time (stats stamps, log names, dates).
    virtual QDateTime currentDateTime() const = 0;
    // Synchronous wait of the calling thread: no timer fires during it.
    virtual void sleep(int ms) = 0;
    // "Process pending messages": timers that are due fire, queued events are delivered.
    virtual void processEvents() = 0;

    // The clock of the running program; tests install a ManualClock with setDefault().
    static Clock& instance();
    static void setDefault(Clock* clock); // nullptr restores the event-loop clock

protected:
    friend class Timer;
    virtual void arm(Timer* t, int intervalMs) = 0;
    virtual void disarm(Timer* t) = 0;
};

// A periodic timer: Interval in ms, Enabled, Tag, OnTimer.
// Interval 0 never fires; enabling a running timer does not restart it; a new Interval restarts it.
class Timer {
public:
    explicit Timer(Clock& clock = Clock::instance());
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    int interval() const { return interval_; }
    void setInterval(int ms);
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    const QString& name() const { return name_; }
    void setName(const QString& name) { name_ = name; }

    std::function<void(Timer&)> onTimer;

    Clock& clock() const { return clock_; }

    // Called by the clock when the timer falls due.
    void fire();

private:
    void update();
    Clock& clock_;
    int interval_ = 1000;
    bool enabled_ = false;
    bool armed_ = false;
    int tag_ = 0;
    QString name_;
};

// The event-loop clock: each armed timer is a QTimer on the thread that armed it.
class SystemClock : public Clock {
public:
    SystemClock();
    ~SystemClock() override;
    std::int64_t nowMs() const override;
    QDateTime currentDateTime() const override;
    void sleep(int ms) override;
    void processEvents() override;

protected:
    void arm(Timer* t, int intervalMs) override;
    void disarm(Timer* t) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Test clock: time moves only through advance()/sleep(); due timers fire in time order.
class ManualClock : public Clock {
public:
    explicit ManualClock(const QDateTime& start = QDateTime(QDate(2024, 3, 7), QTime(9, 0)));
    ~ManualClock() override;
    std::int64_t nowMs() const override { return now_; }
    QDateTime currentDateTime() const override { return start_.addMSecs(now_); }
    // Time moves on without firing; overdue timers fire at the next processEvents() or advance().
    void sleep(int ms) override;
    // Fires every timer due by now, then delivers queued Qt events.
    void processEvents() override;
    // Moves time forward by ms, firing each timer at its due time, earliest first (ties in arming order).
    void advance(std::int64_t ms);
    // Hook run on every processEvents()/advance() step, e.g. to pump the Qt event loop.
    std::function<void()> onIdle;
    int armedCount() const { return int(due_.size()); }

protected:
    void arm(Timer* t, int intervalMs) override;
    void disarm(Timer* t) override;

private:
    void fireDue(std::int64_t until);
    struct Entry {
        std::int64_t due;
        std::uint64_t seq;
        int interval;
    };
    std::map<Timer*, Entry> due_;
    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    QDateTime start_;
};
