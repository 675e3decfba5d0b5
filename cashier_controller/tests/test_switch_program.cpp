// The real switch program: system-wide keys under a private X server driven by xdotool, a run without
// display, and the single-instance guard.
#include "switch_fixture.h"
#include "platform/winregistry.h"
#include "virtual_display.h"

class TestSwitchProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void keysActSystemWide();
    void runsWithoutDisplay();
    void secondInstanceSendsNothing();

private:
    // Starts switch in the folder, with a controller.ini holding the keys given.
    std::unique_ptr<QProcess> start_switch(const QString& folder, const QList<QPair<QString, QString>>& keys,
                                           const QProcessEnvironment& env);
    QProcessEnvironment plain_env() const;
    QTemporaryDir runtime;
};

namespace {
// Ends the process when the test leaves, however it leaves.
struct Ender {
    QProcess* p;
    ~Ender() {
        if (p && p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
};
} // namespace

void TestSwitchProgram::initTestCase() {
    // The guard's lock and the window registry live in a folder of this test alone.
    qputenv("VEK_RUNTIME_DIR", runtime.path().toUtf8());
}

QProcessEnvironment TestSwitchProgram::plain_env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VEK_RUNTIME_DIR", runtime.path());
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

std::unique_ptr<QProcess> TestSwitchProgram::start_switch(const QString& folder,
                                                          const QList<QPair<QString, QString>>& keys,
                                                          const QProcessEnvironment& env) {
    for (const auto& [k, v] : keys) ini_write(folder + "/controller.ini", "settings", k, v);
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(folder);
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(qEnvironmentVariable("VEK_BIN_DIR") + "/switch", {});
    return p;
}

void TestSwitchProgram::keysActSystemWide() {
    VirtualDisplay x;
    QVERIFY2(x.start({.screen = QStringLiteral("1024x768x24"), .windowManager = false, .setDisplay = false}), "Xvfb did not start");
    LineSink sink;
    sink.start();
    QTemporaryDir folder;
    auto sw = start_switch(folder.path(), {{"server_port", QString::number(sink.server.port())}},
                           x.environment(plain_env()));
    Ender endSwitch{sw.get()};
    QVERIFY(sw->waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(sink.lines(), (QStringList{"CASHIER 1|1*", "CASHIER 1|1*"}), 10000);

    // A short press of F5 sends one CALL; F4 switches off.
    QVERIFY(x.xdotool({"key", "F5"}));
    QTRY_COMPARE_WITH_TIMEOUT(sink.got.size(), size_t(3), 3000);
    QCOMPARE(sink.got[2].line, QString("CASHIER 1|o*"));
    QVERIFY(x.xdotool({"key", "F4"}));
    QTRY_COMPARE_WITH_TIMEOUT(sink.got.size(), size_t(4), 3000);
    QCOMPARE(sink.got[3].line, QString("CASHIER 1|0*"));

    // Closed, the window goes away and the keys still act.
    auto entry = WindowRegistry::find("switch");
    QVERIFY(entry);
    QVERIFY(WindowRegistry::postClose(*entry));
    QTest::qWait(300);
    QCOMPARE(sw->state(), QProcess::Running);
    QVERIFY(x.xdotool({"key", "F4"}));
    QTRY_COMPARE_WITH_TIMEOUT(sink.got.size(), size_t(5), 3000);
    QCOMPARE(sink.got[4].line, QString("CASHIER 1|1*"));

    // Another client has the focus: it still gets the key, and the CALL goes out too.
    QProcess listener;
    Ender endListener{&listener};
    listener.setProcessEnvironment(x.environment());
    listener.start(qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/key_listener", {});
    QVERIFY(listener.waitForStarted(5000));
    QByteArray heard;
    QVERIFY(QTest::qWaitFor(
        [&] {
            heard += listener.readAllStandardOutput();
            return heard.contains("focused\n");
        },
        5000));
    QTest::qWait(1100); // the CALL above is more than a second ago
    QVERIFY(x.xdotool({"key", "F5"}));
    QTRY_COMPARE_WITH_TIMEOUT(sink.got.size(), size_t(6), 3000);
    QCOMPARE(sink.got[5].line, QString("CASHIER 1|o*"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            heard += listener.readAllStandardOutput();
            return heard.contains("F5\n");
        },
        3000));
    QTest::qWait(300);
    QCOMPARE(sink.got.size(), size_t(6));

    // A held on/off key flips the switch on every poll while it is down.
    QElapsedTimer held;
    held.start();
    QVERIFY(x.xdotool({"keydown", "F4"}));
    QTest::qWait(900);
    QVERIFY(x.xdotool({"keyup", "F4"}));
    const qint64 heldMs = held.elapsed();
    QTest::qWait(400);
    const size_t flips = sink.got.size() - 6;
    QVERIFY2(flips >= 3 && flips <= size_t(heldMs / 200 + 2),
             qPrintable(QStringLiteral("%1 flips in %2 ms").arg(flips).arg(heldMs)));
    for (size_t i = 6; i < sink.got.size(); ++i)
        QCOMPARE(sink.got[i].line, QString(i % 2 == 0 ? "CASHIER 1|0*" : "CASHIER 1|1*"));
}

void TestSwitchProgram::runsWithoutDisplay() {
    // Without a display it runs on, with the controller.ini of the folder it was started in.
    LineSink sink;
    sink.start();
    QTemporaryDir folder;
    auto sw = start_switch(folder.path(),
                           {{"server_port", QString::number(sink.server.port())}, {"cashier", "DESK B"}},
                           plain_env());
    Ender endSwitch{sw.get()};
    QVERIFY(sw->waitForStarted(5000));
    QTRY_COMPARE_WITH_TIMEOUT(sink.lines(), (QStringList{"DESK B|1*", "DESK B|1*"}), 10000);
    QTest::qWait(500);
    QCOMPARE(sink.got.size(), size_t(2));
    QCOMPARE(sw->state(), QProcess::Running);
    QFile ini(folder.filePath("controller.ini"));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QCOMPARE(read_text_lines(ini.readAll()).size(), 9);
}

void TestSwitchProgram::secondInstanceSendsNothing() {
    LineSink first, second;
    first.start();
    second.start();
    QTemporaryDir a, b;
    auto one = start_switch(a.path(), {{"server_port", QString::number(first.server.port())}}, plain_env());
    Ender endOne{one.get()};
    QTRY_COMPARE_WITH_TIMEOUT(first.got.size(), size_t(2), 10000);
    auto two = start_switch(b.path(), {{"server_port", QString::number(second.server.port())}}, plain_env());
    Ender endTwo{two.get()};
    QVERIFY(two->waitForFinished(10000));
    QCOMPARE(two->exitStatus(), QProcess::NormalExit);
    QCOMPARE(two->exitCode(), 0);
    QTest::qWait(2500);
    QVERIFY(second.got.empty());
    QCOMPARE(second.server.clientCount(), 0);
    QCOMPARE(one->state(), QProcess::Running);
}

QTEST_MAIN(TestSwitchProgram)
#include "test_switch_program.moc"
