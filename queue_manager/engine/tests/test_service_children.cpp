// The queue service's child programs on the engine fixture: the doubles started as real detached
// processes and the real watcher and player; their restarts, the camera watcher's restart and
// children that end while the service runs.
#include "queue_service_helpers.h"

#include "vekshell.h"

#include <QScopeGuard>
#include <QTest>

using namespace std::chrono;
using child_programs::lookwell_caption;

class TestServiceChildren : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void secondStartWhileChildrenRun();
    void startWhileCleanUpPending();
    void endRightAfterStop();
    void camOpenClick();
    void camOpenWaitsForLingeringWatcher();
    void stopDropsPendingRestart();
    void childrenThatEndStartAgain();
    void childEndingAtOnceBacksOff();
    void realProgramsKilledStartAgain();

private:
    // Moves the clock on by a second, then gives a program launched by it time to come up (or to end,
    // when it ends at once).
    void tick();
    ServiceFixture* f = nullptr;
    QueueEngine* e = nullptr;
    QueueService* s = nullptr;
};

void TestServiceChildren::init() {
    f = new ServiceFixture;
    QString err;
    QVERIFY2(f->open_service(&err), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
}

void TestServiceChildren::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
    s = nullptr;
}

// ---------------------------------------------------------------- restarts

void TestServiceChildren::secondStartWhileChildrenRun() {
    f->add_positions({DeskSpec("Desk 1", 1, {}, 1), DeskSpec("Desk 2", 1, {}, 1)});
    e->settings.number_of_displays = 2;
    e->set_mode(false);
    e->settings.check_cam = QString::number(f->dbs->positions.integer(0, "aa"));
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(3));
    QVERIFY(s->stop_buttonClick()); // manual mode: the check camera's watcher stays
    f->clock.advance(200);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(6));
    QTest::qWait(200);
    QCOMPARE(ServiceFixture::windows(lookwell_caption("Desk 1")), 1);
    QCOMPARE(ServiceFixture::windows("Reelmont 1 - Vek systems"), 1);
    QCOMPARE(ServiceFixture::windows("Reelmont 2 - Vek systems"), 1);
    int live = 0;
    for (const DoubleRecord& r : f->records()) live += r.running();
    QCOMPARE(live, 3);
}

void TestServiceChildren::startWhileCleanUpPending() {
    IoModuleStandIn m1, m2;
    QVERIFY(m1.start() && m2.start());
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, m2.address())});
    QVERIFY(s->stop_buttonClick());
    f->clock.advance(3000);
    QVERIFY(s->stop_buttonClick()); // clean-up due in 6100 ms
    f->clock.advance(1000);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->running() && !s->freeall.enabled());
    f->clock.advance(10000); // past the old clean-up's time
    QCOMPARE(e->desk_count(), 2);
    QCOMPARE(f->states(), QString("busy,busy"));
    f->flush();
    for (IoModuleStandIn* m : {&m1, &m2}) {
        int on = 0;
        for (const QString& t : targets(*m)) {
            if (t.endsWith("?r1=1")) ++on;
            if (t.endsWith("?r1=0")) --on;
            QVERIFY(on == 0 || on == 1);
        }
        QCOMPARE(on, 0);
        QCOMPARE(targets(*m).filter("?r1=1").size(), 3);
    }
}

void TestServiceChildren::endRightAfterStop() {
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    m1.set_reply_delay(milliseconds(100));
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    QVERIFY(s->stop_buttonClick());
    f->clock.advance(3000);
    QVERIFY(s->stop_buttonClick());
    // the program ends now: the stop's relay-off still goes out, at its time
    const std::int64_t t0 = f->clock.nowMs();
    QVERIFY(s->end_service());
    QVERIFY(!s->running());
    QVERIFY(f->clock.nowMs() - t0 >= 3000);
    QCOMPARE(targets(m1), (QStringList{"/status.xml", "/status.xml?r1=1", "/status.xml?r1=0", "/status.xml?r1=1",
                                       "/status.xml?r1=0"}));
    // also when the program ends while the service runs
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->end_service());
    QVERIFY(!s->running());
    const QStringList last = targets(m1).mid(5);
    QCOMPARE(last.first(), QString("/status.xml"));
    QCOMPARE(last.last(), QString("/status.xml?r1=0"));
    QCOMPARE(last.filter("?r1=0").size(), 1);
}

// ---------------------------------------------------------------- camera watcher restart

void TestServiceChildren::camOpenClick() {
    s->cam_openClick(0); // no desks
    f->add_positions({DeskSpec("Desk 1", 1, {}, 0), DeskSpec("Desk 2", 1, {}, 1)});
    e->set_mode(false); // manual, no check camera: no watcher at the start
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(1));
    const std::int64_t t0 = f->clock.nowMs();
    s->cam_openClick(0); // no camera
    s->cam_openClick(-1);
    s->cam_openClick(7);
    QCOMPARE(f->clock.nowMs(), t0);
    s->cam_openClick(1); // not running: 500 ms, then one starts
    QCOMPARE(f->clock.nowMs() - t0, 500);
    QVERIFY(f->settled(2));
    QCOMPARE(f->records("lookwell").size(), 1);
    QCOMPARE(f->records("lookwell")[0].args, lookwell_args(1, "Desk 2"));
}

void TestServiceChildren::camOpenWaitsForLingeringWatcher() {
    f->add_positions({DeskSpec("Desk 1", 1, {}, 1)});
    e->set_mode(true);
    qputenv("VEK_DOUBLE_LINGER_MS", "300");
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(2));
    QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption("Desk 1")) == 1; }));
    const qint64 oldPid = f->records("lookwell")[0].pid;
    s->cam_openClick(0);
    QCOMPARE(s->pending_restarts(), 1);
    // ticks of 100 ms until the old process has gone
    QVERIFY(wait_until([&] {
        f->clock.advance(100);
        QThread::msleep(50);
        return s->pending_restarts() == 0;
    }));
    QVERIFY(f->clock.nowMs() < 5000);
    QVERIFY(f->settled(3));
    QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption("Desk 1")) == 1; }));
    QTest::qWait(100);
    int live = 0;
    for (const DoubleRecord& r : f->records("lookwell")) {
        live += r.running();
        if (r.running()) QVERIFY(r.pid != oldPid);
    }
    QCOMPARE(live, 1);
    QCOMPARE(ServiceFixture::windows(lookwell_caption("Desk 1")), 1);
}

void TestServiceChildren::stopDropsPendingRestart() {
    f->add_positions({DeskSpec("Desk 1", 1, {}, 1)});
    e->set_mode(true);
    qputenv("VEK_DOUBLE_LINGER_MS", "300");
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(2));
    QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption("Desk 1")) == 1; }));
    s->cam_openClick(0);
    QCOMPARE(s->pending_restarts(), 1);
    QVERIFY(s->stop_buttonClick());
    QCOMPARE(s->pending_restarts(), 0);
    QVERIFY(!s->cam_restart.enabled());
    QVERIFY(wait_until([&] { return !f->records("lookwell")[0].running(); }));
    f->clock.advance(6000);
    QTest::qWait(200);
    QCOMPARE(f->records("lookwell").size(), 1);
}

// ---------------------------------------------------------------- watchers and players that end

void TestServiceChildren::tick() {
    const int before = s->child_launches();
    f->clock.advance(1000);
    if (s->child_launches() == before) return;
    QVERIFY(wait_until([&] {
        const QList<DoubleRecord> all = f->records();
        if (all.size() < s->child_launches()) return false;
        for (const DoubleRecord& r : all)
            if (r.running() && !r.events.join(',').contains("running:")) return false;
        return true;
    }));
}

namespace {
int lines_with(const QStringList& log, const QString& text) {
    return int(log.filter(text).size());
}
} // namespace

// A watcher and a player killed while the service runs: each is seen, said once in both logs and
// started again as the start did; after a stop nothing is started again.
void TestServiceChildren::childrenThatEndStartAgain() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    f->add_positions({DeskSpec("Desk 1", 1, {}, 0), DeskSpec("Desk 2", 1, {}, 1)});
    e->set_mode(true);
    e->settings.number_of_displays = 1;
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(2));
    for (int i = 0; i < 3; ++i) tick();
    QCOMPARE(s->child_launches(), 2);
    for (const DoubleRecord& r : f->records()) ::kill(pid_t(r.pid), SIGKILL);
    QVERIFY(wait_until([&] {
        for (const DoubleRecord& r : f->records())
            if (r.running()) return false;
        return true;
    }));
    const std::int64_t killed = f->clock.nowMs();
    while (f->records().size() < 4 && f->clock.nowMs() - killed < 15000) tick();
    QVERIFY2(f->settled(4), qPrintable(e->logs.join('\n') + QString(" records %1").arg(f->records().size())));
    const QList<DoubleRecord> watchers = f->records("lookwell"), players = f->records("reelmont");
    QCOMPARE(watchers.size(), 2);
    QCOMPARE(players.size(), 2);
    QVERIFY(watchers[1].running() && players[1].running());
    QCOMPARE(watchers[1].args, lookwell_args(1, "Desk 2"));
    QCOMPARE(players[1].args, reelmont_args(1));
    const QString watcherLine = "Lookwell of desk \"Desk 2\" has ended; started again";
    const QString playerLine = "Reelmont of screen 1 has ended; started again";
    QCOMPARE(lines_with(e->logs, watcherLine), 1);
    QCOMPARE(lines_with(e->logs, playerLine), 1);
    QCOMPARE(daily, (QStringList{watcherLine, playerLine}));
    // Up again: nothing more is said or started.
    for (int i = 0; i < 40; ++i) tick();
    QCOMPARE(s->child_launches(), 4);
    QCOMPARE(daily.size(), 2);

    // After a stop a program that ends is left so.
    QVERIFY(s->stop_buttonClick());
    f->clock.advance(200);
    for (const DoubleRecord& r : f->records())
        if (r.running()) ::kill(pid_t(r.pid), SIGKILL);
    for (int i = 0; i < 40; ++i) tick();
    QCOMPARE(s->child_launches(), 4);
    QCOMPARE(f->records().size(), 4);
}

// A player that ends at once is started again at once, then at most every 30 s, said once; once it
// stays up that is said once too. A player restarting itself (its guard handed to its successor) is no end.
void TestServiceChildren::childEndingAtOnceBacksOff() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    e->settings.number_of_displays = 1;
    qputenv("VEK_DOUBLE_MAX_MS", "0"); // each player ends right after it has come up
    QVERIFY(s->stop_buttonClick());
    QVERIFY(wait_until([&] { return !f->records().isEmpty() && f->records()[0].events.contains("ended"); }));
    QList<std::int64_t> launches{f->clock.nowMs()};
    int seen = 1;
    while (f->clock.nowMs() < 100000) {
        tick();
        if (s->child_launches() > seen) {
            seen = s->child_launches();
            launches << f->clock.nowMs();
        }
    }
    // At 0 and once it was found ended (10 s), then every 30 s: 40, 70 and 100 s at the most.
    QVERIFY2(launches.size() >= 4 && launches.size() <= 5, qPrintable(QString::number(launches.size())));
    for (int i = 2; i < launches.size(); ++i) QVERIFY(launches[i] - launches[i - 1] >= 30000);
    const QString ended = "Reelmont of screen 1 has ended; started again";
    const QString backOff = "Reelmont of screen 1 ends soon after its start; started again every 30 s";
    QCOMPARE(daily, (QStringList{ended, backOff}));

    // It comes up and stays: said once, and launched no more.
    qunsetenv("VEK_DOUBLE_MAX_MS");
    const int before = s->child_launches();
    while (s->child_launches() == before) tick();
    for (int i = 0; i < 45; ++i) tick();
    QCOMPARE(daily, (QStringList{ended, backOff, "Reelmont of screen 1 runs again"}));
    QCOMPARE(s->child_launches(), before + 1);

    // A restart of its own: the guard is free for a moment, then the successor holds it.
    DoubleRecord player = f->records("reelmont").last();
    QVERIFY(player.running());
    ::kill(pid_t(player.pid), SIGKILL);
    QVERIFY(wait_until([&] { return !player.running(); }));
    tick();
    tick();
    QVERIFY(start_program(f->cur + "reelmont", reelmont_args(1)));
    QVERIFY(wait_until([&] { return child_programs::guard_holder(child_programs::reelmont_instance(1)) != 0; }));
    for (int i = 0; i < 20; ++i) tick();
    QCOMPARE(s->child_launches(), before + 1);
    QCOMPARE(daily.size(), 3);
}

// The real watcher and player, killed while the service runs: each is started again within 15 s, with
// its line in both logs. The clock moves in step with real time, as the programs' own do.
void TestServiceChildren::realProgramsKilledStartAgain() {
    for (const char* name : {"lookwell", "reelmont"}) {
        QVERIFY(QFile::remove(f->cur + name));
        const QString built = qEnvironmentVariable("VEK_BIN_DIR") + "/" + name;
        if (::link(QFile::encodeName(built).constData(), QFile::encodeName(f->cur + name).constData()) != 0)
            QVERIFY(QFile::copy(built, f->cur + name));
    }
    const QString ini = f->cur + "settings.ini";
    const QMap<QString, QString> viewer{{"pause_seconds", "3"},          {"screen", "0"},
                                        {"cashierback_color", "$FFFFFF"}, {"cashieron_color", "$36E328"},
                                        {"cashieroff_color", "$1111FF"},  {"cashierclose_color", "$4D5546"},
                                        {"horizontal", "1"},              {"full_screen", "0"}};
    for (auto it = viewer.begin(); it != viewer.end(); ++it) ini_write(ini, "Viewer", it.key(), it.value());
    const QString watcher = child_programs::lookwell_instance("Desk 1");
    const QString player = child_programs::reelmont_instance(1);
    auto holder = [](const QString& instance) { return child_programs::guard_holder(instance); };
    const auto endAll = qScopeGuard([&] {
        for (int i = 0; i < 50; ++i) {
            const qint64 a = holder(watcher), b = holder(player);
            if (!a && !b) break;
            if (a) ::kill(pid_t(a), SIGKILL);
            if (b) ::kill(pid_t(b), SIGKILL);
            QTest::qWait(100);
        }
    });
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    f->add_positions({DeskSpec("Desk 1", 1, {}, 1)});
    e->set_mode(true);
    e->settings.number_of_displays = 1;
    QVERIFY(s->stop_buttonClick());
    // Seconds of the clock, each as long as a real one.
    auto run = [&](int seconds, const std::function<bool()>& until) {
        for (int i = 0; i < seconds; ++i) {
            f->clock.advance(1000);
            QTest::qWait(1000);
            if (until && until()) return true;
        }
        return !until;
    };
    QVERIFY(run(30, [&] { return holder(watcher) && holder(player); }));
    run(3, nullptr);
    const qint64 oldWatcher = holder(watcher), oldPlayer = holder(player);
    QVERIFY(oldWatcher && oldPlayer);
    ::kill(pid_t(oldWatcher), SIGKILL);
    ::kill(pid_t(oldPlayer), SIGKILL);
    QVERIFY2(run(15,
                 [&] {
                     const qint64 a = holder(watcher), b = holder(player);
                     return a && b && a != oldWatcher && b != oldPlayer;
                 }),
             qPrintable(e->logs.join('\n')));
    QCOMPARE(daily, (QStringList{"Lookwell of desk \"Desk 1\" has ended; started again",
                                 "Reelmont of screen 1 has ended; started again"}));
    QCOMPARE(s->child_launches(), 4);
}


QTEST_GUILESS_MAIN(TestServiceChildren)
#include "test_service_children.moc"
