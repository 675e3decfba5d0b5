#include "line_sender.h"

#include "desk_line.h"

#include <QTcpSocket>
#include <poll.h>

SwitchLineSender::SwitchLineSender(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), bound_(std::make_unique<Timer>(clock)) {
    bound_->setInterval(kConnectTimeoutMs);
    bound_->onTimer = [this](Timer& t) {
        t.setEnabled(false);
        attemptFailed();
    };
}

SwitchLineSender::~SwitchLineSender() {
    bound_->setEnabled(false);
    pending_.clear();
    dropSocket();
}

void SwitchLineSender::setServer(const QString& host, int port, bool portValid) {
    host_ = host;
    port_ = port;
    portValid_ = portValid && port >= 1 && port <= 65535;
}

bool SwitchLineSender::connected() const {
    return socket_ && pending_.empty() && socket_->state() == QAbstractSocket::ConnectedState;
}

void SwitchLineSender::send(const QString& line, Done done) {
    QByteArray bytes = encode_desk_line(line);
    if (!pending_.empty()) {
        pending_.push_back({std::move(bytes), std::move(done)});
        return;
    }
    if (connected() && !peerClosed() && writeNow(bytes)) {
        if (done) done(true);
        return;
    }
    // The write failed: connect afresh and write once more.
    dropSocket();
    if (!portValid_ || host_.isEmpty()) {
        ++attempts_;
        if (done) done(false);
        return;
    }
    pending_.push_back({std::move(bytes), std::move(done)});
    startAttempt();
}

void SwitchLineSender::close() {
    attemptFailed();
}

bool SwitchLineSender::writeNow(const QByteArray& bytes) {
    // A failing write may report the error at once, which drops the socket.
    QTcpSocket* s = socket_;
    if (s->write(bytes) != bytes.size() || socket_ != s) return false;
    s->flush();
    return socket_ == s && s->state() == QAbstractSocket::ConnectedState;
}

// The server never writes, so a readable socket means it has closed (or reset) the connection, or
// that the peer is no line server, even when the event loop has not told the socket yet.
bool SwitchLineSender::peerClosed() const {
    const auto fd = socket_->socketDescriptor();
    if (fd < 0) return true;
    pollfd p{int(fd), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 || socket_->bytesAvailable() > 0;
}

void SwitchLineSender::startAttempt() {
    ++attempts_;
    socket_ = new QTcpSocket(this);
    QTcpSocket* s = socket_;
    // Nothing is kept of what a peer sends.
    s->setReadBufferSize(kReadBufferBytes);
    connect(s, &QTcpSocket::connected, this, [this, s] {
        if (s == socket_) attemptConnected();
    });
    connect(s, &QTcpSocket::errorOccurred, this, [this, s] {
        if (s != socket_) return;
        if (!pending_.empty())
            attemptFailed();
        else
            dropSocket();
    });
    // A byte from the peer: it is no line server. The connection is dropped, the next line connects anew.
    connect(s, &QTcpSocket::readyRead, this, [this, s] {
        if (s != socket_) return;
        if (!pending_.empty())
            attemptFailed();
        else
            dropSocket();
    });
    // The server closed the connection: the next line connects anew.
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
        if (s != socket_) return;
        if (!pending_.empty())
            attemptFailed();
        else
            dropSocket();
    });
    bound_->setEnabled(false);
    bound_->setEnabled(true);
    s->connectToHost(host_, quint16(port_));
}

void SwitchLineSender::attemptConnected() {
    bound_->setEnabled(false);
    // Lines may be added by a done handler; they are written in turn on the open connection.
    while (!pending_.empty()) {
        Pending p = std::move(pending_.front());
        pending_.erase(pending_.begin());
        const bool ok = socket_ && socket_->state() == QAbstractSocket::ConnectedState && writeNow(p.bytes);
        if (!ok) {
            // Connected but not writable: this line and the ones behind it go with the attempt.
            if (p.done) p.done(false);
            attemptFailed();
            return;
        }
        if (p.done) p.done(true);
    }
}

void SwitchLineSender::attemptFailed() {
    bound_->setEnabled(false);
    dropSocket();
    auto dropped = std::move(pending_);
    pending_.clear();
    for (auto& p : dropped)
        if (p.done) p.done(false);
}

void SwitchLineSender::dropSocket() {
    if (!socket_) return;
    QTcpSocket* s = socket_;
    socket_ = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}
