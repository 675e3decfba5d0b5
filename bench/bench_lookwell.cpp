// Lookwell's speed: JPEG decoding against libturbojpeg on the same bytes, the area comparison against
// a plain XOR sum, and pictures from the camera stand-in through the reading to the window.
// Usage: bench_lookwell [--iterations N] [--seconds S]
#include "analysis.h"
#include "camera_standin.h"
#include "cameraform.h"
#include "jpeg_decode.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <turbojpeg.h>

namespace {

// Runs fn iterations times on the steady clock and keeps the fastest run in milliseconds, so runs
// slowed by other load on the machine do not count; with no iterations it returns 1e30.
double best_ms(int iterations, const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < iterations; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// Every timed comparison adds its result here; a volatile store cannot be dropped, so the compiler
// cannot remove work whose result is otherwise unused.
volatile std::uint64_t g_sink = 0;

// Sums the XOR of whole 64-bit words over the rows both images share, as a floor for any
// comparison. For two 1920-wide RGB32 images, 7680 bytes per line give 960 words per row; bytes
// past the last whole word are left out.
std::uint64_t xor_sum(const QImage& a, const QImage& b) {
    std::uint64_t s = 0;
    const int h = std::min(a.height(), b.height());
    const qsizetype n = std::min(a.bytesPerLine(), b.bytesPerLine()) / 8;
    for (int y = 0; y < h; ++y) {
        const auto* pa = reinterpret_cast<const std::uint64_t*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const std::uint64_t*>(b.constScanLine(y));
        for (qsizetype i = 0; i < n; ++i) s += pa[i] ^ pb[i];
    }
    return s;
}

// The window's event loop for ms milliseconds, waiting for events as the program's loop does (a loop
// of processEvents calls would spin and take a core from the reading).
void pump(int ms) {
    QEventLoop loop;
    // A precise timer keeps the slice lengths close to ms, and exec blocks until it fires while
    // handling the window's events.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Offscreen is forced whatever the environment holds, so the window needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int iterations = 30;
    int seconds = 4;
    // Arguments are read in pairs from the first one on, so each option must directly follow a
    // value pair; an unknown name is skipped together with the word after it.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--iterations")) iterations = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    bool ok = true;

    // Decoding.
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        CameraStandIn cam;
        cam.setSize(size);
        cam.setScene(CameraStandIn::Scene::Customer);
        // Both decoders are given the same encoded bytes of one customer frame.
        const QByteArray bytes = cam.frameBytes();
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        QImage img;
        const double ours = best_ms(iterations, [&] { decode_jpeg(data, std::size_t(bytes.size()), img); });
        tjhandle tj = tjInitDecompress();
        // Four bytes per pixel for TJPF_BGRX; a pitch of 0 tells libturbojpeg that rows are packed
        // at width times 4.
        std::vector<unsigned char> buf(std::size_t(size.width()) * std::size_t(size.height()) * 4);
        const double theirs = best_ms(iterations, [&] {
            tjDecompress2(tj, data, static_cast<unsigned long>(bytes.size()), buf.data(), size.width(), 0,
                          size.height(), TJPF_BGRX, 0);
        });
        tjDestroy(tj);
        // Above 1 means the program's decoder is faster. The 0.9 floor lets it be at most about 11
        // percent slower: 5.0 ms against 5.4 ms gives 0.93 and passes.
        const double ratio = theirs / ours;
        std::printf("decode %dx%d (%lld bytes): ours %.3f ms, tjDecompress2 %.3f ms, ratio %.2f (>= 0.9)\n",
                    size.width(), size.height(), static_cast<long long>(bytes.size()), ours, theirs, ratio);
        ok = ok && ratio >= 0.9;
    }

    // Area comparison at 1080p.
    {
        CameraStandIn cam;
        cam.setSize(QSize(1920, 1080));
        const QImage a = as_rgb32(cam.frameImage());
        cam.setScene(CameraStandIn::Scene::Customer);
        const QImage b = as_rgb32(cam.frameImage());
        const double exact = best_ms(iterations, [&] { g_sink = g_sink + grey_difference_sum(a, b); });
        const double full = best_ms(iterations, [&] { g_sink = g_sink + std::uint64_t(match_percentage(a, b)); });
        const double xors = best_ms(iterations, [&] { g_sink = g_sink + xor_sum(a, b); });
        // The serial sum runs a third as many iterations, but at least one.
        const double serial = best_ms(std::max(1, iterations / 3), [&] { g_sink = g_sink + std::uint64_t(grey_difference_serial(a, b)); });
        // The match percentage may cost at most twice the XOR floor.
        const double ratio = full / xors;
        std::printf("compare 1920x1080: integer sum %.3f ms, match percentage %.3f ms, XOR sum %.3f ms, "
                    "serial double sum %.3f ms, ratio %.2f (<= 2)\n",
                    exact, full, xors, serial, ratio);
        ok = ok && ratio <= 2.0;
    }

    // End to end: stand-in → reading → window.
    auto run_stream = [&](int fps, double& shownPerSecond, double& shareOfSent) {
        CameraStandIn cam;
        cam.setSize(QSize(1920, 1080));
        cam.setFps(fps);
        cam.start();
        QTemporaryDir dir;
        ManualClock clock; // no ticks: only the reading runs
        Tcameraform::Options o;
        o.cur = dir.path() + "/";
        o.clock = &clock;
        o.guard = false;
        Tcameraform f({"cam1", "B|i", "B|o"}, o);
        clock.advance(1000);
        f.EditIP->setText(cam.streamUrl());
        f.start_buttonClick();
        // 700 ms lets the reader connect and the first pictures arrive before counting starts.
        pump(700);
        const std::uint64_t shown0 = f.framesShown(), sent0 = cam.framesSent();
        QElapsedTimer t;
        t.start();
        pump(seconds * 1000);
        const double elapsed = t.elapsed() / 1000.0;
        // After the timed window the camera stops sending, and 300 ms more let pictures already on
        // their way reach the window. The rate uses the count at the window's end; the share uses
        // the count after draining, so 99 shown of 100 sent gives 0.99.
        cam.setFault(CameraStandIn::Fault::Stall);
        const std::uint64_t shownAtEnd = f.framesShown();
        pump(300);
        const std::uint64_t shown1 = f.framesShown(), sent1 = cam.framesSent();
        shownPerSecond = double(shownAtEnd - shown0) / elapsed;
        // When nothing was sent the share is 0 rather than a division by zero.
        shareOfSent = sent1 > sent0 ? double(shown1 - shown0) / double(sent1 - sent0) : 0;
        cam.setFault(CameraStandIn::Fault::None);
        f.close();
        cam.stop();
    };
    {
        double perSecond = 0, share = 0;
        run_stream(25, perSecond, share);
        std::printf("stream 1080p at 25 fps: %.1f pictures/s at the window, %.3f of those sent (>= 0.98)\n",
                    perSecond, share);
        ok = ok && share >= 0.98;
    }
    {
        // Unthrottled: the stream against decoding alone, both sustained, in alternating slices of one
        // length, so that the machine's load meets both sides alike. While decoding alone the camera
        // stalls (its connection open, the reader waiting).
        CameraStandIn cam;
        cam.setSize(QSize(1920, 1080));
        cam.setFps(0);
        cam.start();
        const QByteArray bytes = cam.frameBytes();
        // The best single decode appears only in the printed line; the ratio uses the sustained
        // rate.
        const double bestDecodeMs = best_ms(iterations, [&] {
            QImage img;
            decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size()), img);
        });
        QTemporaryDir dir;
        ManualClock clock;
        Tcameraform::Options o;
        o.cur = dir.path() + "/";
        o.clock = &clock;
        o.guard = false;
        Tcameraform f({"cam1", "B|i", "B|o"}, o);
        clock.advance(1000);
        f.EditIP->setText(cam.streamUrl());
        f.start_buttonClick();
        pump(700);
        // At least two rounds, two per second asked for: with seconds = 4 there are 8 rounds, each
        // with a 500 ms decoding slice and a 500 ms stream slice.
        const int rounds = std::max(2, seconds * 2);
        const int sliceMs = seconds * 1000 / rounds;
        std::uint64_t shown = 0, decoded = 0;
        double streamS = 0, decodeS = 0;
        QImage img;
        for (int r = 0; r < rounds; ++r) {
            cam.setFault(CameraStandIn::Fault::Stall);
            pump(150); // the pictures on their way arrive
            QElapsedTimer t;
            t.start();
            // Decoding repeats on this thread until the slice has run out, so every slice is a
            // full sliceMs.
            while (t.elapsed() < sliceMs) {
                decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size()), img);
                ++decoded;
            }
            decodeS += t.nsecsElapsed() / 1e9;
            cam.setFault(CameraStandIn::Fault::None);
            pump(150); // the stream runs again
            const std::uint64_t shown0 = f.framesShown();
            t.start();
            pump(sliceMs);
            shown += f.framesShown() - shown0;
            streamS += t.nsecsElapsed() / 1e9;
        }
        f.close();
        cam.stop();
        // Pictures shown per second of stream time against decodes per second of decoding time;
        // 0.8 is the floor.
        const double perSecond = double(shown) / streamS, alone = double(decoded) / decodeS;
        const double ratio = perSecond / alone;
        std::printf("stream 1080p unthrottled: %.1f pictures/s at the window, decode alone %.1f/s (best single "
                    "decode %.1f/s), ratio %.2f (>= 0.8)\n",
                    perSecond, alone, 1000.0 / bestDecodeMs, ratio);
        ok = ok && ratio >= 0.8;
    }
    std::printf("%s\n", ok ? "all targets met" : "some targets missed");
    // The exit code is 0 whether or not targets were met; only the printed line tells.
    return 0;
}
