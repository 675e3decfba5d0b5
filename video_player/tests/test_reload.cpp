// Real Reelmont processes in a program folder of their own on a virtual display with a window
// manager: restarts on a change of a value a player reads or of cashiers.csv, writes that restart
// nothing, placements kept across restarts, and announcements from the queue engine. Every wait is
// for the event expected, with a generous bound; an absence is watched over several reload periods.
#include "cashiers_csv.h"
#include "engine_fixture.h"
#include "platform/winregistry.h"
#include "vektools.h"
#include "virtual_display.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>
#include <csignal>
#include <map>
#include <set>
#include <unistd.h>

namespace {
QString caption(int n) {
    return QString("Reelmont %1 - Vek systems").arg(n);
}
} // namespace

class TestReload : public QObject {
    Q_OBJECT

    static constexpr int kEventMs = 30000; // bound of every wait for an event
    static constexpr int kQuietMs = 6000;  // three reload periods

    std::unique_ptr<QTemporaryDir> dir;
    QString cur;
    QString exe;
    std::map<int, std::vector<qint64>> seen; // pids per screen, in order of appearance

    // The program folder: the executable linked (or copied) into it, so that its folder is this one.
    void folder(const QString& path) {
        cur = path;
        exe = cur + "reelmont";
        place_program();
        QDir(cur).mkpath("camsettings");
    }
    void place_program() {
        const QString built = qEnvironmentVariable("VEK_BIN_DIR") + "/reelmont";
        if (::link(QFile::encodeName(built).constData(), QFile::encodeName(exe).constData()) != 0)
            QVERIFY(QFile::copy(built, exe));
    }
    void settings(const QMap<QString, QString>& values = {}) {
        const QString ini = cur + "settings.ini";
        const QMap<QString, QString> defaults{{"pause_seconds", "1"},          {"screen", "0"},
                                              {"cashierback_color", "$FFFFFF"}, {"cashieron_color", "$36E328"},
                                              {"cashieroff_color", "$1111FF"},  {"cashierclose_color", "$4D5546"},
                                              {"horizontal", "1"},              {"full_screen", "0"}};
        for (auto it = defaults.begin(); it != defaults.end(); ++it)
            ini_write(ini, "Viewer", it.key(), values.value(it.key(), it.value()));
        for (int n = 1; n <= 3; ++n)
            ini_write(ini, "Viewer", QString("position%1").arg(n),
                      values.value(QString("position%1").arg(n),
                                   QString("1%1  100  320  2400").arg(50 + 350 * (n - 1), 5)));
    }
    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "xcb");
        return e;
    }
    // Started as the service starts a screen's player: a blank first argument and the number. Its
    // error output goes to the file when one is given.
    void launch(int n, const QStringList& args = {}, const QString& errorFile = {}) {
        QProcess p;
        p.setProgram(exe);
        p.setArguments(args.isEmpty() ? QStringList{" ", QString::number(n)} : args);
        p.setProcessEnvironment(env());
        p.setStandardOutputFile(QProcess::nullDevice());
        if (!errorFile.isEmpty()) p.setStandardErrorFile(errorFile);
        QVERIFY(p.startDetached());
    }
    // Live players per screen now; every pid ever seen is kept in `seen`.
    std::map<int, std::set<qint64>> live() {
        std::map<int, std::set<qint64>> out;
        for (const WindowRef& w : WindowRegistry::windows()) {
            for (int n = 1; n <= 5; ++n) {
                if (w.caption != caption(n)) continue;
                out[n].insert(w.pid);
                auto& list = seen[n];
                if (std::find(list.begin(), list.end(), w.pid) == list.end()) list.push_back(w.pid);
            }
        }
        return out;
    }
    void watch(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            live();
            QTest::qWait(50);
        }
    }
    template <class Pred> bool waitFor(Pred pred, int ms = kEventMs) {
        QElapsedTimer t;
        t.start();
        while (!pred()) {
            if (t.elapsed() > ms) return false;
            QTest::qWait(50);
        }
        return true;
    }
    int starts(int n) { return int(seen[n].size()); }
    // The one live player of the screen, 0 when there is none or more than one.
    qint64 player(int n) {
        auto l = live();
        return l[n].size() == 1 ? *l[n].begin() : 0;
    }
    // The screen's player has taken a signal file written now: it runs and holds its guard. Returns
    // the pid of the player that took it.
    qint64 takes(int n) {
        const QString path = cur + QString("camsettings/signal%1.tmp").arg(n);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 0;
        f.write("/nonexistent/probe.mp4\r\n");
        f.close();
        if (!waitFor([&] { return !QFile::exists(path); })) return 0;
        return player(n);
    }
    // Each screen has its one player, running and taking its files; the players' starts settle.
    bool ready(std::initializer_list<int> screens) {
        for (int n : screens) {
            if (!waitFor([&] { return player(n) != 0; })) {
                report(screens, "no player");
                return false;
            }
            if (!takes(n)) {
                report(screens, "no take");
                return false;
            }
        }
        return true;
    }
    // The screen's player restarted once after pid: a new one runs alone and takes its files.
    bool restarted(int n, qint64 pid) {
        const bool ok = waitFor([&] { const qint64 p = player(n); return p != 0 && p != pid && !running().contains(pid); }) &&
                        takes(n) != 0;
        if (!ok) report({n}, "no restart");
        return ok;
    }
    // No start on these screens for several reload periods (a player checks every 2 s), and then
    // the players that ran before still run and take their files.
    bool quiet(std::initializer_list<int> screens) {
        std::map<int, qint64> before;
        for (int n : screens) before[n] = player(n);
        watch(kQuietMs);
        bool ok = true;
        for (int n : screens)
            if (player(n) != before[n] || takes(n) != before[n]) ok = false;
        if (!ok) report(screens, "restarted");
        return ok;
    }
    void report(std::initializer_list<int> screens, const char* what) {
        auto now = live();
        for (int n : screens)
            qWarning("%s: screen %d: %d starts, %d live, position %s", what, n, int(seen[n].size()),
                     int(now[n].size()),
                     qPrintable(ini_read(cur + "settings.ini", "Viewer", QString("position%1").arg(n), "")));
        // Which players run (a successor that hangs, or none left), and the pids seen per screen.
        for (qint64 pid : running()) {
            QFile f(QString("/proc/%1/status").arg(pid));
            QByteArray state = "gone", parent = "?";
            if (f.open(QIODevice::ReadOnly))
                for (const QByteArray& line : f.readAll().split('\n')) {
                    if (line.startsWith("State:")) state = line.mid(6).trimmed();
                    if (line.startsWith("PPid:")) parent = line.mid(5).trimmed();
                }
            qWarning("%s: running pid %lld, parent %s, state %s", what, pid, parent.constData(), state.constData());
        }
        for (int n : screens) {
            QStringList pids;
            for (qint64 pid : seen[n]) pids << QString::number(pid);
            qWarning("%s: screen %d: pids seen %s", what, n, qPrintable(pids.join(' ')));
        }
    }
    // X window of the visible window with the caption.
    std::uint32_t window(int n) {
        QProcess x;
        x.start("xdotool", {"search", "--onlyvisible", "--name", "^" + caption(n) + "$"});
        x.waitForFinished(20000);
        return std::uint32_t(QString::fromUtf8(x.readAllStandardOutput()).split('\n').value(0).toULong());
    }
    // Outer rectangle (frame included) of the screen's window as X has it: "x,y wxh".
    QString geometry(int n) {
        const VirtualDisplay::Rect r = VirtualDisplay::outer(window(n));
        return QString("%1,%2 %3x%4").arg(r.x).arg(r.y).arg(r.width).arg(r.height);
    }
    // The outer rectangle a placement text holds.
    static QString outerOf(const QString& text) {
        auto f = [&](int from) { return text.mid(from, 5).trimmed(); };
        return QString("%1,%2 %3x%4").arg(f(1), f(6), f(11), f(16));
    }
    QString position(int n) {
        return ini_read(cur + "settings.ini", "Viewer", QString("position%1").arg(n), "");
    }
    QByteArray cmdline(qint64 pid) {
        QFile f(QString("/proc/%1/cmdline").arg(pid));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Closes the screen's window as a user would and waits until its process has ended.
    void closeWindow(int n) {
        const qint64 pid = player(n);
        QVERIFY(pid);
        const auto w = WindowRegistry::find(caption(n));
        QVERIFY(w);
        QVERIFY(WindowRegistry::postClose(*w));
        QVERIFY(waitFor([&] { return live()[n].empty() && !running().contains(pid); }));
    }
    // Pids of the processes running this folder's program file (also one not yet registered).
    QList<qint64> running() const {
        QList<qint64> out;
        const QByteArray target = QFile::encodeName(exe);
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool ok = false;
            const qint64 pid = entry.toLongLong(&ok);
            if (!ok) continue;
            const QByteArray link = QFile::encodeName(QFile::symLinkTarget("/proc/" + entry + "/exe"));
            if (link == target || link == target + " (deleted)") out << pid;
        }
        return out;
    }
    void stopAll() {
        if (exe.isEmpty()) return;
        // No further restart: the program file is gone before the players are ended.
        QFile::remove(exe);
        for (int round = 0; round < 3; ++round) {
            for (qint64 pid : running()) ::kill(pid_t(pid), SIGKILL);
            QTest::qWait(200);
        }
        exe.clear();
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        seen.clear();
        // Each test's players have their own locks and window registry.
        qputenv("VEK_RUNTIME_DIR", dir->path().toUtf8() + "/rt");
    }
    void cleanup() {
        stopAll();
        dir.reset();
    }

    void settingsWriteRestartsSameScreenAndPlacement();
    void cashiersChanges();
    void firstStartWithoutKeys();
    void threePlayersOneClosed();
    void fiveWritesInThreeSeconds();
    void placementKeptOverTenStarts();
    void restartKeepsTheArguments_data();
    void restartKeepsTheArguments();
    void restartWithoutProgramFile();
    void restartWhenOutputReaderGone();
    void engineAnnouncesToTwoPlayers();
    void runsWithoutDisplay();
};

void TestReload::settingsWriteRestartsSameScreenAndPlacement() {
    folder(dir->path() + "/");
    settings({{"position2", "1  400  150  320  2400"}});
    launch(2);
    QVERIFY(ready({2}));
    const qint64 first = player(2);
    QCOMPARE(geometry(2), QString("400,150 320x240"));
    // A value it reads: one restart, seen within 2 s; the new process then needs its start.
    QElapsedTimer t;
    t.start();
    ini_write(cur + "settings.ini", "Viewer", "pause_seconds", "3");
    QVERIFY(waitFor([&] { return !running().contains(first); }));
    QVERIFY2(t.elapsed() < 2000 + 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(restarted(2, first));
    QVERIFY(quiet({2}));
    QCOMPARE(starts(2), 2);
    // The same place and size, the same text; still screen 2 (takes signal2.tmp).
    QCOMPARE(geometry(2), QString("400,150 320x240"));
    QCOMPARE(position(2), QString("1  400  150  320  2400"));
}

void TestReload::cashiersChanges() {
    folder(dir->path() + "/");
    settings();
    launch(1);
    QVERIFY(ready({1}));
    struct Step {
        const char* what;
        std::function<void()> act;
        bool restart;
    };
    const QList<Step> steps{
        {"created", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B"); }, true},
        {"edited", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B|C"); }, true},
        {"deleted", [&] { QFile::remove(cur + "cashiers.csv"); }, false},
        {"recreated", [&] { cashiers_csv_save(cur + "cashiers.csv", "A"); }, true},
    };
    for (const Step& s : steps) {
        const int before = starts(1);
        const qint64 pid = player(1);
        s.act();
        if (s.restart) {
            QVERIFY2(restarted(1, pid), s.what);
        }
        QVERIFY2(quiet({1}), s.what);
        QVERIFY2(starts(1) == before + (s.restart ? 1 : 0), s.what);
    }
}

// The first start writes the missing keys with the values it uses: no restart, so the clip
// announced before it stays on.
void TestReload::firstStartWithoutKeys() {
    folder(dir->path() + "/");
    QFile f(cur + "camsettings/signal1.tmp");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("/nonexistent/wait.mp4\r\n");
    f.close();
    launch(1);
    QVERIFY(waitFor([&] { return player(1) != 0; }));
    const qint64 pid = player(1);
    QVERIFY(waitFor([&] { return !QFile::exists(cur + "camsettings/signal1.tmp"); }));
    QCOMPARE(ini_read(cur + "settings.ini", "Viewer", "pause_seconds", ""), QString("10"));
    QVERIFY(quiet({1}));
    QCOMPARE(player(1), pid);
    QCOMPARE(starts(1), 1);
}

// Three players; writes that change nothing a player reads restart none; a player closed writes
// its placement and restarts none; a value of one screen restarts that screen alone, once.
void TestReload::threePlayersOneClosed() {
    folder(dir->path() + "/");
    settings();
    for (int n = 1; n <= 3; ++n) launch(n);
    QVERIFY(ready({1, 2, 3}));
    const QString ini = cur + "settings.ini";
    // Other programs' writes: the hub's placement and mode, the dashboard's port, a settings save
    // that writes every [Viewer] key with the values they have.
    ini_write(ini, "General", "position", "1  120   80 1000  5000");
    ini_write(ini, "Skyrail", "port", "8080");
    ini_write(ini, "General", "auto_mode", "1");
    settings();
    QVERIFY(quiet({1, 2, 3}));
    QCOMPARE(starts(1) + starts(2) + starts(3), 3);
    // Player 1 is closed: its placement is written (the same text), a change for none of the others.
    const QString text1 = position(1);
    QCOMPARE(geometry(1), outerOf(text1));
    closeWindow(1);
    QCOMPARE(position(1), text1);
    QVERIFY(quiet({2, 3}));
    QCOMPARE(starts(2) + starts(3), 2);
    // Screen 3's placement changed by another program: screen 3 restarts, at the new place.
    const qint64 pid3 = player(3);
    ini_write(ini, "Viewer", "position3", "1  500  300  400  3000");
    QVERIFY(restarted(3, pid3));
    QVERIFY(quiet({2, 3}));
    QCOMPARE(starts(2), 1);
    QCOMPARE(starts(3), 2);
    QVERIFY(waitFor([&] { return geometry(3) == "500,300 400x300"; }));
    QCOMPARE(position(3), QString("1  500  300  400  3000"));
}

void TestReload::fiveWritesInThreeSeconds() {
    folder(dir->path() + "/");
    settings();
    for (int n = 1; n <= 2; ++n) launch(n);
    QVERIFY(ready({1, 2}));
    const qint64 pid1 = player(1), pid2 = player(2);
    // Five writes, the last of them a value both players read: each restarts once.
    for (int i = 0; i < 5; ++i) {
        ini_write(cur + "settings.ini", i == 4 ? "Viewer" : "General", i == 4 ? "pause_seconds" : "write",
                  QString::number(i));
        watch(600);
    }
    QVERIFY(restarted(1, pid1));
    QVERIFY(restarted(2, pid2));
    QVERIFY(quiet({1, 2}));
    QCOMPARE(starts(1), 2);
    QCOMPARE(starts(2), 2);
}

// Ten close and start cycles of a windowed player keep the stored text byte for byte, and the
// window's outer rectangle is the text's.
void TestReload::placementKeptOverTenStarts() {
    folder(dir->path() + "/");
    settings({{"position1", "1  399  180  800  6000"}});
    const QString text = position(1);
    for (int cycle = 0; cycle < 10; ++cycle) {
        launch(1);
        QVERIFY2(waitFor([&] { return player(1) != 0 && geometry(1) == outerOf(text); }),
                 qPrintable(QString("cycle %1: %2").arg(cycle).arg(geometry(1))));
        closeWindow(1);
        QVERIFY2(position(1) == text, qPrintable(QString("cycle %1: \"%2\"").arg(cycle).arg(position(1))));
    }
    // Restarted for a change, it comes back at the same place too.
    launch(1);
    QVERIFY(ready({1}));
    const qint64 pid = player(1);
    ini_write(cur + "settings.ini", "Viewer", "cashieron_color", "$00FF00");
    QVERIFY(restarted(1, pid));
    QVERIFY(waitFor([&] { return geometry(1) == outerOf(text); }));
    QCOMPARE(position(1), text);
}

// The restart starts the program with the arguments of the first start, no more.
void TestReload::restartKeepsTheArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("as the service starts it") << QStringList{" ", "2"};
    QTest::newRow("empty first") << QStringList{"", "2"};
    QTest::newRow("eight arguments") << QStringList{" ", "2", " ", " ", " ", " ", " ", " "};
    QTest::newRow("more words") << QStringList{"x y", "2", "extra"};
}

void TestReload::restartKeepsTheArguments() {
    QFETCH(QStringList, args);
    folder(dir->path() + "/");
    settings();
    launch(2, args);
    QVERIFY(ready({2}));
    const qint64 pid = player(2);
    const QByteArray first = cmdline(pid);
    QCOMPARE(first, (QStringList{exe} + args).join(QChar(0)).toUtf8() + '\0');
    cashiers_csv_save(cur + "cashiers.csv", "A");
    QVERIFY(restarted(2, pid));
    QCOMPARE(cmdline(player(2)), first);
}

// A restart whose program file is gone leaves the player running (it says so once); once the file
// is back, the next reload tick restarts it.
void TestReload::restartWithoutProgramFile() {
    folder(dir->path() + "/");
    settings();
    const QString errors = cur + "errors.txt";
    launch(1, {}, errors);
    QVERIFY(ready({1}));
    const qint64 pid = player(1);
    QVERIFY(QFile::remove(exe));
    cashiers_csv_save(cur + "cashiers.csv", "A");
    auto reported = [&] {
        QFile f(errors);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("cannot restart")) : 0;
    };
    QVERIFY(waitFor([&] { return reported() > 0; }));
    QVERIFY(quiet({1}));
    QCOMPARE(reported(), 1);
    place_program();
    QVERIFY(restarted(1, pid));
    QVERIFY(quiet({1}));
    QCOMPARE(starts(1), 2);
}

// The first player's output goes to a pipe whose reader stops reading when that player ends (as a
// QProcess does): its successor's lines meet a pipe without a reader, and it runs on all the same.
void TestReload::restartWhenOutputReaderGone() {
    folder(dir->path() + "/");
    settings();
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(exe, {" ", "1"});
    QVERIFY(p.waitForStarted());
    QVERIFY(ready({1}));
    const qint64 pid = player(1);
    cashiers_csv_save(cur + "cashiers.csv", "A");
    QVERIFY(p.waitForFinished(kEventMs));
    // restarted() hands the successor a clip it cannot play: it writes a line about it.
    QVERIFY(restarted(1, pid));
    QVERIFY(quiet({1}));
    QCOMPARE(starts(1), 2);
}

void TestReload::engineAnnouncesToTwoPlayers() {
    EngineFixture e;
    QString error;
    QVERIFY2(e.open(&error), qPrintable(error));
    folder(e.cur);
    settings({{"pause_seconds", "1"}});
    e.add_positions({{"A", 1, "", 0, 1, {"/clips/a1.mp4", "/clips/a2.mp4"}}});
    e.build();
    for (int n = 1; n <= 2; ++n) launch(n);
    QVERIFY(ready({1, 2}));
    // Every screen's file is written; screens 3 to 5 have no player.
    e.engine->full_cashiers();
    e.engine->from_tcp("A|o*");
    e.engine->final_to_screen();
    // The announcement waits until a player has taken its file; the manual clock follows real time.
    QElapsedTimer t;
    t.start();
    while (e.announced().isEmpty() && t.elapsed() < kEventMs) {
        QTest::qWait(100);
        e.clock.advance(100);
    }
    QCOMPARE(e.announced(), QList<int>{0});
    QCOMPARE(e.signal(3), QString("/clips/a2.mp4\r\n"));
    // Each player takes the announcement after its pause window.
    QVERIFY(waitFor([&] { return !QFile::exists(e.engine->signal_path(1)) && !QFile::exists(e.engine->signal_path(2)); },
                    kEventMs));
}

// On the offscreen platform there is no picture, but the player takes its files and goes on.
void TestReload::runsWithoutDisplay() {
    folder(dir->path() + "/");
    settings({{"pause_seconds", "1"}});
    QProcess p;
    QProcessEnvironment e = env();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    e.remove("DISPLAY");
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(exe, {" ", "3"});
    QVERIFY(p.waitForStarted());
    QVERIFY(waitFor([&] { return live()[3].size() == 1; }));
    for (const char* clip : {"/nonexistent/a.mp4\r\n", "/nonexistent/b.mp4\r\n"}) {
        QFile f(cur + "camsettings/signal3.tmp");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(clip);
        f.close();
        QVERIFY(waitFor([&] { return !QFile::exists(cur + "camsettings/signal3.tmp"); }));
    }
    // One line for each clip that cannot be played.
    QByteArray err;
    QVERIFY(waitFor([&] { err += p.readAllStandardError(); return err.contains("/nonexistent/b.mp4"); }));
    QCOMPARE(err.count("cannot play the clip"), 2);
    QCOMPARE(p.state(), QProcess::Running);
    p.kill();
    p.waitForFinished(3000);
}

VIRTUAL_DISPLAY_WM_TEST_MAIN(TestReload)
#include "test_reload.moc"
