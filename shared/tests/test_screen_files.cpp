// The screen files: what Tillmaster's writer puts on disk and what Reelmont's reader makes of it.
#include "screen_files.h"

#include <QStringEncoder>
#include <QtTest>

// Lets DeskCondition be held in a QVariant, the form in which QTest carries its data values.
Q_DECLARE_METATYPE(DeskCondition)

namespace {

// Bytes as another writer might produce them: UTF-16 little-endian, led by a byte order mark that
// the WriteBom flag makes the encoder put before the first text it encodes.
QByteArray utf16le_with_bom(const QString& text) {
    QStringEncoder enc(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    return enc.encode(text);
}

// Turns desks into "title=number" joined by commas, so two lists compare as one string and a
// failure prints readable text; the number is the enum's own value, not the file's, so {"A",
// Calling} gives "A=2" although the file holds "A|1".
QString conditions_text(const QList<DeskConditionLine>& desks) {
    QStringList out;
    for (const DeskConditionLine& d : desks) out << d.title + u'=' + QString::number(int(d.condition));
    return out.join(u',');
}

} // namespace

class TestScreenFiles : public QObject {
    Q_OBJECT
private slots:
    void paths() {
        // The folder is given with its trailing slash; the file goes under camsettings, named by
        // the number, and the string overload must give the same path as the int one.
        QCOMPARE(signal_file_path("/p/", 3), QStringLiteral("/p/camsettings/signal3.tmp"));
        QCOMPARE(signal_file_path("/p/", QStringLiteral("3")), signal_file_path("/p/", 3));
        QCOMPARE(condition_file_path("/p/"), QStringLiteral("/p/camsettings/condition.tmp"));
    }

    // Whatever the writer puts in a signal file, the reader plays.
    void signal_round_trip_data() {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("folder and name") << "/shop/video/a.mp4" << QByteArray("/shop/video/a.mp4\r\n");
        // Leading and trailing blanks survive both writing and reading.
        QTest::newRow("blanks kept") << " /v/a b.mp4 " << QByteArray(" /v/a b.mp4 \r\n");
        QTest::newRow("address") << "http://10.0.0.9/c.mp4" << QByteArray("http://10.0.0.9/c.mp4\r\n");
        // The writer uses the system encoding, so the expected bytes of this row depend on the
        // locale the test runs in.
        QTest::newRow("greek") << QString::fromUtf8("/v/Ταμείο 1.mp4")
                               << QStringEncoder(QStringConverter::System).encode(QString::fromUtf8("/v/Ταμείο 1.mp4")) +
                                      "\r\n";
    }
    void signal_round_trip() {
        QFETCH(QString, clip);
        QFETCH(QByteArray, bytes);
        // The writer adds CR LF and no byte order mark.
        QCOMPARE(encode_signal_file(clip), bytes);
        // Reading the writer's own bytes gives back one complete line equal to the clip.
        const SignalFile f = decode_signal_file(encode_signal_file(clip));
        QVERIFY(!f.blank);
        QVERIFY(f.complete);
        QCOMPARE(f.lines, QStringList{clip});
        QCOMPARE(signal_location(f.lines), clip);
    }

    // Files of other writers: a byte order mark, no final line end, nothing at all.
    void signal_reader_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("location");
        QTest::newRow("empty") << QByteArray() << true << false << "";
        // A byte order mark with nothing after it counts as blank, like an empty file.
        QTest::newRow("utf-8 bom alone") << QByteArray("\xEF\xBB\xBF") << true << false << "";
        // Text without a line end is not blank but incomplete; its location is still read.
        QTest::newRow("no final line end") << QByteArray("/v/b") << false << false << "/v/b";
        QTest::newRow("lf") << QByteArray("/v/b.mp4\n") << false << true << "/v/b.mp4";
        // A lone CR ends a line just as CR LF does.
        QTest::newRow("cr") << QByteArray("/v/b.mp4\r") << false << true << "/v/b.mp4";
        // One empty line is complete and not blank, with an empty location.
        QTest::newRow("empty line") << QByteArray("\r\n") << false << true << "";
        // Two lines come back joined by CR LF as the location.
        QTest::newRow("two lines") << QByteArray("a\r\nb\r\n") << false << true << "a\r\nb";
        QTest::newRow("utf-8 bom") << QByteArray("\xEF\xBB\xBF/v/\xCE\xA9.mp4\r\n") << false << true
                                   << QString::fromUtf8("/v/Ω.mp4");
        QTest::newRow("utf-16") << utf16le_with_bom(QString::fromUtf8("/v/Ω.mp4\r\n")) << false << true
                                << QString::fromUtf8("/v/Ω.mp4");
        // UTF-16 text with no final line end is incomplete, as for single-byte text.
        QTest::newRow("utf-16 cut") << utf16le_with_bom(QString::fromUtf8("/v/Ω")) << false << false
                                    << QString::fromUtf8("/v/Ω");
    }
    void signal_reader() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, blank);
        QFETCH(bool, complete);
        QFETCH(QString, location);
        const SignalFile f = decode_signal_file(bytes);
        QCOMPARE(f.blank, blank);
        QCOMPARE(f.complete, complete);
        QCOMPARE(signal_location(f.lines), location);
    }

    void condition_round_trip() {
        // The " D " title checks that blanks around a title are kept.
        const QList<DeskConditionLine> desks{{"A", DeskCondition::Calling},
                                             {"B", DeskCondition::Busy},
                                             {QString::fromUtf8("Ταμείο 3"), DeskCondition::Closed},
                                             {" D ", DeskCondition::Busy}};
        const QByteArray bytes = encode_condition_file(desks);
        QStringEncoder system(QStringConverter::System);
        // Each desk is "title|number" with CR LF; the file numbers are 1 for calling, 0 for busy
        // and -1 for closed, and titles use the system encoding.
        QCOMPARE(bytes, QByteArray("A|1\r\nB|0\r\n") + system.encode(QString::fromUtf8("Ταμείο 3")) +
                            "|-1\r\n D |0\r\n");
        const ConditionFile f = decode_condition_file(bytes);
        QVERIFY(!f.empty);
        QCOMPARE(f.lines.size(), 4);
        QCOMPARE(conditions_text(f.desks), conditions_text(desks));
        // No desk: an empty file, which tells the players that the service is stopped.
        QCOMPARE(encode_condition_file({}), QByteArray());
        QVERIFY(decode_condition_file(encode_condition_file({})).empty);
    }

    void condition_reader_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("desks"); // title=condition (0 closed, 1 busy, 2 calling)
        // Known numbers map 1, -1, 0 to 2, 0, 1; an empty field, a non-number or a missing field
        // all read as calling (2); only the second field counts, so "G|0|1" is busy.
        QTest::newRow("states") << QByteArray("A|1\r\nB|-1\r\nC|0\r\nD|\r\nE|x|y\r\nF\r\nG|0|1\r\n") << false
                                << "A=2,B=0,C=1,D=2,E=2,F=2,G=1";
        // A last line without a line end is dropped; the lines before it are kept.
        QTest::newRow("cut last line") << QByteArray("B|1\r\nC|0") << false << "B=2";
        // A single cut line gives no desks, yet the file is not empty.
        QTest::newRow("only a cut line") << QByteArray("A|1") << false << "";
        QTest::newRow("cr ends") << QByteArray("A|1\rB|-1\rC|0\r") << false << "A=2,B=0,C=1";
        QTest::newRow("utf-16") << utf16le_with_bom(QString::fromUtf8("A|1\r\nΒ|-1\r\n")) << false
                                << QString::fromUtf8("A=2,Β=0");
        // Only no bytes, or a byte order mark alone, make the file empty.
        QTest::newRow("nothing") << QByteArray() << true << "";
        QTest::newRow("bom alone") << QByteArray("\xEF\xBB\xBF") << true << "";
        // One empty line is a desk with an empty title, read as calling.
        QTest::newRow("an empty line") << QByteArray("\r\n") << false << "=2";
    }
    void condition_reader() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, empty);
        QFETCH(QString, desks);
        const ConditionFile f = decode_condition_file(bytes);
        QCOMPARE(f.empty, empty);
        QCOMPARE(conditions_text(f.desks), desks);
        // Lines and desks stay one to one, whatever was dropped.
        QCOMPARE(f.lines.size(), f.desks.size());
    }
};

QTEST_GUILESS_MAIN(TestScreenFiles)
#include "test_screen_files.moc"
