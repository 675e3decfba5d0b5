#include "line_server.h"

#include "errors.h"
#include "desk_line.h"
#include "vektools.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <deque>

namespace {

// Bytes taken from a socket at once: the read-ahead overshoots its bound by at most one piece.
constexpr qint64 kReadPiece = 1024;

QString peer_text(QTcpSocket* s) {
    QHostAddress peer = s->peerAddress();
    bool v4 = false;
    const quint32 a = peer.toIPv4Address(&v4);
    if (v4) peer = QHostAddress(a);
    return peer.toString();
}

} // namespace

struct DeskLineServer::Client {
    QTcpSocket* socket = nullptr;
    QString peer;
    quint64 id = 0; // unique to the connection
    LineFramer framer;
    std::deque<QString> lines; // read ahead, not yet handed on
    bool earned = false;       // has sent a line for a known desk
    bool closed = false;       // the peer closed: dropped once its last lines are handed on
    bool overlong = false;     // an overlong line: closed once the lines before it are handed on
    std::int64_t connectedAt = 0;
    double allowance = 0; // lines it may still send at once
    std::int64_t allowanceAt = 0;

    bool open() const { return !closed && !overlong; }
};

DeskLineServer::DeskLineServer(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), server_(new QTcpServer(this)), earnCheck_(clock) {
    connect(server_, &QTcpServer::newConnection, this, &DeskLineServer::accept);
    earnCheck_.setName(QStringLiteral("line server idle check"));
    earnCheck_.setInterval(1000);
    earnCheck_.onTimer = [this](Timer& t) { closeIdle(t); };
}

DeskLineServer::~DeskLineServer() {
    stop();
}

void DeskLineServer::start(quint16 port, int maxClients) {
    stop();
    maxClients_ = std::max(maxClients, 1);
    // The listen backlog follows the client limit.
    server_->setListenBacklogSize(maxClients_);
    if (!server_->listen(QHostAddress::Any, port)) {
        QString err = server_->errorString();
        if (server_->serverError() == QAbstractSocket::SocketAccessError && port < 1024)
            err += QStringLiteral(" (ports below 1024 need the right cap_net_bind_service: run the set-up "
                                  "with root rights, which grants it to tillmaster, or choose a port above 1023)");
        if (onStatus) onStatus(int(server_->serverError()), err);
        throw VekError(QStringLiteral("Could not open port %1: %2").arg(port).arg(err));
    }
}

void DeskLineServer::stop() {
    refusalTold_ = false;
    idleTold_ = false;
    earnCheck_.setEnabled(false);
    if (server_->isListening()) server_->close();
    const std::vector<std::unique_ptr<Client>> all = std::move(clients_);
    clients_.clear();
    for (const auto& c : all) {
        c->socket->disconnect(this);
        c->socket->abort();
        c->socket->deleteLater();
    }
}

bool DeskLineServer::active() const {
    return server_->isListening();
}
quint16 DeskLineServer::port() const {
    return server_->serverPort();
}

int DeskLineServer::clientCount() const {
    return int(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->open(); }));
}

int DeskLineServer::idleCount() const {
    return int(
        std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->open() && !c->earned; }));
}

void DeskLineServer::setLineRate(int burstLines, int linesPerSecond) {
    burstLines_ = std::max(burstLines, 1);
    linesPerSecond_ = std::max(linesPerSecond, 0);
}

bool DeskLineServer::alive(const Client* c) const {
    return std::any_of(clients_.begin(), clients_.end(), [c](const auto& own) { return own.get() == c; });
}

std::vector<DeskLineServer::Client*> DeskLineServer::snapshot() const {
    std::vector<Client*> all;
    all.reserve(clients_.size());
    for (const auto& c : clients_) all.push_back(c.get());
    return all;
}

void DeskLineServer::accept() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        if (clientCount() >= maxClients_) {
            // The place of the oldest connection that has sent no desk line goes to the new client.
            Client* idle = nullptr;
            for (const auto& c : clients_)
                if (c->open() && !c->earned && (!idle || c->connectedAt < idle->connectedAt)) idle = c.get();
            if (idle) {
                if (!idleTold_ && onLog)
                    onLog(QStringLiteral("line server: client limit %1 reached, %2 closed: no desk line since it "
                                         "connected")
                              .arg(maxClients_)
                              .arg(idle->peer));
                idleTold_ = true;
                dropClient(idle);
            } else {
                if (!refusalTold_ && onLog)
                    onLog(QStringLiteral("line server: client limit %1 reached, %2 refused")
                              .arg(maxClients_)
                              .arg(peer_text(s)));
                refusalTold_ = true;
                s->abort();
                s->deleteLater();
                continue;
            }
        }
        auto own = std::make_unique<Client>();
        Client* c = own.get();
        c->socket = s;
        c->peer = peer_text(s);
        c->id = ++nextConnection_;
        c->connectedAt = clock_.nowMs();
        c->allowance = burstLines_;
        c->allowanceAt = c->connectedAt;
        // Qt stops reading the socket when this much waits: the sender is held back by TCP.
        s->setReadBufferSize(kReadBufferBytes);
        clients_.push_back(std::move(own));
        earnCheck_.setEnabled(true);
        connect(s, &QTcpSocket::readyRead, this, [this, c] {
            pull(c);
            schedule();
        });
        connect(s, &QTcpSocket::disconnected, this, [this, c] {
            // Bytes that arrived with the close are still handed on; a line without LF is lost.
            if (!alive(c)) return;
            c->closed = true;
            pull(c);
            finishIfDone(c);
            schedule();
        });
    }
}

// Reads the socket's bytes into lines while fewer than kReadAheadLines wait.
void DeskLineServer::pull(Client* c) {
    if (!alive(c) || c->overlong) return;
    QTcpSocket* s = c->socket;
    while (int(c->lines.size()) < kReadAheadLines && s->bytesAvailable() > 0) {
        const QByteArray piece = s->read(kReadPiece);
        if (piece.isEmpty()) break;
        QStringList got;
        const bool ok = c->framer.feed(piece.constData(), piece.size(), got);
        for (QString& line : got) c->lines.push_back(std::move(line));
        if (!ok) {
            c->overlong = true;
            return;
        }
    }
}

void DeskLineServer::schedule() {
    if (serveQueued_) return;
    const bool waiting =
        std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return !c->lines.empty(); });
    if (!waiting) return;
    serveQueued_ = true;
    QMetaObject::invokeMethod(this, &DeskLineServer::serve, Qt::QueuedConnection);
}

// One turn: up to kLinesPerTurn lines of each connection in turn; the next turn is queued behind
// whatever else waits for the event loop.
void DeskLineServer::serve() {
    serveQueued_ = false;
    // A handler that runs the event loop does not start a turn inside this one; the lines wait.
    if (serving_) return;
    serving_ = true;
    for (Client* c : snapshot()) {
        for (int k = 0; k < kLinesPerTurn && alive(c); ++k) {
            if (c->lines.empty()) pull(c);
            if (c->lines.empty()) break;
            const QString line = std::move(c->lines.front());
            c->lines.pop_front();
            if (!handOn(c, line)) break;
        }
        if (!alive(c)) continue;
        pull(c);
        finishIfDone(c);
    }
    serving_ = false;
    schedule();
}

// False when the client is gone afterwards.
bool DeskLineServer::handOn(Client* c, const QString& line) {
    if (linesPerSecond_ > 0) {
        const std::int64_t now = clock_.nowMs();
        c->allowance = std::min<double>(burstLines_, c->allowance + double(now - c->allowanceAt) * linesPerSecond_ / 1000.0);
        c->allowanceAt = now;
        if (c->allowance < 1) {
            if (onLog)
                onLog(QStringLiteral("line server: %1 sent more than %2 lines at once (%3 a second at most), closed")
                          .arg(c->peer)
                          .arg(burstLines_)
                          .arg(linesPerSecond_));
            dropClient(c);
            return false;
        }
        c->allowance -= 1;
    }
    if (!c->earned && !is_blank(line) && (!namesDesk || namesDesk(line))) {
        c->earned = true;
        idleTold_ = false; // the next idle connection closed is told again
    }
    if (onLine) {
        source_ = {c->id, c->peer};
        onLine(line);
        source_ = {};
    }
    // The handler may have stopped the server, which frees every client.
    return alive(c);
}

// A closed connection, or one whose line was overlong, goes once its last lines are handed on.
void DeskLineServer::finishIfDone(Client* c) {
    if (!alive(c) || c->open() || !c->lines.empty()) return;
    if (c->closed && !c->overlong && c->socket->bytesAvailable() > 0) return;
    dropClient(c);
}

void DeskLineServer::closeIdle(Timer& t) {
    const std::int64_t now = clock_.nowMs();
    bool waiting = false;
    for (Client* c : snapshot()) {
        if (!alive(c) || c->earned || !c->open()) continue;
        if (now - c->connectedAt < kEarnMs) {
            waiting = true;
            continue;
        }
        if (!idleTold_ && onLog)
            onLog(QStringLiteral("line server: %1 sent no desk line within %2 s, closed").arg(c->peer).arg(kEarnMs / 1000));
        idleTold_ = true;
        dropClient(c);
    }
    if (!waiting) t.setEnabled(false);
}

void DeskLineServer::dropClient(Client* c) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [c](const auto& own) { return own.get() == c; });
    if (it == clients_.end()) return;
    const std::unique_ptr<Client> gone = std::move(*it);
    clients_.erase(it);
    refusalTold_ = false; // the next stretch at the limit is told again
    gone->socket->disconnect(this);
    gone->socket->abort();
    gone->socket->deleteLater();
}
