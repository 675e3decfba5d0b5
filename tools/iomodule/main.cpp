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

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: iomodule [--host H] [--port P] [--alarm V] [--trap-to HOST:PORT] [--community C]\n"
                 "  --host H          address to listen on and the traps' agent address (127.0.0.1)\n"
                 "  --port P          HTTP port (0: any free port, printed as \"listening H:P\")\n"
                 "  --alarm V         the input's first value (0)\n"
                 "  --trap-to H:P     send SNMP v1 traps there; commands on standard input: on, off, call\n"
                 "  --community C     the traps' community (public)\n");
}
} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string alarm = "0";
    std::string trapTo, community = "public";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; i += 2) {
        const char* k = argv[i];
        const bool known = !std::strcmp(k, "--host") || !std::strcmp(k, "--port") || !std::strcmp(k, "--alarm") ||
                           !std::strcmp(k, "--trap-to") || !std::strcmp(k, "--community");
        if (!known) {
            std::fprintf(stderr, "iomodule: unknown option %s\n", k);
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "iomodule: %s needs a value\n", k);
            usage(stderr);
            return 2;
        }
        const char* v = argv[i + 1];
        if (!std::strcmp(k, "--host"))
            host = v;
        else if (!std::strcmp(k, "--port"))
            port = std::atoi(v);
        else if (!std::strcmp(k, "--alarm"))
            alarm = v;
        else if (!std::strcmp(k, "--trap-to"))
            trapTo = v;
        else
            community = v;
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
