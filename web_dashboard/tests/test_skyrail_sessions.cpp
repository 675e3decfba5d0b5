// The dashboard's sessions and logins over real HTTP: wrong passwords throttled per address,
// password checks queued and ranked, sessions ended when idle and capped per address, and
// Refreshes bound per session.
#include "skyrail_site.h"
#include "password.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

class TestSkyrailSessions : public QObject {
    Q_OBJECT


private slots:
    void wrongEntriesAreThrottled();
    void sessionsEndWhenIdle();
    void sessionLimit();
    void parallelWrongLoginsCheckedAtMostFive();
    void anonymousLoadsKeepOtherAddressesSessions();
    void loginPageKeptAliveByItsTimer();
    void loginServedWhileManyAddressesGuess();
    void loginsThatMatchedDoNotRankAnAddressBehind();
    void waitingSessionKeptUnderManyAddresses();
    void refreshesBoundPerSession();
};

void TestSkyrailSessions::wrongEntriesAreThrottled() {
    Site site;
    site.setting("General", "admin_pass", "right");
    auto b = site.browser();
    b->get("/");
    for (int i = 0; i < 5; ++i) QVERIFY(!b->post("/api/login", {{"password", "wrong"}}).json().value("logged_in").toBool());
    // Refused unchecked, answered as wrong, also for another session of the address.
    QVERIFY(!b->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
    auto other = site.browser();
    other->get("/");
    QVERIFY(!other->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
    site.clock.advance(60 * 1000);
    QVERIFY(b->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
}

void TestSkyrailSessions::sessionsEndWhenIdle() {
    Site site;
    auto b = site.loggedIn();
    for (int i = 0; i < 3; ++i) {
        site.clock.advance(9 * 60 * 1000);
        QCOMPARE(b->post("/api/poll").status, 200L); // an open page's poll keeps it
    }
    site.clock.advance(10 * 60 * 1000);
    QCOMPARE(b->post("/api/poll").status, 403L);
    QCOMPARE(site.server->sessionCount(), 0);
    // A page load starts a new one.
    QCOMPARE(b->get("/").status, 200L);
    QVERIFY(b->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
}

void TestSkyrailSessions::sessionLimit() {
    ServerOptions o;
    o.maxSessions = 3;
    Site site(true, o);
    auto a = site.loggedIn();
    auto idle1 = site.browser();
    idle1->get("/");
    site.clock.advance(1000);
    auto idle2 = site.browser();
    idle2->get("/");
    site.clock.advance(1000);
    // Full: the longest idle session that has not logged in makes room.
    auto c = site.browser();
    QCOMPARE(c->get("/").status, 200L);
    QCOMPARE(site.server->sessionCount(), 3);
    QCOMPARE(idle1->post("/api/login", {{"password", ""}}).status, 403L);
    QVERIFY(idle2->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    QVERIFY(c->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    // All logged in: a new one is refused.
    auto d = site.browser();
    QCOMPARE(d->get("/").status, 503L);
    QCOMPARE(a->post("/api/poll").status, 200L);
}

void TestSkyrailSessions::parallelWrongLoginsCheckedAtMostFive() {
    ServerOptions o;
    o.connectionsPerAddress = 100; // all 40 reach the login, each in a session of its own
    o.anonymousPerAddress = 50;
    Site site(true, o);
    site.setting("General", "admin_pass", password_hash("the right one"));
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 40; ++i) {
        browsers.push_back(site.browser());
        QCOMPARE(browsers.back()->get("/").status, 200L);
    }
    std::vector<Reply> replies(browsers.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < browsers.size(); ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < int(browsers.size())) std::this_thread::yield();
            replies[i] = browsers[i]->post("/api/login", {{"password", QString("wrong %1").arg(i)}});
        });
    for (auto& t : threads) t.join();
    for (const Reply& r : replies) {
        QCOMPARE(r.status, 200L);
        QVERIFY(!r.json().value("logged_in").toBool());
    }
    QCOMPARE(site.server->passwordChecks(), 5);
    // The right entry too is answered unchecked until the minute has passed.
    QVERIFY(!browsers[0]->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    QCOMPARE(site.server->passwordChecks(), 5);
    auto elsewhere = site.browser("127.0.0.2");
    elsewhere->get("/");
    QVERIFY(elsewhere->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    site.clock.advance(60 * 1000);
    QVERIFY(browsers[0]->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    // A right entry uses none of the limit: five more wrong ones are checked.
    for (int i = 0; i < 6; ++i) browsers[1]->post("/api/login", {{"password", "wrong"}});
    QCOMPARE(site.server->passwordChecks(), 5 + 1 + 1 + 5);
}

void TestSkyrailSessions::anonymousLoadsKeepOtherAddressesSessions() {
    Site site;
    const int base = site.attachments();
    auto manager = site.browser("127.0.0.2");
    QCOMPARE(manager->get("/").status, 200L);
    for (int i = 0; i < 120; ++i) {
        site.clock.advance(100);
        QCOMPARE(site.browser()->get("/").status, 200L); // a new cookie jar each
    }
    QCOMPARE(site.server->sessionCount(), ServerOptions{}.anonymousPerAddress + 1);
    // None of them holds a database connection before login.
    QCOMPARE(site.attachments(), base);
    const Reply r = manager->post("/api/login", {{"password", ""}});
    QVERIFY2(r.json().value("logged_in").toBool(), r.body.constData());
    QCOMPARE(site.attachments(), base + 1);
    QCOMPARE(manager->post("/api/poll").status, 200L);
    // Logged out, the session lets its connection go.
    QCOMPARE(manager->post("/api/logout").status, 200L);
    QCOMPARE(site.attachments(), base);
    QVERIFY(manager->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    QCOMPARE(manager->post("/api/run").status, 200L);
    QCOMPARE(site.row(), "manual started");
}

void TestSkyrailSessions::loginPageKeptAliveByItsTimer() {
    Site site;
    auto b = site.browser();
    QCOMPARE(b->get("/").status, 200L);
    for (int minute = 0; minute < 11; ++minute) {
        site.clock.advance(60 * 1000);
        const Reply r = b->post("/api/keepalive");
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.json().value("logged_in").toBool(), false);
    }
    QVERIFY(b->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    QCOMPARE(b->post("/api/poll").status, 200L);
}

void TestSkyrailSessions::loginServedWhileManyAddressesGuess() {
    Site site;
    site.setting("General", "admin_pass", password_hash("the right one"));
    auto manager = site.loggedIn("the right one", loopback(250));
    QCOMPARE(manager->post("/api/poll").status, 200L);
    // 199 addresses, each a session and 6 wrong guesses (one more after a "try again", a moment
    // later), until the user has been measured or 60 s.
    std::atomic<bool> stop{false};
    std::atomic<int> turnedAway{0}, failed{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 199; ++i)
        attackers.emplace_back([&, i] {
            Browser b(site.port(), "127.0.0.1", loopback(2 + i));
            if (b.get("/").status != 200) {
                ++failed;
                return;
            }
            QElapsedTimer t;
            t.start();
            for (int k = 0; k < 6 && !stop && t.elapsed() < 60000;) {
                const Reply r = b.post("/api/login", {{"password", QString("guess %1").arg(k)}});
                if (r.status == 503 && r.json().value("busy").toBool()) {
                    ++turnedAway;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the attacker's pace
                    continue;
                }
                if (r.status != 200 || r.json().value("logged_in").toBool()) ++failed;
                ++k;
            }
        });
    auto cleanup = qScopeGuard([&] {
        stop = true;
        for (auto& t : attackers) t.join();
    });
    QElapsedTimer attack;
    attack.start();
    QTRY_VERIFY_WITH_TIMEOUT(site.server->passwordChecks() >= 20 && turnedAway > 100, 60000);
    // A user at another address: the page and the login each within a second.
    auto user = site.browser(loopback(251));
    QElapsedTimer t;
    t.start();
    QCOMPARE(user->get("/").status, 200L);
    const qint64 page = t.restart();
    const Reply r = user->post("/api/login", {{"password", "the right one"}});
    const qint64 login = t.elapsed();
    QVERIFY2(r.json().value("logged_in").toBool(), r.body.constData());
    // The login waits for the check running when it came, then its own: on a busy machine one
    // check alone can take longer than the second (the benchmark gives the figure of a quiet one).
    const QString hash = password_hash("x");
    t.restart();
    password_matches(hash, "y");
    const qint64 check = t.elapsed();
    QVERIFY2(page < 1000 && login < 1000 + 3 * check,
             qPrintable(QString("page %1 ms, login %2 ms, one check now %3 ms").arg(page).arg(login).arg(check)));
    // The logged-in manager's polls and toggles answer at once all the while.
    qint64 slowest = 0;
    for (int i = 0; i < 10; ++i) {
        t.restart();
        QCOMPARE(manager->post(i % 2 ? "/api/poll" : "/api/run").status, 200L);
        slowest = std::max(slowest, t.elapsed());
    }
    QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
    // The checks stay within their rate (10 a second, over all addresses).
    const double seconds = attack.elapsed() / 1000.0;
    QVERIFY2(site.server->passwordChecks() <= 10 * seconds + 10 + 1,
             qPrintable(QString("%1 checks in %2 s").arg(site.server->passwordChecks()).arg(seconds)));
    stop = true;
    for (auto& th : attackers) th.join();
    attackers.clear();
    QCOMPARE(failed.load(), 0);
    qInfo("page %lld ms, login %lld ms (a check %lld ms), polls at most %lld ms; %d checks, %d turned away", page,
          login, check, slowest, site.server->passwordChecks(), turnedAway.load());
}

void TestSkyrailSessions::loginsThatMatchedDoNotRankAnAddressBehind() {
    ServerOptions o;
    o.loginChecksPerSecond = 1; // the checks after the first wait for the second to pass
    Site site(true, o);
    site.setting("General", "admin_pass", password_hash("the right one"));
    // A user who has logged in twice at 127.0.0.251, a guesser at 127.0.0.2 with one wrong entry.
    for (int i = 0; i < 2; ++i) {
        auto before = site.loggedIn("the right one", loopback(251));
        QCOMPARE(before->post("/api/poll").status, 200L);
    }
    auto user = site.browser(loopback(251));
    QCOMPARE(user->get("/").status, 200L);
    Browser guesser(site.port(), "127.0.0.1", loopback(2));
    QCOMPARE(guesser.get("/").status, 200L);
    QCOMPARE(guesser.post("/api/login", {{"password", "guess 1"}}).status, 200L);
    // Both waiting for the next check (a second after the guess's): the user goes first.
    std::atomic<int> order{0};
    int userAt = 0, guesserAt = 0;
    Reply mine, guessed;
    std::thread a([&] {
        mine = user->post("/api/login", {{"password", "the right one"}});
        userAt = ++order;
    });
    std::thread b([&] {
        guessed = guesser.post("/api/login", {{"password", "guess 2"}});
        guesserAt = ++order;
    });
    a.join();
    b.join();
    QVERIFY2(mine.json().value("logged_in").toBool(), mine.body.constData());
    QVERIFY2(!guessed.json().value("logged_in").toBool(), guessed.body.constData());
    QVERIFY2(userAt < guesserAt, "the guesser's check was made before the user's");
    QCOMPARE(site.server->passwordChecks(), 5);
}

void TestSkyrailSessions::waitingSessionKeptUnderManyAddresses() {
    ServerOptions o;
    o.maxSessions = 100; // fewer than the addresses
    Site site(true, o);
    const int limit = o.maxSessions;
    auto manager = site.browser(loopback(250));
    QCOMPARE(manager->get("/").status, 200L);
    // Page loads cycling twice through 199 other addresses, each a session of its own.
    int refused = 0;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 199; ++i) {
            site.clock.advance(10);
            const long status = Browser(site.port(), "127.0.0.1", loopback(2 + i)).get("/").status;
            QVERIFY2(status == 200 || status == 503, qPrintable(QString::number(status)));
            refused += status == 503;
            if (i % 50 == 0) QCOMPARE(manager->post("/api/keepalive").json().value("logged_in").toBool(), false);
        }
    QCOMPARE(site.server->sessionCount(), limit);
    QVERIFY(refused > 0);
    QVERIFY(manager->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    // An address holding more than the others gives up its own first.
    for (int i = 0; i < 3; ++i) QCOMPARE(Browser(site.port(), "127.0.0.1", loopback(2)).get("/").status, 200L);
    QCOMPARE(site.server->sessionCount(), limit);
    QCOMPARE(manager->post("/api/poll").status, 200L);
}

void TestSkyrailSessions::refreshesBoundPerSession() {
    ServerOptions o;
    o.threads = 4; // Refreshes at most 2 at once
    Site site(true, o);
    slowView(site.reader());
    auto running = [&] {
        return site.reader()
            .genquery.exec("select count(*) from mon$statements where mon$state = 1 and mon$attachment_id <> "
                           "current_connection and mon$sql_text containing 'statsmanual'")
            .rows[0][0]
            .toInt();
    };
    std::vector<std::unique_ptr<Browser>> users;
    for (int i = 0; i < 4; ++i) users.push_back(site.loggedIn(QString(), loopback(2 + i)));
    // Runs the Refreshes of the browsers given at once; their statuses.
    auto refreshAll = [&](std::vector<Browser*> from, const std::function<void()>& meanwhile) {
        std::vector<long> status(from.size());
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < from.size(); ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < int(from.size())) std::this_thread::yield();
                status[i] = from[i]->post("/api/refresh").status;
            });
        meanwhile();
        for (auto& t : threads) t.join();
        std::sort(status.begin(), status.end());
        return status;
    };
    // Six of one session: one runs, the others are refused at once.
    std::vector<std::unique_ptr<Browser>> same;
    std::vector<Browser*> six{users[0].get()};
    for (int i = 0; i < 5; ++i) {
        same.push_back(site.browser(loopback(2)));
        same.back()->setSessionId(users[0]->sessionId());
        six.push_back(same.back().get());
    }
    QCOMPARE(refreshAll(six, [] {}), (std::vector<long>{200, 429, 429, 429, 429, 429}));
    // Three sessions: two run, the third is told to try again; a toggle of a fourth still has a worker.
    qint64 toggle = 0;
    const auto three = refreshAll({users[0].get(), users[1].get(), users[2].get()}, [&] {
        QTRY_COMPARE_WITH_TIMEOUT(running(), 2, 20000);
        QElapsedTimer t;
        t.start();
        QCOMPARE(users[3]->post("/api/run").status, 200L);
        toggle = t.elapsed();
    });
    QCOMPARE(three, (std::vector<long>{200, 200, 503}));
    QVERIFY2(toggle < 1000, qPrintable(QString::number(toggle)));
    QCOMPARE(site.row(), "manual started");
}

QTEST_GUILESS_MAIN(TestSkyrailSessions)
#include "test_skyrail_sessions.moc"
