// iomodule: a desk I/O module on the network for demos and tests.
// Usage: iomodule [--host H] [--port P] [--alarm V]; prints one line per request: "<ms> <target>".
#include "iomodule_standin.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) {
    g_quit = 1;
}
} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string alarm = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--host"))
            host = argv[i + 1];
        else if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--alarm"))
            alarm = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: iomodule [--host H] [--port P] [--alarm V]\n");
            return 2;
        }
    }
    IoModuleStandIn module;
    module.set_alarm(alarm);
    const auto t0 = std::chrono::steady_clock::now();
    module.onRequest = [t0](const IoModuleStandIn::Request& r) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - t0).count();
        std::printf("%lld %s\n", static_cast<long long>(ms), r.target.c_str());
        std::fflush(stdout);
    };
    if (!module.start(host, port)) {
        std::fprintf(stderr, "iomodule: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::printf("listening %s:%d\n", host.c_str(), module.port());
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    module.stop();
    return 0;
}
