// The queue service on the engine fixture: real embedded database, manual clock, I/O module stand-ins
// on 127.0.0.1 and the child-program doubles started as real detached processes. Its start and stop,
// the build of the desks, the desktop links and failures; its child programs are in
// test_service_children.cpp, its database and module links in test_service_links.cpp.
#include "queue_service_helpers.h"

#include "silent_module.h"
#include "vekshell.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace std::chrono;
using child_programs::lookwell_caption;

namespace {

// Every call that deletes calls of the queue.
const QStringList kQueueDeletes{"clear_queue", "delete_desk_calls", "delete_calls_outside"};

// Children of this process that have ended and were not reaped.
int zombie_children() {
    // Counts only processes whose parent is this one and whose state is Z, so a child the service
    // closed but never waited for is caught.
    int n = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        entry.toLongLong(&ok);
        if (!ok) continue;
        QFile f("/proc/" + entry + "/stat");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        // The command name in parentheses may hold blanks or a ')', so the split starts after the
        // last ')'. For "123 (look well) Z 456 ..." the fields are "Z", "456", ..., which makes
        // fields[0] the state and fields[1] the parent pid.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 2 && fields[1].toLongLong() == ::getpid() && fields[0] == "Z") ++n;
    }
    return n;
}

} // namespace

// Each test function gets a new fixture from init and loses it in cleanup, so no database rows,
// children or listeners carry over between functions or data rows.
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
    void startRefusedWhileBuilding();
    void closeDuringTheBuild();
    void shortcutsForTwoScreens();
    void failures_data();
    void failures();
    void deadModuleCountsAsOn();

private:
    // f owns the engine and the service; e and s only borrow from it and are valid between init
    // and cleanup.
    ServiceFixture* f = nullptr;
    QueueEngine* e = nullptr;
    QueueService* s = nullptr;
};

void TestQueueService::init() {
    f = new ServiceFixture;
    QString err;
    // On failure the error text from open_service becomes the test message, and e and s stay null.
    QVERIFY2(f->open_service(&err), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
}

void TestQueueService::cleanup() {
    delete f;
    f = nullptr;
    // Reset with f so that nothing points into the deleted fixture.
    e = nullptr;
    s = nullptr;
}

// ---------------------------------------------------------------- start

void TestQueueService::startOverPositions_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<int>("checkRow"); // row of the table below whose "aa" is the check camera, -1 none
    QTest::addColumn<bool>("modules");
    QTest::addColumn<bool>("web");
    // Indexes count only active desks, in the order of the titles list below, so "Off desk" has
    // none.
    QTest::addColumn<QList<int>>("watched"); // running indexes that get a Lookwell
    QTest::newRow("automatic, no check camera") << true << -1 << true << false << QList<int>{0, 1};
    QTest::newRow("automatic, check camera") << true << 2 << true << true << QList<int>{0, 1};
    QTest::newRow("manual, no check camera") << false << -1 << true << true << QList<int>{};
    // Row 2 is "Desk 2", which has a camera, so manual mode still starts one watcher, at running
    // index 1.
    QTest::newRow("manual, check camera with camera") << false << 2 << true << false << QList<int>{1};
    // Row 3 is "Desk 3", whose camera flag is 0, so choosing it as check camera starts no watcher.
    QTest::newRow("manual, check camera without camera") << false << 3 << true << false << QList<int>{};
    QTest::newRow("automatic, no module anywhere") << true << -1 << false << false << QList<int>{0, 1};
}

void TestQueueService::startOverPositions() {
    QFETCH(bool, automatic);
    QFETCH(int, checkRow);
    QFETCH(bool, modules);
    QFETCH(bool, web);
    QFETCH(QList<int>, watched);

    // m2 serves the inactive row and must never be contacted.
    IoModuleStandIn m1, m2, m3;
    QVERIFY(m1.start() && m2.start() && m3.start());
    // With modules on, Desk 3's lamp reads "off" after the poll (third state below); the others
    // stay busy.
    m3.set_alarm("1");
    // With modules false every desk gets an empty address, so no row has a module at all.
    const auto ctl = [&](IoModuleStandIn& m) { return modules ? m.address() : QString(); };
    // keys are the database keys in the order given, so checkRow picks one of them for the
    // setting.
    const QList<int> keys = f->add_positions({
        DeskSpec("Desk 1", 1, ctl(m1), 1),
        DeskSpec("Off desk", 0, ctl(m2), 1),
        DeskSpec("Desk 2", 1, {}, 1),
        DeskSpec("Desk 3", 1, ctl(m3), 0),
        DeskSpec("Desk 4", 1, {}, 0),
    });
    const QStringList titles{"Desk 1", "Desk 2", "Desk 3", "Desk 4"};
    e->set_mode(automatic);
    // "-1" is the setting value for no check camera.
    e->settings.check_cam = checkRow < 0 ? QString("-1") : QString::number(keys[checkRow]);
    // The manual timer is expected to run exactly when this web directory exists.
    if (web) QDir(f->cur).mkpath("web");

    // The same button starts a stopped service and stops a running one; here it starts.
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    QVERIFY(s->running() && !e->start_button);
    QVERIFY(!s->mode_buttons_enabled && !s->pw && !s->building());

    // lamps after the poll: Desk 3's module reads "1"
    QCOMPARE(e->led.captions, titles);
    QCOMPARE(f->states(), modules ? QString("busy,busy,off,busy") : QString("busy,busy,busy,busy"));
    // The index counts running desks: row 2 (Desk 2) is index 1, row 3 (Desk 3) is index 2, and
    // anything else gives -1.
    QCOMPARE(e->check_cam_index, checkRow == 2 ? 1 : checkRow == 3 ? 2 : -1);

    // listeners and ticks
    QVERIFY(s->TCPServer().active());
    // The trap receiver runs only when some row has a module address, and it then listens on
    // trap_port.
    QCOMPARE(s->IdSNMP.active(), modules);
    if (modules) QCOMPARE(s->IdSNMP.port(), s->trap_port);
    QVERIFY(s->ltimer.enabled() && e->screen_timer.enabled());
    QCOMPARE(s->manual.enabled(), web);

    // the client limit counts the inactive row, two clients a row: 5 rows, 11 clients, each holding
    // its place with a line for a desk; the next one is refused and logged
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const QString refused = "line server: client limit 11 reached, 127.0.0.1 refused";
    // The twelfth socket still connects at TCP level before the server refuses it, so the loop
    // breaks before writing on it.
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, e->settings.serverport.toUShort());
        QVERIFY(clients.back()->waitForConnected(2000));
        if (i == 11) break;
        clients.back()->write((e->led.captions[0] + "|\r\n").toUtf8());
        // Each client must be counted and have sent its desk line before the next one connects, so
        // the refusal falls on exactly the twelfth.
        QVERIFY(wait_until([&] { return s->TCPServer().clientCount() == i + 1 && s->TCPServer().idleCount() == 0; }));
    }
    QVERIFY(wait_until([&] { return e->logs.contains(refused); }));
    QCOMPARE(s->TCPServer().clientCount(), 11);
    // Exactly one log line per refusal.
    QCOMPARE(e->logs.count(refused), 1);

    // screens, log, stats, command row
    const QString wait = f->cur + "video/wait.mp4\r\n";
    // Five lines, each the wait video path ending in CRLF.
    QCOMPARE(f->signals_(), QStringList(5, wait));
    QVERIFY(e->logs.contains("Full 4"));
    QCOMPARE(f->stats_rows(Astart), 1);
    QCOMPARE(row_title(*f), (automatic ? QString("auto") : QString("manual")) + " started*");

    // per module: status poll, relay on, and 3000 ms later relay off
    f->flush();
    if (modules) {
        for (IoModuleStandIn* m : {&m1, &m3}) QCOMPARE(targets(*m), (QStringList{"/status.xml", "/status.xml?r1=1"}));
        // At 2999 ms only the poll and the relay-on have gone out; the off request is due at
        // exactly 3000 ms.
        f->clock.advance(2999);
        f->flush();
        QCOMPARE(targets(m1).size(), 2);
        f->clock.advance(1);
        f->flush();
        for (IoModuleStandIn* m : {&m1, &m3})
            QCOMPARE(targets(*m), (QStringList{"/status.xml", "/status.xml?r1=1", "/status.xml?r1=0"}));
    }
    // The inactive row's module gets nothing, whether or not modules are set.
    QCOMPARE(targets(m2), QStringList());

    // the children: exactly the watchers of the mode and one player, with descriptors 0-2 only
    QVERIFY(f->settled(watched.size() + 1));
    QTest::qWait(100);
    const QList<DoubleRecord> looks = f->records("lookwell");
    QCOMPARE(looks.size(), watched.size());
    for (int index : watched) {
        const QStringList want = lookwell_args(index, titles[index]);
        // Children record in no fixed order, so each expected argument list is searched for.
        QVERIFY2(std::any_of(looks.begin(), looks.end(), [&](const DoubleRecord& r) { return r.args == want; }),
                 qPrintable(want.join(',')));
        QCOMPARE(ServiceFixture::windows(lookwell_caption(titles[index])), 1);
    }
    const QList<DoubleRecord> players = f->records("reelmont");
    QCOMPARE(players.size(), 1);
    QCOMPARE(players[0].args, reelmont_args(1));
    for (const DoubleRecord& r : f->records()) {
        // Each child inherited only the standard descriptors and runs in the fixture directory,
        // compared through canonical paths.
        QCOMPARE(r.fds, QString("0,1,2"));
        QCOMPARE(QDir(r.cwd).canonicalPath(), QDir(f->cur).canonicalPath());
    }
}

// A module address on an inactive row is enough for the trap receiver; a stop frees the port.
void TestQueueService::trapPortForAnyModuleRow() {
    // Desk 1 has no module; only the inactive row has an address.
    f->add_positions({DeskSpec("Desk 1"), DeskSpec("Off desk", 0, "127.0.0.1:9")});
    QByteArray got;
    s->IdSNMP.onDatagram = [&](const QByteArray& d, const QHostAddress&) { got = d; };
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->IdSNMP.active());
    QUdpSocket sender;
    // The whole four-byte datagram is expected to be sent.
    QCOMPARE(sender.writeDatagram("trap", QHostAddress::LocalHost, s->trap_port), qint64(4));
    QVERIFY(wait_until([&] { return got == "trap"; }));
    QUdpSocket other;
    // While the receiver holds the port no other socket can bind it; after the stop the bind
    // succeeds.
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
        // The appended rows stay unsaved; the count below is 2 saved plus 2 appended.
        const int row = p.Append();
        p.setValue(row, "title", title);
        p.setValue(row, "active", 1);
        p.setValue(row, "delay", 1);
    }
    QCOMPARE(p.RecordCount(), 4);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    // The inactive Desk 2 is skipped, and the unsaved rows follow in the order they were appended.
    QCOMPARE(e->led.captions, (QStringList{"Desk 1", "New 1", "New 2"}));
    QCOMPARE(int(e->prox_position_aa.size()), 5);
    QCOMPARE(f->states(), QString("busy,busy,busy"));
}

void TestQueueService::titlesReachWatchersWhole_data() {
    QTest::addColumn<QString>("title");
    // Each title must reach the watcher as one argument, unchanged; a blank split, a lost quote or
    // a leading dash read as an option would make the arguments differ.
    QTest::newRow("blanks") << "Desk  at the  door ";
    QTest::newRow("Greek") << "Ταμείο 3";
    QTest::newRow("emoji") << "Kasse 🛒";
    QTest::newRow("double quote") << "The \"quick\" desk";
    QTest::newRow("leading dash") << "-rf desk";
}

void TestQueueService::titlesReachWatchersWhole() {
    QFETCH(QString, title);
    f->add_positions({DeskSpec(title, 1, {}, 1)});
    // Automatic mode starts a watcher for the camera desk; settled(2) counts it and the player.
    e->set_mode(true);
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->settled(2));
    const QList<DoubleRecord> looks = f->records("lookwell");
    QCOMPARE(looks.size(), 1);
    QCOMPARE(looks[0].args, lookwell_args(0, title));
    QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption(title)) == 1; }));

    // On the manual clock a missed window search would add 500 ms.
    const std::int64_t t0 = f->clock.nowMs();
    QVERIFY(s->stop_buttonClick());
    QCOMPARE(f->clock.nowMs() - t0, 0); // the window was found: no 500 ms wait
    QVERIFY(e->logs.contains("Terminate: " + lookwell_caption(title)));
    // The double records the close it received, and the stop leaves no unreaped child.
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
    // The clean-up waits modules × 3000 + 100 ms: 100 ms with no module, 15100 ms with five.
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
        // Only desk 0 can have a camera, and only when the row asks for one.
        specs << DeskSpec(QString("Desk %1").arg(i + 1), 1, ctl, i == 0 && camera ? 1 : 0);
    }
    f->add_positions(specs);
    e->set_mode(automatic);
    QVERIFY(s->stop_buttonClick());
    const int watchers = automatic && camera ? 1 : 0;
    QVERIFY(f->settled(watchers + 1));
    if (watchers) QVERIFY(wait_until([&] { return ServiceFixture::windows(lookwell_caption("Desk 1")) == 1; }));
    // Module records and logs are cleared after the start's traffic, so what follows belongs to
    // the stop alone.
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
    // One millisecond before the clean-up all desks remain, and each module has had only its relay
    // on and off, with no status poll.
    f->clock.advance(interval - 1);
    QCOMPARE(e->desk_count(), desks);
    f->flush();
    for (auto& m : mods) QCOMPARE(targets(*m), (QStringList{"/status.xml?r1=1", "/status.xml?r1=0"}));
    // At the interval the clean-up removes every desk, closes the panel and stops its own timer.
    f->clock.advance(1);
    QCOMPARE(e->desk_count(), 0);
    QVERIFY(!s->pw && !s->freeall.enabled());
    f->clock.advance(1000);
    // A second after the clean-up the condition file is empty.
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
    // The first activation logs Aon and arms a start due 1000 ms later, as the steps 400 + 599 + 1
    // show.
    s->FormActivate();
    QCOMPARE(f->stats_rows(Aon), 1);
    f->clock.advance(400);
    // "start" clicks once (start); "stop" clicks twice (start, then stop).
    if (!between.isEmpty()) QVERIFY(s->stop_buttonClick());
    if (between == "stop") QVERIFY(s->stop_buttonClick());
    // before is running for "start" and stopped for "stop" and for no click, so a cancelled
    // automatic start keeps that state past 1000 ms.
    const bool before = s->running();
    f->clock.advance(599);
    QCOMPARE(s->running(), before);
    f->clock.advance(1);
    QCOMPARE(s->running(), startsAt1000 ? true : before);
    // One Astart row either from the automatic start or from the click; none with auto_start off
    // and no click.
    QCOMPARE(f->stats_rows(Astart), startsAt1000 ? 1 : int(!between.isEmpty()));
    // later activations change nothing
    s->FormActivate();
    f->clock.advance(5000);
    QCOMPARE(f->stats_rows(Aon), 1);
    QCOMPARE(s->running(), startsAt1000 ? true : before);
    // In every case the startup timer ends disabled.
    QVERIFY(!s->startuptimer.enabled());
}

// ---------------------------------------------------------------- while the desks are built

// A click, the web poll or the close arriving while the desks are built is refused.
void TestQueueService::startRefusedWhileBuilding() {
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    // A 200 ms reply delay keeps the start waiting on the module poll, which gives the clicker its
    // chance.
    m1.set_reply_delay(milliseconds(200));
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    int refused = 0;
    bool sawPanel = false;
    Timer clicker(f->clock);
    clicker.setInterval(1);
    // The clicker runs once, inside the start, and both the click and end_service must return
    // false there.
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
    // The refused calls change nothing: the start completes with both desks and closes its panel.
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
    // With a 60 s timeout only the cancel can end the start within the 8000 ms bound below.
    QCOMPARE(f->data->HTTPpost.timeout_ms, 60000);
    bool modesOffMeanwhile = false;
    QTimer closer;
    closer.setInterval(20);
    // A real Qt timer that acts only once the silent module has taken a connection, that is, while
    // the start waits on it.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (silent.accepted() < 1) return;
        closer.stop();
        modesOffMeanwhile = !s->mode_buttons_enabled && s->building();
        s->cancel_start();
    });
    closer.start();
    // The manual clock's idle hook pumps Qt events, so the real timer fires while the start is
    // blocked.
    f->clock.onIdle = [] { QCoreApplication::processEvents(); };
    const int stopsBefore = f->stats_rows(Astop);
    QElapsedTimer t;
    t.start();
    QVERIFY(s->stop_buttonClick());
    // Cleared so later waits no longer process events.
    f->clock.onIdle = nullptr;
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(modesOffMeanwhile);
    QVERIFY(!s->running() && e->start_button && !s->building());
    QVERIFY(s->mode_buttons_enabled);
    QVERIFY(!s->TCPServer().active() && !s->ltimer.enabled());
    QCOMPARE(f->stats_rows(Astop), stopsBefore + 1);
    QCOMPARE(row_title(*f), QString("manual stopped*"));
    // The cancelled start launched no player.
    QVERIFY(f->records("reelmont").isEmpty());
    QVERIFY(f->reported.isEmpty());
    // The program ends now: the healthy module's pulses go out, the silent one's are given up.
    t.restart();
    // end_service with 5000 must return within 6000 ms of real time even though the silent module
    // never answers.
    QVERIFY(s->end_service(5000));
    QVERIFY2(t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(s->relay_dropped() >= 1);
    // The number of dropped relay requests appears in exactly one log line.
    QCOMPARE(e->logs.filter(QString("Lamp relay: %1 requests not sent").arg(s->relay_dropped())).size(), 1);
    QCOMPARE(targets(healthy).last(), QString("/status.xml?r1=0")); // its relay ends off
}

// ---------------------------------------------------------------- desktop links

void TestQueueService::shortcutsForTwoScreens() {
    // HOME and XDG_CONFIG_HOME point into the fixture while the links are written, then are
    // restored; an unset XDG_CONFIG_HOME is unset again rather than set empty.
    const QByteArray home = qgetenv("HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", f->cur.toUtf8());
    qputenv("XDG_CONFIG_HOME", (f->cur + "config").toUtf8());
    QDir(f->cur).mkpath("Desktop");
    e->settings.number_of_displays = 2;
    s->shortcutClick();
    qputenv("HOME", home);
    if (config.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", config);

    // Each link's Exec line is split as a command line and run, and the player records arguments "
    // " and the display number, proving the link starts it for that screen.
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
        // The wait needs the n-th reelmont record with two arguments, so the earlier run's record
        // is not counted again.
        QVERIFY(wait_until([&] { return !f->records("reelmont").isEmpty() &&
                                        f->records("reelmont").last().args.size() == 2 &&
                                        f->records("reelmont").size() == n; }));
        p.kill();
        p.waitForFinished();
        const QList<DoubleRecord> players = f->records("reelmont");
        QVERIFY(std::any_of(players.begin(), players.end(),
                            [&](const DoubleRecord& r) { return r.args == QStringList{" ", QString::number(n)}; }));
    }
    // Two displays give exactly two links.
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
    // "88x" is not a port number and must appear in the report.
    if (fault == "port") e->settings.serverport = "88x";
    if (fault == "busy") {
        // Port 0 lets the system pick a free port, which this server then holds, so the service
        // finds it in use.
        QVERIFY(occupier.listen(QHostAddress::Any, 0));
        e->settings.serverport = QString::number(occupier.serverPort());
    }
    // Names in the failing list make those database calls fail.
    if (fault == "select") f->failing->failing << "has_module_desks";
    if (fault == "delete") f->failing->failing << kQueueDeletes;

    QVERIFY(s->stop_buttonClick());
    // Each fault gives exactly one report and leaves the service fully stopped.
    QCOMPARE(f->reported.size(), 1);
    if (fault == "port") QVERIFY2(f->reported[0].contains("88x"), qPrintable(f->reported[0]));
    if (fault == "busy") QVERIFY2(f->reported[0].contains(QString::number(occupier.serverPort())), qPrintable(f->reported[0]));
    // a true state: stopped, nothing listening or ticking, the mode can change, no panel
    QVERIFY(!s->running() && e->start_button);
    QVERIFY(!s->TCPServer().active() && !s->IdSNMP.active());
    QVERIFY(!s->ltimer.enabled() && !e->screen_timer.enabled() && !s->manual.enabled());
    QVERIFY(s->mode_buttons_enabled && !s->pw && !s->building());
    QVERIFY(f->records("reelmont").isEmpty());
    // 3100 ms is one module's 3000 ms plus 100; afterwards every relay-on has a matching off.
    f->clock.advance(3100);
    QCOMPARE(e->desk_count(), 0);
    f->flush();
    QCOMPARE(targets(m1).filter("?r1=1").size(), targets(m1).filter("?r1=0").size());

    // a stop with the database failing still completes what needs none, then reports
    f->failing->failing.clear();
    f->reported.clear();
    // A fresh free port so the start succeeds again.
    e->settings.serverport = QString::number(free_tcp_port());
    QVERIFY(s->stop_buttonClick());
    QVERIFY(f->reported.isEmpty());
    // Lets the start's pulses end before the failing stop.
    f->clock.advance(3000);
    f->failing->failing << kQueueDeletes << "write_command";
    QVERIFY(s->stop_buttonClick());
    // The failing stop still stops listeners and timers, arms the clean-up and reports once.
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
    // Alarm "1" would read off, but the 2500 ms reply outlasts the 300 ms timeout, so no answer is
    // read.
    m1.set_alarm("1");
    m1.set_reply_delay(milliseconds(2500));
    f->data->HTTPpost.timeout_ms = 300;
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    // the window's events go on while the answer is awaited (about a second, in 5 ms slices)
    int events = 0;
    // More than 20 idle calls show the wait hands control back repeatedly instead of blocking.
    f->clock.onIdle = [&] { ++events; };
    QVERIFY(s->stop_buttonClick());
    f->clock.onIdle = nullptr;
    QVERIFY(f->reported.isEmpty());
    QVERIFY2(events > 20, qPrintable(QString::number(events)));
    QVERIFY(s->running());
    // A module that gives no answer leaves its desk busy, like one that reads on.
    QCOMPARE(f->states(), QString("busy,busy"));
    // The mode buttons stay off while the service runs.
    QVERIFY(!s->mode_buttons_enabled);
}

// Runs the tests with a core application only, without a GUI.
QTEST_GUILESS_MAIN(TestQueueService)
#include "test_queue_service.moc"
