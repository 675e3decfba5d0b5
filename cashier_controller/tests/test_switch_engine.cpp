// switch against Tillmaster's queue engine on a real embedded database: the cashier's actions move
// the desk.
#include "engine_fixture.h"
#include "switch_fixture.h"

class TestSwitchEngine : public QObject {
    Q_OBJECT
private slots:
    void cashierMovesTheDesk();
    void idleConnectionsHoldNoPlace();
};

void TestSwitchEngine::cashierMovesTheDesk() {
    EngineFixture ef;
    QString error;
    QVERIFY2(ef.open(&error), qPrintable(error));
    ef.add_positions({{"A"}, {"CASHIER 1"}});
    ef.build();
    QueueEngine& e = *ef.engine;
    e.TCPServer().start(0, 3);

    QTemporaryDir dir;
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    FakeKeys keys;
    keys.install();
    ini_write("controller.ini", "settings", "server_port", QString::number(e.TCPServer().port()));
    ini_write("controller.ini", "settings", "on_by_default", "0");
    Tcontroller_inout w(ef.clock, false);
    auto logged = [&](const QString& line) { return e.logs.count(line); };
    auto poll = [&](std::set<int> tap) {
        keys.taps = std::move(tap);
        ef.clock.advance(200);
    };

    // Off at start: the desk goes off; CALL while off sends nothing.
    ef.clock.advance(2000);
    QTRY_COMPARE(logged("* cashier off"), 1);
    QCOMPARE(ef.state(1), QString("off"));
    poll({116});
    QTest::qWait(50);
    QCOMPARE(logged("* cashier calls the client (manual)"), 0);

    // On: busy. CALL: the desk calls and is queued. BUSY: busy again, its call gone.
    poll({115});
    QTRY_COMPARE(logged("* cashier on"), 1);
    QCOMPARE(ef.state(1), QString("busy"));
    poll({116});
    QTRY_COMPARE(logged("* cashier calls the client (manual)"), 1);
    QCOMPARE(ef.state(1), QString("calling"));
    QCOMPARE(ef.queue_rows(1), 1);
    ef.clock.advance(1000);
    poll({117});
    QTRY_COMPARE(logged("* cashier is busy (manual)"), 1);
    QCOMPARE(ef.state(1), QString("busy"));
    QCOMPARE(ef.queue_rows(1), 0);

    // Off and on again; desk A is never touched.
    poll({115});
    QTRY_COMPARE(logged("* cashier off"), 2);
    QCOMPARE(ef.state(1), QString("off"));
    poll({115});
    QTRY_COMPARE(logged("* cashier on"), 2);
    QCOMPARE(ef.state(1), QString("busy"));
    QCOMPARE(ef.state(0), QString("busy"));
    QCOMPARE(w.IdTCPClient1.attempts(), 1);

    QDir::setCurrent(oldCwd);
}

// Nine idle connections from other hosts fill the line server's limit (2 x rows + 1 for four desks):
// the switch's lines are still taken, within 15 s, and it keeps its one connection while the idle
// ones are closed.
void TestSwitchEngine::idleConnectionsHoldNoPlace() {
    EngineFixture ef;
    QString error;
    QVERIFY2(ef.open(&error), qPrintable(error));
    ef.add_positions({{"A"}, {"B"}, {"C"}, {"CASHIER 1"}});
    ef.build();
    QueueEngine& e = *ef.engine;
    e.TCPServer().start(0, 9);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int k = 0; k < 9; ++k) {
        idle.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(idle.back()->bind(QHostAddress(QString("127.0.0.%1").arg(61 + k))));
        idle.back()->connectToHost(QHostAddress::LocalHost, e.TCPServer().port());
        QVERIFY(idle.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(e.TCPServer().clientCount(), 9);

    QTemporaryDir dir;
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    FakeKeys keys;
    keys.install();
    ini_write("controller.ini", "settings", "server_port", QString::number(e.TCPServer().port()));
    ini_write("controller.ini", "settings", "on_by_default", "0");
    QElapsedTimer t;
    t.start();
    Tcontroller_inout w(ef.clock, false);
    auto logged = [&](const QString& line) { return e.logs.count(line); };
    ef.clock.advance(2000);
    QTRY_VERIFY_WITH_TIMEOUT(logged("* cashier off") == 1, 15000);
    QVERIFY2(t.elapsed() < 15000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(ef.state(3), QString("off"));
    QCOMPARE(logged("line server: client limit 9 reached, 127.0.0.61 closed: no desk line since it connected"), 1);
    QTRY_COMPARE(idle[0]->state(), QAbstractSocket::UnconnectedState);

    // The idle ones are closed 10 s after they connected; the switch, quiet since, keeps its place.
    ef.clock.advance(10000);
    QTRY_COMPARE(e.TCPServer().clientCount(), 1);
    keys.taps = {115};
    ef.clock.advance(200);
    QTRY_COMPARE(logged("* cashier on"), 1);
    QCOMPARE(ef.state(3), QString("busy"));
    QCOMPARE(w.IdTCPClient1.attempts(), 1);
    QDir::setCurrent(oldCwd);
}

QTEST_MAIN(TestSwitchEngine)
#include "test_switch_engine.moc"
