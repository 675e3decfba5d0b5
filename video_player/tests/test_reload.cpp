// Real Reelmont processes in a program folder of their own on a virtual display: restarts on a
// change of settings.ini or cashiers.csv, the chain of several players, and announcements from the
// queue engine.
#include "cashiers_csv.h"
#include "engine_fixture.h"
#include "platform/winregistry.h"
#include "vektools.h"
#include "xvfb.h"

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

    std::unique_ptr<QTemporaryDir> dir;
    QString cur;
    QString exe;
    std::map<int, std::vector<qint64>> seen; // pids per screen, in order of appearance

    // The program folder: the executable linked (or copied) into it, so that its folder is this one.
    void folder(const QString& path) {
        cur = path;
        exe = cur + "reelmont";
        const QString built = qEnvironmentVariable("VEK_BIN_DIR") + "/reelmont";
        if (::link(QFile::encodeName(built).constData(), QFile::encodeName(exe).constData()) != 0)
            QVERIFY(QFile::copy(built, exe));
        QDir(cur).mkpath("camsettings");
    }
    void settings(const QMap<QString, QString>& values = {}) {
        const QString ini = cur + "settings.ini";
        const QMap<QString, QString> defaults{{"pause_seconds", "10"},          {"screen", "0"},
                                              {"cashierback_color", "$FFFFFF"}, {"cashieron_color", "$36E328"},
                                              {"cashieroff_color", "$1111FF"},  {"cashierclose_color", "$4D5546"},
                                              {"horizontal", "1"},              {"full_screen", "0"}};
        for (auto it = defaults.begin(); it != defaults.end(); ++it)
            ini_value(ini, "Viewer", it.key(), values.value(it.key(), it.value()), 0);
        for (int n = 1; n <= 3; ++n)
            ini_value(ini, "Viewer", QString("position%1").arg(n),
                      values.value(QString("position%1").arg(n),
                                   QString("1%1  100  320  2400").arg(50 + 350 * (n - 1), 5)),
                      0);
    }
    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "xcb");
        return e;
    }
    void launch(int n) {
        QProcess p;
        p.setProgram(exe);
        p.setArguments({" ", QString::number(n), " ", " ", " ", " ", " ", " "});
        p.setProcessEnvironment(env());
        p.setStandardOutputFile(QProcess::nullDevice());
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
    template <class Pred> bool waitFor(Pred pred, int ms) {
        QElapsedTimer t;
        t.start();
        while (!pred()) {
            if (t.elapsed() > ms) return false;
            QTest::qWait(50);
        }
        return true;
    }
    int starts(int n) { return int(seen[n].size()); }
    // Every screen has exactly one live player and it has stayed for ms.
    bool settled(std::initializer_list<int> screens, int ms) {
        std::map<int, std::size_t> before;
        for (int n : screens) before[n] = seen[n].size();
        watch(ms);
        auto now = live();
        bool ok = true;
        for (int n : screens)
            if (seen[n].size() != before[n] || now[n].size() != 1) ok = false;
        if (!ok)
            for (int n : screens)
                qWarning("screen %d: %d starts, %d live, position %s", n, int(seen[n].size()), int(now[n].size()),
                         qPrintable(ini_value(cur + "settings.ini", "Viewer", QString("position%1").arg(n), "", 1)));
        return ok;
    }
    // X geometry of the visible window with the caption: "x,y wxh".
    QString geometry(int n) {
        QProcess x;
        x.start("xdotool", {"search", "--onlyvisible", "--name", "^" + caption(n) + "$", "getwindowgeometry",
                            "--shell", "%@"});
        x.waitForFinished(5000);
        QMap<QString, QString> v;
        for (const QString& l : QString::fromUtf8(x.readAllStandardOutput()).split('\n'))
            if (l.contains('=')) v[l.section('=', 0, 0)] = l.section('=', 1);
        return QString("%1,%2 %3x%4").arg(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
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
    void engineAnnouncesToTwoPlayers();
    void runsWithoutDisplay();
};

void TestReload::settingsWriteRestartsSameScreenAndPlacement() {
    folder(dir->path() + "/");
    settings({{"position2", "1  400  150  320  2400"}});
    launch(2);
    QVERIFY(waitFor([&] { return live()[2].size() == 1; }, 10000));
    QVERIFY(settled({2}, 2500));
    const QString before = geometry(2);
    QCOMPARE(before, QString("400,150 320x240"));
    ini_value(cur + "settings.ini", "General", "serverip", "127.0.0.1", 0);
    QElapsedTimer t;
    t.start();
    QVERIFY(waitFor([&] { auto l = live(); return starts(2) == 2 && l[2].size() == 1; }, 5000));
    // The change is seen within 2 s; the new process then needs its start.
    QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(settled({2}, 2500));
    QCOMPARE(geometry(2), before);
    QCOMPARE(ini_value(cur + "settings.ini", "Viewer", "position2", "", 1), QString("1  400  150  320  2400"));
    // Still screen 2: it takes signal2.tmp.
    QFile f(cur + "camsettings/signal2.tmp");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("/nonexistent/clip.mp4\r\n");
    f.close();
    QVERIFY(waitFor([&] { return !QFile::exists(cur + "camsettings/signal2.tmp"); }, 3000));
}

void TestReload::cashiersChanges() {
    folder(dir->path() + "/");
    settings();
    launch(1);
    QVERIFY(waitFor([&] { return live()[1].size() == 1; }, 10000));
    QVERIFY(settled({1}, 2500));
    struct Step {
        const char* what;
        std::function<void()> act;
        int restarts;
    };
    const QList<Step> steps{
        {"created", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B"); }, 1},
        {"edited", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B|C"); }, 1},
        {"deleted", [&] { QFile::remove(cur + "cashiers.csv"); }, 0},
        {"recreated", [&] { cashiers_csv_save(cur + "cashiers.csv", "A"); }, 1},
    };
    for (const Step& s : steps) {
        const int before = starts(1);
        s.act();
        watch(3500); // a change is seen within 2 s, and the new process starts
        QVERIFY2(settled({1}, 2500), s.what);
        QVERIFY2(starts(1) == before + s.restarts, s.what);
    }
}

void TestReload::firstStartWithoutKeys() {
    folder(dir->path() + "/");
    launch(1);
    QVERIFY(waitFor([&] { return live()[1].size() == 1; }, 10000));
    watch(4000);
    QVERIFY(settled({1}, 4000));
    QCOMPARE(starts(1), 2);
    QCOMPARE(ini_value(cur + "settings.ini", "Viewer", "pause_seconds", "", 1), QString("10"));
}

void TestReload::threePlayersOneClosed() {
    folder(dir->path() + "/");
    settings();
    for (int n = 1; n <= 3; ++n) launch(n);
    QVERIFY(waitFor([&] { auto l = live(); return l[1].size() == 1 && l[2].size() == 1 && l[3].size() == 1; },
                    10000));
    QVERIFY(settled({1, 2, 3}, 3000));
    const int before2 = starts(2), before3 = starts(3);
    // Player 1 is moved and closed: its placement is written, a change for the others.
    QProcess::execute("xdotool", {"search", "--onlyvisible", "--name", "^" + caption(1) + "$", "windowmove",
                                  "%@", "60", "130"});
    QTest::qWait(300);
    const auto w = WindowRegistry::find(caption(1));
    QVERIFY(w);
    QVERIFY(WindowRegistry::postClose(*w));
    QVERIFY(waitFor([&] { return live()[1].empty(); }, 5000));
    QCOMPARE(ini_value(cur + "settings.ini", "Viewer", "position1", "", 1), QString("1   60  130  320  2400"));
    watch(4000);
    QVERIFY(settled({2, 3}, 10000));
    QVERIFY(starts(2) - before2 <= 1);
    QVERIFY(starts(3) - before3 <= 1);
    QVERIFY(starts(2) - before2 + starts(3) - before3 >= 1);
}

void TestReload::fiveWritesInThreeSeconds() {
    folder(dir->path() + "/");
    settings();
    for (int n = 1; n <= 2; ++n) launch(n);
    QVERIFY(waitFor([&] { auto l = live(); return l[1].size() == 1 && l[2].size() == 1; }, 10000));
    QVERIFY(settled({1, 2}, 2500));
    for (int i = 0; i < 5; ++i) {
        ini_value(cur + "settings.ini", "General", "write", QString::number(i), 0);
        watch(600);
    }
    watch(3000);
    QVERIFY(settled({1, 2}, 3000));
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
    QVERIFY(waitFor([&] { auto l = live(); return l[1].size() == 1 && l[2].size() == 1; }, 10000));
    // Every screen's file is written; screens 3 to 5 have no player.
    e.engine->full_cashiers();
    e.engine->from_tcp("A|o*");
    e.engine->final_to_screen();
    // The announcement waits until a player has taken its file; the manual clock follows real time.
    QElapsedTimer t;
    t.start();
    while (e.announced().isEmpty() && t.elapsed() < 8000) {
        QTest::qWait(100);
        e.clock.advance(100);
    }
    QCOMPARE(e.announced(), QList<int>{0});
    QCOMPARE(e.signal(3), QString("/clips/a2.mp4\r\n"));
    // Each player takes the announcement after its pause window.
    QVERIFY(waitFor([&] { return !QFile::exists(e.engine->signal_path(1)) && !QFile::exists(e.engine->signal_path(2)); },
                    5000));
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
    QVERIFY(waitFor([&] { return live()[3].size() == 1; }, 10000));
    for (const char* clip : {"/nonexistent/a.mp4\r\n", "/nonexistent/b.mp4\r\n"}) {
        QFile f(cur + "camsettings/signal3.tmp");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(clip);
        f.close();
        QVERIFY(waitFor([&] { return !QFile::exists(cur + "camsettings/signal3.tmp"); }, 4000));
    }
    // One line for each clip that cannot be played.
    QByteArray err;
    QVERIFY(waitFor([&] { err += p.readAllStandardError(); return err.contains("/nonexistent/b.mp4"); }, 3000));
    QCOMPARE(err.count("cannot play the clip"), 2);
    QCOMPARE(p.state(), QProcess::Running);
    p.kill();
    p.waitForFinished(3000);
}

XVFB_TEST_MAIN(TestReload)
#include "test_reload.moc"
