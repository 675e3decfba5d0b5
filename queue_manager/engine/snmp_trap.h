// SNMP version 1 traps of the desks' I/O modules: one datagram decoded with net-snmp into a plain Trap.
// No MIB is loaded, no configuration file is read and nothing is persisted.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

struct TrapBinding {
    QString oid;   // dotted, e.g. "1.3.6.1.4.1.17095.3.2.0"
    QString value; // INTEGER signed, Counter/Gauge/TimeTicks/Counter64 unsigned, IpAddress and OID
                   // dotted, OCTET STRING in the locale's 8-bit encoding, anything else empty
    int type = 0;  // the ASN.1 type number of the value
};

struct Trap {
    QString agent_address; // the Trap-PDU's agent address, dotted decimal
    QByteArray community;
    QString enterprise; // dotted
    int generic_trap = 0;
    int specific_trap = 0;
    QList<TrapBinding> bindings;
};

enum class TrapVerdict {
    Kept,           // a v1 Trap-PDU with the receiver's community
    OtherVersion,   // v2c, v3 or any version but 1
    OtherPdu,       // a v1 message that is not a Trap-PDU
    OtherCommunity, // a v1 Trap-PDU with another community
    Undecodable,    // not a complete SNMP message
    OtherAgent,     // a kept trap whose agent address names no desk's module (TrapInbox::wanted)
};

// Decodes one datagram; out is filled only for Kept. community is compared byte for byte.
TrapVerdict decode_trap(const QByteArray& datagram, const QByteArray& community, Trap* out);

// The community as the datagram carries it: the setting's text in the locale's 8-bit encoding.
QByteArray community_bytes(const QString& setting);

// A value as one log line holds it: control characters become "?".
QString loggable_value(const QString& value);

// Sets net-snmp's library switches (no configuration, no persistent state, no log output) once.
void snmp_library_init();

// Decoded datagrams as the receiver keeps them: kept traps wait in arrival order, at most capacity of
// them and at most perAgent of one agent address, so that one agent cannot fill it for the others;
// every other datagram is dropped at once and only counted.
class TrapInbox {
public:
    explicit TrapInbox(qsizetype capacity = 64, qsizetype perAgent = 8)
        : capacity_(capacity), per_agent_(perAgent) {}

    QByteArray community; // the receiver's community, as community_bytes gives it
    // Whether a trap's agent address is one the receiver serves; unset: every agent.
    std::function<bool(const QString& agentAddress)> wanted;

    struct Counts {
        quint64 received = 0; // every datagram offered
        quint64 kept = 0;
        quint64 dropped = 0;  // not a v1 trap with the community, undecodable, or for no desk
        quint64 foreign = 0;  // of dropped: traps whose agent is no desk's
        quint64 overflow = 0; // traps dropped because the queue, or its agent's share, was full
    };

    // Decodes one datagram and keeps or drops it; returns the verdict.
    TrapVerdict offer(const QByteArray& datagram);
    // The oldest waiting trap; false when none waits.
    bool take(Trap* out);
    void clear() { waiting_.clear(); }
    qsizetype waiting() const { return waiting_.size(); }
    bool full() const { return waiting_.size() >= capacity_; }
    const Counts& counts() const { return counts_; }

private:
    qsizetype capacity_;
    qsizetype per_agent_;
    QList<Trap> waiting_;
    Counts counts_;
};

// The host of a status address ("http://" + controls + "/status.xml"), lower case; empty for none.
QString status_host(const QString& statusAddress);
// A trap's agent address names the desk's module when it equals the host of the status address.
bool agent_matches(const QString& agentAddress, const QString& statusAddress);
