// What the dashboard gives when its database fails: no database, a refused connection, the file
// removed or the server lost mid-session, and the command row held by other writers.
#include "skyrail_site.h"
#include "firebird_server.h"
#include "held_update.h"

#include <QDir>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <thread>

class TestSkyrailDatabase : public QObject {
    Q_OBJECT


private slots:
    void noDatabaseMakesNoSession();
    void failedConnectionNamesNoPassword();
    void databaseRemovedMidSession();
    void serverLostMidSession();
    void updateConflictIsRetried();
    void crossingTogglesNeverFail();
};

void TestSkyrailDatabase::noDatabaseMakesNoSession() {
    Site site(false);
    auto b = site.browser();
    const Reply r = b->get("/");
    QCOMPARE(r.status, 500L);
    QVERIFY2(r.body.contains("does not exist"), r.body.constData());
    QVERIFY(r.header("Set-Cookie").isEmpty());
    QCOMPARE(site.server->sessionCount(), 0);
    QVERIFY(QDir(site.cur() + "dbs").exists());
    create_database_if_missing(site.db());
    QCOMPARE(b->get("/").status, 200L);
    QCOMPARE(site.server->sessionCount(), 1);
    QVERIFY(b->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
}

void TestSkyrailDatabase::failedConnectionNamesNoPassword() {
    // Short and common passwords get the same reply as a long one: nothing of the password, not
    // even masked, while the reply still names what could not be reached.
    Site site(false);
    int freePort = 0;
    {
        // A port nobody listens on once the probe is closed.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        QVERIFY(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        QVERIFY(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n) == 0);
        freePort = ntohs(a.sin_port);
        ::close(probe);
    }
    QFile notDb(site.cur() + "notes.fdb");
    QVERIFY(notDb.open(QIODevice::WriteOnly));
    notDb.write("not a database");
    notDb.close();
    const QList<QPair<QString, QString>> targets = {
        {QString("127.0.0.1/%1:/srv/dbs/main.fdb").arg(freePort), "127.0.0.1"},
        {notDb.fileName(), notDb.fileName()}};
    for (const auto& [path, named] : targets) {
        site.setting("DB", "path", path);
        QByteArray first;
        for (const QString password : {"Secret-Word-42", "a", "e", "database", "connect"}) {
            site.setting("DB", "password", password);
            const Reply r = site.browser()->get("/");
            QCOMPARE(r.status, 500L);
            QVERIFY2(r.body.contains(named.toUtf8()), r.body.constData());
            QVERIFY2(!r.body.contains("**"), r.body.constData());
            if (first.isEmpty()) {
                first = r.body;
                QVERIFY2(!first.contains(password.toUtf8()), first.constData());
            }
            QCOMPARE(r.body, first);
        }
    }
    QCOMPARE(site.server->sessionCount(), 0);
}

void TestSkyrailDatabase::databaseRemovedMidSession() {
    Site site;
    auto b = site.loggedIn();
    QVERIFY(QFile::remove(site.db()));
    // An answer either way, never a hang or a crash.
    const Reply r = b->post("/api/poll");
    QVERIFY2(r.status == 200 || (r.status == 500 && !r.json().value("error").toString().isEmpty()), r.body.constData());
    auto c = site.browser();
    const Reply page = c->get("/");
    QCOMPARE(page.status, 500L);
    QVERIFY(page.body.contains("does not exist"));
    // Back again: service as before.
    create_database_if_missing(site.db());
    auto d = site.loggedIn();
    QCOMPARE(d->post("/api/run").status, 200L);
    Database fresh;
    fresh.connect(QString(), "SYSDBA", QString(), site.db());
    QCOMPARE(fresh.genquerycom.read().value(), "manual started");
}

// [DB] path through a Firebird server that is killed and started again: the request that meets
// the loss answers 500 with what happened, the session stays logged in, each later request tries a
// new connection (saying why it failed), and once the server is back the poll and the commands work.

void TestSkyrailDatabase::serverLostMidSession() {
    FirebirdServer fb;
    try {
        fb.start();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    const QString file = fb.dataFolder() + "/main.fdb";
    QVERIFY(create_database_if_missing(file));
    Site site(false);
    site.setting("DB", "path", fb.path(file));
    site.setting("DB", "password", fb.password());
    auto b = site.loggedIn();
    QCOMPARE(b->post("/api/poll").status, 200L);

    fb.stop();
    Reply r = b->post("/api/poll");
    QCOMPARE(r.status, 500L);
    QString error = r.json().value("error").toString();
    QVERIFY2(error.contains("is lost") && error.contains(fb.path(file)), qPrintable(error));
    QVERIFY(!error.contains(fb.password()));
    QVERIFY(r.json().value("logged_in").toBool());
    QCOMPARE(site.server->sessionCount(), 1);
    for (const char* api : {"/api/poll", "/api/run"}) {
        r = b->post(api);
        QCOMPARE(r.status, 500L);
        error = r.json().value("error").toString();
        QVERIFY2(error.contains("Cannot connect") && error.contains("127.0.0.1"), qPrintable(error));
        QVERIFY(!error.contains(fb.password()));
    }

    try {
        fb.start();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    QTRY_COMPARE_WITH_TIMEOUT(b->post("/api/poll").status, 200L, 20000);
    QCOMPARE(b->post("/api/run").status, 200L);
    Database fresh;
    fresh.connect(QString(), "SYSDBA", fb.password(), fb.path(file));
    QCOMPARE(fresh.genquerycom.read().value(), "manual started");
    // A new page load logs in as before.
    QCOMPARE(site.loggedIn()->post("/api/poll").status, 200L);
}

void TestSkyrailDatabase::updateConflictIsRetried() {
    Site site;
    auto b = site.loggedIn();
    HeldUpdate held(site.db(), "update \"actions\" set \"title\"='auto stopped*' where \"aa\"=100");
    Reply r;
    std::thread t([&] { r = b->post("/api/run"); });
    QTRY_COMPARE_WITH_TIMEOUT(HeldUpdate::waitingUpdates(site.reader()), 1, 20000);
    held.commit();
    t.join();
    QCOMPARE(r.status, 200L);
    QCOMPARE(site.row(), "manual started");
}

void TestSkyrailDatabase::crossingTogglesNeverFail() {
    Site site;
    std::vector<std::unique_ptr<Browser>> pages;
    for (int i = 0; i < 10; ++i) pages.push_back(site.loggedIn(QString(), loopback(2 + i)));
    // Ten sessions toggling run and mode at once, 30 requests each.
    std::map<long, int> statuses;
    std::mutex m;
    std::vector<std::thread> threads;
    for (auto& p : pages)
        threads.emplace_back([&, b = p.get()] {
            for (int k = 0; k < 30; ++k) {
                const Reply r = b->post(k % 3 == 2 ? "/api/mode" : "/api/run");
                std::lock_guard lock(m);
                ++statuses[r.status];
                if (r.status == 503 && r.header("Retry-After").isEmpty()) ++statuses[-1];
            }
        });
    for (auto& t : threads) t.join();
    QString seen;
    for (const auto& [status, n] : statuses) seen += QString(" %1: %2").arg(status).arg(n);
    qInfo("statuses:%s", qPrintable(seen));
    for (const auto& [status, n] : statuses) QVERIFY2(status == 200 || status == 409 || status == 503, qPrintable(seen));
    QVERIFY(QStringList({"manual stopped", "manual started", "auto stopped", "auto started"}).contains(site.row()));
    // A row held past the wait: a busy answer the page sends again, its buttons as they were.
    auto b = site.loggedIn(QString(), loopback(20));
    site.setRow("manual stopped*");
    QCOMPARE(b->post("/api/poll").status, 200L);
    HeldUpdate held(site.db(), "update \"actions\" set \"title\"='auto stopped*' where \"aa\"=100");
    const Reply busy = b->post("/api/run");
    QCOMPARE(busy.status, 503L);
    QVERIFY(busy.json().value("busy").toBool());
    QVERIFY(!busy.header("Retry-After").isEmpty());
    QCOMPARE(shown(busy.json()), "manual stopped");
    held.commit();
    const Reply again = b->post("/api/run");
    QCOMPARE(again.status, 200L);
    QCOMPARE(site.row(), "manual started");
}

QTEST_GUILESS_MAIN(TestSkyrailDatabase)
#include "test_skyrail_database.moc"
