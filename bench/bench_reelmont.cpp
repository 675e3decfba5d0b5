// Reelmont on a virtual display: a signal's take to the new clip's first frame shown, beside a bare
// libmpv loadfile-to-first-frame loop over the same clips; and a lamp strip tick on 50 lamps beside a
// bare full repaint of the same strip.
//   bench_reelmont [--switches N] [--size WxH] [--ticks N]
#include "mpv_player.h"
#include "vekbuttongroup.h"
#include "vektools.h"
#include "videoform.h"
#include "virtual_display.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <vector>

namespace {

// Microseconds on the monotonic clock; only differences between two readings are used, so the
// epoch does not matter.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// R red, B blue, K black, ? other: the centre pixel of the bound framebuffer.
char centre_pixel(int w, int h) {
    unsigned char px[4] = {0, 0, 0, 0};
    // Reads one RGBA pixel at the centre of whatever framebuffer is bound in the current context,
    // so the caller must have the target framebuffer bound and its context current.
    QOpenGLContext::currentContext()->functions()->glReadPixels(w / 2, h / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    const int r = px[0], g = px[1], b = px[2];
    // Black is tested first and the bounds are loose so decoded solid clips still classify: (200,
    // 30, 30) gives 'R', (100, 100, 100) gives '?'.
    if (r < 40 && g < 40 && b < 40) return 'K';
    if (r > 150 && g < 90 && b < 90) return 'R';
    if (b > 150 && r < 90 && g < 90) return 'B';
    return '?';
}

struct Stats {
    double median = 0, p95 = 0, max = 0;
};
// Takes v by value so sorting leaves the caller's samples alone; empty input gives all zeros.
Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // Upper median: with 4 samples this is index 2, the larger of the middle two.
    s.median = v[v.size() / 2];
    // The p95 index is floor(0.95 n) clamped to the last: 30 samples give index 28, 10 samples
    // give 9, the max.
    s.p95 = v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))];
    s.max = v.back();
    return s;
}

// Serves events in slices of up to 5 ms until done() holds or ms pass; with an always-false
// predicate it is a plain wait that keeps repaints flowing. Callers check their own condition
// afterwards.
void wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The bare loop: mpv's render API drawing straight into the widget, every frame.
class BareView : public QOpenGLWidget {
public:
    mpv_handle* mpv = nullptr;
    mpv_render_context* ctx = nullptr;
    std::function<void(char)> onRendered;
    // Set by mpv's update callback; paintGL renders only while it is set, so repaints from other
    // causes draw nothing.
    bool pending = false;

    void initializeGL() override {
        mpv_opengl_init_params gl{[](void*, const char* name) -> void* {
                                      return reinterpret_cast<void*>(
                                          QOpenGLContext::currentContext()->getProcAddress(name));
                                  },
                                  nullptr};
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_create(&ctx, mpv, params);
        // mpv may call the update callback from its own thread, so the repaint is queued onto the
        // widget's thread.
        mpv_render_context_set_update_callback(
            ctx,
            [](void* v) {
                QMetaObject::invokeMethod(static_cast<BareView*>(v), [v] {
                    auto* self = static_cast<BareView*>(v);
                    self->pending = true;
                    self->repaint();
                }, Qt::QueuedConnection);
            },
            this);
    }
    void paintGL() override {
        if (!ctx || !pending) return;
        pending = false;
        // Only a new video frame is drawn; other update reasons return without reporting a pixel.
        if (!(mpv_render_context_update(ctx) & MPV_RENDER_UPDATE_FRAME)) return;
        // The framebuffer is in device pixels, so the logical size is scaled by the device pixel
        // ratio.
        const int w = int(width() * devicePixelRatioF()), h = int(height() * devicePixelRatioF());
        mpv_opengl_fbo fbo{int(defaultFramebufferObject()), w, h, 0};
        int flip = 1;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(ctx, params);
        // Rebinds the widget's framebuffer after mpv's render so centre_pixel reads what was just
        // drawn.
        context()->functions()->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        if (onRendered) onRendered(centre_pixel(w, h));
    }
    ~BareView() override {
        // The render context holds GL objects of this widget's context, so it is freed with that
        // context current.
        makeCurrent();
        if (ctx) mpv_render_context_free(ctx);
        doneCurrent();
    }
};

// Gives switches samples in ms, from loadfile to the first paint showing the new clip's colour;
// the first load is a warm-up and a frame not seen within 5 s counts as 5000 ms.
std::vector<double> bare_loop(const QStringList& clips, int switches, QSize size, QString* trace) {
    mpv_handle* mpv = mpv_create();
    for (const char* o : {"config=no", "load-scripts=no", "ytdl=no", "idle=yes", "keep-open=yes", "vo=libmpv",
                          "hwdec=no", "gpu-hwdec-interop=no", "terminal=no", "keepaspect=no"}) {
        const QByteArray kv(o);
        const int eq = kv.indexOf('=');
        mpv_set_option_string(mpv, kv.left(eq).constData(), kv.mid(eq + 1).constData());
    }
    mpv_initialize(mpv);
    std::vector<double> out;
    {
        // Scoped so the view and its render context are gone before mpv_terminate_destroy.
        BareView view;
        view.mpv = mpv;
        view.resize(size);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view)) std::fprintf(stderr, "window not shown\n");
        char want = 0;
        std::int64_t t0 = 0, t1 = 0;
        view.onRendered = [&](char c) {
            // A letter is added only when the colour changes, so "RBRB" means only the two clips'
            // frames were shown.
            if (trace && (trace->isEmpty() || trace->back() != QChar(c))) *trace += QChar(c);
            if (want && c == want && !t1) t1 = now_us();
        };
        for (int i = 0; i < switches + 1; ++i) {
            const QString clip = clips[i % clips.size()];
            // The wanted colour comes from the path; main names the clips red.mp4 and blue.mp4 and
            // they alternate, so each load changes colour.
            want = clip.contains("red") ? 'R' : 'B';
            t1 = 0;
            const QByteArray path = clip.toUtf8();
            const char* cmd[] = {"loadfile", path.constData(), "replace", nullptr};
            t0 = now_us();
            mpv_command(mpv, cmd);
            const char* play[] = {"set", "pause", "no", nullptr};
            mpv_command(mpv, play);
            wait_until([&] { return t1 != 0; }, 5000);
            if (i > 0) out.push_back(t1 ? double(t1 - t0) / 1000.0 : 5000.0);
            // A fixed 400 ms settle, serving events, so each load starts from a clip already
            // playing.
            wait_until([] { return false; }, 400);
        }
    }
    mpv_terminate_destroy(mpv);
    return out;
}

// The signal file is written, the poll handler is called once by hand, and the wait ends at the
// first shown frame of the new colour; polls gets the handler call's own time.
std::vector<double> reelmont_loop(const QString& cur, const QStringList& clips, int switches, QSize size,
                                  QString* trace, std::vector<double>* polls) {
    const QString ini = cur + "settings.ini";
    ini_write(ini, "Viewer", "pause_seconds", "0");
    ini_write(ini, "Viewer", "position1", QString("1    0    0%1%20").arg(size.width(), 5).arg(size.height(), 5));
    auto player = std::make_unique<MpvPlayer>(true);
    MpvPlayer* mpv = player.get();
    // The player is moved into the form, so the raw pointer taken before is how the loop reaches
    // it.
    Tvideoform form({"reelmont", " ", "1"}, cur, std::move(player));
    form.onRestart = [] {};
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) std::fprintf(stderr, "window not shown\n");
    auto* view = static_cast<QOpenGLWidget*>(mpv->widget());
    char want = 0;
    std::int64_t t1 = 0;
    // Runs each time the player reports a shown frame, so the colour is read right after it.
    mpv->onFrameShown = [&] {
        const char c = centre_pixel(int(view->width() * view->devicePixelRatioF()),
                                    int(view->height() * view->devicePixelRatioF()));
        if (trace && (trace->isEmpty() || trace->back() != QChar(c))) *trace += QChar(c);
        if (want && c == want && !t1) t1 = now_us();
    };
    std::vector<double> out;
    form.videotimer.setEnabled(false); // the takes are made here, at known moments
    for (int i = 0; i < switches + 1; ++i) {
        const QString clip = clips[i % clips.size()];
        want = clip.contains("red") ? 'R' : 'B';
        t1 = 0;
        QFile f(form.signal_path());
        f.open(QIODevice::WriteOnly);
        f.write(clip.toUtf8() + "\r\n");
        f.close();
        // written and t0 are taken back to back, so both spans start just after the write.
        const std::int64_t written = now_us();
        const std::int64_t t0 = now_us();
        form.videotimerTimer();
        // The handler's own time, apart from the up-to-1000 ms poll wait that main reports
        // separately.
        if (polls) polls->push_back(double(now_us() - written) / 1000.0);
        wait_until([&] { return t1 != 0; }, 5000);
        if (i > 0) out.push_back(t1 ? double(t1 - t0) / 1000.0 : 5000.0);
        wait_until([] { return false; }, 400);
    }
    return out;
}

// A MediaControl that plays nothing, so the strip bench times the lamps without decoding video.
class NullPlayer : public MediaControl {
public:
    QWidget* view = new QWidget;
    QWidget* widget() override { return view; }
    void setURL(const QString&) override {}
    void setMute(bool) override {}
    void play() override {}
    void pause() override {}
    double currentPosition() const override { return 0; }
    double duration() const override { return 10; }
};

// The first three ticks are a warm-up and are not kept.
void strip_bench(const QString& cur, int ticks) {
    QFile csv(cur + "cashiers.csv");
    csv.open(QIODevice::WriteOnly);
    QStringList rows, titles;
    for (int r = 0; r < 5; ++r) {
        QStringList row;
        for (int c = 0; c < 10; ++c) {
            // Titles are numbered 1 to 50 in row order: row 2, column 3 gives 24.
            titles << QString("Ταμείο %1").arg(r * 10 + c + 1);
            row << titles.last();
        }
        rows << row.join('|');
    }
    // UTF-8 with a byte-order mark and CRLF line ends.
    csv.write("\xEF\xBB\xBF" + rows.join("\r\n").toUtf8() + "\r\n");
    csv.close();
    ini_write(cur + "settings.ini", "Viewer", "position1", "1    0    0 1920 10800");
    Tvideoform form({"reelmont", " ", "1"}, cur, std::make_unique<NullPlayer>());
    form.onRestart = [] {};
    // With the condition timer off, the handler runs only from this loop, at measured moments.
    form.check_cond.setEnabled(false);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) std::fprintf(stderr, "window not shown\n");
    std::vector<double> tick, bare;
    for (int i = 0; i < ticks; ++i) {
        QByteArray cond;
        for (int k = 0; k < titles.size(); ++k)
            cond += titles[k].toUtf8() + ((k + i) % 3 == 0 ? "|1" : (k + i) % 3 == 1 ? "|0" : "|-1") + "\r\n";
        QFile f(form.condition_path());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(cond);
        f.close();
        std::int64_t t0 = now_us();
        form.check_condTimer();
        form.led->viewport()->repaint();
        if (i >= 3) tick.push_back(double(now_us() - t0) / 1000.0); // after a warm-up
        // The same strip, every lamp given a new colour and repainted whole.
        for (std::size_t k = 0; k < form.led->button_color.size(); ++k)
            form.led->button_color[k] = (k + std::size_t(i)) % 2 ? form.cashieron_color : form.cashieroff_color;
        // Lamp colours were set just above, alternating by (k + i) mod 2, so this repaint draws a
        // changed strip with no file read or matching.
        t0 = now_us();
        form.led->viewport()->repaint();
        if (i >= 3) bare.push_back(double(now_us() - t0) / 1000.0);
        QCoreApplication::processEvents();
    }
    const Stats a = stats(tick), b = stats(bare);
    std::printf("strip, 50 lamps at %dx%d: check_cond tick (read, match, repaint) median %.2f ms, p95 %.2f ms; "
                "bare full repaint median %.2f ms, p95 %.2f ms; ratio %.2f\n",
                form.led->width(), form.led->height(), a.median, a.p95, b.median, b.p95,
                b.median > 0 ? a.median / b.median : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    int switches = 30, ticks = 200;
    QSize size(1920, 1080);
    // Each flag takes the next argument, so a flag in last place is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        const QString a = argv[i];
        if (a == "--switches") switches = std::atoi(argv[++i]);
        else if (a == "--ticks") ticks = std::atoi(argv[++i]);
        else if (a == "--size") {
            const QStringList wh = QString(argv[++i]).split('x');
            size = QSize(wh.value(0).toInt(), wh.value(1).toInt());
        }
    }
    VirtualDisplay xvfb;
    // The screen is at least 1920x1080, 24-bit: --size 640x360 still gives 1920x1080x24, enough
    // for the strip's 1920 wide window.
    if (!xvfb.start({.screen = QString("%1x%2x24").arg(std::max(size.width(), 1920)).arg(std::max(size.height(), 1080)),
                     .windowManager = false})) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    // Set before QApplication is built, since the platform plugin is chosen there.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QTemporaryDir dir;
    qputenv("VEK_RUNTIME_DIR", dir.path().toUtf8() + "/rt");
    QApplication app(argc, argv);
    // QApplication takes the locale from the environment on Unix, so the numeric part is reset
    // afterwards to keep '.' as the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    const QString cur = dir.path() + "/";
    QDir(cur).mkpath("camsettings");
    QStringList clips;
    for (const char* colour : {"red", "blue"}) {
        const QString path = cur + colour + ".mp4";
        QProcess ff;
        // Each clip is 3 s of one solid colour at 25 fps, at the chosen size.
        ff.start("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            QString("color=c=%1:s=%2x%3:r=25:d=3").arg(colour).arg(size.width()).arg(size.height()),
                            "-pix_fmt", "yuv420p", path});
        if (!ff.waitForFinished(120000) || ff.exitCode() != 0) {
            std::fprintf(stderr, "cannot make the clips\n");
            return 1;
        }
        clips << path;
    }
    QString bareTrace, ownTrace;
    std::vector<double> polls;
    // The bare loop runs and destroys its mpv before the reelmont loop starts.
    const std::vector<double> bareAll = bare_loop(clips, switches, size, &bareTrace);
    const std::vector<double> ownAll = reelmont_loop(cur, clips, switches, size, &ownTrace, &polls);
    const Stats bare = stats(bareAll), own = stats(ownAll);
    if (qEnvironmentVariableIsSet("BENCH_ALL")) {
        for (double v : ownAll) std::printf("%.0f ", v);
        std::printf("| ");
        for (double v : bareAll) std::printf("%.0f ", v);
        std::printf("\n");
    }
    std::printf("clip switch at %dx%d, %d switches:\n", size.width(), size.height(), switches);
    std::printf("  reelmont take to first frame shown: median %.1f ms, p95 %.1f ms, max %.1f ms\n", own.median,
                own.p95, own.max);
    std::printf("  bare libmpv loadfile to first frame: median %.1f ms, p95 %.1f ms, max %.1f ms\n", bare.median,
                bare.p95, bare.max);
    std::printf("  ratio of medians %.2f\n", bare.median > 0 ? own.median / bare.median : 0.0);
    std::printf("  the poll's own wait: up to 1000 ms (videotimer), not included; the take itself: median %.2f ms\n",
                stats(polls).median);
    // Between two clips only their own frames are shown.
    bool clean = !ownTrace.contains('K') && !ownTrace.contains('?');
    std::printf("  frames shown, by colour: %s (%s)\n", qPrintable(ownTrace.left(80)),
                clean ? "only the old or the new clip's" : "OTHER FRAMES SHOWN");
    std::printf("  bare loop frames, by colour: %s\n", qPrintable(bareTrace.left(80)));
    strip_bench(cur, ticks);
    return clean ? 0 : 1;
}
