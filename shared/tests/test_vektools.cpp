/*
 * Checks ini_value and the other vektools helpers against real files in temporary directories,
 * comparing exact bytes wherever a file is written. A last argument of 1 makes ini_value read a
 * key: it returns the stored value, or stores and returns the default when the key is missing. A
 * last argument of 0 writes the value. The expected bytes show the written form: a UTF-8 byte
 * order mark, CRLF line ends, and new keys placed right under their section header. Further tests
 * cover failing paths, file modes, writers in parallel processes, and the small text and
 * conversion helpers.
 */
#include "errors.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {
// An unopenable or missing file reads as an empty array, so a test can compare a file that was
// never created with empty content.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
// A failed open records a test failure but returns only from this helper; the calling test goes
// on.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
// The UTF-8 byte order mark. Every file this suite expects ini_value to have written begins with
// it.
const QByteArray BOM("\xEF\xBB\xBF");
} // namespace

class TestVektools : public QObject {
    Q_OBJECT
private slots:
    void missingFileGetsDefault();
    void missingKeysStackBelowHeader();
    void reads_data();
    void reads();
    void writeReplacesInPlaceWithCallerLetters();
    void otherSectionLeftAlone();
    void escapingRoundTrip();
    void presentKeyNeverWrites();
    void oddFiles_data();
    void oddFiles();
    void fileErrors();
    void rewriteKeepsMode_data();
    void rewriteKeepsMode();
    void concurrentProcessesLoseNoWrite();
    void textRoutines();
    void getField_data();
    void getField();
    void settingsBooleans();
};

// A missing file is created, holding the section header and the key with its default.
void TestVektools::missingFileGetsDefault() {
    QTemporaryDir dir;
    const QString f = dir.filePath("settings.ini");
    QCOMPARE(ini_value(f, "S", "k", "d", 1), QString("d"));
    QCOMPARE(readAll(f), BOM + "[S]\r\nk=d\r\n");
}

// Each new key goes directly below its header, so keys added as a, b, c end up as c, b, a. The
// stray line before the first header and the following section [T] keep their place.
void TestVektools::missingKeysStackBelowHeader() {
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, BOM + "x\r\n[S]\r\n[T]\r\nz=1\r\n");
    for (const char* k : {"a", "b", "c"}) ini_value(f, "S", k, QString(k) + "v", 1);
    QCOMPARE(readAll(f), BOM + "x\r\n[S]\r\nc=cv\r\nb=bv\r\na=av\r\n[T]\r\nz=1\r\n");
}

// Each row is one lookup. "DEF" as expected means the key was not found. Section and key names
// match without regard to ASCII case. A header needs its '[' in the first column, and text after
// ']' is ignored. The key must be followed directly by '='. The value is everything after the
// first '=', blanks included.
void TestVektools::reads_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("lower header, caller capitals") << QByteArray("[general]\r\nk=1\r\n") << "GENERAL" << "k" << "1";
    QTest::newRow("capital header, caller lower") << QByteArray("[GeNeRaL]\r\nk=1\r\n") << "general" << "k" << "1";
    QTest::newRow("key with capital") << QByteArray("[g]\r\nKey=v\r\n") << "g" << "key" << "v";
    QTest::newRow("text after ]") << QByteArray("[g] comment\r\nk=v\r\n") << "g" << "k" << "v";
    QTest::newRow("blank before [") << QByteArray(" [g]\r\nk=v\r\n") << "g" << "k" << "DEF";
    QTest::newRow("blank before =") << QByteArray("[g]\r\nk =v\r\n") << "g" << "k" << "DEF";
    QTest::newRow("blanks kept") << QByteArray("[g]\r\nk=  v  \r\n") << "g" << "k" << "  v  ";
    QTest::newRow("value with =") << QByteArray("[g]\r\nk=a=b=\r\n") << "g" << "k" << "a=b=";
    // "position1" must not satisfy a lookup of "position": the whole name before '=' has to match.
    QTest::newRow("prefix key") << QByteArray("[g]\r\nposition1=x\r\nposition=y\r\n") << "g" << "position" << "y";
    // Only the first [g] section is searched, so k in the second one is not seen.
    QTest::newRow("only first section") << QByteArray("[g]\r\na=1\r\n[g]\r\nk=2\r\n") << "g" << "k" << "DEF";
    QTest::newRow("first duplicate key") << QByteArray("[g]\r\nk=1\r\nk=2\r\n") << "g" << "k" << "1";
    QTest::newRow("empty value") << QByteArray("[g]\r\nk=\r\n") << "g" << "k" << "";
    QTest::newRow("escaped break") << QByteArray("[g]\r\nk=a\\+b\r\n") << "g" << "k" << "a\r\nb";
    QTest::newRow("no BOM, LF ends") << QByteArray("[g]\nk=v\n") << "g" << "k" << "v";
    QTest::newRow("CR ends") << QByteArray("[g]\rk=v\r") << "g" << "k" << "v";
    // Case folding covers ASCII only: a header with a capital accented letter does not match its
    // lowercase form.
    QTest::newRow("accent not folded") << QByteArray("[\xc3\x89t\xc3\xa9]\r\nk=v\r\n") << QString::fromUtf8("\xc3\xa9t\xc3\xa9")
                                      << "k" << "DEF";
    QTest::newRow("accent exact") << QByteArray("[\xc3\xa9t\xc3\xa9]\r\nk=v\r\n") << QString::fromUtf8("\xc3\xa9t\xc3\xa9")
                                  << "k" << "v";
    // A key above every header belongs to no section.
    QTest::newRow("key before first header") << QByteArray("k=0\r\n[g]\r\n") << "g" << "k" << "DEF";
    QTest::newRow("BOM only") << QByteArray(BOM) << "g" << "k" << "DEF";
    // Any line that starts with '[' closes the section, even a bare "[".
    QTest::newRow("section ended by any [") << QByteArray("[g]\r\n[\r\nk=v\r\n") << "g" << "k" << "DEF";
}

void TestVektools::reads() {
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, file);
    QCOMPARE(ini_value(f, section, key, "DEF", 1), expected);
    // A missing key was stored with its default, and is now read back.
    QCOMPARE(ini_value(f, section, key, "OTHER", 1), expected);
}

// Writing replaces only the first matching line and spells the key as the caller gave it. The
// header matches regardless of case. The whole file comes back with a BOM and CRLF ends, and the
// comment line and the later duplicate are kept. A section that does not exist is appended at the
// end with its key.
void TestVektools::writeReplacesInPlaceWithCallerLetters() {
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, "; c\n[g]\nA=1\nKey=2\nKey=3\nB=4\n");
    ini_value(f, "G", "kEY", "new", 0);
    QCOMPARE(readAll(f), BOM + "; c\r\n[g]\r\nA=1\r\nkEY=new\r\nKey=3\r\nB=4\r\n");
    ini_value(f, "other", "x", "1", 0);
    QVERIFY(readAll(f).endsWith("B=4\r\n[other]\r\nx=1\r\n"));
}

// Key k under [a] does not satisfy a lookup in [b]. The default lands under [b], even though [b]
// ends the file.
void TestVektools::otherSectionLeftAlone() {
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, "[a]\r\nk=1\r\n[b]\r\n");
    QCOMPARE(ini_value(f, "b", "k", "d", 1), QString("d"));
    QCOMPARE(readAll(f), BOM + "[a]\r\nk=1\r\n[b]\r\nk=d\r\n");
}

// A CRLF pair is stored as \+ and a lone CR as \^, so a multi-line value stays on one line. The
// second argument of ini_escape picks the direction: 0 encodes, 1 decodes, and any other value (7
// here) returns the text unchanged.
void TestVektools::escapingRoundTrip() {
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    const QString v = "one\r\ntwo\rthree";
    ini_value(f, "g", "k", v, 0);
    QVERIFY(readAll(f).contains("k=one\\+two\\^three\r\n"));
    QCOMPARE(ini_value(f, "g", "k", "", 1), v);
    // In "a\r\n\rb" the CRLF pair is taken first and becomes \+; the CR left over becomes \^.
    QCOMPARE(ini_escape("a\r\n\rb", 0), QString("a\\+\\^b"));
    QCOMPARE(ini_escape("a\\^\\+b", 1), QString("a\r\r\nb"));
    QCOMPARE(ini_escape("a\r\n", 7), QString("a\r\n"));
    // A lone LF has no escape: it ends the line, and the rest is a line of its own.
    ini_value(f, "g", "lf", "x\ny", 0);
    QCOMPARE(ini_value(f, "g", "lf", "", 1), QString("x"));
}

// Reading a key that is present leaves the file byte for byte as it was, without adding a BOM or
// changing LF ends.
void TestVektools::presentKeyNeverWrites() {
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    const QByteArray content("[g]\nk=v\n"); // not in the written form: any rewrite would show
    writeAll(f, content);
    QCOMPARE(ini_value(f, "g", "k", "d", 1), QString("v"));
    QCOMPARE(readAll(f), content);
}

// Each row is a file the reader and writer must get through: empty, BOM only, mixed line ends,
// invalid UTF-8, an embedded NUL, a 1 MiB line, and empty or unterminated headers.
void TestVektools::oddFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("bom only") << BOM;
    QTest::newRow("mixed line ends") << QByteArray("[a]\r\nx=1\ry=2\nz=3\n\r\n");
    QTest::newRow("invalid utf8") << QByteArray("[a]\r\nx=\xff\xfe\xc3\r\n");
    // The explicit length of 12 keeps the bytes after the NUL, which a plain C-string constructor
    // would drop.
    QTest::newRow("nul bytes") << QByteArray("[a]\r\nx=a\0b\r\n", 12);
    QTest::newRow("long line") << QByteArray("[a]\r\nx=") + QByteArray(1 << 20, 'q') + "\r\n";
    QTest::newRow("empty sections") << QByteArray("[a]\r\n[b]\r\n[]\r\n[");
}

// For each odd file, a missing key in [b] is stored with "d", so the second read returns "d"
// rather than "e". A written key in [a] reads back, and after any rewrite the file starts with a
// BOM.
void TestVektools::oddFiles() {
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, file);
    QCOMPARE(ini_value(f, "b", "new", "d", 1), QString("d"));
    QCOMPARE(ini_value(f, "b", "new", "e", 1), QString("d"));
    ini_value(f, "a", "w", "1", 0);
    QCOMPARE(ini_value(f, "a", "w", "0", 1), QString("1"));
    QVERIFY(readAll(f).startsWith(BOM));
}

// A path whose directory does not exist throws FileError and creates no directory. On a read-only
// file, reading a key that is present still works, because nothing needs writing. Writing throws
// FileError and leaves the content untouched.
void TestVektools::fileErrors() {
    QTemporaryDir dir;
    QVERIFY_THROWS_EXCEPTION(FileError, ini_value(dir.filePath("missing/s.ini"), "a", "b", "c", 1));
    QVERIFY(!QFile::exists(dir.filePath("missing")));
    // The read-only case is skipped for root, since root is not held back by permission bits.
    if (geteuid() == 0) QSKIP("root ignores file modes");
    const QString f = dir.filePath("ro.ini");
    writeAll(f, "[a]\r\nk=1\r\n");
    QFile::setPermissions(f, QFileDevice::ReadOwner);
    QCOMPARE(ini_value(f, "a", "k", "d", 1), QString("1"));
    QVERIFY_THROWS_EXCEPTION(FileError, ini_value(f, "a", "k", "2", 0));
    QCOMPARE(readAll(f), QByteArray("[a]\r\nk=1\r\n"));
}

void TestVektools::rewriteKeepsMode_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("0444") << 0444;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0640") << 0640;
    QTest::newRow("0664") << 0664;
}

// The rewritten file keeps the mode of the one it replaces (root may write a read-only one).
void TestVektools::rewriteKeepsMode() {
    QFETCH(int, mode);
    // Modes without the owner write bit can only be rewritten by root, so those rows are skipped
    // for other users.
    if (!(mode & 0200) && geteuid() != 0) QSKIP("only root writes a read-only file");
    QTemporaryDir dir;
    const QString f = dir.filePath("s.ini");
    writeAll(f, "[a]\r\nk=1\r\n");
    const QByteArray path = QFile::encodeName(f);
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    // Keeps the permission and special bits (07777). A failed stat gives -1, which cannot equal
    // any tested mode.
    auto modeOf = [&] {
        struct stat st {};
        return ::stat(path.constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    ini_value(f, "a", "k", "2", 0);
    QCOMPARE(modeOf(), mode);
    // ini_write_batch takes (section, key, value) triples and applies them together. The existing
    // key is replaced and the new section [b] is appended.
    ini_write_batch(f, {{"a", "k", "3"}, {"b", "n", "4"}});
    QCOMPARE(modeOf(), mode);
    QCOMPARE(readAll(f), QByteArray(BOM) + "[a]\r\nk=3\r\n[b]\r\nn=4\r\n");
    // After the rewrites only the settings file and its lock file remain in the directory, so no
    // temporary copy is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), (QStringList{"s.ini", "s.ini.lock"}));
}

// Six helper processes write 40 keys each into one shared file. The helper comes from
// VEK_TEST_BIN_DIR and gets the file, its process number and the key count. Afterwards every key
// pN/kK must hold vN_K, so no write was lost between processes.
void TestVektools::concurrentProcessesLoseNoWrite() {
    QTemporaryDir dir;
    const QString f = dir.filePath("shared.ini");
    const QString helper = qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/ini_writer";
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    const int procs = 6, keys = 40;
    std::vector<std::unique_ptr<QProcess>> ps;
    for (int p = 0; p < procs; ++p) {
        auto proc = std::make_unique<QProcess>();
        proc->start(helper, {f, QString::number(p), QString::number(keys)});
        ps.push_back(std::move(proc));
    }
    for (auto& p : ps) {
        // Each helper gets up to 120 s to finish.
        QVERIFY(p->waitForFinished(120000));
        QCOMPARE(p->exitCode(), 0); // every read along the way found the keys written before it
    }
    for (int p = 0; p < procs; ++p)
        for (int k = 0; k < keys; ++k)
            QCOMPARE(ini_value(f, QString("p%1").arg(p), QString("k%1").arg(k), "missing", 1),
                     QString("v%1_%2").arg(p).arg(k));
}

// make_blanks gives an empty string for any count of 0 or less. is_blank is true only for spaces
// (a tab does not count), and the empty string counts as blank. pad_number pads to the width with
// the fill character but never cuts a longer number: 123456 at width 5 stays whole.
void TestVektools::textRoutines() {
    QCOMPARE(make_blanks(3), QString("   "));
    QCOMPARE(make_blanks(0), QString());
    QCOMPARE(make_blanks(-2), QString());
    QVERIFY(is_blank(""));
    QVERIFY(is_blank("   "));
    QVERIFY(!is_blank(" \t"));
    QVERIFY(!is_blank(" a"));
    QCOMPARE(pad_number(123456, 5, ' '), QString("123456"));
    QCOMPARE(pad_number(-5, 5, ' '), QString("   -5"));
    QCOMPARE(pad_number(-1920, 5, ' '), QString("-1920"));
    QCOMPARE(pad_number(7, 3, '0'), QString("007"));
    QCOMPARE(pad_number(7, 0, '0'), QString("7"));
    // text_between returns the text between the first opening mark and the closing mark after it.
    // The match is case-sensitive, and the result is empty when either mark is empty or no closing
    // mark follows.
    QCOMPARE(text_between("x<a>1</a><a>2</a>", "<a>", "</a>"), QString("1"));
    QCOMPARE(text_between("<a></a>", "<a>", "</a>"), QString());
    QCOMPARE(text_between("</a><a>", "<a>", "</a>"), QString());
    QCOMPARE(text_between("<A>1</A>", "<a>", "</a>"), QString());
    QCOMPARE(text_between("abc", "", "c"), QString());
    QCOMPARE(text_between("abc", "a", ""), QString());
    QCOMPARE(text_between("<In1_alarm>1</In1_alarm>", "<In1_alarm>", "</In1_alarm>"), QString("1"));
}

// get_field counts fields from 1 between '|' separators. An index past the last field, or an empty
// field, gives an empty string, and blanks are not trimmed.
void TestVektools::getField_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a|b| 1") << "a|b|" << 1 << "a";
    QTest::newRow("a|b| 2") << "a|b|" << 2 << "b";
    QTest::newRow("a|b| 3") << "a|b|" << 3 << "";
    QTest::newRow("a|b| 4") << "a|b|" << 4 << "";
    QTest::newRow("|a 1") << "|a" << 1 << "";
    QTest::newRow("|a 2") << "|a" << 2 << "a";
    QTest::newRow("empty 1") << "" << 1 << "";
    QTest::newRow("empty 2") << "" << 2 << "";
    QTest::newRow("no trim") << " A |i " << 2 << "i ";
    QTest::newRow("last field") << "A|i|x" << 3 << "x";
}

void TestVektools::getField() {
    QFETCH(QString, text);
    QFETCH(int, index);
    QFETCH(QString, expected);
    // The index is narrowed to an 8-bit unsigned value before the call.
    QCOMPARE(get_field(text, std::uint8_t(index), '|'), expected);
}

// ini_bool accepts "-1", "1" and "TRUE" as true. Its second argument is used for text it does not
// recognise ("junk" gives true), while a recognised "false" wins over a true default. ini_int
// ignores surrounding blanks and falls back to its default for non-numeric text.
void TestVektools::settingsBooleans() {
    QVERIFY(ini_bool("-1"));
    QVERIFY(ini_bool("1"));
    QVERIFY(!ini_bool("0"));
    QVERIFY(ini_bool("TRUE"));
    QVERIFY(!ini_bool("false", true));
    QVERIFY(ini_bool("junk", true));
    QCOMPARE(ini_int(" 12 "), 12);
    QCOMPARE(ini_int("x", 5), 5);
}

// The suite runs with a QCoreApplication, without a GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestVektools)
#include "test_vektools.moc"
