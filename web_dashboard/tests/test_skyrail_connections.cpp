// The dashboard's connections and request heads over real HTTP and raw sockets: the page's headers,
// the port, slow and idle clients, header floods, IPv6, the Host names served and bodies framed
// by one Content-Length, and the room for a new client at the connection total.
#include "skyrail_site.h"
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <httplib.h>
#include <thread>

class TestSkyrailConnections : public QObject {
    Q_OBJECT

    // One site for the tables whose rows need no database of their own.
    std::unique_ptr<Site> common_;
    Site& common() {
        if (!common_) common_ = std::make_unique<Site>();
        return *common_;
    }
    std::unique_ptr<Site> named_; // with names of its own in settings.ini

private slots:
    void cleanupTestCase() {
        common_.reset();
        named_.reset();
    }
    void pageHeaders();
    void busyPortIsReported();
    void slowAndIdleClientsLeaveServiceFree_data();
    void slowAndIdleClientsLeaveServiceFree();
    void headerFloodRefused_data();
    void headerFloodRefused();
    void ipv6Served();
    void foreignHostRefused_data();
    void foreignHostRefused();
    void differingContentLengthsRefused_data();
    void differingContentLengthsRefused();
    void newClientServedAtTheConnectionTotal();
};

void TestSkyrailConnections::pageHeaders() {
    Site site;
    auto b = site.browser();
    const Reply page = b->get("/", {"Accept-Encoding: gzip, deflate, br"});
    QCOMPARE(page.status, 200L);
    QVERIFY(page.body.contains("<title>Skyrail</title>"));
    QVERIFY(page.header("Content-Encoding").isEmpty());
    const QByteArray csp = page.header("Content-Security-Policy");
    QVERIFY(csp.contains("default-src 'none'"));
    QVERIFY(csp.contains("script-src 'self'"));
    QVERIFY(csp.contains("frame-ancestors 'none'"));
    for (const char* file : {"/app.js", "/format.js", "/chart.umd.js", "/style.css", "/logo.svg"}) {
        const Reply r = b->get(file, {"Accept-Encoding: gzip, br"});
        QCOMPARE(r.status, 200L);
        QVERIFY(r.body.size() > 100);
        QVERIFY(r.header("Content-Encoding").isEmpty());
    }
    // The program folder is not served.
    QCOMPARE(b->get("/settings.ini").status, 404L);
    QCOMPARE(b->get("/dbs/main.fdb").status, 404L);
}

void TestSkyrailConnections::busyPortIsReported() {
    // A server with the library's defaults (SO_REUSEPORT) holds a port: ours must not share it.
    httplib::Server other;
    const int port = other.bind_to_any_port("0.0.0.0");
    QVERIFY(port > 0);
    std::thread t([&] { other.listen_after_bind(); });
    QTRY_VERIFY(other.is_running()); // else a stop() before it would be missed
    ManualClock clock;
    QTemporaryDir dir;
    SkyrailServer server(dir.path(), clock);
    try {
        server.bind(port);
        QFAIL("bound a port in use");
    } catch (const VekError& e) {
        QVERIFY2(e.message().contains(QString::number(port)), qPrintable(e.message()));
    }
    for (int bad : {-1, 65536}) {
        try {
            server.bind(bad);
            QFAIL("bound a port out of range");
        } catch (const VekError& e) {
            QVERIFY(e.message().contains(QString::number(bad)));
        }
    }
    other.stop();
    t.join();
}

void TestSkyrailConnections::slowAndIdleClientsLeaveServiceFree_data() {
    QTest::addColumn<int>("perAddress");
    QTest::newRow("connections per address capped") << ServerOptions{}.connectionsPerAddress;
    QTest::newRow("cap above the load: no thread per connection") << 400;
}

void TestSkyrailConnections::slowAndIdleClientsLeaveServiceFree() {
    QFETCH(int, perAddress);
    ServerOptions o;
    o.connectionsPerAddress = perAddress;
    Site site(true, o);
    auto manager = site.loggedIn(QString(), "127.0.0.2");
    QCOMPARE(manager->post("/api/poll").status, 200L);
    // 200 silent connections and 40 sending a header line now and then, from 127.0.0.1.
    std::vector<int> idle, slow;
    for (int i = 0; i < 200; ++i)
        if (const int fd = rawConnect(site.port()); fd >= 0) idle.push_back(fd);
    for (int i = 0; i < 40; ++i)
        if (const int fd = rawConnect(site.port()); fd >= 0) {
            ::send(fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);
            slow.push_back(fd);
        }
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        while (dripping) {
            for (const int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the attacker's pace
        }
    });
    auto cleanup = qScopeGuard([&] {
        dripping = false;
        dripper.join();
        for (const int fd : idle) ::close(fd);
        for (const int fd : slow) ::close(fd);
    });
    // The manager's polls answer all the while.
    qint64 slowest = 0;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        const Reply r = manager->post("/api/poll");
        QCOMPARE(r.status, 200L);
        slowest = std::max(slowest, t.elapsed());
    }
    QVERIFY2(slowest < 5000, qPrintable(QString::number(slowest)));
    // Past the cap, the address's connections were closed at once; the rest stay open for now.
    int open = 0;
    for (const int fd : idle) open += !endedWithin(fd, 0);
    for (const int fd : slow) open += !endedWithin(fd, 0);
    if (perAddress < 240) {
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            int n = 0;
            for (const int fd : idle) n += !endedWithin(fd, 0);
            for (const int fd : slow) n += !endedWithin(fd, 0);
            return (open = n) <= perAddress;
        }(), 20000);
    } else {
        QCOMPARE(open, 240);
    }
    // Once the deadline has passed on the clock, every connection without a whole request is closed
    // (each counts from when the server took it in: all of them first).
    if (perAddress >= 240) QTRY_VERIFY_WITH_TIMEOUT(site.server->connectionCount() >= 240, 20000);
    site.clock.advance(o.requestDeadlineMs + 1000);
    for (const int fd : slow) QVERIFY(endedWithin(fd, 20000));
    for (const int fd : idle) QVERIFY(endedWithin(fd, 20000));
    QCOMPARE(manager->post("/api/poll").status, 200L);
}

void TestSkyrailConnections::headerFloodRefused_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("bytes"); // of header lines sent at most
    QTest::addColumn<int>("status");
    QTest::newRow("99 lines and Host") << QByteArray("X-Line: 1\r\n") << qint64(99 * 11) << 200;
    QTest::newRow("100 lines and Host") << QByteArray("X-Line: 1\r\n") << qint64(100 * 11) << 431;
    QTest::newRow("40 lines of 1700 bytes") << "X-Long: " + QByteArray(1690, 'a') + "\r\n" << qint64(40 * 1700) << 431;
    QTest::newRow("300 MB of lines") << "X-Flood: " + QByteArray(8000, 'f') + "\r\n" << qint64(300) * 1024 * 1024 << 431;
}

void TestSkyrailConnections::headerFloodRefused() {
    QFETCH(QByteArray, line);
    QFETCH(qint64, bytes);
    QFETCH(int, status);
    Site* site = &common();
    const double before = rssMiB();
    const int fd = rawConnect(site->port());
    QVERIFY(fd >= 0);
    auto closeFd = qScopeGuard([&] { ::close(fd); });
    const QByteArray head = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
    // Lines until they are all sent or the server answers (it need not read the rest).
    QByteArray chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    const qint64 perChunk = bytes < chunk.size() ? bytes / line.size() * line.size() : chunk.size() / line.size() * line.size();
    qint64 sent = 0;
    bool answered = false;
    while (sent < bytes) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 20000);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            answered = true;
            break;
        }
        const qint64 n = std::min(perChunk, bytes - sent);
        if (::send(fd, chunk.constData(), size_t(n), MSG_NOSIGNAL) < 0) break;
        sent += n;
    }
    if (!answered) ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
    QCOMPARE(answerStatus(fd), status);
    QVERIFY2(rssMiB() - before < 20, qPrintable(QString("%1 MiB -> %2 MiB").arg(before).arg(rssMiB())));
    // Service goes on.
    QCOMPARE(site->browser()->get("/style.css").status, 200L);
}

void TestSkyrailConnections::ipv6Served() {
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) QSKIP("this machine has no IPv6 loopback");
    }
    Site site;
    Browser six(site.port(), "[::1]");
    QCOMPARE(six.get("/").status, 200L);
    QVERIFY(six.post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    const QByteArray origin = "Origin: http://[::1]:" + QByteArray::number(site.port());
    QCOMPARE(six.post("/api/run", {}, {origin}).status, 200L);
    QCOMPARE(site.row(), "manual started");
    // IPv4 on the same port.
    auto four = site.loggedIn();
    QCOMPARE(four->post("/api/poll").status, 200L);
}

void TestSkyrailConnections::foreignHostRefused_data() {
    QTest::addColumn<QByteArray>("host"); // %p: the server's port; empty: no Host field (HTTP/1.0)
    QTest::addColumn<int>("status");
    QTest::newRow("IPv4 literal") << QByteArray("127.0.0.1:%p") << 200;
    QTest::newRow("another IPv4 literal") << QByteArray("192.168.1.20:%p") << 200;
    QTest::newRow("IPv6 literal") << QByteArray("[::1]:%p") << 200;
    QTest::newRow("localhost") << QByteArray("localhost:%p") << 200;
    QTest::newRow("localhost, upper case, root dot") << QByteArray("LOCALHOST.") << 200;
    QTest::newRow("name of the settings") << QByteArray("Dash.Shop.example:%p") << 200;
    QTest::newRow("name of the settings, root dot") << QByteArray("other.example:%p") << 200;
    QTest::newRow("foreign name") << QByteArray("evil.example:%p") << 421;
    QTest::newRow("literal as a label") << QByteArray("127.0.0.1.evil.example") << 421;
    QTest::newRow("bad port") << QByteArray("localhost:80x") << 421;
    QTest::newRow("no Host") << QByteArray() << 421;
}

void TestSkyrailConnections::foreignHostRefused() {
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    if (!named_) {
        ServerOptions o;
        o.hostNames = {"dash.shop.example", "other.example."};
        named_ = std::make_unique<Site>(true, o);
    }
    Site& site = *named_;
    host.replace("%p", QByteArray::number(site.port()));
    if (host.startsWith("localhost:")) {
        // The machine's own name too.
        char name[256] = {};
        QVERIFY(::gethostname(name, sizeof name - 1) == 0);
        const QByteArray own = "GET /style.css HTTP/1.1\r\nHost: " + QByteArray(name) + "\r\nConnection: close\r\n\r\n";
        QCOMPARE(statusOf(exchange(site.port(), own)), 200);
    }
    const QByteArray request = host.isEmpty() ? "GET /style.css HTTP/1.0\r\n\r\n"
                                              : "GET /style.css HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    QCOMPARE(statusOf(exchange(site.port(), request)), status);
    if (status != 421) return;
    // A page of that name reached through DNS rebinding: neither the page nor a login, even with
    // a session cookie of the real address and a matching Origin.
    const QByteArray named = "Host: " + host;
    auto b = site.browser();
    QCOMPARE(b->get("/", {named}).status, 421L);
    QCOMPARE(b->get("/").status, 200L);
    const Reply r = b->post("/api/login", {{"password", ""}}, {named, "Origin: http://" + host});
    QCOMPARE(r.status, 421L);
    QCOMPARE(b->post("/api/keepalive").json().value("logged_in").toBool(), false);
}

void TestSkyrailConnections::differingContentLengthsRefused_data() {
    QTest::addColumn<QByteArray>("lengths");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // The body of "0 then 44" is a request of its own: a server taking the first value answers it.
    const QByteArray smuggled = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QCOMPARE(smuggled.size(), 44);
    QTest::newRow("0 then 44") << QByteArray("Content-Length: 0\r\nContent-Length: 44\r\n") << smuggled << 400;
    QTest::newRow("44 then 0") << QByteArray("Content-Length: 44\r\nContent-Length: 0\r\n") << smuggled << 400;
    QTest::newRow("0, 44 in one field") << QByteArray("Content-Length: 0, 44\r\n") << smuggled << 400;
    QTest::newRow("not a number") << QByteArray("Content-Length: 2x\r\n") << QByteArray("{}") << 400;
    QTest::newRow("the same twice") << QByteArray("Content-Length: 2\r\nContent-Length: 2\r\n") << QByteArray("{}") << 403;
    QTest::newRow("a list in one field") << QByteArray("Content-Length: 2, 2\r\n") << QByteArray("{}") << 400;
}

void TestSkyrailConnections::differingContentLengthsRefused() {
    QFETCH(QByteArray, lengths);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    Site& site = common();
    // A keep-alive without a session: 403 when the request is taken as framed.
    const QByteArray request = "POST /api/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                               lengths + (status == 400 ? "" : "Connection: close\r\n") + "\r\n" + body;
    const QByteArray answer = exchange(site.port(), request);
    QCOMPARE(statusOf(answer), status);
    // The connection closed after the answer: the rest is never read as a request.
    QVERIFY2(!answer.contains(" 200 OK"), answer.constData());
    QCOMPARE(site.browser()->get("/style.css").status, 200L);
}

void TestSkyrailConnections::newClientServedAtTheConnectionTotal() {
    ServerOptions o;
    o.maxConnections = 64;
    Site site(true, o);
    auto manager = site.loggedIn(QString(), loopback(250));
    // 8 addresses x 16 silent connections and 4 x 16 sending a header line now and then, each
    // opened again once the server has closed it.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        std::vector<int> fds(192, -1);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const bool slow = i >= 128;
                if (fds[i] >= 0 && endedWithin(fds[i], 0)) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = rawConnect(site.port(), loopback(2 + int(i / 16)).constData());
                    ++opened;
                    if (fds[i] >= 0 && slow) ::send(fds[i], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 34, MSG_NOSIGNAL);
                } else if (slow) {
                    ::send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the attacker's pace
        }
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    auto cleanup = qScopeGuard([&] {
        stop = true;
        attacker.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(opened >= 300 && site.server->connectionCount() >= o.maxConnections - 4, 30000);
    // New clients are served within a second, again and again; so is the manager.
    qint64 slowest = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer t;
        t.start();
        QCOMPARE(site.browser(loopback(251))->get("/style.css").status, 200L);
        QCOMPARE(manager->post("/api/poll").status, 200L);
        slowest = std::max(slowest, t.elapsed());
    }
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
    QVERIFY(site.server->connectionCount() <= o.maxConnections + 64);
    qInfo("slowest new client and poll %lld ms; %d connections opened by the attacker", slowest, opened.load());
}

QTEST_GUILESS_MAIN(TestSkyrailConnections)
#include "test_skyrail_connections.moc"
