// The queue engine behind its desk line server: real TCP clients on 127.0.0.1 sending bursts, bad
// input, unknown desks and lines during the desks' building, on a real embedded database.
#include "engine_fixture.h"
#include "errors.h"
#include "firebird_server.h"
#include "full_disk.h"
#include "iomodule_standin.h"
#include "line_sender.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>

using namespace std::chrono;

class TestEngineLines : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void burstFromOneConnection();
    void badInputOverTcp();
    void unknownDeskOverTcp();
    void lineWhileDesksAreBuilt();

private:
    EngineFixture* f = nullptr;
    QueueEngine* e = nullptr;
};

void TestEngineLines::init() {
    f = new EngineFixture;
    QString err;
    QVERIFY2(f->open(&err), qPrintable(err));
    e = f->engine.get();
    e->set_mode(true);
}

void TestEngineLines::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
}

// One connection sends a desk's on line, then its busy and call lines 5000 times, and closes: the
// lines are valid and each writes its rows. Another desk's cashier line, sent once the burst runs,
// takes effect within 2 s; the burst's connection is closed at its allowance with one log line, and
// what it made is bounded by that.
void TestEngineLines::burstFromOneConnection() {
    const QList<int> aa = f->add_positions({{"D4"}, {"Desk 2"}});
    f->build();
    e->TCPServer().start(0, 5);
    const quint16 port = e->TCPServer().port();
    QTcpSocket flood, desk;
    QVERIFY(flood.bind(QHostAddress("127.0.0.51")) && desk.bind(QHostAddress("127.0.0.52")));
    flood.connectToHost(QHostAddress::LocalHost, port);
    desk.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(flood.waitForConnected(5000) && desk.waitForConnected(5000));
    QByteArray bytes = "D4|1*\r\n";
    for (int k = 0; k < 5000; ++k) bytes += "D4|i*\r\nD4|o*\r\n";
    flood.write(bytes);
    flood.disconnectFromHost(); // once written
    QTRY_VERIFY(e->logs.count("* cashier calls the client (manual)") >= 5);
    QElapsedTimer t;
    t.start();
    desk.write("Desk 2|0*\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(e->logs.contains("* cashier off"), 10000);
    const qint64 took = t.elapsed();
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    QCOMPARE(f->state(1), QString("off"));
    const QString closed = "line server: 127.0.0.51 sent more than 200 lines at once (10 a second at most), closed";
    QTRY_VERIFY_WITH_TIMEOUT(e->logs.contains(closed), 10000);
    QCOMPARE(e->logs.count(closed), 1);
    const int taken = int(e->logs.count("* cashier is busy (manual)") + e->logs.count("* cashier calls the client (manual)"));
    QVERIFY2(taken < DeskLineServer::kBurstLines, qPrintable(QString::number(taken)));
    QVERIFY(f->count(QString("select count(*) from \"stats\" where \"position\"=%1").arg(aa[0])) <= DeskLineServer::kBurstLines);
    QTRY_COMPARE(e->TCPServer().clientCount(), 1);
    // The desk's connection goes on.
    desk.write("Desk 2|1*\r\n");
    QTRY_VERIFY(e->logs.contains("* cashier on"));
}

void TestEngineLines::badInputOverTcp() {
    f->add_positions({{"A"}, {"B"}});
    f->build();
    e->TCPServer().start(0, 4);
    const quint16 port = e->TCPServer().port();
    auto client = [port] {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        return s->waitForConnected(5000) ? std::move(s) : nullptr;
    };
    auto silent = client();
    QVERIFY(silent);
    {
        auto dropper = client();
        QVERIFY(dropper);
        dropper->write("B|o*\r\nB|i");
        dropper->flush();
        QTRY_COMPARE(f->state(1), QString("calling"));
        dropper->abort();
    }
    // Garbage lines (random bytes, invalid UTF-8, NUL bytes) between good ones lose no good line.
    auto noisy = client();
    QVERIFY(noisy);
    QByteArray bytes;
    auto* rng = QRandomGenerator::global();
    const int rounds = 20;
    for (int k = 0; k < rounds; ++k) {
        QByteArray junk(int(rng->bounded(1, 200)), Qt::Uninitialized);
        for (char& ch : junk) ch = char(rng->bounded(256));
        junk.replace('\n', "\xff");
        bytes +=
            junk + "\n" + QByteArray("A\0|o*\r\n", 8) + "\xc3\x28|i*\r\nA|o*\r\n" + junk + "\r\nA|i*\r\n";
    }
    noisy->write(bytes);
    QTRY_COMPARE(f->stats_rows(Ain, e->prox_position_aa[0]), rounds);
    QCOMPARE(f->stats_rows(Aout, e->prox_position_aa[0]), rounds);
    QCOMPARE(f->state(0), QString("busy"));
    QCOMPARE(f->state(1), QString("calling")); // the dropped client's unfinished "B|i" was lost, nothing else
    auto late = client();
    QVERIFY(late);
    late->write("B|i*\r\n");
    QTRY_COMPARE(f->state(1), QString("busy"));
    QCOMPARE(silent->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(silent->bytesAvailable(), 0);
}

// A title that names no desk (a blank inside, another case) is logged once per title and connection,
// naming the peer; the lines change nothing.
void TestEngineLines::unknownDeskOverTcp() {
    f->add_positions({{"Desk3"}, {"B"}});
    f->build();
    e->TCPServer().start(0, 4);
    const quint16 port = e->TCPServer().port();
    int lines = 0;
    const auto interpret = e->TCPServer().onLine;
    e->TCPServer().onLine = [&](const QString& l) {
        interpret(l);
        ++lines;
    };
    const QString desk3 = QStringLiteral("line for unknown desk \"Desk 3\" from 127.0.0.1");
    const QString lower = QStringLiteral("line for unknown desk \"desk3\" from 127.0.0.1");
    SwitchLineSender sender(f->clock);
    sender.setServer("127.0.0.1", port);
    for (const char* cmd : {"1*", "o*", "1*", "0*"}) sender.send(QStringLiteral("Desk 3|") + cmd);
    sender.send("desk3|o*");
    sender.send("Desk3|o*");
    QTRY_COMPARE_WITH_TIMEOUT(lines, 6, 20000);
    QCOMPARE(e->logs.count(desk3), 1);
    QCOMPARE(e->logs.count(lower), 1);
    QCOMPARE(f->states(), QString("calling,busy")); // only the known desk's line acted
    // A second connection is told again, once.
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(other.waitForConnected(5000));
    other.write("Desk 3|1*\r\nDesk 3|1*\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(lines, 8, 20000);
    QCOMPARE(e->logs.count(desk3), 2);
    // The same connection after those: still nothing more.
    sender.send(QStringLiteral("Desk 3|o*"));
    QTRY_COMPARE_WITH_TIMEOUT(lines, 9, 20000);
    QCOMPARE(e->logs.count(desk3), 2);
}

// A controller that connects while the desks are being built sends its on line before its desk is
// built, and nothing more for a while: it keeps its connection, and its next line acts.
void TestEngineLines::lineWhileDesksAreBuilt() {
    f->add_positions({{"A"}, {"B"}});
    e->TCPServer().start(0, 4);
    int lines = 0;
    const auto interpret = e->TCPServer().onLine;
    e->TCPServer().onLine = [&](const QString& l) {
        interpret(l);
        ++lines;
    };
    QTcpSocket sw;
    e->create_cashiers(f->data->positions(), [&](int i, const PositionRow&) {
        if (i != 0) return;
        sw.connectToHost(QHostAddress::LocalHost, e->TCPServer().port());
        QVERIFY(sw.waitForConnected(5000));
        sw.write("B|1*\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(lines, 1, 20000);
    });
    QCOMPARE(lines, 1);
    QCOMPARE(f->states(), QString("busy,busy"));
    QVERIFY2(!e->logs.join('\n').contains("unknown desk"), qPrintable(e->logs.join(" / ")));
    f->clock.advance(DeskLineServer::kEarnMs + 2000);
    QCOMPARE(e->TCPServer().clientCount(), 1);
    sw.write("B|o*\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(lines, 2, 20000);
    QCOMPARE(f->states(), QString("busy,calling"));
}

QTEST_GUILESS_MAIN(TestEngineLines)
#include "test_engine_lines.moc"
