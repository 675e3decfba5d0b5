// The dashboard's API over real HTTP: login, the commands, and the statistics and their export; a
// real embedded database, the server on a free port, and libcurl browsers with a cookie jar each.
#include "skyrail_site.h"
#include "password.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

class TestSkyrailHttp : public QObject {
    Q_OBJECT

    // One site for the tables whose rows need no database of their own.
    std::unique_ptr<Site> common_;
    Site& common() {
        if (!common_) common_ = std::make_unique<Site>();
        return *common_;
    }

private slots:
    void cleanupTestCase() {
        common_.reset();
    }
    void login_data();
    void login();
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
};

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
    QTest::newRow("plain viewer, Greek") << "x" << "κωδικός" << "κωδικός" << true;
}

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
    const Reply r = b->post("/api/login", {{"password", typed}});
    QCOMPARE(r.status, 200L);
    QCOMPARE(r.json().value("logged_in").toBool(), opens);
    QCOMPARE(r.json().value("login_hide").toBool(), !opens);
    QCOMPARE(b->post("/api/poll").status, opens ? 200L : 403L);
}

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
        b->setSessionId(QByteArray(64, 'a'));
    } else if (when == "expired cookie") {
        b = site->loggedIn();
        site->clock.advance(10 * 60 * 1000);
    } else {
        b = site->browser();
    }
    const Reply r = b->post(path, {{"password", ""}, {"from_", "01/01/2020"}});
    QCOMPARE(r.status, 403L);
    QVERIFY(r.body.isEmpty());
    QCOMPARE(site->row(), "auto started*");
}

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

void TestSkyrailHttp::foreignOriginRefused() {
    Site site;
    auto b = site.loggedIn();
    const Reply foreign = b->post("/api/run", {}, {"Origin: http://evil.example"});
    QCOMPARE(foreign.status, 403L);
    QVERIFY(foreign.body.isEmpty());
    QCOMPARE(site.row(), "manual stopped*");
    const QByteArray own = "Origin: http://127.0.0.1:" + QByteArray::number(site.port());
    QCOMPARE(b->post("/api/run", {}, {own}).status, 200L);
    QCOMPARE(site.row(), "manual started");
}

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
    QCOMPARE(enabled(state, "button_manual"), expected.endsWith("stopped"));
    if (title == "(delete)") {
        // The command statements change nothing and are no error.
        QCOMPARE(b->post("/api/run").status, 200L);
        QCOMPARE(site->reader().genquery.exec("select count(*) from \"actions\"").rows[0][0].toInt(), 0);
    }
}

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

    a->post("/api/run"); // "auto started", and nobody takes it
    QCOMPARE(site.row(), "auto started");
    QCOMPARE(message(a->post("/api/poll").json()), QString());
    QCOMPARE(message(b->post("/api/poll").json()), QString());
    const QJsonObject silent = a->post("/api/poll").json();
    QCOMPARE(message(silent), "Tillmaster does not answer");
    QCOMPARE(shown(silent), "auto started");
    QCOMPARE(message(b->post("/api/poll").json()), "Tillmaster does not answer");
    QCOMPARE(message(a->post("/api/poll").json()), "Tillmaster does not answer");

    site.reader().genquerycom.mark_taken(); // a Tillmaster takes it again
    for (auto* s : {&a, &b}) {
        const QJsonObject state = (*s)->post("/api/poll").json();
        QCOMPARE(message(state), QString());
        QCOMPARE(shown(state), "auto started");
    }
}

void TestSkyrailHttp::modeToggleWhileStartedWritesNothing() {
    Site site;
    auto b = site.loggedIn();
    site.setRow("auto started*");
    QCOMPARE(shown(b->post("/api/poll").json()), "auto started");
    site.setRow("auto started*");
    const Reply r = b->post("/api/mode");
    QCOMPARE(r.status, 409L);
    QVERIFY(!r.json().value("error").toString().isEmpty());
    QCOMPARE(shown(r.json()), "auto started");
    QCOMPARE(site.row(), "auto started*");
}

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

void TestSkyrailHttp::statisticsRoundTrip() {
    Site site;
    Database& db = site.reader();
    const QStringList titles = {"<img src=x onerror=alert(1)>", "Desk \"one\" 'quoted'", "Ταμείο 3", "Kasse 😀",
                                "=1+2"};
    QList<int> keys;
    for (const QString& t : titles) keys << addPosition(db, t);
    const QDateTime day(QDate(2026, 3, 2), QTime(9, 0));
    for (int i = 0; i < keys.size(); ++i) addVisit(db, keys[i], day.addSecs(600 * i), 2 + i);
    addVisit(db, keys[0], day.addDays(-1), 4); // the day before: outside today's range
    auto b = site.loggedIn();
    // As the browser's date and time inputs send them; the state holds the same form.
    const Reply r = b->post("/api/refresh", {{"from_", "2026-03-02"}, {"from_time", "00:00"}, {"to_", "2026-03-02"},
                                             {"to_time", "23:59"}});
    QCOMPARE(r.json().value("range").toObject().value("from_").toString(), "2026-03-02");
    QCOMPARE(r.status, 200L);
    const QJsonArray rows = r.json().value("rows").toArray();
    QCOMPARE(rows.size(), titles.size());
    QStringList got;
    for (const QJsonValue& v : rows) {
        const QJsonArray row = v.toArray();
        QCOMPARE(row.size(), 5);
        QCOMPARE(row[0].toString(), "02/03/2026");
        QCOMPARE(row[2].toDouble(), 1.0); // total customers
        got << row[1].toString();
    }
    QStringList expected = titles;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    QCOMPARE(got, expected);

    // A start after the end, and a range without visits, give no rows; only the first says why.
    const QString reversed = "No rows: the range ends before it starts (To is before From)";
    const struct {
        const char *from, *fromTime, *to, *toTime;
        int rows;
        QString note;
    } ranges[] = {
        {"03/03/2026", "00:00", "02/03/2026", "23:59", 0, reversed},
        {"02/03/2026", "12:00", "02/03/2026", "11:59", 0, reversed},
        {"01/01/2020", "00:00", "31/01/2020", "23:59", 0, ""},
        {"02/03/2026", "00:00", "02/03/2026", "23:59", int(titles.size()), ""},
    };
    for (const auto& c : ranges) {
        const QJsonObject o =
            b->post("/api/refresh", {{"from_", c.from}, {"from_time", c.fromTime}, {"to_", c.to}, {"to_time", c.toTime}})
                .json();
        const QString range = QString("%1 %2 - %3 %4").arg(c.from, c.fromTime, c.to, c.toTime);
        QVERIFY2(o.value("rows").toArray().size() == c.rows, qPrintable(range));
        QVERIFY2(o.value("note").toString() == c.note, qPrintable(range + ": " + o.value("note").toString()));
    }
    // Day first as typed: the same day.
    QCOMPARE(b->post("/api/refresh", {{"from_", "2/3/2026"}, {"to_", "02/03/2026"}}).json().value("rows").toArray().size(), titles.size());
    // The default range is today: one day's rows.
    auto c = site.loggedIn();
    const Reply today = c->post("/api/refresh");
    QCOMPARE(today.json().value("rows").toArray().size(), titles.size());
    QCOMPARE(today.json().value("range").toObject().value("to_").toString(), "2026-03-02");
}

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
    QTest::addColumn<QString>("fromDate");
    QTest::addColumn<QString>("fromTime");
    QTest::addColumn<QString>("toDate");
    QTest::addColumn<QString>("toTime");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::newRow("seconds") << "2026-03-02" << "08:00:00" << "2026-03-02" << "23:59:59" << "";
    QTest::newRow("fraction") << "2026-03-02" << "08:00:00.5" << "2026-03-02" << "23:59:59.999" << "";
    QTest::newRow("unpadded hour") << "2026-03-02" << "8:00" << "2026-03-02" << "9:30:15" << "";
    QTest::newRow("date and time empty")
        << "" << "" << "2026-03-02" << "23:59" << "From: \"\" is not a date; From time: \"\" is not a time";
    QTest::newRow("all four wrong")
        << "x" << "25:00" << "2026-02-30" << "" << "From: \"x\" is not a date; From time: \"25:00\" is not a time; "
                                                  "To: \"2026-02-30\" is not a date; To time: \"\" is not a time";
}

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

void TestSkyrailHttp::exportReadByAReader() {
    Site site;
    Database& db = site.reader();
    const int desk = addPosition(db, "=1+2");
    const int greek = addPosition(db, "Ταμείο");
    addVisit(db, desk, QDateTime(QDate(2026, 3, 2), QTime(9, 0)), 3);
    addVisit(db, greek, QDateTime(QDate(2026, 3, 2), QTime(9, 30)), 4.5);
    auto b = site.loggedIn();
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
    QCOMPARE(r.header("Content-Disposition"), "attachment; filename=\"20260302_1000.xlsx\"");
    const QString header = "str:Visit date|str:Position|str:Total customers|str:Total duration|str:Average visit";
    QCOMPARE(read(r.body), QStringList{header});

    b->post("/api/refresh");
    site.clock.advance(5 * 60 * 1000 + 30 * 1000);
    r = b->post("/api/export");
    QCOMPARE(r.header("Content-Disposition"), "attachment; filename=\"20260302_1005.xlsx\"");
    const QStringList lines = read(r.body);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], header);
    // A whole number of minutes is stored as one (the reader gives it back as an integer).
    QCOMPARE(lines[1], "datetime:02/03/2026|str:=1+2|int:1|int:3|int:3");
    QCOMPARE(lines[2], "datetime:02/03/2026|str:Ταμείο|int:1|int:5|float:4.5");
}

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
            grid << QString("%1|%2|%3|%4").arg(row[0].toString(), row[1].toString()).arg(row[2].toDouble()).arg(row[3].toDouble());
            QVERIFY(qAbs(row[4].toDouble() - row[3].toDouble() / row[2].toDouble()) < 1e-4);
        }
        QVERIFY2(grid == c.rows, qPrintable(range + ": " + grid.join(", ")));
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
    QVERIFY(b->get("/api/poll").status >= 400);
    QCOMPARE(b->send("POST", "/api/poll", "[1,2").status, 400L);
    QCOMPARE(b->send("POST", "/api/poll", "[1,2]").status, 400L);
    // Then service as before.
    QCOMPARE(b->post("/api/poll").status, 200L);
    QCOMPARE(b->post("/api/run").status, 200L);
    QCOMPARE(site.row(), "manual started");
}

QTEST_GUILESS_MAIN(TestSkyrailHttp)
#include "test_skyrail_http.moc"
