// camera: a network camera on the network for demos and tests.
// Serves /stream (multipart JPEG), /picture.jpg and /control?scene=…&fault=…&fps=…&size=WxH.
#include "camera_standin.h"

#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
// Set by on_signal and polled by the main loop every 100 ms; a signal handler may write a volatile
// sig_atomic_t with defined behaviour.
volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) {
    g_quit = 1;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: camera [--host H] [--port P] [--fps N] [--scene S] [--fault F] [--size WxH]\n"
                 "A network camera for demos and tests, on 127.0.0.1 and a free port unless told.\n"
                 "  /stream        multipart/x-mixed-replace JPEG stream\n"
                 "  /picture.jpg   one picture\n"
                 "  /control?scene=S&fault=F&fps=N&size=WxH   changes them while running\n"
                 "Scenes: %s (default empty).\n"
                 "Faults: %s (default none).\n"
                 "Prints \"camera: listening on HOST:PORT\" once it listens.\n",
                 CameraStandIn::sceneNames().toLocal8Bit().constData(),
                 CameraStandIn::faultNames().toLocal8Bit().constData());
}
} // namespace

int main(int argc, char** argv) {
    // Help is looked for in its own pass, before the Qt application exists and before any pairs
    // are checked, so "--port --help" still prints usage and exits 0.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
    // A QT_QPA_PLATFORM set by the caller is kept; otherwise the offscreen platform lets
    // QGuiApplication start with no display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    std::string host = "127.0.0.1";
    int port = 0;
    CameraStandIn cam;
    // Options are read as pairs, so i steps by two; an option last on the line has no value and
    // ends the program with 2.
    for (int i = 1; i < argc; i += 2) {
        const char* k = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "camera: %s needs a value\n", k);
            usage(stderr);
            return 2;
        }
        const QString v = QString::fromLocal8Bit(argv[i + 1]);
        if (!std::strcmp(k, "--host")) {
            host = argv[i + 1];
        } else if (!std::strcmp(k, "--port")) {
            // QString::toInt gives 0 for text that is not a number, which start treats as picking
            // a free port.
            port = v.toInt();
        } else if (!std::strcmp(k, "--fps")) {
            cam.setFps(v.toInt());
        } else if (!std::strcmp(k, "--size")) {
            // "640x480" splits into 640 and 480; text with no x or with more than one is ignored,
            // and a part that is not a number becomes 0.
            const QStringList wh = v.split(QLatin1Char('x'));
            if (wh.size() == 2) cam.setSize(QSize(wh[0].toInt(), wh[1].toInt()));
        } else if (!std::strcmp(k, "--scene")) {
            CameraStandIn::Scene s;
            if (!CameraStandIn::parseScene(v, s)) {
                std::fprintf(stderr, "camera: unknown scene %s (scenes: %s)\n", argv[i + 1],
                             CameraStandIn::sceneNames().toLocal8Bit().constData());
                return 2;
            }
            cam.setScene(s);
        } else if (!std::strcmp(k, "--fault")) {
            CameraStandIn::Fault f;
            if (!CameraStandIn::parseFault(v, f)) {
                std::fprintf(stderr, "camera: unknown fault %s (faults: %s)\n", argv[i + 1],
                             CameraStandIn::faultNames().toLocal8Bit().constData());
                return 2;
            }
            cam.setFault(f);
        } else {
            std::fprintf(stderr, "camera: unknown option %s\n", k);
            usage(stderr);
            return 2;
        }
    }
    if (!cam.start(host, port)) {
        std::fprintf(stderr, "camera: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    // The port printed is the one actually bound, which differs from port when 0 was given; the
    // flush lets a reader on a pipe see it at once.
    std::printf("camera: listening on %s:%d\n", host.c_str(), cam.port());
    std::fflush(stdout);
    // Handlers go in only after listening, so an earlier interrupt still ends the process the
    // default way.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int lastOpen = 0;
    while (!g_quit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int open = cam.openStreams();
        // A line is printed only when the count of open streams changes, e.g. 0 to 1 prints
        // "streams 1 frames N" with the frames sent so far.
        if (open != lastOpen) {
            std::printf("streams %d frames %llu\n", open, static_cast<unsigned long long>(cam.framesSent()));
            std::fflush(stdout);
            lastOpen = open;
        }
    }
    cam.stop();
    return 0;
}
