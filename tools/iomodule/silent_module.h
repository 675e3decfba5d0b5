// A module that accepts connections and never answers: every request to it waits until the client
// gives up. Listens on 127.0.0.1 with a free port; the connections stay open until destruction.
#pragma once

#include <QString>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class SilentModule {
public:
    SilentModule() {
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
                    ++accepted_;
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
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};
