/*
 * Emulates the module with an httplib server on its own thread and, once traps are set, SNMP v1
 * traps built by net-snmp and sent over UDP. start binds and runs the server loop on a thread, and
 * stop stops and joins it. The /status.xml handler logs each request and copies alarm and delay
 * under the shared mutex, then calls onRequest, sleeps and answers XML carrying the alarm as
 * In1_alarm. set_alarm, send_input_trap and send_call_trap reach send_trap, which builds the
 * datagram with build_trap.
 */
#include "iomodule_standin.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// m guards alarm, delay, log, traps and trapsOn, which the server thread and callers both use.
struct IoModuleStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex m;
    std::string alarm = "0";
    std::chrono::milliseconds delay{0};
    std::vector<Request> log;
    std::string host;
    TrapSettings traps;
    bool trapsOn = false;
};

IoModuleStandIn::IoModuleStandIn() : d(std::make_unique<Impl>()) {
    // Only POST is routed; the lock is released before onRequest and the sleep, so a slow reply
    // does not block set_alarm or requests.
    d->server.Post("/status.xml", [this](const httplib::Request& req, httplib::Response& res) {
        Request r{req.target, std::chrono::steady_clock::now()};
        std::string alarm;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(d->m);
            d->log.push_back(r);
            alarm = d->alarm;
            delay = d->delay;
        }
        if (onRequest) onRequest(r);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<response>\r\n<In1_alarm>" + alarm +
                            "</In1_alarm>\r\n<Relay1>0</Relay1>\r\n</response>\r\n",
                        "text/xml");
    });
}

IoModuleStandIn::~IoModuleStandIn() {
    stop();
}

int IoModuleStandIn::start(const std::string& host, int port) {
    d->host = host;
    if (port == 0)
        port_ = d->server.bind_to_any_port(host);
    else
        port_ = d->server.bind_to_port(host, port) ? port : 0;
    if (port_ <= 0) {
        port_ = 0;
        return 0;
    }
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // A stop before the server loop runs would be lost and the join would hang: wait for the loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!d->server.is_running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void IoModuleStandIn::stop() {
    // The thread is joinable only after a successful start, so stop without start, or a second
    // stop from the destructor, does nothing.
    if (d->thread.joinable()) {
        d->server.stop();
        d->thread.join();
    }
}

QString IoModuleStandIn::address() const {
    return QString::fromStdString(d->host) + QLatin1Char(':') + QString::number(port_);
}

void IoModuleStandIn::set_alarm(const std::string& value) {
    bool changed;
    {
        std::lock_guard lock(d->m);
        // Traps on and a real change are both needed: with alarm "0", set_alarm("0") sends nothing
        // and set_alarm("1") sends value 1. The send waits until the lock is released, as
        // send_input_trap takes the same mutex.
        changed = d->trapsOn && d->alarm != value;
        d->alarm = value;
    }
    if (changed) send_input_trap();
}

void IoModuleStandIn::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(d->m);
    d->delay = delay;
}

std::vector<IoModuleStandIn::Request> IoModuleStandIn::requests() const {
    std::lock_guard lock(d->m);
    return d->log;
}

std::vector<IoModuleStandIn::Request> IoModuleStandIn::relay_requests() const {
    std::vector<Request> out;
    for (const Request& r : requests()) {
        // "/status.xml?r1=1" gives the query "?r1=1" and is kept; a target without '?' or with any
        // other query, such as "?r1=1&x=2", is left out.
        const auto q = r.target.find('?');
        if (q == std::string::npos) continue;
        const std::string query = r.target.substr(q);
        if (query == "?r1=1" || query == "?r1=0") out.push_back(r);
    }
    return out;
}

void IoModuleStandIn::clear() {
    std::lock_guard lock(d->m);
    d->log.clear();
}

// ---- SNMP traps

namespace {

// Once per process, net-snmp is kept from reading configuration files or loading and saving
// persistent state, and its logging is dropped.
void snmp_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    });
}

// Parses dotted decimal into out; *length is the capacity going in and the count coming out.
// "1.3.6" yields 1, 3, 6 with *length 3; an empty part, a stray character, too many parts or fewer
// than two give false.
bool parse_oid(const std::string& text, oid* out, size_t* length) {
    size_t n = 0;
    const char* p = text.c_str();
    while (*p) {
        if (n == *length) return false;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) return false;
        out[n++] = oid(v);
        p = end;
        if (*p == '.') ++p;
        else if (*p) return false;
    }
    *length = n;
    return n >= 2;
}

} // namespace

std::string IoModuleStandIn::build_trap(const std::string& community, const std::string& agent,
                                        const std::string& oidText, long value) {
    snmp_init_once();
    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_1;
    std::vector<u_char> comm(community.begin(), community.end());
    session.community = comm.data();
    session.community_len = comm.size();

    oid name[MAX_OID_LEN];
    size_t nameLength = MAX_OID_LEN;
    // An empty result means failure, for an OID parse_oid rejects or an agent that is not a dotted
    // IPv4 address.
    if (!parse_oid(oidText, name, &nameLength)) return {};
    in_addr addr{};
    if (inet_pton(AF_INET, agent.c_str(), &addr) != 1) return {};

    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (!pdu) return {};
    pdu->version = SNMP_VERSION_1;
    static const oid enterprise[] = {1, 3, 6, 1, 4, 1, 17095};
    // The enterprise OID is copied to heap memory that the pdu keeps and snmp_free_pdu releases
    // with it.
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof(enterprise)));
    std::memcpy(pdu->enterprise, enterprise, sizeof(enterprise));
    pdu->enterprise_length = sizeof(enterprise) / sizeof(oid);
    std::memcpy(pdu->agent_addr, &addr, 4);
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = 1;
    pdu->time = 0;
    snmp_pdu_add_variable(pdu, name, nameLength, ASN_INTEGER, &value, sizeof(value));

    // snmp_build may enlarge buf, so it gets its address; the encoded datagram is taken from the
    // last used bytes of the buffer.
    size_t bufLength = 1024;
    auto* buf = static_cast<u_char*>(std::malloc(bufLength));
    size_t used = 0;
    std::string out;
    if (buf && snmp_build(&buf, &bufLength, &used, &session, pdu) == 0)
        out.assign(reinterpret_cast<const char*>(buf + bufLength - used), used);
    std::free(buf);
    snmp_free_pdu(pdu);
    return out;
}

void IoModuleStandIn::set_traps(const TrapSettings& settings) {
    std::lock_guard lock(d->m);
    d->traps = settings;
    d->trapsOn = true;
}

bool IoModuleStandIn::send_trap(const std::string& oidText, long value) {
    TrapSettings t;
    std::string host;
    {
        std::lock_guard lock(d->m);
        if (!d->trapsOn) return false;
        t = d->traps;
        host = d->host.empty() ? std::string("127.0.0.1") : d->host;
    }
    const std::string datagram = build_trap(t.community, host, oidText, value);
    if (datagram.empty()) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(t.target_port));
    // The chain stops at the first failure, so an unparsable target skips bind and send, and a
    // partial send counts as failure; with port 0 in from, the system picks the source port.
    bool ok = inet_pton(AF_INET, t.target_host.c_str(), &to.sin_addr) == 1 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
              ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  ssize_t(datagram.size());
    ::close(fd);
    return ok;
}

bool IoModuleStandIn::send_input_trap() {
    std::string oidText, alarm;
    {
        std::lock_guard lock(d->m);
        oidText = d->traps.input_oid;
        alarm = d->alarm;
    }
    // The alarm text becomes the trap value: "1" gives 1, and text that is not a number gives 0.
    return send_trap(oidText, std::strtol(alarm.c_str(), nullptr, 10));
}

bool IoModuleStandIn::send_call_trap() {
    std::string oidText;
    {
        std::lock_guard lock(d->m);
        oidText = d->traps.call_oid;
    }
    return send_trap(oidText, 1);
}
