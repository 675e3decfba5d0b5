/*
 * Qt tests of the database creation helpers and of the makedb tool. They check how
 * split_sql_script breaks scripts into statements. They check that create_database_if_missing
 * writes only a missing file and names an unusable folder in its error. They check that makedb
 * defaults to its own folder, and that --replace-view changes "statsmanual" while every table row
 * stays the same. The makedb binary is found through the VEK_BIN_DIR environment variable.
 */
#include "createdb.h"
#include "dbs.h"
#include "errors.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestCreateDb : public QObject {
    Q_OBJECT

private slots:
    // Each row is a script and the statements split_sql_script must return, trimmed and without
    // terminators.
    void splitScript_data();
    void splitScript();
    void createsOnlyWhenMissing();
    void leavesForeignFileAlone();
    void makedbDefaultsToProgramFolder();
    void unusablePathIsAClearError();
    void replaceViewKeepsRows();
};

namespace {

// Every row of the tables, in key order, as text.
QStringList allRows(Database& db) {
    // Lists every row of each table, ordered by its first column, as "table: cell|cell". NULL is
    // written as NULL, so two lists are equal only when no row changed.
    QStringList out;
    for (const char* table : {"positions", "queue", "stats", "actions"}) {
        const QueryResult r = db.genquery.exec(QString("select * from \"%1\" order by 1").arg(table));
        for (const QVariantList& row : r.rows) {
            QStringList cells;
            for (const QVariant& v : row) cells << (v.isNull() ? "NULL" : v.toString());
            out << QString("%1: %2").arg(table, cells.join('|'));
        }
    }
    return out;
}

QProcess::ExitStatus runMakedb(const QStringList& args, QProcess& p) {
    // Waits up to 60 s. exitStatus tells a normal end from a crash only, so callers check exitCode
    // separately.
    p.start(qEnvironmentVariable("VEK_BIN_DIR") + "/makedb", args);
    p.waitForFinished(60000);
    return p.exitStatus();
}

} // namespace

void TestCreateDb::splitScript_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("statements");
    QTest::newRow("plain") << "a;\n b ;" << QStringList{"a", "b"};
    QTest::newRow("no final terminator") << "a; b" << QStringList{"a", "b"};
    // A doubled quote inside '...' belongs to the text, so the semicolons within it do not split.
    QTest::newRow("terminator in text") << "insert 'x;''y';c" << QStringList{"insert 'x;''y'", "c"};
    QTest::newRow("terminator in name") << "select \"a;b\" x;" << QStringList{"select \"a;b\" x"};
    // Line and block comments are dropped together with any ; inside them.
    QTest::newRow("comments") << "-- a; b\nc; /* d; */ e;" << QStringList{"c", "e"};
    // SET TERM switches the terminator to ^, so the trigger body keeps its inner semicolons. It
    // then switches back, and neither SET TERM line is returned as a statement.
    QTest::newRow("set term") << "SET TERM ^ ;\ncreate trigger t as begin x; y; end^\nSET TERM ; ^\nz;"
                              << QStringList{"create trigger t as begin x; y; end", "z"};
}

void TestCreateDb::splitScript() {
    QFETCH(QString, script);
    QFETCH(QStringList, statements);
    QCOMPARE(split_sql_script(script), statements);
}

void TestCreateDb::createsOnlyWhenMissing() {
    QTemporaryDir dir;
    const QString path = dir.filePath("deep/dbs/main.fdb");
    // The missing folders deep/dbs are made on the way. true means the file was created by this
    // call.
    QVERIFY(create_database_if_missing(path));
    QVERIFY(QFile::exists(path));
    const QDateTime stamp = QFileInfo(path).lastModified();
    const qint64 size = QFileInfo(path).size();
    // The second call must leave the file as it was, with the same time stamp and size.
    QVERIFY(!create_database_if_missing(path));
    QCOMPARE(QFileInfo(path).lastModified(), stamp);
    QCOMPARE(QFileInfo(path).size(), size);
    QVERIFY(split_sql_script(schema_script()).size() > 10);
}

void TestCreateDb::leavesForeignFileAlone() {
    QTemporaryDir dir;
    const QString path = dir.filePath("main.fdb");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a database");
    f.close();
    // A file that exists but holds no database still counts as existing: false, and its bytes are
    // kept.
    QVERIFY(!create_database_if_missing(path));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("not a database"));
}

void TestCreateDb::makedbDefaultsToProgramFolder() {
    // A copy of the tool in its own folder, run from elsewhere: it creates <its folder>/dbs/main.fdb.
    QTemporaryDir dir;
    const QString tool = dir.filePath("makedb");
    QVERIFY(QFile::copy(qEnvironmentVariable("VEK_BIN_DIR") + "/makedb", tool));
    QProcess p;
    // Running from another folder shows that the default path follows the executable's folder, not
    // the working directory.
    p.setWorkingDirectory(QDir::tempPath());
    p.start(tool, {});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QFile::exists(dir.filePath("dbs/main.fdb")));
    p.start(tool, {});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    // The second run finds the file and reports that it was left.
    QVERIFY(p.readAllStandardOutput().contains("left as it is"));
}

void TestCreateDb::unusablePathIsAClearError() {
    QTemporaryDir dir;
    // A plain file named "file" stands where the folder of file/dbs/main.fdb would have to be.
    QFile blocker(dir.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath("file/dbs/main.fdb");
    try {
        create_database_if_missing(path);
        QFAIL("no error");
    } catch (const VekError& e) {
        // The error must name the blocking path. QVERIFY2 prints the message when it does not.
        QVERIFY2(e.message().contains(dir.filePath("file")), qPrintable(e.message()));
    }
    QProcess p;
    p.start(qEnvironmentVariable("VEK_BIN_DIR") + "/makedb", {path});
    QVERIFY(p.waitForFinished(60000));
    // makedb turns the VekError into exit code 1 and a "makedb: " line on stderr.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().startsWith("makedb: "));
}

void TestCreateDb::replaceViewKeepsRows() {
    QTemporaryDir dir;
    const QString path = dir.filePath("dbs/main.fdb");
    QVERIFY(create_database_if_missing(path));
    // Sets the view's range as text, from 10:00 to 23:59 of the test day, matching bounds below.
    const QString range = "select rdb$set_context('USER_SESSION', 'statsmanual_from', '2026-03-02 10:00:00'), "
                          "rdb$set_context('USER_SESSION', 'statsmanual_to', '2026-03-02 23:59:00') from rdb$database";
    const QString select = "select * from \"statsmanual\" where \"visit_date\">=:apo and \"visit_date\"<=:ews";
    const QVariantList bounds{QDateTime(QDate(2026, 3, 2), QTime(10, 0)), QDateTime(QDate(2026, 3, 2), QTime(23, 59))};
    QStringList before;
    {
        Database db;
        // Opens the local file embedded as SYSDBA with an empty password.
        db.connect(QString(), "SYSDBA", QString(), path);
        db.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values ('Desk', 1, 5)");
        const QString stat = "insert into \"stats\" (\"created\",\"position\",\"action\") values (:c, 1, :a)";
        // Three visits: 9:00 to 9:05 arrives before the range, 10:30 to 10:34 inside it, and
        // 23:59:20 to 23:59:50 after its 23:59:00 end.
        for (const auto& [time, action] : QList<QPair<QTime, int>>{
                 {QTime(9, 0), 0}, {QTime(9, 5), 1}, {QTime(10, 30), 0}, {QTime(10, 34), 1}, {QTime(23, 59, 20), 0}, {QTime(23, 59, 50), 1}})
            db.genquery.exec(stat, {QDateTime(QDate(2026, 3, 2), time), action});
        db.genquery.exec("insert into \"queue\" (\"position\",\"index_\",\"manual\") values (1, 0, 0)");
        db.genquerycom.write("auto started*");
        // A database made earlier: its view dates every row at 00:00 of its day.
        db.genquery.exec(
            "CREATE OR ALTER VIEW \"statsmanual\" (\"visit_date\", \"position\", \"total_min\", \"average_visit\", "
            "\"total_cust\") AS SELECT CAST(CAST(s.\"created\" AS DATE) AS TIMESTAMP), CAST('Desk' AS VARCHAR(50)), "
            "CAST(0 AS BIGINT), CAST(0 AS DOUBLE PRECISION), CAST(COUNT(*) AS BIGINT) FROM \"stats\" s "
            "WHERE s.\"action\" = 0 GROUP BY 1");
        // The old view dates its day at 00:00, before 10:00, so the select finds no row.
        db.genquery.exec(range);
        QCOMPARE(db.genquery.exec(select, bounds).RecordCount(), 0);
        before = allRows(db);
    }
    // Positions, queue and actions hold one row each, and stats holds six.
    QCOMPARE(before.size(), 1 + 1 + 6 + 1);

    // Two runs show the replacement can be repeated on a database that already has the new view.
    for (int run = 0; run < 2; ++run) {
        QProcess p;
        QCOMPARE(runMakedb({"--replace-view", path}, p), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains("replaced the view"));
    }
    Database db;
    db.connect(QString(), "SYSDBA", QString(), path);
    QCOMPARE(allRows(db), before);
    db.genquery.exec(range);
    const QueryResult r = db.genquery.exec(select, bounds);
    QCOMPARE(r.RecordCount(), 1); // the visit from 10:30; the one at 23:59:20 lies outside
    QCOMPARE(r.value(0, "visit_date").toDateTime(), bounds[0].toDateTime());
    QCOMPARE(r.value(0, "total_cust").toLongLong(), 1LL);
    // 4 is the minutes from 10:30 to 10:34, and 1 counts that single arrival.
    QCOMPARE(r.value(0, "total_min").toLongLong(), 4LL);

    // A missing file is not created, another file is not touched.
    QProcess p;
    // A missing path fails with exit code 1, and no file is created.
    runMakedb({"--replace-view", dir.filePath("none.fdb")}, p);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(!QFile::exists(dir.filePath("none.fdb")));
    QFile other(dir.filePath("notes.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("not a database");
    other.close();
    // A file that is not a database fails too, naming the file in the error, and its bytes stay
    // the same.
    runMakedb({"--replace-view", other.fileName()}, p);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("notes.txt"));
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("not a database"));
}

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TestCreateDb)
#include "test_createdb.moc"
