// switch's key path under a private X server: an xdotool press of the on/off key to the line at the
// line server, over many presses at random moments of the 200 ms key poll.
// Usage: bench_switch_keys <switch program> [--presses N]
#include "line_server.h"
#include "vektools.h"
#include "virtual_display.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// Runs the event loop in slices of at most 5 ms until ms have passed on clock, or until done
// returns true. With no done it always waits the full time. The slices keep the line server's
// socket served while waiting.
void wait_for(QElapsedTimer& clock, qint64 ms, const std::function<bool()>& done = {}) {
    const qint64 end = clock.elapsed() + ms;
    while (clock.elapsed() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done && done()) return;
    }
}
// Takes v by value, so sorting leaves the caller's vector alone. An even count averages the two
// middle values: {3, 5, 9, 10} gives (5 + 9) / 2 = 7.0.
double median(std::vector<qint64> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? double(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_switch_keys <switch program> [--presses N]\n");
        return 2;
    }
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    int presses = 50;
    // The i + 1 < argc bound ignores a trailing --presses with no value. A value below 1 or
    // non-numeric (atoi gives 0) becomes 1.
    for (int i = 2; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--presses") presses = std::max(1, atoi(argv[i + 1]));

    VirtualDisplay x;
    if (!x.start({.screen = QStringLiteral("1024x768x24"), .windowManager = false, .setDisplay = false})) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    DeskLineServer server;
    std::vector<qint64> arrivals;
    QElapsedTimer clock;
    clock.start();
    int lines = 0;
    // Arrival times use the same clock as the presses, so arrivals[k] is the time of the k-th line
    // ever received.
    server.onLine = [&](const QString&) {
        ++lines;
        arrivals.push_back(clock.elapsed());
    };
    server.start(0, 3);

    QTemporaryDir folder, runtime;
    const QString ini = folder.filePath(QStringLiteral("controller.ini"));
    // The server's port goes into controller.ini in the folder that becomes the switch's working
    // directory.
    ini_write(ini, QStringLiteral("settings"), QStringLiteral("server_port"), QString::number(server.port()));
    QProcess sw;
    QProcessEnvironment env = x.environment();
    env.insert(QStringLiteral("VEK_RUNTIME_DIR"), runtime.path());
    sw.setProcessEnvironment(env);
    sw.setWorkingDirectory(folder.path());
    sw.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sw.start(program, {});
    if (!sw.waitForStarted(5000)) {
        std::fprintf(stderr, "switch did not start\n");
        return 1;
    }
    // At least two lines must arrive before any press, and they stay counted in lines.
    wait_for(clock, 10000, [&] { return lines >= 2; });
    if (lines < 2) {
        std::fprintf(stderr, "switch sent no start lines\n");
        sw.kill();
        sw.waitForFinished(5000);
        return 1;
    }

    std::vector<qint64> latency, tool;
    for (int i = 0; i < presses; ++i) {
        // A random wait of 100 to 299 ms lets presses fall at different points of the 200 ms key
        // poll.
        wait_for(clock, 100 + QRandomGenerator::global()->bounded(200));
        const int before = lines;
        // t0 is taken before xdotool runs, so each latency includes xdotool's own time, which is
        // also kept apart in tool.
        const qint64 t0 = clock.elapsed();
        if (!x.xdotool({QStringLiteral("key"), QStringLiteral("F4")})) {
            std::fprintf(stderr, "xdotool failed\n");
            break;
        }
        tool.push_back(clock.elapsed() - t0);
        wait_for(clock, 2000, [&] { return lines > before; });
        if (lines <= before) {
            std::fprintf(stderr, "press %d: no line within 2 s\n", i + 1);
            // A press with no line counts as 2000 ms, so it shows in the maximum.
            latency.push_back(2000);
            continue;
        }
        // before is the index of the first line after this press. With two start lines and one
        // line per press, press 1 has before = 2 and reads arrivals[2].
        latency.push_back(arrivals[size_t(before)] - t0);
    }
    sw.kill();
    sw.waitForFinished(5000);
    x.stop();
    // latency is empty only when xdotool fails on the first press.
    if (latency.empty()) return 1;
    const qint64 worst = *std::max_element(latency.begin(), latency.end());
    std::printf("switch key to line: %d presses, key poll every 200 ms\n", int(latency.size()));
    std::printf("  press to line at the server: median %.1f ms, maximum %lld ms (target: maximum under 250 ms: %s)\n",
                median(latency), static_cast<long long>(worst), worst < 250 ? "met" : "NOT met");
    std::printf("  of which xdotool's own run: median %.1f ms\n", median(tool));
    return 0;
}
