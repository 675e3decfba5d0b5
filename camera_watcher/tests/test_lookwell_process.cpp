// Lookwell as a process: started the way Tillmaster starts it, found and closed by its caption, one
// instance per desk title.
#include "camera_standin.h"
#include "platform/winregistry.h"
#include "vekshell.h"
#include "vektools.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QImage>
#include <unistd.h>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <vector>

// Each test runs the watcher binary from a temporary program folder. procs_ owns every QProcess
// started here so that cleanup can stop them after each test.
class TestLookwellProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void launchedWatcherShowsCaptionAndCloses();
    void closeExitsZero();
    void sameTitleTwiceSecondEnds();
    void threeWatchersAtOnceKeepAllKeys();
    void cameraProgramUsageAndPort();
    void readOnlySettingsStillSendTheDeskLine();

private:
    QProcess* start(const QStringList& args);
    QTemporaryDir run_, prog_;
    QString exe_;
    std::vector<std::unique_ptr<QProcess>> procs_;
};

void TestLookwellProcess::initTestCase() {
    QVERIFY(run_.isValid() && prog_.isValid());
    // Set before any watcher starts, so every child process inherits the temporary runtime folder.
    qputenv("VEK_RUNTIME_DIR", run_.path().toUtf8());
    // A program folder of its own: Lookwell keeps its files beside its program file.
    exe_ = prog_.filePath("lookwell");
    // VEK_BIN_DIR must point at the built binaries; without it the copy fails and the whole test
    // case stops here.
    QVERIFY(QFile::copy(qEnvironmentVariable("VEK_BIN_DIR") + "/lookwell", exe_));
    QVERIFY(QDir::setCurrent(prog_.path()));
}

void TestLookwellProcess::cleanup() {
    // Watchers started through the shell are found by their entries in this test's own registry.
    for (const WindowRef& w : WindowRegistry::windows())
        if (w.caption.startsWith("Lookwell") && w.pid != QCoreApplication::applicationPid()) ::kill(pid_t(w.pid), SIGKILL);
    for (auto& p : procs_)
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            // Waits up to 5 s per process before clear() destroys the QProcess objects.
            p->waitForFinished(5000);
        }
    procs_.clear();
}

QProcess* TestLookwellProcess::start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    // Forwarding the channels puts the watcher's output in the test log.
    // readOnlySettingsStillSendTheDeskLine adds its process to procs_ itself instead of calling
    // this.
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(exe_, args);
    procs_.push_back(std::move(p));
    // The pointer returned stays valid until cleanup clears procs_.
    return procs_.back().get();
}

void TestLookwellProcess::launchedWatcherShowsCaptionAndCloses() {
    CameraStandIn cam;
    cam.setFps(20);
    cam.start();
    const QString ini = prog_.filePath("camsettings/settings.ini");
    QDir().mkpath(prog_.filePath("camsettings"));
    ini_write(ini, "camera", "url_cam1", cam.streamUrl());
    ini_write(ini, "camera", "enabled_cam1", "-1");
    launch_program("lookwell", "cam1", "Desk 2|i", "Desk 2|o");
    // The caption has two spaces before the parenthesis and shows the desk title, the text before
    // the bar in the desk arguments.
    QTRY_VERIFY_WITH_TIMEOUT(WindowRegistry::find("Lookwell  (Desk 2)").has_value(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cam.openStreams(), 1, 10000);
    close_window("Lookwell  (Desk 2)");
    QTRY_COMPARE_WITH_TIMEOUT(cam.openStreams(), 0, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!WindowRegistry::find("Lookwell  (Desk 2)").has_value(), 5000);
    cam.stop();
}

void TestLookwellProcess::closeExitsZero() {
    // Five blank arguments after the desk lines must not stop the watcher starting or exiting
    // normally.
    QProcess* p = start({"cam4", "Desk 4|i", "Desk 4|o", " ", " ", " ", " ", " "});
    QTRY_VERIFY_WITH_TIMEOUT(WindowRegistry::find("Lookwell  (Desk 4)").has_value(), 10000);
    close_window("Lookwell  (Desk 4)");
    QVERIFY(p->waitForFinished(5000));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 0);
}

void TestLookwellProcess::sameTitleTwiceSecondEnds() {
    QProcess* first = start({"cam5", "Desk 5|i", "Desk 5|o"});
    QTRY_VERIFY_WITH_TIMEOUT(WindowRegistry::find("Lookwell  (Desk 5)").has_value(), 10000);
    const qint64 pid = WindowRegistry::find("Lookwell  (Desk 5)")->pid;
    // A second watcher with the same desk title but another camera must exit with code 0 on its
    // own, while the first keeps running.
    QProcess* second = start({"cam6", "Desk 5|i", "Desk 5|o"});
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    // The caption Tillmaster closes still belongs to the first.
    QCOMPARE(WindowRegistry::find("Lookwell  (Desk 5)")->pid, pid);
    close_window("Lookwell  (Desk 5)");
    QVERIFY(first->waitForFinished(5000));
    QCOMPARE(first->exitCode(), 0);
}

void TestLookwellProcess::threeWatchersAtOnceKeepAllKeys() {
    QList<QProcess*> ps;
    for (int i = 1; i <= 3; ++i)
        ps << start({QStringLiteral("cam1%1").arg(i), QStringLiteral("T%1|i").arg(i), QStringLiteral("T%1|o").arg(i)});
    for (int i = 1; i <= 3; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(WindowRegistry::find(QStringLiteral("Lookwell  (T%1)").arg(i)).has_value(), 10000);
    const QString ini = prog_.filePath("camsettings/settings.ini");
    auto allKeys = [&] {
        QFile f(ini);
        // Returns false while the file is missing, so QTRY keeps polling until the watchers have
        // created it.
        if (!f.open(QIODevice::ReadOnly)) return false;
        const QString text = QString::fromUtf8(f.readAll());
        for (int i = 1; i <= 3; ++i)
            for (const char* stem : {"url_", "match_", "autosave_", "hourlysnapshot", "enabled_", "inactivity_time",
                                     "check_interval"})
                if (!text.contains(QStringLiteral("%1cam1%2=").arg(QLatin1String(stem)).arg(i))) return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allKeys(), 10000);
    for (int i = 1; i <= 3; ++i) close_window(QStringLiteral("Lookwell  (T%1)").arg(i));
    for (QProcess* p : ps) {
        QVERIFY(p->waitForFinished(5000));
        QCOMPARE(p->exitCode(), 0);
    }
}

namespace {
// One HTTP/1.0 GET on 127.0.0.1; the whole answer, headers included.
QByteArray http_get(int port, const QByteArray& path) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    // Returns empty if the connection does not come up within 20 s.
    if (!s.waitForConnected(20000)) return {};
    s.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray got;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(20000)) got += s.readAll();
    return got + s.readAll();
}
} // namespace

void TestLookwellProcess::cameraProgramUsageAndPort() {
    const QString exe = qEnvironmentVariable("VEK_BIN_DIR") + "/camera";
    QProcess help;
    help.start(exe, {"--help"});
    QVERIFY(help.waitForFinished(20000));
    QCOMPARE(help.exitStatus(), QProcess::NormalExit);
    QCOMPARE(help.exitCode(), 0);
    const QString usage = QString::fromLocal8Bit(help.readAllStandardOutput());
    QVERIFY2(usage.startsWith("usage: camera") && usage.contains("moving") && usage.contains("oversized"),
             qPrintable(usage));

    QProcess bad;
    bad.start(exe, {"--scene", "dancing"});
    QVERIFY(bad.waitForFinished(20000));
    // An unknown scene name must end the camera program with exit code 2.
    QCOMPARE(bad.exitCode(), 2);

    auto cam = std::make_unique<QProcess>();
    cam->start(exe, {"--scene", "moving", "--fps", "5"});
    QProcess* p = cam.get();
    procs_.push_back(std::move(cam));
    QVERIFY(p->waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(p->canReadLine(), 20000);
    const QString line = QString::fromLocal8Bit(p->readLine()).trimmed();
    QVERIFY2(line.startsWith("camera: listening on 127.0.0.1:"), qPrintable(line));
    // The port is the text after the last colon of the listening line.
    const int port = line.section(':', -1).toInt();
    QVERIFY(port > 0);
    // The moving customer: each picture differs from the one before.
    const QByteArray a = http_get(port, "/picture.jpg"), b = http_get(port, "/picture.jpg");
    QVERIFY(a.startsWith("HTTP/1.") && a.contains("image/jpeg"));
    QVERIFY(b.startsWith("HTTP/1.") && b.contains("image/jpeg"));
    QVERIFY(a != b);
    // After the wrongtype fault, the next picture request must be answered with text/html instead
    // of image/jpeg.
    QVERIFY(http_get(port, "/control?fault=wrongtype").endsWith("ok\n"));
    QVERIFY(http_get(port, "/picture.jpg").contains("text/html"));
    p->terminate();
    QVERIFY(p->waitForFinished(20000));
    QCOMPARE(p->exitCode(), 0);
}

void TestLookwellProcess::readOnlySettingsStillSendTheDeskLine() {
    // A program folder and camsettings the watcher's user cannot write: run as an unprivileged user
    // when the test runs as root, else with the write rights taken away.
    const bool root = ::geteuid() == 0;
    QTemporaryDir prog, runtime;
    QVERIFY(prog.isValid() && runtime.isValid());
    const QString dir = prog.path() + "/";
    QVERIFY(QDir().mkpath(dir + "camsettings"));
    CameraStandIn cam;
    cam.setFps(10);
    cam.setScene(CameraStandIn::Scene::Customer);
    QVERIFY(cam.start() > 0);
    QTcpServer lines;
    QVERIFY(lines.listen(QHostAddress::LocalHost, 0));
    // The general settings point the watcher at this local server, where it is expected to send
    // the desk line.
    ini_write(dir + "settings.ini", "General", "serverport", QString::number(lines.serverPort()));
    // serverip is missing too: its default 0.0.0.0, which cannot be written back, reaches this host.
    // Only some keys are stored: the others are missing and cannot be written back.
    const QString ini = dir + "camsettings/settings.ini";
    ini_write(ini, "camera", "url_cam7", cam.streamUrl());
    ini_write(ini, "camera", "enabled_cam7", "-1");
    ini_write(ini, "camera", "autosave_cam7", "0");
    ini_write(ini, "camera", "match_cam7", "97");
    // The reference is the empty desk as a camera picture decodes; the area is the whole picture.
    {
        CameraStandIn empty;
        QImage ref;
        QVERIFY(ref.loadFromData(empty.frameBytes(), "JPEG"));
        QVERIFY(ref.convertToFormat(QImage::Format_RGB32).save(dir + "camsettings/cam7.bmp", "BMP"));
    }
    QFile area(dir + "camsettings/cam7.area");
    QVERIFY(area.open(QIODevice::WriteOnly));
    {
        // Version, 320 x 240, no points, bounds, no polygons, selected, layer, layout, depth 8,
        // rectangle, full, then a mask of ones.
        QByteArray b;
        // Appends each value's four bytes in the host's byte order.
        auto i32 = [&b](qint32 v) { b.append(reinterpret_cast<const char*>(&v), 4); };
        i32(100001), i32(320), i32(240), i32(0);
        i32(0), i32(0), i32(0), i32(0);
        i32(0);
        b.append(char(1));
        i32(0), i32(0), i32(0), i32(8);
        i32(0), i32(0), i32(319), i32(239);
        b.append(char(1));
        b.append(QByteArray(320 * 240, char(1)));
        area.write(b);
    }
    area.close();
    const QString exe = dir + "lookwell";
    QVERIFY(QFile::copy(qEnvironmentVariable("VEK_BIN_DIR") + "/lookwell", exe));
    QFile settings(ini);
    QVERIFY(settings.open(QIODevice::ReadOnly));
    // Saved so that the settings file can be checked byte for byte once the watcher has stopped.
    const QByteArray before = settings.readAll();
    settings.close();
    // For folders, read and execute without write lets the watcher list and open files but not
    // create or replace any.
    const QFileDevice::Permissions ro = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    const QFileDevice::Permissions rw = ro | QFileDevice::WriteOwner;
    const QFileDevice::Permissions all = rw | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    QVERIFY(QFile::setPermissions(runtime.path(), all)); // the instance guard's folder stays writable
    for (const QString& f : {prog.path(), dir + "camsettings"}) QVERIFY(QFile::setPermissions(f, ro));
    for (const QString& f : {ini, dir + "camsettings/cam7.bmp", dir + "camsettings/cam7.area", dir + "settings.ini"})
        QVERIFY(QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // Gives the owner write rights back on scope exit, so QTemporaryDir can delete the folders'
    // contents.
    auto restore = qScopeGuard([&] {
        for (const QString& f : {prog.path(), dir + "camsettings"}) QFile::setPermissions(f, rw);
    });

    auto proc = std::make_unique<QProcess>();
    QProcess* p = proc.get();
    procs_.push_back(std::move(proc));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The watcher must be able to create this folder itself, which is why the runtime folder was
    // opened to all users.
    env.insert("VEK_RUNTIME_DIR", runtime.path() + "/run"); // made by the watcher, as its own
    if (root) {
        const QString xdg = runtime.path() + "/xdg";
        QVERIFY(QDir().mkpath(xdg));
        // The runtime folder for the unprivileged user is owned by uid 65534 and accessible to
        // that owner only.
        QVERIFY(::chown(QFile::encodeName(xdg).constData(), 65534, 65534) == 0);
        QVERIFY(QFile::setPermissions(xdg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        env.insert("XDG_RUNTIME_DIR", xdg);
    }
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(prog.path());
    const QStringList args{"cam7", "Desk 7|i", "Desk 7|o"};
    if (root)
        p->start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", exe} + args);
    else
        p->start(exe, args);
    QVERIFY(p->waitForStarted(20000));
    // Stops waiting early if the watcher dies. The state check below then fails at once instead of
    // after a long timeout.
    QTRY_VERIFY_WITH_TIMEOUT(lines.hasPendingConnections() || p->state() == QProcess::NotRunning, 30000);
    QCOMPARE(p->state(), QProcess::Running);
    QTcpSocket* s = lines.nextPendingConnection();
    QByteArray got;
    // Collects bytes until the first CRLF. That first line must be exactly the first desk argument
    // followed by CRLF.
    QTRY_VERIFY_WITH_TIMEOUT((got += s->readAll()).contains("\r\n"), 30000);
    QCOMPARE(got.left(got.indexOf("\r\n") + 2), QByteArray("Desk 7|i\r\n"));
    p->terminate();
    QVERIFY(p->waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(p->readAllStandardError());
    // The watcher must report on stderr that the settings could not be written, and the file must
    // stay unchanged.
    QVERIFY2(err.contains("Camera settings cannot be written"), qPrintable(err));
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(), before);
}

QTEST_MAIN(TestLookwellProcess)
#include "test_lookwell_process.moc"
