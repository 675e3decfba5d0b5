// Stand-in for a desk's network I/O module: POST /status.xml answers the input state, and every
// relay request ("?r1=1", "?r1=0") is recorded with its arrival time.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IoModuleStandIn {
public:
    struct Request {
        std::string target;                       // path and query as sent, e.g. "/status.xml?r1=1"
        std::chrono::steady_clock::time_point at; // arrival time
    };

    IoModuleStandIn();
    ~IoModuleStandIn();
    IoModuleStandIn(const IoModuleStandIn&) = delete;
    IoModuleStandIn& operator=(const IoModuleStandIn&) = delete;

    // Listens on host:port (port 0 picks a free one); returns the port, 0 on failure.
    int start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    int port() const { return port_; }
    // "host:port" as a position's "controls" holds it.
    QString address() const;

    void set_alarm(const std::string& value);
    // Delays every answer (a module that answers slowly).
    void set_reply_delay(std::chrono::milliseconds d);

    std::vector<Request> requests() const;
    // The relay requests only ("?r1=1" and "?r1=0" as their query).
    std::vector<Request> relay_requests() const;
    void clear();

    // Called for every request, on the server's thread.
    std::function<void(const Request&)> onRequest;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    int port_ = 0;
};
