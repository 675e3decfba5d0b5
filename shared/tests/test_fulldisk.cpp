// The shared writers on a file system that is full: the old file stays byte for byte, the failure
// is raised naming the file, and once there is room again the write goes through.
#include "cashiers_csv.h"
#include "clock.h"
#include "errors.h"
#include "full_disk.h"
#include "logdisk.h"
#include "safefile.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <functional>
#include <sys/stat.h>

namespace {

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// A settings file as a shop keeps it.
QByteArray settings_bytes() {
    QByteArray b("\xEF\xBB\xBF");
    b += "[DB]\r\nlibrary=fbclient\r\nusername=SYSDBA\r\npassword=masterkey\r\npath=dbs/main.fdb\r\n";
    b += "[General]\r\nadmin_pass=$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g\r\n";
    b += "auto_mode=0\r\nserverport=888\r\n[Skyrail]\r\nport=8888\r\n[Viewer]\r\nhorizontal=-1\r\n";
    return b;
}

// The files in a folder, without the filler and the settings routine's lock files: a failed write
// leaves no new file behind.
QStringList files_in(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
    names.removeIf([](const QString& n) { return n.endsWith(QStringLiteral(".lock")); });
    return names;
}

} // namespace

class TestFullDisk : public QObject {
    Q_OBJECT
private slots:
    void writersKeepTheOldFile();
    void newFileStaysMissing();
    void dailyLogLosesAtMostTheNewLines();
    void replaceKeepsModeAndFollowsLinks();
};

// Each case seeds the file with its old bytes and fills the disk. It runs the writer expecting a
// FileError that names the file and the ENOSPC text, then checks that the bytes and the folder
// listing are unchanged. Finally it releases the disk and reruns the same writer against
// expectedAfter.
void TestFullDisk::writersKeepTheOldFile() {
    struct Case {
        const char* name;
        QString file;
        QByteArray old;
        // The writer under test, given the full path of the seeded file; it may hold QCOMPARE
        // checks of its own, as the default write-back case does.
        std::function<void(const QString&)> write;
        QByteArray expectedAfter; // what the file holds once the write went through with room
    };
    const QString csvText = QStringLiteral("A|B||C\r\nD|E");
    QByteArray csvOld("\xEF\xBB\xBF" "X|Y\r\n");
    // The cashiers case takes its expected bytes from cashiers_csv_encode, so it compares against
    // the encoder's output rather than a literal.
    const QList<Case> cases = {
        {"ini_value write", QStringLiteral("settings.ini"), settings_bytes(),
         [](const QString& f) {
             ini_write(f, QStringLiteral("General"), QStringLiteral("auto_mode"), QStringLiteral("-1"));
         },
         QByteArray(settings_bytes()).replace("auto_mode=0", "auto_mode=-1")},
        {"ini_value default write-back", QStringLiteral("settings.ini"), settings_bytes(),
         [](const QString& f) {
             // A read of a missing key with a default counts as a write here, because the default
             // is written back: with room, full_screen=0 lands right after the [Viewer] header.
             QCOMPARE(ini_read(f, QStringLiteral("Viewer"), QStringLiteral("full_screen"), QStringLiteral("0")),
                      QStringLiteral("0"));
         },
         QByteArray(settings_bytes()).replace("[Viewer]\r\n", "[Viewer]\r\nfull_screen=0\r\n")},
        {"ini_write_batch", QStringLiteral("settings.ini"), settings_bytes(),
         [](const QString& f) {
             // Both values change in one write: the expected result carries both replacements, and
             // on a full disk the file must still hold neither.
             ini_write_batch(f, {{QStringLiteral("General"), QStringLiteral("serverport"), QStringLiteral("889")},
                                 {QStringLiteral("Skyrail"), QStringLiteral("port"), QStringLiteral("8080")}});
         },
         QByteArray(settings_bytes()).replace("serverport=888", "serverport=889").replace("port=8888", "port=8080")},
        {"controller.ini", QStringLiteral("controller.ini"),
         QByteArray("\xEF\xBB\xBF[controller]\r\ncashier=CASHIER 3\r\nserver_ip=10.0.0.5\r\nserver_port=888\r\n"),
         [](const QString& f) {
             ini_write(f, QStringLiteral("controller"), QStringLiteral("cashier"), QStringLiteral("CASHIER 4"));
         },
         QByteArray("\xEF\xBB\xBF[controller]\r\ncashier=CASHIER 4\r\nserver_ip=10.0.0.5\r\nserver_port=888\r\n")},
        {"cashiers.csv", QStringLiteral("cashiers.csv"), csvOld,
         [&](const QString& f) { cashiers_csv_save(f, csvText); }, cashiers_csv_encode(csvText)},
    };
    for (const Case& c : cases) {
        // Each case gets its own FullDisk; a non-empty skipReason means the full file system could
        // not be set up, and then the whole test is skipped.
        FullDisk disk;
        if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
        // path() is joined without a separator, so it is expected to end in one.
        const QString file = disk.path() + c.file;
        QVERIFY(write_all(file, c.old));
        // The old file is written before filling, so it already owns its blocks when fill() takes
        // the rest.
        QVERIFY2(disk.fill(), c.name);

        QString error;
        // error stays empty if the writer does not throw, and the checks below then fail with the
        // case name in the message.
        try {
            c.write(file);
        } catch (const FileError& e) {
            error = e.message();
        }
        QVERIFY2(error.contains(file), qPrintable(QStringLiteral("%1: %2").arg(c.name, error)));
        // The message must carry the system text for ENOSPC as well as the path.
        QVERIFY2(error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(error));
        QVERIFY2(read_all(file) == c.old, c.name);
        // Exactly one name may remain in the folder: no temporary or partial file next to the
        // target.
        QCOMPARE(files_in(disk.path()), QStringList{c.file});

        // After release the writer runs outside any try, so a throw now fails the test.
        disk.release();
        c.write(file);
        QVERIFY2(read_all(file) == c.expectedAfter, c.name);
        QCOMPARE(files_in(disk.path()), QStringList{c.file});
    }
}

void TestFullDisk::newFileStaysMissing() {
    FullDisk disk;
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    QVERIFY(disk.fill());
    const QString file = disk.path() + QStringLiteral("signal1.tmp");
    QString why;
    // try_replace_file reports failure by its return value and puts only the ENOSPC text, without
    // the path, into why instead of throwing.
    QVERIFY(!try_replace_file(file, QByteArray(100, 'x'), &why));
    QCOMPARE(why, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    // The target did not exist before the call and must still not exist.
    QVERIFY(files_in(disk.path()).isEmpty());
    // An empty content takes no block: it goes in place even now.
    QVERIFY(try_replace_file(file, QByteArray(), &why));
    QCOMPARE(QFileInfo(file).size(), 0);
}

void TestFullDisk::dailyLogLosesAtMostTheNewLines() {
    FullDisk disk;
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    ManualClock clock;
    auto make = [&] {
        auto log = std::make_unique<TLogDisk>(clock);
        log->setFileNameFormat(TLogDisk::ffAppNameDateFormat);
        log->Active = true;
        log->exeName = QStringLiteral("tillmaster");
        log->folder = disk.path();
        return log;
    };
    const QString dashes(65, u'-');
    // The day's file so far fills its last block exactly: the next line needs a block of its own.
    const QByteArray tail = (dashes + QStringLiteral("\r\n")).toLatin1();
    QByteArray old = "Application:tillmaster\r\n";
    // Worked: the header line is 24 bytes, so the filler is 4096 - 24 - 2 - 67 = 4003 x's,
    // followed by CRLF and tail, for exactly 4096 bytes.
    old += QByteArray(4096 - old.size() - 2 - tail.size(), 'x') + "\r\n" + tail;
    QCOMPARE(old.size(), 4096);

    auto log = make();
    const QString file = disk.path() + TLogDisk::file_name(TLogDisk::ffAppNameDateFormat, clock.currentDateTime(),
                                                           QStringLiteral("tillmaster"), QString(), 0);
    QVERIFY(write_all(file, old));
    // loaded() takes up the existing day file without writing to it, as the next compare checks.
    log->loaded();
    QCOMPARE(read_all(file), old);
    QVERIFY(disk.fill());
    QString error;
    try {
        // finish() appends the closing dashes line, which needs a new block on the full disk and
        // so must throw a FileError naming the file.
        log->finish();
    } catch (const FileError& e) {
        error = e.message();
    }
    QVERIFY2(error.contains(file), qPrintable(error));
    // The file keeps exactly its 4096 bytes, with no partial closing line.
    QCOMPARE(read_all(file), old);

    // With room again, the next run appends its closing line to what the file held.
    disk.release();
    // A fresh component loads the file as it stands instead of reusing the one that failed.
    log = make();
    log->loaded();
    log->finish();
    // Only one tail is added: the closing line of the failed run is lost, not carried over.
    QCOMPARE(read_all(file), old + tail);
}

// real.ini gets mode 0640 and is reached through a symlink. Replacing through the link must write
// the target, keep the link, keep the mode and leave only the two names.
void TestFullDisk::replaceKeepsModeAndFollowsLinks() {
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real.ini"));
    const QString link = dir.filePath(QStringLiteral("settings.ini"));
    QVERIFY(write_all(real, "old"));
    // ReadOwner, WriteOwner and ReadGroup together make mode 0640, which is compared below.
    QVERIFY(QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(QFile::link(real, link));
    replace_file(link, "new");
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(read_all(real), QByteArray("new"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(real).constData(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type bits.
    QCOMPARE(int(st.st_mode & 07777), 0640);
    // Two entries, the real file and the link: the replace left no temporary file behind.
    QCOMPARE(files_in(dir.path()).size(), 2);
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "test_fulldisk.moc"
