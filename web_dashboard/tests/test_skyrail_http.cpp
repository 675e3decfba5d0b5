// The dashboard over real HTTP: a real embedded database, the server on a free port, and libcurl
// browsers with a cookie jar each.
#include "clock.h"
#include "createdb.h"
#include "database.h"
#include "firebird_server.h"
#include "held_update.h"
#include "http_client.h"
#include "password.h"
#include "vektools.h"
#include "webserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <httplib.h>
#include <memory>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <map>
#include <mutex>

namespace {

// A program folder with the installed database, the server on a free port and a reading connection.
struct Site {
    // withDb false leaves the folder without main.fdb, so the no-database replies can be seen;
    // either way the server is built and started at once, bound through bind(0) so each Site gets
    // a port of its own and several Sites can run side by side.
    explicit Site(bool withDb = true, ServerOptions options = {}) {
        if (withDb) create_database_if_missing(db());
        start(options);
    }
    // The trailing slash lets every path be built by plain concatenation, as in db() and the
    // settings file.
    QString cur() const { return dir.path() + "/"; }
    QString db() const { return cur() + "dbs/main.fdb"; }
    // Writes one key of the temporary folder's settings.ini; the tests write a setting before the
    // request that is meant to see it.
    void setting(const QString& section, const QString& key, const QString& value) const {
        ini_value(cur() + "settings.ini", section, key, value, 0);
    }
    // The reset comes first so the old server is destroyed, with its port and connections, before
    // the new one is built; assigning make_unique alone would construct the new server while the
    // old one still exists.
    void start(ServerOptions options = {}) {
        server.reset();
        server = std::make_unique<SkyrailServer>(cur(), clock, options);
        server->bind(0);
        server->start();
    }
    // Connects on first use, as SYSDBA with an empty password to the embedded file, and keeps the
    // connection for the Site's life; it is therefore one of the attachments that attachments()
    // counts.
    Database& reader() {
        if (!reader_.connected()) reader_.connect(QString(), "SYSDBA", QString(), db());
        return reader_;
    }
    // "(none)" stands for a read that gives no value, so a comparison with a title fails readably
    // instead of throwing.
    QString row() { return reader().genquerycom.read().value_or("(none)"); }
    // The database's user connections, the reader's own among them.
    int attachments() {
        return reader().genquery.exec("select count(*) from mon$attachments where mon$system_flag = 0").rows[0][0].toInt();
    }
    // Writes the title exactly as given, star or not, the way another writer of the command row
    // would.
    void setRow(const QString& title) { reader().genquerycom.write(title); }
    int port() const { return server->port(); }
    // A browser connecting from the local address given.
    std::unique_ptr<Browser> browser(const QByteArray& from = {}) const {
        return std::make_unique<Browser>(server->port(), "127.0.0.1", from);
    }
    // A browser that has loaded the page and logged in.
    std::unique_ptr<Browser> loggedIn(const QString& password = QString(), const QByteArray& from = {}) const {
        // A fresh browser each time, so every call makes a new session with its own cookie.
        auto b = browser(from);
        const Reply page = b->get("/");
        if (page.status != 200) qWarning() << "page" << page.status << page.body;
        const Reply r = b->post("/api/login", {{"password", password}});
        if (!r.json().value("logged_in").toBool()) qWarning() << "login failed" << r.status << r.body;
        return b;
    }

    // Members are destroyed in reverse order: reader_ and server end before the clock they use and
    // before the folder with the database and settings is removed.
    QTemporaryDir dir;
    // The manual clock starts on 2026-03-02 at 10:00 and moves only through advance(); the export
    // names 20260302_1000 and the default "today" range follow from this value.
    ManualClock clock{QDateTime(QDate(2026, 3, 2), QTime(10, 0))};
    std::unique_ptr<SkyrailServer> server;
    Database reader_;
};

// A missing "buttons" object, a missing button or a missing flag all read as false.
bool visible(const QJsonObject& state, const char* button) {
    return state.value("buttons").toObject().value(button).toObject().value("visible").toBool();
}
bool enabled(const QJsonObject& state, const char* button) {
    return state.value("buttons").toObject().value(button).toObject().value("enabled").toBool();
}
// "manual stopped" and so on, from the visible buttons of a state.
QString shown(const QJsonObject& state) {
    // Example: with button_manual visible and button_stopped hidden, the result is "manual
    // started".
    return QString("%1 %2").arg(visible(state, "button_manual") ? "manual" : "auto",
                                visible(state, "button_stopped") ? "stopped" : "started");
}

// Every position is active with a delay of 5; the key is taken as the highest aa, which is the new
// row only while nothing else is inserting positions.
int addPosition(Database& db, const QString& title) {
    db.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)", {title});
    return db.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
}

// A visit of the given minutes at a desk, arriving at the time given.
void addVisit(Database& db, int position, const QDateTime& arrival, double minutes) {
    // One visit is two stats rows for the same position: action 0 at arrival and action 1 at the
    // leaving time.
    const QString insert = "insert into \"stats\" (\"created\",\"position\",\"action\") values (:c, :p, :a)";
    db.genquery.exec(insert, {arrival, position, 0});
    // The duration becomes milliseconds before it is added: 4.5 minutes gives 270000 ms.
    db.genquery.exec(insert, {arrival.addMSecs(qint64(minutes * 60000)), position, 1});
}

// A raw TCP connection to the server's IPv4 side from a local address; -1 when refused.
int rawConnect(int port, const char* from = "127.0.0.1") {
    // SOCK_CLOEXEC keeps the test's many raw sockets out of the python3 children the export tests
    // start.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // A refused connect closes the socket at once, so callers only ever hold descriptors that
    // connected and must close those themselves.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection within ms (whatever it sent before is read).
bool endedWithin(int fd, int ms) {
    // With ms 0 this is a single look that does not wait; otherwise the poll timeout shrinks by
    // the time already spent, so the whole call never lasts much more than ms.
    QElapsedTimer t;
    t.start();
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = std::max<qint64>(0, ms - t.elapsed());
        // A timeout or a poll error means the connection is still taken as open.
        if (::poll(&p, 1, int(left)) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Data read here is thrown away and the loop goes on; only an orderly close (0) or a hard
        // error counts as ended, while EAGAIN and EINTR mean nothing has ended yet.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// The status of the server's answer on a raw connection (0: none within 20 s), reading until the
// status line is in.
int answerStatus(int fd) {
    // Reads until the first CRLF or 20 s, polling a second at a time so a quiet server does not
    // block the loop.
    QByteArray in;
    QElapsedTimer t;
    t.start();
    while (!in.contains("\r\n") && t.elapsed() < 20000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
    }
    // The status is the field after the first space: "HTTP/1.1 431 Request Header Fields Too
    // Large" gives 431; anything not starting with "HTTP/1." gives 0.
    const QList<QByteArray> f = in.split(' ');
    return in.startsWith("HTTP/1.") && f.size() > 1 ? f[1].toInt() : 0;
}

// Sends bytes on a new connection from the address given and reads until the server closes it
// (at most 20 s): everything it answered.
QByteArray exchange(int port, const QByteArray& bytes, const char* from = "127.0.0.1") {
    // A refused connection gives an empty answer, which statusOf turns into 0.
    const int fd = rawConnect(port, from);
    if (fd < 0) return {};
    ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    QByteArray in;
    QElapsedTimer t;
    t.start();
    // Reading stops only at the server's close, so requests sent through here ask for Connection:
    // close or use HTTP/1.0; otherwise the call waits out the full 20 s.
    while (t.elapsed() < 20000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
    }
    ::close(fd);
    return in;
}

// The same parse as answerStatus, applied to an answer already read in full.
int statusOf(const QByteArray& answer) {
    const QList<QByteArray> f = answer.split(' ');
    return answer.startsWith("HTTP/1.") && f.size() > 1 ? f[1].toInt() : 0;
}

// "127.0.0.<n>": the tests' own addresses of many clients.
QByteArray loopback(int n) {
    return "127.0.0." + QByteArray::number(n);
}

// Makes "statsmanual" take seconds to read: every Refresh holds its worker that long.
void slowView(Database& db) {
    db.genquery.exec("create or alter view \"statsmanual\" (\"visit_date\", \"position\", \"total_min\", "
                     "\"average_visit\", \"total_cust\") as select current_timestamp, 'x', count(*), 0e0, 0 "
                     "from rdb$types a, rdb$types b, rdb$types c");
}

// VmRSS is given in kB, so dividing by 1024 gives MiB: "VmRSS:   20480 kB" gives 20; a file
// without that line gives 0.
double rssMiB() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

} // namespace

// Runs the whole dashboard over real HTTP: an embedded database in a temporary folder, the server
// on a free port, and a cookie jar per browser.
class TestSkyrailHttp : public QObject {
    Q_OBJECT

    // One site for the tables whose rows need no database of their own.
    std::unique_ptr<Site> common_;
    std::unique_ptr<Site> named_; // with names of its own in settings.ini
    // Built on first use; the tests that share it each set the row state they need, since earlier
    // rows and tests leave sessions and data behind.
    Site& common() {
        if (!common_) common_ = std::make_unique<Site>();
        return *common_;
    }

private slots:
    // Ends both shared sites once all tests have run, so their servers stop while the test object
    // still exists.
    void cleanupTestCase() {
        common_.reset();
        named_.reset();
    }
    // Each _data slot fills a table; QTest runs the slot of the same name once per row of it.
    void login_data();
    void login();
    void wrongEntriesAreThrottled();
    void refusedWithoutLogin_data();
    void refusedWithoutLogin();
    void sessionCookie();
    void foreignOriginRefused();
    void commandsWritten();
    void onlyStarredTitlesShown_data();
    void onlyStarredTitlesShown();
    void anotherSessionSeesStarredCommand();
    void silentHubIsSaid();
    void modeToggleWhileStartedWritesNothing();
    void failedWriteTakesButtonsBack();
    void statisticsRoundTrip();
    void badRanges_data();
    void badRanges();
    void rangeAsBrowsersSendIt_data();
    void rangeAsBrowsersSendIt();
    void exportReadByAReader();
    void rangeSelectsVisitsByArrival();
    void badInput();
    void noDatabaseMakesNoSession();
    void failedConnectionNamesNoPassword();
    void databaseRemovedMidSession();
    void serverLostMidSession();
    void updateConflictIsRetried();
    void sessionsEndWhenIdle();
    void sessionLimit();
    void pageHeaders();
    void busyPortIsReported();
    void slowAndIdleClientsLeaveServiceFree_data();
    void slowAndIdleClientsLeaveServiceFree();
    void headerFloodRefused_data();
    void headerFloodRefused();
    void parallelWrongLoginsCheckedAtMostFive();
    void anonymousLoadsKeepOtherAddressesSessions();
    void loginPageKeptAliveByItsTimer();
    void ipv6Served();
    void foreignHostRefused_data();
    void foreignHostRefused();
    void differingContentLengthsRefused_data();
    void differingContentLengthsRefused();
    void loginServedWhileManyAddressesGuess();
    void loginsThatMatchedDoNotRankAnAddressBehind();
    void waitingSessionKeptUnderManyAddresses();
    void newClientServedAtTheConnectionTotal();
    void refreshesBoundPerSession();
    void crossingTogglesNeverFail();
};

// The hash rows use password_hash and compare exactly: a trailing blank or a missing last word
// fails; plain values compare as text; with both passwords empty only an empty entry opens, and
// once the admin password is set an empty entry no longer opens even with an empty viewer
// password.
void TestSkyrailHttp::login_data() {
    QTest::addColumn<QString>("admin");
    QTest::addColumn<QString>("viewer");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    const QString hash = password_hash("s3cret ok");
    QTest::newRow("both empty, empty entry") << "" << "" << "" << true;
    QTest::newRow("both empty, some entry") << "" << "" << "x" << false;
    QTest::newRow("hash, right") << hash << "" << "s3cret ok" << true;
    QTest::newRow("hash, wrong") << hash << "" << "s3cret" << false;
    QTest::newRow("hash, trailing blank") << hash << "" << "s3cret ok " << false;
    QTest::newRow("hash, empty entry") << hash << "" << "" << false;
    QTest::newRow("viewer hash, right") << "" << hash << "s3cret ok" << true;
    QTest::newRow("plain value, right") << "plain" << "" << "plain" << true;
    QTest::newRow("plain value, prefix") << "plain" << "" << "plai" << false;
    QTest::newRow("admin set, viewer empty, empty entry") << "plain" << "" << "" << false;
    // A viewer password in Greek letters, checked as typed, against an admin password that differs
    // from it.
    QTest::newRow("plain viewer, Greek") << "x" << "κωδικός" << "κωδικός" << true;
}

// A fresh site per row, so no throttling from earlier rows can change the result.
void TestSkyrailHttp::login() {
    QFETCH(QString, admin);
    QFETCH(QString, viewer);
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    Site site(true);
    site.setting("General", "admin_pass", admin);
    site.setting("General", "viewer_pass", viewer);
    auto b = site.browser();
    QCOMPARE(b->get("/").status, 200L);
    // A wrong entry is still answered with 200: only logged_in tells success, and login_hide is
    // always its opposite.
    const Reply r = b->post("/api/login", {{"password", typed}});
    QCOMPARE(r.status, 200L);
    QCOMPARE(r.json().value("logged_in").toBool(), opens);
    QCOMPARE(r.json().value("login_hide").toBool(), !opens);
    // The poll shows whether the session really gained the login, not only what the login reply
    // said.
    QCOMPARE(b->post("/api/poll").status, opens ? 200L : 403L);
}

// Five wrong entries from one address use up its checks; the sixth entry is answered as wrong
// without being checked, even when right.
void TestSkyrailHttp::wrongEntriesAreThrottled() {
    Site site;
    site.setting("General", "admin_pass", "right");
    auto b = site.browser();
    b->get("/");
    for (int i = 0; i < 5; ++i) QVERIFY(!b->post("/api/login", {{"password", "wrong"}}).json().value("logged_in").toBool());
    // Refused unchecked, answered as wrong, also for another session of the address.
    QVERIFY(!b->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
    auto other = site.browser();
    other->get("/");
    // A second session from the same address is held back the same way, so the limit belongs to
    // the address and not to the session.
    QVERIFY(!other->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
    // One minute on the manual clock lets the address be checked again.
    site.clock.advance(60 * 1000);
    QVERIFY(b->post("/api/login", {{"password", "right"}}).json().value("logged_in").toBool());
}

// Six paths in five situations give 30 rows; login and keepalive need no login, so for them only
// cookies the server does not know are tried, plus keepalive with no cookie at all.
void TestSkyrailHttp::refusedWithoutLogin_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("when");
    for (const char* path : {"/api/run", "/api/mode", "/api/poll", "/api/refresh", "/api/export", "/api/logout"})
        for (const char* when : {"before login", "after logout", "unknown cookie", "expired cookie", "no cookie"})
            QTest::newRow(qPrintable(QString("%1 %2").arg(path, when))) << QByteArray(path) << QString(when);
    QTest::newRow("/api/login unknown cookie") << QByteArray("/api/login") << QString("unknown cookie");
    QTest::newRow("/api/login expired cookie") << QByteArray("/api/login") << QString("expired cookie");
    QTest::newRow("/api/keepalive unknown cookie") << QByteArray("/api/keepalive") << QString("unknown cookie");
    QTest::newRow("/api/keepalive expired cookie") << QByteArray("/api/keepalive") << QString("expired cookie");
    QTest::newRow("/api/keepalive no cookie") << QByteArray("/api/keepalive") << QString("no cookie");
}

// All rows share one site, so the row is set to a starred title first and checked afterwards: any
// write that got through would change it.
void TestSkyrailHttp::refusedWithoutLogin() {
    QFETCH(QByteArray, path);
    QFETCH(QString, when);
    Site* site = &common();
    site->setRow("auto started*");
    std::unique_ptr<Browser> b;
    if (when == "before login") {
        b = site->browser();
        b->get("/");
    } else if (when == "after logout") {
        b = site->loggedIn();
        QCOMPARE(b->post("/api/logout").status, 200L);
    } else if (when == "unknown cookie") {
        b = site->browser();
        // 64 characters, the length of a real session id, that the server never gave out.
        b->setSessionId(QByteArray(64, 'a'));
    } else if (when == "expired cookie") {
        b = site->loggedIn();
        // Ten minutes without a request end a session; this also ages every other session on the
        // shared site.
        site->clock.advance(10 * 60 * 1000);
    } else {
        b = site->browser();
    }
    // The body carries an empty password and a start date, so login and refresh would have input
    // to act on if they were let through.
    const Reply r = b->post(path, {{"password", ""}, {"from_", "01/01/2020"}});
    QCOMPARE(r.status, 403L);
    // A refusal carries an empty body, whatever the path.
    QVERIFY(r.body.isEmpty());
    QCOMPARE(site->row(), "auto started*");
}

// The cookie is HttpOnly, SameSite=Strict and valid for the whole site; its id of 64 characters is
// replaced by a new one at login.
void TestSkyrailHttp::sessionCookie() {
    Site site;
    auto b = site.browser();
    const Reply page = b->get("/");
    const QByteArray cookie = page.header("Set-Cookie");
    QVERIFY(cookie.startsWith("skyrail_session="));
    QVERIFY(cookie.contains("; HttpOnly"));
    QVERIFY(cookie.contains("; SameSite=Strict"));
    QVERIFY(cookie.contains("; Path=/"));
    const QByteArray before = b->sessionId();
    QCOMPARE(before.size(), 64); // 32 random bytes
    const Reply login = b->post("/api/login", {{"password", ""}});
    QVERIFY(login.header("Set-Cookie").contains("HttpOnly"));
    const QByteArray after = b->sessionId();
    QVERIFY(after != before);
    QCOMPARE(b->post("/api/poll").status, 200L);
    // The id known before login is worth nothing now.
    auto thief = site.browser();
    thief->setSessionId(before);
    QCOMPARE(thief->post("/api/poll").status, 403L);
    QCOMPARE(site.server->sessionCount(), 1);
}

// The loggedIn browser sends no Origin field and is served; an Origin naming another site is
// refused with an empty body and writes nothing.
void TestSkyrailHttp::foreignOriginRefused() {
    Site site;
    auto b = site.loggedIn();
    const Reply foreign = b->post("/api/run", {}, {"Origin: http://evil.example"});
    QCOMPARE(foreign.status, 403L);
    QVERIFY(foreign.body.isEmpty());
    QCOMPARE(site.row(), "manual stopped*");
    // Its own Origin has to name the server's address together with its port.
    const QByteArray own = "Origin: http://127.0.0.1:" + QByteArray::number(site.port());
    QCOMPARE(b->post("/api/run", {}, {own}).status, 200L);
    QCOMPARE(site.row(), "manual started");
}

// Each write is unstarred: run turns stopped into started and back, and mode switches manual and
// auto while stopped; button_manual is enabled only while stopped.
void TestSkyrailHttp::commandsWritten() {
    Site site;
    auto b = site.loggedIn();
    Reply r = b->post("/api/run");
    QCOMPARE(site.row(), "manual started");
    QCOMPARE(shown(r.json()), "manual started");
    QVERIFY(!enabled(r.json(), "button_manual"));
    r = b->post("/api/run");
    QCOMPARE(site.row(), "manual stopped");
    QVERIFY(enabled(r.json(), "button_manual"));
    r = b->post("/api/mode");
    QCOMPARE(site.row(), "auto stopped");
    QCOMPARE(shown(r.json()), "auto stopped");
    r = b->post("/api/run");
    QCOMPARE(site.row(), "auto started");
    // An unstarred command is not shown back by the poll: the page keeps its own value.
    site.setRow("manual stopped");
    QCOMPARE(shown(b->post("/api/poll").json()), "auto started");
}

// A starred title is shown without its star; unstarred, blank or empty titles and a missing row
// 100 leave the state the page had after login, "manual stopped"; a star alone reads as "auto
// started".
void TestSkyrailHttp::onlyStarredTitlesShown_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");
    QTest::newRow("auto started*") << "auto started*" << "auto started";
    QTest::newRow("manual stopped* kept") << "manual stopped*" << "manual stopped";
    QTest::newRow("unstarred") << "auto started" << "manual stopped";
    QTest::newRow("blank") << "   " << "manual stopped";
    QTest::newRow("empty") << "" << "manual stopped";
    QTest::newRow("starred, no words") << "*" << "auto started";
    QTest::newRow("row 100 missing") << "(delete)" << "manual stopped";
}

// The shared site's table is reset to the single row 100 with "manual stopped*", so every row
// starts from the same shown state before login.
void TestSkyrailHttp::onlyStarredTitlesShown() {
    QFETCH(QString, title);
    QFETCH(QString, expected);
    Site* site = &common();
    site->reader().genquery.exec("delete from \"actions\"");
    site->reader().genquery.exec("insert into \"actions\" (\"aa\",\"title\") values (100, 'manual stopped*')");
    auto b = site->loggedIn();
    if (title == "(delete)")
        site->reader().genquery.exec("delete from \"actions\"");
    else
        site->setRow(title);
    const QJsonObject state = b->post("/api/poll").json();
    QCOMPARE(shown(state), expected);
    // The manual button is enabled exactly when the shown state is stopped.
    QCOMPARE(enabled(state, "button_manual"), expected.endsWith("stopped"));
    if (title == "(delete)") {
        // The command statements change nothing and are no error.
        QCOMPARE(b->post("/api/run").status, 200L);
        // Without row 100 the command writes nothing and inserts no row, yet the reply is 200.
        QCOMPARE(site->reader().genquery.exec("select count(*) from \"actions\"").rows[0][0].toInt(), 0);
    }
}

// The run of session a writes an unstarred "manual started"; b's poll keeps "manual stopped" until
// mark_taken is called on the row, and then shows "manual started" with button_auto disabled.
void TestSkyrailHttp::anotherSessionSeesStarredCommand() {
    Site site;
    auto a = site.loggedIn();
    auto b = site.loggedIn();
    QCOMPARE(shown(a->post("/api/run").json()), "manual started");
    QCOMPARE(shown(b->post("/api/poll").json()), "manual stopped");
    site.reader().genquerycom.mark_taken(); // as Tillmaster takes it
    QCOMPARE(shown(b->post("/api/poll").json()), "manual started");
    QVERIFY(!enabled(b->post("/api/poll").json(), "button_auto"));
}

// A command that no Tillmaster takes within two polls: the page says that Tillmaster does not
// answer (every page that sees it waiting), until a starred value is read again. One taken between
// two polls is no silence.
void TestSkyrailHttp::silentHubIsSaid() {
    // Traced: the run at 680 is taken by mark_taken, so no message follows. The run at 685 leaves
    // "auto started" untaken. The next poll of a and the poll of b are still quiet, and the poll
    // after them, a's again, gives the message. So the two polls count over both sessions, with no
    // clock advance involved.
    Site site;
    auto a = site.loggedIn();
    auto b = site.loggedIn();
    auto message = [](const QJsonObject& state) { return state.value("hub_message").toString(); };
    site.setRow("auto started*");
    QCOMPARE(message(a->post("/api/poll").json()), QString());
    a->post("/api/run");
    QCOMPARE(message(a->post("/api/poll").json()), QString());
    site.reader().genquerycom.mark_taken();
    QCOMPARE(message(a->post("/api/poll").json()), QString());

    // From "auto stopped" after the first run, this run writes "auto started".
    a->post("/api/run"); // "auto started", and nobody takes it
    QCOMPARE(site.row(), "auto started");
    QCOMPARE(message(a->post("/api/poll").json()), QString());
    QCOMPARE(message(b->post("/api/poll").json()), QString());
    const QJsonObject silent = a->post("/api/poll").json();
    QCOMPARE(message(silent), "Tillmaster does not answer");
    // While silent, the page still shows the command it sent.
    QCOMPARE(shown(silent), "auto started");
    QCOMPARE(message(b->post("/api/poll").json()), "Tillmaster does not answer");
    QCOMPARE(message(a->post("/api/poll").json()), "Tillmaster does not answer");

    site.reader().genquerycom.mark_taken(); // a Tillmaster takes it again
    // Both sessions lose the message on their next poll once the row has been taken again.
    for (auto* s : {&a, &b}) {
        const QJsonObject state = (*s)->post("/api/poll").json();
        QCOMPARE(message(state), QString());
        QCOMPARE(shown(state), "auto started");
    }
}

// The row is starred again after the poll, so the check at the end can show that the refused mode
// toggle wrote nothing.
void TestSkyrailHttp::modeToggleWhileStartedWritesNothing() {
    Site site;
    auto b = site.loggedIn();
    site.setRow("auto started*");
    QCOMPARE(shown(b->post("/api/poll").json()), "auto started");
    site.setRow("auto started*");
    const Reply r = b->post("/api/mode");
    // Switching mode while started is refused with 409 and an error text, and the reply keeps the
    // started state.
    QCOMPARE(r.status, 409L);
    QVERIFY(!r.json().value("error").toString().isEmpty());
    QCOMPARE(shown(r.json()), "auto started");
    QCOMPARE(site.row(), "auto started*");
}

// With the actions table gone the write fails: 500, an error naming the table, and the buttons of
// the state before the click.
void TestSkyrailHttp::failedWriteTakesButtonsBack() {
    Site site;
    auto b = site.loggedIn();
    site.reader().genquery.exec("drop table \"actions\"");
    const Reply r = b->post("/api/run");
    QCOMPARE(r.status, 500L);
    QVERIFY2(r.json().value("error").toString().contains("actions"), r.body.constData());
    QCOMPARE(shown(r.json()), "manual stopped");
    // The session goes on: its connection still works.
    QCOMPARE(b->post("/api/logout").status, 200L);
}

// The titles hold markup, both kinds of quote, Greek, an emoji and text that looks like a formula;
// each must come back unchanged.
void TestSkyrailHttp::statisticsRoundTrip() {
    Site site;
    Database& db = site.reader();
    const QStringList titles = {"<img src=x onerror=alert(1)>", "Desk \"one\" 'quoted'", "Ταμείο 3", "Kasse 😀",
                                "=1+2"};
    QList<int> keys;
    for (const QString& t : titles) keys << addPosition(db, t);
    const QDateTime day(QDate(2026, 3, 2), QTime(9, 0));
    // Position i arrives at 09:00 plus 10·i minutes and stays 2 + i minutes: 2 to 6 minutes, one
    // visit each.
    for (int i = 0; i < keys.size(); ++i) addVisit(db, keys[i], day.addSecs(600 * i), 2 + i);
    // The visit of the day before must not appear in today's rows.
    addVisit(db, keys[0], day.addDays(-1), 4); // the day before: outside today's range
    auto b = site.loggedIn();
    // As the browser's date and time inputs send them; the state holds the same form.
    const Reply r = b->post("/api/refresh", {{"from_", "2026-03-02"}, {"from_time", "00:00"}, {"to_", "2026-03-02"},
                                             {"to_time", "23:59"}});
    // The range is given back in the ISO form the date inputs use.
    QCOMPARE(r.json().value("range").toObject().value("from_").toString(), "2026-03-02");
    QCOMPARE(r.status, 200L);
    const QJsonArray rows = r.json().value("rows").toArray();
    QCOMPARE(rows.size(), titles.size());
    QStringList got;
    for (const QJsonValue& v : rows) {
        const QJsonArray row = v.toArray();
        // Five columns per row: visit date, position, customers, total minutes and average; with
        // one visit per desk the customers column is 1.
        QCOMPARE(row.size(), 5);
        QCOMPARE(row[0].toString(), "02/03/2026");
        QCOMPARE(row[2].toDouble(), 1.0); // total customers
        got << row[1].toString();
    }
    QStringList expected = titles;
    // Both lists are sorted because the order of the rows is not part of what is checked.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    QCOMPARE(got, expected);

    // A start after the end, and a range without visits, give no rows.
    QCOMPARE(b->post("/api/refresh", {{"from_", "03/03/2026"}, {"to_", "02/03/2026"}}).json().value("rows").toArray().size(), 0);
    QCOMPARE(b->post("/api/refresh", {{"from_", "01/01/2020"}, {"to_", "31/01/2020"}}).json().value("rows").toArray().size(), 0);
    // Day first as typed: the same day.
    QCOMPARE(b->post("/api/refresh", {{"from_", "2/3/2026"}, {"to_", "02/03/2026"}}).json().value("rows").toArray().size(), titles.size());
    // The default range is today: one day's rows.
    auto c = site.loggedIn();
    // A Refresh with no fields uses today on the manual clock, 2026-03-02.
    const Reply today = c->post("/api/refresh");
    QCOMPARE(today.json().value("rows").toArray().size(), titles.size());
    QCOMPARE(today.json().value("range").toObject().value("to_").toString(), "2026-03-02");
}

// One bad field per row, with the label the page shows for it: impossible days, an unpadded ISO
// date, dashes in day-first order, text, empty fields, hour 24, minute or second 60, and seconds
// written with one digit.
void TestSkyrailHttp::badRanges_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("label");
    QTest::newRow("31/02") << "from_" << "31/02/2026" << "From";
    QTest::newRow("2026-02-31") << "to_" << "2026-02-31" << "To";
    QTest::newRow("2026-3-2, unpadded") << "from_" << "2026-3-2" << "From";
    QTest::newRow("02-03-2026") << "from_" << "02-03-2026" << "From";
    QTest::newRow("text date") << "to_" << "today" << "To";
    QTest::newRow("empty date") << "from_" << "" << "From";
    QTest::newRow("24:00") << "to_time" << "24:00" << "To time";
    QTest::newRow("text time") << "from_time" << "noon" << "From time";
    QTest::newRow("empty time") << "to_time" << "" << "To time";
    QTest::newRow("minutes 60") << "from_time" << "10:60" << "From time";
    QTest::newRow("seconds 60") << "to_time" << "10:00:60" << "To time";
    QTest::newRow("seconds unpadded") << "to_time" << "10:00:5" << "To time";
}

// Only the bad field is sent, so the error names that field alone.
void TestSkyrailHttp::badRanges() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, label);
    Site* site = &common();
    auto b = site->loggedIn();
    const Reply r = b->post("/api/refresh", {{field, value}});
    QCOMPARE(r.status, 400L);
    // The field by the label the page shows.
    QCOMPARE(r.json().value("error").toString(), QString("%1: \"%2\" is not a %3").arg(label, value, label.endsWith("time") ? "time" : "date"));
}

// Times as a browser's time input sends them, with seconds and a fraction when its step asks for
// them; every wrong field is named, in the page's order.
void TestSkyrailHttp::rangeAsBrowsersSendIt_data() {
    // An empty error column means the range is accepted.
    QTest::addColumn<QString>("fromDate");
    QTest::addColumn<QString>("fromTime");
    QTest::addColumn<QString>("toDate");
    QTest::addColumn<QString>("toTime");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::newRow("seconds") << "2026-03-02" << "08:00:00" << "2026-03-02" << "23:59:59" << "";
    QTest::newRow("fraction") << "2026-03-02" << "08:00:00.5" << "2026-03-02" << "23:59:59.999" << "";
    // An hour may be written with one digit, unlike seconds in badRanges.
    QTest::newRow("unpadded hour") << "2026-03-02" << "8:00" << "2026-03-02" << "9:30:15" << "";
    QTest::newRow("date and time empty")
        << "" << "" << "2026-03-02" << "23:59" << "From: \"\" is not a date; From time: \"\" is not a time";
    QTest::newRow("all four wrong")
        << "x" << "25:00" << "2026-02-30" << "" << "From: \"x\" is not a date; From time: \"25:00\" is not a time; "
                                                  "To: \"2026-02-30\" is not a date; To time: \"\" is not a time";
}

// An accepted range gives back from_time exactly as it was sent, fraction included; errors join
// with "; " in page order: From, From time, To, To time.
void TestSkyrailHttp::rangeAsBrowsersSendIt() {
    QFETCH(QString, fromDate);
    QFETCH(QString, fromTime);
    QFETCH(QString, toDate);
    QFETCH(QString, toTime);
    QFETCH(QString, error);
    Site* site = &common();
    auto b = site->loggedIn();
    const Reply r = b->post("/api/refresh", {{"from_", fromDate}, {"from_time", fromTime}, {"to_", toDate}, {"to_time", toTime}});
    if (error.isEmpty()) {
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.json().value("range").toObject().value("from_time").toString(), fromTime);
    } else {
        QCOMPARE(r.status, 400L);
        QCOMPARE(r.json().value("error").toString(), error);
    }
}

// The export has to be read by openpyxl, run through python3 with a small script that prints each
// cell as its type name and value; so python3 with openpyxl must be installed for this test.
void TestSkyrailHttp::exportReadByAReader() {
    Site site;
    Database& db = site.reader();
    const int desk = addPosition(db, "=1+2");
    const int greek = addPosition(db, "Ταμείο");
    addVisit(db, desk, QDateTime(QDate(2026, 3, 2), QTime(9, 0)), 3);
    addVisit(db, greek, QDateTime(QDate(2026, 3, 2), QTime(9, 30)), 4.5);
    auto b = site.loggedIn();
    // The lambda never fails the test itself; a python failure or timeout comes back as a line
    // that will not match.
    auto read = [&](const QByteArray& bytes) {
        QFile f(site.cur() + "export.xlsx");
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        QProcess py;
        py.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", R"(
import sys, openpyxl, datetime
ws = openpyxl.load_workbook(sys.argv[1]).active
for row in ws.iter_rows(values_only=True):
    print('|'.join(type(v).__name__ + ':' + (v.strftime('%d/%m/%Y') if isinstance(v, datetime.datetime) else '%g' % v if isinstance(v, float) else str(v)) for v in row))
)", f.fileName()});
        if (!py.waitForFinished(30000)) return QStringList{"python3 did not finish"};
        const QString out = QString::fromUtf8(py.readAllStandardOutput());
        if (py.exitCode() != 0) return QStringList{QString::fromUtf8(py.readAllStandardError())};
        return out.split('\n', Qt::SkipEmptyParts);
    };
    // Before a Refresh: the header only.
    Reply r = b->post("/api/export");
    QCOMPARE(r.status, 200L);
    QCOMPARE(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    // The name comes from the manual clock as yyyyMMdd_hhmm: 10:00 on 2026-03-02 gives
    // 20260302_1000.
    QCOMPARE(r.header("Content-Disposition"), "attachment; filename=\"20260302_1000.xlsx\"");
    const QString header = "str:Visit date|str:Position|str:Total customers|str:Total duration|str:Average visit";
    QCOMPARE(read(r.body), QStringList{header});

    b->post("/api/refresh");
    // 5 minutes 30 seconds later the name reads 1005: seconds are dropped.
    site.clock.advance(5 * 60 * 1000 + 30 * 1000);
    r = b->post("/api/export");
    QCOMPARE(r.header("Content-Disposition"), "attachment; filename=\"20260302_1005.xlsx\"");
    const QStringList lines = read(r.body);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], header);
    // A whole number of minutes is stored as one (the reader gives it back as an integer).
    QCOMPARE(lines[1], "datetime:02/03/2026|str:=1+2|int:1|int:3|int:3");
    // The 4.5-minute visit shows a total of 5, read back as an integer, while its average stays
    // 4.5 as a float.
    QCOMPARE(lines[2], "datetime:02/03/2026|str:Ταμείο|int:1|int:5|float:4.5");
}

// Visits are chosen at the edges: the minute before a start, the exact start and end minutes, a
// visit leaving after the end, and seconds past the last minute of a range.
void TestSkyrailHttp::rangeSelectsVisitsByArrival() {
    Site site;
    Database& db = site.reader();
    const int a = addPosition(db, "Desk A");
    const int b = addPosition(db, "Desk B");
    auto visit = [&](int desk, int day, const char* time, int minutes) {
        addVisit(db, desk, QDateTime(QDate(2026, 3, day), QTime::fromString(time, "HH:mm:ss")), minutes);
    };
    // The day before today (02/03/2026), then today.
    visit(a, 1, "07:30:00", 3);
    visit(a, 1, "12:30:00", 4);
    visit(a, 1, "18:00:00", 5);
    visit(b, 1, "23:59:20", 2);
    visit(a, 2, "07:58:00", 1);
    visit(a, 2, "08:00:00", 3);
    visit(b, 2, "09:15:00", 4);
    visit(a, 2, "12:00:00", 6);
    visit(b, 2, "17:59:30", 7); // arrived inside 08:00-18:00, left after it: counted whole
    visit(a, 2, "18:00:00", 2);
    visit(b, 2, "18:10:00", 3);
    visit(a, 2, "23:59:00", 1);
    visit(b, 2, "23:59:20", 2); // after a range ending 23:59
    visit(a, 3, "09:00:00", 9); // tomorrow

    // Counted by hand: visit date|desk|customers|minutes, by day and desk.
    struct Case {
        const char *from, *fromTime, *to, *toTime;
        QStringList rows;
    };
    // Traced for 08:00 to 18:00 on 02/03: Desk A has 08:00 (3), 12:00 (6) and 18:00 (2), so 3
    // customers and 11 minutes, with 07:58 left out; Desk B has 09:15 (4) and 17:59:30 (7), so 2
    // and 11. Both ends count whole minutes. In the second case 23:59:20 on 01/03 counts, since
    // the range runs on, while 23:59:20 on 02/03 falls after the end at 23:59. A first day not
    // starting at 00:00 shows its start time.
    const QList<Case> cases = {
        {"02/03/2026", "08:00", "02/03/2026", "18:00",
         {"02/03/2026 08:00:00|Desk A|3|11", "02/03/2026 08:00:00|Desk B|2|11"}},
        {"01/03/2026", "12:00", "02/03/2026", "23:59",
         {"01/03/2026 12:00:00|Desk A|2|9", "01/03/2026 12:00:00|Desk B|1|2", "02/03/2026|Desk A|5|13",
          "02/03/2026|Desk B|3|14"}},
        {"02/03/2026", "00:00", "02/03/2026", "23:59", {"02/03/2026|Desk A|5|13", "02/03/2026|Desk B|3|14"}},
        {"02/03/2026", "23:59", "02/03/2026", "23:59", {"02/03/2026 23:59:00|Desk A|1|1"}},
        {"01/03/2026", "23:59", "02/03/2026", "07:58",
         {"01/03/2026 23:59:00|Desk B|1|2", "02/03/2026|Desk A|1|1"}},
        {"02/03/2026", "18:01", "02/03/2026", "18:00", {}},
    };
    // The script skips the header and drops a " 00:00:00" time, so its lines take the same form as
    // the grid built from the JSON rows.
    auto exported = [&](const QByteArray& bytes) {
        QFile f(site.cur() + "range.xlsx");
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        QProcess py;
        py.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", R"(
import sys, openpyxl, datetime
ws = openpyxl.load_workbook(sys.argv[1]).active
for row in list(ws.iter_rows(values_only=True))[1:]:
    d = row[0].strftime('%d/%m/%Y %H:%M:%S').replace(' 00:00:00', '')
    print('|'.join([d, row[1], '%g' % row[2], '%g' % row[3]]))
)", f.fileName()});
        if (!py.waitForFinished(30000)) return QStringList{"python3 did not finish"};
        if (py.exitCode() != 0) return QStringList{QString::fromUtf8(py.readAllStandardError())};
        return QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    };
    auto browser = site.loggedIn();
    for (const Case& c : cases) {
        const QString range = QString("%1 %2 - %3 %4").arg(c.from, c.fromTime, c.to, c.toTime);
        const Reply r = browser->post(
            "/api/refresh", {{"from_", c.from}, {"from_time", c.fromTime}, {"to_", c.to}, {"to_time", c.toTime}});
        QCOMPARE(r.status, 200L);
        QStringList grid;
        for (const QJsonValue& v : r.json().value("rows").toArray()) {
            const QJsonArray row = v.toArray();
            // arg(double) writes whole numbers without decimals, 3.0 as "3", which matches the
            // "%g" of the script.
            grid << QString("%1|%2|%3|%4").arg(row[0].toString(), row[1].toString()).arg(row[2].toDouble()).arg(row[3].toDouble());
            // The average column must equal total minutes over customers: 11 over 3 gives about
            // 3.667.
            QVERIFY(qAbs(row[4].toDouble() - row[3].toDouble() / row[2].toDouble()) < 1e-4);
        }
        QVERIFY2(grid == c.rows, qPrintable(range + ": " + grid.join(", ")));
        // The export after each Refresh must hold the same rows as that Refresh's reply.
        const QStringList sheet = exported(browser->post("/api/export").body);
        QVERIFY2(sheet == c.rows, qPrintable(range + ": " + sheet.join(", ")));
    }
}

void TestSkyrailHttp::badInput() {
    Site site;
    auto b = site.loggedIn();
    // A 10 MB body, with and without asking first.
    const QByteArray big(10 * 1024 * 1024, 'x');
    Reply r = b->send("POST", "/api/poll", big);
    QCOMPARE(r.status, 413L);
    // An empty "Expect:" field stops libcurl from waiting for 100 Continue and has it send the
    // body at once; the server may close the connection mid-upload, so a failed transfer is
    // accepted as well as 413.
    r = b->send("POST", "/api/poll", big, {"Expect:"});
    QVERIFY2(r.status == 413 || r.failed, qPrintable(r.error));
    // Chunked and compressed bodies are refused, so is a POST without a length.
    QCOMPARE(b->send("POST", "/api/poll", "{}", {"Transfer-Encoding: chunked"}).status, 411L);
    QCOMPARE(b->send("POST", "/api/poll", "{}", {"Content-Encoding: gzip"}).status, 415L);
    // A 20 kB address, an unknown path, a GET of the API, a body that is no JSON object.
    r = b->get("/" + QByteArray(20000, 'a'));
    QCOMPARE(r.status, 414L);
    r = b->get("/nothing/here");
    QCOMPARE(r.status, 404L);
    QCOMPARE(r.body, "Not found");
    // The API answers POST only; a GET of it gets some error status.
    QVERIFY(b->get("/api/poll").status >= 400);
    // Broken JSON and a JSON array are both 400: the body has to be a JSON object.
    QCOMPARE(b->send("POST", "/api/poll", "[1,2").status, 400L);
    QCOMPARE(b->send("POST", "/api/poll", "[1,2]").status, 400L);
    // Then service as before.
    QCOMPARE(b->post("/api/poll").status, 200L);
    QCOMPARE(b->post("/api/run").status, 200L);
    QCOMPARE(site.row(), "manual started");
}

// The server answers the page with 500 naming the missing database, sets no cookie and makes no
// session; the dbs folder exists all the same. Once the file is created, the same browser gets the
// page and a session.
void TestSkyrailHttp::noDatabaseMakesNoSession() {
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

// The probe binds to port 0 on loopback, so the kernel picks a free port that getsockname then
// reports; once it is closed nothing listens there and a connection is refused. The second target
// is a file that exists but is no database.
void TestSkyrailHttp::failedConnectionNamesNoPassword() {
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
    // Each pair holds the [DB] path and the text the reply has to name for it.
    const QList<QPair<QString, QString>> targets = {
        {QString("127.0.0.1/%1:/srv/dbs/main.fdb").arg(freePort), "127.0.0.1"},
        {notDb.fileName(), notDb.fileName()}};
    for (const auto& [path, named] : targets) {
        site.setting("DB", "path", path);
        QByteArray first;
        // Passwords as short as "a" or "e" appear by chance in any message, so only the first,
        // long one is searched for in the reply; the others must give a body equal to the first,
        // which holds no trace of any password.
        for (const QString password : {"Secret-Word-42", "a", "e", "database", "connect"}) {
            site.setting("DB", "password", password);
            const Reply r = site.browser()->get("/");
            QCOMPARE(r.status, 500L);
            QVERIFY2(r.body.contains(named.toUtf8()), r.body.constData());
            // No masked form such as a row of stars may appear either.
            QVERIFY2(!r.body.contains("**"), r.body.constData());
            if (first.isEmpty()) {
                first = r.body;
                QVERIFY2(!first.contains(password.toUtf8()), first.constData());
            }
            QCOMPARE(r.body, first);
        }
    }
    // No failed page load leaves a session behind.
    QCOMPARE(site.server->sessionCount(), 0);
}

// After the file is removed under an open connection, the poll may still be served or may fail
// with 500 and an error; either is accepted, a hang is not.
void TestSkyrailHttp::databaseRemovedMidSession() {
    Site site;
    auto b = site.loggedIn();
    QVERIFY(QFile::remove(site.db()));
    // An answer either way, never a hang or a crash.
    const Reply r = b->post("/api/poll");
    QVERIFY2(r.status == 200 || (r.status == 500 && !r.json().value("error").toString().isEmpty()), r.body.constData());
    auto c = site.browser();
    // A new page load does not find the database and gets 500 naming it.
    const Reply page = c->get("/");
    QCOMPARE(page.status, 500L);
    QVERIFY(page.body.contains("does not exist"));
    // Back again: service as before.
    create_database_if_missing(site.db());
    auto d = site.loggedIn();
    QCOMPARE(d->post("/api/run").status, 200L);
    // A fresh connection reads what the run wrote, so the write reached the recreated file and not
    // some earlier state.
    Database fresh;
    fresh.connect(QString(), "SYSDBA", QString(), site.db());
    QCOMPARE(fresh.genquerycom.read().value(), "manual started");
}

// [DB] path through a Firebird server that is killed and started again: the request that meets
// the loss answers 500 with what happened, the session stays logged in, each later request tries a
// new connection (saying why it failed), and once the server is back the poll and the commands work.
void TestSkyrailHttp::serverLostMidSession() {
    // start() and stop() of the Firebird server throw on failure; the catch turns that into a test
    // failure with the message.
    FirebirdServer fb;
    try {
        fb.start();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    const QString file = fb.dataFolder() + "/main.fdb";
    QVERIFY(create_database_if_missing(file));
    // Without its own database file, the site reaches the database only through the server's path
    // and password in settings.
    Site site(false);
    site.setting("DB", "path", fb.path(file));
    site.setting("DB", "password", fb.password());
    auto b = site.loggedIn();
    QCOMPARE(b->post("/api/poll").status, 200L);

    fb.stop();
    Reply r = b->post("/api/poll");
    // The first request after the loss gets 500 with an error saying the connection is lost and
    // naming the path, never the password.
    QCOMPARE(r.status, 500L);
    QString error = r.json().value("error").toString();
    QVERIFY2(error.contains("is lost") && error.contains(fb.path(file)), qPrintable(error));
    QVERIFY(!error.contains(fb.password()));
    // The session stays logged in and is still the only one.
    QVERIFY(r.json().value("logged_in").toBool());
    QCOMPARE(site.server->sessionCount(), 1);
    // Later requests, poll or run, try a new connection each and say they cannot connect to
    // 127.0.0.1.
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
    // The server may take a while to accept connections after its restart, so the poll is retried
    // for up to 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(b->post("/api/poll").status, 200L, 20000);
    QCOMPARE(b->post("/api/run").status, 200L);
    // A connection of the test's own confirms that the run after the restart was written.
    Database fresh;
    fresh.connect(QString(), "SYSDBA", fb.password(), fb.path(file));
    QCOMPARE(fresh.genquerycom.read().value(), "manual started");
    // A new page load logs in as before.
    QCOMPARE(site.loggedIn()->post("/api/poll").status, 200L);
}

void TestSkyrailHttp::updateConflictIsRetried() {
    Site site;
    auto b = site.loggedIn();
    // HeldUpdate keeps an uncommitted update of row 100 open on a connection of its own, so the
    // run's update of that row has to wait for it.
    HeldUpdate held(site.db(), "update \"actions\" set \"title\"='auto stopped*' where \"aa\"=100");
    Reply r;
    // The run goes on its own thread because it blocks until the held update is committed; r is
    // read only after the join.
    std::thread t([&] { r = b->post("/api/run"); });
    // Commits only once the run is seen waiting, so the test covers the conflict and not a write
    // that happened first.
    QTRY_COMPARE_WITH_TIMEOUT(HeldUpdate::waitingUpdates(site.reader()), 1, 20000);
    held.commit();
    t.join();
    QCOMPARE(r.status, 200L);
    // The row ends as "manual started", although the held update committed "auto stopped*" first:
    // the retried run writes what follows from the state its page showed.
    QCOMPARE(site.row(), "manual started");
}

// Three gaps of nine minutes, each ended by a poll, keep the session; a gap of ten ends it, and
// the session is removed rather than kept as logged out.
void TestSkyrailHttp::sessionsEndWhenIdle() {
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

// With room for three sessions and a logged-in one among them, the two anonymous sessions are made
// a second apart on the clock, so the first is the one idle longest.
void TestSkyrailHttp::sessionLimit() {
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
    // idle1 made room for c: its login is refused as unknown, while idle2 and c log in.
    QCOMPARE(idle1->post("/api/login", {{"password", ""}}).status, 403L);
    QVERIFY(idle2->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    QVERIFY(c->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    // All logged in: a new one is refused.
    auto d = site.browser();
    // With every session logged in none can give way, so the new page load gets 503 and the others
    // keep working.
    QCOMPARE(d->get("/").status, 503L);
    QCOMPARE(a->post("/api/poll").status, 200L);
}

void TestSkyrailHttp::pageHeaders() {
    Site site;
    auto b = site.browser();
    // The page and the static files are sent uncompressed even when the client asks for gzip or
    // br.
    const Reply page = b->get("/", {"Accept-Encoding: gzip, deflate, br"});
    QCOMPARE(page.status, 200L);
    QVERIFY(page.body.contains("<title>Skyrail</title>"));
    QVERIFY(page.header("Content-Encoding").isEmpty());
    // The Content-Security-Policy allows nothing by default, scripts from the same origin only,
    // and no framing of the page.
    const QByteArray csp = page.header("Content-Security-Policy");
    QVERIFY(csp.contains("default-src 'none'"));
    QVERIFY(csp.contains("script-src 'self'"));
    QVERIFY(csp.contains("frame-ancestors 'none'"));
    for (const char* file : {"/app.js", "/format.js", "/chart.umd.js", "/style.css", "/logo.svg"}) {
        const Reply r = b->get(file, {"Accept-Encoding: gzip, br"});
        QCOMPARE(r.status, 200L);
        // More than 100 bytes each, so a file actually came back rather than an empty reply.
        QVERIFY(r.body.size() > 100);
        QVERIFY(r.header("Content-Encoding").isEmpty());
    }
    // The program folder is not served.
    QCOMPARE(b->get("/settings.ini").status, 404L);
    QCOMPARE(b->get("/dbs/main.fdb").status, 404L);
}

void TestSkyrailHttp::busyPortIsReported() {
    // A server with the library's defaults (SO_REUSEPORT) holds a port: ours must not share it.
    httplib::Server other;
    // The cpp-httplib server takes a free port on every address, with that library's default
    // socket options.
    const int port = other.bind_to_any_port("0.0.0.0");
    QVERIFY(port > 0);
    std::thread t([&] { other.listen_after_bind(); });
    QTRY_VERIFY(other.is_running()); // else a stop() before it would be missed
    ManualClock clock;
    QTemporaryDir dir;
    SkyrailServer server(dir.path(), clock);
    try {
        // The dashboard's bind must throw a VekError naming the port instead of sharing it.
        server.bind(port);
        QFAIL("bound a port in use");
    } catch (const VekError& e) {
        QVERIFY2(e.message().contains(QString::number(port)), qPrintable(e.message()));
    }
    // -1 and 65536 lie outside the TCP port range 0–65535 and must be refused, with the value
    // named.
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

// The default cap per address, and 400, which is above the 240 connections opened, so every
// connection stays and the request deadline has to close them all.
void TestSkyrailHttp::slowAndIdleClientsLeaveServiceFree_data() {
    QTest::addColumn<int>("perAddress");
    QTest::newRow("connections per address capped") << ServerOptions{}.connectionsPerAddress;
    QTest::newRow("cap above the load: no thread per connection") << 400;
}

void TestSkyrailHttp::slowAndIdleClientsLeaveServiceFree() {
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
    // Every 300 ms each slow connection gets one more header line, so its request is never whole.
    std::thread dripper([&] {
        while (dripping) {
            for (const int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the attacker's pace
        }
    });
    // The guard stops the sending thread and closes every socket also when a check fails and
    // returns early.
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
    // Twenty polls, none slower than five seconds, while the 240 connections are held.
    QVERIFY2(slowest < 5000, qPrintable(QString::number(slowest)));
    // Past the cap, the address's connections were closed at once; the rest stay open for now.
    int open = 0;
    // A look without waiting at which connections the server has already closed.
    for (const int fd : idle) open += !endedWithin(fd, 0);
    for (const int fd : slow) open += !endedWithin(fd, 0);
    if (perAddress < 240) {
        // With the default cap, the server closes the connections above the cap; the count is
        // taken again until at most perAddress remain open.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            int n = 0;
            for (const int fd : idle) n += !endedWithin(fd, 0);
            for (const int fd : slow) n += !endedWithin(fd, 0);
            return (open = n) <= perAddress;
        }(), 20000);
    } else {
        // With the cap above the load all 240 must still be open: none is closed merely for being
        // idle before the deadline.
        QCOMPARE(open, 240);
    }
    // Once the deadline has passed on the clock, every connection without a whole request is closed
    // (each counts from when the server took it in: all of them first).
    if (perAddress >= 240) QTRY_VERIFY_WITH_TIMEOUT(site.server->connectionCount() >= 240, 20000);
    // One second past the deadline on the manual clock; the closes then happen in real time, hence
    // up to 20 s of waiting for each.
    site.clock.advance(o.requestDeadlineMs + 1000);
    for (const int fd : slow) QVERIFY(endedWithin(fd, 20000));
    for (const int fd : idle) QVERIFY(endedWithin(fd, 20000));
    QCOMPARE(manager->post("/api/poll").status, 200L);
}

void TestSkyrailHttp::headerFloodRefused_data() {
    QTest::addColumn<QByteArray>("line");
    // The most header bytes the test sends after the Host field.
    QTest::addColumn<qint64>("bytes"); // of header lines sent at most
    QTest::addColumn<int>("status");
    // Each "X-Line: 1\r\n" is 11 bytes: 99 lines and Host are served, 100 lines and Host get 431.
    QTest::newRow("99 lines and Host") << QByteArray("X-Line: 1\r\n") << qint64(99 * 11) << 200;
    QTest::newRow("100 lines and Host") << QByteArray("X-Line: 1\r\n") << qint64(100 * 11) << 431;
    // 8 + 1690 + 2 = 1700 bytes per line, 68000 in all: refused on size rather than on the count
    // of lines.
    QTest::newRow("40 lines of 1700 bytes") << "X-Long: " + QByteArray(1690, 'a') + "\r\n" << qint64(40 * 1700) << 431;
    // 9 + 8000 + 2 = 8011 bytes per line, up to 300 MiB in all; the memory check below shows the
    // server does not hold what it is sent.
    QTest::newRow("300 MB of lines") << "X-Flood: " + QByteArray(8000, 'f') + "\r\n" << qint64(300) * 1024 * 1024 << 431;
}

void TestSkyrailHttp::headerFloodRefused() {
    QFETCH(QByteArray, line);
    QFETCH(qint64, bytes);
    QFETCH(int, status);
    Site* site = &common();
    // Resident memory before, to measure what the flood adds.
    const double before = rssMiB();
    const int fd = rawConnect(site->port());
    QVERIFY(fd >= 0);
    auto closeFd = qScopeGuard([&] { ::close(fd); });
    const QByteArray head = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
    // Lines until they are all sent or the server answers (it need not read the rest).
    QByteArray chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    // Each send carries whole lines: with 1089 bytes to send, less than one chunk, all 99 lines go
    // at once; otherwise the 64 KiB chunk is cut back to a whole number of lines.
    const qint64 perChunk = bytes < chunk.size() ? bytes / line.size() * line.size() : chunk.size() / line.size() * line.size();
    qint64 sent = 0;
    bool answered = false;
    while (sent < bytes) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 20000);
        // Something to read, a hangup or an error means the server has answered, so sending stops;
        // the server need not read the rest.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            answered = true;
            break;
        }
        const qint64 n = std::min(perChunk, bytes - sent);
        if (::send(fd, chunk.constData(), size_t(n), MSG_NOSIGNAL) < 0) break;
        sent += n;
    }
    // A blank line ends the header when everything was sent without an answer, as in the 99-line
    // row.
    if (!answered) ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
    QCOMPARE(answerStatus(fd), status);
    // Less than 20 MiB of growth, even for the 300 MiB row.
    QVERIFY2(rssMiB() - before < 20, qPrintable(QString("%1 MiB -> %2 MiB").arg(before).arg(rssMiB())));
    // Service goes on.
    QCOMPARE(site->browser()->get("/style.css").status, 200L);
}

// Forty sessions from one address, each sending a different wrong entry at the same moment.
void TestSkyrailHttp::parallelWrongLoginsCheckedAtMostFive() {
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
            // Every thread spins until all have started, so the logins reach the server together.
            ++ready;
            while (ready < int(browsers.size())) std::this_thread::yield();
            replies[i] = browsers[i]->post("/api/login", {{"password", QString("wrong %1").arg(i)}});
        });
    for (auto& t : threads) t.join();
    for (const Reply& r : replies) {
        QCOMPARE(r.status, 200L);
        QVERIFY(!r.json().value("logged_in").toBool());
    }
    // Only five of the forty entries were checked; the others were answered as wrong unchecked.
    QCOMPARE(site.server->passwordChecks(), 5);
    // The right entry too is answered unchecked until the minute has passed.
    QVERIFY(!browsers[0]->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    QCOMPARE(site.server->passwordChecks(), 5);
    // Another address has its own five checks, so its right entry is checked and opens.
    auto elsewhere = site.browser("127.0.0.2");
    elsewhere->get("/");
    QVERIFY(elsewhere->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    site.clock.advance(60 * 1000);
    QVERIFY(browsers[0]->post("/api/login", {{"password", "the right one"}}).json().value("logged_in").toBool());
    // A right entry uses none of the limit: five more wrong ones are checked.
    for (int i = 0; i < 6; ++i) browsers[1]->post("/api/login", {{"password", "wrong"}});
    // 5 at first, 1 for the other address, 1 for the right entry after the minute, and 5 of the
    // last six wrong entries: 12.
    QCOMPARE(site.server->passwordChecks(), 5 + 1 + 1 + 5);
}

void TestSkyrailHttp::anonymousLoadsKeepOtherAddressesSessions() {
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
    // Logging in adds exactly one attachment, and logging out takes it away again.
    QCOMPARE(site.attachments(), base + 1);
    QCOMPARE(manager->post("/api/poll").status, 200L);
    // Logged out, the session lets its connection go.
    QCOMPARE(manager->post("/api/logout").status, 200L);
    QCOMPARE(site.attachments(), base);
    QVERIFY(manager->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    QCOMPARE(manager->post("/api/run").status, 200L);
    QCOMPARE(site.row(), "manual started");
}

// Eleven minutes of keepalives a minute apart, past the ten minutes that end an idle session, keep
// a session that never logs in.
void TestSkyrailHttp::loginPageKeptAliveByItsTimer() {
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

void TestSkyrailHttp::ipv6Served() {
    {
        // Binding a socket to ::1 shows whether the machine has IPv6 loopback at all, before any
        // server is started.
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) QSKIP("this machine has no IPv6 loopback");
    }
    Site site;
    // The host is written in brackets, and the Origin of the page is given in the same form with
    // its port.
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

void TestSkyrailHttp::foreignHostRefused_data() {
    // Accepted: IP literals of any address, localhost in any letter case with or without a root
    // dot, and the configured names compared without case or root dot. Refused with 421: other
    // names, a literal followed by labels, a port with non-digits, and no Host field.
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

// named_ is built once, on the first row, with two names of its own, one given with a root dot.
void TestSkyrailHttp::foreignHostRefused() {
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    if (!named_) {
        ServerOptions o;
        o.hostNames = {"dash.shop.example", "other.example."};
        named_ = std::make_unique<Site>(true, o);
    }
    Site& site = *named_;
    host.replace("%p", QByteArray::number(site.port()));
    // For the localhost rows the machine's own host name is checked too, sent as the Host field.
    if (host.startsWith("localhost:")) {
        // The machine's own name too.
        char name[256] = {};
        QVERIFY(::gethostname(name, sizeof name - 1) == 0);
        const QByteArray own = "GET /style.css HTTP/1.1\r\nHost: " + QByteArray(name) + "\r\nConnection: close\r\n\r\n";
        QCOMPARE(statusOf(exchange(site.port(), own)), 200);
    }
    // An empty host column sends an HTTP/1.0 request without a Host field; every request asks for
    // the connection to close, so exchange returns once the answer is in.
    const QByteArray request = host.isEmpty() ? "GET /style.css HTTP/1.0\r\n\r\n"
                                              : "GET /style.css HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    QCOMPARE(statusOf(exchange(site.port(), request)), status);
    if (status != 421) return;
    // A page of that name reached through DNS rebinding: neither the page nor a login, even with
    // a session cookie of the real address and a matching Origin.
    const QByteArray named = "Host: " + host;
    // The browser has a real session on the true address; the foreign Host is refused even for the
    // page and for a login with a matching Origin, and keepalive then shows no login.
    auto b = site.browser();
    QCOMPARE(b->get("/", {named}).status, 421L);
    QCOMPARE(b->get("/").status, 200L);
    const Reply r = b->post("/api/login", {{"password", ""}}, {named, "Origin: http://" + host});
    QCOMPARE(r.status, 421L);
    QCOMPARE(b->post("/api/keepalive").json().value("logged_in").toBool(), false);
}

void TestSkyrailHttp::differingContentLengthsRefused_data() {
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
    // The same value twice is taken as one length: the request is framed, reaches keepalive
    // without a session and gets 403.
    QTest::newRow("the same twice") << QByteArray("Content-Length: 2\r\nContent-Length: 2\r\n") << QByteArray("{}") << 403;
    QTest::newRow("a list in one field") << QByteArray("Content-Length: 2, 2\r\n") << QByteArray("{}") << 400;
}

void TestSkyrailHttp::differingContentLengthsRefused() {
    QFETCH(QByteArray, lengths);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    Site& site = common();
    // A keep-alive without a session: 403 when the request is taken as framed.
    const QByteArray request = "POST /api/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                               lengths + (status == 400 ? "" : "Connection: close\r\n") + "\r\n" + body;
    // The answer is read until the server closes, so whatever followed the body would also have
    // been answered in it.
    const QByteArray answer = exchange(site.port(), request);
    QCOMPARE(statusOf(answer), status);
    // The connection closed after the answer: the rest is never read as a request.
    QVERIFY2(!answer.contains(" 200 OK"), answer.constData());
    QCOMPARE(site.browser()->get("/style.css").status, 200L);
}

void TestSkyrailHttp::loginServedWhileManyAddressesGuess() {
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
                // A busy 503 does not count as a guess: k stays, and the same entry is tried again
                // after 200 ms.
                if (r.status == 503 && r.json().value("busy").toBool()) {
                    ++turnedAway;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the attacker's pace
                    continue;
                }
                // A status other than 200, or a login that opens, counts as a failure of the test.
                if (r.status != 200 || r.json().value("logged_in").toBool()) ++failed;
                ++k;
            }
        });
    // The guard stops and joins the threads also when a check returns early.
    auto cleanup = qScopeGuard([&] {
        stop = true;
        for (auto& t : attackers) t.join();
    });
    QElapsedTimer attack;
    attack.start();
    // Goes on only once at least 20 checks have run and over 100 entries were turned away, so the
    // user arrives while the guessing is in full load.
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
    // One check timed now, on this machine under this load, gives the bound for the login.
    t.restart();
    password_matches(hash, "y");
    const qint64 check = t.elapsed();
    // The page within a second, the login within a second plus three checks: the one running when
    // the login arrives, its own, and one more of slack.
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
    // At most 10 checks a second, plus 10 and 1 of slack: after 4 s, at most 51 checks.
    QVERIFY2(site.server->passwordChecks() <= 10 * seconds + 10 + 1,
             qPrintable(QString("%1 checks in %2 s").arg(site.server->passwordChecks()).arg(seconds)));
    stop = true;
    for (auto& th : attackers) th.join();
    // The threads are already joined, and joining a std::thread again would throw, so the list is
    // emptied before the guard's own join runs.
    attackers.clear();
    QCOMPARE(failed.load(), 0);
    qInfo("page %lld ms, login %lld ms (a check %lld ms), polls at most %lld ms; %d checks, %d turned away", page,
          login, check, slowest, site.server->passwordChecks(), turnedAway.load());
}

void TestSkyrailHttp::loginsThatMatchedDoNotRankAnAddressBehind() {
    ServerOptions o;
    // One check a second: both logins below have to wait for the same next slot.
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
    // order records which reply came back first.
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
    // 2 + 1 before, and the two logins raced here: 5.
    QCOMPARE(site.server->passwordChecks(), 5);
}

// 100 sessions at most, fewer than the 200 addresses that load the page.
void TestSkyrailHttp::waitingSessionKeptUnderManyAddresses() {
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
            // The manager's keepalive on loads 0, 50, 100 and 150 of each round keeps its
            // anonymous session alive through the churn.
            if (i % 50 == 0) QCOMPARE(manager->post("/api/keepalive").json().value("logged_in").toBool(), false);
        }
    // The count stays at the limit, some loads are refused, and the manager's session is still
    // there to log in.
    QCOMPARE(site.server->sessionCount(), limit);
    QVERIFY(refused > 0);
    QVERIFY(manager->post("/api/login", {{"password", ""}}).json().value("logged_in").toBool());
    // An address holding more than the others gives up its own first.
    for (int i = 0; i < 3; ++i) QCOMPARE(Browser(site.port(), "127.0.0.1", loopback(2)).get("/").status, 200L);
    QCOMPARE(site.server->sessionCount(), limit);
    QCOMPARE(manager->post("/api/poll").status, 200L);
}

void TestSkyrailHttp::newClientServedAtTheConnectionTotal() {
    ServerOptions o;
    // 64 connections at most in all, far fewer than the 192 the thread below keeps open.
    o.maxConnections = 64;
    Site site(true, o);
    auto manager = site.loggedIn(QString(), loopback(250));
    // 8 addresses x 16 silent connections and 4 x 16 sending a header line now and then, each
    // opened again once the server has closed it.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        // Slots 0 to 127 are silent, slots 128 to 191 slow; slot i uses address 127.0.0.(2 +
        // i/16), 16 slots per address: 8 addresses silent, 4 slow.
        std::vector<int> fds(192, -1);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const bool slow = i >= 128;
                // A slot the server has closed is closed here too and opened again in the same
                // round.
                if (fds[i] >= 0 && endedWithin(fds[i], 0)) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = rawConnect(site.port(), loopback(2 + int(i / 16)).constData());
                    // opened counts attempts, refused connects included.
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
    // Goes on once at least 300 connections have been opened and the server holds at least 60, 4
    // below its total.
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
    // The total stays within 128, the limit plus 64.
    QVERIFY(site.server->connectionCount() <= o.maxConnections + 64);
    qInfo("slowest new client and poll %lld ms; %d connections opened by the attacker", slowest, opened.load());
}

void TestSkyrailHttp::refreshesBoundPerSession() {
    ServerOptions o;
    // Four workers, of which Refreshes may use two.
    o.threads = 4; // Refreshes at most 2 at once
    Site site(true, o);
    slowView(site.reader());
    // Counts statements on statsmanual that are running on connections other than the reader's
    // own.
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
    // One Refresh of the session runs, and the five others get 429 while it does.
    QCOMPARE(refreshAll(six, [] {}), (std::vector<long>{200, 429, 429, 429, 429, 429}));
    // Three sessions: two run, the third is told to try again; a toggle of a fourth still has a worker.
    qint64 toggle = 0;
    const auto three = refreshAll({users[0].get(), users[1].get(), users[2].get()}, [&] {
        // The toggle starts only once two Refreshes are running, so it has to find a worker while
        // both are busy.
        QTRY_COMPARE_WITH_TIMEOUT(running(), 2, 20000);
        QElapsedTimer t;
        t.start();
        QCOMPARE(users[3]->post("/api/run").status, 200L);
        toggle = t.elapsed();
    });
    // The third session is turned away with 503 instead of waiting for a worker.
    QCOMPARE(three, (std::vector<long>{200, 200, 503}));
    QVERIFY2(toggle < 1000, qPrintable(QString::number(toggle)));
    // The toggle of the fourth user was written while the Refreshes ran.
    QCOMPARE(site.row(), "manual started");
}

void TestSkyrailHttp::crossingTogglesNeverFail() {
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
                // Every third request, k = 2, 5, …, is a mode toggle: 10 mode and 20 run per
                // session.
                const Reply r = b->post(k % 3 == 2 ? "/api/mode" : "/api/run");
                std::lock_guard lock(m);
                ++statuses[r.status];
                // Key -1 counts busy answers without Retry-After; it is not an allowed status, so
                // any such answer fails the check below.
                if (r.status == 503 && r.header("Retry-After").isEmpty()) ++statuses[-1];
            }
        });
    for (auto& t : threads) t.join();
    QString seen;
    for (const auto& [status, n] : statuses) seen += QString(" %1: %2").arg(status).arg(n);
    qInfo("statuses:%s", qPrintable(seen));
    // Only success, conflict (409) and busy (503) are allowed: no 500 from crossing writes.
    for (const auto& [status, n] : statuses) QVERIFY2(status == 200 || status == 409 || status == 503, qPrintable(seen));
    // Whatever the order of the writes, the row ends in one of the four unstarred states.
    QVERIFY(QStringList({"manual stopped", "manual started", "auto stopped", "auto started"}).contains(site.row()));
    // A row held past the wait: a busy answer the page sends again, its buttons as they were.
    auto b = site.loggedIn(QString(), loopback(20));
    // A starred row that the poll below shows, so the buttons before the busy answer are known.
    site.setRow("manual stopped*");
    QCOMPARE(b->post("/api/poll").status, 200L);
    HeldUpdate held(site.db(), "update \"actions\" set \"title\"='auto stopped*' where \"aa\"=100");
    // The held update outlasts the server's wait for the row, so the run gets a busy 503 with a
    // Retry-After the page can use to send it again.
    const Reply busy = b->post("/api/run");
    QCOMPARE(busy.status, 503L);
    QVERIFY(busy.json().value("busy").toBool());
    QVERIFY(!busy.header("Retry-After").isEmpty());
    // The busy reply keeps the buttons of the state before the click.
    QCOMPARE(shown(busy.json()), "manual stopped");
    held.commit();
    const Reply again = b->post("/api/run");
    QCOMPARE(again.status, 200L);
    // Sent again after the commit, the run writes "manual started", from the state the page
    // showed, not from the committed "auto stopped*".
    QCOMPARE(site.row(), "manual started");
}

QTEST_GUILESS_MAIN(TestSkyrailHttp)
#include "test_skyrail_http.moc"
