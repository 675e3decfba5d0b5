#include "createdb.h"
#include "errors.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestCreateDb : public QObject {
    Q_OBJECT

private slots:
    void splitScript_data();
    void splitScript();
    void createsOnlyWhenMissing();
    void leavesForeignFileAlone();
    void makedbDefaultsToProgramFolder();
    void unusablePathIsAClearError();
};

void TestCreateDb::splitScript_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("statements");
    QTest::newRow("plain") << "a;\n b ;" << QStringList{"a", "b"};
    QTest::newRow("no final terminator") << "a; b" << QStringList{"a", "b"};
    QTest::newRow("terminator in text") << "insert 'x;''y';c" << QStringList{"insert 'x;''y'", "c"};
    QTest::newRow("terminator in name") << "select \"a;b\" x;" << QStringList{"select \"a;b\" x"};
    QTest::newRow("comments") << "-- a; b\nc; /* d; */ e;" << QStringList{"c", "e"};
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
    QVERIFY(create_database_if_missing(path));
    QVERIFY(QFile::exists(path));
    const QDateTime stamp = QFileInfo(path).lastModified();
    const qint64 size = QFileInfo(path).size();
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
    p.setWorkingDirectory(QDir::tempPath());
    p.start(tool, {});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QFile::exists(dir.filePath("dbs/main.fdb")));
    p.start(tool, {});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().contains("left as it is"));
}

void TestCreateDb::unusablePathIsAClearError() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath("file/dbs/main.fdb");
    try {
        create_database_if_missing(path);
        QFAIL("no error");
    } catch (const VekError& e) {
        QVERIFY2(e.message().contains(dir.filePath("file")), qPrintable(e.message()));
    }
    QProcess p;
    p.start(qEnvironmentVariable("VEK_BIN_DIR") + "/makedb", {path});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().startsWith("makedb: "));
}

QTEST_GUILESS_MAIN(TestCreateDb)
#include "test_createdb.moc"
