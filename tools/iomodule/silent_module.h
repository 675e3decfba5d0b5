// A module that accepts connections and never answers: every request to it waits until the client
// gives up. Listens on 127.0.0.1 with a free port; the connections stay open until destruction.
// With answered > 0 the first that many requests get a status reply (input "0"), so that a service
// start gets past the module before it falls silent.
#pragma once

#include <QString>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class SilentModule {
public:
    explicit SilentModule(int answered = 0) : answered_(answered) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!quit_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    held_.push_back(fd);
                    if (accepted_++ < answered_) answer(fd);
                }
            }
        });
    }
    ~SilentModule() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    SilentModule(const SilentModule&) = delete;
    SilentModule& operator=(const SilentModule&) = delete;

    int port() const { return port_; }
    // "host:port" as a position's "controls" holds it.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    int accepted() const { return accepted_; }

private:
    // Reads the request head (a POST with an empty body) and replies.
    static void answer(int fd) {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, size_t(n));
        }
        static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 24\r\n"
                                    "Connection: close\r\n\r\n<In1_alarm>0</In1_alarm>";
        [[maybe_unused]] ssize_t w = ::write(fd, reply, sizeof reply - 1);
    }

    const int answered_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};
