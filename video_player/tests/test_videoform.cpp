// The player window on the manual clock with a scripted media component: start, poll, pause window,
// end check, placement, lamp strip and reload.
#include "cashiers_csv.h"
#include "engine_fixture.h"
#include "full_disk.h"
#include "scripted_player.h"
#include "vekbuttongroup.h"
#include "vektools.h"
#include "videoform.h"
#include "platform/namedlock.h"
#include "placement.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QScreen>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>

// Registers TColor with Qt's meta-type system, so that the type can be held in a QVariant.
Q_DECLARE_METATYPE(TColor)

namespace {

// These are the [Viewer] keys and values that settings() writes unless a test passes its own.
// pause_seconds is 10 here, the same value firstStartWithoutSettings expects the player to take
// when the file is missing.
const QString kDefaults[][2] = {
    {"pause_seconds", "10"},          {"screen", "0"},
    {"cashierback_color", "$FFFFFF"}, {"cashieron_color", "$36E328"},
    {"cashieroff_color", "$1111FF"},  {"cashierclose_color", "$4D5546"},
    {"horizontal", "1"},              {"full_screen", "0"},
};

// Counts the Paint events of the object it is installed on. Tests zero the count before a step to
// show whether that step caused a repaint of the lamp strip.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // Returning false passes every event on, so the viewport still paints while it is being
        // counted.
        return false;
    }
};

} // namespace

// Each test builds settings.ini in a fresh temporary folder and calls start(), then writes signal,
// banner and condition files. It advances the manual clock by hand, so polls, pause windows, end
// checks and reload checks fall due at exact virtual times, with no real waiting.
class TestVideoform : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The folder path always ends in a slash, because every file path is built by appending a
    // relative name to it.
    QString cur;
    // cleanup() resets form before clock, because the form was built on a reference to this clock.
    std::unique_ptr<ManualClock> clock;
    // Points into the ScriptedPlayer whose ownership start() moved into the form. It is valid only
    // while that form lives, and each start() replaces it.
    ScriptedPlayer* player = nullptr;
    std::unique_ptr<Tvideoform> form;
    // Counts calls of the form's onRestart during one test; init() sets it back to 0.
    int restarts = 0;

    // settings.ini with every key the player reads, so that the start writes nothing.
    void settings(const QMap<QString, QString>& values = {}) {
        const QString ini = cur + "settings.ini";
        // Writes each default key, or the test's value for it, so that the player finds every key
        // it reads already present.
        for (const auto& kv : kDefaults)
            ini_write(ini, "Viewer", kv[0], values.value(kv[0], kv[1]));
        // Writes the placements of screens 1, 2, 3 and "01", each empty unless the test gave one.
        // "01" is here because startTable runs a player under that screen number.
        for (const QString n : {"1", "2", "3", "01"})
            ini_write(ini, "Viewer", "position" + n, values.value("position" + n));
        // Writes every given value again. This repeats the ones already written and also adds any
        // key that is neither in kDefaults nor a placement.
        for (auto it = values.begin(); it != values.end(); ++it) ini_write(ini, "Viewer", it.key(), it.value());
    }
    // By default the form gets the arguments the service uses: a program name, a blank, and screen
    // 2. The new form is built before the old one in `form` is destroyed. For this reason reload()
    // and fullScreenClicksPlacement reset `form` first, so that a form's guard is released before
    // its successor is created.
    Tvideoform& start(const QStringList& args = {"reelmont", " ", "2"}) {
        auto p = std::make_unique<ScriptedPlayer>();
        player = p.get();
        form = std::make_unique<Tvideoform>(args, cur, std::move(p), *clock);
        // Replaces the form's restart action, so that a restart is only counted and the test
        // process goes on.
        form->onRestart = [this] { ++restarts; };
        return *form;
    }
    // A QVERIFY failure in this void helper returns from the helper only. The failure is still
    // recorded, but the calling test runs on.
    void write(const QString& rel, const QByteArray& bytes) {
        QFile f(cur + rel);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    bool exists(const QString& rel) const { return QFileInfo::exists(cur + rel); }
    QString viewer(const QString& key) { return ini_read(cur + "settings.ini", "Viewer", key, "<none>"); }
    QStringList lampCaptions() const {
        QStringList c;
        for (int i = 0; i < form->led->count(); ++i) c << form->led->item(i).caption;
        return c;
    }
    QStringList lampHints() const {
        QStringList c;
        for (int i = 0; i < form->led->count(); ++i) c << form->led->item(i).hint;
        return c;
    }

private slots:
    // Only the name of a temporary directory is used here: the QTemporaryDir is destroyed at the
    // end of the statement. Every test of this run shares the runtime folder named by that path
    // plus "-rt".
    void initTestCase() { qputenv("VEK_RUNTIME_DIR", QTemporaryDir().path().toUtf8() + "-rt"); }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        cur = dir->path() + "/";
        QDir(cur).mkpath("camsettings");
        // A new clock for each test, so virtual time starts from zero and each test's first
        // advance of 1000 ms is its first poll.
        clock = std::make_unique<ManualClock>();
        restarts = 0;
    }
    // The form goes first, because it holds the player and refers to the clock and to files in the
    // folder.
    void cleanup() {
        form.reset();
        clock.reset();
        dir.reset();
    }

    void startTable_data();
    void startTable();
    void badScreenNumber_data();
    void badScreenNumber();
    void pollAndPauseWindow();
    void pauseSeconds_data();
    void pauseSeconds();
    void banner();
    void endCheck();
    void signalMends();
    void guardBeforeFirstPoll();
    void fullScreenClicksPlacement();
    void strip_data();
    void strip();
    void stateColours();
    void emptyStateFileShowsEveryDeskOff();
    void conditionFromEngine();
    void garbageFiles_data();
    void garbageFiles();
    void reload();
    void firstStartWithoutSettings();
    void startOnAFullDisk();
};

// A missing or blank screen argument falls back to "1". The text "01" is kept as it stands in the
// title, the signal path and the lock name. Only the rows for screens other than 1 expect a mute
// call.
void TestVideoform::startTable_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("n");
    QTest::addColumn<bool>("muted");
    QTest::newRow("no second argument") << QStringList{"reelmont"} << "1" << false;
    QTest::newRow("blank") << QStringList{"reelmont", " ", " "} << "1" << false;
    QTest::newRow("3") << QStringList{"reelmont", " ", "3", " ", " ", " ", " ", " ", " "} << "3" << true;
    QTest::newRow("01") << QStringList{"reelmont", " ", "01"} << "01" << true;
}

void TestVideoform::startTable() {
    QFETCH(QStringList, args);
    QFETCH(QString, n);
    QFETCH(bool, muted);
    settings();
    Tvideoform& f = start(args);
    QCOMPARE(f.screennumber, n);
    QCOMPARE(f.windowTitle(), "Reelmont " + n + " - Vek systems");
    QCOMPARE(f.signal_path(), cur + "camsettings/signal" + n + ".tmp");
    write("camsettings/signal" + n + ".tmp", "/clips/a.mp4\r\n");
    // The first poll falls due at 1000 ms; it arms the guard and takes the signal file.
    clock->advance(1000);
    QCOMPARE(f.oneonly.instanceName(), "videoform" + n);
    QVERIFY(f.oneonly.isCreated());
    // The calls that a take makes on the scripted player, in order: the URL, a mute for screens
    // other than 1, then play.
    QStringList expected{"url:/clips/a.mp4"};
    if (muted) expected << "mute";
    expected << "play";
    QCOMPARE(player->take(), expected);
    QVERIFY(!exists("camsettings/signal" + n + ".tmp"));
    QCOMPARE(restarts, 0);
}

// Each value must be refused as a screen number. The values include path separators, a letter, a
// negative number, a trailing space and a non-ASCII digit. Each row is named by its value.
void TestVideoform::badScreenNumber_data() {
    QTest::addColumn<QString>("arg");
    for (const char* a : {"../1", "x", "-1", "1 ", "٣", "2/../../settings"}) QTest::newRow(a) << QString(a);
}

void TestVideoform::badScreenNumber() {
    QFETCH(QString, arg);
    settings();
    // The constructor must throw StartError, and the message must quote the argument exactly as it
    // was given.
    try {
        start({"reelmont", " ", arg});
        QFAIL("started");
    } catch (const StartError& e) {
        QVERIFY(QString(e.what()).contains("\"" + arg + "\""));
    }
}

void TestVideoform::pollAndPauseWindow() {
    settings({{"pause_seconds", "3"}});
    Tvideoform& f = start();
    // A blank (empty) file is never taken nor deleted.
    write("camsettings/signal2.tmp", "");
    // At 1000 ms the poll sees a file with no bytes in it; the file stays where it is and the
    // player gets no call.
    clock->advance(1000);
    QVERIFY(exists("camsettings/signal2.tmp"));
    QVERIFY(player->calls.isEmpty());
    // Taken with the next poll; the location loses its line end only.
    write("camsettings/signal2.tmp", " /v/a b.mp4 \r\n");
    // Taken at 2000 ms: the spaces inside and around the location are kept, and only the CR LF is
    // dropped.
    clock->advance(1000);
    QCOMPARE(player->take(), (QStringList{"url: /v/a b.mp4 ", "mute", "play"}));
    QVERIFY(!exists("camsettings/signal2.tmp"));
    // A take starts the pause window and leaves the poll running.
    QVERIFY(f.streampause.enabled());
    QVERIFY(f.videotimer.enabled());
    // Written during the pause window: stays until the first poll after it.
    clock->advance(500);
    write("camsettings/signal2.tmp", "/v/b.mp4\r\n");
    clock->advance(1500);
    QVERIFY(exists("camsettings/signal2.tmp"));
    QVERIFY(player->calls.isEmpty());
    QVERIFY(f.streampause.enabled());
    clock->advance(1000); // the window ends 3 s after the take, and this poll takes the file
    QCOMPARE(player->take(), (QStringList{"url:/v/b.mp4", "mute", "play"}));
    // Nothing of the taken file stays in camsettings.
    QCOMPARE(QDir(cur + "camsettings").entryList(QDir::Files | QDir::Hidden), QStringList());
}

// A value that is not a number gives the 10 s default. Zero and negative values both give no
// window at all.
void TestVideoform::pauseSeconds_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("window");
    QTest::newRow("3") << "3" << 3000;
    QTest::newRow("not a number") << "abc" << 10000;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("below 0") << "-5" << 0;
}

void TestVideoform::pauseSeconds() {
    QFETCH(QString, value);
    QFETCH(int, window);
    settings({{"pause_seconds", value}});
    start();
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(player->count("play"), 1);
    // The next signal is taken at the first poll at or after the end of the window.
    write("camsettings/signal2.tmp", "b.mp4\r\n");
    // (The window and the poll fall due together; the window, opened first, ends first.)
    const int polls = window == 0 ? 1 : window / 1000;
    // The first take was at 1000 ms. For a 3000 ms window, polls is 3: the clock advances 2000 ms
    // to 3000 ms with still one play, and the poll at 4000 ms plays again. For a 0 window, polls
    // is 1: the clock does not advance here, and the next 1000 ms poll takes the file.
    clock->advance(1000 * (polls - 1));
    QCOMPARE(player->count("play"), 1);
    clock->advance(1000);
    QCOMPARE(player->count("play"), 2);
}

void TestVideoform::banner() {
    settings({{"pause_seconds", "5"}});
    Tvideoform& f = start();
    f.show();
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    clock->advance(1000);
    // Taken also during the pause window, every line of it.
    write("camsettings/signalavg.tmp", "Please wait\r\n3 min\r\n");
    // The take at 1000 ms opened a 5 s pause window, yet the banner file is taken on the poll at
    // 2000 ms.
    clock->advance(1000);
    QVERIFY(f.waitlabel->isVisible());
    // The caption keeps the file's text with its CR LF ends. The shown text has "\n" line ends and
    // no final line end.
    QCOMPARE(f.waitlabel->caption(), "Please wait\r\n3 min\r\n");
    QCOMPARE(f.waitlabel->text(), "Please wait\n3 min");
    QVERIFY(!exists("camsettings/signalavg.tmp"));
    // The banner sits 16 pixels from the left edge and 111 above the bottom. It is 30 pixels
    // narrower than the window and 98 high.
    QCOMPARE(f.waitlabel->geometry(), QRect(16, f.height() - 111, f.width() - 30, 98));
    // Two lines do not fit the banner at its 67 pixels: the letters shrink until both read in full.
    const auto fits = [&f] {
        // Measures the whole text in the banner's current font and compares it with the label's
        // contents rectangle.
        const QSize need = QFontMetrics(f.waitlabel->font()).size(0, f.waitlabel->text());
        const QSize room = f.waitlabel->contentsRect().size();
        return need.width() <= room.width() && need.height() <= room.height();
    };
    QVERIFY(f.waitlabel->font().pixelSize() < 67);
    QVERIFY(fits());
    write("camsettings/signalavg.tmp", "Wait\r\n");
    clock->advance(1000);
    // A single short line brings the font back to its full 67 pixels, so each take sizes the text
    // anew.
    QCOMPARE(f.waitlabel->font().pixelSize(), 67);
    // A narrower window shrinks a line that no longer fits.
    write("camsettings/signalavg.tmp", "Please wait a few minutes more\r\n");
    clock->advance(1000);
    // The resize comes after the take, so the font is fitted again when the window changes size,
    // not only when a file is taken.
    f.resize(400, f.height());
    QVERIFY(f.waitlabel->font().pixelSize() < 67);
    QVERIFY(fits());
    write("camsettings/signalavg.tmp", "*\r\n");
    clock->advance(1000);
    // A text of "*" hides the banner; the next, non-ASCII text shows it again.
    QVERIFY(!f.waitlabel->isVisible());
    write("camsettings/signalavg.tmp", "Άλλο\r\n");
    clock->advance(1000);
    QVERIFY(f.waitlabel->isVisible());
    // A file with no line hides the banner and is deleted.
    write("camsettings/signalavg.tmp", "");
    // Unlike an empty signal file, which stays in place, an empty banner file is taken and
    // deleted.
    clock->advance(1000);
    QVERIFY(!f.waitlabel->isVisible());
    QVERIFY(!exists("camsettings/signalavg.tmp"));
}

void TestVideoform::endCheck() {
    settings({{"pause_seconds", "1"}});
    Tvideoform& f = start();
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    clock->advance(1000);
    // Clears the recorded calls, so the pause counts below start from zero.
    player->take();
    // Before the playing state the position is not a number: no pause.
    clock->advance(500);
    QCOMPARE(player->count("pause"), 0);
    player->playing(3.0);
    QCOMPARE(f.medialength, 3.0);
    player->pos = 2.79;
    // 2.79 is 0.21 s before the end of a 3.0 s clip, which is just outside the 0.2 s margin.
    clock->advance(100);
    QCOMPARE(player->count("pause"), 0);
    // Every tick from 0.2 s before the end.
    player->pos = 2.81;
    // At 2.81 the clip is inside the margin. 300 ms gives three pauses, so the end check runs
    // every 100 ms.
    clock->advance(300);
    QCOMPARE(player->count("pause"), 3);
    player->pos = std::nan("");
    // Once the clip is playing, a NaN position still counts as at the end.
    clock->advance(100);
    QCOMPARE(player->count("pause"), 4);
    // A new clip: the old length and position do not pause it before its playing state.
    player->pos = 2.0;
    player->take();
    write("camsettings/signal2.tmp", "b.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(player->take(), (QStringList{"url:b.mp4", "mute", "play"}));
    // Position 9.9 is past the old 3.0 s length, but no pause comes until the new clip reports
    // playing.
    clock->advance(500);
    QCOMPARE(player->count("pause"), 0);
    player->pos = 9.9;
    clock->advance(300);
    QCOMPARE(player->count("pause"), 0);
    // With the new length of 10.0, position 9.9 is inside the margin and gives one pause.
    player->playing(10.0);
    player->pos = 9.9;
    clock->advance(100);
    QCOMPARE(player->count("pause"), 1);
}

void TestVideoform::signalMends() {
    // With no pause window, every poll may take a file. This keeps each step to one 1000 ms
    // advance.
    settings({{"pause_seconds", "0"}});
    Tvideoform& f = start();
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    clock->advance(1000);
    player->take();
    // A file that cannot be read is not taken (no replay of a.mp4); one line, once.
    QVERIFY(QDir(cur).mkdir("camsettings/signal2.tmp"));
    clock->advance(3000);
    QVERIFY(player->calls.isEmpty());
    QCOMPARE(f.reports.size(), 1);
    QVERIFY(f.reports[0].contains("Reelmont 2:"));
    QVERIFY(f.reports[0].contains(cur + "camsettings/signal2.tmp"));
    QVERIFY(QDir(cur).rmdir("camsettings/signal2.tmp"));
    // A file without its final line end waits one poll, then is taken as it stands.
    write("camsettings/signal2.tmp", "/v/b");
    clock->advance(1000);
    QVERIFY(player->calls.isEmpty());
    write("camsettings/signal2.tmp", "/v/b.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(player->take(), (QStringList{"url:/v/b.mp4", "mute", "play"}));
    // An incomplete file that stays the same over one poll is taken as it stands on the next.
    write("camsettings/signal2.tmp", "/v/c.mp4");
    clock->advance(1000);
    QVERIFY(player->calls.isEmpty());
    clock->advance(1000);
    QCOMPARE(player->take(), (QStringList{"url:/v/c.mp4", "mute", "play"}));
    // A failed start is reported and the poll goes on.
    player->failStart = true;
    write("camsettings/signal2.tmp", "d.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(f.reports.size(), 2);
    QVERIFY(f.reports[1].contains("d.mp4"));
    QVERIFY(f.videotimer.enabled());
    player->failStart = false;
    // Clears the calls of the failed start, so the next take can be compared on its own.
    player->take();
    write("camsettings/signal2.tmp", "e.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(player->take(), (QStringList{"url:e.mp4", "mute", "play"}));
    // A clip that cannot be played gives one line.
    player->onFailed("e.mp4", "unrecognized file format");
    QCOMPARE(f.reports.size(), 3);
    QVERIFY(f.reports[2].contains("e.mp4"));
}

// The guard is armed later than construction. A poll that runs before that moment must arm the
// guard itself before taking a file.
void TestVideoform::guardBeforeFirstPoll() {
    settings();
    Tvideoform& f = start();
    QVERIFY(!f.oneonly.enabled());
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    // A poll that came first would arm the guard itself before it takes the file.
    f.videotimerTimer();
    QVERIFY(f.oneonly.enabled());
    QVERIFY(f.oneonly.isCreated());
    QCOMPARE(player->count("play"), 1);
    clock->advance(1000);
    // After the poll has armed the guard, the delayed arming is no longer pending.
    QVERIFY(!f.only_once_delay.enabled());
}

void TestVideoform::fullScreenClicksPlacement() {
    // Primary screen geometry, which a full-screen form must cover exactly.
    const QRect monitor = QGuiApplication::primaryScreen()->geometry();
    {
        settings({{"full_screen", "1"}, {"position2", "1  100  100  400  3000"}});
        Tvideoform& f = start();
        QVERIFY(f.full_screen);
        QVERIFY(f.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(f.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(f.geometry(), monitor);
        f.show();
        // A click leaves the full-screen look; full_screen stays, so nothing is stored at close.
        QTest::mouseClick(f.Panel1, Qt::LeftButton);
        QVERIFY(!(f.windowFlags() & Qt::FramelessWindowHint));
        QVERIFY(!(f.windowFlags() & Qt::WindowStaysOnTopHint));
        QTest::mouseClick(f.Panel2, Qt::LeftButton);
        player->view->show();
        QVERIFY(f.full_screen);
        f.close();
        // full_screen is still set, so the close writes no placement and the stored text stays as
        // it was.
        QCOMPARE(viewer("position2"), "1  100  100  400  3000");
        form.reset();
    }
    // Windowed: the placement round-trips, and an unchanged one is not written again.
    settings({{"full_screen", "0"}, {"position2", "1  120   80  640  4800"}});
    Tvideoform& f = start();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // A placement text is one leading digit, then x, y, width and height each right-aligned in
    // five characters, then one more character. For example, 120, 80, 640 and 480 give "1  120
    // 80  640  4800".
    const QString stored = coordinatesVARencode(&f);
    QCOMPARE(stored, QString("1  120   80  640  4800"));
    // The check uses both the modification time and the FileStamp. An unchanged placement must not
    // be written at close at all, not even with the same bytes.
    const QDateTime before = QFileInfo(cur + "settings.ini").lastModified();
    const FileStamp stamp = FileStamp::of(cur + "settings.ini");
    f.close();
    QVERIFY(FileStamp::of(cur + "settings.ini") == stamp);
    QCOMPARE(QFileInfo(cur + "settings.ini").lastModified(), before);
    // Moved: written at close.
    form.reset();
    Tvideoform& g = start();
    g.show();
    // Moving the window changes only the x and y fields; the size stays as stored.
    g.move(200, 150);
    g.close();
    QCOMPARE(viewer("position2"), QString("1  200  150  640  4800"));
}

void TestVideoform::strip_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("hints");
    QTest::addColumn<QSize>("button");
    QTest::addColumn<QList<int>>("perRow"); // lamps laid out per row of the strip
    // The first row starts with a UTF-8 byte order mark, which must not become part of caption
    // "A".
    const QByteArray bom("\xEF\xBB\xBF");
    // The file holds rows of 3, 1 and 3 names, but the lamps fill each strip row by width. This
    // gives rows of 3, 3 and 1.
    QTest::newRow("A|B|C, D, E|F|G") << bom + "A|B|C\r\nD\r\nE|F|G\r\n" << true << QSize(700, 700)
                                     << QStringList{"A", "B", "C", "D", "E", "F", "G"}
                                     << QStringList{"A", "B", "C", "D", "E", "F", "G"} << QSize(232, 33)
                                     << QList<int>{3, 3, 1};
    // Empty fields become blank lamps, so "D||" keeps three cells and the rows stay aligned: 9
    // lamps, 3 per row.
    QTest::newRow("D|| keeps the rows") << QByteArray("A|B|C\r\nD||\r\nE|F|G") << true << QSize(700, 700)
                                        << QStringList{"A", "B", "C", "D", "", "", "E", "F", "G"}
                                        << QStringList{"A", "B", "C", "D", "", "", "E", "F", "G"}
                                        << QSize(232, 33) << QList<int>{3, 3, 3};
    QTest::newRow("two separators") << QByteArray("||\r\n") << true << QSize(700, 700) << QStringList{"", ""}
                                    << QStringList{"", ""} << QSize(349, 100) << QList<int>{2};
    // In the narrow vertical strip the captions are shortened, while the hints keep each name in
    // full.
    QTest::newRow("vertical CAS CR 12")
        << QByteArray("CASHIER 12\r\nCASHIER 1 x\r\n") << false << QSize(800, 600)
        << QStringList{"CAS\r12", "CAS\r1"} << QStringList{"CASHIER 12", "CASHIER 1 x"} << QSize(79, 300)
        << QList<int>{1, 1};
    QTest::newRow("vertical wide keeps captions")
        << QByteArray("CASHIER 12\r\n") << false << QSize(1000, 600) << QStringList{"CASHIER 12"}
        << QStringList{"CASHIER 12"} << QSize(99, 600) << QList<int>{1};
}

void TestVideoform::strip() {
    QFETCH(QByteArray, file);
    QFETCH(bool, horizontal);
    QFETCH(QSize, window);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, hints);
    QFETCH(QSize, button);
    QFETCH(QList<int>, perRow);
    // The stored sizes are outer sizes.
    QWidget probe;
    // Decoding a stored 500 by 500 outer size gives the client size. The difference between them
    // is the frame, which is added back below.
    coordinatesVARdecode(&probe, "1    0    0  500  5000", 0, 0);
    const QSize frame = QSize(500, 500) - probe.size();
    // In the format string, "%20" is argument 2 followed by a literal "0", the placement text's
    // final character. It is not an argument 20.
    settings({{"horizontal", horizontal ? "1" : "0"},
              {"position2", QString("1    0    0%1%20").arg(window.width() + frame.width(), 5)
                                .arg(window.height() + frame.height(), 5)}});
    write("cashiers.csv", file);
    Tvideoform& f = start();
    QCOMPARE(f.size(), window);
    QVERIFY(!f.led->isHidden());
    QCOMPARE(lampCaptions(), captions);
    QCOMPARE(lampHints(), hints);
    QCOMPARE(QSize(f.led->buttonWidth(), f.led->buttonHeight()), button);
    // A horizontal strip takes the full width and a seventh of the height, for example 700x100 for
    // a 700x700 window. A vertical strip takes a tenth of the width and the full height, for
    // example 80x600 for 800x600.
    const QRect strip = horizontal ? QRect(0, 0, window.width(), window.height() / 7)
                                   : QRect(0, 0, window.width() / 10, window.height());
    QCOMPARE(f.led->geometry(), strip);
    QCOMPARE(f.led->RotateDegrees(), horizontal ? 0 : 270);
    // Blank lamps start in the background colour; every named lamp starts off.
    for (int i = 0; i < f.led->count(); ++i)
        QCOMPARE(f.led->button_color[i], is_blank(hints[i]) ? f.cashierback_color : f.cashieroff_color);
    // Reading order, a new row when the width is used up.
    f.show();
    int index = 0;
    for (int row = 0; row < perRow.size(); ++row)
        for (int col = 0; col < perRow[row]; ++col, ++index)
            QCOMPARE(f.led->indexAt(QPoint(col * button.width() + 1, row * button.height() + 1)), index);
    // The condition check runs once the strip has lamps.
    QVERIFY(f.check_cond.enabled());
}

void TestVideoform::stateColours() {
    settings();
    write("cashiers.csv", "CASHIER 1|CASHIER 1|B|C|D|E|F\r\n");
    Tvideoform& f = start();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    PaintCounter paints;
    f.led->viewport()->installEventFilter(&paints);
    // For single names: "1" gives on, "0" off, "-1" closed, and an empty field, extra fields or a
    // missing field give on. Of the two lamps named "CASHIER 1", only the first turns on.
    write("camsettings/condition.tmp", "CASHIER 1|1\r\ncashier 1|-1\r\nB|0\r\nC|-1\r\nD|\r\nE|x|y\r\nF\r\n");
    clock->advance(1000);
    const QList<TColor> expected{f.cashieron_color,    f.cashieroff_color, f.cashieroff_color, f.cashierclose_color,
                                 f.cashieron_color,    f.cashieron_color,  f.cashieron_color};
    for (int i = 0; i < expected.size(); ++i) QCOMPARE(f.led->button_color[i], expected[i]);
    QTest::qWait(50);
    QVERIFY(paints.paints > 0);
    // An unchanged file, and a changed one that changes no colour, repaint nothing.
    paints.paints = 0;
    // One poll with the file unchanged, then a new file whose lines leave every colour as it was.
    clock->advance(1000);
    write("camsettings/condition.tmp", "CASHIER 1|2\r\nunknown|0\r\n");
    clock->advance(1000);
    QTest::qWait(50);
    QCOMPARE(paints.paints, 0);
    // A cut last line changes nothing.
    write("camsettings/condition.tmp", "B|1\r\nC|0");
    clock->advance(1000);
    QCOMPARE(f.led->button_color[2], f.cashieron_color);
    QCOMPARE(f.led->button_color[3], f.cashierclose_color);
    // A missing file changes nothing.
    QFile::remove(cur + "camsettings/condition.tmp");
    clock->advance(1000);
    QCOMPARE(f.led->button_color[0], f.cashieron_color);
}

// The service stopped (an empty state file): every desk off, spacers as they are.
void TestVideoform::emptyStateFileShowsEveryDeskOff() {
    settings();
    write("cashiers.csv", "A||B\r\nC|A|\r\n");
    Tvideoform& f = start();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const TColor on = f.cashieron_color, off = f.cashieroff_color, closed = f.cashierclose_color,
                 back = f.cashierback_color;
    struct Step {
        const char* what;
        QByteArray bytes;
        std::vector<TColor> colours; // A, spacer, B, C, A, spacer
    };
    // An empty file, a single line without its end, and a byte order mark alone all read as
    // "stopped". In each case every named lamp is closed.
    const QList<Step> steps{
        {"calling", "A|1\r\nB|0\r\nC|1\r\n", {on, back, off, on, off, back}},
        {"stopped", "", {closed, back, closed, closed, closed, back}},
        {"a cut line", "A|1", {closed, back, closed, closed, closed, back}},
        {"started", "A|1\r\n", {on, back, closed, closed, closed, back}},
        {"stopped again", "", {closed, back, closed, closed, closed, back}},
        {"a byte order mark alone", "\xEF\xBB\xBF", {closed, back, closed, closed, closed, back}},
    };
    PaintCounter paints;
    f.led->viewport()->installEventFilter(&paints);
    for (const Step& s : steps) {
        paints.paints = 0;
        write("camsettings/condition.tmp", s.bytes);
        clock->advance(1000);
        QVERIFY2(f.led->button_color == s.colours, s.what);
        // The repaint is checked only for the step that changes colours after a step that showed
        // them.
        if (QByteArray(s.what) == "stopped") {
            QTest::qWait(50);
            QVERIFY2(paints.paints > 0, s.what);
        }
    }
}

void TestVideoform::conditionFromEngine() {
    EngineFixture e;
    QString error;
    QVERIFY2(e.open(&error), qPrintable(error));
    e.add_positions({{"Ταμείο 1"}, {"Ταμείο 2"}, {"Ταμείο 3", 0}, {"Ταμείο 4"}});
    e.build();
    e.engine->led_set_state(e.engine->led, 1, false);
    e.engine->led_set_state(e.engine->led_out, 0, true);
    e.engine->cash_condition();
    // Colours are accepted as decimal or as "$" hex. "255" gives 0xFF, and "16711680" gives
    // 0xFF0000.
    settings({{"cashieron_color", "255"}, {"cashieroff_color", "$00FF00"}, {"cashierclose_color", "16711680"}});
    cashiers_csv_save(cur + "cashiers.csv", "Ταμείο 1|Ταμείο 2\r\nΤαμείο 4|");
    // The engine's own condition file is copied to where the player reads it, so both sides share
    // one format.
    QFile::copy(e.engine->condition_path(), cur + "camsettings/condition.tmp");
    Tvideoform& f = start();
    clock->advance(1000);
    QCOMPARE(f.led->button_color, (std::vector<TColor>{0xFF, 0xFF0000, 0x00FF00, 0xFFFFFF}));
}

void TestVideoform::garbageFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QByteArray random(64 * 1024, Qt::Uninitialized);
    // A fixed seed gives the same random bytes on every run.
    QRandomGenerator gen(14);
    for (char& c : random) c = char(gen.bounded(256));
    QTest::newRow("random bytes") << random;
    // The explicit length keeps the NUL bytes, which a plain C string would end at.
    QTest::newRow("NUL") << QByteArray("A\0|1\r\n\0\0\0|\0\r\n", 14);
    QTest::newRow("invalid UTF-8") << QByteArray("\xC3\x28|\xFF\xFE|1\r\n\xE2\x82|0\r\n");
    QTest::newRow("1 MB line") << QByteArray(1 << 20, 'A') + "|1\r\n";
    QTest::newRow("1 MB of separators") << QByteArray(1 << 20, '|');
    QTest::newRow("CR-only ends") << QByteArray("A|1\rB|-1\rC|0\r");
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    QTest::newRow("UTF-16 with BOM") << QByteArray(utf16.encode(QString("A|1\r\nΒ|-1\r\n")));
    QTest::newRow("BOM alone") << QByteArray("\xEF\xBB\xBF");
    QTest::newRow("empty") << QByteArray();
}

void TestVideoform::garbageFiles() {
    QFETCH(QByteArray, bytes);
    settings();
    write("cashiers.csv", bytes);
    // The same bytes go into both the lamp names and the state file.
    write("camsettings/condition.tmp", bytes);
    Tvideoform& f = start();
    f.show();
    clock->advance(2000);
    QTest::qWait(20);
    // The player goes on: the next signal is taken, and no reload follows from the file.
    write("camsettings/signal2.tmp", "a.mp4\r\n");
    clock->advance(1000);
    QCOMPARE(player->count("play"), 1);
    QCOMPARE(restarts, 0);
    write("camsettings/condition.tmp", "A|1\r\n");
    clock->advance(1000);
    // Only in this row does the new state turn lamp 0 on, so a lone CR works as a line end there.
    if (QTest::currentDataTag() == QLatin1String("CR-only ends")) QCOMPARE(f.led->button_color[0], f.cashieron_color);
    // No line or no field: as without the file.
    if (bytes.size() <= 3) {
        QVERIFY(f.led->isHidden());
        QVERIFY(!f.check_cond.enabled());
    }
}

void TestVideoform::reload() {
    settings({{"position2", "1   50   60  640  4800"}});
    Tvideoform& f = start();
    f.show();
    clock->advance(4000);
    QCOMPARE(restarts, 0);
    QVERIFY(f.oneonly.isCreated());
    // A change of a value it reads restarts within 2 s, with the placement stored first; the
    // successor finds the screen's guard free.
    NamedLock::Result successor = NamedLock::Result::Failed;
    f.onRestart = [&] {
        ++restarts;
        NamedLock lock;
        successor = lock.acquire(f.oneonly.instanceName());
    };
    ini_write(cur + "settings.ini", "Viewer", "pause_seconds", "3");
    f.move(70, 90);
    // The restart comes within the 2 s advance. The move to 70, 90 is stored before the restart.
    clock->advance(2000);
    QCOMPARE(restarts, 1);
    QCOMPARE(successor, NamedLock::Result::Acquired);
    f.onRestart = [this] { ++restarts; };
    // Characters 1 to 10 of the text are the x and y fields.
    QCOMPARE(viewer("position2").mid(1, 10), QString("   70   90"));
    // Each of these is a change, or not, for a player that started before it.
    struct Step {
        const char* what;
        std::function<void()> act;
        bool restart;
    };
    // Each returned action holds copies of the three string-literal pointers, which stay valid for
    // the whole run.
    auto set = [&](const char* section, const char* key, const char* value) {
        return [=, this] { ini_write(cur + "settings.ini", section, key, value); };
    };
    // Rewriting cashiers.csv with the same bytes counts as a change. Rewriting settings.ini with
    // the same values does not, and neither does removing a key the player reads.
    const QList<Step> steps{
        {"cashiers.csv created", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B"); }, true},
        {"edited", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B|C"); }, true},
        {"deleted alone", [&] { QFile::remove(cur + "cashiers.csv"); }, false},
        {"recreated", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B|C"); }, true},
        {"same bytes rewritten", [&] { cashiers_csv_save(cur + "cashiers.csv", "A|B|C"); }, true},
        {"settings deleted", [&] { QFile::remove(cur + "settings.ini"); }, false},
        {"another program's key", set("General", "position", "1  100  100  800  6000"), false},
        {"another section's key of the same name", set("Skyrail", "pause_seconds", "1"), false},
        {"a [Viewer] key it does not read", set("Viewer", "video1", "/clips/x.mp4"), false},
        {"another screen's placement", set("Viewer", "position3", "1  500  500  320  2400"), false},
        {"its own values written again", [&] { settings({{"position2", "1   50   60  640  4800"}}); }, false},
        {"the whole file rewritten the same", [&] {
             QFile in(cur + "settings.ini");
             QVERIFY(in.open(QIODevice::ReadOnly));
             const QByteArray bytes = in.readAll();
             in.close();
             QFile::remove(cur + "settings.ini");
             write("settings.ini", bytes);
         }, false},
        {"pause_seconds", set("Viewer", "pause_seconds", "4"), true},
        {"screen", set("Viewer", "screen", "1"), true},
        {"cashierback_color", set("Viewer", "cashierback_color", "$000000"), true},
        {"cashieron_color", set("Viewer", "cashieron_color", "$00FF00"), true},
        {"cashieroff_color", set("Viewer", "cashieroff_color", "255"), true},
        {"cashierclose_color", set("Viewer", "cashierclose_color", "$808080"), true},
        {"horizontal", set("Viewer", "horizontal", "0"), true},
        {"full_screen", set("Viewer", "full_screen", "1"), true},
        {"its own placement", set("Viewer", "position2", "1   10   10  320  2400"), true},
        {"its own placement and another value", [&] {
             ini_write(cur + "settings.ini", "Viewer", "position2", "1   20   20  320  2400");
             ini_write(cur + "settings.ini", "Viewer", "horizontal", "0");
         }, true},
        {"a key it reads removed", [&] {
             QFile in(cur + "settings.ini");
             QVERIFY(in.open(QIODevice::ReadOnly));
             QByteArray bytes = in.readAll();
             in.close();
             bytes.replace("horizontal=1\r\n", "");
             write("settings.ini", bytes);
         }, false},
    };
    for (const Step& s : steps) {
        // The old form is destroyed before the next one is built, so its guard and timers are
        // gone.
        form.reset();
        if (!QFile::exists(cur + "settings.ini")) settings();
        settings({{"position2", "1   50   60  640  4800"}});
        start();
        // Anything counted while the form was being built is discarded, so each step counts only
        // its own restarts.
        restarts = 0;
        clock->advance(2000);
        QVERIFY2(restarts == 0, s.what);
        s.act();
        // 2 s is the longest a change may take to cause a restart.
        clock->advance(2000);
        QVERIFY2(restarts == (s.restart ? 1 : 0), s.what);
        // A placement written from outside is kept for the new process.
        if (QByteArray(s.what).startsWith("its own placement"))
            QVERIFY2(viewer("position2").mid(1, 10) == (QByteArray(s.what) == "its own placement" ? "   10   10" : "   20   20"), s.what);
        // Once seen, a write that changes nothing stays no change.
        if (!s.restart) {
            // 4 s more shows that a write seen once as no change does not restart the player
            // later.
            clock->advance(4000);
            QVERIFY2(restarts == 0, s.what);
        }
    }
    // The settings file back again, with the values it had: no change; with another: a change.
    QFile::remove(cur + "settings.ini");
    // A poll sees the file gone before it comes back.
    clock->advance(2000);
    settings({{"position2", "1   50   60  640  4800"}});
    clock->advance(2000);
    QCOMPARE(restarts, 0);
    QFile::remove(cur + "settings.ini");
    clock->advance(2000);
    settings({{"position2", "1   50   60  640  4800"}, {"pause_seconds", "5"}});
    clock->advance(2000);
    QCOMPARE(restarts, 1);
}

void TestVideoform::firstStartWithoutSettings() {
    // The reads create the file with the defaults: the values read are the file's, no restart.
    Tvideoform& f = start();
    QVERIFY(QFile::exists(cur + "settings.ini"));
    QCOMPARE(f.pause_seconds, 10);
    QCOMPARE(viewer("pause_seconds"), QString("10"));
    // Several reload checks pass; none sees a change in the file the start itself wrote.
    clock->advance(6000);
    QCOMPARE(restarts, 0);
}

// On a full disk the defaults cannot be written back: the player runs on them, says so once, and
// settings.ini keeps every byte of the other programs' sections.
void TestVideoform::startOnAFullDisk() {
    // FullDisk gives a reason to skip when no full disk can be made here.
    FullDisk disk;
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    // A settings file with other programs' sections and no [Viewer] section, so the start has
    // defaults to write.
    const QByteArray old = "\xEF\xBB\xBF[DB]\r\npath=/srv/main.fdb\r\n[General]\r\nadmin_pass=secret\r\n"
                           "[Skyrail]\r\nport=8888\r\n";
    {
        QFile file(disk.path() + "settings.ini");
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(old) == old.size());
    }
    // The link places the file on the full disk, so every write the player makes to settings.ini
    // fails.
    QVERIFY(QFile::link(disk.path() + "settings.ini", cur + "settings.ini"));
    QVERIFY(disk.fill());
    Tvideoform& f = start();
    QCOMPARE(f.pause_seconds, 10);
    clock->advance(3000);
    // Over three polls the failed write is reported only once, and the report names the file.
    QCOMPARE(f.reports.size(), 1);
    QVERIFY2(f.reports[0].contains(cur + "settings.ini"), qPrintable(f.reports[0]));
    QFile file(cur + "settings.ini");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The failed write must leave the old bytes of the file unchanged.
    QCOMPARE(file.readAll(), old);
}

QTEST_MAIN(TestVideoform)
#include "test_videoform.moc"
