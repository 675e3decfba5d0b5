// Colour values, stored passwords and cashiers.csv: the file formats shared by several programs.
#include "cashiers_csv.h"
#include "colors.h"
#include "errors.h"
#include "lamp_colours.h"
#include "password.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

class TestFormats : public QObject {
    Q_OBJECT
private slots:
    // Colour text is either decimal or $ followed by hex, read as a signed 32-bit value and always
    // written back in decimal. For example, $36E328 is 0x36E328 = 3597096, and $FF00000F wraps to
    // -16777201.
    void colour_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("written");
        QTest::newRow("hex green") << "$36E328" << true << "3597096";
        QTest::newRow("hex lower") << "$1111ff" << true << "1118719";
        QTest::newRow("decimal") << "5068102" << true << "5068102";
        QTest::newRow("negative system colour") << "-16777201" << true << "-16777201";
        QTest::newRow("clNone") << "$1FFFFFFF" << true << "536870911";
        QTest::newRow("high byte FF as hex") << "$FF00000F" << true << "-16777201";
        QTest::newRow("bad hex") << "$G1" << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("dollar alone") << "$" << false << "";
        QTest::newRow("blank inside") << "12 3" << false << "";
        // Nine hex digits, or a decimal beyond 32 bits, is refused rather than cut down. A leading
        // plus is refused too.
        QTest::newRow("too long hex") << "$123456789" << false << "";
        QTest::newRow("out of range") << "99999999999" << false << "";
        QTest::newRow("plus sign") << "+5" << false << "";
    }
    void colour_text() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, written);
        // Rejected text must throw ConvertError. Accepted text must survive writing out and
        // reading back unchanged.
        if (!ok) {
            QVERIFY_THROWS_EXCEPTION(ConvertError, colour_from_text(text));
            return;
        }
        const TColor c = colour_from_text(text);
        QCOMPARE(colour_to_text(c), written);
        QCOMPARE(colour_from_text(written), c);
    }
    // The form defaults are written in: Tillmaster and Reelmont write a missing lamp colour so.
    void colour_default_text() {
        const struct {
            TColor colour;
            const char* text;
        } cases[] = {{kCashierBackColour, "$FFFFFF"}, {kCashierOnColour, "$36E328"}, {kCashierOffColour, "$1111FF"},
                     {kCashierCloseColour, "$4D5546"}, {0x10, "$000010"}, {clNone, "$1FFFFFFF"}};
        for (const auto& c : cases) {
            // Hex text is upper-case with at least six digits, so 0x10 becomes $000010, while
            // clNone keeps all eight.
            QCOMPARE(colour_to_hex_text(c.colour), QLatin1String(c.text));
            QCOMPARE(colour_from_text(colour_to_hex_text(c.colour)), c.colour);
        }
    }
    // The low byte is red: $1111FF gives red 255, with green and blue both 0x11 = 17.
    void colour_red_is_low_byte() { QCOMPARE(to_qcolor(colour_from_text("$1111FF")), QColor(255, 17, 17)); }

    void passwords() {
        const QString h1 = password_hash("s3cret π");
        const QString h2 = password_hash("s3cret π");
        QVERIFY(h1.startsWith("$argon2id$"));
        QVERIFY(h1 != h2); // new salt each time
        QVERIFY(password_matches(h1, "s3cret π"));
        QVERIFY(password_matches(h2, "s3cret π"));
        QVERIFY(!password_matches(h1, "s3cret π "));
        QVERIFY(!password_matches(h1, ""));
        // A stored value without the $argon2id$ prefix is compared as plain text, exactly and
        // case-sensitively, with empty matching empty.
        QVERIFY(password_matches("plain", "plain"));
        QVERIFY(!password_matches("plain", "plain "));
        QVERIFY(!password_matches("plain", "Plain"));
        QVERIFY(password_matches("", ""));
        QVERIFY(!password_matches("", "x"));
        QVERIFY(!password_matches("x", ""));
        QVERIFY(!password_matches("$argon2id$garbage", "$argon2id$garbage")); // a broken hash matches nothing
        // An empty password hashes and verifies like any other.
        QVERIFY(password_matches(password_hash(""), ""));
    }

    void csv_round_trip_data() {
        QTest::addColumn<QByteArray>("disk");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("saved");
        // Decoding drops one leading BOM and turns CRLF and lone CR into LF. Encoding always
        // writes a BOM and CRLF, so the saved bytes can differ from the disk bytes, while decoding
        // them again gives the same text.
        const QByteArray bom("\xEF\xBB\xBF");
        QTest::newRow("bom one line") << bom + "A|B|C" << "A|B|C" << bom + "A|B|C";
        QTest::newRow("no bom, final break") << QByteArray("A\r\nB\r\n") << "A\nB\n" << bom + "A\r\nB\r\n";
        QTest::newRow("lf") << QByteArray("A\nB") << "A\nB" << bom + "A\r\nB";
        QTest::newRow("cr") << QByteArray("A\rB") << "A\nB" << bom + "A\r\nB";
        QTest::newRow("bom only") << bom << "" << bom;
        // Empty input decodes to empty text but saves as a bare BOM.
        QTest::newRow("empty") << QByteArray() << "" << bom;
        // Only the first BOM is dropped. The second stays as a U+FEFF character, which encoding
        // writes back as the same three bytes after its own BOM.
        QTest::newRow("two boms") << bom + bom + "A" << QString(QChar(0xFEFF)) + "A" << bom + bom + "A";
        QTest::newRow("greek, emoji, spacers") << bom + "Ταμείο 1|😀\r\nD||\r\n"
                                               << QString::fromUtf8("Ταμείο 1|😀\nD||\n")
                                               << bom + "Ταμείο 1|😀\r\nD||\r\n";
        QTest::newRow("empty lines") << QByteArray("\r\n\r\n") << "\n\n" << bom + "\r\n\r\n";
    }
    void csv_round_trip() {
        QFETCH(QByteArray, disk);
        QFETCH(QString, text);
        QFETCH(QByteArray, saved);
        QCOMPARE(cashiers_csv_decode(disk), text);
        QCOMPARE(cashiers_csv_encode(text), saved);
        QCOMPARE(cashiers_csv_decode(cashiers_csv_encode(text)), text);
    }

    void csv_rows() {
        // Fields split on | with empty ones kept, and the final CRLF ends the last row without
        // adding an empty one.
        const auto rows = cashiers_csv_rows("A|B|C\r\nD||\r\nE|F|G\r\n");
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0], QStringList({"A", "B", "C"}));
        QCOMPARE(rows[1], QStringList({"D", "", ""}));
        QCOMPARE(rows[2], QStringList({"E", "F", "G"}));
        // A blank line between rows counts as a row of its own, while a file holding only a BOM
        // has no rows.
        QCOMPARE(cashiers_csv_rows("A\r\n\r\nB").size(), 3);
        QCOMPARE(cashiers_csv_rows("\xEF\xBB\xBF").size(), 0);
        // Bytes that are not valid UTF-8 each become U+FFFD.
        QCOMPARE(cashiers_csv_rows("\xff\xfe|x")[0][0], QString(QChar(0xFFFD)) + QChar(0xFFFD));
    }

    void csv_files() {
        QTemporaryDir dir;
        const QString path = dir.filePath("cashiers.csv");
        try {
            // Loading a missing file throws FileError, and its message names the path.
            cashiers_csv_load(path);
            QFAIL("a missing file loaded");
        } catch (const FileError& e) {
            QVERIFY(e.message().contains(path));
        }
        cashiers_csv_save(path, "A\nB");
        QCOMPARE(cashiers_csv_load(path), QString("A\nB"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // On disk the file starts with the BOM and uses CRLF, though the text passed in had a bare
        // LF.
        QCOMPARE(f.readAll(), QByteArray("\xEF\xBB\xBF" "A\r\nB"));
        f.close();
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir(dir.path()).mkpath("cashiers.csv/sub")); // a folder in its place
        // With a folder at the path, both save and load throw FileError.
        QVERIFY_THROWS_EXCEPTION(FileError, cashiers_csv_save(path, "A"));
        QVERIFY_THROWS_EXCEPTION(FileError, cashiers_csv_load(path));
    }
};

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFormats)
#include "test_formats.moc"
