/*
 * Tests TLogDisk, the daily log file component, with a ManualClock so dates and times are fixed.
 * init gives each test a fresh temporary folder and points APPDATA into it, so the log folder is
 * built below that folder. A configured component opens or creates the run's file and reads its
 * lines in loaded(), appends during the run with add_line, and writes the closing dashes line and
 * prunes old files in finish(). The tests compare the exact bytes on disk after each step, and
 * check the static helpers log_directory and file_name against fixed inputs.
 */
#include "clock.h"
#include "logdisk.h"
#include "platform/runtime.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders first, so a file can be planted in the log folder before any
// component has made it.
void write_all(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// 65 minus signs: the line that ends a header and closes each run.
const QString dashes(65, u'-');

} // namespace

class TestLogDisk : public QObject {
    Q_OBJECT
private slots:
    void init();
    void folderAndName();
    void fileNames_data();
    void fileNames();
    void setterSideEffects();
    void firstAndSecondRunOfADay();
    void runPastMidnightEndsInItsStartFile();
    void pruningKeepsTheNewestAndSparesItsOwn();
    void byteOrderMarksKeepTheirEncoding_data();
    void byteOrderMarksKeepTheirEncoding();
    void ignoreHeaderAndInactive();
    void folderThatCannotBeMadeRaises();
    void linesOfTheRunAppended();

private:
    // A component with Tillmaster's settings on the folder of the test.
    std::unique_ptr<TLogDisk> make(ManualClock& clock) {
        auto log = std::make_unique<TLogDisk>(clock);
        log->setFileNameFormat(TLogDisk::ffAppNameDateFormat);
        log->setFileSavePath(TLogDisk::spLogDirectory);
        log->Active = true;
        log->exeName = QStringLiteral("tillmaster");
        // exeFolder appears in the header's Path line with a trailing slash added.
        log->exeFolder = QStringLiteral("/opt/vek");
        log->title = QStringLiteral("Tillmaster - Vek systems");
        return log;
    }
    QString logFolder() const { return appdata_ + QStringLiteral("/Vek systems/Logs/Tillmaster/Veksystems/"); }
    std::unique_ptr<QTemporaryDir> dir_;
    QString appdata_;
};

void TestLogDisk::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    appdata_ = dir_->filePath(QStringLiteral("appdata"));
    // The log folder is expected below APPDATA, which is pointed at the new temporary folder
    // before each test.
    qputenv("APPDATA", appdata_.toUtf8());
}

void TestLogDisk::folderAndName() {
    ManualClock clock;
    auto log = make(clock);
    log->loaded();
    // With the app-name-date format, the clock's default day gives year_month_day_exe.log in the
    // log folder.
    QCOMPARE(log->LogFileName(), logFolder() + QStringLiteral("2024_03_07_tillmaster.log"));
    QCOMPARE(log->LogPath(), logFolder());
    // Two worked folders: the title One/Two-x  y z w v gives One_Twox/yzw/, and an empty title
    // still gives two empty levels, ending in three slashes.
    QCOMPARE(TLogDisk::log_directory(QStringLiteral("/a"), QStringLiteral("One/Two-x  y z w v")),
             QStringLiteral("/a/Vek systems/Logs/One_Twox/yzw/"));
    QCOMPARE(TLogDisk::log_directory(QStringLiteral("/a"), QString()), QStringLiteral("/a/Vek systems/Logs///"));
}

void TestLogDisk::fileNames_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("instance");
    QTest::addColumn<QString>("name");
    const QString t = QStringLiteral("Tillmaster - Vek systems");
    // Worked: 14:05:09 on 7 March 2024 gives 2024_03_07_14_05_09, and a non-zero instance is
    // appended directly, giving ..._092.
    QTest::newRow("date time") << 0 << "tillmaster" << t << 0 << "2024_03_07_14_05_09.log";
    QTest::newRow("date time, instance 2") << 0 << "tillmaster" << t << 2 << "2024_03_07_14_05_092.log";
    // The app name format keeps the exe name's case and drops its extension; a name without a dot
    // is used whole.
    QTest::newRow("app name") << 1 << "Tillmaster.exe" << t << 0 << "Tillmaster.log";
    QTest::newRow("app name, no dot") << 1 << "tillmaster" << t << 0 << "tillmaster.log";
    QTest::newRow("date") << 2 << "tillmaster" << t << 0 << "2024_03_07.log";
    QTest::newRow("app name date") << 3 << "Tillmaster.exe" << t << 0 << "2024_03_07_Tillmaster.log";
    // Title format: blanks and the minus go and an underscore follows. A dot cuts the title only
    // when no slash follows it, so a.b/c keeps its dot and turns the slash into an underscore.
    QTest::newRow("app title") << 4 << "tillmaster" << t << 0 << "2024_03_07_TillmasterVeksystems_.log";
    QTest::newRow("app title with dot") << 4 << "x" << "My RUVO app.v2" << 0 << "2024_03_07_Myapp.log";
    QTest::newRow("app title, dot before a slash") << 4 << "x" << "a.b/c" << 0 << "2024_03_07_a.b_c_.log";
}

void TestLogDisk::fileNames() {
    QFETCH(int, format);
    QFETCH(QString, exe);
    QFETCH(QString, title);
    QFETCH(int, instance);
    QFETCH(QString, name);
    const QDateTime now(QDate(2024, 3, 7), QTime(14, 5, 9));
    QCOMPARE(TLogDisk::file_name(TLogDisk::TFileNameFormat(format), now, exe, title, instance), name);
}

void TestLogDisk::setterSideEffects() {
    ManualClock clock;
    TLogDisk log(clock);
    // The defaults are date-time names in the log directory.
    QCOMPARE(log.FileNameFormat(), TLogDisk::ffDateTimeFormat);
    QCOMPARE(log.FileSavePath(), TLogDisk::spLogDirectory);
    log.MaxLogFiles = 4;
    // Date-based formats keep MaxLogFiles.
    log.setFileNameFormat(TLogDisk::ffDateFormat);
    log.setFileSavePath(TLogDisk::spLogDirectory);
    QCOMPARE(log.MaxLogFiles, 4);
    // The app name format, which yields one fixed name, resets MaxLogFiles to 0, as does saving to
    // the application directory.
    log.setFileNameFormat(TLogDisk::ffAppNameFormat);
    QCOMPARE(log.MaxLogFiles, 0);
    log.MaxLogFiles = 4;
    log.setFileSavePath(TLogDisk::spAppDirectory);
    QCOMPARE(log.MaxLogFiles, 0);
}

void TestLogDisk::firstAndSecondRunOfADay() {
    ManualClock clock;
    const QString user = QStringLiteral("UserName:");
    {
        auto log = make(clock);
        log->loaded();
        // The first run of a day writes a five-line header at load, joined by CRLF with a CRLF at
        // the end.
        const QStringList header = log->lines();
        QCOMPARE(header.size(), 5);
        QCOMPARE(header[0], QStringLiteral("Application:tillmaster"));
        QCOMPARE(header[1], QStringLiteral("Path:/opt/vek/"));
        QVERIFY(header[2].startsWith(user));
        QVERIFY(header[3].startsWith(QStringLiteral("ComputerName:")));
        QCOMPARE(header[4], dashes);
        QCOMPARE(read_all(log->LogFileName()), (header.join("\r\n") + "\r\n").toUtf8());
        log->finish();
    }
    // One hour later on the same day, a second component takes up the same file.
    clock.advance(3600 * 1000);
    auto log = make(clock);
    int saves = 0;
    log->OnSaveEvent = [&](TLogDisk&) { ++saves; };
    log->loaded();
    QCOMPARE(saves, 0); // the day's file is taken up, nothing written
    // The six lines are the first run's header plus its closing dashes.
    QCOMPARE(log->lines().size(), 6);
    log->finish();
    // OnSaveEvent fires once, on finish.
    QCOMPARE(saves, 1);
    const QByteArray bytes = read_all(log->LogFileName());
    QCOMPARE(bytes.count("Application:"), 1);
    // Only one header, and three dashes lines at the end: the header's, the first run's close and
    // the second run's close.
    QVERIFY(bytes.endsWith((dashes + "\r\n" + dashes + "\r\n" + dashes + "\r\n").toUtf8()));
}

void TestLogDisk::runPastMidnightEndsInItsStartFile() {
    // Starts two minutes before midnight on 7 March.
    ManualClock clock(QDateTime(QDate(2024, 3, 7), QTime(23, 59)));
    auto log = make(clock);
    log->loaded();
    clock.advance(2 * 60 * 1000); // 00:01 on the 8th
    log->finish();
    const QString seventh = logFolder() + QStringLiteral("2024_03_07_tillmaster.log");
    // Two dashes lines, the header's and the close, both in the file of the day the run began.
    QCOMPARE(read_all(seventh).count(dashes.toUtf8() + "\r\n"), 2);
    QVERIFY(!QFile::exists(logFolder() + QStringLiteral("2024_03_08_tillmaster.log")));

    // A component made after midnight starts the file of the 8th with a fresh header.
    auto next = make(clock);
    next->loaded();
    QCOMPARE(next->LogFileName(), logFolder() + QStringLiteral("2024_03_08_tillmaster.log"));
    QVERIFY(read_all(next->LogFileName()).startsWith("Application:tillmaster\r\n"));
}

void TestLogDisk::pruningKeepsTheNewestAndSparesItsOwn() {
    ManualClock clock;
    // Five runs on consecutive days from 7 March, each allowing three files; the files of the 7th
    // and 8th are pruned.
    for (int day = 0; day < 5; ++day) {
        auto log = make(clock);
        log->MaxLogFiles = 3;
        log->loaded();
        log->finish();
        clock.advance(24LL * 3600 * 1000);
    }
    QStringList left = QDir(logFolder()).entryList({"*.log"}, QDir::Files, QDir::Name);
    QCOMPARE(left, (QStringList{"2024_03_09_tillmaster.log", "2024_03_10_tillmaster.log", "2024_03_11_tillmaster.log"}));

    // A run whose own name sorts first keeps its file; only older others go.
    write_all(logFolder() + "zz_other.log", "x");
    // The clock is set years back, so this run's file sorts first by name.
    ManualClock early(QDateTime(QDate(2020, 1, 1), QTime(8, 0)));
    auto log = make(early);
    log->MaxLogFiles = 2;
    log->loaded();
    log->finish();
    left = QDir(logFolder()).entryList({"*.log"}, QDir::Files, QDir::Name);
    // Four other files existed; the run's own file counts toward the two kept, so only the last
    // other file by name, zz_other.log, stays.
    QCOMPARE(left, (QStringList{"2020_01_01_tillmaster.log", "zz_other.log"}));
}

void TestLogDisk::byteOrderMarksKeepTheirEncoding_data() {
    QTest::addColumn<int>("encoding");
    QTest::newRow("utf-8") << int(QStringConverter::Utf8);
    QTest::newRow("utf-16 le") << int(QStringConverter::Utf16LE);
    QTest::newRow("utf-16 be") << int(QStringConverter::Utf16BE);
}

void TestLogDisk::byteOrderMarksKeepTheirEncoding() {
    QFETCH(int, encoding);
    const auto enc = QStringConverter::Encoding(encoding);
    const QString path = logFolder() + QStringLiteral("2024_03_07_tillmaster.log");
    QStringEncoder encode(enc, QStringConverter::Flag::WriteBom);
    // The file is planted with a byte order mark in the row's encoding before loading.
    write_all(path, encode(QStringLiteral("Ένα\r\nzwei\r\n")));
    ManualClock clock;
    auto log = make(clock);
    log->loaded();
    // Lines are decoded by the byte order mark, Greek letters included.
    QCOMPARE(log->lines(), (QStringList{QStringLiteral("Ένα"), QStringLiteral("zwei")}));
    log->finish();
    QStringEncoder again(enc, QStringConverter::Flag::WriteBom);
    // The close is written in the same encoding after the existing bytes, with a single mark at
    // the start, which is what one encoder over the whole text produces.
    QCOMPARE(read_all(path), QByteArray(again(QStringLiteral("Ένα\r\nzwei\r\n") + dashes + "\r\n")));
}

void TestLogDisk::ignoreHeaderAndInactive() {
    ManualClock clock;
    {
        auto log = make(clock);
        // IgnoreHeader: the file is created but stays empty, and finish adds no dashes either.
        log->IgnoreHeader = true;
        log->loaded();
        QCOMPARE(read_all(log->LogFileName()), QByteArray());
        QVERIFY(QFile::exists(log->LogFileName()));
        log->finish();
        QCOMPARE(read_all(log->LogFileName()), QByteArray());
    }
    // Inactive: the day's file is read, nothing is written.
    const QString path = logFolder() + QStringLiteral("2024_03_07_tillmaster.log");
    write_all(path, "kept\r\n");
    auto log = make(clock);
    log->Active = false;
    log->loaded();
    QCOMPARE(log->lines(), QStringList{"kept"});
    log->finish();
    // finish leaves the bytes of the inactive run unchanged.
    QCOMPARE(read_all(path), QByteArray("kept\r\n"));
    // A component never loaded has no file and writes nothing.
    TLogDisk bare(clock);
    bare.Active = true;
    bare.finish();
    // LogFileName stays empty until loaded().
    QVERIFY(bare.LogFileName().isEmpty());
}

void TestLogDisk::folderThatCannotBeMadeRaises() {
    // A plain file takes the name of the first folder level below APPDATA, so making the log
    // folder fails and loaded() must throw.
    write_all(appdata_ + "/Vek systems", "a file where the folder should be");
    ManualClock clock;
    auto log = make(clock);
    QVERIFY_THROWS_EXCEPTION(std::exception, log->loaded());
}

// A line of the run goes to the file at once, after what it held and with the time of day; the
// file's own bytes before it stay as they were, and the end of the run keeps it.
void TestLogDisk::linesOfTheRunAppended() {
    ManualClock clock(QDateTime(QDate(2024, 3, 7), QTime(9, 15, 30)));
    auto log = make(clock);
    log->loaded();
    const QByteArray before = read_all(log->LogFileName());
    // Each line is written at once, prefixed with the clock's time of day as HH:MM:SS and a blank,
    // and ended with CRLF.
    log->add_line(QStringLiteral("Reelmont of screen 2 has ended; started again"));
    // 2000 ms later, so the second line reads 09:15:32.
    clock.advance(2000);
    log->add_line(QStringLiteral("Reelmont of screen 2 runs again"));
    const QByteArray after = read_all(log->LogFileName());
    QVERIFY(after.startsWith(before));
    QCOMPARE(after.mid(before.size()), QByteArray("09:15:30 Reelmont of screen 2 has ended; started again\r\n"
                                                  "09:15:32 Reelmont of screen 2 runs again\r\n"));
    log->finish();
    log->add_line(QStringLiteral("after the end")); // the run's file is closed: nothing more
    const QByteArray end = read_all(log->LogFileName());
    QVERIFY(end.startsWith(after));
    // The end still closes with the dashes line after the run's lines.
    QVERIFY(end.endsWith((dashes + "\r\n").toUtf8()));
    QVERIFY(!end.contains("after the end"));
}

QTEST_GUILESS_MAIN(TestLogDisk)
#include "test_logdisk.moc"
