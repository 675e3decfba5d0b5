// Stand-in for a desk's network I/O module: POST /status.xml answers the input state, and every
// relay request ("?r1=1", "?r1=0") is recorded with its arrival time. With traps on, it sends SNMP v1
// traps (built with net-snmp) for an input change and for its call button.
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

    // Trap sending: to target_host:target_port, from the module's host, which is also the agent address.
    struct TrapSettings {
        std::string target_host = "127.0.0.1";
        int target_port = 162;
        std::string community = "public";
        std::string input_oid = "1.3.6.1.4.1.17095.3.2.0"; // value: the input ("0" = desk on)
        std::string call_oid = "1.3.6.1.4.1.17095.3.3.0";  // value: 1
    };
    // Switches traps on; set_alarm then sends the input trap whenever the input changes.
    void set_traps(const TrapSettings& settings);
    // Sends one trap now; false when traps are off or it could not be sent.
    bool send_input_trap();
    bool send_call_trap();
    // One v1 trap datagram (enterprise-specific, one INTEGER binding); empty when it cannot be built.
    static std::string build_trap(const std::string& community, const std::string& agent, const std::string& oid,
                                  long value);

    std::vector<Request> requests() const;
    // The relay requests only ("?r1=1" and "?r1=0" as their query).
    std::vector<Request> relay_requests() const;
    void clear();

    // Called for every request, on the server's thread.
    std::function<void(const Request&)> onRequest;

private:
    bool send_trap(const std::string& oid, long value);
    struct Impl;
    std::unique_ptr<Impl> d;
    int port_ = 0;
};
