// Tillmaster as a real process, from a copy in a temporary program folder.
#include "createdb.h"
#include "platform/winregistry.h"
#include "vektools.h"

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
    void cleanup();

private:
    void start(QProcess& p);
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

void TestTillmasterProcess::start(QProcess& p) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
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

QTEST_GUILESS_MAIN(TestTillmasterProcess)
#include "test_tillmaster_process.moc"
