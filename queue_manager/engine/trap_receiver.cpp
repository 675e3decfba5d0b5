#include "trap_receiver.h"

#include "errors.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

TrapReceiver::TrapReceiver(QObject* parent) : QObject(parent) {}

TrapReceiver::~TrapReceiver() {
    close();
}

void TrapReceiver::bind(quint16 port) {
    close();
    auto* socket = new QUdpSocket(this);
    if (!socket->bind(QHostAddress::Any, port)) {
        const QString why = socket->errorString();
        const bool denied = socket->error() == QAbstractSocket::SocketAccessError;
        delete socket;
        QString text = QStringLiteral("The SNMP trap port %1 cannot be opened: %2").arg(port).arg(why);
        if (denied && port < 1024)
            text += QStringLiteral(" (a port below 1024 needs the right to bind it: "
                                   "setcap cap_net_bind_service=+ep on the program)");
        throw VekError(text);
    }
    socket_ = socket;
    connect(socket_, &QUdpSocket::readyRead, this, &TrapReceiver::readPending);
}

void TrapReceiver::close() {
    inbox.clear();
    if (!socket_) return;
    socket_->disconnect(this);
    socket_->close();
    socket_->deleteLater();
    socket_ = nullptr;
}

bool TrapReceiver::active() const {
    return socket_ != nullptr;
}

quint16 TrapReceiver::port() const {
    return socket_ ? socket_->localPort() : 0;
}

bool TrapReceiver::take(Trap* out) {
    return inbox.take(out);
}

void TrapReceiver::readPending() {
    // A bounded batch: the socket signals again while datagrams wait, after the other events waiting
    // meanwhile, so a flood never holds the main thread. The inbox drops what exceeds its bounds, so
    // the socket's buffer never stays full behind it.
    for (int n = 0; n < kBatch && socket_ && socket_->hasPendingDatagrams(); ++n) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        inbox.offer(d.data());
        if (onDatagram) onDatagram(d.data(), d.senderAddress());
    }
    deliver();
}

void TrapReceiver::deliver() {
    if (!onTrap || (ready && !ready())) return;
    // A trap's handler that runs events (a wait of its own) must not carry out a later trap first.
    if (delivering_) {
        post_deliver();
        return;
    }
    delivering_ = true;
    Trap t;
    for (int n = 0; n < kPerTurn && inbox.take(&t); ++n) onTrap(t);
    delivering_ = false;
    if (inbox.waiting() > 0) post_deliver();
}

void TrapReceiver::post_deliver() {
    if (deliver_posted_) return;
    deliver_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            deliver_posted_ = false;
            deliver();
        },
        Qt::QueuedConnection);
}
