// The desk line server over real TCP on 127.0.0.1: framing, client limit, overlong lines, bad bytes,
// bursts, floods and idle connections from loopback addresses of their own.
#include "desk_line.h"
#include "line_server.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <memory>

class TestLineServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void framing_data();
    void framing();
    void linesInOrderAcrossClients();
    void clientLimit();
    void overlongLineClosesOnlyThatClient();
    void droppedClientsAndSilence();
    void randomBytesNeverStopTheServer();
    void stopClosesClients();
    void burstTakesTurnsWithOtherClients();
    void floodClosesOnlyThatClient();
    void idleClientsGiveUpTheirPlace();

private:
    std::unique_ptr<QTcpSocket> connectClient(const char* from = nullptr, DeskLineServer* to = nullptr);
    DeskLineServer* server = nullptr;
    QStringList lines;
};

void TestLineServer::init() {
    lines.clear();
    server = new DeskLineServer;
    server->onLine = [this](const QString& l) { lines << l; };
    server->start(0, 3);
    QVERIFY(server->active());
}

void TestLineServer::cleanup() {
    delete server;
    server = nullptr;
}

// from: a loopback address of the client's own.
std::unique_ptr<QTcpSocket> TestLineServer::connectClient(const char* from, DeskLineServer* to) {
    auto s = std::make_unique<QTcpSocket>();
    if (from && !s->bind(QHostAddress(QString::fromLatin1(from)))) return nullptr;
    s->connectToHost(QHostAddress::LocalHost, (to ? to : server)->port());
    if (!s->waitForConnected(5000)) return nullptr;
    return s;
}

void TestLineServer::framing_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("want");
    QTest::newRow("crlf") << QByteArray("A|i\r\nB|o*\r\n") << QStringList{"A|i", "B|o*"};
    QTest::newRow("lf only") << QByteArray("A|i\nB|o\n") << QStringList{"A|i", "B|o"};
    QTest::newRow("cr kept inside") << QByteArray("A\r|i\r\r\n") << QStringList{"A\r|i\r"};
    QTest::newRow("no lf yet") << QByteArray("A|i") << QStringList{};
    QTest::newRow("empty lines") << QByteArray("\r\n\n") << QStringList{"", ""};
    QTest::newRow("utf8 title") << QByteArray("Ταμείο 1|i*\r\n")
                                << QStringList{QString::fromUtf8("Ταμείο 1|i*")};
    QTest::newRow("invalid utf8") << QByteArray("A\xff\xfe|i\r\n")
                                  << QStringList{QString::fromUtf8("A\xff\xfe|i")};
    QTest::newRow("nul byte") << QByteArray("A\0B|i\r\n", 7)
                              << QStringList{QString::fromUtf8(QByteArray("A\0B|i", 5))};
    QTest::newRow("16383 bytes then lf") << QByteArray(16383, 'x') + "\n" << QStringList{QString(16383, 'x')};
}

void TestLineServer::framing() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, want);
    // Fed whole and byte by byte, the framer gives the same lines.
    LineFramer whole;
    QStringList got;
    QVERIFY(whole.feed(bytes.constData(), bytes.size(), got));
    QCOMPARE(got, want);
    LineFramer single;
    QStringList got2;
    for (char c : bytes) QVERIFY(single.feed(&c, 1, got2));
    QCOMPARE(got2, want);
    // And so does the server (an unfinished line is covered by droppedClientsAndSilence).
    if (!bytes.endsWith('\n')) return;
    auto c = connectClient();
    QVERIFY(c);
    c->write(bytes + "Z|end\n");
    QTRY_VERIFY(!lines.isEmpty() && lines.last() == "Z|end");
    lines.removeLast();
    QCOMPARE(lines, want);
}

void TestLineServer::linesInOrderAcrossClients() {
    auto a = connectClient();
    auto b = connectClient();
    QVERIFY(a && b);
    a->write("A|i\r\nA|o");
    a->flush();
    QTRY_COMPARE(lines, QStringList{"A|i"});
    b->write("B|i*\r\n");
    QTRY_COMPARE(lines, (QStringList{"A|i", "B|i*"}));
    a->write("\r\n");
    QTRY_COMPARE(lines, (QStringList{"A|i", "B|i*", "A|o"}));
    QVERIFY(a->bytesAvailable() == 0 && b->bytesAvailable() == 0); // nothing is ever written back
}

void TestLineServer::clientLimit() {
    QStringList logged;
    server->onLog = [&](const QString& l) { logged << l; };
    const QString refused = "line server: client limit 3 reached, 127.0.0.1 refused";
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int k = 0; k < 3; ++k) {
        clients.push_back(connectClient());
        QVERIFY(clients.back());
        clients.back()->write(QByteArray("C|") + QByteArray::number(k) + "*\r\n");
    }
    // Each has sent a line: they hold their places however quiet they are afterwards.
    QTRY_COMPARE(server->clientCount(), 3);
    QTRY_COMPARE(int(lines.size()), 3);
    QCOMPARE(server->idleCount(), 0);
    lines.clear();
    auto extra = connectClient();
    QVERIFY(extra);
    QTRY_COMPARE(extra->state(), QAbstractSocket::UnconnectedState);
    extra->write("X|i\r\n");
    QCOMPARE(server->clientCount(), 3);
    QCOMPARE(logged, QStringList{refused});
    // Further refusals while the limit holds are not logged again.
    auto again = connectClient();
    QVERIFY(again);
    QTRY_COMPARE(again->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged, QStringList{refused});
    // A freed place takes the next client; the next refusal is a new stretch at the limit.
    clients[0]->disconnectFromHost();
    QTRY_COMPARE(server->clientCount(), 2);
    auto next = connectClient();
    QVERIFY(next);
    next->write("N|o*\r\n");
    QTRY_COMPARE(lines, QStringList{"N|o*"});
    QCOMPARE(extra->bytesAvailable(), 0);
    auto late = connectClient();
    QVERIFY(late);
    QTRY_COMPARE(late->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged, (QStringList{refused, refused}));
}

void TestLineServer::overlongLineClosesOnlyThatClient() {
    auto bad = connectClient();
    auto good = connectClient();
    QVERIFY(bad && good);
    bad->write("A|i\r\n" + QByteArray(16384, 'y'));
    QTRY_COMPARE(bad->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(lines, QStringList{"A|i"});
    good->write("B|o\r\n");
    QTRY_COMPARE(lines, (QStringList{"A|i", "B|o"}));
    QTRY_COMPARE(server->clientCount(), 1);
}

void TestLineServer::droppedClientsAndSilence() {
    auto silent = connectClient();
    QVERIFY(silent);
    {
        auto mid = connectClient();
        QVERIFY(mid);
        mid->write("A|i\r\nB|o");
        mid->flush();
        QTRY_COMPARE(lines, QStringList{"A|i"});
        mid->abort();
    }
    QTRY_COMPARE(server->clientCount(), 1);
    QCOMPARE(lines, QStringList{"A|i"}); // the unfinished line is lost, nothing else
    auto after = connectClient();
    QVERIFY(after);
    after->write("C|1*\r\n");
    QTRY_COMPARE(lines, (QStringList{"A|i", "C|1*"}));
    QCOMPARE(silent->state(), QAbstractSocket::ConnectedState);
}

void TestLineServer::randomBytesNeverStopTheServer() {
    auto* rng = QRandomGenerator::global();
    int expectedNewlines = 0;
    QByteArray all;
    for (int k = 0; k < 200; ++k) {
        QByteArray chunk(int(rng->bounded(1, 300)), Qt::Uninitialized);
        for (char& ch : chunk) ch = char(rng->bounded(256));
        all += chunk;
    }
    all += "\nEND|x\n";
    for (char ch : all)
        if (ch == '\n') ++expectedNewlines;
    auto c = connectClient();
    QVERIFY(c);
    c->write(all);
    QTRY_VERIFY(!lines.isEmpty() && lines.last() == "END|x");
    QCOMPARE(int(lines.size()), expectedNewlines);
}

void TestLineServer::stopClosesClients() {
    auto c = connectClient();
    QVERIFY(c);
    QTRY_COMPARE(server->clientCount(), 1);
    c->write("A|i");
    c->flush();
    QTest::qWait(50);
    server->stop();
    QVERIFY(!server->active());
    QTRY_COMPARE(c->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(lines.isEmpty());
    // A line handler may stop the server without harm.
    server->start(0, 2);
    server->onLine = [this](const QString& l) {
        lines << l;
        server->stop();
    };
    auto d = connectClient();
    QVERIFY(d);
    d->write("A|i\r\nB|i\r\n");
    QTRY_COMPARE(lines, QStringList{"A|i"});
    QVERIFY(!server->active());
}

// One connection sends 5000 lines at once to a handler that takes a millisecond a line: a second
// connection's line is handed on within a few turns, not after the burst.
void TestLineServer::burstTakesTurnsWithOtherClients() {
    server->setLineRate(1, 0); // no flood bound: the turns alone are measured
    server->onLine = [this](const QString& l) {
        lines << l;
        QThread::usleep(1000);
    };
    auto burst = connectClient("127.0.0.21");
    auto other = connectClient("127.0.0.22");
    QVERIFY(burst && other);
    QByteArray bytes;
    for (int k = 0; k < 5000; ++k) bytes += "A|i*\r\n";
    burst->write(bytes);
    QTRY_VERIFY(lines.size() >= 10);
    const qsizetype before = lines.size();
    QElapsedTimer t;
    t.start();
    other->write("B|o*\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(lines.contains("B|o*"), 5000);
    const qint64 took = t.elapsed();
    const qsizetype after = lines.indexOf("B|o*") - before;
    QVERIFY2(after <= 8 * DeskLineServer::kLinesPerTurn, qPrintable(QString::number(after)));
    QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    // The burst goes on in order, whole.
    QTRY_VERIFY_WITH_TIMEOUT(lines.size() == 5001, 30000);
    QCOMPARE(lines.count("A|i*"), 5000);

    // Far more than the socket may buffer: reading goes on as the lines are taken, in order.
    lines.clear();
    server->onLine = [this](const QString& l) { lines << l; };
    QByteArray big;
    for (int k = 0; k < 100000; ++k) big += "A|" + QByteArray::number(k) + "\r\n";
    QVERIFY(big.size() > 10 * DeskLineServer::kReadBufferBytes);
    burst->write(big);
    QTRY_VERIFY_WITH_TIMEOUT(lines.size() == 100000, 60000);
    QCOMPARE(lines.first(), QString("A|0"));
    QCOMPARE(lines.last(), QString("A|99999"));
    QCOMPARE(lines[54321], QString("A|54321"));
}

// Past its burst allowance a connection is closed with one log line; its lines not yet handed on are
// dropped, and the other clients go on.
void TestLineServer::floodClosesOnlyThatClient() {
    QStringList logged;
    server->onLog = [&](const QString& l) { logged << l; };
    auto flood = connectClient("127.0.0.31");
    auto desk = connectClient("127.0.0.32");
    QVERIFY(flood && desk);
    QByteArray bytes;
    for (int k = 0; k < 3000; ++k) bytes += "A|i\r\nA|o\r\n";
    flood->write(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(flood->state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(logged, QStringList{"line server: 127.0.0.31 sent more than 200 lines at once (10 a second at most), closed"});
    const qsizetype taken = lines.size();
    QVERIFY2(taken >= DeskLineServer::kBurstLines && taken <= DeskLineServer::kBurstLines + 10,
             qPrintable(QString::number(taken)));
    desk->write("B|o*\r\n");
    QTRY_COMPARE(lines.last(), QString("B|o*"));
    QCOMPARE(server->clientCount(), 1);
    QCOMPARE(desk->state(), QAbstractSocket::ConnectedState);
}

// On a manual clock: a connection that sends no line for a known desk within 10 s is closed, and at
// the limit the oldest such gives its place to a new client; one that sent a desk line keeps its
// place for hours. An idle close is told once until a client earns its place again.
void TestLineServer::idleClientsGiveUpTheirPlace() {
    ManualClock clock;
    DeskLineServer limited(clock);
    QStringList got, logged;
    limited.onLine = [&](const QString& l) { got << l; };
    limited.onLog = [&](const QString& l) { logged << l; };
    limited.namesDesk = [](const QString& l) { return l.startsWith("Desk 1|"); };
    limited.start(0, 3);
    auto camera = connectClient("127.0.0.41", &limited);
    QVERIFY(camera);
    camera->write("Desk 1|i\r\n");
    QTRY_COMPARE(got, QStringList{"Desk 1|i"});
    auto idle1 = connectClient("127.0.0.42", &limited);
    auto idle2 = connectClient("127.0.0.43", &limited);
    QVERIFY(idle1 && idle2);
    idle2->write("Nobody|i\r\n\r\n"); // lines for no desk earn nothing
    QTRY_COMPARE(got.size(), 3);
    QTRY_COMPARE(limited.clientCount(), 3);
    QCOMPARE(limited.idleCount(), 2);
    clock.advance(1000);

    // At the limit the new client takes the oldest idle one's place.
    auto newcomer = connectClient("127.0.0.44", &limited);
    QVERIFY(newcomer);
    QTRY_COMPARE(idle1->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged, QStringList{"line server: client limit 3 reached, 127.0.0.42 closed: no desk line since it connected"});
    QCOMPARE(limited.clientCount(), 3);
    newcomer->write("Desk 1|o*\r\n");
    QTRY_COMPARE(got.last(), QString("Desk 1|o*"));
    QTRY_COMPARE(limited.idleCount(), 1);

    // 10 s after connecting, the client without a desk line is closed.
    clock.advance(8999);
    QTest::qWait(50);
    QCOMPARE(idle2->state(), QAbstractSocket::ConnectedState);
    clock.advance(1);
    QTRY_COMPARE(idle2->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged.last(), QString("line server: 127.0.0.43 sent no desk line within 10 s, closed"));

    // The next idle close is not told again; with every place earned a further client is refused.
    auto late = connectClient("127.0.0.45", &limited);
    QVERIFY(late);
    QTRY_COMPARE(limited.clientCount(), 3);
    auto extra = connectClient("127.0.0.46", &limited);
    QVERIFY(extra);
    QTRY_COMPARE(late->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged.size(), 2);
    extra->write("Desk 1|1*\r\n");
    QTRY_COMPARE(got.last(), QString("Desk 1|1*"));
    QTRY_COMPARE(limited.idleCount(), 0);
    auto refused = connectClient("127.0.0.47", &limited);
    QVERIFY(refused);
    QTRY_COMPARE(refused->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(logged.last(), QString("line server: client limit 3 reached, 127.0.0.47 refused"));

    // Hours of silence cost no earned place.
    clock.advance(4 * 3600 * 1000);
    QTest::qWait(50);
    QCOMPARE(camera->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(newcomer->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(extra->state(), QAbstractSocket::ConnectedState);
    camera->write("Desk 1|o\r\n");
    QTRY_COMPARE(got.last(), QString("Desk 1|o"));
    QCOMPARE(limited.clientCount(), 3);
}

QTEST_GUILESS_MAIN(TestLineServer)
#include "test_line_server.moc"
