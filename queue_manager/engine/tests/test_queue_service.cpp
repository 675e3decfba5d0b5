// The queue service on the engine fixture: real embedded database, manual clock, I/O module stand-ins
// on 127.0.0.1 and the child-program doubles started as real detached processes.
#include "service_fixture.h"

#include "createdb.h"
#include "firebird_server.h"
#include "held_update.h"
#include "iomodule_standin.h"
#include "silent_module.h"
#include "vekshell.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace std::chrono;
using child_programs::lookwell_caption;

namespace {

const QStringList kFiveBlanks{" ", " ", " ", " ", " "};
// Every call that deletes calls of the queue.
const QStringList kQueueDeletes{"clear_queue", "delete_desk_calls", "delete_calls_outside"};

QStringList lookwell_args(int index, const QString& title) {
    return QStringList{"cam" + QString::number(index), title + "|i", title + "|o"} + kFiveBlanks;
}

QStringList reelmont_args(int screen) {
    return QStringList{" ", QString::number(screen), " "} + kFiveBlanks;
}

QStringList targets(const IoModuleStandIn& m) {
    QStringList out;
    for (const auto& r : m.requests()) out << QString::fromStdString(r.target);
    return out;
}

QString row_title(ServiceFixture& f) {
    return f.dbs->genquery.exec("select \"title\" from \"actions\" where \"aa\"=100").rows.value(0).value(0).toString();
}

// Children of this process that have ended and were not reaped.
int zombie_children() {
    int n = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        entry.toLongLong(&ok);
        if (!ok) continue;
        QFile f("/proc/" + entry + "/stat");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 2 && fields[1].toLongLong() == ::getpid() && fields[0] == "Z") ++n;
    }
    return n;
}

} // namespace

class TestQueueService : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startOverPositions_data();
    void startOverPositions();
    void trapPortForAnyModuleRow();
    void unsavedRowIsLastDesk();
    void titlesReachWatchersWhole_data();
    void titlesReachWatchersWhole();
    void stopCases_data();
    void stopCases();
    void automaticStart_data();
    void automaticStart();
    void secondStartWhileChildrenRun();
    void startWhileCleanUpPending();
    void endRightAfterStop();
    void camOpenClick();
    void camOpenWaitsForLingeringWatcher();
    void stopDropsPendingRestart();
    void startRefusedWhileBuilding();
    void closeDuringTheBuild();
    void startStaysUpWhenItsRowWriteFails();
    void serverRestartQueuesTheCallsAgain();
    void shortcutsForTwoScreens();
    void failures_data();
    void failures();
    void deadModuleCountsAsOn();
    void childrenThatEndStartAgain();
    void childEndingAtOnceBacksOff();
    void moduleOutageSaidOnce();
    void moduleBehindSaidOnce();
    void realProgramsKilledStartAgain();

private:
    // Moves the clock on by a second, then gives a program launched by it time to come up (or to end,
    // when it ends at once).
    void tick();
    ServiceFixture* f = nullptr;
    QueueEngine* e = nullptr;
    QueueService* s = nullptr;
};

void TestQueueService::init() {
    f = new ServiceFixture;
    QString err;
    QVERIFY2(f->open_service(&err), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
}

void TestQueueService::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
    s = nullptr;
}

// ---------------------------------------------------------------- start

void TestQueueService::startOverPositions_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<int>("checkRow"); // row of the table below whose "aa" is the check camera, -1 none
    QTest::addColumn<bool>("modules");
    QTest::addColumn<bool>("web");
    QTest::addColumn<QList<int>>("watched"); // running indexes that get a Lookwell
    QTest::newRow("automatic, no check camera") << true << -1 << true << false << QList<int>{0, 1};
    QTest::newRow("automatic, check camera") << true << 2 << true << true << QList<int>{0, 1};
    QTest::newRow("manual, no check camera") << false << -1 << true << true << QList<int>{};
    QTest::newRow("manual, check camera with camera") << false << 2 << true << false << QList<int>{1};
    QTest::newRow("manual, check camera without camera") << false << 3 << true << false << QList<int>{};
    QTest::newRow("automatic, no module anywhere") << true << -1 << false << false << QList<int>{0, 1};
}

void TestQueueService::startOverPositions() {
    QFETCH(bool, automatic);
    QFETCH(int, checkRow);
    QFETCH(bool, modules);
    QFETCH(bool, web);
    QFETCH(QList<int>, watched);

    IoModuleStandIn m1, m2, m3;
    QVERIFY(m1.start() && m2.start() && m3.start());
    m3.set_alarm("1");
    const auto ctl = [&](IoModuleStandIn& m) { return modules ? m.address() : QString(); };
    const QList<int> keys = f->add_positions({
        DeskSpec("Desk 1", 1, ctl(m1), 1),
        DeskSpec("Off desk", 0, ctl(m2), 1),
        DeskSpec("Desk 2", 1, {}, 1),
        DeskSpec("Desk 3", 1, ctl(m3), 0),
        DeskSpec("Desk 4", 1, {}, 0),
    });
    const QStringList titles{"Desk 1", "Desk 2", "Desk 3", "Desk 4"};
    e->set_mode(automatic);
    e->settings.check_cam = checkRow < 0 ? QString("-1") : QString::number(keys[checkRow]);
    if (web) QDir(f->cur).mkpath("web");

    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    QVERIFY(s->running() && !e->start_button);
    QVERIFY(!s->mode_buttons_enabled && !s->pw && !s->building());

    // lamps after the poll: Desk 3's module reads "1"
    QCOMPARE(e->led.captions, titles);
    QCOMPARE(f->states(), modules ? QString("busy,busy,off,busy") : QString("busy,busy,busy,busy"));
    QCOMPARE(e->check_cam_index, checkRow == 2 ? 1 : checkRow == 3 ? 2 : -1);

    // listeners and ticks
    QVERIFY(s->TCPServer().active());
    QCOMPARE(s->IdSNMP.active(), modules);
    if (modules) QCOMPARE(s->IdSNMP.port(), s->trap_port);
    QVERIFY(s->ltimer.enabled() && e->screen_timer.enabled());
    QCOMPARE(s->manual.enabled(), web);

    // the client limit counts the inactive row, two clients a row: 5 rows, 11 clients, each holding
    // its place with a line for a desk; the next one is refused and logged
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const QString refused = "line server: client limit 11 reached, 127.0.0.1 refused";
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, e->settings.serverport.toUShort());
        QVERIFY(clients.back()->waitForConnected(2000));
        if (i == 11) break;
        clients.back()->write((e->led.captions[0] + "|\r\n").toUtf8());
        QVERIFY(wait_until([&] { return s->TCPServer().clientCount() == i + 1 && s->TCPServer().idleCount() == 0; }));
    }
    QVERIFY(wait_until([&] { return e->logs.contains(refused); }));
    QCOMPARE(s->TCPServer().clientCount(), 11);
    QCOMPARE(e->logs.count(refused), 1);

    // screens, log, stats, command row
    const QString wait = f->cur + "video/wait.mp4\r\n";
    QCOMPARE(f->signals_(), QStringList(5, wait));
    QVERIFY(e->logs.contains("Full 4"));
    QCOMPARE(f->stats_rows(Astart), 1);
    QCOMPARE(row_title(*f), (automatic ? QString("auto") : QString("manual")) + " started*");

    // per module: status poll, relay on, and 3000 ms later relay off
    f->flush();
    if (modules) {
        for (IoModuleStandIn* m : {&m1, &m3}) QCOMPARE(targets(*m), (QStringList{"/status.xml", "/status.xml?r1=1"}));
        f->clock.advance(2999);
        f->flush();
        QCOMPARE(targets(m1).size(), 2);
        f->clock.advance(1);
        f->flush();
        for (IoModuleStandIn* m : {&m1, &m3})
            QCOMPARE(targets(*m), (QStringList{"/status.xml", "/status.xml?r1=1", "/status.xml?r1=0"}));
    }
    QCOMPARE(targets(m2), QStringList());

    // the children: exactly the watchers of the mode and one player, with descriptors 0-2 only
    QVERIFY(f->settled(watched.size() + 1));
    QTest::qWait(100);
    const QList<DoubleRecord> looks = f->records("lookwell");
    QCOMPARE(looks.size(), watched.size());
    for (int index : watched) {
        const QStringList want = lookwell_args(index, titles[index]);
        QVERIFY2(std::any_of(looks.begin(), looks.end(), [&](const DoubleRecord& r) { return r.args == want; }),
                 qPrintable(want.join(',')));
        QCOMPARE(ServiceFixture::windows(lookwell_caption(titles[index])), 1);
    }
    const QList<DoubleRecord> players = f->records("reelmont");
    QCOMPARE(players.size(), 1);
    QCOMPARE(players[0].args, reelmont_args(1));
    for (const DoubleRecord& r : f->records()) {
        QCOMPARE(r.fds, QString("0,1,2"));
        QCOMPARE(QDir(r.cwd).canonicalPath(), QDir(f->cur).canonicalPath());
    }
}

// A module address on an inactive row is enough for the trap receiver; a stop frees the port.
void TestQueueService::trapPortForAnyModuleRow() {
    f->add_positions({DeskSpec("Desk 1"), DeskSpec("Off desk", 0, "127.0.0.1:9")});
    QByteArray got;
    s->IdSNMP.onDatagram = [&](const QByteArray& d, const QHostAddress&) { got = d; };
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->IdSNMP.active());
    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram("trap", QHostAddress::LocalHost, s->trap_port), qint64(4));
    QVERIFY(wait_until([&] { return got == "trap"; }));
    QUdpSocket other;
    QVERIFY(!other.bind(QHostAddress::Any, s->trap_port));
    QVERIFY(s->stop_buttonClick());
    QVERIFY(!s->IdSNMP.active());
    QVERIFY(other.bind(QHostAddress::Any, s->trap_port));
}

// The walk includes rows added in the grid and not yet saved; the per-desk tables hold them.
void TestQueueService::unsavedRowIsLastDesk() {
    f->add_positions({DeskSpec("Desk 1"), DeskSpec("Desk 2", 0)});
    PositionsDataset& p = f->dbs->positions;
    for (const QString& title : {QString("New 1"), QString("New 2")}) {
        const int row = p.Append();
        p.setValue(row, "title", title);
        p.setValue(row, "active", 1);
        p.setValue(row, "delay", 1);
    }
    QCOMPARE(p.RecordCount(), 4);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    QCOMPARE(e->led.captions, (QStringList{"Desk 1", "New 1", "New 2"}));
    QCOMPARE(int(e->prox_position_aa.size()), 5);
    QCOMPARE(f->states(), QString("busy,busy,busy"));
}

void TestQueueService::titlesReachWatchersWhole_data() {
    QTest::addColumn<QString>("title");
    QTest::newRow("blanks") << "Desk  at the  door ";
    QTest::newRow("Greek") << "Ταμείο 3";
    QTest::newRow("emoji") << "Kasse 🛒";
    QTest::newRow("double quote") << "The \"quick\" desk";
    QTest::newRow("leading dash") << "-rf desk";
}

void TestQueueService::titlesReachWatchersWhole() {
    QFETCH(QString, title);
    f->add_positions({DeskSpec(title, 1, {}, 1)});
    e->set_mode(true);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(2));
    const QList<DoubleRecord> looks = f->records("lookwell");
    QCOMPARE(looks.size(), 1);
    QCOMPARE(looks[0].args, lookwell_args(0, title));
    QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption(title)) == 1; }));

    const std::int64_t t0 = f->clock.nowMs();
    QVERIFY(s->stop_buttonClick());
    QCOMPARE(f->clock.nowMs() - t0, 0); // the window was found: no 500 ms wait
    QVERIFY(e->logs.contains("Terminate: " + lookwell_caption(title)));
    QVERIFY(wait_until([&] { return !f->records("lookwell")[0].running(); }));
    QVERIFY(f->records("lookwell")[0].events.contains("close"));
    QVERIFY(wait_until([] { return zombie_children() == 0; }, 2000));
}

// ---------------------------------------------------------------- stop

void TestQueueService::stopCases_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<int>("desks");
    QTest::addColumn<int>("modules"); // the first desks have a module
    QTest::addColumn<bool>("camera"); // desk 0 has a camera (and so a running watcher in automatic mode)
    QTest::newRow("manual: no watcher closed") << false << 3 << 1 << true;
    QTest::newRow("automatic: one watcher, two misses") << true << 3 << 0 << true;
    QTest::newRow("no module: clean-up after 100 ms") << true << 2 << 0 << false;
    QTest::newRow("five modules: clean-up after 15100 ms") << false << 5 << 5 << false;
}

void TestQueueService::stopCases() {
    QFETCH(bool, automatic);
    QFETCH(int, desks);
    QFETCH(int, modules);
    QFETCH(bool, camera);

    std::vector<std::unique_ptr<IoModuleStandIn>> mods;
    QList<DeskSpec> specs;
    for (int i = 0; i < desks; ++i) {
        QString ctl;
        if (i < modules) {
            mods.push_back(std::make_unique<IoModuleStandIn>());
            QVERIFY(mods.back()->start());
            ctl = mods.back()->address();
        }
        specs << DeskSpec(QString("Desk %1").arg(i + 1), 1, ctl, i == 0 && camera ? 1 : 0);
    }
    f->add_positions(specs);
    e->set_mode(automatic);
    QVERIFY(s->stop_buttonClick());
    const int watchers = automatic && camera ? 1 : 0;
    QVERIFY(f->settled(watchers + 1));
    if (watchers) QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption("Desk 1")) == 1; }));
    f->clock.advance(3000); // the start's pulses end
    f->flush();
    for (auto& m : mods) m->clear();
    e->logs.clear();

    const std::int64_t t0 = f->clock.nowMs();
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    // the misses of the close by caption, on the clock
    QCOMPARE(f->clock.nowMs() - t0, automatic ? (desks - watchers) * 500 : 0);
    QCOMPARE(int(e->logs.filter("Terminate: ").size()), automatic ? desks : 0);
    QVERIFY(e->logs.contains("Full 4"));
    QCOMPARE(f->signals_(), QStringList(5, f->cur + "video/wait.mp4\r\n"));
    QVERIFY(!s->running() && e->start_button && s->mode_buttons_enabled);
    QVERIFY(!s->TCPServer().active() && !s->IdSNMP.active());
    QVERIFY(!s->ltimer.enabled() && !e->screen_timer.enabled() && !s->manual.enabled());
    QCOMPARE(f->stats_rows(Astop), 1);
    QCOMPARE(row_title(*f), (automatic ? QString("auto") : QString("manual")) + " stopped*");

    // the desks stay, under the panel, until the clean-up
    const int interval = modules * 3000 + 100;
    QCOMPARE(s->freeall.interval(), interval);
    QVERIFY(s->pw);
    f->clock.advance(interval - 1);
    QCOMPARE(e->desk_count(), desks);
    f->flush();
    for (auto& m : mods) QCOMPARE(targets(*m), (QStringList{"/status.xml?r1=1", "/status.xml?r1=0"}));
    f->clock.advance(1);
    QCOMPARE(e->desk_count(), 0);
    QVERIFY(!s->pw && !s->freeall.enabled());
    f->clock.advance(1000);
    QCOMPARE(ServiceFixture::file_text(e->condition_path()), QString());

    // the player runs on; the watcher got its close in automatic mode, none in manual mode
    QCOMPARE(ServiceFixture::windows("Reelmont 1 - Vek systems"), 1);
    if (watchers) {
        QVERIFY(wait_until([&] { return !f->records("lookwell")[0].running(); }));
        QVERIFY(f->records("lookwell")[0].events.contains("close"));
    }
}

// ---------------------------------------------------------------- automatic start

void TestQueueService::automaticStart_data() {
    QTest::addColumn<bool>("autoStart");
    QTest::addColumn<QString>("between"); // what happens within the second: "", "start", "stop"
    QTest::addColumn<bool>("startsAt1000");
    QTest::newRow("auto_start on") << true << "" << true;
    QTest::newRow("auto_start off") << false << "" << false;
    QTest::newRow("cancelled by a start") << true << "start" << false;
    QTest::newRow("cancelled by start and stop") << true << "stop" << false;
}

void TestQueueService::automaticStart() {
    QFETCH(bool, autoStart);
    QFETCH(QString, between);
    QFETCH(bool, startsAt1000);
    e->settings.auto_start = autoStart;
    s->FormActivate();
    QCOMPARE(f->stats_rows(Aon), 1);
    f->clock.advance(400);
    if (!between.isEmpty()) QVERIFY(s->stop_buttonClick());
    if (between == "stop") QVERIFY(s->stop_buttonClick());
    const bool before = s->running();
    f->clock.advance(599);
    QCOMPARE(s->running(), before);
    f->clock.advance(1);
    QCOMPARE(s->running(), startsAt1000 ? true : before);
    QCOMPARE(f->stats_rows(Astart), startsAt1000 ? 1 : int(!between.isEmpty()));
    // later activations change nothing
    s->FormActivate();
    f->clock.advance(5000);
    QCOMPARE(f->stats_rows(Aon), 1);
    QCOMPARE(s->running(), startsAt1000 ? true : before);
    QVERIFY(!s->startuptimer.enabled());
}

// ---------------------------------------------------------------- restarts

void TestQueueService::secondStartWhileChildrenRun() {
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

void TestQueueService::startWhileCleanUpPending() {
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

void TestQueueService::endRightAfterStop() {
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

void TestQueueService::camOpenClick() {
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

void TestQueueService::camOpenWaitsForLingeringWatcher() {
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

void TestQueueService::stopDropsPendingRestart() {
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

// A click, the web poll or the close arriving while the desks are built is refused.
void TestQueueService::startRefusedWhileBuilding() {
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    m1.set_reply_delay(milliseconds(200));
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    int refused = 0;
    bool sawPanel = false;
    Timer clicker(f->clock);
    clicker.setInterval(1);
    clicker.onTimer = [&](Timer& t) {
        t.setEnabled(false);
        sawPanel = s->pw;
        refused += !s->stop_buttonClick();
        refused += !s->end_service();
    };
    clicker.setEnabled(true);
    f->clock.sleep(2); // due at the first events of the start
    QVERIFY(s->stop_buttonClick());
    QCOMPARE(refused, 2);
    QVERIFY(sawPanel);
    QVERIFY(s->running() && e->desk_count() == 2 && !s->pw);
}

// A close while the start waits on a module that accepts and never answers: the mode buttons are off
// meanwhile, the start ends at once as a stop does (Astop, the row "stopped"), and the end of the
// program waits for nothing the silent module holds.
void TestQueueService::closeDuringTheBuild() {
    IoModuleStandIn healthy;
    QVERIFY(healthy.start());
    SilentModule silent;
    QVERIFY(silent.port() > 0);
    f->add_positions({DeskSpec("Desk 1", 1, healthy.address()), DeskSpec("Desk 2", 1, silent.address()),
                      DeskSpec("Desk 3", 1, {})});
    QCOMPARE(f->data->HTTPpost.timeout_ms, 60000);
    bool modesOffMeanwhile = false;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (silent.accepted() < 1) return;
        closer.stop();
        modesOffMeanwhile = !s->mode_buttons_enabled && s->building();
        s->cancel_start();
    });
    closer.start();
    f->clock.onIdle = [] { QCoreApplication::processEvents(); };
    const int stopsBefore = f->stats_rows(Astop);
    QElapsedTimer t;
    t.start();
    QVERIFY(s->stop_buttonClick());
    f->clock.onIdle = nullptr;
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(modesOffMeanwhile);
    QVERIFY(!s->running() && e->start_button && !s->building());
    QVERIFY(s->mode_buttons_enabled);
    QVERIFY(!s->TCPServer().active() && !s->ltimer.enabled());
    QCOMPARE(f->stats_rows(Astop), stopsBefore + 1);
    QCOMPARE(row_title(*f), QString("manual stopped*"));
    QVERIFY(f->records("reelmont").isEmpty());
    QVERIFY(f->reported.isEmpty());
    // The program ends now: the healthy module's pulses go out, the silent one's are given up.
    t.restart();
    QVERIFY(s->end_service(5000));
    QVERIFY2(t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(s->relay_dropped() >= 1);
    QCOMPARE(e->logs.filter(QString("Lamp relay: %1 requests not sent").arg(s->relay_dropped())).size(), 1);
    QCOMPARE(targets(healthy).last(), QString("/status.xml?r1=0")); // its relay ends off
}

// The row write at the end of a start meets another PC's transaction holding the row: after at most
// about 3 s it is reported, the service stays up, and the next poll writes the row.
void TestQueueService::startStaysUpWhenItsRowWriteFails() {
    FirebirdServer fb;
    try {
        fb.start();
    } catch (const std::exception& ex) {
        QFAIL(ex.what());
    }
    const QString file = fb.dataFolder() + "/main.fdb";
    QVERIFY(create_database_if_missing(file));
    delete f;
    f = new ServiceFixture;
    QString err;
    QVERIFY2(f->open_service(&err, fb.path(file), fb.password()), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    e->settings.number_of_displays = 1;
    f->dbs->genquerycom.write("manual stopped*");
    {
        HeldUpdate held(fb.path(file), "update \"actions\" set \"title\"='auto stopped' where \"aa\"=100",
                        fb.password());
        QElapsedTimer t;
        t.start();
        QVERIFY(s->stop_buttonClick());
        QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(f->reported.size(), 1);
        QVERIFY(s->running() && e->desk_count() == 2 && !s->mode_buttons_enabled);
        QVERIFY(s->TCPServer().active() && s->ltimer.enabled());
        QVERIFY(s->state_unwritten());
        QVERIFY(wait_until([&] { return f->records("reelmont").size() == 1; }));
        QCOMPARE(f->stats_rows(Astop), 0);
        // While the row is still held the poll waits no longer than the write did.
        f->reported.clear();
        t.restart();
        f->clock.advance(3000);
        QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(s->state_unwritten() && s->running());
    } // the holder rolls back
    f->clock.advance(3000);
    QVERIFY(!s->state_unwritten());
    QCOMPARE(row_title(*f), QString("manual started*"));
    QVERIFY(s->running());
}

// The database server killed while the service runs, and started again: the loss and the return
// are logged once each (activity log and onDailyLog), no box shows meanwhile, and afterwards "queue" holds a row for exactly the desks that condition.tmp shows calling: a call
// made during the outage is queued again, a call kept through it is not doubled, the row of a desk
// that is not calling is removed.
void TestQueueService::serverRestartQueuesTheCallsAgain() {
    FirebirdServer fb;
    try {
        fb.start();
    } catch (const std::exception& ex) {
        QFAIL(ex.what());
    }
    const QString file = fb.dataFolder() + "/main.fdb";
    QVERIFY(create_database_if_missing(file));
    delete f;
    f = new ServiceFixture;
    QString err;
    QVERIFY2(f->open_service(&err, fb.path(file), fb.password()), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
    QStringList faults;
    e->onDailyLog = [&](const QString& line) { faults << line; };
    f->add_positions({DeskSpec("Desk 1"), DeskSpec("Desk 2"), DeskSpec("Desk 3")});
    e->set_mode(true); // announcements keep their rows
    e->settings.number_of_displays = 1;
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->running() && e->desk_count() == 3);
    e->cameratimer(0, Sout);                 // Desk 1 calls
    f->dbs->queue.append_call(e->prox_position_aa[2], 2, 0); // a row of Desk 3, which stays busy
    QCOMPARE(f->dbs->genquery.exec("select count(*) from \"queue\"").rows[0][0].toInt(), 2);

    fb.stop();
    e->cameratimer(1, Sout); // Desk 2 calls: its row cannot be written
    QVERIFY(e->led_get_state(e->led_out, 1));
    for (int i = 0; i < 6; ++i) f->clock.advance(1000);
    QCOMPARE(faults.size(), 1);
    QVERIFY2(faults[0].contains("is lost") && faults[0].contains(fb.path(file)), qPrintable(faults[0]));
    QCOMPARE(e->logs.filter("is lost").size(), 1);
    QVERIFY(s->link_down());

    try {
        fb.start();
    } catch (const std::exception& ex) {
        QFAIL(ex.what());
    }
    QVERIFY(wait_until([&] { f->clock.advance(1000); return !s->link_down(); }, 30000));
    QCOMPARE(faults.size(), 2);
    QVERIFY2(faults[1].contains("connected again"), qPrintable(faults[1]));
    QCOMPARE(e->logs.filter("database: 1 calls queued again").size(), 1);
    f->clock.advance(1000); // condition.tmp written anew
    QSet<int> calling, queued;
    const QStringList lines = ServiceFixture::file_text(e->condition_path()).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].endsWith("|1")) calling << i;
    for (const QVariantList& r : f->dbs->genquery.exec("select \"index_\" from \"queue\"").rows) {
        QVERIFY(!queued.contains(r[0].toInt()));
        queued << r[0].toInt();
    }
    QCOMPARE(calling, (QSet<int>{0, 1}));
    QCOMPARE(queued, calling);
    QVERIFY(f->reported.isEmpty());
}

// ---------------------------------------------------------------- desktop links

void TestQueueService::shortcutsForTwoScreens() {
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", f->cur.toUtf8());
    qputenv("XDG_CONFIG_HOME", (f->cur + "config").toUtf8());
    QDir(f->cur).mkpath("Desktop");
    e->settings.number_of_displays = 2;
    s->shortcutClick();
    qputenv("HOME", home);
    if (config.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", config);

    for (int n = 1; n <= 2; ++n) {
        QFile link(f->cur + QString("Desktop/Reelmont %1.desktop").arg(n));
        QVERIFY2(link.open(QIODevice::ReadOnly), qPrintable(link.fileName()));
        QString exec;
        for (const QString& line : QString::fromUtf8(link.readAll()).split('\n'))
            if (line.startsWith("Exec=")) exec = line.mid(5);
        QStringList words = split_command_line(exec);
        QVERIFY(!words.isEmpty());
        const QString program = words.takeFirst();
        QCOMPARE(QFileInfo(program).fileName(), QString("reelmont"));
        QProcess p;
        p.start(program, words);
        QVERIFY(p.waitForStarted());
        QVERIFY(wait_until([&] { return !f->records("reelmont").isEmpty() &&
                                        f->records("reelmont").last().args.size() == 2 &&
                                        f->records("reelmont").size() == n; }));
        p.kill();
        p.waitForFinished();
        const QList<DoubleRecord> players = f->records("reelmont");
        QVERIFY(std::any_of(players.begin(), players.end(),
                            [&](const DoubleRecord& r) { return r.args == QStringList{" ", QString::number(n)}; }));
    }
    QVERIFY(!QFile::exists(f->cur + "Desktop/Reelmont 3.desktop"));
}

// ---------------------------------------------------------------- failures

void TestQueueService::failures_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("serverport 88x") << "port";
    QTest::newRow("port in use") << "busy";
    QTest::newRow("select of the module rows fails") << "select";
    QTest::newRow("queue delete of the building fails") << "delete";
}

void TestQueueService::failures() {
    QFETCH(QString, fault);
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    QTcpServer occupier;
    if (fault == "port") e->settings.serverport = "88x";
    if (fault == "busy") {
        QVERIFY(occupier.listen(QHostAddress::Any, 0));
        e->settings.serverport = QString::number(occupier.serverPort());
    }
    if (fault == "select") f->failing->failing << "has_module_desks";
    if (fault == "delete") f->failing->failing << kQueueDeletes;

    QVERIFY(s->stop_buttonClick());
    QCOMPARE(f->reported.size(), 1);
    if (fault == "port") QVERIFY2(f->reported[0].contains("88x"), qPrintable(f->reported[0]));
    if (fault == "busy") QVERIFY2(f->reported[0].contains(QString::number(occupier.serverPort())), qPrintable(f->reported[0]));
    // a true state: stopped, nothing listening or ticking, the mode can change, no panel
    QVERIFY(!s->running() && e->start_button);
    QVERIFY(!s->TCPServer().active() && !s->IdSNMP.active());
    QVERIFY(!s->ltimer.enabled() && !e->screen_timer.enabled() && !s->manual.enabled());
    QVERIFY(s->mode_buttons_enabled && !s->pw && !s->building());
    QVERIFY(f->records("reelmont").isEmpty());
    f->clock.advance(3100);
    QCOMPARE(e->desk_count(), 0);
    f->flush();
    QCOMPARE(targets(m1).filter("?r1=1").size(), targets(m1).filter("?r1=0").size());

    // a stop with the database failing still completes what needs none, then reports
    f->failing->failing.clear();
    f->reported.clear();
    e->settings.serverport = QString::number(free_tcp_port());
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    f->clock.advance(3000);
    f->failing->failing << kQueueDeletes << "write_command";
    QVERIFY(s->stop_buttonClick());
    QCOMPARE(f->reported.size(), 1);
    QVERIFY(!s->running() && s->mode_buttons_enabled && !s->ltimer.enabled() && !s->TCPServer().active());
    QVERIFY(s->freeall.enabled());
    f->clock.advance(3100);
    f->flush();
    QCOMPARE(e->desk_count(), 0);
    QCOMPARE(targets(m1).filter("?r1=1").size(), targets(m1).filter("?r1=0").size());
}

void TestQueueService::deadModuleCountsAsOn() {
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    m1.set_alarm("1");
    m1.set_reply_delay(milliseconds(2500));
    f->data->HTTPpost.timeout_ms = 300;
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    // the window's events go on while the answer is awaited (about a second, in 5 ms slices)
    int events = 0;
    f->clock.onIdle = [&] { ++events; };
    QVERIFY(s->stop_buttonClick());
    f->clock.onIdle = nullptr;
    QVERIFY(f->reported.isEmpty());
    QVERIFY2(events > 20, qPrintable(QString::number(events)));
    QVERIFY(s->running());
    QCOMPARE(f->states(), QString("busy,busy"));
    QVERIFY(!s->mode_buttons_enabled);
}

// ---------------------------------------------------------------- watchers and players that end

void TestQueueService::tick() {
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
void TestQueueService::childrenThatEndStartAgain() {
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
void TestQueueService::childEndingAtOnceBacksOff() {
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
void TestQueueService::realProgramsKilledStartAgain() {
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
    for (auto it = viewer.begin(); it != viewer.end(); ++it) ini_value(ini, "Viewer", it.key(), it.value(), 0);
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

// A desk's module that stops answering (its port refuses) is said once in both logs, naming the desk
// and the address, however many requests fail; its return is said once.
void TestQueueService::moduleOutageSaidOnce() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    auto m = std::make_unique<IoModuleStandIn>();
    QVERIFY(m->start());
    const int port = m->port();
    const QString address = m->address();
    f->add_positions({DeskSpec("Desk 1", 1, address), DeskSpec("Desk 2", 1, {})});
    e->settings.number_of_displays = 0;
    QVERIFY(s->stop_buttonClick());
    f->clock.advance(3000);
    f->flush();
    QCoreApplication::processEvents();
    QVERIFY(daily.isEmpty());
    m.reset(); // nothing listens there now
    for (int i = 0; i < 3; ++i) {
        e->lamp_on(0);
        e->lamp_off(0);
        f->clock.advance(3000);
        f->flush();
    }
    const QString down = "I/O module of desk \"Desk 1\" at " + address + " does not answer: ";
    QVERIFY(wait_until([&] { return !daily.isEmpty(); }));
    QTest::qWait(100);
    QCOMPARE(daily.size(), 1);
    QVERIFY2(daily[0].startsWith(down), qPrintable(daily[0]));
    QCOMPARE(e->logs.filter(down).size(), 1);

    m = std::make_unique<IoModuleStandIn>();
    QCOMPARE(m->start("127.0.0.1", port), port);
    e->lamp_on(0);
    e->lamp_on(0);
    f->flush();
    const QString back = "I/O module of desk \"Desk 1\" at " + address + " answers again";
    QVERIFY(wait_until([&] { return daily.size() == 2; }));
    QTest::qWait(100);
    QCOMPARE(daily.last(), back);
    QCOMPARE(daily.size(), 2);
    QCOMPARE(e->logs.filter(back).size(), 1);
}

// A module that takes requests and never answers while its desk keeps calling: its queue is bounded
// and its late pulses dropped, said once when it begins and once when the queue has run dry.
void TestQueueService::moduleBehindSaidOnce() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    SilentModule silent;
    QVERIFY(silent.port() > 0);
    f->data->HTTPpost.timeout_ms = 1000;
    f->add_positions({DeskSpec("Desk 1", 1, silent.address())});
    e->settings.number_of_displays = 0;
    QVERIFY(s->stop_buttonClick());
    for (int i = 0; i < 20; ++i) e->lamp_on(0);
    f->clock.advance(3000);
    const QString name = "I/O module of desk \"Desk 1\" at " + silent.address();
    QVERIFY(wait_until([&] { return daily.filter("has caught up").size() == 1; }, 60000));
    QCOMPARE(daily.filter(name + " is behind: its lamp requests that no longer matter are dropped").size(), 1);
    QCOMPARE(daily.filter(name + " does not answer: ").size(), 1);
    const QString caughtUp = daily.filter("has caught up").first();
    QVERIFY2(caughtUp.startsWith(name + " has caught up; "), qPrintable(caughtUp));
    QVERIFY(silent.accepted() <= LampRelay::kMaxQueued + 2);
}

QTEST_GUILESS_MAIN(TestQueueService)
#include "test_queue_service.moc"
