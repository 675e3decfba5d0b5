// Skyrail's HTTP server: the static page compiled into the program, and a small JSON API over one
// Twebmain per browser session. Each request runs on a worker thread of the server's pool; the
// requests of one session run one at a time. Every rule is checked here, not in the browser.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

class Clock;

struct ServerOptions {
    int maxSessions = 100;
    std::int64_t idleMs = 10 * 60 * 1000; // a session unused this long ends
    int threads = 32;                     // the request pool
    // The library holds a pool thread per open connection and wakes it every 10 ms while it waits
    // for a request; idle keep-alive connections (the 3-second polls) would starve the pool and
    // burn CPU. So a connection serves one request and closes ("Connection: close"); a new one has
    // keepAliveSeconds for its first request.
    int keepAliveSeconds = 2;
    int requestsPerConnection = 1;
    std::size_t maxBody = 64 * 1024;
    int failedLogins = 5;                 // from one address within loginWindowMs: refused unchecked
    std::int64_t loginWindowMs = 60 * 1000;
};

class SkyrailServer {
public:
    // programFolder is each session's `cur`; clock gives idle times and "today".
    SkyrailServer(const QString& programFolder, Clock& clock, ServerOptions options = {});
    ~SkyrailServer(); // stops and ends every session
    SkyrailServer(const SkyrailServer&) = delete;
    SkyrailServer& operator=(const SkyrailServer&) = delete;

    // Binds every IPv4 address at the port (0: a free one). Raises VekError naming the port when
    // it is out of range or cannot be bound.
    void bind(int port);
    int port() const;
    // Serves on a thread of its own until stop().
    void start();
    // Stops serving, waits for the running requests and ends every session.
    void stop();

    int sessionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
