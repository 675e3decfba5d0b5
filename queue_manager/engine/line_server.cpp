#include "line_server.h"

#include "errors.h"
#include "line_framer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

namespace {

// An IPv4 peer of the dual-stack listener, shown as IPv4.
QString peer_text(const QTcpSocket* s) {
    QHostAddress peer = s->peerAddress();
    bool v4 = false;
    const quint32 a = peer.toIPv4Address(&v4);
    if (v4) peer = QHostAddress(a);
    return peer.toString();
}

} // namespace

struct DeskLineServer::Client {
    QTcpSocket* socket = nullptr;
    LineFramer framer;
    quint64 id = 0;
    QString peer;
};

DeskLineServer::DeskLineServer(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &DeskLineServer::accept);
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
    if (server_->isListening()) server_->close();
    const auto all = clients_;
    clients_.clear();
    for (Client* c : all) {
        c->socket->disconnect(this);
        c->socket->abort();
        c->socket->deleteLater();
        delete c;
    }
}

bool DeskLineServer::active() const {
    return server_->isListening();
}
quint16 DeskLineServer::port() const {
    return server_->serverPort();
}

void DeskLineServer::accept() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        if (int(clients_.size()) >= maxClients_) {
            if (!refusalTold_ && onLog)
                onLog(QStringLiteral("line server: client limit %1 reached, %2 refused")
                          .arg(maxClients_)
                          .arg(peer_text(s)));
            refusalTold_ = true;
            s->abort();
            s->deleteLater();
            continue;
        }
        auto* c = new Client;
        c->socket = s;
        c->id = ++nextConnection_;
        c->peer = peer_text(s);
        clients_.push_back(c);
        connect(s, &QTcpSocket::readyRead, this, [this, c] { readClient(c); });
        connect(s, &QTcpSocket::disconnected, this, [this, c] {
            // Bytes that arrived with the close are still read; a line without LF is lost.
            readClient(c);
            dropClient(c);
        });
    }
}

void DeskLineServer::readClient(Client* c) {
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
    QPointer<QTcpSocket> s = c->socket;
    while (s && s->bytesAvailable() > 0) {
        const QByteArray chunk = s->read(64 * 1024);
        if (chunk.isEmpty()) break;
        QStringList lines;
        const bool ok = c->framer.feed(chunk.constData(), chunk.size(), lines);
        for (const QString& line : std::as_const(lines)) {
            if (onLine) {
                source_ = {c->id, c->peer};
                onLine(line);
                source_ = {};
            }
            // The handler may have stopped the server, which frees every client.
            if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
        }
        if (!ok) {
            dropClient(c);
            return;
        }
    }
}

void DeskLineServer::dropClient(Client* c) {
    auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it == clients_.end()) return;
    clients_.erase(it);
    refusalTold_ = false; // the next stretch at the limit is told again
    c->socket->disconnect(this);
    c->socket->abort();
    c->socket->deleteLater();
    delete c;
}
