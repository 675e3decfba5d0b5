/*
 * Passes lines from any thread to one worker thread through a mutex-guarded deque; send and
 * disconnect only enqueue and wake the worker. run pops one entry at a time and sends it without
 * holding the lock. It then counts the entry as written or dropped and signals idle_ when the
 * queue is empty, which is what flush waits for. The non-blocking socket is opened lazily by
 * ensureConnected, which asks the Address callback for host and port on each connect. A null entry
 * closes the socket instead of sending anything.
 */
#include "line_sender.h"

#include "desk_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CameraLineSender::CameraLineSender(Address address, int connectTimeoutMs)
    : address_(std::move(address)), timeoutMs_(connectTimeoutMs), thread_([this] { run(); }) {}

CameraLineSender::~CameraLineSender() {
    {
        std::lock_guard lock(m_);
        quit_ = true;
    }
    cv_.notify_all();
    // Joining before closeSocket ensures the worker no longer uses fd_; lines still queued are
    // never sent.
    thread_.join();
    closeSocket();
}

void CameraLineSender::send(const QString& text) {
    {
        std::lock_guard lock(m_);
        // A null text would be read as a disconnect request, so it is queued as an empty line
        // instead.
        queue_.push_back(text.isNull() ? QStringLiteral("") : text);
    }
    cv_.notify_all();
}

void CameraLineSender::disconnect() {
    {
        std::lock_guard lock(m_);
        queue_.push_back(QString());
    }
    cv_.notify_all();
}

void CameraLineSender::flush() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

int CameraLineSender::written() const {
    std::lock_guard lock(m_);
    return written_;
}

int CameraLineSender::dropped() const {
    std::lock_guard lock(m_);
    return dropped_;
}

void CameraLineSender::closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool CameraLineSender::ensureConnected() {
    if (fd_ >= 0) {
        // The line server sends nothing back: a readable socket means the peer has closed (or sent
        // something to be ignored); a write into a closed peer would be lost silently.
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) {
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                closeSocket();
            } else if (p.revents & POLLIN) {
                char buf[512];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                // recv returning 0 is an orderly close by the peer; EAGAIN only means there is
                // nothing more to read.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closeSocket();
            }
        }
        if (fd_ >= 0) return true;
    }
    QString host, port;
    address_(host, port);
    bool ok = false;
    const int portNo = port.trimmed().toInt(&ok);
    // A port that is not a number, or is out of range, fails the connect, so the line is counted
    // as dropped.
    if (!ok || portNo < 0 || portNo > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const QByteArray h = host.trimmed().toUtf8();
    // An empty host falls back to the IPv4 loopback address.
    if (::getaddrinfo(h.isEmpty() ? "127.0.0.1" : h.constData(), QByteArray::number(portNo).constData(), &hints,
                      &res) != 0)
        return false;
    // Tries each resolved address until one connects. For a non-blocking connect still in
    // progress, it waits up to timeoutMs_ for writability and then reads SO_ERROR to learn the
    // outcome.
    for (addrinfo* ai = res; ai && fd_ < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs_) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
            } else {
                rc = -1;
            }
        }
        if (rc == 0) {
            fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(res);
    return fd_ >= 0;
}

void CameraLineSender::run() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        const QString line = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        bool sent = false;
        if (line.isNull()) {
            closeSocket();
            sent = true;
        } else if (ensureConnected()) {
            const QByteArray bytes = encode_desk_line(line);
            qsizetype off = 0;
            while (off < bytes.size()) {
                const ssize_t n = ::send(fd_, bytes.constData() + off, size_t(bytes.size() - off), MSG_NOSIGNAL);
                if (n > 0) {
                    off += n;
                    continue;
                }
                // A full send buffer is waited on for up to timeoutMs_. A timeout or any other
                // error stops the loop, and a partly written line closes the socket.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p{fd_, POLLOUT, 0};
                    if (::poll(&p, 1, timeoutMs_) == 1) continue;
                }
                break;
            }
            sent = off == bytes.size();
            if (!sent) closeSocket();
        }
        lock.lock();
        // Disconnect requests are counted in neither total.
        if (!line.isNull()) (sent ? written_ : dropped_)++;
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}
