// One shop day: Tillmaster, Lookwell, switch, Reelmont and Skyrail with the stand-ins of an I/O module
// and a network camera, all as real processes from a program folder of their own, on a private X
// display with a window manager, in a network of the test's own (so the desk line port 888, the trap
// port 162, the module's port 80 and the dashboard's 8888 are the defaults and meet nobody else).
// Every check is on what a program shows outwardly: files, printed lines, HTTP answers.
#include "area_file.h"
#include "dbs.h"
#include "private_network.h"
#include "http_client.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDesk1 = QStringLiteral("Ταμείο 1"); // the camera desk, with switch at the cashier's PC
const QString kDesk2 = QStringLiteral("Ταμείο 2"); // the desk with the I/O module
const int kBound = 30000;                          // every wait for an event ends by then

QString g_network_error;

bool until(const std::function<bool()>& done, int ms = kBound) {
    return QTest::qWaitFor(done, ms);
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program run by the test, its printed lines collected as they come.
class Program {
public:
    explicit Program(QString name) : name_(std::move(name)) {}
    ~Program() { end(); }
    bool start(const QString& exe, const QStringList& args, const QString& cwd, const QProcessEnvironment& env) {
        p_ = std::make_unique<QProcess>();
        p_->setProcessEnvironment(env);
        p_->setWorkingDirectory(cwd);
        p_->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(p_.get(), &QProcess::readyRead, [this] { take(); });
        p_->start(exe, args);
        return p_->waitForStarted(10000);
    }
    const QStringList& lines() {
        if (p_) take();
        return lines_;
    }
    // A printed line, from the index on, that contains the text; -1 when none came within the bound.
    int wait_line(const QString& text, int from = 0, int ms = kBound) {
        int at = -1;
        until(
            [&] {
                const QStringList& l = lines();
                for (int i = from; i < l.size(); ++i)
                    if (l[i].contains(text)) return (at = i) >= 0;
                return false;
            },
            ms);
        return at;
    }
    void write(const QByteArray& line) {
        p_->write(line + '\n');
        p_->waitForBytesWritten(5000);
    }
    bool running() const { return p_ && p_->state() == QProcess::Running; }
    qint64 pid() const { return p_ ? p_->processId() : 0; }
    QProcess* process() { return p_.get(); }
    // Asks the program to end (SIGTERM), then ends it.
    void end() {
        if (!p_ || p_->state() == QProcess::NotRunning) return;
        p_->terminate();
        if (!p_->waitForFinished(15000)) {
            p_->kill();
            p_->waitForFinished(5000);
        }
        take();
    }
    QString report() { return name_ + QStringLiteral(":\n  ") + lines().mid(std::max<qsizetype>(0, lines_.size() - 40)).join("\n  "); }

private:
    void take() {
        partial_ += p_->readAll();
        int nl;
        while ((nl = int(partial_.indexOf('\n'))) >= 0) {
            lines_ << QString::fromUtf8(partial_.left(nl)).trimmed();
            partial_.remove(0, nl + 1);
        }
    }
    QString name_;
    std::unique_ptr<QProcess> p_;
    QStringList lines_;
    QByteArray partial_;
};

// What screen 1 was given, in order: each signal file Tillmaster wrote (a new file each time) and
// whether the player took it. The file is looked at every 10 ms; the player takes it at most once a
// second.
class ScreenWatch {
public:
    struct Shown {
        QString clip;
        bool taken = false;
    };
    explicit ScreenWatch(QString path) : path_(std::move(path)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start();
    }
    const std::vector<Shown>& shown() const { return shown_; }
    int count() const { return int(shown_.size()); }
    // The first file from the index on that held the clip and was taken by the player.
    int wait_taken(const QString& clip, int from) {
        int at = -1;
        until([&] {
            for (int i = from; i < count(); ++i)
                if (shown_[size_t(i)].clip == clip && shown_[size_t(i)].taken) return (at = i) >= 0;
            return false;
        });
        return at;
    }
    QString report() const {
        QStringList l;
        for (const Shown& s : shown_) l << s.clip + (s.taken ? " (taken)" : "");
        return QStringLiteral("screen 1:\n  ") + l.join("\n  ");
    }

private:
    void look() {
        struct stat st {};
        if (::stat(QFile::encodeName(path_).constData(), &st) != 0) {
            if (inode_ && !shown_.empty()) shown_.back().taken = true;
            inode_ = 0;
            return;
        }
        if (st.st_ino == inode_) return;
        const QByteArray bytes = read_all(path_);
        if (bytes.isEmpty()) return; // looked at again in 10 ms
        inode_ = st.st_ino;
        shown_.push_back({QString::fromLocal8Bit(bytes).trimmed(), false});
    }
    QString path_;
    QTimer timer_;
    ino_t inode_ = 0;
    std::vector<Shown> shown_;
};

} // namespace

class TestShopDay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneDay();
    void cleanupTestCase();

private:
    QString prog(const QString& name = QString()) const { return dir_.path() + QStringLiteral("/prog/") + name; }
    QString bin(const QString& name) const { return qEnvironmentVariable("VEK_BIN_DIR") + u'/' + name; }
    QProcessEnvironment env() const;
    // The state of each desk as Tillmaster writes it every second: title -> "-1" off, "0", "1" calling.
    std::map<QString, QString> desks() const;
    bool desk_is(const QString& title, const QString& state, int ms = kBound) const;
    bool camera_scene(const QString& scene);
    void end_all();
    QString report();

    QTemporaryDir dir_;
    QString display_;
    Program xvfb_{"Xvfb"}, wm_{"openbox"}, iomodule_{"iomodule"}, camera_{"camera"}, skyrail_{"skyrail"},
        tillmaster_{"tillmaster"}, switch_{"switch"};
    std::unique_ptr<ScreenWatch> screen_;
};

QProcessEnvironment TestShopDay::env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("VEK_RUNTIME_DIR", dir_.path() + "/run");
    e.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
    e.insert("APPDATA", dir_.path() + "/appdata");
    e.insert("HOME", dir_.path() + "/home");
    e.insert("PATH", dir_.path() + "/bin:" + e.value("PATH"));
    e.insert("LC_ALL", "C.UTF-8");
    e.insert("DISPLAY", display_);
    e.insert("QT_QPA_PLATFORM", "xcb");
    e.remove("WAYLAND_DISPLAY");
    e.remove("DBUS_SESSION_BUS_ADDRESS");
    e.remove("XAUTHORITY");
    return e;
}

std::map<QString, QString> TestShopDay::desks() const {
    std::map<QString, QString> out;
    for (const QString& line : split_text_lines(QString::fromLocal8Bit(read_all(prog("camsettings/condition.tmp")))))
        if (line.contains(u'|')) out[line.section(u'|', 0, -2)] = line.section(u'|', -1);
    return out;
}

bool TestShopDay::desk_is(const QString& title, const QString& state, int ms) const {
    return until([&] { return desks()[title] == state; }, ms);
}

bool TestShopDay::camera_scene(const QString& scene) {
    Browser camera(8090);
    return camera.get("/control?scene=" + scene.toUtf8()).status == 200;
}

QString TestShopDay::report() {
    QStringList parts{screen_ ? screen_->report() : QString()};
    for (Program* p : {&iomodule_, &camera_, &skyrail_, &tillmaster_, &switch_}) parts << p->report();
    QStringList d;
    for (const auto& [k, v] : desks()) d << k + "|" + v;
    parts << "desks: " + d.join(", ");
    return parts.join('\n');
}

void TestShopDay::initTestCase() {
    if (!g_network_error.isEmpty())
        QSKIP(qPrintable("no network of the test's own (" + g_network_error + "): the default ports would meet other runs"));
    QVERIFY(dir_.isValid());
    for (const char* d : {"prog/video", "prog/camsettings", "switch", "run", "appdata", "home", "bin"})
        QVERIFY(QDir().mkpath(dir_.filePath(d)));
    QVERIFY(QFile::setPermissions(dir_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("VEK_RUNTIME_DIR", dir_.filePath("run").toUtf8());

    // The program folder: the programs Tillmaster starts by bare name sit beside it.
    for (const char* p : {"tillmaster", "lookwell", "reelmont", "skyrail"})
        QVERIFY2(QFile::copy(bin(p), prog(p)), p);
    // The browser Skyrail opens: each address becomes one line.
    QFile open(dir_.filePath("bin/xdg-open"));
    QVERIFY(open.open(QIODevice::WriteOnly));
    open.write("#!/bin/sh\necho \"$@\" >> \"" + dir_.filePath("opened.txt").toUtf8() + "\"\n");
    open.close();
    open.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The installed database, and the two desks as the Settings tab would store them.
    QProcess makedb;
    makedb.setProcessChannelMode(QProcess::MergedChannels);
    makedb.start(bin("makedb"), {prog("dbs/main.fdb")});
    QVERIFY(makedb.waitForFinished(60000));
    QVERIFY2(makedb.exitCode() == 0, makedb.readAll().constData());
    {
        Database db;
        db.connect(QString(), "SYSDBA", QString(), prog("dbs/main.fdb"));
        const QString insert = "insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\",\"video1\") "
                               "values (:t, 1, :c, :cam, 1, :v)";
        db.genquery.exec(insert, {kDesk1, QVariant(), 1, QStringLiteral("kassa1.mp4")});
        db.genquery.exec(insert, {kDesk2, QStringLiteral("127.0.0.5"), 0, QStringLiteral("kassa2.mp4")});
    }

    // Two clips; the waiting and closed videos are copies of the first.
    const QList<std::pair<const char*, const char*>> clips{{"kassa1.mp4", "testsrc=size=320x240:rate=10"},
                                                           {"kassa2.mp4", "smptebars=size=320x240:rate=10"}};
    for (const auto& [file, source] : clips) {
        QProcess ff;
        ff.setProcessChannelMode(QProcess::MergedChannels);
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", "2", "-pix_fmt", "yuv420p",
                            prog("video/") + file});
        QVERIFY(ff.waitForFinished(60000));
        QVERIFY2(ff.exitCode() == 0, ff.readAll().constData());
    }
    QVERIFY(QFile::copy(prog("video/kassa1.mp4"), prog("video/wait.mp4")));
    QVERIFY(QFile::copy(prog("video/kassa1.mp4"), prog("video/closed.mp4")));

    const QString ini = prog("settings.ini");
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"serverip", "127.0.0.1"}, {"serverport", "888"}, {"auto_start", "1"}, {"auto_mode", "-1"},
             {"entrancedelay", "1"}, {"minimumvisit", "1"}, {"admin_pass", "kleidi"}})
        ini_write(ini, "General", key, value);
    ini_write(ini, "Viewer", "number_of_displays", "1");
    ini_write(ini, "Viewer", "pause_seconds", "1");
    ini_write(ini, "Skyrail", "port", "8888");

    // Lookwell of the camera desk (running index 0): the camera, started on its own, one check a
    // second, the whole picture as its area.
    const QString cam = prog("camsettings/settings.ini");
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"url_cam0", "http://127.0.0.1:8090/stream"}, {"enabled_cam0", "-1"}, {"autosave_cam0", "-1"},
             {"check_intervalcam0", "1"}, {"inactivity_timecam0", "7"}})
        ini_write(cam, "camera", key, value);
    TArea area = area_from_polygons({}, 320, 240);
    std::fill(area.mask.begin(), area.mask.end(), 1);
    area.updateRect();
    QFile areaFile(prog("camsettings/cam0.area"));
    QVERIFY(areaFile.open(QIODevice::WriteOnly));
    areaFile.write(write_area(area));
    areaFile.close();

    // switch at the camera desk's PC, in its own folder.
    for (const auto& [key, value] : {std::pair{QStringLiteral("cashier"), kDesk1},
                                     std::pair{QStringLiteral("server_ip"), QStringLiteral("127.0.0.1")},
                                     std::pair{QStringLiteral("server_port"), QStringLiteral("888")}})
        ini_write(dir_.filePath("switch/controller.ini"), "settings", key, value);

    // The display, its window manager and the outside devices.
    QVERIFY(xvfb_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                        dir_.path(), QProcessEnvironment::systemEnvironment()));
    QVERIFY(until([&] { return !xvfb_.lines().isEmpty() || !xvfb_.running(); }));
    bool number = false;
    xvfb_.lines().value(0).toInt(&number);
    QVERIFY2(number, qPrintable(xvfb_.report()));
    display_ = u':' + xvfb_.lines().value(0);
    QVERIFY(wm_.start("openbox", {}, dir_.path(), env()));
    QVERIFY(iomodule_.start(bin("iomodule"), {"--host", "127.0.0.5", "--port", "80", "--trap-to", "127.0.0.1:162"},
                            dir_.path(), env()));
    QVERIFY2(iomodule_.wait_line("listening 127.0.0.5:80") >= 0, qPrintable(iomodule_.report()));
    QVERIFY(camera_.start(bin("camera"), {"--host", "127.0.0.1", "--port", "8090", "--scene", "empty", "--fps", "5"},
                          dir_.path(), env()));
    QVERIFY2(camera_.wait_line("listening on 127.0.0.1:8090") >= 0, qPrintable(camera_.report()));
    screen_ = std::make_unique<ScreenWatch>(prog("camsettings/signal1.tmp"));
}

void TestShopDay::oneDay() {
    // Morning: the dashboard, then Tillmaster, which starts the service by itself in automatic mode.
    QVERIFY(skyrail_.start(prog("skyrail"), {}, prog(), env()));
    QVERIFY2(until([&] { return read_all(dir_.filePath("opened.txt")).contains("http://127.0.0.1:8888/"); }),
             qPrintable(report()));
    QVERIFY(tillmaster_.start(prog("tillmaster"), {}, prog(), env()));
    // The service polls the module's status and clears its lamp, starts the watcher of the camera desk
    // (it reads the camera) and the player (it takes the first screen file, the waiting video).
    QVERIFY2(iomodule_.wait_line("/status.xml?r1=1") >= 0, qPrintable(report()));
    QVERIFY2(iomodule_.wait_line("/status.xml?r1=0") >= 0, qPrintable(report()));
    QVERIFY2(camera_.wait_line("streams 1") >= 0, qPrintable(report()));
    QVERIFY2(screen_->wait_taken(prog("video/wait.mp4"), 0) >= 0, qPrintable(report()));
    QVERIFY2(desk_is(kDesk1, "0") && desk_is(kDesk2, "0"), qPrintable(report()));

    // The cashier of desk 1 starts switch: it switches the desk on. Its keys act system-wide:
    // Off and On again, then CALL.
    QVERIFY(switch_.start(bin("switch"), {}, dir_.filePath("switch"), env()));
    auto key = [&](const char* k) {
        QProcess x;
        x.setProcessEnvironment(env());
        x.start("xdotool", {"key", k});
        return x.waitForFinished(10000) && x.exitCode() == 0;
    };
    // Until switch has its keys, a press goes unseen; the first is pressed until it acts.
    bool off = false;
    for (int i = 0; i < 10 && !off; ++i) {
        QVERIFY(key("F4"));
        off = desk_is(kDesk1, "-1", 5000);
    }
    QVERIFY2(off, qPrintable(report()));
    QVERIFY(key("F4"));
    QVERIFY2(desk_is(kDesk1, "0"), qPrintable(report()));
    int seen = screen_->count();
    QVERIFY(key("F5"));
    QVERIFY2(desk_is(kDesk1, "1"), qPrintable(report()));
    QVERIFY2((seen = screen_->wait_taken(prog("video/kassa1.mp4"), seen)) >= 0, qPrintable(report()));

    // Two customers at the camera desk: each comes in (the desk is busy) and leaves (the desk calls
    // the next one: its clip goes to the screen and the player takes it).
    for (int visit = 0; visit < 2; ++visit) {
        QVERIFY(camera_scene("moving"));
        QVERIFY2(desk_is(kDesk1, "0"), qPrintable(report()));
        seen = screen_->count();
        QVERIFY(camera_scene("empty"));
        QVERIFY2(desk_is(kDesk1, "1"), qPrintable(report()));
        QVERIFY2((seen = screen_->wait_taken(prog("video/kassa1.mp4"), seen)) >= 0, qPrintable(report()));
    }

    // The call button of desk 2's module: a trap; the desk's lamp gets its relay pulse and its clip
    // is announced.
    const int relayFrom = int(iomodule_.lines().size());
    seen = screen_->count();
    iomodule_.write("call");
    QVERIFY2(iomodule_.wait_line("call ok", relayFrom) >= 0, qPrintable(report()));
    const int pulseOn = iomodule_.wait_line("/status.xml?r1=1", relayFrom);
    QVERIFY2(pulseOn >= 0, qPrintable(report()));
    QVERIFY2(iomodule_.wait_line("/status.xml?r1=0", pulseOn) >= 0, qPrintable(report()));
    QVERIFY2(screen_->wait_taken(prog("video/kassa2.mp4"), seen) >= 0, qPrintable(report()));
    QVERIFY2(desk_is(kDesk2, "1"), qPrintable(report()));

    // Stop and start from the dashboard: the page shows a state once Tillmaster has carried it out.
    Browser web(8888);
    QCOMPARE(web.get("/").status, 200L);
    QVERIFY(web.post("/api/login", {{"password", "kleidi"}}).json().value("logged_in").toBool());
    auto shown = [&] {
        const QJsonObject b = web.post("/api/poll").json().value("buttons").toObject();
        return QString("%1 %2").arg(b.value("button_manual").toObject().value("visible").toBool() ? "manual" : "auto",
                                    b.value("button_stopped").toObject().value("visible").toBool() ? "stopped" : "started");
    };
    QVERIFY2(until([&] { return shown() == "auto started"; }), qPrintable(report()));
    const int stopFrom = int(iomodule_.lines().size());
    const int streamsFrom = int(camera_.lines().size());
    QCOMPARE(web.post("/api/run").status, 200L);
    QVERIFY2(until([&] { return shown() == "auto stopped"; }), qPrintable(report()));
    // The stop: the watcher closed, every lamp's relay pulsed.
    QVERIFY2(camera_.wait_line("streams 0", streamsFrom) >= 0, qPrintable(report()));
    const int stopPulse = iomodule_.wait_line("/status.xml?r1=1", stopFrom);
    QVERIFY2(stopPulse >= 0, qPrintable(report()));
    QVERIFY2(iomodule_.wait_line("/status.xml?r1=0", stopPulse) >= 0, qPrintable(report()));
    const int startFrom = int(iomodule_.lines().size());
    QCOMPARE(web.post("/api/run").status, 200L);
    QVERIFY2(until([&] { return shown() == "auto started"; }), qPrintable(report()));
    QVERIFY2(camera_.wait_line("streams 1", streamsFrom) >= 0, qPrintable(report()));
    QVERIFY2(iomodule_.wait_line("/status.xml", startFrom) >= 0, qPrintable(report()));

    // Evening: the statistics over the whole of yesterday, today and tomorrow count the two visits.
    const QDate today = QDate::currentDate();
    const QJsonObject stats = web.post("/api/refresh", {{"from_", today.addDays(-1).toString("dd/MM/yyyy")},
                                                        {"from_time", "00:00"},
                                                        {"to_", today.addDays(1).toString("dd/MM/yyyy")},
                                                        {"to_time", "23:59"}})
                                  .json();
    int visits1 = 0, visits2 = 0;
    for (const QJsonValue& row : stats.value("rows").toArray()) {
        const QJsonArray r = row.toArray();
        if (r.at(1).toString() == kDesk1) visits1 += r.at(2).toInt();
        if (r.at(1).toString() == kDesk2) visits2 += r.at(2).toInt();
    }
    QVERIFY2(visits1 == 2 && visits2 == 0, QJsonDocument(stats).toJson().constData());

    // Closing time: Tillmaster ends like a user closing it, and closes the watcher.
    const int closeFrom = int(camera_.lines().size());
    tillmaster_.end();
    QCOMPARE(tillmaster_.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(tillmaster_.process()->exitCode(), 0);
    QVERIFY2(camera_.wait_line("streams 0", closeFrom) >= 0, qPrintable(report()));
}

void TestShopDay::cleanupTestCase() {
    end_all();
}

void TestShopDay::end_all() {
    for (Program* p : {&switch_, &tillmaster_, &skyrail_})
        p->end();
    // The programs Tillmaster started (watchers and players) run from the program folder.
    const QString folder = QFileInfo(prog()).canonicalFilePath() + u'/';
    auto signal_all = [&](int sig) {
        int found = 0;
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
            bool ok = false;
            const int n = pid.toInt(&ok);
            if (!ok || n == ::getpid()) continue;
            if (!QFile::symLinkTarget("/proc/" + pid + "/exe").startsWith(folder)) continue;
            ++found;
            if (sig) ::kill(n, sig);
        }
        return found;
    };
    if (folder.size() > 1) {
        signal_all(SIGTERM);
        if (!until([&] { return signal_all(0) == 0; }, 10000)) signal_all(SIGKILL);
    }
    for (Program* p : {&camera_, &iomodule_, &wm_, &xvfb_}) p->end();
    screen_.reset();
}

int main(int argc, char** argv) {
    // Before any thread exists: a user namespace is entered only by a process of one thread.
    g_network_error = enter_private_network();
    qputenv("LC_ALL", "C.UTF-8");
    QCoreApplication app(argc, argv);
    TestShopDay t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_shop_day.moc"
