// Tillmaster as a real process, from a copy in a temporary program folder.
#include "createdb.h"
#include "dbs.h"
#include "firebird_server.h"
#include "platform/winregistry.h"
#include "silent_module.h"
#include "vektools.h"
#include "virtual_display.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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
    void runningFlagAsksTheGuard();
    void closeThroughTheRegistryKeepsThePlacement();
    void automaticStartOpensTheLineServer();
    void signalsCloseLikeAUser_data();
    void signalsCloseLikeAUser();
    void tenStartsUnderAWindowManagerKeepThePlacement_data();
    void tenStartsUnderAWindowManagerKeepThePlacement();
    void closeEndsWithinItsBound_data();
    void closeEndsWithinItsBound();
    void floodOfDeskLines();
    void databaseServerRestart_data();
    void databaseServerRestart();
    void answeredCallNeverAnnounced();
    void manualModeCountsItsVisits();
    void cleanup();

private:
    void start(QProcess& p, const QString& platform = QStringLiteral("offscreen"), bool ownErrors = false);
    QString daily_log() const;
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
    ini_write(cur_ + "settings.ini", "General", "auto_start", "0");
}

void TestTillmasterProcess::cleanup() {
    if (first_ && first_->state() != QProcess::NotRunning) {
        first_->kill();
        first_->waitForFinished(3000);
    }
    first_.reset();
}

QString TestTillmasterProcess::daily_log() const {
    return cur_ + "appdata/Vek systems/Logs/Tillmaster/Veksystems/" + QDate::currentDate().toString("yyyy_MM_dd") +
           "_tillmaster.log";
}

void TestTillmasterProcess::start(QProcess& p, const QString& platform, bool ownErrors) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", platform);
    p.setProcessEnvironment(env);
    // Started elsewhere than its folder: cur is the executable's folder.
    p.setWorkingDirectory(dir_.path() + "/run");
    p.setProcessChannelMode(ownErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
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

// "tillmaster --running": 0 while this user's Tillmaster runs, 1 otherwise; asked without a display,
// it starts nothing and leaves the running one and the next start alone.
void TestTillmasterProcess::runningFlagAsksTheGuard() {
    const auto running = [this](const QString& runtime = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        if (!runtime.isEmpty()) env.insert("VEK_RUNTIME_DIR", runtime);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir_.path() + "/run");
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(cur_ + "tillmaster", {"--running"});
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit) return -1;
        return p.exitCode();
    };
    const QString ini = cur_ + "settings.ini";
    const QByteArray bytes = read_file(ini);
    QCOMPARE(running(), 1);
    QCOMPARE(read_file(ini), bytes);

    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    for (int i = 0; i < 3; ++i) QCOMPARE(running(), 0);
    QCOMPARE(first_->state(), QProcess::Running);
    // Another runtime folder is another shop's: nothing runs there.
    QTemporaryDir other;
    QCOMPARE(running(other.path()), 1);

    // Killed, the lock goes with the process (its file stays), and a new start is the first again.
    first_->kill();
    QVERIFY(first_->waitForFinished(5000));
    QCOMPARE(running(), 1);
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    QCOMPARE(running(), 0);
    QCOMPARE(first_->state(), QProcess::Running);
}

void TestTillmasterProcess::closeThroughTheRegistryKeepsThePlacement() {
    const QString ini = cur_ + "settings.ini";
    const QString position = QStringLiteral("1  120   80 1000  5000");
    ini_write(ini, "General", "position", position);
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
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_start", "1");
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
    ini_write(ini, "General", "auto_start", "0");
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
    ini_write(ini, "General", "position", QString());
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
    VirtualDisplay display;
    QVERIFY2(display.start(), "no Xvfb with openbox");
    const QString ini = cur_ + "settings.ini";
    ini_write(ini, "General", "position", position);
    auto outer = [](const QString& text) {
        auto f = [&](int from) { return text.mid(from, 5).trimmed().toInt(); };
        return VirtualDisplay::Rect{f(1), f(6), f(11), f(16)};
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
            const VirtualDisplay::Rect want = outer(text);
            VirtualDisplay::Rect got;
            QVERIFY2(QTest::qWaitFor([&] { got = VirtualDisplay::outer(windowOf(first_->processId())); return got == want; }, 30000),
                     qPrintable(QString("cycle %1: %2,%3 %4x%5").arg(cycle).arg(got.x).arg(got.y).arg(got.width).arg(got.height)));
        } else {
            // The first start's outer height is the default.
            QVERIFY(QTest::qWaitFor([&] { return VirtualDisplay::outer(windowOf(first_->processId())).height == 600; }, 30000));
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

void TestTillmasterProcess::closeEndsWithinItsBound_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("running, a module silent after its status") << "running";
    QTest::newRow("the start waiting on a silent module") << "building";
    QTest::newRow("settings.ini immutable") << "immutable";
}

// From SIGTERM the process ends within 10 s whatever holds it, writes the daily log's closing line,
// and the next start runs.
void TestTillmasterProcess::closeEndsWithinItsBound() {
    QFETCH(QString, when);
    const QString ini = cur_ + "settings.ini";
    const QString db = cur_ + "dbs/main.fdb";
    SilentModule silent(when == "running" ? 1 : 0);
    QVERIFY(silent.port() > 0);
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    auto stats = [&](int action) {
        Database d;
        d.connect(QString(), "SYSDBA", QString(), db);
        return d.genquery.exec("select count(*) from \"stats\" where \"action\"=:a", {action}).rows[0][0].toInt();
    };
    {
        Database d;
        d.connect(QString(), "SYSDBA", QString(), db);
        d.genquery.exec("delete from \"positions\"");
        if (when != "immutable") {
            d.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\") values "
                            "('Desk 1',1,'',0)");
            d.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\") values "
                            "('Desk 2',1,:c,0)",
                            {silent.address()});
        }
    }
    const int stops = stats(8);
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_start", when == "immutable" ? "0" : "1");
    QFile::remove(daily_log());

    first_ = std::make_unique<QProcess>();
    start(*first_, QStringLiteral("offscreen"), true);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    bool immutable = false;
    if (when == "running") {
        // Started: the line server answers and a relay request waits on the silent module.
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted() >= 2, 30000);
        QTcpSocket line;
        line.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(line.waitForConnected(5000));
    } else if (when == "building") {
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted() >= 1, 30000);
    } else {
        immutable = QProcess::execute("chattr", {"+i", ini}) == 0;
        if (!immutable) QSKIP("chattr +i is not available on this filesystem");
    }
    QElapsedTimer t;
    t.start();
    ::kill(pid_t(first_->processId()), SIGTERM);
    const bool ended = first_->waitForFinished(30000);
    const qint64 took = t.elapsed();
    if (immutable) QProcess::execute("chattr", {"-i", ini});
    QVERIFY(ended);
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));
    QCOMPARE(first_->exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromLocal8Bit(first_->readAllStandardError());
    QVERIFY(read_file(daily_log()).endsWith(QByteArray(65, '-') + "\r\n"));
    QVERIFY2(!errors.contains("The close did not end"), qPrintable(errors)); // ended by itself
    if (when == "running") QVERIFY2(errors.contains("Lamp relay: "), qPrintable(errors));
    if (when != "immutable") QCOMPARE(stats(8), stops + 1); // the start ended as a stop
    if (when == "immutable") QVERIFY2(errors.contains("settings.ini"), qPrintable(errors));

    // The guard is free again: the next start runs.
    ini_write(ini, "General", "auto_start", "0");
    QProcess next;
    start(next);
    QVERIFY(next.waitForStarted());
    QVERIFY(waitForWindow(next.processId()));
    ::kill(pid_t(next.processId()), SIGTERM);
    QVERIFY(next.waitForFinished(30000));
    QCOMPARE(next.exitCode(), 0);
}

// A flooder on its own loopback address sends a desk's valid lines as fast as it can, reconnecting
// whenever it is closed, for at most 30 s: another desk's line still changes the condition file
// within 3 s (the line, then the file's one-second tick), and SIGTERM ends the process within 10 s.
void TestTillmasterProcess::floodOfDeskLines() {
    const QString ini = cur_ + "settings.ini";
    const QString db = cur_ + "dbs/main.fdb";
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    {
        Database d;
        d.connect(QString(), "SYSDBA", QString(), db);
        d.genquery.exec("delete from \"positions\"");
        for (const char* title : {"Desk 1", "Desk 2"})
            d.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\") values "
                            "(:t,1,'',0)",
                            {QString::fromLatin1(title)});
    }
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_start", "1");
    first_ = std::make_unique<QProcess>();
    start(*first_, QStringLiteral("offscreen"), true);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    const QString condition = cur_ + "camsettings/condition.tmp";
    QTRY_VERIFY_WITH_TIMEOUT(read_file(condition).contains("Desk 2|"), 30000);

    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0};
    std::atomic<int> connections{0};
    std::thread flooder([&] {
        QByteArray block;
        for (int k = 0; k < 500; ++k) block += "Desk 1|i*\r\nDesk 1|o*\r\n";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!stop && std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.81", &from.sin_addr);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons(port);
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                ++connections;
                while (!stop) {
                    const ssize_t n = ::send(fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL);
                    if (n > 0) sent += n;
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(fd);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, flooder};
    // Closed for flooding twice, and on again (a busy machine takes longer to send the flood).
    QTRY_VERIFY_WITH_TIMEOUT(connections >= 3, 60000);

    // Desk 2's cashier switches it on or off, whichever it is not.
    const bool off = read_file(condition).contains("Desk 2|-1");
    QTcpSocket desk;
    QVERIFY(desk.bind(QHostAddress("127.0.0.82")));
    desk.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(desk.waitForConnected(5000));
    QElapsedTimer t;
    t.start();
    desk.write(off ? "Desk 2|1*\r\n" : "Desk 2|0*\r\n");
    const QByteArray want = off ? "Desk 2|0" : "Desk 2|-1";
    QTRY_VERIFY_WITH_TIMEOUT(read_file(condition).contains(want), 10000);
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));

    t.restart();
    ::kill(pid_t(first_->processId()), SIGTERM);
    const bool ended = first_->waitForFinished(30000);
    const qint64 took = t.elapsed();
    QVERIFY(ended);
    QVERIFY2(took < 10000, qPrintable(QString::number(took)));
    QCOMPARE(first_->exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromLocal8Bit(first_->readAllStandardError());
    QVERIFY2(!errors.contains("The close did not end"), qPrintable(errors)); // ended by itself
    QVERIFY(read_file(daily_log()).endsWith(QByteArray(65, '-') + "\r\n"));
    ini_write(ini, "General", "auto_start", "0");
}

void TestTillmasterProcess::databaseServerRestart_data() {
    QTest::addColumn<bool>("downAtStart");
    QTest::newRow("server killed while running") << false;
    QTest::newRow("started while the server is down") << true;
}

// [DB] path through a private Firebird server that is killed and started again: the loss and the
// return are in the daily log once each, and within 15 s of the server's start desk lines write
// their stats rows again. Started while the server is down, the automatic start runs once it is up.
void TestTillmasterProcess::databaseServerRestart() {
    QFETCH(bool, downAtStart);
    FirebirdServer fb;
    try {
        fb.start();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    const QString file = fb.dataFolder() + "/main.fdb";
    QVERIFY(create_database_if_missing(file));
    const QString path = fb.path(file);
    auto reader = [&] {
        auto d = std::make_unique<Database>();
        d->connect(QString(), "SYSDBA", fb.password(), path);
        return d;
    };
    reader()->genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\") "
                            "values ('Desk 1',1,'',0,1)");
    auto rows = [&]() -> int {
        try {
            return reader()->genquery.exec("select count(*) from \"stats\" where \"position\" is not null").rows[0][0].toInt();
        } catch (const VekError&) {
            return -1;
        }
    };
    const QString ini = cur_ + "settings.ini";
    struct Restore {
        QString ini, cur;
        ~Restore() {
            ini_write(ini, "DB", "path", cur + "dbs/main.fdb");
            ini_write(ini, "DB", "password", "plumtiger");
            ini_write(ini, "General", "auto_start", "0");
        }
    } restore{ini, cur_};
    ini_write(ini, "DB", "path", path);
    ini_write(ini, "DB", "password", fb.password());
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_start", "1");
    ini_write(ini, "General", "auto_mode", "0");
    QFile::remove(daily_log());
    auto logged = [&](const char* text) { return int(read_file(daily_log()).count(text)); };

    // A customer called and served at the desk: two stats rows while the database answers.
    QTcpSocket line;
    auto serve = [&] {
        if (line.state() != QAbstractSocket::ConnectedState) {
            line.abort();
            line.connectToHost(QHostAddress::LocalHost, port);
            if (!line.waitForConnected(1000)) return false;
        }
        line.write("Desk 1|o*\nDesk 1|i*\n");
        return line.waitForBytesWritten(1000);
    };

    if (downAtStart) fb.stop();
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    if (downAtStart) {
        QTRY_COMPARE_WITH_TIMEOUT(logged("attaching again"), 1, 20000);
        QVERIFY(!serve());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(serve(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(rows() >= 2, 20000);
        fb.stop();
        QVERIFY(serve());
        QTRY_COMPARE_WITH_TIMEOUT(logged("is lost"), 1, 20000);
    }
    QTest::qWait(4000); // attempts go on meanwhile
    const int before = logged("database:");

    try {
        fb.start();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    QElapsedTimer back;
    back.start();
    const int rowsBefore = rows();
    QVERIFY(rowsBefore >= 0);
    QVERIFY(QTest::qWaitFor([&] { return serve() && (QTest::qWait(500), rows() > rowsBefore); }, 60000));
    QVERIFY2(back.elapsed() < 15000, qPrintable(QString::number(back.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(logged("connected again"), 1, 10000);
    // Once each: no line per attempt or per failed statement.
    QCOMPARE(logged("database:"), before + 1);
    QCOMPARE(logged(downAtStart ? "attaching again" : "is lost"), 1);
    QVERIFY(read_file(daily_log()).contains(path.toUtf8()));
    qInfo("rows again %lld ms after the server's start; the daily log says:", back.elapsed());
    for (const QByteArray& l : read_file(daily_log()).split('\n'))
        if (l.contains("database:")) qInfo("  %s", l.trimmed().constData());

    ::kill(pid_t(first_->processId()), SIGTERM);
    QVERIFY(first_->waitForFinished(30000));
    QCOMPARE(first_->exitCode(), 0);
}

// The screens are still showing when desk A calls and its customer arrives: the announcement of A that
// waits for them is never written, and the next call (B) reaches the screens once one is free. The
// test takes the signal files as a player would.
void TestTillmasterProcess::answeredCallNeverAnnounced() {
    const QString ini = cur_ + "settings.ini";
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    {
        Database d;
        d.connect(QString(), "SYSDBA", QString(), cur_ + "dbs/main.fdb");
        d.genquery.exec("delete from \"positions\"");
        // C is announced once only (its delay, 60 s, outlasts the test); D's arrival runs a selection pass.
        for (const auto& [title, delay] : {std::pair{"A", 1}, {"B", 1}, {"C", 60}, {"D", 1}})
            d.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\","
                            "\"video1\") values (:t,1,'',0,:d,:v)",
                            {QString(title), delay, QString(title).toLower() + ".mp4"});
    }
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_start", "1");
    ini_write(ini, "General", "auto_mode", "-1");
    const QString signal1 = cur_ + "camsettings/signal1.tmp";
    auto clip = [&](int screen) {
        return QString::fromLocal8Bit(read_file(cur_ + "camsettings/signal" + QString::number(screen) + ".tmp"));
    };
    auto video = [&](const char* name) { return cur_ + "video/" + name + "\r\n"; };
    for (int n = 1; n <= 5; ++n) QFile::remove(cur_ + "camsettings/signal" + QString::number(n) + ".tmp");

    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    // The start shows the waiting video on every screen; the player of screen 1 takes it.
    QTRY_VERIFY_WITH_TIMEOUT(clip(5) == video("wait.mp4"), 30000);
    QTcpSocket line;
    QTRY_VERIFY_WITH_TIMEOUT((line.abort(), line.connectToHost(QHostAddress::LocalHost, port), line.waitForConnected(200)),
                             30000);
    auto desks = [&] { return QString::fromLocal8Bit(read_file(cur_ + "camsettings/condition.tmp")); };
    // The desks are built once the waiting video is out: each is on and busy.
    QTRY_COMPARE_WITH_TIMEOUT(desks(), QString("A|0\r\nB|0\r\nC|0\r\nD|0\r\n"), 30000);
    QVERIFY(QFile::remove(signal1));
    // C calls: a screen is free, so its clip goes out at once.
    line.write("C|o*\r\n");
    QTRY_VERIFY2_WITH_TIMEOUT(clip(1) == video("c.mp4"), qPrintable(desks() + clip(1)), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(clip(5), video("c.mp4"), 5000);
    // The screens still show C. A calls, D's arrival chooses A, which waits for the screens; then A's
    // customer arrives.
    line.write("A|o*\r\nD|o*\r\nD|i*\r\nA|i*\r\n");
    QVERIFY(line.waitForBytesWritten(5000));
    QTest::qWait(1500);
    // The player takes its file: nothing is written for A.
    QVERIFY(QFile::remove(signal1));
    QTest::qWait(1500);
    QCOMPARE(clip(1), QString());
    QVERIFY(!QFile::exists(signal1));
    for (int n = 2; n <= 5; ++n) QCOMPARE(clip(n), video("c.mp4"));
    // B calls: its clip goes to the free screen.
    line.write("B|o*\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(signal1), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(clip(1), video("b.mp4"), 5000);
    for (int n = 2; n <= 5; ++n) QTRY_COMPARE_WITH_TIMEOUT(clip(n), video("b.mp4"), 5000);

    ::kill(pid_t(first_->processId()), SIGTERM);
    QVERIFY(first_->waitForFinished(30000));
    ini_write(ini, "General", "auto_start", "0");
    Database d;
    d.connect(QString(), "SYSDBA", QString(), cur_ + "dbs/main.fdb");
    d.genquery.exec("delete from \"positions\"");
}

// Manual mode, the default: the cashier calls three times over a desk line; each call's light delay
// stands for the customer's arrival, so three calls are two customers served.
void TestTillmasterProcess::manualModeCountsItsVisits() {
    const QString ini = cur_ + "settings.ini";
    const QString db = cur_ + "dbs/main.fdb";
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    int desk = 0;
    {
        Database d;
        d.connect(QString(), "SYSDBA", QString(), db);
        d.genquery.exec("delete from \"positions\"");
        d.genquery.exec("delete from \"stats\"");
        d.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\") values "
                        "('Desk 1',1,'',0,1)");
        desk = d.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
    }
    ini_write(ini, "General", "serverport", QString::number(port));
    ini_write(ini, "General", "auto_mode", "0");
    ini_write(ini, "General", "lightdelay", "5");
    ini_write(ini, "General", "auto_start", "1");
    first_ = std::make_unique<QProcess>();
    start(*first_);
    QVERIFY(first_->waitForStarted());
    QVERIFY(waitForWindow(first_->processId()));
    QTcpSocket line;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            line.abort();
            line.connectToHost(QHostAddress::LocalHost, port);
            return line.waitForConnected(200);
        }(),
        30000);
    // The desk's state in the cashier state file; the screens' files are taken as a player would.
    const QString condition = cur_ + "camsettings/condition.tmp";
    auto deskIs = [&](const char* state) {
        for (int n = 1; n <= 5; ++n) QFile::remove(cur_ + QStringLiteral("camsettings/signal%1.tmp").arg(n));
        return read_file(condition).contains(QByteArray("Desk 1|") + state + "\r\n");
    };
    QTRY_VERIFY_WITH_TIMEOUT(deskIs("0"), 30000);
    for (int call = 0; call < 3; ++call) {
        line.write("Desk 1|o*\r\n");
        QVERIFY(line.waitForBytesWritten(5000));
        QTRY_VERIFY_WITH_TIMEOUT(deskIs("1"), 30000); // calling
        QTRY_VERIFY_WITH_TIMEOUT(deskIs("0"), 30000); // the light delay: the customer is there
    }
    ::kill(pid_t(first_->processId()), SIGTERM);
    QVERIFY(first_->waitForFinished(30000));
    ini_write(ini, "General", "auto_start", "0");

    Database d;
    d.connect(QString(), "SYSDBA", QString(), db);
    QStringList rows;
    for (const QVariantList& r :
         d.genquery.exec("select \"action\" from \"stats\" where \"position\"=:p order by \"aa\"", {desk}).rows)
        rows << r[0].toString();
    QCOMPARE(rows.join(','), QString("1,0,1,0,1,0")); // call, arrival at the light delay, ...
    // Today's figures as the dashboard reads them: two visits.
    const QDate today = QDate::currentDate();
    d.genquery.exec("select rdb$set_context('USER_SESSION', 'statsmanual_from', cast(cast(:a as timestamp) as "
                    "varchar(24))), rdb$set_context('USER_SESSION', 'statsmanual_to', cast(cast(:b as timestamp) "
                    "as varchar(24))) from rdb$database",
                    {QDateTime(today.addDays(-1), QTime(0, 0)), QDateTime(today.addDays(1), QTime(23, 59))});
    const QueryResult v = d.genquery.exec("select sum(\"total_cust\") from \"statsmanual\" where \"position\"='Desk 1'");
    QCOMPARE(v.rows[0][0].toInt(), 2);
}

QTEST_GUILESS_MAIN(TestTillmasterProcess)
#include "test_tillmaster_process.moc"
