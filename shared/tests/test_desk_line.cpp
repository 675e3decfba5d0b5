// The desk line: the senders' encoding against the line server's framing and parse.
#include "desk_line.h"

#include <QtTest>

class TestDeskLine : public QObject {
    Q_OBJECT
private slots:
    // What a sender encodes, the server frames back into the same line, whatever the pieces it
    // arrives in, and parses into the desk's title and command.
    void round_trip_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("command");
        QTest::newRow("camera in") << "A|i" << QByteArray("A|i\r\n") << "A" << "i";
        QTest::newRow("switch call") << "Desk 3|o*" << QByteArray("Desk 3|o*\r\n") << "Desk 3" << "o*";
        QTest::newRow("utf-8 title") << QString::fromUtf8("Ταμείο 1|1*") << QByteArray("\xCE\xA4\xCE\xB1\xCE\xBC\xCE\xB5\xCE\xAF\xCE\xBF 1|1*\r\n")
                                     << QString::fromUtf8("Ταμείο 1") << "1*";
        QTest::newRow("umlaut") << QString::fromUtf8("Ä|i") << QByteArray("\xC3\x84|i\r\n") << QString::fromUtf8("Ä") << "i";
        QTest::newRow("no command") << "A" << QByteArray("A\r\n") << "A" << "";
        QTest::newRow("empty command") << "A|" << QByteArray("A|\r\n") << "A" << "";
        QTest::newRow("more fields") << "A|o*|x" << QByteArray("A|o*|x\r\n") << "A" << "o*";
        QTest::newRow("empty title") << "|0*" << QByteArray("|0*\r\n") << "" << "0*";
        QTest::newRow("blanks kept") << " A | i" << QByteArray(" A | i\r\n") << " A " << " i";
        QTest::newRow("empty line") << "" << QByteArray("\r\n") << "" << "";
    }
    void round_trip() {
        QFETCH(QString, line);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, title);
        QFETCH(QString, command);
        QCOMPARE(encode_desk_line(line), bytes);
        const QByteArray wire = encode_desk_line(line) + encode_desk_line("Z|end");
        for (qsizetype chunk : {qsizetype(1), qsizetype(3), wire.size()}) {
            LineFramer framer;
            QStringList got;
            for (qsizetype at = 0; at < wire.size(); at += chunk)
                QVERIFY(framer.feed(wire.constData() + at, std::min(chunk, wire.size() - at), got));
            QCOMPARE(got, (QStringList{line, "Z|end"}));
            QCOMPARE(framer.pending(), 0);
        }
        const DeskLine parsed = parse_desk_line(line);
        QCOMPARE(parsed.title, title);
        QCOMPARE(parsed.command, command);
        // A switch builds the same line from its title and command.
        if (line.count(u'|') == 1) QCOMPARE(desk_line(title, command), line);
    }

    void overlongLineAnyChunking() {
        // 16384 bytes without an LF end the connection, however they arrive; the lines before stay.
        const QByteArray bytes = "A|i\r\n" + QByteArray(16384, 'x') + "\nB|o\n";
        for (qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(4096), bytes.size()}) {
            LineFramer f;
            QStringList got;
            bool ok = true;
            for (qsizetype at = 0; at < bytes.size() && ok; at += chunk)
                ok = f.feed(bytes.constData() + at, std::min(chunk, bytes.size() - at), got);
            QVERIFY(!ok);
            QVERIFY(f.overflowed());
            QCOMPARE(got, QStringList{"A|i"});
        }
    }
};

QTEST_GUILESS_MAIN(TestDeskLine)
#include "test_desk_line.moc"
