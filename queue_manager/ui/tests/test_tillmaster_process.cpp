// Tillmaster as a real process, from a copy in a temporary program folder.
#include "createdb.h"
#include "platform/winregistry.h"
#include "vektools.h"
#include "wm_display.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString stored(const QString& ini, const QString& key) {
    for (const QString& line : read_text_lines(read_file(ini)))
        if (line.startsWith(key + u'=')) return line.mid(key.size() + 1);
    return QStringLiteral("<missing>");
}

} // namespace

class TestTillmasterProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondStartEndsAndFirstRunsOn();
    void closeThroughTheRegistryKeepsThePlacement();
    void automaticStartOpensTheLineServer();
    void signalsCloseLikeAUser_data();
    void signalsCloseLikeAUser();
    void tenStartsUnderAWindowManagerKeepThePlacement_data();
    void tenStartsUnderAWindowManagerKeepThePlacement();
    void cleanup();

private:
    void start(QProcess& p, const QString& platform = QStringLiteral("offscreen"));
    bool waitForWindow(qint64 pid);
    QTemporaryDir dir_;
    QString cur_;
    std::unique_ptr<QProcess> first_;
};

void TestTillmasterProcess::initTestCase() {
    QVERIFY(dir_.isValid());
    cur_ = dir_.path() + u'/';
    QVERIFY(QFile::copy(qEnvironmentVariable("VEK_BIN_DIR") + QStringLiteral("/tillmaster"), cur_ + "tillmaster"));
    QVERIFY(create_database_if_missing(cur_ + QStringLiteral("dbs/main.fdb")));
    QDir().mkpath(cur_ + "run");
    qputenv("VEK_RUNTIME_DIR", (cur_ + "run").toUtf8());
    qputenv("APPDATA", (cur_ + "appdata").toUtf8());
    // No service run: the tests leave the line server's port to others.
    ini_value(cur_ + "settings.ini", "General", "auto_start", "0", 0);
}

void TestTillmasterProcess::cleanup() {
    if (first_ && first_->state() != QProcess::NotRunning) {
        first_->kill();
        first_->waitForFinished(3000);
    }
    first_.reset();
}

void TestTillmasterProcess::start(QProcess& p, const QString& platform) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", platform);
    p.setProcessEnvironment(env);
    // Started elsewhere than its folder: cur is the executable's folder.
    p.setWorkingDirectory(dir_.path() + "/run");
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(cur_ + "tillmaster", {});
}

bool TestTillmasterProcess::waitForWindow(qint64 pid) {
    for (int i = 0; i < 150; ++i) {
        for (const WindowRef& w : WindowRegistry::windows())
            if (w.pid == pid && w.caption == QLatin1String("Tillmaster")) return true;
        QTest::qWait(100);
    }
    return false;
}

void TestTillmasterProcess::secondStartEndsAndFirstRunsOn() {
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    const QString ini = cur_ + "settings.ini";
    const QByteArray bytes = read_file(ini);
    const QDateTime iniTime = QFileInfo(ini).lastModified();

    QProcess second;
    QElapsedTimer t;
    t.start();
    start(second);
    QVERIFY(second.waitForFinished(2000));
    QVERIFY(t.elapsed() < 2000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(read_file(ini), bytes);
    QCOMPARE(QFileInfo(ini).lastModified(), iniTime);
    QCOMPARE(first_->state(), QProcess::Running);
    QVERIFY(waitForWindow(first_->processId()));

    // A close posted through the registry ends the first one.
    std::optional<WindowRef> w = WindowRegistry::find(QStringLiteral("Tillmaster"));
    QVERIFY(w);
    QVERIFY(WindowRegistry::postClose(*w));
    QVERIFY(first_->waitForFinished(10000));
    QCOMPARE(first_->exitCode(), 0);
    QCOMPARE(stored(ini, "position").size(), 22);
    const QString log = cur_ + "appdata/Vek systems/Logs/Tillmaster/Veksystems/" +
                        QDate::currentDate().toString("yyyy_MM_dd") + "_tillmaster.log";
    const QByteArray text = read_file(log);
    QVERIFY2(text.startsWith("Application:tillmaster\r\n"), log.toUtf8());
    QVERIFY(text.endsWith(QByteArray(65, '-') + "\r\n"));
}

void TestTillmasterProcess::closeThroughTheRegistryKeepsThePlacement() {
    const QString ini = cur_ + "settings.ini";
    const QString position = QStringLiteral("1  120   80 1000  5000");
    ini_value(ini, "General", "position", position, 0);
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    std::optional<WindowRef> w = WindowRegistry::find(QStringLiteral("Tillmaster"));
    QVERIFY(w);
    QVERIFY(WindowRegistry::postClose(*w));
    QVERIFY(first_->waitForFinished(10000));
    QCOMPARE(first_->exitCode(), 0);
    QCOMPARE(stored(ini, "position"), position);
}

void TestTillmasterProcess::automaticStartOpensTheLineServer() {
    const QString ini = cur_ + "settings.ini";
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    ini_value(ini, "General", "serverport", QString::number(port), 0);
    ini_value(ini, "General", "auto_start", "1", 0);
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    // The first activation arms the start one second later; the service opens the line server.
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        connected = s.waitForConnected(200);
        if (!connected) QTest::qWait(100);
    }
    QVERIFY(connected);
    std::optional<WindowRef> w = WindowRegistry::find(QStringLiteral("Tillmaster"));
    QVERIFY(w);
    QVERIFY(WindowRegistry::postClose(*w));
    QVERIFY(first_->waitForFinished(10000));
    QCOMPARE(first_->exitCode(), 0);
    ini_value(ini, "General", "auto_start", "0", 0);
}

void TestTillmasterProcess::signalsCloseLikeAUser_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestTillmasterProcess::signalsCloseLikeAUser() {
    QFETCH(int, sig);
    const QString ini = cur_ + "settings.ini";
    ini_value(ini, "General", "position", QString(), 0);
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    ::kill(pid_t(first_->processId()), sig);
    QVERIFY(first_->waitForFinished(10000));
    QCOMPARE(first_->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first_->exitCode(), 0);
    QCOMPARE(stored(ini, "position").size(), 22); // the close handler ran
}

void TestTillmasterProcess::tenStartsUnderAWindowManagerKeepThePlacement_data() {
    QTest::addColumn<QString>("position");
    QTest::newRow("stored") << "1  399  180  900  6250";
    QTest::newRow("first start") << "";
}

// Under a window manager the stored text is the outer rectangle, frame included: ten close and
// start cycles keep it byte for byte, and the window's outer rectangle is the text's.
void TestTillmasterProcess::tenStartsUnderAWindowManagerKeepThePlacement() {
    QFETCH(QString, position);
    const QString savedDisplay = qEnvironmentVariable("DISPLAY");
    WmDisplay display;
    QVERIFY2(display.start(), "no Xvfb with openbox");
    const QString ini = cur_ + "settings.ini";
    ini_value(ini, "General", "position", position, 0);
    auto outer = [](const QString& text) {
        auto f = [&](int from) { return text.mid(from, 5).trimmed().toInt(); };
        return WmDisplay::Rect{f(1), f(6), f(11), f(16)};
    };
    auto windowOf = [](qint64 pid) -> std::uint32_t {
        QProcess x;
        x.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid), "--name", "^Tillmaster$"});
        x.waitForFinished(20000);
        return std::uint32_t(QString::fromUtf8(x.readAllStandardOutput()).split('\n').value(0).toULong());
    };
    QString text = position;
    for (int cycle = 0; cycle < 10; ++cycle) {
        first_ = std::make_unique<QProcess>();
        start(*first_, "xcb");
        QVERIFY(first_->waitForStarted());
        QVERIFY(waitForWindow(first_->processId()));
        if (!text.isEmpty()) {
            const WmDisplay::Rect want = outer(text);
            WmDisplay::Rect got;
            QVERIFY2(QTest::qWaitFor([&] { got = WmDisplay::outer(windowOf(first_->processId())); return got == want; }, 30000),
                     qPrintable(QString("cycle %1: %2,%3 %4x%5").arg(cycle).arg(got.x).arg(got.y).arg(got.width).arg(got.height)));
        } else {
            // The first start's outer height is the default.
            QVERIFY(QTest::qWaitFor([&] { return WmDisplay::outer(windowOf(first_->processId())).height == 600; }, 30000));
        }
        std::optional<WindowRef> w = WindowRegistry::find(QStringLiteral("Tillmaster"));
        QVERIFY(w);
        QVERIFY(WindowRegistry::postClose(*w));
        QVERIFY(first_->waitForFinished(30000));
        QCOMPARE(first_->exitCode(), 0);
        const QString now = stored(ini, "position");
        if (text.isEmpty()) {
            QCOMPARE(now.mid(16, 5), QString("  600"));
            text = now;
        }
        QVERIFY2(now == text, qPrintable(QString("cycle %1: \"%2\"").arg(cycle).arg(now)));
    }
    qputenv("DISPLAY", savedDisplay.toUtf8());
}

QTEST_GUILESS_MAIN(TestTillmasterProcess)
#include "test_tillmaster_process.moc"
