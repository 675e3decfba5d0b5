#include "webserver.h"

#include "apperror.h"
#include "server/api.h"
#include "server/connections.h"
#include "server/http_message.h"
#include "server/login_desk.h"
#include "server/request_checks.h"
#include "server/sessions.h"
#include "server/worker_pool.h"

#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kEventThreads = 4;

struct StaticFile {
    std::string type;
    std::string body;
};

// The text form of a client address; an IPv4 client of the dual-stack socket as IPv4.
std::string address_text(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

// One request between the library's calls of the handler.
struct Exchange {
    HttpRequest req;
    HttpResponse res;
    bool answered = false; // the response is queued
    bool ready = false;    // res holds the answer
    bool posted = false;   // handed to a worker
    bool discard = false;  // the body is dropped (the answer is an error)
};

} // namespace

// The server: the library's event threads, the static files, and the parts it wires together
// (connections, head checks, sessions, the API, the login desk, the workers).
struct SkyrailServer::Impl {
    Impl(const QString& folder, Clock& c, ServerOptions o)
        : options(o), connections(c, options.requestDeadlineMs, options.maxConnections), checks(options),
          sessions(folder, c, options), api(sessions, options), logins(sessions, api, c, options) {}

    const ServerOptions options;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    int port = 0;
    std::map<std::string, StaticFile> files;
    ConnectionTable connections;
    RequestChecks checks;
    SessionTable sessions;
    DashboardApi api;
    LoginDesk logins;
    std::unique_ptr<WorkerPool> workers;

    void loadFiles();
    // The page: a request without a live session starts one (SessionTable::open).
    void page(const HttpRequest& req, HttpResponse& res);
    // Answers on the event thread what needs no waiting: a file, or a poll or keep-alive whose
    // session is free (a read of one row). False: it goes to a worker.
    bool quick(const HttpRequest& req, HttpResponse& res);
    void handle(const HttpRequest& req, HttpResponse& res);
    void queue(MHD_Connection* connection, Exchange& x);
    // Marks the connection's state in the table.
    void mark(MHD_Connection* connection, bool waiting, bool sending);

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload, size_t* uploadSize, void** context);
    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode);
    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
};

void SkyrailServer::Impl::loadFiles() {
    const struct {
        const char* path;
        const char* resource;
        const char* type;
    } table[] = {
        {"/", ":/page/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/page/app.js", "text/javascript; charset=utf-8"},
        {"/format.js", ":/page/format.js", "text/javascript; charset=utf-8"},
        {"/chart.umd.js", ":/page/chart.umd.js", "text/javascript; charset=utf-8"},
        {"/style.css", ":/page/style.css", "text/css; charset=utf-8"},
        {"/logo.svg", ":/page/logo.svg", "image/svg+xml"},
        {"/favicon.ico", ":/page/logo.svg", "image/svg+xml"},
    };
    for (const auto& f : table) {
        QFile file(QString::fromLatin1(f.resource));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        files[f.path] = StaticFile{f.type, bytes.toStdString()};
    }
}

void SkyrailServer::Impl::page(const HttpRequest& req, HttpResponse& res) {
    const StaticFile& f = files.at("/");
    if (sessions.find(req) || sessions.open(req.remote_addr, res)) res.set_content(f.body, f.type.c_str());
}

bool SkyrailServer::Impl::quick(const HttpRequest& req, HttpResponse& res) {
    if ((req.method == "GET" || req.method == "HEAD") && req.path != "/" && files.count(req.path)) {
        handle(req, res);
        return true;
    }
    if (req.method != "POST" || (req.path != "/api/poll" && req.path != "/api/keepalive")) return false;
    try {
        return api.run(req, res, false);
    } catch (const std::exception& e) {
        res = HttpResponse{};
        send_error(res, 500, error_message(e));
    }
    return true;
}

// Routes a request that has arrived whole. Responses go out uncompressed whatever the browser offers.
void SkyrailServer::Impl::handle(const HttpRequest& req, HttpResponse& res) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    try {
        if (req.path == "/" && get) {
            page(req, res);
        } else if (files.count(req.path) && get) {
            const StaticFile& f = files.at(req.path);
            res.set_header("Cache-Control", "no-cache");
            res.set_content(f.body, f.type.c_str());
        } else if (api.has(req.path) && req.method == "POST") {
            api.run(req, res);
        } else if (files.count(req.path) || api.has(req.path)) {
            send_text(res, 405, "Method not allowed");
        } else {
            send_text(res, 404, "Not found");
        }
    } catch (const std::exception& e) {
        res = HttpResponse{};
        send_error(res, 500, error_message(e));
    } catch (...) {
        res = HttpResponse{};
        send_error(res, 500, QStringLiteral("Unknown error"));
    }
}

void SkyrailServer::Impl::queue(MHD_Connection* connection, Exchange& x) {
    HttpResponse& res = x.res;
    MHD_Response* r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return;
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    if (!res.type.empty()) MHD_add_response_header(r, "Content-Type", res.type.c_str());
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (!res.has_header("Cache-Control")) MHD_add_response_header(r, "Cache-Control", "no-store");
    // An answer given before the body was read ends the connection.
    if (x.discard) MHD_add_response_header(r, "Connection", "close");
    MHD_queue_response(connection, unsigned(res.status), r);
    MHD_destroy_response(r);
    x.answered = true;
    mark(connection, false, true);
}

void SkyrailServer::Impl::mark(MHD_Connection* connection, bool waiting, bool sending) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (auto* c = ci ? static_cast<ConnectionTable::Connection*>(ci->socket_context) : nullptr)
        connections.mark(c, waiting, sending);
}

namespace {

MHD_Result copy_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

} // namespace

// The library calls this with the request's head, then with each piece of its body, then once with
// none; a request handed to a worker suspends its connection until the answer is ready.
MHD_Result SkyrailServer::Impl::onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                          const char*, const char* upload, size_t* uploadSize, void** context) {
    auto* d = static_cast<Impl*>(cls);
    auto* x = static_cast<Exchange*>(*context);
    if (!x) {
        x = new Exchange;
        *context = x;
        x->req.method = method ? method : "";
        x->req.path = url ? url : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &copy_header, &x->req);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        x->req.remote_addr = address_text(info ? info->client_addr : nullptr);
        if (d->checks.refuseHead(x->req, x->req.path.size(), x->res)) {
            x->ready = x->discard = true;
            d->queue(connection, *x);
        }
        return MHD_YES;
    }
    if (*uploadSize) {
        if (!x->discard) {
            if (x->req.body.size() + *uploadSize > d->options.maxBody) {
                x->discard = true;
                send_error(x->res, 413, QStringLiteral("The body is larger than %1 KiB").arg(d->options.maxBody / 1024));
                x->ready = true;
            } else {
                x->req.body.append(upload, *uploadSize);
            }
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (x->answered) return MHD_YES;
    // The request has arrived whole: its deadline no longer runs.
    d->mark(connection, false, false);
    if (x->ready) {
        d->queue(connection, *x);
        return MHD_YES;
    }
    if (x->posted) return MHD_YES;
    if (d->quick(x->req, x->res)) {
        x->ready = true;
        d->queue(connection, *x);
        return MHD_YES;
    }
    x->posted = true;
    if (x->req.method == "POST" && x->req.path == "/api/login") {
        MHD_suspend_connection(connection);
        d->logins.login(x->req, x->res, [x, connection] {
            x->ready = true;
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }
    std::shared_ptr<Session> refreshing;
    if (x->req.method == "POST" && x->req.path == "/api/refresh" && !d->api.admitRefresh(x->req, x->res, refreshing)) {
        x->ready = true;
        d->queue(connection, *x);
        return MHD_YES;
    }
    MHD_suspend_connection(connection);
    d->workers->post([d, x, connection, refreshing] {
        d->handle(x->req, x->res);
        if (refreshing) d->api.refreshDone(refreshing);
        x->ready = true;
        MHD_resume_connection(connection);
    });
    return MHD_YES;
}

void SkyrailServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* d = static_cast<Impl*>(cls);
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
    // The next request of the connection has its own deadline.
    d->mark(connection, true, false);
}

void SkyrailServer::Impl::onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                       MHD_ConnectionNotificationCode code) {
    auto* d = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socketContext = d->connections.opened(info ? info->connect_fd : -1);
    } else if (auto* c = static_cast<ConnectionTable::Connection*>(*socketContext)) {
        // Before the library closes the socket.
        d->connections.closed(c);
        *socketContext = nullptr;
    }
}

SkyrailServer::SkyrailServer(const QString& programFolder, Clock& clock, ServerOptions options)
    : d(new Impl(programFolder, clock, options)) {
    if (sodium_init() < 0) throw VekError(QStringLiteral("The random number source cannot be started"));
    d->loadFiles();
    if (!d->files.count("/")) throw VekError(QStringLiteral("The dashboard page is missing from the program"));
}

SkyrailServer::~SkyrailServer() {
    stop();
    if (d->listenFd >= 0) ::close(d->listenFd);
}

namespace {

// A listening socket at the port on every local address: IPv6 with IPv4 on the same socket, or
// IPv4 alone where the system has no IPv6. Only SO_REUSEADDR: with SO_REUSEPORT another server of
// the user could share the port. -1 when it cannot be bound.
int listen_socket(int port, int& bound) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1, no = 0;
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(std::uint16_t(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const int error = errno;
            ::close(fd);
            fd = -1;
            if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) return -1;
        }
    }
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(std::uint16_t(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // A long queue: a new client is not dropped behind a burst of reconnecting ones.
    if (::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

} // namespace

void SkyrailServer::bind(int port) {
    if (port < 0 || port > 65535)
        throw VekError(QStringLiteral("The web port %1 is not in the range 1 to 65535 ([Skyrail] port)").arg(port));
    int bound = 0;
    const int fd = listen_socket(port, bound);
    if (fd < 0) {
        if (port == 0) throw VekError(QStringLiteral("No free web port can be opened"));
        throw VekError(QStringLiteral("The web port %1 cannot be opened: it is in use or not allowed "
                                      "([Skyrail] port)")
                           .arg(port));
    }
    if (d->listenFd >= 0) ::close(d->listenFd);
    d->listenFd = fd;
    d->port = bound;
}

int SkyrailServer::port() const {
    return d->port;
}

void SkyrailServer::start() {
    if (d->daemon || d->listenFd < 0) return;
    d->checks.readHostNames();
    d->workers = std::make_unique<WorkerPool>(std::max(1, d->options.threads));
    d->logins.start(*d->workers);
    d->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &Impl::onRequest, d.get(),                                                          //
        MHD_OPTION_LISTEN_SOCKET, MHD_socket(d->listenFd),                                  //
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, d.get(),                           //
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, d.get(),                         //
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(std::max(1, d->options.idleConnectionSeconds)), //
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(std::max(1, d->options.connectionsPerAddress)),
        // Room above the total for the connections shut down and not yet closed by the library.
        MHD_OPTION_CONNECTION_LIMIT, unsigned(std::max(1, d->options.maxConnections) + 64),
        // A few event threads: a poll answered on one of them holds up only its share.
        MHD_OPTION_THREAD_POOL_SIZE, unsigned(kEventThreads),
        // The head (at most maxHeaderBytes, the address at most maxUrl) fits; a longer one is refused
        // by the library once this much is read.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(d->options.maxHeaderBytes + d->options.maxUrl + 32 * 1024),
        MHD_OPTION_END);
    if (!d->daemon) {
        d->logins.reset();
        d->workers.reset();
        throw VekError(QStringLiteral("The web server cannot be started on port %1").arg(d->port));
    }
    d->listenFd = -1; // the library's now: it closes the socket when it stops
    d->connections.startSweeper();
}

void SkyrailServer::stop() {
    if (d->daemon) {
        // No new connections; the requests at the workers finish and resume their connections.
        const MHD_socket listening = MHD_quiesce_daemon(d->daemon);
        d->logins.stop(); // its answers go to the workers
        d->workers->stop();
        d->connections.stopSweeper();
        MHD_stop_daemon(d->daemon);
        if (listening != MHD_INVALID_SOCKET) ::close(listening);
        d->daemon = nullptr;
        d->logins.reset();
        d->workers.reset();
    }
    d->sessions.endAll();
}

int SkyrailServer::sessionCount() const {
    return d->sessions.count();
}

int SkyrailServer::connectionCount() const {
    return d->connections.count();
}

int SkyrailServer::passwordChecks() const {
    return d->logins.passwordChecks();
}
