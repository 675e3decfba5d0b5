// The desk line server over real TCP on 127.0.0.1: framing, client limit, overlong lines, bad bytes.
#include "line_framer.h"
#include "line_server.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <memory>

class TestLineServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void framing_data();
    void framing();
    void overlongLineAnyChunking();
    void linesInOrderAcrossClients();
    void clientLimit();
    void overlongLineClosesOnlyThatClient();
    void droppedClientsAndSilence();
    void randomBytesNeverStopTheServer();
    void stopClosesClients();

private:
    std::unique_ptr<QTcpSocket> connectClient();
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

std::unique_ptr<QTcpSocket> TestLineServer::connectClient() {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, server->port());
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

void TestLineServer::overlongLineAnyChunking() {
    // 16384 bytes without an LF end the connection, however they arrive; the lines before stay.
    const QByteArray bytes = "A|i\r\n" + QByteArray(16384, 'x') + "\nB|o\n";
    for (qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(4096), bytes.size()}) {
        LineFramer f;
        QStringList got;
        bool ok = true;
        for (qsizetype at = 0; at < bytes.size() && ok; at += chunk)
            ok = f.feed(bytes.constData() + at, std::min(chunk, bytes.size() - at), got);
        QVERIFY(!ok);
        QVERIFY(f.overflowed());
        QCOMPARE(got, QStringList{"A|i"});
    }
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
    }
    QTRY_COMPARE(server->clientCount(), 3);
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

QTEST_GUILESS_MAIN(TestLineServer)
#include "test_line_server.moc"
