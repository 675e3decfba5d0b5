// Skyrail's HTTP server: the static page compiled into the program, and a small JSON API over one
// Twebmain per browser session. A few event threads read every connection, so a slow or idle client
// holds no thread; a request is handed to a worker of the pool only once it has arrived whole, and
// the requests of one session run one at a time. Every rule is checked here, not in the browser.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Clock;

struct ServerOptions {
    // Sessions not logged in hold no database connection: room for every address of a shop's
    // network to hold a few while the page waits for its login.
    int maxSessions = 1000;
    std::int64_t idleMs = 10 * 60 * 1000; // a session unused this long ends
    int threads = 32;                     // the workers running whole requests
    std::size_t maxBody = 64 * 1024;
    int loginChecks = 5;                  // password checks per address within loginWindowMs
    std::int64_t loginWindowMs = 60 * 1000;
    // Password checks run on threads of their own, at most this many a second (real time) over
    // all addresses; at most loginQueue wait, the address with the fewest login attempts of the
    // window first, and a login that finds no place is answered "try again".
    int loginThreads = 1;
    int loginChecksPerSecond = 10;
    int loginQueue = 8;
    int refreshesPerSession = 1;          // Refreshes of one session running or waiting at once
    int anonymousPerAddress = 10;         // sessions not logged in, per client address
    // A request (its head and body) must have arrived this long after the connection opened or
    // the previous answer went out (on the clock); else the connection is closed.
    std::int64_t requestDeadlineMs = 10 * 1000;
    int idleConnectionSeconds = 30;       // no byte for this long (real time) closes a connection
    int maxHeaderLines = 100;             // more, or more bytes than maxHeaderBytes: 431
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxUrl = 8192;            // longer: 414
    int connectionsPerAddress = 16;       // further connections of the address are closed at once
    // Past this many open connections, each new one closes the one that has waited longest for
    // its request (an idle keep-alive or a slow head); a connection whose request runs is kept.
    int maxConnections = 512;
    // The names the dashboard is served under besides IP literals, localhost and the machine's own
    // name (settings.ini [Skyrail] hosts); a request of another Host is refused (DNS rebinding).
    std::vector<std::string> hostNames;
};

class SkyrailServer {
public:
    // programFolder is each session's `cur`; clock gives idle times and "today".
    SkyrailServer(const QString& programFolder, Clock& clock, ServerOptions options = {});
    ~SkyrailServer(); // stops and ends every session
    SkyrailServer(const SkyrailServer&) = delete;
    SkyrailServer& operator=(const SkyrailServer&) = delete;

    // Binds every local address, IPv6 and IPv4 on one socket, at the port (0: a free one). Raises
    // VekError naming the port when it is out of range or cannot be bound.
    void bind(int port);
    int port() const;
    // Serves on a thread of its own until stop().
    void start();
    // Stops serving, waits for the running requests and ends every session.
    void stop();

    int sessionCount() const;
    // Password checks made since the start.
    int passwordChecks() const;
    // Connections the server has taken in and not yet closed.
    int connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
