// The service's inputs over real parts: SNMP traps from snmptrap over UDP to the running service, the
// web flag files in the program folder, and the web command row written by a second connection.
#include "full_disk.h"
#include "inputs_fixture.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// First OID a trap binding may carry. In the rows below, INTEGER 0 or OCTET STRING "0" under it
// switch the sending desk on, and INTEGER 1, an empty string or "on" switch it off. A longer OID
// that begins with it (step key L) acts the same.
const QString kOid1 = QStringLiteral("1.3.6.1.4.1.17095.3.2.0");
// Second OID a trap binding may carry. In the rows below, INTEGER 1 under it is a call press: an
// on desk goes to calling, and a call for an off desk is dropped.
const QString kOid2 = QStringLiteral("1.3.6.1.4.1.17095.3.3.0");

} // namespace

// Each test gets its own InputsFixture in f, made by start() or built in the test itself.
// cleanup() resets f, so no data row sees the service, sockets or files of the row before it. The
// table tests drive the service through step scripts given to run().
class TestServiceInputs : public QObject {
    Q_OBJECT

    std::unique_ptr<InputsFixture> f;

    // Three desks: "Desk 1" with a module at 127.0.0.5 and a camera, "Desk 2" with a module at
    // 127.0.0.50, "Desk 3" without module (with modules off, none has one).
    bool start(bool automatic, bool modules = true, bool web = false) {
        // Made fresh on every call, so any earlier fixture and its service are destroyed before
        // the new one opens its inputs.
        f = std::make_unique<InputsFixture>();
        QString error;
        // On failure the reason goes to the warning log and start returns false, so the caller's
        // QVERIFY fails with that reason printed just above it.
        if (!f->open_inputs(&error)) {
            qWarning() << error;
            return false;
        }
        // With modules false all three desks get an empty module string, so no desk has a module.
        // The "no controls" row then checks that neither the service's SNMP flag nor the receiver
        // is active.
        const QString m5 = modules ? f->module("127.0.0.5") : QString();
        const QString m50 = modules ? f->module("127.0.0.50") : QString();
        // Desk order sets the order of the comma-separated states string: Desk 1 first, Desk 2
        // second, Desk 3 third. "off,busy,busy" means only Desk 1 is off. Desk 3 has no module, so
        // only desk lines and web flag files reach it.
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"), 1, m5, 1), DeskSpec(QStringLiteral("Desk 2"), 1, m50, 0),
                          DeskSpec(QStringLiteral("Desk 3"))});
        // The folder must exist before the service is made. The flagFiles rows show that a web
        // folder made after the start is never read, and flagFiles checks that manual.enabled()
        // matches this flag.
        if (web) QDir(f->cur).mkpath(QStringLiteral("web"));
        f->make_service();
        // The mode is set before the click, so the start builds the desks for that mode. On a
        // stopped service stop_buttonClick acts as the Start click.
        f->engine->set_mode(automatic);
        f->service->stop_buttonClick();
        // A start counts as good only if the service runs and the fixture recorded no reported
        // error. Every test also checks at its end that reported is still empty.
        return f->service->running() && f->reported.isEmpty();
    }

    // Runs a script of steps on the running service; the first failing step fails the test.
    void run(const QStringList& steps) {
        // Holds the clock time used by the latest tick or pass. A "took" step reads it, so it must
        // follow the tick it checks.
        std::int64_t took = 0;
        for (const QString& step : steps) {
            // Steps split on single spaces: w[0] is the operator and w[1] its first word. arg
            // keeps everything after the first space whole, for steps with spaces such as "line
            // Desk 2|i*" or "lastlook ...".
            const QStringList w = step.split(QLatin1Char(' '));
            const QString& op = w[0];
            const QString arg = step.section(QLatin1Char(' '), 1);
            const QString where = QStringLiteral("step \"%1\"").arg(step);
            if (op == QLatin1String("trap")) {
                // trap <last octet of the agent> <binding>...; a binding is K=T:V with K one of 1, 2
                // (the two OIDs), L (a longer OID holding the first) or X (another OID).
                QStringList b;
                // Example: "trap 5 1=i:0 2=i:1" gives b = {kOid1, "i", "0", kOid2, "i", "1"}, in
                // the order written. "1=s:" gives type s with an empty value, the empty-text case.
                for (int i = 2; i < w.size(); ++i) {
                    const QString k = w[i].section(QLatin1Char('='), 0, 0);
                    const QString tv = w[i].section(QLatin1Char('='), 1);
                    const QString oid = k == QLatin1String("1")   ? kOid1
                                        : k == QLatin1String("2") ? kOid2
                                        : k == QLatin1String("L") ? kOid1 + QStringLiteral(".7")
                                                                  : QStringLiteral("1.3.6.1.4.1.17095.9.9.0");
                    b << oid << tv.section(QLatin1Char(':'), 0, 0) << tv.section(QLatin1Char(':'), 1);
                }
                QVERIFY2(f->trap(QStringLiteral("127.0.0.") + w[1], b), qPrintable(f->tool.error));
            } else if (op == QLatin1String("tick") || op == QLatin1String("pass")) {
                // tick and pass run the same fixture tick. Both record the clock time it used, so
                // a following "took" can check it.
                const std::int64_t t0 = f->clock.nowMs();
                QVERIFY2(f->tick(), qPrintable(where));
                took = f->clock.nowMs() - t0;
            } else if (op == QLatin1String("took")) {
                // Clock time the last tick took: 1000, plus 500 for each watcher close that found none.
                QVERIFY2(took == w[1].toInt(), qPrintable(where + QStringLiteral(": ") + QString::number(took)));
            } else if (op == QLatin1String("press")) {
                // Stores a zero-based desk index. In the "no controls" row, press 0 followed by a
                // tick makes Desk 1 calling, and press 2 makes Desk 3 calling.
                f->engine->manualpass = w[1].toInt();
            } else if (op == QLatin1String("line")) {
                // Hands the text to the engine as a desk line, with no socket. "line Desk 3|0*" is
                // how Desk 3, which has no module, gets switched.
                f->engine->from_tcp(arg);
            } else if (op == QLatin1String("expect")) {
                // Compares the whole states string, one word per desk in position order, so a
                // change to any desk fails the step.
                QVERIFY2(f->states() == w[1], qPrintable(where + QStringLiteral(": ") + f->states()));
            } else if (op == QLatin1String("stats")) {
                // stats <Acashon> <Acashoff> <Amanualin>
                const QString got = QStringLiteral("%1 %2 %3")
                                        .arg(f->stats_rows(Acashon))
                                        .arg(f->stats_rows(Acashoff))
                                        .arg(f->stats_rows(Amanualin));
                // The three counts are always in the order Acashon, Acashoff, Amanualin. For
                // example, "stats 1 0 1" means one on row, no off row and one manual call row.
                QVERIFY2(got == arg, qPrintable(where + QStringLiteral(": ") + got));
            } else if (op == QLatin1String("lookwell")) {
                // Waits up to 3 s for at least n watcher launches, then 50 ms more so that one
                // launch too many would also show. Then it requires exactly n.
                const int n = w[1].toInt();
                wait_for([&] { return f->launches(QStringLiteral("lookwell")).size() >= n; }, 3000);
                QTest::qWait(50);
                QVERIFY2(f->launches(QStringLiteral("lookwell")).size() == n,
                         qPrintable(where + QStringLiteral(": ") + f->launches(QStringLiteral("lookwell")).join(',')));
            } else if (op == QLatin1String("logs")) {
                // logs <count> <line prefix>
                const QString prefix = step.section(QLatin1Char(' '), 2);
                QVERIFY2(f->log_count(prefix) == w[1].toInt(),
                         qPrintable(where + QStringLiteral(": ") + QString::number(f->log_count(prefix))));
            } else if (op == QLatin1String("auto") || op == QLatin1String("button")) {
                // Creates an empty web/auto<N>.tmp or web/button<N>.tmp. N is the zero-based desk
                // index, so "auto 2" is Desk 3's file and "button 0" is Desk 1's.
                QFile file(f->cur + QStringLiteral("web/") + op + w[1] + QStringLiteral(".tmp"));
                QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(where));
            } else if (op == QLatin1String("noauto")) {
                // Fails if the auto file is already gone, so a script cannot remove a file it
                // never made.
                QVERIFY2(QFile::remove(f->cur + QStringLiteral("web/auto") + w[1] + QStringLiteral(".tmp")),
                         qPrintable(where));
            } else if (op == QLatin1String("file")) {
                // Creates a file with any name, used to show that names other than auto<N>.tmp and
                // button<N>.tmp change nothing.
                QFile file(f->cur + QStringLiteral("web/") + w[1]);
                QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(where));
            } else if (op == QLatin1String("exists") || op == QLatin1String("gone")) {
                // Checks that the file exists or is gone. Button files taken by the service are
                // deleted, while those for desks with a module stay.
                QVERIFY2(QFileInfo::exists(f->cur + QStringLiteral("web/") + w[1]) == (op == QLatin1String("exists")),
                         qPrintable(where));
            } else if (op == QLatin1String("dirbutton")) {
                // A button file that cannot be deleted: a directory that is not empty.
                QVERIFY(QDir(f->cur).mkpath(QStringLiteral("web/button") + w[1] + QStringLiteral(".tmp/x")));
            } else if (op == QLatin1String("rmweb")) {
                // Removes the whole web folder while the service runs. The row that does this
                // shows that Desk 3 then falls back to off.
                QVERIFY(QDir(f->cur + QStringLiteral("web")).removeRecursively());
            } else if (op == QLatin1String("mkweb")) {
                QVERIFY(QDir(f->cur).mkpath(QStringLiteral("web")));
            } else if (op == QLatin1String("panel")) {
                // Requires the service's Panel3 to be true for "on" and false for anything else.
                QVERIFY2(f->service->Panel3 == (w[1] == QLatin1String("on")), qPrintable(where));
            } else if (op == QLatin1String("relay")) {
                // relay <module number> <count of relay-on requests it got>
                f->engine->relay().flush();
                int n = 0;
                // w[1] indexes f->modules in the order f->module() created them, so 0 is the
                // module at 127.0.0.5. Only targets ending in "?r1=1" are counted.
                for (const auto& r : f->modules[size_t(w[1].toInt())]->relay_requests()) n += r.target.ends_with("?r1=1");
                QVERIFY2(n == w[2].toInt(), qPrintable(where + QStringLiteral(": ") + QString::number(n)));
            } else if (op == QLatin1String("lastlook")) {
                // Compares the latest watcher launch with the whole argument. value() on an empty
                // list returns an empty string instead of failing, so the step then fails on the
                // comparison.
                QVERIFY2(f->launches(QStringLiteral("lookwell")).value(f->launches(QStringLiteral("lookwell")).size() - 1) == arg,
                         qPrintable(where + QStringLiteral(": ") + f->launches().join(QLatin1Char(','))));
            } else if (op == QLatin1String("force")) {
                // Sets the engine's forcequeuecheck flag for the rest of the script.
                f->engine->settings.forcequeuecheck = w[1] == QLatin1String("on");
            } else if (op == QLatin1String("pause")) {
                // Lights or clears the engine's pause indicator directly, before a call tries to
                // change it.
                f->engine->pause_led = w[1] == QLatin1String("on");
            } else if (op == QLatin1String("paused")) {
                QVERIFY2(f->engine->pause_led == (w[1] == QLatin1String("on")), qPrintable(where));
            } else if (op == QLatin1String("fail")) {
                // Names a statement the decorated database will fail. The "failing statement" row
                // shows that the tick then stops at that step.
                f->deco->failing << arg;
            } else if (op == QLatin1String("nofail")) {
                f->deco->failing.clear();
            } else if (op == QLatin1String("screens")) {
                // screens <clip>: every screen's signal file names it
                for (int n = 1; n <= 5; ++n)
                    QVERIFY2(f->signal(n).contains(w[1]), qPrintable(where + QStringLiteral(": ") + f->signal(n)));
            } else if (op == QLatin1String("nosnmp")) {
                // Both the service's own flag and the receiver must be inactive.
                QVERIFY2(!f->service->snmp_active() && !f->service->IdSNMP.active(), qPrintable(where));
            } else {
                // An unknown operator fails the test, so a mistyped step cannot pass without doing
                // anything.
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
            }
        }
    }

private slots:
    void init() {
        // Runs before every test function, so the whole class is skipped without the tool,
        // including tests that send no trap.
        if (!SnmpTool::available()) QSKIP("snmptrap (Debian's snmp package) is not installed");
    }
    void cleanup() { f.reset(); }

    void traps_data() {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("modules");
        QTest::addColumn<QStringList>("steps");
        // One trap with both bindings: Desk 1 is switched on and then called in the same tick
        // (stats 1 0 1). Each binding gets its own ">>" log line, and both lines are checked
        // whole.
        QTest::newRow("both OIDs: switches, then calls") << false << true
            << QStringList{"expect busy,busy,busy", "trap 5 1=i:0 2=i:1", "tick", "expect calling,busy,busy",
                           "stats 1 0 1", "logs 1 turned on: Desk 1", "logs 1 manual next: 0",
                           "logs 1 >>127.0.0.5#1>0#2>##2##1.3.6.1.4.1.17095.3.2.0##",
                           "logs 1 >>127.0.0.5#1>0#2>1##2##1.3.6.1.4.1.17095.3.3.0##"};
        // In automatic mode Desk 1's camera watcher is already launched by the start (lookwell 1).
        // Switching Desk 1 on launches a second one, and lastlook checks that launch's argument
        // string exactly.
        QTest::newRow("automatic: switched on, calls in the same tick") << true << true
            << QStringList{"lookwell 1", "trap 5 1=i:0", "tick", "expect calling,busy,busy", "stats 1 0 1",
                           "lookwell 2", "lastlook lookwell|cam0|Desk 1|i|Desk 1|o| | | | | "};
        QTest::newRow("manual: switched on, stays busy") << false << true
            << QStringList{"trap 5 1=i:0", "tick", "expect busy,busy,busy", "stats 1 0 0", "lookwell 0"};
        QTest::newRow("INTEGER 1 switches off") << false << true
            << QStringList{"trap 5 1=i:1", "tick", "expect off,busy,busy", "stats 0 1 0", "logs 1 turned off: Desk 1"};
        QTest::newRow("empty text switches off") << false << true
            << QStringList{"trap 5 1=s:", "tick", "expect off,busy,busy", "stats 0 1 0"};
        QTest::newRow("\"on\" switches off") << false << true
            << QStringList{"trap 5 1=s:on", "tick", "expect off,busy,busy", "stats 0 1 0"};
        QTest::newRow("INTEGER 0 and OCTET STRING \"0\" switch on") << false << true
            << QStringList{"trap 5 1=i:1", "tick", "expect off,busy,busy", "trap 5 1=i:0", "tick",
                           "expect busy,busy,busy", "trap 5 1=i:1", "tick", "trap 5 1=s:0", "tick",
                           "expect busy,busy,busy", "stats 2 2 0"};
        QTest::newRow("a second on-trap repeats the sequence") << true << true
            << QStringList{"trap 5 1=i:0", "tick", "trap 5 1=i:0", "tick", "stats 2 0 2", "lookwell 3",
                           "logs 2 turned on: Desk 1", "logs 4 lamp_on:0", "relay 0 5"};
        // Desk 2 has no camera, so its off tick takes the plain 1000 ms. Desk 1's off tick takes
        // 1500 ms, that is one watcher close that found none.
        QTest::newRow("automatic off: no watcher closed for a desk without camera") << true << true
            << QStringList{"trap 50 1=i:1", "tick", "took 1000", "expect busy,off,busy", "logs 1 Full 3",
                           "trap 5 1=i:1", "tick", "took 1500", "expect off,off,busy"};
        QTest::newRow("a longer OID holding the setting") << false << true
            << QStringList{"trap 5 L=i:1", "tick", "expect off,busy,busy", "trap 5 X=i:1", "tick",
                           "expect off,busy,busy", "stats 0 1 0"};
        QTest::newRow("127.0.0.5 is not the desk at 127.0.0.50") << false << true
            << QStringList{"trap 5 1=i:1", "tick", "expect off,busy,busy", "trap 50 1=i:1", "tick",
                           "expect off,off,busy", "trap 6 1=i:0", "tick", "expect off,off,busy",
                           "logs 0 >>127.0.0.6"};
        // In automatic mode a repeated call press counts again on the very next tick: two presses
        // on two ticks give two manual call rows.
        QTest::newRow("debounce, automatic: the next tick") << true << true
            << QStringList{"trap 5 2=i:1", "tick", "expect calling,busy,busy", "stats 0 0 1", "trap 5 2=i:1",
                           "tick", "stats 0 0 2"};
        // In manual mode the first press counts. Presses on ticks two to five are ignored, and the
        // press on tick six counts, giving stats 0 0 2 and two "manual next" lines.
        QTest::newRow("debounce, manual: the fifth tick") << false << true
            << QStringList{"trap 5 2=i:1", "tick", "stats 0 0 1", "trap 5 2=i:1", "tick", "trap 5 2=i:1", "tick",
                           "trap 5 2=i:1", "tick", "trap 5 2=i:1", "tick", "stats 0 0 1", "trap 5 2=i:1", "tick",
                           "stats 0 0 2", "logs 2 manual next: 0"};
        // A manual call leaves the pause indicator on while forcequeuecheck is off. With it on,
        // the next call from Desk 2 clears the indicator.
        QTest::newRow("forcequeuecheck: a manual call hides the pause indicator") << false << true
            << QStringList{"pause on", "trap 5 2=i:1", "tick", "paused on", "force on", "trap 50 2=i:1", "tick",
                           "paused off", "expect calling,calling,busy"};
        // Desk 1 is off, so its call press adds no call row and no "manual next" line.
        QTest::newRow("a call for an off desk is dropped") << false << true
            << QStringList{"trap 5 1=i:1", "tick", "trap 5 2=i:1", "tick", "expect off,busy,busy", "stats 0 1 0",
                           "logs 0 manual next:"};
        // The pending press for Desk 2 is carried out instead of the trap's call from Desk 1. Only
        // one manual call row is written.
        QTest::newRow("a pending call beats a call press") << false << true
            << QStringList{"press 1", "trap 5 2=i:1", "tick", "expect busy,calling,busy", "stats 0 0 1"};
        // Without modules no receiver runs, yet presses stored in manualpass are still carried out
        // by the tick.
        QTest::newRow("no controls: no receiver, pending calls carried out") << false << false
            << QStringList{"nosnmp", "tick", "press 0", "tick", "expect calling,busy,busy", "stats 0 0 1",
                           "press 2", "tick", "expect calling,busy,calling"};
        // With record_stat failing, the on trap still makes Desk 1 busy and logs it, but the lamp
        // and call that followed in that trap are not done. The final stats 0 1 1 show no on row.
        QTest::newRow("a failing statement ends the tick at that step") << false << true
            << QStringList{"trap 5 1=i:1", "tick", "expect off,busy,busy", "fail record_stat",
                           "trap 5 1=i:0 2=i:1", "tick", "expect busy,busy,busy", "logs 1 turned on: Desk 1",
                           "logs 0 lamp_on:0", "logs 0 manual next:", "nofail", "trap 5 2=i:1", "tick",
                           "expect calling,busy,busy", "stats 0 1 1"};
        // Traps sent before one tick are applied in arrival order: Desk 1 off, Desk 2 off, Desk 1
        // on. That leaves busy,off,busy with one on and two off rows.
        QTest::newRow("three traps at once, all carried out, in order") << false << true
            << QStringList{"trap 5 1=i:1", "trap 50 1=i:1", "trap 5 1=i:0", "tick", "expect busy,off,busy",
                           "logs 1 turned on: Desk 1", "logs 2 turned off: ", "stats 1 2 0"};
    }
    void traps() {
        QFETCH(bool, automatic);
        QFETCH(bool, modules);
        QFETCH(QStringList, steps);
        QVERIFY(start(automatic, modules));
        // The receiver is on exactly when the desks have modules.
        QCOMPARE(f->service->snmp_active(), modules);
        run(steps);
        QCOMPARE(f->reported, QStringList());
    }

    // Datagrams that are not v1 traps with the community never reach a tick.
    void badDatagrams() {
        QVERIFY(start(false));
        SnmpTool& t = f->tool;
        const quint16 port = f->service->trap_port;
        // Binding set for one INTEGER 1 under kOid1, which switches Desk 1 off if it is ever
        // accepted.
        const QStringList b{kOid1, QStringLiteral("i"), QStringLiteral("1")};
        QVERIFY2(f->trap(QStringLiteral("127.0.0.5"), b, QStringLiteral("private")), qPrintable(t.error));
        QVERIFY2(t.trap_v2c(port, QStringLiteral("public"), b), qPrintable(t.error));
        QVERIFY2(t.trap_v3(port, b), qPrintable(t.error));
        t.get_v1(port, QStringLiteral("public"));
        // The three datagrams sent straight through the tool are added to f->sent by hand.
        f->sent += 3;
        // A real trap cut at every length, and random bytes.
        QUdpSocket grab;
        // Bound to a port of its own, not the service's, so the real trap's bytes can be captured
        // without the service taking them.
        QVERIFY(grab.bind(QHostAddress::LocalHost, 0));
        QVERIFY(t.trap_v1(grab.localPort(), QStringLiteral("public"), QStringLiteral("127.0.0.5"), b));
        QVERIFY(grab.waitForReadyRead(3000));
        QByteArray real(qsizetype(grab.pendingDatagramSize()), 0);
        grab.readDatagram(real.data(), real.size());
        // Every prefix from 0 bytes up to one byte short of the whole trap, so every cut-off point
        // is tried, including an empty datagram.
        for (int k = 0; k < real.size(); ++k) QVERIFY(f->datagram(real.left(k)));
        for (int n = 0; n < 200; ++n) {
            // Random datagrams of 1 to 90 bytes, since the length is n % 90 + 1.
            QByteArray r(n % 90 + 1, 0);
            for (char& c : r) c = char(QRandomGenerator::global()->bounded(256));
            QVERIFY(f->datagram(r));
        }
        QVERIFY(f->received());
        const quint64 got = f->service->IdSNMP.inbox.counts().received;
        QVERIFY(got >= f->sent); // the get may have been retried
        // Every datagram received so far was dropped, and none was kept for a tick.
        QCOMPARE(f->service->IdSNMP.inbox.counts().dropped, got);
        QCOMPARE(f->service->IdSNMP.inbox.waiting(), 0);
        // The junk used up no tick: a real trap after it is taken by the very next one.
        QVERIFY(f->trap(QStringLiteral("127.0.0.5"), b));
        // One tick takes the real trap: Desk 1 goes off and exactly one ">>" line is logged.
        QVERIFY(f->tick());
        QCOMPARE(f->states(), QStringLiteral("off,busy,busy"));
        QCOMPARE(f->log_count(QStringLiteral(">>")), 1);
        QCOMPARE(f->log_count(QStringLiteral("snmp:")), 0);
        // Three more ticks change nothing and add no ">>" line, so the trap was carried out only
        // once.
        for (int n = 0; n < 3; ++n) QVERIFY(f->tick());
        QCOMPARE(f->states(), QStringLiteral("off,busy,busy"));
        QCOMPARE(f->log_count(QStringLiteral(">>")), 1);
        QCOMPARE(f->reported, QStringList());
    }

    // A burst of traps from two modules, with junk among them, is carried out whole as it arrives, in
    // the order sent, with no tick; the junk is dropped as it is read.
    void burstCarriedOut() {
        QVERIFY(start(false));
        const int count = 60;
        for (int n = 1; n <= count; ++n) {
            const QString agent = n % 3 ? QStringLiteral("127.0.0.5") : QStringLiteral("127.0.0.50");
            QVERIFY2(f->trap(agent, {kOid1, QStringLiteral("i"), QString::number(n)}), qPrintable(f->tool.error));
            if (n % 10 == 0) QVERIFY(f->datagram(QByteArray("junk")));
        }
        QVERIFY(f->received());
        TrapReceiver& r = f->service->IdSNMP;
        // Up to 10 s for all 60 trap lines to appear, with no tick.
        QVERIFY(wait_for([&] { return f->log_count(QStringLiteral(">>")) >= count; }, 10000));
        QStringList want, got;
        for (int n = 1; n <= count; ++n)
            want << QStringLiteral(">>127.0.0.%1#1>%2#2>").arg(n % 3 ? 5 : 50).arg(n);
        for (const QString& l : f->engine->logs)
            if (l.startsWith(QLatin1String(">>"))) got << l.section(QLatin1Char('#'), 0, 2);
        QCOMPARE(got, want);
        // The clock never moved, which proves that no tick carried out the burst.
        QCOMPARE(f->clock.nowMs(), 0);
        QCOMPARE(r.inbox.counts().kept, quint64(count));
        QCOMPARE(r.inbox.counts().dropped, quint64(count / 10));
        QCOMPARE(r.inbox.counts().overflow, quint64(0));
        QCOMPARE(r.inbox.waiting(), 0);
        QCOMPARE(f->states(), QStringLiteral("off,off,busy"));
        // Each of the 60 traps wrote an off row, even when its desk was already off.
        QCOMPARE(f->stats_rows(Acashoff), count);
        QCOMPARE(f->reported, QStringList());
    }

    // Traps among desk lines over a real connection, each sent once the one before it has arrived:
    // each takes effect in its turn, with no tick, so that a call answered by the next line leaves
    // no call behind.
    void trapsInOrderWithDeskLines() {
        QVERIFY(start(false));
        QTcpSocket line;
        // A real TCP connection to the engine's server port, so desk lines come in through the
        // socket and not through from_tcp.
        line.connectToHost(QHostAddress::LocalHost, f->engine->settings.serverport.toUShort());
        QVERIFY(line.waitForConnected(5000));
        // Trap steps carry the agent octet and 1 for off or 2 for a call press. Line steps carry
        // the desk line to write.
        const QStringList steps{"trap 50 2", "line Desk 2|i*", "trap 5 2", "line Desk 1|i*",
                                "trap 50 1", "line Desk 2|1*", "trap 5 1"};
        int lines = 0;
        for (const QString& step : steps) {
            const QString arg = step.section(QLatin1Char(' '), 1);
            if (step.startsWith(QLatin1String("trap"))) {
                // trap <agent octet> <1: off, 2: call press>
                const QString oid = arg.section(QLatin1Char(' '), 1) == QLatin1String("1") ? kOid1 : kOid2;
                QVERIFY(f->trap(QStringLiteral("127.0.0.") + arg.section(QLatin1Char(' '), 0, 0),
                                {oid, QStringLiteral("i"), QStringLiteral("1")}));
                // Waits for the trap to arrive before the next step, so each step sees the effect
                // of the one before it.
                QVERIFY2(f->received(), qPrintable(step));
            } else {
                line.write(arg.toUtf8() + "\r\n");
                QVERIFY(line.waitForBytesWritten(5000));
                ++lines;
                // The "* cashier" log line count shows that this line has been handled before the
                // next step is sent.
                QVERIFY2(wait_for([&] { return f->log_count(QStringLiteral("* cashier")) >= lines; }), qPrintable(step));
            }
        }
        QCOMPARE(f->clock.nowMs(), 0);
        QCOMPARE(f->states(), QStringLiteral("off,busy,busy"));
        // No queue rows are left, so each call was answered by the desk line that followed it.
        QCOMPARE(f->queue_rows(), 0);
        QCOMPARE(f->stats_rows(Amanualin), 2);
        QCOMPARE(f->stats_rows(Ain), 2);
        QCOMPARE(f->stats_rows(Acashoff), 2);
        QCOMPARE(f->reported, QStringList());
    }

    // A flood of well-formed traps whose agent is no desk's, from an address of the test's own: each
    // is dropped as it is read, a Timer on the same event loop keeps firing meanwhile, and a desk's
    // trap after the flood is carried out within a few seconds.
    void floodForNoDesk() {
        QVERIFY(start(false));
        const std::string junk = IoModuleStandIn::build_trap("public", "127.0.0.9", kOid1.toStdString(), 1);
        QVERIFY(!junk.empty());
        const quint16 port = f->service->trap_port;
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread flood([&] {
            QUdpSocket s;
            s.bind(QHostAddress(QStringLiteral("127.0.0.77")), 0);
            const QByteArray d(junk.data(), qsizetype(junk.size()));
            QElapsedTimer t;
            t.start();
            // The flood ends at the stop flag, after 3 s, or after 300000 datagrams, whichever
            // comes first.
            while (!stop && t.elapsed() < 3000 && sent < 300000)
                if (s.writeDatagram(d, QHostAddress::LocalHost, port) > 0) ++sent;
        });
        SystemClock loop;
        // A 100 ms Timer on its own SystemClock, counting firings. It shows whether the event loop
        // still runs while the flood is read.
        Timer timer(loop);
        timer.setInterval(100);
        int fired = 0;
        timer.onTimer = [&](Timer&) { ++fired; };
        timer.setEnabled(true);
        QElapsedTimer during;
        during.start();
        // The first foreign count shows that the flood has reached the receiver before timing
        // starts.
        QVERIFY(wait_for([&] { return f->service->IdSNMP.inbox.counts().foreign > 0; }, 5000));
        while (sent < 300000 && during.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        stop = true;
        flood.join();
        const qint64 ms = during.elapsed();
        timer.setEnabled(false);
        // A starved loop would have fired it a few times at most; a busy 2-core machine keeps well above half.
        QVERIFY2(fired >= int(ms / 100) / 2, qPrintable(QStringLiteral("%1 firings in %2 ms").arg(fired).arg(ms)));

        QElapsedTimer after;
        after.start();
        QVERIFY(f->trap(QStringLiteral("127.0.0.5"), {kOid1, QStringLiteral("i"), QStringLiteral("1")}));
        QVERIFY2(wait_for([&] { return f->states() == QLatin1String("off,busy,busy"); }, 5000),
                 qPrintable(f->states()));
        QVERIFY(after.elapsed() < 5000);
        QCOMPARE(f->log_count(QStringLiteral(">>127.0.0.9")), 0);
        QCOMPARE(f->log_count(QStringLiteral(">>127.0.0.5")), 1);
        // The single kept trap is the desk's trap, so none of the flood was kept.
        QCOMPARE(f->service->IdSNMP.inbox.counts().kept, quint64(1));
        QCOMPARE(f->reported, QStringList());
    }

    // A taken port is logged; the start goes on; the tick binds it once it is free; the stop empties
    // the queue of kept traps.
    void portTaken() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"), 1, f->module("127.0.0.5"))});
        f->make_service();
        auto blocker = std::make_unique<QUdpSocket>();
        // Binds the trap port on every address before the start, so the service's bind fails.
        QVERIFY(blocker->bind(QHostAddress::Any, f->service->trap_port));
        f->service->stop_buttonClick();
        QVERIFY(f->service->running());
        QCOMPARE(f->reported, QStringList());
        // One "snmp:" log line that names the port. The start still completes.
        QCOMPARE(f->log_count(QStringLiteral("snmp:")), 1);
        QVERIFY(f->engine->logs.filter(QStringLiteral("snmp:")).first().contains(QString::number(f->service->trap_port)));
        // The SNMP input stays wanted while the receiver itself is not bound.
        QVERIFY(f->service->snmp_active());
        QVERIFY(!f->service->IdSNMP.active());
        f->clock.advance(3000); // still taken: tried again, logged once
        QCOMPARE(f->log_count(QStringLiteral("snmp:")), 1);
        // Freeing the port lets the next second's tick bind it.
        blocker.reset();
        f->clock.advance(1000);
        QVERIFY(f->service->IdSNMP.active());
        QVERIFY(f->trap(QStringLiteral("127.0.0.5"), {kOid1, QStringLiteral("i"), QStringLiteral("1")}));
        QVERIFY(f->received());
        QCOMPARE(f->states(), QStringLiteral("off"));
        // On a running service this click stops it, which clears kept traps and closes the
        // receiver.
        f->service->stop_buttonClick();
        QCOMPARE(f->service->IdSNMP.inbox.waiting(), 0);
        QVERIFY(!f->service->IdSNMP.active());
        QCOMPARE(f->log_count(QStringLiteral("snmp:Disconnected")), 1);
        // The community is read at each start and written back when missing.
        QCOMPARE(f->settings_line(QStringLiteral("snmp_community")), QStringLiteral("snmp_community=public"));
    }

    void community() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"), 1, f->module("127.0.0.5"))});
        // The community "desks" is set in settings.ini before the service reads it at its start.
        ini_write(f->cur + QStringLiteral("settings.ini"), QStringLiteral("General"), QStringLiteral("snmp_community"),
                  QStringLiteral("desks"));
        f->make_service();
        f->service->stop_buttonClick();
        QVERIFY(f->service->IdSNMP.active());
        const QStringList off{kOid1, QStringLiteral("i"), QStringLiteral("1")};
        // A trap with the default community "public" is ignored, so Desk 1 stays busy. The same
        // trap with "desks" then switches it off.
        QVERIFY(f->trap(QStringLiteral("127.0.0.5"), off, QStringLiteral("public")));
        QVERIFY(f->tick());
        QCOMPARE(f->states(), QStringLiteral("busy"));
        QVERIFY(f->trap(QStringLiteral("127.0.0.5"), off, QStringLiteral("desks")));
        QVERIFY(f->tick());
        QCOMPARE(f->states(), QStringLiteral("off"));
    }

    // The closed video goes to the screens when the last desk goes off, whatever switched it off; once.
    void closedWhenAllOff_data() {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("web");
        QTest::addColumn<QStringList>("steps");
        // Switches Desk 1 and Desk 2 off through their modules, one tick each.
        const QStringList modulesOff{"trap 5 1=i:1", "tick", "trap 50 1=i:1", "tick"};
        // Desk 3 going off by a desk line is the last switch-off. A second "0*" line for an off
        // desk adds no further closed-video log line.
        QTest::newRow("a \"0*\" line last") << false << false
            << modulesOff + QStringList{"screens wait.mp4", "line Desk 3|0*", "expect off,off,off", "screens closed.mp4",
                                        "logs 1 screen no customer (closed):", "line Desk 3|0*",
                                        "logs 1 screen no customer (closed):"};
        QTest::newRow("a module last, manual mode") << false << false
            << QStringList{"line Desk 3|0*", "screens wait.mp4"} + modulesOff +
                   QStringList{"expect off,off,off", "screens closed.mp4", "logs 1 screen no customer (closed):"};
        QTest::newRow("a module last, automatic mode") << true << false
            << QStringList{"line Desk 3|0*", "screens wait.mp4"} + modulesOff +
                   QStringList{"expect off,off,off", "screens closed.mp4", "logs 1 screen no customer (closed):"};
        // With a web folder, Desk 3 is busy while web/auto2.tmp exists. Removing the file switches
        // it off last, and later passes do not log the closed video again.
        QTest::newRow("a flag file last") << false << true
            << QStringList{"auto 2", "pass"} + modulesOff +
                   QStringList{"expect off,off,busy", "screens wait.mp4", "noauto 2", "pass", "expect off,off,off",
                               "screens closed.mp4", "logs 1 screen no customer (closed):", "pass",
                               "logs 1 screen no customer (closed):"};
        // Desk 2 stays busy, so the screens keep the wait clip and no closed video is logged.
        QTest::newRow("a desk left on: no closed video") << false << false
            << QStringList{"trap 5 1=i:1", "tick", "line Desk 3|0*", "expect off,busy,off", "screens wait.mp4",
                           "logs 0 screen no customer (closed):"};
    }
    void closedWhenAllOff() {
        QFETCH(bool, automatic);
        QFETCH(bool, web);
        QFETCH(QStringList, steps);
        QVERIFY(start(automatic, true, web));
        run(steps);
        QCOMPARE(f->reported, QStringList());
    }

    void flagFiles_data() {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QStringList>("steps");
        // Desk 3 follows its auto file on every pass, even after a desk line changed it. Each of
        // the four switches on and four off writes its own row.
        QTest::newRow("on exactly while the auto file exists") << true
            << QStringList{"panel off", "pass", "panel on", "expect busy,busy,off", "auto 2", "pass",
                           "expect busy,busy,busy", "noauto 2", "pass", "expect busy,busy,off", "line Desk 3|1*",
                           "expect busy,busy,busy", "pass", "expect busy,busy,off", "auto 2", "pass",
                           "line Desk 3|0*", "expect busy,busy,off", "pass", "expect busy,busy,free", "panel off",
                           "stats 4 4 0"}; // each change writes its row, whatever switched the desk
        // A button file for a desk without an auto file is deleted, the desk goes off, and no call
        // is logged.
        QTest::newRow("a button file without an auto file: a dropped pending call") << true
            << QStringList{"button 2", "pass", "gone button2.tmp", "pass", "expect busy,busy,off", "stats 0 1 0",
                           "logs 0 manual next:"};
        // Two button files made between passes count as one press, and the desk stays calling
        // after another pass.
        QTest::newRow("two presses between passes count once") << true
            << QStringList{"auto 2", "pass", "button 2", "button 2", "pass", "expect busy,busy,calling", "pass",
                           "expect busy,busy,calling"};
        QTest::newRow("busy, calling, busy again") << true
            << QStringList{"auto 2", "pass", "button 2", "pass", "expect busy,busy,calling", "button 2", "pass",
                           "expect busy,busy,busy"};
        // Desks 1 and 2 have modules: their flag files change nothing, and Desk 1's button file is
        // not deleted.
        QTest::newRow("desks with a module ignore their files") << true
            << QStringList{"button 0", "auto 1", "pass", "expect busy,busy,off", "exists button0.tmp"};
        QTest::newRow("other names change nothing") << true
            << QStringList{"file auto02.tmp", "file AUTO2.tmp", "file button2.txt", "file auto3.tmp",
                           "file button3.tmp", "file auto-1.tmp", "pass", "expect busy,busy,off", "auto 2", "pass",
                           "file button02.tmp", "file BUTTON2.tmp", "pass", "expect busy,busy,busy",
                           "exists button02.tmp", "exists BUTTON2.tmp", "exists button3.tmp"};
        // Removing web/ switches Desk 3 off. Later passes keep it off even after a "1*" desk line.
        QTest::newRow("web/ removed during the run") << true
            << QStringList{"auto 2", "pass", "expect busy,busy,busy", "rmweb", "pass", "expect busy,busy,off",
                           "line Desk 3|1*", "pass", "expect busy,busy,off"};
        QTest::newRow("web/ made after the start is not read") << false
            << QStringList{"mkweb", "button 2", "pass", "pass", "expect busy,busy,busy", "exists button2.tmp",
                           "panel off"};
        QTest::newRow("a button file that cannot be deleted presses nothing") << true
            << QStringList{"auto 2", "pass", "dirbutton 2", "pass", "pass", "pass", "expect busy,busy,busy",
                           "logs 1 web: cannot delete"};
    }
    void flagFiles() {
        QFETCH(bool, web);
        QFETCH(QStringList, steps);
        QVERIFY(start(false, true, web));
        // The service's manual input is enabled only when a web folder existed at the start.
        QCOMPARE(f->service->manual.enabled(), web);
        run(steps);
        QCOMPARE(f->reported, QStringList());
    }

    void autoButton() {
        QVERIFY(start(false, false));
        // The first click switches the running manual service to automatic: all desks busy, the
        // row written as "auto started*" and auto_mode=-1 in settings.ini.
        f->service->auto_buttonClick();
        QVERIFY(f->engine->auto_button && !f->engine->manual_button);
        QCOMPARE(f->states(), QStringLiteral("busy,busy,busy"));
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
        QCOMPARE(f->settings_line(QStringLiteral("auto_mode")), QStringLiteral("auto_mode=-1"));
        // The second click switches back to manual: all desks off and auto_mode=0.
        f->service->auto_buttonClick();
        QVERIFY(!f->engine->auto_button && f->engine->manual_button);
        QCOMPARE(f->states(), QStringLiteral("off,off,off"));
        QCOMPARE(f->row(), QStringLiteral("manual started*"));
        QCOMPARE(f->settings_line(QStringLiteral("auto_mode")), QStringLiteral("auto_mode=0"));
    }

    // On a full disk the mode is not switched: the click raises the write's error, and the mode,
    // the lamps, the web command row and settings.ini stay as they were.
    void autoButtonOnAFullDisk() {
        QVERIFY(start(false, false));
        FullDisk disk;
        if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
        const QString ini = f->cur + QStringLiteral("settings.ini");
        // auto_mode is written as 0 first, so the file holds a known value to compare after the
        // failed click.
        ini_write(ini, QStringLiteral("General"), QStringLiteral("auto_mode"), QStringLiteral("0"));
        // settings.ini stands on the small disk, reached through a link in the program folder.
        QVERIFY(QFile::rename(ini, disk.path() + QStringLiteral("settings.ini")));
        // settings.ini is moved onto the small disk and reached through a link, so writes through
        // the program folder land on that disk.
        QVERIFY(QFile::link(disk.path() + QStringLiteral("settings.ini"), ini));
        auto bytes = [&] {
            QFile file(ini);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray old = bytes();
        const QString states = f->states();
        const QString row = f->row();
        // Fills the small disk, so any write to settings.ini fails.
        QVERIFY(disk.fill());
        QString error;
        try {
            // The click is expected to throw FileError. Its message must name settings.ini.
            f->service->auto_buttonClick();
        } catch (const FileError& x) {
            error = x.message();
        }
        QVERIFY2(error.contains(QStringLiteral("settings.ini")), qPrintable(error));
        QVERIFY(!f->engine->auto_button && f->engine->manual_button);
        QCOMPARE(f->states(), states);
        QCOMPARE(f->row(), row);
        // The file's bytes are unchanged, so a failed write must not leave a truncated file.
        QCOMPARE(bytes(), old);

        // With space freed, the same click now succeeds and writes auto_mode=-1.
        disk.release();
        f->service->auto_buttonClick();
        QVERIFY(f->engine->auto_button);
        QCOMPARE(f->settings_line(QStringLiteral("auto_mode")), QStringLiteral("auto_mode=-1"));
    }

    void commands_data() {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<bool>("automaticAfter");
        QTest::addColumn<bool>("runningAfter");
        QTest::addColumn<QString>("rowAfter");
        // Each row gives the mode and run state before, the titles written to the row, and the
        // expected mode, run state and starred row after one poll.
        QTest::newRow("auto started while stopped in manual")
            << false << false << QStringList{"auto started"} << true << true << "auto started*";
        // A stop command ends the run but keeps the automatic mode. The row is written back as the
        // real state, "auto stopped*".
        QTest::newRow("manual stopped while running automatic")
            << true << true << QStringList{"manual stopped"} << true << false << "auto stopped*";
        QTest::newRow("a command equal to the state")
            << true << false << QStringList{"auto stopped"} << true << false << "auto stopped*";
        QTest::newRow("manual started while running automatic")
            << true << true << QStringList{"manual started"} << true << true << "manual started*";
        QTest::newRow("a title with none of the words")
            << false << false << QStringList{"lunch break"} << false << false << "lunch break*";
        // Both titles are written before one poll, so only the last one is read: the service
        // starts in manual.
        QTest::newRow("two commands within one poll")
            << false << false << QStringList{"auto started", "manual started"} << false << true
            << "manual started*";
    }
    void commands() {
        QFETCH(bool, automatic);
        QFETCH(bool, running);
        QFETCH(QStringList, written);
        QFETCH(bool, automaticAfter);
        QFETCH(bool, runningAfter);
        QFETCH(QString, rowAfter);
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1")), DeskSpec(QStringLiteral("Desk 2"))});
        f->make_service();
        f->engine->set_mode(automatic);
        if (running) f->service->stop_buttonClick();
        QCOMPARE(f->service->running(), running);
        // Writes the titles through the second connection, as the web page would.
        for (const QString& w : written) f->skyrail->genquerycom.write(w);
        // One 3 s poll. The starred row shows the command was read and marked.
        f->clock.advance(3000);
        QCOMPARE(f->engine->automatic(), automaticAfter);
        QCOMPARE(f->service->running(), runningAfter);
        QCOMPARE(f->row(), rowAfter);
        f->clock.advance(3000); // the starred row is not taken again
        QCOMPARE(f->service->running(), runningAfter);
        QCOMPARE(f->row(), rowAfter);
        QCOMPARE(f->reported, QStringList());
    }

    // The timer runs from the service's creation: a command that waited in the row is taken by the
    // first poll, 3 s later.
    void commandBeforeTheService() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"))});
        // The command is written before the service exists. The 5 s that pass before it is made do
        // not count toward its first poll.
        f->skyrail->genquerycom.write(QStringLiteral("auto started"));
        f->clock.advance(5000);
        f->make_service();
        // One millisecond short of the first poll, the row is still unread.
        f->clock.advance(2999);
        QCOMPARE(f->row(), QStringLiteral("auto started"));
        f->clock.advance(1);
        QVERIFY(f->service->running() && f->engine->automatic());
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
    }

    void rowMissing() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"))});
        f->make_service();
        // Removes every row from the actions table through the other connection.
        f->skyrail->genquery.exec(QStringLiteral("delete from \"actions\""));
        f->clock.advance(6000);
        f->service->stop_buttonClick();
        f->clock.advance(3000);
        QVERIFY(f->service->running());
        // Polls and a start with no row neither fail nor report. The row stays missing.
        QCOMPARE(f->row(), QStringLiteral("<no row>"));
        QCOMPARE(f->reported, QStringList());
    }

    // A command written between the read and the mark stays unread; the next poll takes it.
    void rowChangedBeforeTheMark() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"))});
        f->make_service();
        f->skyrail->genquerycom.write(QStringLiteral("auto started"));
        // The hook runs once, between the read and the mark. It writes a new title and then clears
        // itself, so the next poll reads normally.
        f->deco->before_mark = [this] {
            f->skyrail->genquerycom.write(QStringLiteral("manual started"));
            f->deco->before_mark = {};
        };
        f->clock.advance(3000);
        // The first poll read "auto started" but found the row changed before marking it, so
        // neither command was carried out.
        QVERIFY(!f->service->running());
        QCOMPARE(f->row(), QStringLiteral("manual started"));
        // The next poll takes "manual started": the service runs in manual mode.
        f->clock.advance(3000);
        QVERIFY(f->service->running() && !f->engine->automatic());
        QCOMPARE(f->row(), QStringLiteral("manual started*"));
    }

    // Tillmaster writes its state only over what it last read or wrote: a command written meanwhile
    // is carried out by the next poll, not overwritten. Stop, then Start as soon as the stop was
    // taken; and a command waiting from before the program when the first start is a click.
    void commandWrittenMeanwhile() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1")), DeskSpec(QStringLiteral("Desk 2"))});
        f->make_service();
        f->engine->set_mode(true);
        f->service->stop_buttonClick();
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
        f->skyrail->genquerycom.write(QStringLiteral("auto stopped"));
        int writes = 0;
        // Runs before each state write. On the first write, the row already shows the stop as
        // taken, and the page writes a new start at once.
        f->deco->before_state = [&] {
            // The page shows the taken stop and the user starts again at once.
            if (++writes == 1) {
                QCOMPARE(f->row(), QStringLiteral("auto stopped*"));
                f->skyrail->genquerycom.write(QStringLiteral("auto started"));
            }
        };
        // This poll carries out the stop. Its state write finds the new command and leaves it, so
        // state_unwritten is true.
        f->clock.advance(3000);
        QVERIFY(!f->service->running());
        QCOMPARE(f->row(), QStringLiteral("auto started"));
        QVERIFY(f->service->state_unwritten());
        // The next poll carries out the start and writes the state, which clears state_unwritten.
        f->clock.advance(3000);
        QVERIFY(f->service->running() && f->engine->automatic());
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
        QVERIFY(!f->service->state_unwritten());
        f->clock.advance(3000);
        QVERIFY(f->service->running());
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
        f->deco->before_state = {};

        // A click after a poll: the page's command written since that poll stays for the next one.
        f->skyrail->genquerycom.write(QStringLiteral("auto stopped"));
        f->service->stop_buttonClick();
        QCOMPARE(f->row(), QStringLiteral("auto stopped"));
        f->service->stop_buttonClick();
        QCOMPARE(f->row(), QStringLiteral("auto stopped"));
        // The poll takes the stop that waited. Both clicks' start and stop end as a stopped
        // service.
        f->clock.advance(3000);
        QVERIFY(!f->service->running());
        QCOMPARE(f->row(), QStringLiteral("auto stopped*"));
        QCOMPARE(f->reported, QStringList());

        // Before the first poll the state goes only over a value that is no command.
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"))});
        // A command is waiting before the service exists. The first click starts the service but
        // leaves the row alone.
        f->skyrail->genquerycom.write(QStringLiteral("manual stopped"));
        f->make_service();
        f->service->stop_buttonClick();
        QVERIFY(f->service->running());
        QCOMPARE(f->row(), QStringLiteral("manual stopped"));
        f->clock.advance(3000);
        QVERIFY(!f->service->running());
        QCOMPARE(f->row(), QStringLiteral("manual stopped*"));
        // The row was last marked by this service, so the click's state goes over it.
        f->service->stop_buttonClick(); // over the row it marked
        QCOMPARE(f->row(), QStringLiteral("manual started*"));
        QCOMPARE(f->reported, QStringList());
    }

    // A failing database is reported once per outage with one log line; the service runs on and the
    // first good poll carries on.
    void pollFailures() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"))});
        f->make_service();
        f->service->stop_buttonClick();
        // Makes every command read fail while the service runs.
        f->deco->fail_commands = true;
        // Four polls fail, yet there is only one report and one "web commands:" log line for the
        // whole outage.
        f->clock.advance(12000);
        QVERIFY(f->service->running());
        QCOMPARE(f->reported.size(), 1);
        QVERIFY(f->reported[0].contains(QLatin1String("connection lost")));
        QCOMPARE(f->log_count(QStringLiteral("web commands:")), 1);
        QVERIFY(f->service->poll_failed());
        f->deco->fail_commands = false;
        // The first good poll clears poll_failed and carries out the waiting command.
        f->skyrail->genquerycom.write(QStringLiteral("manual stopped"));
        f->clock.advance(3000);
        QVERIFY(!f->service->running());
        QVERIFY(!f->service->poll_failed());
        QCOMPARE(f->row(), QStringLiteral("manual stopped*"));

        // A real failure: the table is dropped by the other connection, then made again.
        f->skyrail->genquery.exec(QStringLiteral("drop table \"actions\""));
        // Three more polls against a dropped table: a new outage, with its own report and log
        // line.
        f->clock.advance(9000);
        QCOMPARE(f->reported.size(), 2);
        QCOMPARE(f->log_count(QStringLiteral("web commands:")), 2);
        f->skyrail->genquery.exec(
            QStringLiteral("create table \"actions\" (\"aa\" integer not null primary key, \"title\" varchar(50))"));
        // The recreated table gets a row with an "auto started" title. The next poll carries it
        // out without a further report.
        f->skyrail->genquery.exec(QStringLiteral("insert into \"actions\" values (100, 'auto started')"));
        f->clock.advance(3000);
        QVERIFY(f->service->running() && f->engine->automatic());
        QCOMPARE(f->row(), QStringLiteral("auto started*"));
        QCOMPARE(f->reported.size(), 2);
    }

    // A poll that falls due while a start builds the desks leaves the row alone; the start's state
    // does not go over the command, which the next poll carries out.
    void pollWhileBuilding() {
        f = std::make_unique<InputsFixture>();
        QVERIFY(f->open_inputs());
        f->add_positions({DeskSpec(QStringLiteral("Desk 1"), 1, f->module("127.0.0.5"))});
        // A 100 ms reply delay keeps the start's status poll of the module waiting, long enough
        // for the due command poll to fall inside it.
        f->modules[0]->set_reply_delay(std::chrono::milliseconds(100));
        f->make_service();
        f->skyrail->genquerycom.write(QStringLiteral("manual stopped"));
        f->clock.sleep(3000); // the poll is due; it fires during the status poll of the start
        f->service->stop_buttonClick();
        QVERIFY(f->service->running());
        // The poll that fell due while the desks were being built read nothing, and the row keeps
        // its unread command.
        QCOMPARE(f->deco->reads, 0);
        QCOMPARE(f->reported, QStringList());
        QCOMPARE(f->row(), QStringLiteral("manual stopped"));
        // The next poll reads the row once and carries out the stop.
        f->clock.advance(3000);
        QCOMPARE(f->deco->reads, 1);
        QVERIFY(!f->service->running());
        QCOMPARE(f->row(), QStringLiteral("manual stopped*"));
    }
};

// Runs the tests without a GUI application, with an event loop so the sockets and timers work.
QTEST_GUILESS_MAIN(TestServiceInputs)
#include "test_service_inputs.moc"
