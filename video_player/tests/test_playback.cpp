// Real clips through libmpv on a virtual X display, the picture read back from the widget.
#include "mpv_player.h"
#include "videoform.h"
#include "vektools.h"
#include "virtual_display.h"

#include <mpv/client.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>
#include <memory>

namespace {

// One letter per picture: R red, B blue, G green, K black, ? anything else.
char classify(const QColor& c) {
    // Each channel is checked against a wide band, since the picture is scaled and converted on
    // its way to the widget; a pixel that fits no band, such as a blend at a colour edge, gives
    // '?'.
    const int r = c.red(), g = c.green(), b = c.blue();
    if (r < 40 && g < 40 && b < 40) return 'K';
    if (r > 150 && g < 90 && b < 90) return 'R';
    if (b > 150 && r < 90 && g < 90) return 'B';
    if (g > 100 && r < 90 && b < 90) return 'G';
    return '?';
}

// Writes a clip from an ffmpeg lavfi source; false when ffmpeg fails to finish within 60 seconds
// or exits with a nonzero code.
bool make_clip(const QString& path, const QString& source) {
    QProcess ff;
    ff.start("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", path});
    return ff.waitForFinished(60000) && ff.exitCode() == 0;
}

} // namespace

class TestPlayback : public QObject {
    Q_OBJECT

    QTemporaryDir clips;
    // A fresh folder for each test function holds the settings and the signal file, while the
    // clips folder is shared and filled once in initTestCase.
    std::unique_ptr<QTemporaryDir> dir;
    QString cur;
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<Tvideoform> form;
    MpvPlayer* mpv = nullptr;
    // Started in init; synced holds the milliseconds of it already handed to the manual clock.
    QElapsedTimer real;
    std::int64_t synced = 0;
    QString trace;
    bool tracing = false;

    QString clip(const QString& name) const { return clips.path() + "/" + name; }
    QOpenGLWidget* view() const { return static_cast<QOpenGLWidget*>(mpv->widget()); }
    char picture() const {
        const QImage img = view()->grabFramebuffer();
        return classify(img.pixelColor(img.width() / 2, img.height() / 2));
    }
    // Runs the event loop for ms of real time, the manual clock kept in step with it.
    void run(int ms) {
        QElapsedTimer t;
        t.start();
        // Each 5 ms slice advances the manual clock by the real time since the last one, so the
        // form's clock-driven steps keep pace with mpv's real playback; the trace adds a letter
        // only when the picture changes, so "RBRB" means no other picture was seen in between.
        while (t.elapsed() < ms) {
            QTest::qWait(5);
            const std::int64_t now = real.elapsed();
            clock->advance(now - synced);
            synced = now;
            if (tracing) {
                const char c = picture();
                if (trace.isEmpty() || trace.back() != QChar(c)) trace += QChar(c);
            }
        }
    }
    // The predicate is checked before each 10 ms slice, so a true one returns at once; false once
    // more than ms have passed.
    template <class Pred> bool waitFor(Pred pred, int ms) {
        QElapsedTimer t;
        t.start();
        while (!pred()) {
            if (t.elapsed() > ms) return false;
            run(10);
        }
        return true;
    }
    // Writes the location and a CRLF into the signal file of the form's folder, as the form
    // expects to find it.
    void signal(const QString& location) {
        QFile f(cur + "camsettings/signal1.tmp");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(location.toUtf8() + "\r\n");
    }
    // Takes the signal file now.
    void poll() { form->videotimerTimer(); }
    // A synchronous read of an mpv property; NaN is kept when the read fails, for example while no
    // file is loaded.
    double property(const char* name) {
        double v = std::nan("");
        mpv_get_property(mpv->handle(), name, MPV_FORMAT_DOUBLE, &v);
        return v;
    }
    // False when the read fails.
    bool flag(const char* name) {
        int v = 0;
        mpv_get_property(mpv->handle(), name, MPV_FORMAT_FLAG, &v);
        return v != 0;
    }
    bool paused() {
        int flag = 0;
        mpv_get_property(mpv->handle(), "pause", MPV_FORMAT_FLAG, &flag);
        return flag != 0;
    }
    // Plays a clip to its stop before the end.
    bool playToEnd(const QString& location, int ms = 8000) {
        signal(location);
        poll();
        return waitFor([&] { return form->clip_playing() && paused(); }, ms);
    }

private slots:
    // Clips: red 3 s, blue 2 s, green 8 s, and halves, red stacked above blue into one frame; the
    // junk file uses a fixed seed so its bytes are the same on every run.
    void initTestCase() {
        QVERIFY(MpvPlayer::picture_available());
        qputenv("VEK_RUNTIME_DIR", clips.path().toUtf8() + "/rt");
        const QString solid = "color=c=%1:s=160x120:r=25:d=%2";
        QVERIFY(make_clip(clip("red.mp4"), solid.arg("red").arg(3)));
        QVERIFY(make_clip(clip("blue.mp4"), solid.arg("blue").arg(2)));
        QVERIFY(make_clip(clip("green.mp4"), solid.arg("0x00C000").arg(8)));
        QVERIFY(make_clip(clip("halves.mp4"), "color=c=red:s=160x60:r=25:d=1[a];color=c=blue:s=160x60:r=25:d=1[b];"
                                              "[a][b]vstack"));
        QFile junk(clip("junk.mp4"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        QByteArray bytes(200000, Qt::Uninitialized);
        QRandomGenerator gen(5);
        for (char& c : bytes) c = char(gen.bounded(256));
        junk.write(bytes);
    }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        cur = dir->path() + "/";
        QDir(cur).mkpath("camsettings");
        const QString ini = cur + "settings.ini";
        // A pause window of one second, and one screen position for the form.
        ini_write(ini, "Viewer", "pause_seconds", "1");
        ini_write(ini, "Viewer", "position1", "1   10   10  320  2400");
        clock = std::make_unique<ManualClock>();
        auto player = std::make_unique<MpvPlayer>(true);
        mpv = player.get();
        form = std::make_unique<Tvideoform>(QStringList{"reelmont", " ", "1"}, cur, std::move(player), *clock);
        form->onRestart = [] {};
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        real.start();
        synced = 0;
        trace.clear();
        tracing = false;
        // Past the guard so that the first signal of a test is taken.
        run(1100); // the guard is armed
    }
    void cleanup() {
        // The form goes first: it holds the player and refers to the clock.
        form.reset();
        clock.reset();
        dir.reset();
    }

    void stopsBeforeTheEndAndKeepsPicture();
    void nextSignalReplacesWithoutBlack();
    void pictureUprightAndFilling();
    void longerClipIsCut();
    void awkwardLocations_data();
    void awkwardLocations();
    void failuresKeepLastPicture();
    void signalCompletedLaterPlaysWhole();
};

void TestPlayback::stopsBeforeTheEndAndKeepsPicture() {
    QVERIFY(playToEnd(clip("red.mp4")));
    const double p = property("time-pos");
    // The position is the shown frame's (25 frames a second); a tick made late by a loaded machine
    // may let one more frame through.
    QVERIFY2(p >= 3.0 - 0.2 - 0.045 && p <= 3.0 - 0.1 + 0.021, qPrintable(QString::number(p)));
    // The form's length matches the red clip's three seconds.
    QCOMPARE(form->medialength, 3.0);
    QCOMPARE(picture(), 'R');
    run(1000);
    QCOMPARE(picture(), 'R');
    // A second later the position has not moved: the clip stays stopped.
    QCOMPARE(property("time-pos"), p);
    // The window repainted (a resize) still shows it.
    form->resize(360, 280);
    run(200);
    QCOMPARE(picture(), 'R');
}

void TestPlayback::nextSignalReplacesWithoutBlack() {
    QVERIFY(playToEnd(clip("red.mp4")));
    run(1000);
    tracing = true;
    for (const char* c : {"blue.mp4", "red.mp4", "blue.mp4"}) {
        signal(clip(c));
        poll();
        // Waits until a frame of the new clip has reached the picture, then lets it play past the
        // pause window before the next signal.
        QVERIFY(waitFor([&] { return form->clip_playing() && mpv->shown_frames() > 0; }, 5000));
        run(300);
        run(1000); // past the pause window
    }
    QCOMPARE(trace, QString("RBRB"));
}

void TestPlayback::pictureUprightAndFilling() {
    QVERIFY(playToEnd(clip("halves.mp4")));
    const QImage img = view()->grabFramebuffer();
    const int w = img.width(), h = img.height();
    // Red above blue, as in the clip, shows the picture is not upside down.
    QCOMPARE(classify(img.pixelColor(w / 2, h / 4)), 'R');
    QCOMPARE(classify(img.pixelColor(w / 2, h * 3 / 4)), 'B');
    // Stretched over the whole widget.
    QCOMPARE(classify(img.pixelColor(2, 2)), 'R');
    QCOMPARE(classify(img.pixelColor(w - 3, h - 3)), 'B');
}

void TestPlayback::longerClipIsCut() {
    signal(clip("green.mp4"));
    poll();
    QVERIFY(waitFor([&] { return form->clip_playing() && picture() == 'G'; }, 5000));
    // After 1.5 s the 8 s clip still plays; the next signal must replace it mid-clip.
    run(1500);
    QVERIFY(!paused());
    signal(clip("blue.mp4"));
    poll();
    QVERIFY(waitFor([&] { return picture() == 'B'; }, 5000));
    // A length under 2.5 s means mpv now holds the 2 s blue clip, not the green one.
    QVERIFY(property("duration") < 2.5);
}

void TestPlayback::awkwardLocations_data() {
    QTest::addColumn<QString>("name");
    for (const char* n : {"with blanks  here.mp4", "quote\"s 'both'.mp4", "hash #1.mp4", "per%20cent %d.mp4",
                          "semi;colon.mp4", "Ταμείο ένα.mp4", "emoji 🎬.mp4", "folder with blank/clip.mp4"})
        QTest::newRow(n) << QString::fromUtf8(n);
}

// Each awkward name is a copy of the blue clip; an empty report list means the form raised no
// failure for it.
void TestPlayback::awkwardLocations() {
    QFETCH(QString, name);
    const QString path = clips.path() + "/awkward/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    QVERIFY(QFile::copy(clip("blue.mp4"), path));
    QVERIFY(playToEnd(path));
    QCOMPARE(picture(), 'B');
    QVERIFY(form->reports.isEmpty());
}

void TestPlayback::failuresKeepLastPicture() {
    QVERIFY(playToEnd(clip("red.mp4")));
    struct Case {
        QString what;
        std::function<void()> act;
    };
    // Each case must give exactly one report while the red picture stays, nothing plays and no
    // frame of the new location is shown.
    const QList<Case> cases{
        {"missing", [&] { signal(clip("no such clip.mp4")); }},
        {"random bytes", [&] { signal(clip("junk.mp4")); }},
        {"a folder", [&] { signal(clip("folder")); }},
        {"a playlist", [&] { signal(clip("list.m3u")); }},
        {"a playlist of another name", [&] { signal(clip("list.pls")); }},
        {"unreadable signal file", [&] { QVERIFY(QDir(cur).mkdir("camsettings/signal1.tmp")); }},
    };
    // The folder and the lists name a playable clip; none of it is played.
    QVERIFY(QDir(clips.path()).mkpath("folder"));
    QFile::remove(clip("folder/blue.mp4"));
    QVERIFY(QFile::copy(clip("blue.mp4"), clip("folder/blue.mp4")));
    // Both lists name the blue clip, so playing any entry would show blue.
    for (const auto& [name, text] : {std::pair<const char*, QString>{"list.m3u", "#EXTM3U\n" + clip("blue.mp4") + "\n"},
                                     {"list.pls", "[playlist]\nFile1=" + clip("blue.mp4") + "\nNumberOfEntries=1\n"}}) {
        QFile l(clip(name));
        QVERIFY(l.open(QIODevice::WriteOnly));
        l.write(text.toUtf8());
    }
    int reports = 0;
    for (const Case& c : cases) {
        run(1100); // past the pause window
        c.act();
        poll();
        // One new report for this case.
        QVERIFY2(waitFor([&] { return form->reports.size() == reports + 1; }, 5000), qPrintable(c.what));
        reports = form->reports.size();
        // A second poll after the pause window must not report the same location again.
        run(1200);
        poll();
        QCOMPARE(form->reports.size(), reports); // once per file
        QVERIFY2(picture() == 'R', qPrintable(c.what));
        QVERIFY2(!form->clip_playing(), qPrintable(c.what));
        QVERIFY2(mpv->shown_frames() == 0, qPrintable(c.what));
        // Nothing plays on (no sound either).
        QVERIFY2(waitFor([&] { return flag("idle-active"); }, 5000), qPrintable(c.what));
    }
    // The folder that stood in for the signal file is removed, so a normal signal works again.
    QVERIFY(QDir(cur).rmdir("camsettings/signal1.tmp"));
    QVERIFY(playToEnd(clip("blue.mp4")));
    QCOMPARE(picture(), 'B');
}

void TestPlayback::signalCompletedLaterPlaysWhole() {
    QFile f(cur + "camsettings/signal1.tmp");
    QVERIFY(f.open(QIODevice::WriteOnly));
    const QByteArray whole = clip("blue.mp4").toUtf8() + "\r\n";
    // Half the line, without its CRLF: the form must neither play it nor remove the file.
    f.write(whole.left(whole.size() / 2));
    f.flush();
    poll();
    QVERIFY(!form->clip_playing());
    QVERIFY(QFile::exists(f.fileName()));
    f.write(whole.mid(whole.size() / 2));
    f.close();
    // No poll here: the event loop run by waitFor lets the form's own timer take the completed
    // file.
    QVERIFY(waitFor([&] { return form->clip_playing() && paused(); }, 8000));
    QCOMPARE(picture(), 'B');
    QVERIFY(form->reports.isEmpty());
}

VIRTUAL_DISPLAY_TEST_MAIN(TestPlayback)
#include "test_playback.moc"
