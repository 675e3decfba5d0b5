/*
 * Runs the database layer against real database files made in temporary program folders. It covers
 * the first start's settings and folders, keys the database assigns, the statsanalysis and
 * statsmanual views, cached edits of the positions dataset and their single-transaction apply,
 * field checks, the queue and its video lookups, the command row behind genquerycom, and
 * connection failures. Most tests build a Folder, install a database with makeDb and open a Tdbs
 * through DataModuleCreate. Some add a second Database connection, a HeldUpdate transaction or a
 * db_peer child process to check what other connections see. The helpers add positions and stats
 * rows with bound parameters, timing events in minutes from one fixed morning.
 */
#include "createdb.h"
#include "dbs.h"
#include "errors.h"
#include "held_update.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <dlfcn.h>
#include <ibase.h>
#include <memory>
#include <thread>

namespace {

// A program folder in a temporary directory, optionally with an installed database in dbs/.
struct Folder {
    // The temporary directory is removed when the Folder is destroyed, so each test's settings and
    // database go with it.
    QTemporaryDir dir;
    // Ends in a slash so file names can be appended directly; Tdbs::cur is expected to have the
    // same form.
    QString cur() const { return dir.path() + "/"; }
    // The path the first start writes as its default path= setting, so a database made here is
    // found without touching settings.ini.
    QString db() const { return cur() + "dbs/main.fdb"; }
    // Must run before open() for any test that expects a connection; without the file,
    // DataModuleCreate throws.
    void makeDb() const { create_database_if_missing(db()); }
    // Writes a key of the [DB] section, which Tdbs reads when DataModuleCreate runs, so it has to
    // come before that call.
    void set(const QString& key, const QString& value) const {
        ini_write(cur() + "settings.ini", "DB", key, value);
    }
    // DataModuleCreate throws VekError on any failure, so tests that expect a failed start build
    // Tdbs themselves. The unique_ptr lets a test close the connection with reset() and reopen the
    // same folder.
    std::unique_ptr<Tdbs> open() const {
        auto dbs = std::make_unique<Tdbs>(dir.path());
        dbs->DataModuleCreate();
        return dbs;
    }
};

// Returns an empty list when the file cannot be opened, so a missing settings.ini fails the
// comparisons rather than the test run.
QStringList settingsLines(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return read_text_lines(f.readAll());
}

// The key is left to the database. The new row is taken to be max("aa"), which holds because keys
// rise with each insert, as keysComeFromTheDatabase checks.
int addPosition(Tdbs& dbs, const QString& title) {
    dbs.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)",
                      {title});
    return dbs.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
}

// Turns a minute offset from 09:00 of the fixed day into a timestamp. Fractions become
// milliseconds, so 0.4 gives 24000 ms (24 s). 1440 is 09:00 the next day, and negative values fall
// before 09:00.
QDateTime at(double minutes) {
    return QDateTime(QDate(2026, 3, 2), QTime(9, 0)).addMSecs(qint64(minutes * 60000));
}

// A null position stands for an event of the program as a whole; the key is again left to the
// database.
void addStat(Tdbs& dbs, double minutes, const QVariant& position, int action) {
    dbs.genquery.exec("insert into \"stats\" (\"created\",\"position\",\"action\") values (:c, :p, :a)",
                      {at(minutes), position, action});
}

} // namespace

// Each private slot is run by QTest as one test. A slot ending in _data supplies the rows of the
// same-named test, which reads them with QFETCH.
class TestDbs : public QObject {
    Q_OBJECT

private slots:
    void firstStartWritesDefaultsAndFolders();
    void keysComeFromTheDatabase_data();
    void keysComeFromTheDatabase();
    void statsanalysisIsRewrittenAtStart();
    void statsanalysisPairsArrivalsWithNextDeparture();
    void statsmanualFigures_data();
    void statsmanualFigures();
    void statsmanualDateRange();
    void cachedUpdatesReachTheDatabaseOnlyWhenApplied();
    void applyIsOneTransaction();
    void fieldsAreValidated_data();
    void fieldsAreValidated();
    void titlesRoundTripAsValues_data();
    void titlesRoundTripAsValues();
    void twoProcessesShareTheDatabase();
    void connectionFailuresAreClear_data();
    void connectionFailuresAreClear();
    void settingsValuesStayWhole_data();
    void settingsValuesStayWhole();
    void clientLibraryIsLoaded();
    void missingTableEndsTheStart();
    void queueCallsAndLookups();
    void webCommandRow();
    void webCommandPollSeesCommittedWrites();
    void concurrentWriteIsAConflict();
};

// Without a database file the start fails, but it still makes the folders and writes the default
// settings. Its datasets and queries stay unusable until a later start connects.
void TestDbs::firstStartWritesDefaultsAndFolders() {
    Folder f;
    Tdbs dbs(f.dir.path());
    try {
        dbs.DataModuleCreate();
        QFAIL("connected without a database file");
    } catch (const VekError& e) {
        QVERIFY2(e.message().contains(f.db()), qPrintable(e.message()));
    }
    // A Tdbs built without a folder falls back to the application's own directory.
    QCOMPARE(dbs.cur, f.cur());
    QCOMPARE(Tdbs().cur, QCoreApplication::applicationDirPath() + "/");
    QVERIFY(QFileInfo(f.cur() + "camsettings").isDir());
    QVERIFY(QFileInfo(f.cur() + "dbs").isDir());
    const QStringList lines = settingsLines(f.cur() + "settings.ini");
    // The section header must come first, or the keys below would not be read as [DB] settings.
    QCOMPARE(lines.value(0), "[DB]");
    // The library key is written empty, and path= names the default database file under dbs/.
    for (const QString& line :
         {QString("library="), QString("username=SYSDBA"), QString("password=plumtiger"), "path=" + f.db()})
        QVERIFY2(lines.contains(line), qPrintable(lines.join(" | ")));
    QVERIFY(!dbs.positions.isOpen());
    // Queries and dataset calls on an unconnected Tdbs throw rather than return empty results.
    QVERIFY_THROWS_EXCEPTION(VekError, dbs.genquery.exec("select 1 from rdb$database"));
    QVERIFY_THROWS_EXCEPTION(VekError, dbs.positions.RecordCount());

    // Once the database is installed the next start connects with the written settings.
    f.makeDb();
    // The second start reads the settings the first one wrote; nothing is set by hand.
    auto again = f.open();
    QVERIFY(again->connected());
    QCOMPARE(again->positions.RecordCount(), 0);
}

// Each row gives one insert that passes NULL for the key explicitly, one that leaves the key out,
// and the table to read back.
void TestDbs::keysComeFromTheDatabase_data() {
    QTest::addColumn<QString>("nullKey");
    QTest::addColumn<QString>("noKey");
    QTest::addColumn<QString>("table");
    QTest::newRow("positions") << "insert into \"positions\" (\"aa\",\"title\") values (NULL, 'x')"
                               << "insert into \"positions\" (\"title\") values ('y')"
                               << "positions";
    QTest::newRow("queue")
        << "insert into \"queue\" (\"aa\",\"position\",\"index_\",\"manual\") values (NULL,1,0,0)"
        << "insert into \"queue\" (\"position\",\"index_\",\"manual\") values (1,0,0)"
        << "queue";
    QTest::newRow("stats")
        << "INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES (NULL, 'now',NULL,7)"
        << "insert into \"stats\" (\"created\",\"action\") values ('now', 8)"
        << "stats";
}

void TestDbs::keysComeFromTheDatabase() {
    QFETCH(QString, nullKey);
    QFETCH(QString, noKey);
    QFETCH(QString, table);
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    // Inserting NULL, omitted and NULL keys gives three rows. All must get non-null, strictly
    // rising keys, so a NULL passed in is replaced just like an omitted key.
    dbs->genquery.exec(nullKey);
    dbs->genquery.exec(noKey);
    dbs->genquery.exec(nullKey);
    const QueryResult r = dbs->genquery.exec(QString("select \"aa\" from \"%1\" order by \"aa\"").arg(table));
    QCOMPARE(r.RecordCount(), 3);
    for (int i = 0; i < 3; ++i) QVERIFY(!r.rows[i][0].isNull());
    QVERIFY(r.rows[0][0].toInt() < r.rows[1][0].toInt());
    QVERIFY(r.rows[1][0].toInt() < r.rows[2][0].toInt());
}

void TestDbs::statsanalysisIsRewrittenAtStart() {
    // The statement is fifteen lines each ended by CR LF, so splitting on CR LF leaves a
    // sixteenth, empty element.
    const QStringList lines = Tdbs::statsanalysis_statement().split("\r\n");
    QCOMPARE(lines.size(), 16); // fifteen lines, each ended by CR LF
    QCOMPARE(lines.last(), QString());
    QCOMPARE(lines[0], "CREATE OR ALTER VIEW \"statsanalysis\" as");
    QCOMPARE(lines[14], "order by a.\"created\" asc");

    Folder f;
    f.makeDb();
    {
        auto dbs = f.open();
        // Overwrites the view with a stub in a first session; the second open must put the full
        // view back.
        dbs->genquery.exec("CREATE OR ALTER VIEW \"statsanalysis\" as select 1 x from rdb$database");
    }
    auto dbs = f.open();
    const QueryResult r = dbs->genquery.exec("select cast(rdb$view_source as varchar(8000)) from "
                                             "rdb$relations where rdb$relation_name = 'statsanalysis'");
    QCOMPARE(r.RecordCount(), 1);
    QCOMPARE(r.rows[0][0].toString().trimmed(), QStringList(lines.mid(1, 14)).join("\r\n"));
}

void TestDbs::statsanalysisPairsArrivalsWithNextDeparture() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    const int a = addPosition(*dbs, "A");
    const int b = addPosition(*dbs, "B");
    const int c = addPosition(*dbs, "C");
    // statsanalysis pairs each arrival with the next departure at any desk. A's arrival at 0 ends
    // with B's departure at 6, and the arrival at 10 ends at 22.
    addStat(*dbs, 0, a, 0);  // arrival at A
    addStat(*dbs, 6, b, 1);  // departure at B ends it
    addStat(*dbs, 10, c, 0); // arrival at C, whose desk is deleted below
    addStat(*dbs, 22, a, 1); // ends C's
    addStat(*dbs, 30, b, 0); // no departure follows
    // An event with no position and action 8 is not a departure, so the last arrival stays open.
    addStat(*dbs, 31, QVariant(), 8);
    // The desk is deleted after its events, so its row keeps the times but gets a null title.
    dbs->genquery.exec("delete from \"positions\" where \"aa\"=:aa", {c});
    const QueryResult r =
        dbs->genquery.exec("select indate, outdate, duration, title from \"statsanalysis\"");
    // Only arrivals make rows, three here.
    QCOMPARE(r.RecordCount(), 3);
    QCOMPARE(r.value(0, "indate").toDateTime(), at(0));
    QCOMPARE(r.value(0, "outdate").toDateTime(), at(6));
    // Duration is in hours: 6 minutes is 6/60 = 0.1 exactly.
    QCOMPARE(r.value(0, "duration").toDouble(), 0.1);
    QCOMPARE(r.value(0, "title").toString(), "A");
    QCOMPARE(r.value(1, "outdate").toDateTime(), at(22));
    // 12 minutes gives 0.2 hours, which may not be exact in floating point, so it is compared with
    // a tolerance.
    QVERIFY(qAbs(r.value(1, "duration").toDouble() - 0.2) < 1e-6);
    QVERIFY(r.value(1, "title").isNull());
    QCOMPARE(r.value(2, "indate").toDateTime(), at(30));
    QVERIFY(r.value(2, "outdate").isNull());
    QVERIFY(r.value(2, "duration").isNull());
    QCOMPARE(r.value(2, "title").toString(), "B");
}

// Events as "minutes desk action" triples from 2026-03-02 09:00 (desk "-" for the program as a
// whole); the range of arrivals as "from to" in the same minutes (empty: none set); the rows counted
// by hand as "visit date|title|total_min|average_visit|total_cust", in the view's order: by day, then
// title (the visit date's time only when not 00:00).
void TestDbs::statsmanualFigures_data() {
    // Worked cases. In "sum and mean", visits of 3 and 7 minutes give 10 in all, 5 on average, 2
    // customers. In "repeated arrival", the visit runs from the later arrival at 5 to 9, 4
    // minutes. In "seconds add up", three 24-second visits make 72 s, shown as 1 total minute and
    // a 0.4-minute average. Unlike statsanalysis, another desk's departure does not end a visit
    // here.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one visit") << QStringList{"0 A 0", "10 A 1"} << "" << QStringList{"2026-03-02|A|10|10|1"};
    QTest::newRow("sum and mean") << QStringList{"0 A 0", "3 A 1", "5 A 0", "12 A 1"} << ""
                                  << QStringList{"2026-03-02|A|10|5|2"};
    QTest::newRow("other desk's departure")
        << QStringList{"0 A 0", "5 B 1", "20 A 1"} << "" << QStringList{"2026-03-02|A|20|20|1"};
    QTest::newRow("no departure") << QStringList{"0 A 0", "5 B 0", "6 B 5"} << "" << QStringList{};
    QTest::newRow("repeated arrival")
        << QStringList{"0 A 0", "5 A 0", "9 A 1"} << "" << QStringList{"2026-03-02|A|4|4|1"};
    QTest::newRow("service stopped between")
        << QStringList{"0 A 0", "5 - 8", "6 - 7", "10 A 1"} << "" << QStringList{};
    QTest::newRow("restart between, next visit counts")
        << QStringList{"0 A 0", "5 - 6", "6 - 5", "7 - 7", "8 A 1", "9 A 0", "12 A 1"} << ""
        << QStringList{"2026-03-02|A|3|3|1"};
    // A manual next call frees the desk: it ends the visit (08:12 in, 08:20 call, 08:22 in, 08:30 out).
    QTest::newRow("manual call ends the visit")
        << QStringList{"0 A 0", "8 A 2", "10 A 0", "18 A 1"} << "" << QStringList{"2026-03-02|A|16|8|2"};
    // A switch-off ends it, whatever switched the desk; the hour off is no visit time.
    QTest::newRow("switch-off ends the visit")
        << QStringList{"0 A 0", "8 A 4", "68 A 3", "69 A 1"} << "" << QStringList{"2026-03-02|A|8|8|1"};
    QTest::newRow("break at the controller")
        << QStringList{"0 A 0", "10 A 4", "70 A 3", "70.5 A 1"} << "" << QStringList{"2026-03-02|A|10|10|1"};
    // A desk calling at closing time, switched off at 18:00 and on at 08:00: no visit over the night.
    QTest::newRow("calling desk switched off overnight")
        << QStringList{"539 A 1", "540 A 4", "1380 A 3", "1381 A 0", "1385 A 1"} << ""
        << QStringList{"2026-03-03|A|4|4|1"};
    // A repeated switch-on (a module's trap for a desk already on) leaves the visit going.
    QTest::newRow("switch-on between") << QStringList{"0 A 0", "3 A 3", "8 A 1"} << ""
                                       << QStringList{"2026-03-02|A|8|8|1"};
    QTest::newRow("seconds add up") << QStringList{"0 A 0", "0.4 A 1", "1 A 0", "1.4 A 1", "2 A 0", "2.4 A 1"}
                                    << "" << QStringList{"2026-03-02|A|1|0.4|3"};
    QTest::newRow("days and desks") << QStringList{"0 B 0", "4 B 1", "1 A 0", "3 A 1", "1440 A 0", "1446 A 1"}
                                    << ""
                                    << QStringList{"2026-03-02|A|2|2|1", "2026-03-02|B|4|4|1",
                                                   "2026-03-03|A|6|6|1"};
    QTest::newRow("over midnight on arrival day")
        << QStringList{"890 A 0", "910 A 1"} << "" << QStringList{"2026-03-02|A|20|20|1"};
    // Deleted desks are labelled by their key, each apart (A, B, X, Y are keys 1 to 4).
    QTest::newRow("deleted desks") << QStringList{"0 X 0", "7 X 1", "1 Y 0", "3 Y 1", "2 A 0", "3 A 1"} << ""
                                   << QStringList{"2026-03-02|(deleted desk 3)|7|7|1",
                                                  "2026-03-02|(deleted desk 4)|2|2|1", "2026-03-02|A|1|1|1"};
    // Ranges select visits by their arrival, both bounds included; an arrival inside that leaves
    // after the range counts whole, one before the range does not; the first day's row is dated at
    // the range's start.
    QTest::newRow("range edges")
        << QStringList{"-5 A 0", "5 A 1", "10 A 0", "12 A 1", "20 B 0", "30 B 1", "30 A 0", "40 A 1", "31 B 0", "33 B 1"}
        << "10 30" << QStringList{"2026-03-02 09:10:00|A|12|6|2", "2026-03-02 09:10:00|B|10|10|1"};
    // The range runs from 23:00 to 09:00 the next day. Arrivals at 850 and 890 (10 and 20 minutes)
    // fall on the first day, dated 23:00. The one at 1000 (01:40) is dated the next day at 00:00.
    // The one at 1450 lies outside.
    QTest::newRow("range over midnight")
        << QStringList{"830 A 0", "835 A 1", "850 A 0", "860 A 1", "890 A 0", "910 A 1", "1000 A 0", "1010 A 1",
                       "1450 A 0", "1452 A 1"}
        << "840 1440" << QStringList{"2026-03-02 23:00:00|A|30|15|2", "2026-03-03|A|10|10|1"};
    QTest::newRow("range with a restart between")
        << QStringList{"0 A 0", "5 - 8", "6 - 7", "10 A 1", "11 A 0", "15 A 1"} << "0 60"
        << QStringList{"2026-03-02 09:00:00|A|4|4|1"};
    QTest::newRow("range with its end inside a switch-off")
        << QStringList{"0 A 0", "30 A 4", "90 A 3", "91 A 1"} << "0 60" << QStringList{"2026-03-02 09:00:00|A|30|30|1"};
    QTest::newRow("reversed range") << QStringList{"0 A 0", "10 A 1"} << "20 0" << QStringList{};
}

void TestDbs::statsmanualFigures() {
    QFETCH(QStringList, events);
    QFETCH(QString, range);
    QFETCH(QStringList, expected);
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    QMap<QString, int> desks;
    // In a fresh database the four desks get keys 1 to 4 in this order, which the deleted-desk
    // labels rely on.
    for (const char* d : {"A", "B", "X", "Y"}) desks[d] = addPosition(*dbs, d);
    for (const QString& e : events) {
        const QStringList p = e.split(' ');
        // "-" gives a null position, the same as a program-wide event in addStat.
        addStat(*dbs, p[0].toDouble(), p[1] == "-" ? QVariant() : QVariant(desks[p[1]]), p[2].toInt());
    }
    // X and Y are deleted only after their events exist, so their visits remain while their titles
    // are gone.
    dbs->genquery.exec("delete from \"positions\" where \"title\" in ('X', 'Y')");
    if (!range.isEmpty()) {
        const QStringList r = range.split(' ');
        // The view reads its bounds from the two USER_SESSION context variables, which belong to
        // this connection only. The values are passed as timestamps cast to text because context
        // variables hold strings.
        dbs->genquery.exec("select rdb$set_context('USER_SESSION', 'statsmanual_from', cast(cast(:a as timestamp) as "
                           "varchar(24))), rdb$set_context('USER_SESSION', 'statsmanual_to', cast(cast(:b as "
                           "timestamp) as varchar(24))) from rdb$database",
                           {at(r[0].toDouble()), at(r[1].toDouble())});
    }
    const QueryResult r = dbs->genquery.exec(
        "select \"visit_date\",\"position\",\"total_min\",\"average_visit\",\"total_cust\" from "
        "\"statsmanual\"");
    QStringList got;
    for (const QVariantList& row : r.rows) {
        // The types are checked per row: the visit date is a timestamp, the totals are 64-bit
        // integers and the average is a double.
        QCOMPARE(row[0].typeId(), QMetaType::QDateTime);
        QCOMPARE(row[2].typeId(), QMetaType::LongLong);
        QCOMPARE(row[3].typeId(), QMetaType::Double);
        QCOMPARE(row[4].typeId(), QMetaType::LongLong);
        const QDateTime day = row[0].toDateTime();
        // Midnight dates print as the date alone; a row dated at a range's start keeps its time,
        // as the expected strings show.
        got << QStringList{day.time() == QTime(0, 0) ? day.date().toString(Qt::ISODate)
                                                     : day.toString("yyyy-MM-dd HH:mm:ss"),
                           row[1].toString(), row[2].toString(), QString::number(row[3].toDouble(), 'g', 6),
                           row[4].toString()}
                   .join('|');
    }
    QCOMPARE(got, expected);
}

void TestDbs::statsmanualDateRange() {
    // The dashboard's own statement: both bounds included, on visit_date (the day at 00:00).
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    const int a = addPosition(*dbs, "A");
    // Each day has one 5-minute visit, from 10:00 to 10:05 (60 and 65 minutes after 09:00).
    for (int day = 0; day < 4; ++day) {
        addStat(*dbs, day * 1440 + 60, a, 0);
        addStat(*dbs, day * 1440 + 65, a, 1);
    }
    const QString sql = "select * from \"statsmanual\"\r\n"
                        "where \"statsmanual\".\"visit_date\">=:apo and \"statsmanual\".\"visit_date\"<=:ews";
    // The bounds cover the second day at 00:00 through the third at 23:59. Visit dates sit at
    // 00:00, so exactly those two days match.
    QueryResult r = dbs->genquery.exec(
        sql, {QDateTime(QDate(2026, 3, 3), QTime(0, 0)), QDateTime(QDate(2026, 3, 4), QTime(23, 59))});
    QCOMPARE(r.RecordCount(), 2);
    // A lower bound after the upper one matches nothing, not an error.
    r = dbs->genquery.exec(
        sql, {QDateTime(QDate(2026, 3, 4), QTime(0, 0)), QDateTime(QDate(2026, 3, 3), QTime(0, 0))});
    QCOMPARE(r.RecordCount(), 0);
}

void TestDbs::cachedUpdatesReachTheDatabaseOnlyWhenApplied() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    for (const char* t : {"A", "B", "C"}) addPosition(*dbs, t);
    dbs->positions.Refresh();
    PositionsDataset& p = dbs->positions;
    QCOMPARE(p.RecordCount(), 3);

    // Edits, deletes and appends change only the dataset in memory. Row 1 is renamed, row 0
    // deleted, one row appended, and a second appended row deleted again. That leaves 3 rows: B2,
    // C and D.
    p.setValue(1, "title", "B2");
    p.Delete(0);
    const int d = p.Append();
    p.setValue(d, "title", "D");
    // Setting the display field active_ to "Yes" is expected to store 1 in active, checked after
    // the apply.
    p.setValue(d, "active_", "Yes");
    p.setValue(d, "delay", 7);
    p.setValue(d, "video2", "/clips/d2.mp4");
    const int dropped = p.Append();
    p.Delete(dropped);
    QVERIFY(p.UpdatesPending());
    QCOMPARE(p.RecordCount(), 3);
    // Appended rows stay at the end with a null key until the apply, when the database assigns
    // one.
    QCOMPARE(p.text(2, "title"), "D"); // added rows at the end, without a key yet
    QVERIFY(p.value(2, "aa").isNull());
    // Both A and B are still in the table, so neither the delete nor the rename has reached the
    // database.
    QCOMPARE(dbs->genquery.exec("select count(*) from \"positions\" where \"title\" in ('A','B')")
                 .rows[0][0]
                 .toInt(),
             2);

    // After the apply the dataset must equal the table read back in key order, field by field,
    // including the new key.
    p.ApplyUpdates();
    QVERIFY(!p.UpdatesPending());
    const QueryResult db = dbs->genquery.exec("select * from \"positions\" order by \"aa\"");
    QCOMPARE(db.RecordCount(), p.RecordCount());
    for (int row = 0; row < db.RecordCount(); ++row)
        for (const QString& field : PositionsDataset::fieldNames())
            QCOMPARE(db.value(row, field), p.value(row, field));
    QCOMPARE(p.text(0, "title"), "B2");
    QCOMPARE(p.text(2, "title"), "D");
    QCOMPARE(p.integer(2, "active"), 1);
    QCOMPARE(p.text(2, "active_"), "Yes");
    QVERIFY(!p.value(2, "aa").isNull());

    // Cancelled and never applied changes are gone.
    p.setValue(0, "title", "changed");
    p.Append();
    p.CancelUpdates();
    QCOMPARE(p.RecordCount(), 3);
    QCOMPARE(p.text(0, "title"), "B2");
    p.setValue(0, "title", "unsaved");
    p.setValue(p.Append(), "title", "E");
    // Unapplied edits are lost when the Tdbs is destroyed; the reopened data shows only what was
    // applied.
    dbs.reset();
    auto reopened = f.open();
    QCOMPARE(reopened->positions.RecordCount(), 3);
    QCOMPARE(reopened->positions.text(0, "title"), "B2");
    QCOMPARE(reopened->positions.text(2, "title"), "D");
}

void TestDbs::applyIsOneTransaction() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    for (const char* t : {"A", "B"}) addPosition(*dbs, t);
    // The trigger refuses inserts titled "boom", so the apply fails at its insert, after the
    // update and the delete have run.
    dbs->genquery.exec("CREATE EXCEPTION \"refused\" 'refused'");
    dbs->genquery.exec("CREATE TRIGGER \"positions_refuse\" FOR \"positions\" BEFORE INSERT AS BEGIN "
                       "IF (NEW.\"title\" = 'boom') THEN EXCEPTION \"refused\"; END");
    dbs->positions.Refresh();
    PositionsDataset& p = dbs->positions;
    p.setValue(0, "title", "A2");
    p.Delete(1);
    p.setValue(p.Append(), "title", "boom");
    QVERIFY_THROWS_EXCEPTION(VekError, p.ApplyUpdates());
    const QueryResult db = dbs->genquery.exec("select \"title\" from \"positions\" order by \"aa\"");
    // The table still holds A and B unchanged, so the update and delete ran in the same
    // transaction and were rolled back with it.
    QCOMPARE(db.RecordCount(), 2);
    QCOMPARE(db.rows[0][0].toString(), "A");
    QCOMPARE(db.rows[1][0].toString(), "B");
    QVERIFY(p.UpdatesPending()); // the edits stay for another try
    // After the delete, row 1 of the dataset is the appended one, so this renames the refused row
    // before the retry.
    p.setValue(1, "title", "ok");
    p.ApplyUpdates();
    QCOMPARE(p.RecordCount(), 2);
    QCOMPARE(p.text(0, "title"), "A2");
    QCOMPARE(p.text(1, "title"), "ok");
    // The connection commits every statement at once again after the failed transaction.
    dbs->genquerycom.write("auto stopped*");
    // A fresh Tdbs on the same folder can only see the write if it was committed, which shows
    // commits go on after the failed transaction.
    QCOMPARE(f.open()->genquerycom.read().value(), "auto stopped*");
}

void TestDbs::fieldsAreValidated_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    // Delay is accepted from 1 to 60. Numeric text and empty text pass; words do not. Titles are
    // limited to 50 characters and videos to 255. The key, a lookup field given "Maybe" and an
    // unknown field are refused.
    QTest::newRow("delay 0") << "delay" << QVariant(0) << false;
    QTest::newRow("delay 61") << "delay" << QVariant(61) << false;
    QTest::newRow("delay 60") << "delay" << QVariant(60) << true;
    QTest::newRow("delay text") << "delay" << QVariant("12") << true;
    QTest::newRow("delay empty") << "delay" << QVariant("") << true;
    QTest::newRow("delay word") << "delay" << QVariant("soon") << false;
    QTest::newRow("title 50") << "title" << QVariant(QString(50, 'x')) << true;
    QTest::newRow("title 51") << "title" << QVariant(QString(51, 'x')) << false;
    QTest::newRow("video 256") << "video5" << QVariant(QString(256, 'x')) << false;
    QTest::newRow("key") << "aa" << QVariant(5) << false;
    QTest::newRow("lookup") << "camera_" << QVariant("Maybe") << false;
    QTest::newRow("unknown") << "colour" << QVariant(1) << false;
}

void TestDbs::fieldsAreValidated() {
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    const int row = dbs->positions.Append();
    bool ok = true;
    try {
        // A refused value throws VekError from setValue itself, before any apply.
        dbs->positions.setValue(row, field, value);
    } catch (const VekError&) {
        ok = false;
    }
    QCOMPARE(ok, accepted);
    // Accepted values are applied, so the database must also take whatever setValue let through; a
    // failure here throws out of the test.
    if (accepted) dbs->positions.ApplyUpdates();
}

void TestDbs::titlesRoundTripAsValues_data() {
    QTest::addColumn<QString>("title");
    // Titles with quotes, SQL-like text, placeholder-like text and characters outside the basic
    // plane must all travel as bound values.
    QTest::newRow("greek") << QString("Ταμείο Ω 3");
    QTest::newRow("quotes") << QString("O'Brien's \"desk\"");
    QTest::newRow("semicolons") << QString("a; drop table \"positions\"; --");
    QTest::newRow("injection") << QString("x'); delete from \"stats\"; --");
    QTest::newRow("placeholders") << QString(":title :aa ?");
    QTest::newRow("emoji") << QString("Kasse 🛒😀");
    QTest::newRow("bars and blanks") << QString("  spaced | barred  ");
}

void TestDbs::titlesRoundTripAsValues() {
    QFETCH(QString, title);
    Folder f;
    f.makeDb();
    {
        auto dbs = f.open();
        // A stats row is added first; its count stays 1 only if no title text ran as a statement.
        addStat(*dbs, 0, QVariant(), 7);
        const int row = dbs->positions.Append();
        dbs->positions.setValue(row, "title", title);
        dbs->positions.setValue(row, "video1", title);
        dbs->positions.ApplyUpdates();
        // The command row takes at most 50 characters, so only that much is written and compared.
        dbs->genquerycom.write(title.left(50));
    }
    auto dbs = f.open();
    QCOMPARE(dbs->positions.RecordCount(), 1);
    QCOMPARE(dbs->positions.text(0, "title"), title);
    QCOMPARE(dbs->positions.text(0, "video1"), title);
    // read() and poll() must both return the stored text unchanged.
    QCOMPARE(dbs->genquerycom.read().value(), title.left(50));
    QCOMPARE(dbs->genquerycom.poll().value(), title.left(50));
    QCOMPARE(dbs->genquery.exec("select \"aa\" from \"positions\" where \"title\"=:t", {title}).RecordCount(),
             1);
    QCOMPARE(dbs->genquery.exec("select count(*) from \"stats\"").rows[0][0].toInt(), 1);
}

void TestDbs::twoProcessesShareTheDatabase() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    addStat(*dbs, 0, QVariant(), 7);
    QProcess peer;
    // db_peer opens the same folder and reports on its standard output line by line. "command"
    // asks for the command row, "count" for the stats row count, and closing its input makes it
    // exit.
    peer.start(qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/db_peer", {f.dir.path()});
    QVERIFY(peer.waitForStarted());
    QVERIFY(peer.waitForReadyRead(60000));
    QCOMPARE(peer.readLine().trimmed(), QByteArray("ready"));
    // Both hold the database open: each sees what the other committed.
    QCOMPARE(dbs->genquery.exec("select count(*) from \"stats\"").rows[0][0].toInt(), 2);
    dbs->genquerycom.write("auto started");
    peer.write("command\n");
    QVERIFY(peer.waitForReadyRead(60000));
    QCOMPARE(peer.readLine().trimmed(), QByteArray("auto started"));
    addStat(*dbs, 1, QVariant(), 8);
    peer.write("count\n");
    QVERIFY(peer.waitForReadyRead(60000));
    QCOMPARE(peer.readLine().trimmed(), QByteArray("3"));
    peer.closeWriteChannel();
    QVERIFY(peer.waitForFinished(60000));
    QCOMPARE(peer.exitCode(), 0);
}

void TestDbs::connectionFailuresAreClear_data() {
    // Each row gives the [DB] path and library to write and the text the error must name.
    QTest::addColumn<QString>("path"); // "@" stands for the program folder
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("named");
    QTest::newRow("missing file") << "@dbs/main.fdb"
                                  << ""
                                  << "@dbs/main.fdb";
    QTest::newRow("wrong folder") << "/no-such-folder/dbs/main.fdb"
                                  << ""
                                  << "/no-such-folder/dbs/main.fdb";
    QTest::newRow("not a database") << "@settings.ini"
                                    << ""
                                    << "@settings.ini";
    QTest::newRow("unreachable server") << "127.0.0.1/1:/srv/main.fdb"
                                        << ""
                                        << "\"127.0.0.1\"";
    QTest::newRow("no client library") << "@dbs/main.fdb"
                                       << "@libnone.so"
                                       << "@libnone.so";
}

void TestDbs::connectionFailuresAreClear() {
    QFETCH(QString, path);
    QFETCH(QString, library);
    QFETCH(QString, named);
    Folder f;
    // replace() changes the fetched copies in place, so the settings and the expected text both
    // get the folder's real path.
    f.set("path", path.replace("@", f.cur()));
    f.set("library", library.replace("@", f.cur()));
    named.replace("@", f.cur());
    // Short and common passwords make the same message as a long one: the text holds nothing of
    // the password, not even masked.
    QString first;
    // No database is installed here, so every row fails to connect for each of these passwords.
    for (const QString password : {"Secret-Word-42", "a", "e", "database", "connect"}) {
        f.set("password", password);
        Tdbs dbs(f.dir.path());
        try {
            dbs.DataModuleCreate();
            QFAIL("connected");
        } catch (const VekError& e) {
            QVERIFY2(e.message().contains(named), qPrintable(e.message()));
            // The message must contain neither the password nor a run of asterisks. It must also
            // equal the first message exactly, so it does not vary with the password's length or
            // value.
            QVERIFY2(!e.message().contains("**"), qPrintable(e.message()));
            if (first.isEmpty()) {
                first = e.message();
                QVERIFY2(!first.contains(password), qPrintable(first));
            }
            QCOMPARE(e.message(), first);
        }
        // After a failed connect, the datasets stay closed and command-row and queue calls throw
        // rather than act on nothing.
        QVERIFY(!dbs.connected());
        QVERIFY(!dbs.positions.isOpen());
        QVERIFY_THROWS_EXCEPTION(VekError, dbs.genquerycom.read());
        QVERIFY_THROWS_EXCEPTION(VekError, dbs.queue.append_call(1, 0, 0));
    }
}

void TestDbs::settingsValuesStayWhole_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("usable");
    // Blanks, text shaped like another key and a lone quote are usable. A quote combined with a
    // blank is refused with a message that says "password" but does not contain it.
    QTest::newRow("plain") << "plain" << true;
    QTest::newRow("blanks") << "two words here" << true;
    QTest::newRow("another key") << "x service=/nowhere/other.fdb" << true;
    QTest::newRow("quote") << "pa\"ss" << true;
    QTest::newRow("quote and blank") << "a \"b" << false;
}

void TestDbs::settingsValuesStayWhole() {
    // The embedded engine ignores the password, so every usable one opens the folder's database;
    // none can change what else the connection names.
    QFETCH(QString, password);
    QFETCH(bool, usable);
    Folder f;
    f.makeDb();
    f.set("password", password);
    // The database is moved into a folder whose name has blanks, so the path setting also needs
    // its blanks kept.
    QDir().mkpath(f.cur() + "folder with blanks");
    QFile::rename(f.db(), f.cur() + "folder with blanks/main.fdb");
    f.set("path", f.cur() + "folder with blanks/main.fdb");
    Tdbs dbs(f.dir.path());
    try {
        dbs.DataModuleCreate();
        QVERIFY(usable);
        // A new database's command row reads "manual stopped*", so seeing it shows the moved file
        // was opened.
        QCOMPARE(dbs.genquerycom.read().value(), "manual stopped*");
    } catch (const VekError& e) {
        QVERIFY2(!usable, qPrintable(e.message()));
        QVERIFY2(e.message().contains("password") && !e.message().contains(password),
                 qPrintable(e.message()));
    }
}

void TestDbs::clientLibraryIsLoaded() {
    // A copy of the client library named by [DB] library is the one a program without its own
    // link to the client uses.
    Dl_info info{};
    // dladdr gives the file that supplied this test's own isc_attach_database, which is the client
    // library to copy.
    QVERIFY(dladdr(reinterpret_cast<void*>(&isc_attach_database), &info) && info.dli_fname);
    Folder f;
    f.makeDb();
    QVERIFY(QDir().mkpath(f.cur() + "client"));
    const QString copy = f.cur() + "client/libfbclient.so.2";
    // The canonical path resolves symbolic links, so the real library file is copied rather than a
    // link to it.
    QVERIFY(QFile::copy(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalFilePath(), copy));
    f.set("library", copy);
    QProcess peer;
    peer.start(qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/db_peer", {f.dir.path()});
    QVERIFY(peer.waitForStarted());
    // db_peer prints "ready" after it starts, then answers "libs" with the path of the client
    // library it loaded.
    peer.write("libs\n");
    peer.closeWriteChannel();
    QVERIFY(peer.waitForFinished(60000));
    const QList<QByteArray> out = peer.readAllStandardOutput().split('\n');
    QCOMPARE(out.value(0), QByteArray("ready"));
    QCOMPARE(QString::fromLocal8Bit(out.value(1)), copy);
}

void TestDbs::missingTableEndsTheStart() {
    Folder f;
    f.makeDb();
    {
        auto dbs = f.open();
        // The two views depend on positions, so they are dropped first; otherwise the table cannot
        // be dropped.
        for (const char* drop :
             {"drop view \"statsanalysis\"", "drop view \"statsmanual\"", "drop table \"positions\""})
            dbs->genquery.exec(drop);
    }
    Tdbs dbs(f.dir.path());
    try {
        // The start fails naming the missing table, but the connection made before that check
        // stays up.
        dbs.DataModuleCreate();
        QFAIL("started without positions");
    } catch (const VekError& e) {
        QVERIFY2(e.message().contains("positions"), qPrintable(e.message()));
    }
    QVERIFY(dbs.connected());
    QVERIFY(!dbs.positions.isOpen());
    // The view step after it did not run.
    QCOMPARE(dbs.genquery.exec("select 1 from rdb$relations where rdb$relation_name = 'statsanalysis'")
                 .RecordCount(),
             0);
}

void TestDbs::queueCallsAndLookups() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    const int a = addPosition(*dbs, "A");
    const int b = addPosition(*dbs, "B");
    dbs->genquery.exec("update \"positions\" set \"video1\"='a1.mp4', \"video3\"='a3.mp4' where \"aa\"=:a",
                       {a});
    // The refresh puts the new videos into the dataset that vid() reads.
    dbs->positions.Refresh();
    // The arguments are position, index_ and manual; the second call is the only manual one.
    dbs->queue.append_call(a, 0, 0);
    dbs->queue.append_call(b, 1, 1);
    dbs->queue.append_call(a, 0, 0);
    // The next call is the oldest row with no order_id, manual calls first, so b's call comes
    // before both of a's.
    const QString next =
        "select first 1 \"aa\",\"position\",\"order_id\",\"index_\",\"manual\" from \"queue\" "
        "where \"order_id\" is null order by \"manual\" desc, \"aa\" asc";
    QVERIFY(dbs->queue.Open(next));
    QCOMPARE(dbs->queue.integer("position"), b); // the manual call first
    QCOMPARE(dbs->queue.integer("index_"), 1);
    QCOMPARE(dbs->queue.vid(1), QString());
    // Setting order_id marks the row as served, so the next Open skips it.
    dbs->queue.set_order_id(1);
    QCOMPARE(dbs->queue.integer("order_id"), 1);

    QVERIFY(dbs->queue.Open(next));
    QCOMPARE(dbs->queue.integer("position"), a);
    QVERIFY(dbs->queue.value("order_id").isNull());
    QCOMPARE(dbs->queue.value("vid1").toString(), "a1.mp4");
    QCOMPARE(dbs->queue.vid(2), QString());
    QCOMPARE(dbs->queue.vid(3), "a3.mp4");
    // The lookups read the dataset in memory, unsaved edits included.
    dbs->positions.setValue(dbs->positions.find_aa(a), "video2", "a2-new.mp4");
    QCOMPARE(dbs->queue.vid(2), "a2-new.mp4");
    dbs->queue.set_order_id(1);
    QVERIFY(dbs->queue.Open(next));
    dbs->queue.set_order_id(1);

    // With every row served, Open returns false and leaves the queue empty. Reading a field then
    // throws instead of returning null.
    QVERIFY(!dbs->queue.Open(next));
    QVERIFY(dbs->queue.isEmpty());
    QVERIFY_THROWS_EXCEPTION(VekError, dbs->queue.value("aa"));
    QCOMPARE(dbs->genquery.exec("select count(\"aa\") coun from \"queue\" where \"order_id\"=1")
                 .value(0, "coun")
                 .toInt(),
             3);
    // An arrival's delete carries a comment line ended by a lone CR.
    dbs->genquery.exec(QString("-- CUST IN %1\rdelete from \"queue\" where \"index_\"=%1").arg(1));
    QCOMPARE(dbs->genquery.exec("select count(*) from \"queue\"").rows[0][0].toInt(), 2);
}

void TestDbs::webCommandRow() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    // "manual stopped*" is what a new database's command row holds.
    QCOMPARE(dbs->genquerycom.read().value(), "manual stopped*");
    dbs->genquerycom.write("auto started");
    QCOMPARE(dbs->genquerycom.read().value(), "auto started");
    // mark_taken appends an asterisk to the stored text.
    dbs->genquerycom.mark_taken();
    QCOMPARE(dbs->genquerycom.read().value(), "auto started*");
    // Another connection of its own, as each dashboard session has, sees it and writes back.
    Database session;
    // A Database made apart from Tdbs connects on its own; here no library or password is given.
    session.connect(QString(), "SYSDBA", QString(), f.db());
    QCOMPARE(session.genquerycom.read().value(), "auto started*");
    session.genquerycom.write("manual stopped");
    QCOMPARE(dbs->genquerycom.read().value(), "manual stopped");
    dbs->genquery.exec("delete from \"actions\"");
    // With the row deleted, read() returns no value, not an empty string.
    QVERIFY(!dbs->genquerycom.read().has_value());
    dbs->genquerycom.mark_taken();
    // With no row, mark_taken and write change nothing and insert no row, so the count stays 0.
    dbs->genquerycom.write("auto stopped*");
    QCOMPARE(dbs->genquery.exec("select count(*) from \"actions\"").rows[0][0].toInt(), 0);
}

void TestDbs::webCommandPollSeesCommittedWrites() {
    Folder f;
    f.makeDb();
    auto dbs = f.open();
    Database session;
    session.connect(QString(), "SYSDBA", QString(), f.db());
    // Returns the oldest active transaction and the next transaction number from the monitoring
    // table.
    const auto transactions = [&] {
        return dbs->genquery.exec("select mon$oldest_active, mon$next_transaction from mon$database").rows[0];
    };
    const qlonglong before = transactions()[1].toLongLong();
    QCOMPARE(session.genquerycom.poll().value(), "manual stopped*");
    // The poll's transaction stays open but does not hold back the oldest active one.
    for (int i = 0; i < 3; ++i) dbs->genquerycom.write("manual stopped*");
    // Three committed writes later, the oldest active transaction has moved past before+1. The
    // poll's open transaction therefore does not pin it.
    QVERIFY2(transactions()[0].toLongLong() > before + 1, qPrintable(transactions()[0].toString()));
    // Each write of another connection is seen by the next poll, however many polls ran before.
    for (int i = 0; i < 300; ++i) {
        // A write every 100 polls; each poll must return the latest one, e.g. at i = 150 "auto
        // started 100".
        if (i % 100 == 0) dbs->genquerycom.write(QString("auto started %1").arg(i));
        QCOMPARE(session.genquerycom.poll().value(), QString("auto started %1").arg(i - i % 100));
    }
    // A write not yet committed is not seen and does not hold the poll up.
    {
        // The held update is left uncommitted: the poll still returns the last committed text
        // without waiting, then the new one once it commits.
        HeldUpdate held(f.db(), "update \"actions\" set \"title\"='manual started' where \"aa\"=100");
        QCOMPARE(session.genquerycom.poll().value(), "auto started 200");
        held.commit();
        QCOMPARE(session.genquerycom.poll().value(), "manual started");
    }
    // Each emoji is two UTF-16 units, so 25 of them fill the 50-unit limit with 100 bytes of
    // UTF-8.
    const QString wide = QString::fromUtf8("🛒").repeated(25); // 50 characters of four bytes
    dbs->genquerycom.write(wide);
    QCOMPARE(session.genquerycom.poll().value(), wide);
    dbs->genquery.exec("update \"actions\" set \"title\"=NULL");
    // A NULL title polls as an empty string; a missing row polls as no value.
    QCOMPARE(session.genquerycom.poll().value(), QString());
    dbs->genquery.exec("delete from \"actions\"");
    QVERIFY(!session.genquerycom.poll().has_value());
    dbs->genquery.exec("insert into \"actions\" (\"aa\",\"title\") values (100,'auto stopped*')");
    QCOMPARE(session.genquerycom.poll().value(), "auto stopped*");
    // The poll's own transaction leaves the connection's statements and transactions as they were.
    session.genquerycom.write("manual stopped*");
    QCOMPARE(dbs->genquerycom.read().value(), "manual stopped*");
    Database never;
    // A Database that never connected throws on poll.
    QVERIFY_THROWS_EXCEPTION(VekError, never.genquerycom.poll());
}

void TestDbs::concurrentWriteIsAConflict() {
    Folder f;
    f.makeDb();
    Database writer, monitor;
    writer.connect(QString(), "SYSDBA", QString(), f.db());
    monitor.connect(QString(), "SYSDBA", QString(), f.db());
    QVERIFY(writer.is_connected());
    // The held transaction keeps row 100 updated but uncommitted, so the writer's update of the
    // same row has to wait.
    HeldUpdate held(f.db(), "update \"actions\" set \"title\"='auto started*' where \"aa\"=100");
    QString error;
    bool conflict = false;
    // The write runs on its own thread because it blocks until the held transaction ends; conflict
    // and error are read only after join().
    std::thread t([&] {
        try {
            writer.genquerycom.write("manual started");
        } catch (const DbConflictError& e) {
            conflict = true;
            error = e.message();
        } catch (const VekError& e) {
            error = e.message();
        }
    });
    // The write waits for the held transaction; once it ends, the write has met a newer row version.
    QTRY_COMPARE_WITH_TIMEOUT(HeldUpdate::waitingUpdates(monitor), 1, 20000);
    held.commit();
    t.join();
    QVERIFY2(conflict, qPrintable(error));
    // The held update's text stays, so the conflicting write changed nothing.
    QCOMPARE(monitor.genquerycom.read().value(), "auto started*");
    // Run again, the same write goes through.
    writer.genquerycom.write("manual started");
    QCOMPARE(monitor.genquerycom.read().value(), "manual started");
    // Other failures stay plain errors.
    try {
        // A missing table must throw a plain VekError, not DbConflictError.
        writer.genquery.exec("select * from \"nosuchtable\"");
        QFAIL("no error");
    } catch (const DbConflictError&) {
        QFAIL("a missing table is no conflict");
    } catch (const VekError&) {
    }
}

// Runs the tests with a QCoreApplication and no GUI, which gives applicationDirPath() for the
// first test.
QTEST_GUILESS_MAIN(TestDbs)
#include "test_dbs.moc"
