// The cashier window on the manual clock with the injected key state, against a real desk line server.
#include "switch_fixture.h"

#include "onoff_toggle.h"

#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using Lines = QStringList;

// Each test function gets a fresh SwitchFixture from init, and cleanup destroys it, so no window,
// clock or sink state carries over from one test to the next.
class TestSwitchWindow : public QObject {
    Q_OBJECT
private slots:
    // The connection tests below still replace f->w with a window of their own, built on the
    // fixture's clock.
    void init() { f = std::make_unique<SwitchFixture>(); }
    void cleanup() { f.reset(); }

    void get_char_data();
    void get_char();
    void startState_data();
    void startState();
    void callAndBusyNeedOnAndOneSecond();
    void heldCallKeyOnePerFrame();
    void heldOnOffKeyFlipsEveryPoll();
    void sameKeyForCallAndOnOff();
    void busyKeyWithoutBusyButton();
    void disabledKeysAndTitleWithLineBreak();
    void closeHidesOrMinimises();

    void refusedLineIsDroppedAtOnce();
    void silentServerAttemptIsBounded();
    void serverRestartedFirstLineArrives();
    void serverClosingAtOnceHangsNothing();
    void oneConnectionForARun();
    void wrongPeerThatSendsIsDropped();

private:
    std::unique_ptr<SwitchFixture> f;
};

// get_char accepts only "F1" to "F12" written exactly, giving 112 to 123. Lower case, padding, a
// leading zero, a sign, a missing number or "F13" all give 0, and
// disabledKeysAndTitleWithLineBreak shows that 0 disables the key.
void TestSwitchWindow::get_char_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    QTest::newRow("F1") << "F1" << 112;
    QTest::newRow("F12") << "F12" << 123;
    QTest::newRow("F5") << "F5" << 116;
    QTest::newRow("lower f5") << "f5" << 0;
    QTest::newRow("F13") << "F13" << 0;
    QTest::newRow("F0") << "F0" << 0;
    QTest::newRow("F05") << "F05" << 0;
    QTest::newRow("blank before") << " F5" << 0;
    QTest::newRow("blank after") << "F5 " << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("F+5") << "F+5" << 0;
    QTest::newRow("F") << "F" << 0;
}

void TestSwitchWindow::get_char() {
    QFETCH(QString, text);
    QFETCH(int, code);
    QCOMPARE(Tcontroller_inout::get_char(text), code);
}

// The stored values "1", "-1" and "True" start the switch on, and "0" and "false" start it off.
// When on, the start sends the state line twice; when off, once. The image column is the expected
// tray image: 2 for on and 1 for off, with 0 before the first state is sent.
void TestSwitchWindow::startState_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<Lines>("want");
    QTest::addColumn<int>("image");
    const Lines on{"CASHIER 1|1*", "CASHIER 1|1*"};
    const Lines off{"CASHIER 1|0*"};
    QTest::newRow("1") << "1" << on << 2;
    QTest::newRow("-1") << "-1" << on << 2;
    QTest::newRow("True") << "True" << on << 2;
    QTest::newRow("0") << "0" << off << 1;
    QTest::newRow("false") << "false" << off << 1;
}

void TestSwitchWindow::startState() {
    QFETCH(QString, stored);
    QFETCH(Lines, want);
    QFETCH(int, image);
    f->start({{"on_by_default", stored}});
    QCOMPARE(f->w->tray_image(), 0);
    // At step(1800) plus 199 ms the window is 1 ms short of 2000 ms: nothing may be sent and no
    // connect may have begun, and the qWait(50) lets a premature line show up.
    QVERIFY(f->step(1800));
    f->clock.advance(199);
    QTest::qWait(50);
    QVERIFY(f->sink.got.empty());
    QVERIFY(!f->w->IdTCPClient1.connecting());

    // The last millisecond reaches 2000 ms, which releases the start state.
    f->clock.advance(1);
    QVERIFY(f->settle());
    QCOMPARE(f->sink.lines(), want);
    QCOMPARE(f->w->tray_image(), image);
    QCOMPARE(f->w->toggle_cashier->isChecked(), image == 2);

    // The state repeats every 40 s from the start, also while the window is hidden.
    const QString state = want.first();
    f->clear();
    // Adding 37800 to the 2000 ms already passed gives 39800, so the repeat is 200 ms away. The
    // following step(200) must bring exactly one line, stamped 40000.
    QVERIFY(f->step(37800));
    QVERIFY(f->sink.got.empty());
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), Lines{state});
    QCOMPARE(f->sink.got[0].at, qint64(40000));
    // On this platform close hides or minimises the window, as closeHidesOrMinimises shows. The
    // line stamped 80000 proves the repeat keeps running after that.
    f->w->show();
    f->w->close();
    QVERIFY(!f->w->isVisible() || f->w->isMinimized());
    QVERIFY(f->step(40000));
    QCOMPARE(f->sink.lines(), (Lines{state, state}));
    QCOMPARE(f->sink.got[1].at, qint64(80000));
}

// Key 115 is the on/off key here, 116 is CALL and 117 is BUSY, as the lines they produce show.
void TestSwitchWindow::callAndBusyNeedOnAndOneSecond() {
    f->start({{"on_by_default", "0"}});
    QVERIFY(f->step(2000));
    f->clear();
    // Off: neither key nor button sends or lights anything.
    f->keys.taps = {116, 117};
    f->w->btn_call->click();
    f->w->btn_stop->click();
    QVERIFY(f->step(400));
    QVERIFY(f->sink.got.empty());
    QVERIFY(!SwitchFixture::lit(f->w->graph_call) && !SwitchFixture::lit(f->w->graph_stop));

    // On by the on/off key, then CALL; a BUSY within the second is ignored, one after it goes out.
    f->keys.taps = {115};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|1*"});
    f->keys.taps = {116};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines().last(), QString("CASHIER 1|o*"));
    QVERIFY(SwitchFixture::lit(f->w->graph_call));
    QVERIFY(!SwitchFixture::lit(f->w->graph_stop));
    // BUSY is tapped 200 ms after the CALL, and both buttons are clicked inside the same second.
    // The sink still holding only two lines after 800 more ms shows that all of them hit the
    // one-second lock.
    f->keys.taps = {117};
    QVERIFY(f->step(200));
    f->w->btn_stop->click();
    f->w->btn_call->click();
    QVERIFY(f->step(800));
    QCOMPARE(f->sink.got.size(), size_t(2));
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
    // With the lock over, the BUSY click goes out as "i*" and lights the busy light. One second
    // later that light is off again.
    f->w->btn_stop->click();
    QVERIFY(f->settle());
    QCOMPARE(f->sink.lines(), (Lines{"CASHIER 1|1*", "CASHIER 1|o*", "CASHIER 1|i*"}));
    QVERIFY(SwitchFixture::lit(f->w->graph_stop));
    QVERIFY(f->step(1000));
    QVERIFY(!SwitchFixture::lit(f->w->graph_stop));
}

// A held CALL key repeats at most once a second: each line comes 1000 to 1200 ms after the
// previous one, so a 6 s hold yields at least five lines.
void TestSwitchWindow::heldCallKeyOnePerFrame() {
    f->start();
    QVERIFY(f->switch_on());
    f->clear();
    f->keys.held = {116};
    QVERIFY(f->step(6000));
    f->keys.held.clear();
    QVERIFY(f->step(1000));
    QVERIFY(f->sink.got.size() >= 5);
    for (size_t i = 0; i < f->sink.got.size(); ++i) {
        QCOMPARE(f->sink.got[i].line, QString("CASHIER 1|o*"));
        if (i == 0) continue;
        const qint64 gap = f->sink.got[i].at - f->sink.got[i - 1].at;
        QVERIFY2(gap >= 1000 && gap <= 1200, qPrintable(QString::number(gap)));
    }
}

// The on/off key has no lock. Held for 1000 ms it flips at every 200 ms poll: five flips starting
// from on, ending off with tray image 1.
void TestSwitchWindow::heldOnOffKeyFlipsEveryPoll() {
    f->start();
    QVERIFY(f->switch_on());
    f->clear();
    f->keys.held = {115};
    QVERIFY(f->step(1000));
    f->keys.held.clear();
    QCOMPARE(f->sink.lines(), (Lines{"CASHIER 1|0*", "CASHIER 1|1*", "CASHIER 1|0*", "CASHIER 1|1*",
                                     "CASHIER 1|0*"}));
    for (size_t i = 1; i < f->sink.got.size(); ++i) QCOMPARE(f->sink.got[i].at - f->sink.got[i - 1].at, 200);
    QCOMPARE(f->w->tray_image(), 1);
}

// With call_btn set to F4, CALL and on/off share key 115, and one press is handled as CALL before
// the flip. While off, the CALL is dropped and only "1*" goes out; while on, "o*" comes before
// "0*".
void TestSwitchWindow::sameKeyForCallAndOnOff() {
    f->start({{"call_btn", "F4"}, {"on_by_default", "0"}});
    QVERIFY(f->step(2000));
    f->clear();
    // Off: the CALL does nothing, the flip switches on.
    f->keys.taps = {115};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|1*"});
    // On: CALL first, then off.
    f->keys.taps = {115};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), (Lines{"CASHIER 1|1*", "CASHIER 1|o*", "CASHIER 1|0*"}));
}

// busy_button "0" only hides the BUSY button. The BUSY key still sends "i*" and lights the busy
// light, not the call light.
void TestSwitchWindow::busyKeyWithoutBusyButton() {
    f->start({{"busy_button", "0"}});
    QVERIFY(f->w->btn_stop->isHidden());
    QVERIFY(f->switch_on());
    f->clear();
    f->keys.taps = {117};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|i*"});
    QVERIFY(SwitchFixture::lit(f->w->graph_stop));
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
}

void TestSwitchWindow::disabledKeysAndTitleWithLineBreak() {
    // Key names that are no function key disable their keys; a title holding a line break sends nothing.
    f->start({{"call_btn", "f5"}, {"stop_btn", ""}, {"onoff_btn", "F13"}, {"cashier", "A\r\nB|o*"}});
    // All three bad key names read as 0. A title holding CR LF fails title_valid, so Label1 does
    // not show it.
    QCOMPARE(f->w->get_call, 0);
    QCOMPARE(f->w->get_stop, 0);
    QCOMPARE(f->w->onoff_btn, 0);
    QVERIFY(!f->w->title_valid());
    QVERIFY(f->w->Label1->text() != f->w->title());
    QVERIFY(f->step(2000));
    QVERIFY(f->w->toggle_cashier->isChecked());
    // The test holds code 0 and every code from 112 to 123, and also clicks CALL. written_count
    // staying at 0 proves that neither a disabled key nor the invalid title lets anything be
    // written, and the switch keeps the on state it started with.
    f->keys.held = {0, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123};
    f->w->btn_call->click();
    QVERIFY(f->step(1000));
    QTest::qWait(50);
    QVERIFY(f->sink.got.empty());
    QCOMPARE(f->w->written_count(), 0);
    QVERIFY(f->w->toggle_cashier->isChecked());
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
}

void TestSwitchWindow::closeHidesOrMinimises() {
    f->start();
    // Placed with its right and bottom edges on the primary screen's work area.
    QCOMPARE(f->w->frameGeometry().bottomRight(), QGuiApplication::primaryScreen()->availableGeometry().bottomRight());
    QCOMPARE(f->w->size(), QSize(224, 67));
    QCOMPARE(f->w->windowTitle(), QString("Vek - Tillmaster switch"));
    f->w->show();
    QVERIFY(QTest::qWaitForWindowExposed(f->w.get()));
    bool ended = false;
    // onEnd records whether the window ended the program, so each close and Exit below can be
    // checked for ending it.
    f->w->onEnd = [&] { ended = true; };
    // Offscreen there is no notification area: a close minimises.
    QVERIFY(f->w->TrayIcon == nullptr);
    f->w->close();
    QVERIFY(f->w->isMinimized());
    QVERIFY(!ended);
    // Exit asks; No (the default) keeps it running, Yes ends it.
    f->w->TrayIconClick();
    QVERIFY(!f->w->isMinimized());
    QString asked;
    // The handler checks the modal box that Exit1 opens: it must ask "Exit?" with No as the
    // default, and it answers No.
    answer_modal([&](QWidget* m) {
        auto* box = qobject_cast<QMessageBox*>(m);
        asked = box->text();
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        box->button(QMessageBox::No)->click();
    });
    f->w->Exit1->trigger();
    QCOMPARE(asked, QString("Exit?"));
    QVERIFY(!ended);
    // After No, closeact stays false, so the next close again minimises and does not end the
    // program.
    QVERIFY(!f->w->closeact);
    f->w->close();
    QVERIFY(!ended);
    f->w->TrayIconClick();
    answer_modal([&](QWidget* m) { qobject_cast<QMessageBox*>(m)->button(QMessageBox::Yes)->click(); });
    f->w->Exit1->trigger();
    QVERIFY(ended);
}

// ---- the connection

void TestSwitchWindow::refusedLineIsDroppedAtOnce() {
    // The QTcpServer takes a loopback port and is destroyed when the block ends, so a connect to
    // that port is refused.
    quint16 port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    f->set("server_port", QString::number(port));
    f->w = std::make_unique<Tcontroller_inout>(f->clock, false);
    Heartbeat beat;
    // Blocking the toggle's signals turns the switch on without a state line, which leaves the
    // CALL as the only line to drop.
    QSignalBlocker quiet(f->w->toggle_cashier);
    f->w->toggle_cashier->setChecked(true);
    f->w->btn_call->click();
    QVERIFY(QTest::qWaitFor([&] { return f->w->dropped_count() == 1; }, 5000));
    QVERIFY(!f->w->IdTCPClient1.connecting());
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
    QVERIFY(f->w->tray_hint().endsWith("not connected"));
    // The window says it too, under the switch, naming the address in its hint.
    QVERIFY(f->w->link_label->isVisibleTo(f->w.get()));
    QCOMPARE(f->w->link_label->text(), QString("not connected"));
    QCOMPARE(f->w->link_label->toolTip(), QString("Lines to 127.0.0.1:%1 cannot be delivered").arg(port));
    // The lock still runs from the press.
    f->w->btn_call->click();
    QTest::qWait(30);
    QCOMPARE(f->w->dropped_count(), 1);
    QVERIFY(beat.maxGap() < 1500);
    // Once a server listens there, the next line is written and the hint is plain again.
    f->sink.start(port);
    // Moving the clock 1000 ms ends the lock before the next CALL.
    f->clock.advance(1000);
    f->w->btn_call->click();
    QVERIFY(f->settle());
    QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|o*"});
    QVERIFY(SwitchFixture::lit(f->w->graph_call));
    QCOMPARE(f->w->tray_hint(), QString("Vek - Tillmaster controller"));
    QVERIFY(!f->w->link_label->isVisibleTo(f->w.get()));
}

void TestSwitchWindow::silentServerAttemptIsBounded() {
    // A listener that never accepts: its queue is full, so a new connect gets no answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    // The listener has backlog 0 and never accepts. Filler sockets connect until one fails within
    // 300 ms, and the last filler must be left unconnected, which shows the queue is full.
    QVERIFY(::listen(fd, 0) == 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const quint16 port = ntohs(a.sin_port);
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 8; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        const bool ok = s->waitForConnected(300);
        fillers.push_back(std::move(s));
        if (!ok) break;
    }
    QVERIFY(fillers.back()->state() != QAbstractSocket::ConnectedState);

    f->set("server_port", QString::number(port));
    f->w = std::make_unique<Tcontroller_inout>(f->clock, false);
    Heartbeat beat;
    f->clock.advance(2000); // on: two lines on one attempt
    QVERIFY(f->w->IdTCPClient1.connecting());
    QTest::qWait(300);
    QVERIFY(f->w->IdTCPClient1.connecting());
    // The key poll and the lock go on meanwhile; a CALL waits for the same attempt.
    f->keys.taps = {116};
    // The attempt began at 2000 ms. After 200 and 2799 more it is still pending, with one attempt
    // and nothing dropped. At the next millisecond, 3000 ms after the attempt began, it gives up
    // and drops all three waiting lines: the two start states and the CALL.
    f->clock.advance(200);
    QVERIFY(f->w->led_Timer.enabled());
    f->clock.advance(2799);
    QVERIFY(f->w->IdTCPClient1.connecting());
    QCOMPARE(f->w->IdTCPClient1.attempts(), 1);
    QCOMPARE(f->w->dropped_count(), 0);
    f->clock.advance(1);
    QVERIFY(!f->w->IdTCPClient1.connecting());
    QCOMPARE(f->w->dropped_count(), 3);
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
    QVERIFY(beat.ticks() > 10);
    QVERIFY2(beat.maxGap() < 1500, qPrintable(QString::number(beat.maxGap())));
    // The fillers and the raw listener are released here, because the fixture does not own them.
    fillers.clear();
    ::close(fd);
}

// With pump true, the event loop sees the server's close before the next line; with false, the
// client learns of it only when it writes. In both cases the first CALL after the restart must
// arrive.
void TestSwitchWindow::serverRestartedFirstLineArrives() {
    f->start();
    QVERIFY(f->switch_on());
    const quint16 port = f->sink.server.port();
    // Stopped and started again, once with the close seen by the event loop and once without.
    for (bool pump : {true, false}) {
        f->clear();
        f->sink.server.stop();
        if (pump) QTest::qWait(50);
        f->sink.start(port);
        // Moving the clock 1000 ms ends the CALL lock left from the previous round.
        f->clock.advance(1000);
        f->w->btn_call->click();
        QVERIFY(f->settle());
        QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|o*"});
        QVERIFY(SwitchFixture::lit(f->w->graph_call));
    }
}

void TestSwitchWindow::serverClosingAtOnceHangsNothing() {
    // The occupant connects first and sends a line of its own. The sink then holds one client and
    // no idle one, so each connection from the window is accepted and closed at once.
    f->sink.start(0, 1);
    QTcpSocket occupant;
    occupant.connectToHost(QHostAddress::LocalHost, f->sink.server.port());
    QVERIFY(occupant.waitForConnected(5000));
    // A line of its own holds the occupant's place.
    occupant.write("OCCUPANT|1*\r\n");
    QTRY_COMPARE(f->sink.got.size(), size_t(1));
    QCOMPARE(f->sink.server.clientCount(), 1);
    QCOMPARE(f->sink.server.idleCount(), 0);
    f->sink.got.clear();
    f->start();
    Heartbeat beat;
    // Every line is accepted and closed at once; each one after the close connects anew.
    for (int i = 0; i < 6; ++i) {
        f->clock.advance(1000);
        f->w->btn_call->click();
        // Flipping the toggle each round puts a state line in the queue next to the CALL.
        f->w->toggle_cashier->setChecked(!f->w->toggle_cashier->isChecked());
        QVERIFY(QTest::qWaitFor([&] { return !f->w->IdTCPClient1.connecting(); }, 5000));
        QTest::qWait(20);
    }
    QVERIFY(f->sink.got.empty());
    QVERIFY(beat.maxGap() < 1500);
    // At least two attempts show that the window connects again after each close and does not wait
    // on a closed socket.
    QVERIFY(f->w->IdTCPClient1.attempts() >= 2);
    // With the place free again, lines arrive.
    occupant.abort();
    QTRY_COMPARE(f->sink.server.clientCount(), 0);
    f->clock.advance(1000);
    f->w->toggle_cashier->setChecked(true);
    f->w->btn_call->click();
    QVERIFY(QTest::qWaitFor([&] { return f->sink.got.size() >= 2; }, 5000));
    // Only the last two lines are checked: the switch-on state, then the CALL.
    QCOMPARE(f->sink.lines().mid(f->sink.got.size() - 2), (Lines{"CASHIER 1|1*", "CASHIER 1|o*"}));
}

// A whole run of switching on, CALL, BUSY, switching off and the 40 s repeat goes over one
// connection, with one attempt and one client. The two "0*" lines are the flip and its repeat.
void TestSwitchWindow::oneConnectionForARun() {
    f->start();
    QVERIFY(f->switch_on());
    f->keys.taps = {116};
    QVERIFY(f->step(1200));
    f->keys.taps = {117};
    QVERIFY(f->step(1200));
    f->keys.taps = {115};
    QVERIFY(f->step(40000));
    QCOMPARE(f->sink.lines(), (Lines{"CASHIER 1|1*", "CASHIER 1|1*", "CASHIER 1|o*", "CASHIER 1|i*",
                                     "CASHIER 1|0*", "CASHIER 1|0*"}));
    QCOMPARE(f->w->IdTCPClient1.attempts(), 1);
    QCOMPARE(f->sink.server.clientCount(), 1);
}

namespace {
// Returns VmRSS in kB, or -1 when the file cannot be read or has no such line. The text after
// "VmRSS:" is trimmed and its first field parsed, so "VmRSS:    51234 kB" gives 51234.
qint64 rss_kb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:")) return l.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
} // namespace

// A peer on the server's address that streams bytes: the connection is dropped at its first bytes,
// nothing of them is kept, and once the line server is back the next line reaches it.
void TestSwitchWindow::wrongPeerThatSendsIsDropped() {
    f->start();
    QVERIFY(f->switch_on());
    const quint16 port = f->sink.server.port();
    f->sink.server.stop();
    QProcess peer;
    // stream_peer prints "port N" once it listens and "sent N" when its sending ends; the test
    // reads both from its output.
    peer.start(qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/stream_peer", {"300", QString::number(port)});
    QByteArray out;
    QVERIFY(QTest::qWaitFor([&] { out += peer.readAllStandardOutput(); return out.contains("port"); }, 20000));
    QVERIFY2(out.startsWith("port " + QByteArray::number(port)), out.constData());
    const qint64 rssBefore = rss_kb();
    Heartbeat beat;
    for (int line = 0; line < 3; ++line) {
        out.clear();
        f->clock.advance(1000);
        f->w->btn_call->click();
        // The peer's send ends when its connection is dropped.
        QVERIFY(QTest::qWaitFor([&] { out += peer.readAllStandardOutput(); return out.contains("sent "); }, 30000));
        // The count after "sent " is parsed and must stay below 300 MiB.
        const qint64 sent = out.mid(out.indexOf("sent ") + 5).trimmed().toLongLong();
        QVERIFY2(sent < 300LL * 1024 * 1024, out.constData());
        // Each round must end with the window disconnected from the peer before the next CALL.
        QVERIFY(QTest::qWaitFor([&] { return !f->w->IdTCPClient1.connected(); }, 5000));
    }
    // Over three rounds the resident memory may grow by less than 16 MiB and must stay under 100
    // MiB in total, so the streamed bytes are not kept.
    QVERIFY2(rss_kb() - rssBefore < 16 * 1024, qPrintable(QString::number(rss_kb() - rssBefore)));
    QVERIFY2(rss_kb() < 100 * 1024, qPrintable(QString::number(rss_kb())));
    QVERIFY(beat.maxGap() < 1500);
    peer.kill();
    peer.waitForFinished(5000);
    // The line server is back on the address.
    f->clear();
    f->sink.start(port);
    QVERIFY(f->sink.server.active());
    f->clock.advance(1000);
    f->w->btn_call->click();
    QTRY_COMPARE_WITH_TIMEOUT(f->sink.lines(), Lines{"CASHIER 1|o*"}, 20000);
    // Still being connected after delivery shows that the new connection is kept for later lines.
    QVERIFY(f->w->IdTCPClient1.connected());
}

QTEST_MAIN(TestSwitchWindow)
#include "test_switch_window.moc"
