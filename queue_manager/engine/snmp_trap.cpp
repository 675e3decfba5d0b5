/*
 * Turns SNMP version 1 trap datagrams into plain Trap values with net-snmp, queues them in a
 * TrapInbox and matches their agent addresses to the desks' status addresses. decode_trap reads
 * only the version field first, so any other version is turned away before a full parse. It then
 * parses into a PDU that PduGuard frees on every return, checks the command and the community, and
 * turns each binding into text through dotted and value_text. TrapInbox::offer runs decode_trap,
 * then the wanted filter, then the queue limits, and take hands the kept traps out oldest first.
 * The first decode calls snmp_library_init, so the library switches are set before any session is
 * made.
 */
#include "snmp_trap.h"

#include <QStringConverter>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QUrl>
#include <mutex>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

QString dotted(const oid* name, size_t length) {
    QString text;
    // The reserve is only a first guess at the size; for example the arcs {1,3,6} become "1.3.6".
    text.reserve(int(length) * 3);
    for (size_t i = 0; i < length; ++i) {
        if (i) text += QLatin1Char('.');
        text += QString::number(qulonglong(name[i]));
    }
    return text;
}

QString eight_bit(const u_char* bytes, size_t length) {
    // The same System converter as community_bytes, so a community read here and one written there
    // agree byte for byte.
    QStringDecoder decode(QStringConverter::System);
    return decode(QByteArrayView(reinterpret_cast<const char*>(bytes), qsizetype(length)));
}

QString value_text(const netsnmp_variable_list& v) {
    switch (v.type) {
    case ASN_INTEGER:
        return v.val.integer ? QString::number(qlonglong(*v.val.integer)) : QString();
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        // Masked to 32 bits so that the unsigned 32-bit value prints as itself even when the wider
        // field holds more.
        return v.val.integer ? QString::number(qulonglong(*v.val.integer) & 0xffffffffULL) : QString();
    case ASN_IPADDRESS:
        if (v.val.string && v.val_len == 4)
            return QStringLiteral("%1.%2.%3.%4")
                .arg(v.val.string[0])
                .arg(v.val.string[1])
                .arg(v.val.string[2])
                .arg(v.val.string[3]);
        return QString();
    case ASN_OCTET_STR:
        return v.val.string ? eight_bit(v.val.string, v.val_len) : QString();
    case ASN_OBJECT_ID:
        // val_len counts bytes, so it is divided by sizeof(oid) to get the number of arcs.
        return v.val.objid ? dotted(v.val.objid, v.val_len / sizeof(oid)) : QString();
    case ASN_COUNTER64:
        if (!v.val.counter64) return QString();
        // The high word fills the upper 32 bits; for example high 1 and low 5 give 4294967301.
        return QString::number((qulonglong(v.val.counter64->high) << 32) | (v.val.counter64->low & 0xffffffffUL));
    default:
        return QString();
    }
}

// The message's version field, read with net-snmp's BER routines; -1 when it cannot be read.
long message_version(u_char* data, size_t length) {
    u_char type = 0;
    size_t left = length;
    // Reads the header of the outer SEQUENCE; left then covers only its contents, where the
    // version INTEGER comes first.
    u_char* p = asn_parse_sequence(data, &left, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "version");
    if (!p) return -1;
    long version = -1;
    if (!asn_parse_int(p, &left, &type, &version, sizeof(version)) || type != ASN_INTEGER) return -1;
    return version;
}

struct PduGuard {
    netsnmp_pdu* pdu;
    ~PduGuard() {
        if (pdu) snmp_free_pdu(pdu);
    }
};

} // namespace

void snmp_library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        // Parse errors are the sender's; the library must not write them to stderr.
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        netsnmp_session s;
        snmp_sess_init(&s); // the library's own one-time set-up; reads no file
    });
}

QByteArray community_bytes(const QString& setting) {
    QStringEncoder encode(QStringConverter::System);
    return encode(setting);
}

QString loggable_value(const QString& value) {
    QString text = value;
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QLatin1Char('?');
    return text;
}

TrapVerdict decode_trap(const QByteArray& datagram, const QByteArray& community, Trap* out) {
    snmp_library_init();
    // net-snmp parses in place without writing, but takes a non-const pointer; work on a copy.
    std::vector<u_char> bytes(datagram.begin(), datagram.end());
    // An empty datagram cannot be parsed and is rejected before net-snmp sees it.
    if (bytes.empty()) return TrapVerdict::Undecodable;
    const long version = message_version(bytes.data(), bytes.size());
    if (version < 0) return TrapVerdict::Undecodable;
    // Because this check comes before snmp_parse with a v1 session, v2c and v3 messages give
    // OtherVersion rather than Undecodable.
    if (version != SNMP_VERSION_1) return TrapVerdict::OtherVersion;

    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    PduGuard guard{snmp_pdu_create(0)};
    if (!guard.pdu) return TrapVerdict::Undecodable;
    if (snmp_parse(nullptr, &session, guard.pdu, bytes.data(), bytes.size()) != 0)
        return TrapVerdict::Undecodable;
    netsnmp_pdu* pdu = guard.pdu;
    if (pdu->version != SNMP_VERSION_1) return TrapVerdict::OtherVersion;
    if (pdu->command != SNMP_MSG_TRAP) return TrapVerdict::OtherPdu;
    const QByteArray got(reinterpret_cast<const char*>(pdu->community), qsizetype(pdu->community_len));
    // The length is part of the comparison, so a community that is only a prefix of the expected
    // one does not match.
    if (got != community) return TrapVerdict::OtherCommunity;

    if (out) {
        Trap t;
        // The four address bytes of the v1 Trap-PDU, written as dotted decimal.
        t.agent_address = QStringLiteral("%1.%2.%3.%4")
                              .arg(pdu->agent_addr[0])
                              .arg(pdu->agent_addr[1])
                              .arg(pdu->agent_addr[2])
                              .arg(pdu->agent_addr[3]);
        t.community = got;
        if (pdu->enterprise) t.enterprise = dotted(pdu->enterprise, pdu->enterprise_length);
        t.generic_trap = int(pdu->trap_type);
        t.specific_trap = int(pdu->specific_type);
        for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
            t.bindings.append({dotted(v->name, v->name_length), value_text(*v), int(v->type)});
        *out = std::move(t);
    }
    return TrapVerdict::Kept;
}

TrapVerdict TrapInbox::offer(const QByteArray& datagram) {
    ++counts_.received;
    Trap t;
    const TrapVerdict v = decode_trap(datagram, community, &t);
    if (v != TrapVerdict::Kept) {
        ++counts_.dropped;
        return v;
    }
    // The agent filter runs before the queue limits, so a trap for no desk never takes up room in
    // the queue.
    if (wanted && !wanted(t.agent_address)) {
        ++counts_.dropped;
        ++counts_.foreign;
        return TrapVerdict::OtherAgent;
    }
    qsizetype same = 0;
    for (const Trap& w : waiting_) same += w.agent_address == t.agent_address;
    // A trap turned away here keeps the verdict Kept but is counted only as overflow, not as
    // dropped.
    if (waiting_.size() >= capacity_ || same >= per_agent_) {
        ++counts_.overflow;
        return v;
    }
    ++counts_.kept;
    waiting_.append(std::move(t));
    return v;
}

bool TrapInbox::take(Trap* out) {
    if (waiting_.isEmpty()) return false;
    Trap t = waiting_.takeFirst();
    if (out) *out = std::move(t);
    return true;
}

QString status_host(const QString& statusAddress) {
    if (statusAddress.isEmpty()) return QString();
    const QUrl url(statusAddress);
    // An address that does not parse as a URL gives an empty host, which agent_matches treats as
    // no match.
    return url.isValid() ? url.host().toLower() : QString();
}

bool agent_matches(const QString& agentAddress, const QString& statusAddress) {
    if (agentAddress.isEmpty()) return false;
    const QString host = status_host(statusAddress);
    return !host.isEmpty() && host == agentAddress.toLower();
}
