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

    // Every datagram is decoded as it is read: kept traps wait here until they are handed to onTrap,
    // anything else (junk, another community, an agent that inbox.wanted refuses) is dropped and
    // counted. The socket is always read, so that a flood cannot leave later traps in its buffer; a
    // kept trap beyond the inbox's bounds is dropped. close() empties it.
    TrapInbox inbox;

    // The oldest kept trap, as TrapInbox::take.
    bool take(Trap* out);

    // Each kept trap in arrival order, on the thread that bound the socket, soon after it was read:
    // at most kPerTurn in one turn of the event loop, the rest in the following turns.
    std::function<void(const Trap& trap)> onTrap;
    // While it returns false, kept traps wait in the inbox (deliver() hands them over later).
    std::function<bool()> ready;
    // Hands waiting traps to onTrap, at most kPerTurn; another turn is asked for when more wait.
    void deliver();

    // Every received datagram with its sender, on the thread that bound the socket.
    std::function<void(const QByteArray& datagram, const QHostAddress& sender)> onDatagram;

private:
    static constexpr int kBatch = 64;  // datagrams read before other events get their turn
    static constexpr int kPerTurn = 8; // kept traps carried out before other events get their turn
    void readPending();
    void post_deliver();
    QUdpSocket* socket_ = nullptr;
    bool deliver_posted_ = false;
    bool delivering_ = false;
};
