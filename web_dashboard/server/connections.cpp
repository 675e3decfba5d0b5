#include "server/connections.h"

#include "clock.h"

#include <chrono>
#include <sys/socket.h>

struct ConnectionTable::Connection {
    int fd = -1; // -1 once shut down
    std::int64_t deadline = 0;
    bool waiting = true;     // a request is arriving (or none has started yet)
    bool sending = false;    // its answer is going out
    std::uint64_t since = 0; // the order in which connections entered their present state
};

ConnectionTable::ConnectionTable(Clock& clock, std::int64_t requestDeadlineMs, int maxConnections)
    : clock_(clock), requestDeadlineMs_(requestDeadlineMs), maxConnections_(maxConnections) {}

ConnectionTable::~ConnectionTable() {
    stopSweeper();
    for (Connection* c : connections_) delete c;
}

ConnectionTable::Connection* ConnectionTable::opened(int fd) {
    std::lock_guard lock(mutex_);
    // At the total, the connection that has waited longest for its request (or sent its answer
    // the longest) makes room: idle keep-alives and slow heads go, a running request stays.
    int open = 0;
    Connection* victim = nullptr;
    for (Connection* c : connections_)
        if (c->fd >= 0) {
            ++open;
            if ((c->waiting || c->sending) && (!victim || c->since < victim->since)) victim = c;
        }
    if (open >= maxConnections_ && victim) {
        ::shutdown(victim->fd, SHUT_RDWR);
        victim->fd = -1;
    }
    auto* c = new Connection;
    c->fd = fd;
    c->since = ++order_;
    c->deadline = clock_.nowMs() + requestDeadlineMs_;
    connections_.insert(c);
    return c;
}

void ConnectionTable::closed(Connection* c) {
    std::lock_guard lock(mutex_);
    connections_.erase(c);
    delete c;
}

void ConnectionTable::mark(Connection* c, bool waiting, bool sending) {
    std::lock_guard lock(mutex_);
    c->waiting = waiting;
    c->sending = sending;
    c->since = ++order_;
    if (waiting) c->deadline = clock_.nowMs() + requestDeadlineMs_;
}

int ConnectionTable::count() const {
    std::lock_guard lock(mutex_);
    return int(connections_.size());
}

void ConnectionTable::sweep() {
    const std::int64_t now = clock_.nowMs();
    std::lock_guard lock(mutex_);
    for (Connection* c : connections_)
        if (c->waiting && c->fd >= 0 && now >= c->deadline) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->fd = -1;
        }
}

void ConnectionTable::startSweeper() {
    sweeping_ = true;
    sweeper_ = std::thread([this] {
        std::unique_lock lock(sweepMutex_);
        while (sweeping_) {
            sweepCv_.wait_for(lock, std::chrono::milliseconds(200));
            if (!sweeping_) break;
            lock.unlock();
            sweep();
            lock.lock();
        }
    });
}

void ConnectionTable::stopSweeper() {
    {
        std::lock_guard lock(sweepMutex_);
        sweeping_ = false;
    }
    sweepCv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}
