// iomodule: a desk I/O module on the network for demos and tests.
// Usage: iomodule [--host H] [--port P] [--alarm V] [--trap-to HOST:PORT] [--community C]
// Prints one line per request: "<ms> <target>". With --trap-to it sends SNMP v1 traps (agent address H)
// and reads commands from standard input, one a line: "on" and "off" set the input (a trap when it
// changes), "call" presses the call button.
#include "iomodule_standin.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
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
    std::string trapTo, community = "public";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--host"))
            host = argv[i + 1];
        else if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--alarm"))
            alarm = argv[i + 1];
        else if (!std::strcmp(argv[i], "--trap-to"))
            trapTo = argv[i + 1];
        else if (!std::strcmp(argv[i], "--community"))
            community = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: iomodule [--host H] [--port P] [--alarm V] [--trap-to HOST:PORT] [--community C]\n");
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
    if (!trapTo.empty()) {
        IoModuleStandIn::TrapSettings t;
        const auto colon = trapTo.rfind(':');
        t.target_host = trapTo.substr(0, colon);
        if (colon != std::string::npos) t.target_port = std::atoi(trapTo.c_str() + colon + 1);
        t.community = community;
        module.set_traps(t);
        // Commands from standard input; the thread ends with the program.
        std::thread([&module] {
            std::string line;
            while (std::getline(std::cin, line)) {
                bool sent = false;
                if (line == "on")
                    module.set_alarm("0"), sent = true;
                else if (line == "off")
                    module.set_alarm("1"), sent = true;
                else if (line == "call")
                    sent = module.send_call_trap();
                std::printf("%s %s\n", line.c_str(), sent ? "ok" : "?");
                std::fflush(stdout);
            }
        }).detach();
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    module.stop();
    return 0;
}
