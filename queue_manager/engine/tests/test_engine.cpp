// The queue engine on a real embedded database, real files in a temporary program folder, real TCP
// clients and the I/O module stand-in on 127.0.0.1, timed by the manual clock: the desks, their
// state machine, the desk line interpreter and the lamp relay.
#include "engine_fixture.h"
#include "errors.h"
#include "firebird_server.h"
#include "full_disk.h"
#include "iomodule_standin.h"
#include "line_sender.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>

using namespace std::chrono;

class TestEngine : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void deskBuilding();
    void mainRoadOverTcp_data();
    void mainRoadOverTcp();
    void lineProtocol_data();
    void lineProtocol();
    void controllerRepeat_data();
    void controllerRepeat();
    void checkCameraPausesQueue();
    void stopPulseNotExtended();
    void ledAndOpencloseClicks();
    void switchesEndVisits_data();
    void switchesEndVisits();
    void arrivalAtDeskThatHadNotCalled_data();
    void arrivalAtDeskThatHadNotCalled();
    void manualModeAnnouncesOnceThenLightDelay();
    void failedStatementKeepsLamps();
    void lostCallIsLogged();
    void slowModuleAndBusyPort();
    void predicatesAndIndexes();

private:
    // Desk A's lines over TCP ("+ms" moves the clock, "click" clicks its led button), then its stats
    // rows, its state and its visits as "statsmanual" counts them.
    void visit_script(const QStringList& script, const QString& actions, const QString& state, int visits);
    EngineFixture* f = nullptr;
    QueueEngine* e = nullptr;
};

void TestEngine::init() {
    f = new EngineFixture;
    QString err;
    QVERIFY2(f->open(&err), qPrintable(err));
    e = f->engine.get();
    e->set_mode(true);
}

void TestEngine::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
}

void TestEngine::deskBuilding() {
    const QList<int> aa = f->add_positions({{"A", 1, "10.0.0.5", 1, 7}, {"X", 0}, {"B", 1, "", 0, 3}});
    e->settings.check_cam = QString::number(aa[2]);
    e->settings.entrancedelay = 2;
    e->settings.minimumvisit = 0;
    e->settings.lightdelay = 6;
    f->dbs->genquery.exec("insert into \"queue\" (\"position\",\"index_\",\"manual\") values (1,0,0)");
    int perDesk = 0;
    e->create_cashiers(f->data->positions(), [&](int i, const PositionRow& r) {
        QCOMPARE(e->proxi, i);
        QCOMPARE(r.title, i == 0 ? QString("A") : QString("B"));
        ++perDesk;
    });
    QCOMPARE(perDesk, 2);
    QCOMPARE(f->queue_rows(), 0);
    QCOMPARE(e->desk_count(), 2);
    QCOMPARE(e->proxi, 2);
    QCOMPARE(e->led.captions, (QStringList{"A", "B"}));
    QCOMPARE(e->led.hints, (QStringList{"http://10.0.0.5/status.xml", ""}));
    QCOMPARE(e->cam_open.captions, (QStringList{"A", ""}));
    QCOMPARE(e->openclose.captions, (QStringList{"", ""}));
    for (LampRow* r : {&e->led, &e->led_in, &e->led_out, &e->openclose, &e->cam_open})
        QCOMPARE(r->button_color.size(), size_t(4)); // rows of "positions" + 1
    QCOMPARE(e->prox_position_aa[0], aa[0]);
    QCOMPARE(e->prox_position_aa[1], aa[2]);
    QCOMPARE(e->check_cam_index, 1);
    QCOMPARE(f->states(), QString("busy,busy"));
    QCOMPARE(e->openclose.button_color[0], TColor(0));
    QVERIFY(!e->led_in.enabled && !e->led_out.enabled && e->led.enabled);
    QCOMPARE(e->cam_open.hint, QString("Open camera"));

    const struct {
        const char* name;
        int interval;
    } timers[] = {{"timer1", 3000}, {"timerd1", 6000}, {"timera1", 3000}, {"timerc1", 0}, {"timeri1", 2000}};
    for (const auto& t : timers) {
        Timer* tm = e->find_timer(t.name);
        QVERIFY2(tm, t.name);
        QCOMPARE(tm->interval(), t.interval);
        QCOMPARE(tm->tag(), 1);
        QVERIFY(!tm->enabled());
    }
    QCOMPARE(e->find_timer("timera0")->interval(), 7000);

    // A second build frees the timers by name; an old timer's firing after the rows are gone is harmless.
    e->find_timer("timeri0")->setEnabled(true);
    e->clear_cashiers();
    QCOMPARE(e->desk_count(), 0);
    e->cameratimer(0, Sout);
    f->build();
    QVERIFY(!e->find_timer("timeri0")->enabled());
    QCOMPARE(e->desk_count(), 2);

    // Events waiting between the rows run against the desks built so far: a line for A once A is
    // built, a line for B before B is built finds no desk.
    f->clock.onIdle = [this] {
        if (e->proxi == 1 && e->led_get_state(e->led_in, 0)) {
            e->from_tcp("A|o*");
            e->from_tcp("B|o*");
        }
    };
    f->build();
    f->clock.onIdle = nullptr;
    QCOMPARE(f->states(), QString("calling,busy"));
    QCOMPARE(f->queue_rows(), 1);
    // Desks cleared while they are being built end the building without harm.
    f->clock.onIdle = [this] {
        if (e->proxi == 1) e->clear_cashiers();
    };
    f->build();
    f->clock.onIdle = nullptr;
    QCOMPARE(e->desk_count(), 0);
}

void TestEngine::mainRoadOverTcp_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("embedded") << false;
    QTest::newRow("through a server") << true;
}

void TestEngine::mainRoadOverTcp() {
    QFETCH(bool, server);
    FirebirdServer fb;
    if (server) {
        // The same road with the database reached over the network, as from another PC.
        try {
            fb.start();
        } catch (const std::exception& ex) {
            QFAIL(ex.what());
        }
        const QString file = fb.dataFolder() + "/main.fdb";
        create_database_if_missing(file);
        delete f;
        f = new EngineFixture;
        QString err;
        QVERIFY2(f->open(&err, fb.path(file), fb.password()), qPrintable(err));
        e = f->engine.get();
        e->set_mode(true);
    }
    IoModuleStandIn module;
    QVERIFY(module.start());
    f->add_positions({{"A", 1, module.address(), 1, 1, {"a1.mp4", "a2.mp4", "/clips/a3.mp4"}},
                      {"B", 1, "", 0, 1, {"b1.mp4"}}});
    e->settings.minimumvisit = 2;
    e->settings.entrancedelay = 1;
    e->settings.numofcustomers = 1;
    f->build();
    e->TCPServer().start(0, 3);
    e->screen_timer.setEnabled(true);
    const int aaA = e->prox_position_aa[0];

    QTcpSocket cam;
    cam.connectToHost(QHostAddress::LocalHost, e->TCPServer().port());
    QVERIFY(cam.waitForConnected(5000));

    // The customer leaves desk A: after the minimum stay it calls.
    cam.write("A|o\r\n");
    QTRY_VERIFY(e->out_timer[0]->enabled());
    QCOMPARE(f->state(0), QString("busy"));
    f->clock.advance(1999);
    QCOMPARE(f->state(0), QString("busy"));
    f->clock.advance(1);
    QCOMPARE(f->state(0), QString("calling"));
    QCOMPARE(f->queue_rows(0), 1);
    QCOMPARE(f->stats_rows(Aout, aaA), 1);
    e->relay().flush();
    auto rs = module.relay_requests();
    QCOMPARE(int(rs.size()), 2);
    QCOMPARE(rs[0].target, std::string("/status.xml?r1=1"));
    QCOMPARE(rs[1].target, std::string("/status.xml?r1=0"));
    QVERIFY(rs[1].at - rs[0].at >= milliseconds(100));

    // The next screen tick announces it into the signal files.
    f->clock.advance(1000);
    QCOMPARE(f->signals_(), (QStringList{f->cur + "video/a1.mp4\r\n", f->cur + "video/a2.mp4\r\n",
                                         "/clips/a3.mp4\r\n", "/clips/a3.mp4\r\n", "/clips/a3.mp4\r\n"}));
    QCOMPARE(EngineFixture::file_text(e->condition_path()), QString("A|1\r\nB|0\r\n"));

    // The customer arrives: after the entrance delay the desk is busy, its call is gone, the lamp stops.
    module.clear();
    cam.write("A|i\r\n");
    QTRY_VERIFY(e->in_timer[0]->enabled());
    f->clock.advance(1000);
    QCOMPARE(f->state(0), QString("busy"));
    QCOMPARE(f->queue_rows(), 0);
    QCOMPARE(f->stats_rows(Ain, aaA), 1);
    e->relay().flush();
    QCOMPARE(int(module.relay_requests().size()), 1);
    f->clock.advance(3000);
    QTRY_COMPARE(int(module.relay_requests().size()), 2);
    QCOMPARE(module.relay_requests()[1].target, std::string("/status.xml?r1=0"));

    // The cashier of B switches off, on, and calls; it is announced once a player took a file.
    QTcpSocket sw;
    sw.connectToHost(QHostAddress::LocalHost, e->TCPServer().port());
    QVERIFY(sw.waitForConnected(5000));
    sw.write("B|0*\r\n");
    QTRY_COMPARE(f->state(1), QString("off"));
    f->clock.advance(1000);
    QCOMPARE(EngineFixture::file_text(e->condition_path()), QString("A|0\r\nB|-1\r\n"));
    sw.write("B|1*\r\nB|o*\r\n");
    QTRY_COMPARE(f->state(1), QString("calling"));
    QCOMPARE(f->queue_rows(1), 1);
    f->take(2);
    f->clock.advance(1000);
    QCOMPARE(f->signal(1), f->cur + "video/b1.mp4\r\n");
    QCOMPARE(f->signal(5), f->cur + "video/b1.mp4\r\n");
    QVERIFY(e->logs.contains("* cashier calls the client (manual)"));
    QVERIFY(e->logs.contains("* client leaving cashier (auto)"));
    QCOMPARE(f->stats_rows(Aout), 2);
}

// Each script step is a desk line, "+ms" to move the clock, or "manual" to switch the mode.
void TestEngine::lineProtocol_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("states"); // A, B, K (check camera), A (duplicate title)
    QTest::addColumn<int>("queueRows");
    QTest::addColumn<QString>("logged");    // a log line that must be there
    QTest::addColumn<QString>("notLogged"); // a log line that must not
    // Start: every desk busy; entrance delay 2 s, minimum stay 3 s.
    QTest::newRow("o then delay calls")
        << QStringList{"A|o", "+2999"} << "busy,busy,busy,busy" << 0 << "* client leaving cashier (auto)"
        << "next:0";
    QTest::newRow("o calls after minimum stay")
        << QStringList{"A|o", "+3000"} << "calling,busy,busy,busy" << 1 << "next:0"
        << "";
    QTest::newRow("i then o before entrance delay")
        << QStringList{"A|o*", "A|i", "+1000", "A|o", "+1500"} << "calling,busy,busy,busy" << 1 << ""
        << "Full 3";
    QTest::newRow("second i does not restart")
        << QStringList{"A|o*", "A|i", "+1500", "A|i", "+500"} << "busy,busy,busy,busy" << 0 << ""
        << "";
    QTest::newRow("manual ignores i and o")
        << QStringList{"manual", "A|o*", "A|i", "B|o", "+5000"} << "calling,busy,busy,busy" << 1 << ""
        << "* client in cashier (auto)";
    QTest::newRow("manual honours check camera")
        << QStringList{"manual", "K|o", "+3000"} << "busy,busy,calling,busy" << 0
        << "* client leaving cashier (auto)"
        << "";
    QTest::newRow("1* on calling desk")
        << QStringList{"A|o*", "A|1*"} << "calling,busy,busy,busy" << 1 << ""
        << "* cashier on";
    QTest::newRow("1* on off desk")
        << QStringList{"A|o*", "A|0*", "A|1*"} << "busy,busy,busy,busy" << 0 << "* cashier on"
        << "";
    QTest::newRow("0* on calling desk")
        << QStringList{"A|o*", "B|o*", "A|0*"} << "off,calling,busy,busy" << 1 << "* cashier off"
        << "";
    QTest::newRow("duplicate titles") << QStringList{"A|o*", "A|o*"} << "calling,busy,busy,busy" << 1 << ""
                                      << "";
    QTest::newRow("case and blanks") << QStringList{"a|o*", "A |o*", " A|o*", "A|O*", "A| o*"}
                                     << "busy,busy,busy,busy" << 0 << ""
                                     << "signal:0";
    QTest::newRow("third field") << QStringList{"A|o*|extra|more"} << "calling,busy,busy,busy" << 1 << ""
                                 << "";
    QTest::newRow("no bar or no command")
        << QStringList{"A", "A|", "|o*", "", "   ", "A|x"} << "busy,busy,busy,busy" << 0 << ""
        << "signal:0";
    QTest::newRow("entrance delay 0") << QStringList{"delays 0", "A|o*", "A|i", "+60000"}
                                      << "calling,busy,busy,busy" << 1 << "* client in cashier (auto)"
                                      << "";
    QTest::newRow("minimum stay 0") << QStringList{"delays 0", "A|o", "+60000"} << "busy,busy,busy,busy" << 0
                                    << "* client leaving cashier (auto)"
                                    << "next:0";
    QTest::newRow("i* and o* repeat harmlessly") << QStringList{"B|o*", "B|o*", "B|i*", "B|i*"}
                                                 << "busy,busy,busy,busy" << 0 << "* cashier is busy (manual)"
                                                 << "";
}

void TestEngine::lineProtocol() {
    QFETCH(QStringList, script);
    QFETCH(QString, states);
    QFETCH(int, queueRows);
    QFETCH(QString, logged);
    QFETCH(QString, notLogged);
    const QList<int> aa = f->add_positions({{"A"}, {"B"}, {"K", 1, "", 1}, {"A"}});
    e->settings.check_cam = QString::number(aa[2]);
    e->settings.entrancedelay = 2;
    e->settings.minimumvisit = 3;
    if (script.contains("delays 0")) e->settings.entrancedelay = e->settings.minimumvisit = 0;
    f->build();
    for (const QString& step : script) {
        if (step == "manual")
            e->set_mode(false);
        else if (step == "delays 0")
            continue;
        else if (step.startsWith('+'))
            f->clock.advance(step.mid(1).toInt());
        else
            e->from_tcp(step);
    }
    QCOMPARE(f->states(), states);
    QCOMPARE(f->queue_rows(), queueRows);
    if (!logged.isEmpty()) QVERIFY2(e->logs.contains(logged), qPrintable(e->logs.join(" / ")));
    if (!notLogged.isEmpty()) QVERIFY2(!e->logs.contains(notLogged), qPrintable(e->logs.join(" / ")));
    if (QByteArray(QTest::currentDataTag()) == "0* on calling desk") {
        // The call is taken away as by an arrival, but nobody arrived: the switch-off alone is written.
        QCOMPARE(f->stats_rows(Ain, aa[0]), 0);
        QCOMPARE(f->stats_rows(Acashoff, aa[0]), 1);
        QCOMPARE(f->queue_rows(0), 0);
    }
    if (QByteArray(QTest::currentDataTag()) == "1* on calling desk") QCOMPARE(f->queue_rows(0), 1);
}

// The controller repeats its on line every 40 s: a calling desk keeps calling, and the arrival that
// follows ends the call, written as a visit. Lines go through the controller's own sender to the server.
void TestEngine::controllerRepeat_data() {
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QStringList>("script"); // "+ms" moves the clock; anything else is a line for desk A
    QTest::newRow("controller desk") << false << QStringList{"o*", "1*", "+40000", "1*", "i*"};
    QTest::newRow("camera desk") << true << QStringList{"o", "+3000", "1*", "+3000", "1*", "+3000", "i", "+2000"};
}

void TestEngine::controllerRepeat() {
    QFETCH(bool, camera);
    QFETCH(QStringList, script);
    const QList<int> aa = f->add_positions({{"A", 1, "", camera ? 1 : 0}, {"B"}});
    e->settings.entrancedelay = 2;
    e->settings.minimumvisit = 3;
    e->set_mode(camera);
    f->build();
    e->TCPServer().start(0, 3);
    int lines = 0;
    const auto interpret = e->TCPServer().onLine;
    e->TCPServer().onLine = [&](const QString& l) {
        interpret(l);
        ++lines;
    };
    SwitchLineSender sender(f->clock);
    sender.setServer("127.0.0.1", e->TCPServer().port());
    int sent = 0;
    bool called = false;
    for (const QString& step : script) {
        if (step.startsWith('+')) {
            f->clock.advance(step.mid(1).toInt());
        } else {
            sender.send("A|" + step, [&](bool written) { QVERIFY(written); });
            ++sent;
            QTRY_COMPARE_WITH_TIMEOUT(lines, sent, 20000);
        }
        if (f->state(0) == "calling") called = true;
        if (called && step == "1*") {
            QCOMPARE(f->states(), QString("calling,busy"));
            QCOMPARE(f->queue_rows(0), 1);
        }
    }
    QVERIFY(called);
    QCOMPARE(f->states(), QString("busy,busy"));
    QCOMPARE(f->queue_rows(), 0);
    QCOMPARE(f->stats_rows(Ain, aa[0]), 1);
    QVERIFY2(!e->logs.contains("* cashier on"), qPrintable(e->logs.join(" / ")));
}

void TestEngine::checkCameraPausesQueue() {
    const QList<int> aa = f->add_positions({{"K", 1, "", 1}, {"A", 1, "", 0, 1, {"a.mp4"}}, {"B"}});
    e->settings.check_cam = QString::number(aa[0]);
    e->settings.entrancedelay = 1;
    e->settings.minimumvisit = 1;
    f->build();
    e->set_mode(false); // the check camera counts in manual mode too
    e->screen_timer.setEnabled(true);
    f->clock.onIdle = [this] { f->take_all(); };

    // While customers wait and every desk is busy, the repeating entrance timer shows the
    // not-available video once.
    e->from_tcp("K|i");
    f->clock.advance(3000);
    QCOMPARE(e->logs.count("Full 2"), 1);
    QVERIFY(e->logs.contains("check camera - new:" + QString::number(aa[0]) + "##" + e->settings.check_cam +
                             "##0"));

    // Nobody waits: the queue pauses, the heartbeat stops, nothing is announced.
    e->from_tcp("K|o");
    f->clock.advance(1000);
    QVERIFY(e->pause_led);
    QCOMPARE(f->state(0), QString("calling"));
    e->send_to_video_queue(0, 0); // the check camera never calls
    QCOMPARE(f->queue_rows(), 0);
    e->from_tcp("A|o*");
    const bool beat = e->queuesystem;
    f->clock.advance(5000);
    QCOMPARE(e->queuesystem, beat);
    QVERIFY(f->announced().isEmpty());
    QCOMPARE(EngineFixture::file_text(e->condition_path()), QString("K|0\r\nA|1\r\nB|0\r\n"));

    // An arrival at a desk while paused shows the full-or-closed video.
    e->from_tcp("B|o*");
    e->from_tcp("B|i*");
    QVERIFY(e->logs.contains("Full 3"));

    // Customers wait again: the passes go on and A is announced.
    e->from_tcp("K|i");
    f->clock.advance(1000);
    QVERIFY(!e->pause_led);
    const bool beat2 = e->queuesystem;
    f->clock.advance(1000);
    QCOMPARE(e->queuesystem, !beat2);
    QCOMPARE(f->announced(), QList<int>{1});
    QVERIFY(e->cashierok[0] && e->cashierok[1]);
}

void TestEngine::stopPulseNotExtended() {
    IoModuleStandIn module;
    QVERIFY(module.start());
    f->add_positions({{"A", 1, module.address()}, {"B"}});
    f->build();
    e->lamp_off(0);
    f->clock.advance(1000);
    e->lamp_off(0); // relay on again, the end stays 3 s after the first
    f->clock.advance(1999);
    e->relay().flush();
    QCOMPARE(int(module.relay_requests().size()), 2);
    f->clock.advance(1);
    e->relay().flush();
    auto rs = module.relay_requests();
    QCOMPARE(int(rs.size()), 3);
    QCOMPARE(rs[2].target, std::string("/status.xml?r1=0"));
    QVERIFY(e->logs.contains("lamp_off:0"));
    f->clock.advance(5000);
    e->relay().flush();
    QCOMPARE(int(module.relay_requests().size()), 3);
    // A desk without a module, and an index outside the rows, send nothing and log nothing.
    e->logs.clear();
    e->lamp_on(1);
    e->lamp_off(1);
    e->lamp_on(2);
    e->lamp_off(-1);
    f->clock.advance(4000);
    QVERIFY(e->logs.isEmpty());
    QCOMPARE(int(module.requests().size()), 3);
}

void TestEngine::ledAndOpencloseClicks() {
    const QList<int> aa = f->add_positions({{"A"}, {"B"}, {"K"}});
    e->settings.check_cam = QString::number(aa[2]);
    e->settings.minimumvisit = 100;
    f->build();
    // A click on a calling desk takes its call away and switches it off, busy; nobody arrived, so the
    // switch-off alone is written.
    e->from_tcp("A|o*");
    e->ledButtonClicked(0);
    QCOMPARE(f->state(0), QString("off"));
    QVERIFY(e->led_get_state(e->led_in, 0));
    QCOMPARE(f->queue_rows(0), 0);
    QCOMPARE(f->stats_rows(Ain, aa[0]), 0);
    QCOMPARE(f->stats_rows(Acashoff, aa[0]), 1);
    // Switched on again it is free; nothing is queued.
    e->ledButtonClicked(0);
    QCOMPARE(f->state(0), QString("free"));
    QCOMPARE(f->queue_rows(), 0);
    // The check camera's lamp does not react.
    e->ledButtonClicked(2);
    QCOMPARE(f->state(2), QString("busy"));
    // openclose: a busy desk calls at once, a calling one becomes busy, an off one waits for the tick.
    e->from_tcp("B|o");
    e->openclose.selected = 1;
    e->opencloseClick();
    QCOMPARE(f->state(1), QString("calling"));
    e->opencloseClick();
    QCOMPARE(f->state(1), QString("busy"));
    e->from_tcp("B|0*");
    e->opencloseClick();
    QCOMPARE(e->manualpass, 1);
    e->openclose.selected = -1;
    e->manualpass = -1;
    e->opencloseClick();
    QCOMPARE(e->manualpass, -1);
    // Every desk but the check camera off: the closed video.
    e->ledButtonClicked(0);
    QVERIFY(e->logs.contains("screen no customer (closed):closed.mp4"));
    QCOMPARE(f->signal(3), f->cur + "video/closed.mp4\r\n");
}

// Every change of a desk between on and off writes a row that ends the visit in progress; an off
// writes no arrival. Lines go over TCP to the line server; "click" is a click on A's lamp button.
void TestEngine::switchesEndVisits_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("actions"); // desk A's rows in order
    QTest::addColumn<QString>("state");   // desk A at the end
    QTest::addColumn<int>("visits");      // completed visits of A in "statsmanual"
    QTest::newRow("off line in the middle of a visit")
        << QStringList{"o*", "i*", "0*", "1*", "o*"} << "1,0,4,3,1" << "calling" << 1;
    QTest::newRow("off line to a calling desk") << QStringList{"o*", "0*"} << "1,4" << "off" << 0;
    QTest::newRow("off and on again to the same state")
        << QStringList{"0*", "0*", "1*", "1*"} << "4,3" << "busy" << 0;
    QTest::newRow("click in the middle of a visit")
        << QStringList{"o*", "i*", "click", "click", "i*", "o*"} << "1,0,4,3,0,1" << "calling" << 2;
    QTest::newRow("click on a calling desk") << QStringList{"o*", "click"} << "1,4" << "off" << 0;
}

void TestEngine::switchesEndVisits() {
    QFETCH(QStringList, script);
    QFETCH(QString, actions);
    QFETCH(QString, state);
    QFETCH(int, visits);
    visit_script(script, actions, state, visits);
}

// Every desk starts busy, and so does one switched on by line or module: the first customer a camera
// or a controller reports there is written as an arrival, once, and the desk's state is as before.
void TestEngine::arrivalAtDeskThatHadNotCalled_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("actions");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("visits");
    // Entrance delay 1 s (the in timer repeats while the customer stays), minimum stay 5 s.
    QTest::newRow("camera visit after the start")
        << QStringList{"i", "+1000", "+1000", "+1000", "o", "+5000"} << "0,1" << "calling" << 1;
    QTest::newRow("camera visit after a switch-on")
        << QStringList{"0*", "1*", "i", "+3000", "o", "+5000", "i", "+1000", "o", "+5000"} << "4,3,0,1,0,1"
        << "calling" << 2;
    QTest::newRow("camera passer-by within the entrance delay")
        << QStringList{"i", "+500", "o", "+5000"} << "1" << "calling" << 0;
    QTest::newRow("controller busy after a switch-on")
        << QStringList{"0*", "1*", "i*", "i*", "o*"} << "4,3,0,1" << "calling" << 1;
    QTest::newRow("customer still there at the switch-off")
        << QStringList{"i", "+1000", "0*"} << "0,4" << "off" << 1;
}

void TestEngine::arrivalAtDeskThatHadNotCalled() {
    QFETCH(QStringList, script);
    QFETCH(QString, actions);
    QFETCH(QString, state);
    QFETCH(int, visits);
    visit_script(script, actions, state, visits);
    QCOMPARE(f->queue_rows(0), state == "calling" ? 1 : 0);
}

void TestEngine::visit_script(const QStringList& script, const QString& actions, const QString& state,
                              int visits) {
    const QList<int> aa = f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B"}});
    f->build();
    e->TCPServer().start(0, 3);
    int lines = 0;
    const auto interpret = e->TCPServer().onLine;
    e->TCPServer().onLine = [&](const QString& l) {
        interpret(l);
        ++lines;
    };
    QTcpSocket sw;
    sw.connectToHost(QHostAddress::LocalHost, e->TCPServer().port());
    QVERIFY(sw.waitForConnected(5000));
    int sent = 0;
    for (const QString& step : script) {
        if (step == "click") {
            e->ledButtonClicked(0);
        } else if (step.startsWith('+')) {
            f->clock.advance(step.mid(1).toInt());
        } else {
            sw.write(("A|" + step + "\r\n").toUtf8());
            ++sent;
            QTRY_COMPARE(lines, sent);
        }
    }
    QStringList rows;
    for (const QVariantList& r :
         f->dbs->genquery.exec("select \"action\" from \"stats\" where \"position\"=:p order by \"aa\"", {aa[0]}).rows)
        rows << r[0].toString();
    QCOMPARE(rows.join(','), actions);
    QCOMPARE(f->state(0), state);
    if (state == "off") QCOMPARE(f->queue_rows(0), 0);
    const QueryResult v = f->dbs->genquery.exec(
        "select sum(\"total_cust\") from \"statsmanual\" where \"position\"='A'");
    QCOMPARE(v.rows[0][0].toInt(), visits);
}

void TestEngine::manualModeAnnouncesOnceThenLightDelay() {
    IoModuleStandIn module;
    QVERIFY(module.start());
    const QList<int> aa = f->add_positions({{"A", 1, module.address(), 0, 1, {"a.mp4"}}, {"B"}, {"K"}});
    e->settings.check_cam = QString::number(aa[2]);
    e->settings.lightdelay = 5;
    f->build();
    e->set_mode(false);
    e->from_tcp("A|o*");
    e->final_to_screen();
    QCOMPARE(f->announced(), QList<int>{0});
    QCOMPARE(f->queue_rows(), 0); // announced once, gone from the queue
    QVERIFY(e->lightdelay_timer[0]->enabled());
    e->relay().flush();
    module.clear();
    f->clock.advance(5000);
    QCOMPARE(f->state(0), QString("busy"));
    QVERIFY(!e->lightdelay_timer[0]->enabled());
    QVERIFY(e->logs.contains("Full 5")); // customers wait and every desk is used
    e->relay().flush();
    QCOMPARE(int(module.relay_requests().size()), 1);
    // The light delay stands for the called customer's arrival: it is written as one.
    QCOMPARE(f->stats_rows(Ain, aa[0]), 1);

    // In automatic mode with forcebuttons the light delay only pulses, and drops arrivals while it runs.
    e->set_mode(true);
    e->settings.forcebuttons = true;
    e->from_tcp("A|o*");
    f->take_all();
    e->final_to_screen();
    QVERIFY(e->lightdelay_timer[0]->enabled());
    e->from_tcp("A|i*");
    QCOMPARE(f->state(0), QString("calling"));
    f->clock.advance(5000);
    QCOMPARE(f->state(0), QString("calling"));
    e->from_tcp("A|i*");
    QCOMPARE(f->state(0), QString("busy"));
}

void TestEngine::failedStatementKeepsLamps() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}, {"C"}});
    f->build();
    e->from_tcp("A|o*");
    e->from_tcp("B|o*");
    QCOMPARE(f->queue_rows(), 2);
    // From now on every "stats" insert fails.
    f->dbs->genquery.exec("alter table \"stats\" add constraint \"stats_closed\" check (\"action\" < 0)");
    // The arrival's lamps change and its calls go; the failed insert ends it before the announcement.
    e->from_tcp("A|i*");
    QCOMPARE(f->state(0), QString("busy"));
    QCOMPARE(f->queue_rows(0), 0);
    QVERIFY(f->announced().isEmpty());
    // The next screen tick announces B.
    e->screen_timer.setEnabled(true);
    f->clock.advance(1000);
    QCOMPARE(f->announced(), QList<int>{1});
    // A call whose stats insert fails is still queued and calling.
    e->from_tcp("C|o*");
    QCOMPARE(f->state(2), QString("calling"));
    QCOMPARE(f->queue_rows(2), 1);
    QVERIFY(e->logs.contains("next:2"));
}

// A call whose queue insert fails is lost: the desk still calls, and one line in the activity log
// and the daily log names the desk and the database's refusal, once per lost call.
void TestEngine::lostCallIsLogged() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}});
    f->build();
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    e->settings.logs_state = false; // the line is said whatever the Logs setting
    // From now on every "queue" insert fails.
    f->dbs->genquery.exec("alter table \"queue\" add constraint \"queue_closed\" check (\"index_\" < 0)");
    e->from_tcp("A|o*");
    QCOMPARE(f->state(0), QString("calling"));
    QCOMPARE(f->queue_rows(), 0);
    QCOMPARE(daily.size(), 1);
    QVERIFY2(daily[0].startsWith("database: desk \"A\": call lost: ") && daily[0].contains("queue_closed"),
             qPrintable(daily[0]));
    QCOMPARE(e->logs.filter("call lost"), daily);
    e->from_tcp("B|o*");
    QCOMPARE(daily.size(), 2);
    QVERIFY2(daily[1].startsWith("database: desk \"B\": call lost: "), qPrintable(daily[1]));
}

void TestEngine::slowModuleAndBusyPort() {
    IoModuleStandIn module;
    QVERIFY(module.start());
    module.set_reply_delay(milliseconds(600));
    f->add_positions({{"A", 1, module.address()}, {"B"}});
    f->build();
    // The desk events never wait for the module; its requests keep the order of the pulses.
    QElapsedTimer t;
    t.start();
    e->from_tcp("A|o*");
    e->from_tcp("A|i*");
    f->clock.advance(3000);
    QVERIFY(t.elapsed() < 500);
    QCOMPARE(f->states(), QString("busy,busy"));
    e->relay().flush();
    auto rs = module.relay_requests();
    std::vector<std::string> got;
    for (const auto& r : rs) got.push_back(r.target);
    QCOMPARE(got, (std::vector<std::string>{"/status.xml?r1=1", "/status.xml?r1=0", "/status.xml?r1=1",
                                            "/status.xml?r1=0"}));
    QVERIFY(rs[1].at - rs[0].at >= milliseconds(100));

    // A port that cannot be opened is reported and raised to the service start.
    e->TCPServer().start(0, 2);
    QueueEngine other(*f->data, f->cur, f->clock);
    bool raised = false;
    try {
        other.TCPServer().start(e->TCPServer().port(), 2);
    } catch (const VekError&) {
        raised = true;
    }
    QVERIFY(raised);
    QVERIFY(!other.TCPServer().active());
    QCOMPARE(other.logs.size(), 1);
    QVERIFY(other.logs[0].startsWith("tcp:"));
}

void TestEngine::predicatesAndIndexes() {
    QVERIFY(e->cashiers_all_closed());
    QVERIFY(e->cashiers_all_used());
    const QList<int> aa = f->add_positions({{"A"}, {"B"}, {"K"}});
    e->settings.check_cam = QString::number(aa[2]);
    f->build();
    for (int bad : {-1, 3}) {
        e->led_set_state(e->led, bad, false);
        QVERIFY(!e->led_get_state(e->led, bad));
        e->cameratimer(bad, Sout);
    }
    e->save_stats(3, Ain);
    e->save_stats(7, Ain);
    QCOMPARE(f->stats_rows(Ain), 0);
    e->save_stats(-1, Astart);
    QCOMPARE(f->count("select count(*) from \"stats\" where \"action\"=7 and \"position\" is null"), 1);
    QCOMPARE(f->states(), QString("busy,busy,busy"));
    e->prev_screen_index = 5;
    QVERIFY(e->cashiers_all_used());
    QCOMPARE(e->prev_screen_index, -1);
    QVERIFY(e->logs.contains("not available:2 with people - 2 active cashiers - total 3"));
    e->from_tcp("A|0*");
    e->from_tcp("B|0*");
    e->prev_screen_index = 5;
    QVERIFY(e->cashiers_all_closed()); // only the check camera is on
    QCOMPARE(e->prev_screen_index, -1);
    // A check camera setting that holds no number names no desk.
    e->settings.check_cam = "abc";
    QVERIFY(!e->cashiers_all_closed());
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
