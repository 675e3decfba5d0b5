// skyrail as a process: copied into a program folder of its own, under a real Xvfb, with a
// recording xdg-open first on PATH standing in for the browser.
#include "apperror.h"
#include "createdb.h"
#include "splashform.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <httplib.h>
#include <thread>

namespace {

// Binds port 0 so the system picks an unused port, then returns its number; the listener closes
// when the function returns, which leaves the port free for skyrail to take.
int freePort() {
    QTcpServer s;
    s.listen(QHostAddress::AnyIPv4, 0);
    return s.serverPort();
}

// An X server on a free display number, ended with the object.
struct Xvfb {
    Xvfb() {
        // Tries displays 90 to 189 and skips any number that already has a lock file or socket, so
        // a running X server is never reused.
        for (int n = 90; n < 190; ++n) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(n)) || QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            proc.start("Xvfb", {QString(":%1").arg(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            if (!proc.waitForStarted(5000)) return;
            // Waits up to 100 rounds of 50 ms (about 5 s) for the socket to appear; if Xvfb exits
            // early or the wait runs out, it is killed and the next number is tried.
            for (int i = 0; i < 100 && proc.state() == QProcess::Running; ++i) {
                if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))) {
                    display = QString(":%1").arg(n);
                    return;
                }
                QTest::qWait(50);
            }
            proc.kill();
            proc.waitForFinished(3000);
        }
    }
    // Asks Xvfb to exit, and kills it only if it has not ended within 5 s.
    ~Xvfb() {
        proc.terminate();
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(3000);
        }
    }
    QProcess proc;
    QString display;
};

// A program folder with skyrail, the database and its own runtime folder.
struct Install {
    // Everything lives under one temporary folder: skyrail is run from its root with the database
    // under dbs/, the fake xdg-open in bin/, and the runtime folder in run/.
    Install() {
        QDir().mkpath(dir.filePath("bin"));
        QDir().mkpath(dir.filePath("run"));
        const QString exe = qEnvironmentVariable("VEK_BIN_DIR") + "/skyrail";
        QFile::copy(exe, cur() + "skyrail");
        create_database_if_missing(cur() + "dbs/main.fdb");
        // The browser: each address opened becomes one line.
        QFile open(dir.filePath("bin/xdg-open"));
        open.open(QIODevice::WriteOnly);
        // The record path is written into the script itself, so each call appends its arguments to
        // opened.txt under this install.
        open.write("#!/bin/sh\necho \"$@\" >> \"" + record().toUtf8() + "\"\n");
        open.close();
        // Only the owner may execute it; the mode must include execute, or the script cannot be
        // found and run through PATH.
        open.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QString cur() const { return dir.path() + "/"; }
    QString record() const { return dir.filePath("opened.txt"); }
    QStringList opened() const {
        QFile f(record());
        // A missing record means nothing has been opened yet, so it reads as an empty list.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void setPort(const QString& port) const { ini_write(cur() + "settings.ini", "Skyrail", "port", port); }
    QProcessEnvironment env(const QString& display, bool offscreen = false) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Putting bin/ first on PATH makes skyrail find the recording xdg-open before any real
        // one.
        e.insert("PATH", dir.filePath("bin") + ":" + e.value("PATH"));
        e.insert("VEK_RUNTIME_DIR", dir.filePath("run"));
        e.insert("DISPLAY", display);
        // Offscreen lets skyrail run with an empty DISPLAY, which is how the bad-port cases are
        // started.
        e.insert("QT_QPA_PLATFORM", offscreen ? "offscreen" : "xcb");
        e.remove("DBUS_SESSION_BUS_ADDRESS");
        return e;
    }
    // The working directory is the install folder, and the executable is the copy in that folder.
    void start(QProcess& p, const QString& display, bool offscreen = false) const {
        p.setProcessEnvironment(env(display, offscreen));
        p.setWorkingDirectory(dir.path());
        p.start(cur() + "skyrail", {});
    }
    QTemporaryDir dir;
};

int httpStatus(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    const auto r = c.Get("/");
    // Gives 0 when no response arrives, for example when nothing is listening, so a stopped server
    // can be checked with a status of 0.
    return r ? r->status : 0;
}

} // namespace

class TestSkyrailProcess : public QObject {
    Q_OBJECT

private slots:
    void startOpensDashboardAndLaterStartsOpenItAgain();
    void badPortsEndWithOne_data();
    void badPortsEndWithOne();
    void missingSectionGainsPort();
    void hostNamesOfTheSettingsServed();
};

void TestSkyrailProcess::startOpensDashboardAndLaterStartsOpenItAgain() {
    Xvfb x;
    QVERIFY(!x.display.isEmpty());
    Install in;
    const int port = freePort();
    in.setPort(QString::number(port));
    QProcess p;
    const auto end = qScopeGuard([&] {
        p.kill();
        p.waitForFinished(5000);
    });
    in.start(p, x.display);
    QVERIFY(p.waitForStarted(5000));
    const QString address = QString("http://127.0.0.1:%1/").arg(port);
    // The first start must open the dashboard address exactly once within 15 s and serve it with
    // status 200.
    QTRY_COMPARE_WITH_TIMEOUT(in.opened(), QStringList{address}, 15000);
    QCOMPARE(httpStatus(port), 200);
    // Here n is the number of recorded opens expected after each extra start: 2 after the second
    // start, 3 after the third. Each extra start must exit with code 0 while the first process
    // keeps running.
    for (int n = 2; n <= 3; ++n) {
        QProcess again;
        in.start(again, x.display);
        QVERIFY(again.waitForFinished(15000));
        QCOMPARE(again.exitStatus(), QProcess::NormalExit);
        QCOMPARE(again.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(in.opened().size(), n, 10000);
        QCOMPARE(in.opened().last(), address);
    }
    QCOMPARE(p.state(), QProcess::Running);
    // After SIGTERM, skyrail must end normally with code 0 and close its port, so httpStatus then
    // gives 0.
    p.terminate(); // SIGTERM
    QVERIFY(p.waitForFinished(15000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, err.constData());
    QCOMPARE(httpStatus(port), 0);
    QVERIFY2(err.contains("no system tray"), "the missing tray is said on stderr");
}

void TestSkyrailProcess::badPortsEndWithOne_data() {
    QTest::addColumn<QString>("port");
    QTest::newRow("held by another server") << "held";
    QTest::newRow("not a number") << "abc";
    QTest::newRow("zero") << "0";
    QTest::newRow("too large") << "65536";
}

void TestSkyrailProcess::badPortsEndWithOne() {
    QFETCH(QString, port);
    Install in;
    // A server with the library's defaults, SO_REUSEPORT among them, holding the port.
    httplib::Server other;
    std::thread t;
    // For the "held" row, a real port is bound by another server first, and the row value is
    // replaced by that port's number so skyrail is given it.
    if (port == "held") {
        const int p = other.bind_to_any_port("0.0.0.0");
        QVERIFY(p > 0);
        t = std::thread([&] { other.listen_after_bind(); });
        QTRY_VERIFY(other.is_running());
        port = QString::number(p);
    }
    in.setPort(port);
    QProcess p;
    // No display is passed and offscreen is set, because these runs must fail before any window
    // matters.
    in.start(p, QString(), true);
    QVERIFY(p.waitForFinished(15000));
    // Each bad port must end with exit code 1, name the port on stderr and open no browser.
    QCOMPARE(p.exitCode(), 1);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.contains(port.toUtf8()), err.constData());
    QVERIFY(in.opened().isEmpty());
    // listen_after_bind blocks its thread, so the server has to be stopped before the join can
    // return.
    if (t.joinable()) {
        other.stop();
        t.join();
    }
}

void TestSkyrailProcess::missingSectionGainsPort() {
    QTemporaryDir run;
    qputenv("VEK_RUNTIME_DIR", run.path().toUtf8());
    QTemporaryDir dir;
    QStringList errors;
    // Error messages are collected in a list while the form exists; the inner block destroys the
    // form before the old sink is put back.
    const ErrorSink old = set_error_sink([&](const QString& m) { errors << m; });
    {
        Tsplashform form(dir.path() + "/");
        const bool served = form.FormCreate(); // 8888 may be taken on this machine
        if (!served) QVERIFY(errors.join(' ').contains("8888"));
        else QCOMPARE(form.dashboard_address(), "http://127.0.0.1:8888/");
    }
    set_error_sink(old);
    QFile f(dir.filePath("settings.ini"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = read_text_lines(f.readAll());
    QVERIFY(lines.indexOf("[Skyrail]") >= 0);
    // With no settings.ini in the folder, FormCreate must write a [Skyrail] section whose next
    // line is port=8888, whether or not it could serve on that port.
    QCOMPARE(lines.value(lines.indexOf("[Skyrail]") + 1), "port=8888");
}

void TestSkyrailProcess::hostNamesOfTheSettingsServed() {
    QTemporaryDir run;
    qputenv("VEK_RUNTIME_DIR", run.path().toUtf8());
    QTemporaryDir dir;
    const QString ini = dir.filePath("settings.ini");
    const int port = freePort();
    ini_write(ini, "Skyrail", "port", QString::number(port));
    ini_write(ini, "Skyrail", "hosts", "dash.shop.example, till-pc");
    Tsplashform form(dir.path() + "/");
    QVERIFY(form.FormCreate());
    for (const auto& [host, status] : {std::pair{"dash.shop.example", 200}, std::pair{"till-pc", 200},
                                       std::pair{"127.0.0.1", 200}, std::pair{"evil.example", 421}}) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5);
        const auto r = c.Get("/style.css", {{"Host", QString("%1:%2").arg(host).arg(port).toStdString()}});
        QVERIFY(r);
        QCOMPARE(r->status, status);
    }
}

QTEST_MAIN(TestSkyrailProcess)
#include "test_skyrail_process.moc"
