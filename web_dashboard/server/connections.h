// The open connections: each one's deadline for the request that is arriving, and the room for new
// ones. A connection whose request has not arrived by its deadline is shut down by a sweeper
// thread; past the total, a new connection makes room by shutting down the one that has waited
// longest for its request. A shut-down socket is then closed by the server as one the client ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

class Clock;

class ConnectionTable {
public:
    // requestDeadlineMs on the clock; maxConnections the total kept open.
    ConnectionTable(Clock& clock, std::int64_t requestDeadlineMs, int maxConnections);
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    struct Connection;
    // A connection taken in on socket fd (-1: unknown); its request's deadline starts.
    Connection* opened(int fd);
    // Before the server closes the socket: the sweeper never meets a reused descriptor.
    void closed(Connection* c);
    // Marks the connection's state: a request arriving (its deadline starts anew), its answer
    // going out, or neither (its request runs).
    void mark(Connection* c, bool waiting, bool sending);
    int count() const;

    // The sweeper that shuts down connections past their deadline, every 200 ms (real time).
    void startSweeper();
    void stopSweeper();

private:
    void sweep();
    Clock& clock_;
    const std::int64_t requestDeadlineMs_;
    const int maxConnections_;
    mutable std::mutex mutex_;
    std::set<Connection*> connections_;
    std::uint64_t order_ = 0;
    std::thread sweeper_;
    std::mutex sweepMutex_;
    std::condition_variable sweepCv_;
    bool sweeping_ = false;
};
