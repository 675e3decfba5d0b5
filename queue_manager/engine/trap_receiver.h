// The SNMP trap receiver of the I/O modules: a UDP socket bound on all local addresses.
#pragma once

#include "snmp_trap.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <functional>

class QUdpSocket;

class TrapReceiver : public QObject {
    Q_OBJECT
public:
    explicit TrapReceiver(QObject* parent = nullptr);
    ~TrapReceiver() override;

    // Binds the port on all local addresses (IPv4 and IPv6); a bound receiver is closed first.
    // Raises VekError naming the port when it cannot be bound.
    void bind(quint16 port);
    // Closes the socket; datagrams not yet read are dropped.
    void close();
    bool active() const;
    quint16 port() const;

    // Every datagram is decoded as it is read: kept traps wait here, anything else is dropped and
    // counted. While it is full the socket is not read, so later datagrams wait in the socket's
    // buffer, in order. close() empties it.
    TrapInbox inbox;

    // The oldest kept trap, as TrapInbox::take; the room it leaves is filled from the socket at once.
    bool take(Trap* out);

    // Every received datagram with its sender, on the thread that bound the socket.
    std::function<void(const QByteArray& datagram, const QHostAddress& sender)> onDatagram;

private:
    static constexpr int kBatch = 64; // datagrams read before other events get their turn
    void readPending();
    QUdpSocket* socket_ = nullptr;
};
