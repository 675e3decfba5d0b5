/*
 * Drives Timer objects against a ManualClock so each case can check exact firing times in
 * milliseconds. advance moves time and fires due timers; sleep moves time without firing until
 * processEvents runs. The cases pin down how enabling, a new interval and a handler's side effects
 * move a timer's next deadline. The last two cases use the default Timer, run by the Qt event
 * loop, and QTRY macros spin that loop until the expected counts arrive.
 */
#include "clock.h"

#include <QTest>
#include <memory>
#include <vector>

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void firesInTimeOrder();
    void intervalZeroNeverFires();
    void enablingRunningTimerDoesNotRestart();
    void newIntervalRestarts();
    void handlerMayChangeOtherTimers();
    void oneShotDisablesItself();
    void sleepMovesTimeWithoutFiring();
    void systemClockFires();
    void systemClockHandlerEndsItsTimer();
};

// b and c fall due together at 200, 400 and 600, and at 600 a joins them. The expected log has a,
// b, c there, the order the three were enabled.
void TestClock::firesInTimeOrder() {
    ManualClock clock;
    std::vector<std::pair<QString, std::int64_t>> log;
    Timer a(clock), b(clock), c(clock);
    a.setInterval(300);
    b.setInterval(200);
    c.setInterval(200);
    for (auto [t, n] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}}) {
        QString name = QString::fromLatin1(n);
        t->onTimer = [&log, &clock, name](Timer&) { log.push_back({name, clock.nowMs()}); };
        t->setEnabled(true);
    }
    clock.advance(600);
    const std::vector<std::pair<QString, std::int64_t>> want = {
        {"b", 200}, {"c", 200}, {"a", 300}, {"b", 400}, {"c", 400}, {"a", 600}, {"b", 600}, {"c", 600}};
    QCOMPARE(log, want);
    QCOMPARE(clock.nowMs(), 600);
}

void TestClock::intervalZeroNeverFires() {
    ManualClock clock;
    int n = 0;
    Timer t(clock);
    t.onTimer = [&](Timer&) { ++n; };
    // An interval of 0 leaves an enabled timer silent however far time moves.
    t.setInterval(0);
    t.setEnabled(true);
    clock.advance(10000);
    QCOMPARE(n, 0);
    t.setInterval(100); // becomes live from now
    // From 10000 the timer is due at 10100 and 10200. 10300 lies past the 250 ms advance, so there
    // are two calls.
    clock.advance(250);
    QCOMPARE(n, 2);
}

void TestClock::enablingRunningTimerDoesNotRestart() {
    ManualClock clock;
    std::vector<std::int64_t> at;
    Timer t(clock);
    t.setInterval(1000);
    t.onTimer = [&](Timer&) { at.push_back(clock.nowMs()); };
    t.setEnabled(true);
    clock.advance(700);
    // At 700 the timer is already counting toward 1000, so enabling it again keeps that deadline
    // rather than moving it to 1700.
    t.setEnabled(true);
    clock.advance(300);
    QCOMPARE(at, std::vector<std::int64_t>({1000}));
    // Off and on again does restart.
    clock.advance(500);
    t.setEnabled(false);
    // Re-enabling at 1500 after a disable starts a fresh 1000 ms, so the next call comes at 2500.
    t.setEnabled(true);
    clock.advance(999);
    QCOMPARE(at.size(), size_t(1));
    clock.advance(1);
    QCOMPARE(at.back(), 2500);
}

void TestClock::newIntervalRestarts() {
    ManualClock clock;
    std::vector<std::int64_t> at;
    Timer t(clock);
    t.setInterval(1000);
    t.onTimer = [&](Timer&) { at.push_back(clock.nowMs()); };
    t.setEnabled(true);
    clock.advance(600);
    // The new interval counts from the moment it is set: 600 + 500 = 1100, then 1600.
    t.setInterval(500);
    clock.advance(1000);
    QCOMPARE(at, std::vector<std::int64_t>({1100, 1600}));
}

void TestClock::handlerMayChangeOtherTimers() {
    ManualClock clock;
    std::vector<QString> log;
    Timer a(clock), b(clock);
    a.setInterval(100);
    b.setInterval(100);
    a.onTimer = [&](Timer&) {
        log.push_back("a");
        b.setEnabled(false); // b was due at the same moment: it must not fire
    };
    b.onTimer = [&](Timer&) { log.push_back("b"); };
    a.setEnabled(true);
    b.setEnabled(true);
    clock.advance(100);
    QCOMPARE(log, std::vector<QString>({"a"}));
    a.onTimer = [&](Timer& self) {
        log.push_back("a2");
        self.setInterval(50);
        b.setEnabled(true);
    };
    clock.advance(100); // a at 200 -> re-interval 50 -> a at 250, b at 300
    clock.advance(100);
    // At 300 both timers are due, and the expected log has b ahead of a. b was armed at 200 and a
    // was rearmed at 250.
    QCOMPARE(log, std::vector<QString>({"a", "a2", "a2", "b", "a2"}));
}

void TestClock::oneShotDisablesItself() {
    ManualClock clock;
    int n = 0;
    Timer t(clock);
    t.setInterval(100);
    t.onTimer = [&](Timer& self) {
        // Disabling from inside its own handler stops the repeat, so ten intervals' worth of time
        // yields one call.
        self.setEnabled(false);
        ++n;
    };
    t.setEnabled(true);
    clock.advance(1000);
    QCOMPARE(n, 1);
}

void TestClock::sleepMovesTimeWithoutFiring() {
    ManualClock clock;
    int n = 0;
    Timer t(clock);
    t.setInterval(100);
    t.onTimer = [&](Timer&) { ++n; };
    t.setEnabled(true);
    clock.sleep(350);
    QCOMPARE(n, 0);
    QCOMPARE(clock.nowMs(), 350);
    clock.processEvents(); // the overdue timer fires once, then runs on from now
    QCOMPARE(n, 1);
    // After the overdue call at 350 the next deadline is 450, so 99 ms is one short.
    clock.advance(99);
    QCOMPARE(n, 1);
    clock.advance(1);
    QCOMPARE(n, 2);
    // The wall-clock time follows the manual clock: its starting date-time plus the 450 ms that
    // passed.
    QCOMPARE(clock.currentDateTime(), QDateTime(QDate(2024, 3, 7), QTime(9, 0)).addMSecs(450));
}

void TestClock::systemClockFires() {
    Timer t; // the event-loop clock
    int n = 0;
    t.setInterval(10);
    t.onTimer = [&](Timer& self) {
        if (++n == 3) self.setEnabled(false);
    };
    t.setEnabled(true);
    // The loop is spun until n reaches 3 or 5000 ms pass. The handler disables the timer on its
    // third call.
    QTRY_COMPARE_WITH_TIMEOUT(n, 3, 5000);
}

// A handler that gives its Timer a new interval, or deletes it, while its QTimer is emitting.
void TestClock::systemClockHandlerEndsItsTimer() {
    Timer rearmed;
    int n = 0;
    rearmed.setInterval(5);
    rearmed.onTimer = [&](Timer& self) {
        ++n;
        // The intervals go 5, 6, 7 and then 0, which leaves the timer silent after its third call.
        self.setInterval(n < 3 ? 5 + n : 0); // disarmed and armed anew inside its own firing
    };
    rearmed.setEnabled(true);
    auto owned = std::make_unique<Timer>();
    int m = 0;
    owned->setInterval(5);
    owned->onTimer = [&](Timer&) {
        ++m;
        // Resetting the unique_ptr destroys this Timer while its own handler is running.
        owned.reset();
    };
    owned->setEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(n, 3, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!owned, 5000);
    // The extra 50 ms checks that neither timer fires again once the counts were reached.
    QTest::qWait(50);
    QCOMPARE(n, 3);
    QCOMPARE(m, 1);
}

QTEST_GUILESS_MAIN(TestClock)
#include "test_clock.moc"
