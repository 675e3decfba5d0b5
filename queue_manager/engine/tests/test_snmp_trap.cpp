// Trap decoding and acceptance on datagrams that Debian's snmptrap really sends over UDP.
#include "iomodule_standin.h"
#include "snmp_tool.h"
#include "snmp_trap.h"

#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

class TestSnmpTrap : public QObject {
    Q_OBJECT
    SnmpTool tool;
    QUdpSocket sock;
    // Zero until initTestCase binds. Binding to port 0 lets the system pick a free port, which is
    // then read back into this field.
    quint16 port = 0;

    // The next datagram that reaches the socket.
    QByteArray next() {
        // Waits at most once, for 3 seconds. On a timeout the second check returns an empty array,
        // which callers treat as "nothing arrived".
        if (!sock.hasPendingDatagrams()) sock.waitForReadyRead(3000);
        if (!sock.hasPendingDatagrams()) return {};
        // The buffer is sized from pendingDatagramSize, so the whole datagram is read in one call
        // and nothing is cut off.
        QByteArray d(qsizetype(sock.pendingDatagramSize()), 0);
        sock.readDatagram(d.data(), d.size());
        return d;
    }
    QByteArray real_trap() {
        if (!tool.trap_v1(port, QStringLiteral("public"), QStringLiteral("127.0.0.5"),
                          {QStringLiteral("1.3.6.1.4.1.17095.3.2.0"), QStringLiteral("i"), QStringLiteral("0"),
                           QStringLiteral("1.3.6.1.4.1.17095.3.3.0"), QStringLiteral("s"), QStringLiteral("1")}))
            return {};
        return next();
    }

private slots:
    void initTestCase() {
        // QSKIP in initTestCase skips every test in the class, including the ones that never call
        // snmptrap.
        if (!SnmpTool::available()) QSKIP("snmptrap (Debian's snmp package) is not installed");
        QVERIFY(sock.bind(QHostAddress::LocalHost, 0));
        port = sock.localPort();
    }

    void trapFields() {
        const QByteArray d = real_trap();
        QVERIFY2(!d.isEmpty(), qPrintable(tool.error));
        Trap t;
        // The community passed here must equal the one snmptrap was given, or the verdict is not
        // Kept.
        QCOMPARE(decode_trap(d, "public", &t), TrapVerdict::Kept);
        QCOMPARE(t.agent_address, QStringLiteral("127.0.0.5"));
        QCOMPARE(t.community, QByteArray("public"));
        QCOMPARE(t.enterprise, QStringLiteral("1.3.6.1.4.1.17095"));
        // Generic trap 6 is the SNMPv1 enterpriseSpecific value, the case in which specific_trap
        // carries the trap's own number.
        QCOMPARE(t.generic_trap, 6);
        QCOMPARE(t.specific_trap, 1);
        QCOMPARE(t.bindings.size(), 2);
        QCOMPARE(t.bindings[0].oid, QStringLiteral("1.3.6.1.4.1.17095.3.2.0"));
        QCOMPARE(t.bindings[0].value, QStringLiteral("0"));
        // type is the binding's ASN.1 tag as the decoder reports it: 2 for INTEGER and 4 for OCTET
        // STRING, matching the values rows.
        QCOMPARE(t.bindings[0].type, 2);
        QCOMPARE(t.bindings[1].oid, QStringLiteral("1.3.6.1.4.1.17095.3.3.0"));
        QCOMPARE(t.bindings[1].value, QStringLiteral("1"));
        QCOMPARE(t.bindings[1].type, 4);
    }

    // Each row holds snmptrap's type letter, the text given to it, the text the decoded binding
    // must show, and the expected tag. The 4294967295 and 18446744073709551615 rows are 2^32−1 and
    // 2^64−1, so an unsigned value must not be read as signed or cut short.
    void values_data() {
        QTest::addColumn<QString>("letter");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("INTEGER 0") << "i" << "0" << "0" << 2;
        QTest::newRow("INTEGER negative") << "i" << "-5" << "-5" << 2;
        QTest::newRow("OCTET STRING 0") << "s" << "0" << "0" << 4;
        QTest::newRow("OCTET STRING empty") << "s" << "" << "" << 4;
        QTest::newRow("OCTET STRING non-ASCII") << "s" << "é" << "é" << 4;
        // Hex 30 0a 31 are the bytes '0', newline and '1'. The decoded text keeps the newline as
        // it is, and cleaning it up is left to loggable_value.
        QTest::newRow("OCTET STRING control bytes") << "x" << "300a31" << "0\n1" << 4;
        QTest::newRow("Gauge") << "u" << "4294967295" << "4294967295" << 66;
        QTest::newRow("Counter") << "c" << "4294967295" << "4294967295" << 65;
        QTest::newRow("TimeTicks") << "t" << "77" << "77" << 67;
        QTest::newRow("IpAddress") << "a" << "10.1.2.3" << "10.1.2.3" << 64;
        QTest::newRow("OBJECT IDENTIFIER") << "o" << "1.3.6.1.9" << "1.3.6.1.9" << 6;
        QTest::newRow("NULL") << "n" << "" << "" << 5;
        QTest::newRow("Counter64") << "C" << "18446744073709551615" << "18446744073709551615" << 70;
    }
    void values() {
        QFETCH(QString, letter);
        QFETCH(QString, sent);
        QFETCH(QString, text);
        QFETCH(int, type);
        // Each row sends a single binding to the same OID, so bindings[0] is always the row's
        // value.
        QVERIFY2(tool.trap_v1(port, QStringLiteral("public"), QStringLiteral("127.0.0.5"),
                              {QStringLiteral("1.3.6.1.4.1.17095.3.2.0"), letter, sent}),
                 qPrintable(tool.error));
        Trap t;
        QCOMPARE(decode_trap(next(), "public", &t), TrapVerdict::Kept);
        QCOMPARE(t.bindings.size(), 1);
        QCOMPARE(t.bindings[0].value, text);
        QCOMPARE(t.bindings[0].type, type);
    }

    void dropped_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("verdict");
        // Communities are compared as exact bytes, so another letter case and a longer name with
        // the same start are both refused.
        QTest::newRow("another community") << "other" << int(TrapVerdict::OtherCommunity);
        QTest::newRow("community in other case") << "PUBLIC" << int(TrapVerdict::OtherCommunity);
        QTest::newRow("community with a suffix") << "public2" << int(TrapVerdict::OtherCommunity);
        // The v2c and v3 traps carry the same binding as the v1 rows, so only the version decides
        // the verdict.
        QTest::newRow("v2c trap") << "v2c" << int(TrapVerdict::OtherVersion);
        QTest::newRow("v3 trap") << "v3" << int(TrapVerdict::OtherVersion);
        QTest::newRow("v1 GetRequest") << "get" << int(TrapVerdict::OtherPdu);
    }
    void dropped() {
        QFETCH(QString, kind);
        QFETCH(int, verdict);
        const QStringList b{QStringLiteral("1.3.6.1.4.1.17095.3.2.0"), QStringLiteral("i"), QStringLiteral("0")};
        if (kind == QLatin1String("v2c"))
            QVERIFY2(tool.trap_v2c(port, QStringLiteral("public"), b), qPrintable(tool.error));
        else if (kind == QLatin1String("v3"))
            QVERIFY2(tool.trap_v3(port, b), qPrintable(tool.error));
        else if (kind == QLatin1String("get"))
            tool.get_v1(port, QStringLiteral("public"));
        else
            QVERIFY2(tool.trap_v1(port, kind, QStringLiteral("127.0.0.5"), b), qPrintable(tool.error));
        const QByteArray d = next();
        QVERIFY(!d.isEmpty());
        // A fresh inbox for each row, so the counts below reflect this one datagram only.
        TrapInbox inbox;
        inbox.community = community_bytes(QStringLiteral("public"));
        QCOMPARE(int(inbox.offer(d)), verdict);
        QCOMPARE(inbox.waiting(), 0);
        // Each refusal, whatever its reason, counts once as dropped and never as kept.
        QCOMPARE(inbox.counts().dropped, quint64(1));
        QCOMPARE(inbox.counts().kept, quint64(0));
        while (sock.hasPendingDatagrams()) next(); // a retried request
    }

    void badBytes() {
        const QByteArray d = real_trap();
        QVERIFY(!d.isEmpty());
        TrapInbox inbox;
        inbox.community = "public";
        // Every strict prefix of a valid trap, the empty one included, must be refused. The
        // failing length is printed so it can be found.
        for (int k = 0; k < d.size(); ++k) QVERIFY2(inbox.offer(d.left(k)) != TrapVerdict::Kept, qPrintable(QString::number(k)));
        // A fixed seed, so the 3000 random datagrams are the same on every run.
        QRandomGenerator rng(1234);
        for (int n = 0; n < 3000; ++n) {
            // bounded(1, 200) gives lengths from 1 to 199, never an empty datagram.
            QByteArray r(qsizetype(rng.bounded(1, 200)), 0);
            for (char& c : r) c = char(rng.bounded(256));
            if (n % 2) r[0] = char(0x30); // a sequence, so the decoding goes deeper
            inbox.offer(r);
        }
        // None of the random datagrams may end up waiting.
        QCOMPARE(inbox.waiting(), 0);
        // Single changed bytes of a real trap: decoded or dropped, never a crash.
        for (int k = 0; k < d.size(); ++k)
            for (int bit = 0; bit < 8; ++bit) {
                // Flips one bit at a time, giving size × 8 variants. decode_trap is called
                // directly, so these variants never reach the inbox's counts; the only check is
                // that nothing crashes.
                QByteArray m = d;
                m[k] = char(m[k] ^ (1 << bit));
                Trap t;
                decode_trap(m, "public", &t);
            }
        // received counts every offer: d.size() prefixes plus 3000 random datagrams. The bit-flip
        // decodes are not included.
        QCOMPARE(inbox.counts().received, quint64(d.size() + 3000));
    }

    void inboxOrderAndBound() {
        const QByteArray d = real_trap();
        QVERIFY(!d.isEmpty());
        // A capacity of 3 means two of the five identical offers overflow.
        TrapInbox inbox(3);
        inbox.community = "public";
        // offer still returns Kept for the fourth and fifth traps; their overflow shows only in
        // the counts.
        for (int n = 0; n < 5; ++n) QCOMPARE(inbox.offer(d), TrapVerdict::Kept);
        QCOMPARE(inbox.waiting(), 3);
        QCOMPARE(inbox.counts().kept, quint64(3));
        QCOMPARE(inbox.counts().overflow, quint64(2));
        Trap t;
        // take hands back the oldest waiting trap and lowers waiting by one.
        QVERIFY(inbox.take(&t));
        QCOMPARE(t.agent_address, QStringLiteral("127.0.0.5"));
        QCOMPARE(inbox.waiting(), 2);
        inbox.clear();
        QVERIFY(!inbox.take(&t));
    }

    // A trap for no desk is dropped as it is read; one agent holds at most its share of the inbox, so
    // another agent's trap is still kept behind a flood of it.
    void inboxAgentsShare() {
        auto trap = [](const char* agent) {
            const std::string d = IoModuleStandIn::build_trap("public", agent, "1.3.6.1.4.1.17095.3.2.0", 0);
            return QByteArray(d.data(), qsizetype(d.size()));
        };
        // Capacity 64 with 8 per agent. One agent's 1000 traps fill only 8 places and 1000 − 8 =
        // 992 overflow, leaving room for another agent.
        TrapInbox inbox(64, 8);
        inbox.community = "public";
        inbox.wanted = [](const QString& agent) { return agent != QLatin1String("127.0.0.9"); };
        for (int n = 0; n < 1000; ++n) QCOMPARE(inbox.offer(trap("127.0.0.9")), TrapVerdict::OtherAgent);
        QCOMPARE(inbox.waiting(), 0);
        QCOMPARE(inbox.counts().foreign, quint64(1000));
        QCOMPARE(inbox.counts().dropped, quint64(1000));
        // Return values are not checked here; the result is shown by waiting and the counts.
        for (int n = 0; n < 1000; ++n) inbox.offer(trap("127.0.0.50"));
        QCOMPARE(inbox.waiting(), 8);
        QCOMPARE(inbox.counts().overflow, quint64(992));
        QCOMPARE(inbox.offer(trap("127.0.0.5")), TrapVerdict::Kept);
        QCOMPARE(inbox.waiting(), 9);
        Trap t;
        // Traps come out in arrival order: all eight from the flooding agent first, then the later
        // one.
        for (int n = 0; n < 8; ++n) QVERIFY(inbox.take(&t) && t.agent_address == QLatin1String("127.0.0.50"));
        QVERIFY(inbox.take(&t));
        QCOMPARE(t.agent_address, QStringLiteral("127.0.0.5"));
    }

    void agentMatch_data() {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("match");
        // Rows check the host of the status URL. Equal hosts match with or without a port. No
        // match: a host that starts or ends with the agent's text, an empty side, or a host name
        // instead of an address.
        QTest::newRow("same host") << "127.0.0.5" << "http://127.0.0.5/status.xml" << true;
        QTest::newRow("with port") << "127.0.0.5" << "http://127.0.0.5:8080/status.xml" << true;
        QTest::newRow("prefix of another host") << "127.0.0.5" << "http://127.0.0.50/status.xml" << false;
        QTest::newRow("inside another host") << "27.0.0.5" << "http://127.0.0.5/status.xml" << false;
        QTest::newRow("no module") << "127.0.0.5" << "" << false;
        QTest::newRow("empty agent") << "" << "http://127.0.0.5/status.xml" << false;
        QTest::newRow("host name") << "127.0.0.5" << "http://module5/status.xml" << false;
    }
    void agentMatch() {
        QFETCH(QString, agent);
        QFETCH(QString, status);
        QFETCH(bool, match);
        QCOMPARE(agent_matches(agent, status), match);
    }

    void standInModuleTraps() {
        IoModuleStandIn module;
        QVERIFY(module.start("127.0.0.5", 0));
        IoModuleStandIn::TrapSettings ts;
        // The module's traps go to this test's socket.
        ts.target_port = port;
        module.set_traps(ts);
        module.set_alarm("1"); // the input changes: the desk is switched off
        QHostAddress from;
        QVERIFY(sock.waitForReadyRead(3000));
        QByteArray d(qsizetype(sock.pendingDatagramSize()), 0);
        // from records the sender; it is checked so the datagram is shown to come from the
        // module's own address.
        sock.readDatagram(d.data(), d.size(), &from);
        QCOMPARE(from.toString(), QStringLiteral("127.0.0.5"));
        Trap t;
        QCOMPARE(decode_trap(d, "public", &t), TrapVerdict::Kept);
        QCOMPARE(t.agent_address, QStringLiteral("127.0.0.5"));
        QCOMPARE(t.bindings.size(), 1);
        QCOMPARE(t.bindings[0].oid, QStringLiteral("1.3.6.1.4.1.17095.3.2.0"));
        QCOMPARE(t.bindings[0].value, QStringLiteral("1"));
        // Setting the same alarm again must send nothing. The check after the call trap shows that
        // no second datagram arrived.
        module.set_alarm("1"); // no change, no trap
        QVERIFY(module.send_call_trap());
        // The only datagram waiting is the call trap, so it carries the other OID.
        QCOMPARE(decode_trap(next(), "public", &t), TrapVerdict::Kept);
        QCOMPARE(t.bindings[0].oid, QStringLiteral("1.3.6.1.4.1.17095.3.3.0"));
        QCOMPARE(t.bindings[0].value, QStringLiteral("1"));
        QVERIFY(!sock.hasPendingDatagrams());
        // An agent that is not an address gives an empty result instead of a datagram.
        QVERIFY(IoModuleStandIn::build_trap("public", "not an address", "1.3.6", 0).empty());
    }

    void loggableValue() {
        // CR, LF, tab and DEL each become one '?'. Non-ASCII letters and spaces stay as they are.
        QCOMPARE(loggable_value(QStringLiteral("a\r\nb\tc\x7f")), QStringLiteral("a??b?c?"));
        QCOMPARE(loggable_value(QStringLiteral("é 0")), QStringLiteral("é 0"));
    }
};

QTEST_GUILESS_MAIN(TestSnmpTrap)
#include "test_snmp_trap.moc"
