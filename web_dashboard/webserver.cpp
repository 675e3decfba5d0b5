#include "webserver.h"

#include "apperror.h"
#include "clock.h"
#include "webmain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>

#include <httplib.h>

namespace {

const char* const kCookie = "skyrail_session";

// One browser session: its page and the lock that lets one of its requests run at a time.
struct Session {
    explicit Session(Clock& clock) : page(clock) {}
    std::mutex mutex;
    Twebmain page;
    bool ended = false;                // set under mutex when the session ends
    std::atomic<bool> loggedIn{false}; // page.logged_in, readable without the session's lock
    std::int64_t lastUsed = 0;         // under the table's lock
};

struct StaticFile {
    std::string type;
    std::string body;
};

std::string new_session_id() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The session cookie's value from the Cookie header, empty when there is none.
std::string cookie_value(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    const std::string name = std::string(kCookie) + "=";
    std::size_t pos = 0;
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        const std::size_t end = std::min(header.find(';', pos), header.size());
        if (header.compare(pos, name.size(), name) == 0) return header.substr(pos + name.size(), end - pos - name.size());
        pos = end;
    }
    return {};
}

std::string session_cookie(const std::string& id) {
    return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

QJsonObject button_json(const PageButton& b) {
    return QJsonObject{{"visible", b.visible}, {"enabled", b.enabled}};
}

QJsonObject state_json(const Twebmain& p) {
    QJsonObject buttons{{"button_stopped", button_json(p.button_stopped)},
                        {"button_started", button_json(p.button_started)},
                        {"button_manual", button_json(p.button_manual)},
                        {"button_auto", button_json(p.button_auto)}};
    QJsonObject range{{"from_", p.from_}, {"from_time", p.from_time}, {"to_", p.to_}, {"to_time", p.to_time}};
    return QJsonObject{{"logged_in", p.logged_in}, {"login_hide", p.login_hide}, {"buttons", buttons},
                       {"range", range},           {"weblink", p.logo_link()}};
}

QJsonValue number_json(const QVariant& v) {
    return v.isNull() ? QJsonValue() : QJsonValue(v.toDouble());
}

// The grid's rows in its column order: visit date (dd/mm/yyyy, the time only when not midnight),
// position, total customers, total duration, average visit.
QJsonArray rows_json(const QList<StatsRow>& rows) {
    QJsonArray out;
    for (const StatsRow& r : rows) {
        QJsonValue date;
        if (!r.visit_date.isNull()) {
            const QDateTime dt = r.visit_date.toDateTime();
            date = dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("dd/MM/yyyy"))
                                            : dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        }
        out.append(QJsonArray{date, r.position.isNull() ? QJsonValue() : QJsonValue(r.position.toString()),
                              number_json(r.total_cust), number_json(r.total_min), number_json(r.average_visit)});
    }
    return out;
}

std::uint64_t content_length(const httplib::Request& req) {
    const std::string v = req.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    return end == v.c_str() ? 0 : std::uint64_t(n);
}

void send_json(httplib::Response& res, const QJsonObject& o, int status = 200) {
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const QString& message) {
    send_json(res, QJsonObject{{"error", message}}, status);
}

} // namespace

struct SkyrailServer::Impl {
    Impl(const QString& folder, Clock& c, ServerOptions o) : cur(folder), clock(c), options(o) {}

    QString cur;
    Clock& clock;
    ServerOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    socket_t listenSocket = -1; // the socket being bound
    std::map<std::string, StaticFile> files;

    // The library listens with a backlog of 5: a burst of new connections (every poll is one)
    // would have its connection attempts dropped and retried a second later.
    void widenBacklog() {
        if (listenSocket >= 0) ::listen(listenSocket, 256);
    }

    mutable std::mutex tableMutex;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    int starting = 0; // sessions being connected, counted against the limit

    std::mutex loginMutex;
    std::map<std::string, std::deque<std::int64_t>> failures; // per address, times of wrong entries

    void loadFiles();
    void routes();

    // Ends sessions idle too long; the caller holds tableMutex.
    void sweep(std::vector<std::shared_ptr<Session>>& ended);
    // The live session of the request's cookie (its use noted), or none.
    std::shared_ptr<Session> find(const httplib::Request& req);
    void end(const std::shared_ptr<Session>& s);
    static void finish(std::vector<std::shared_ptr<Session>>& ended);

    bool loginRefused(const std::string& address);
    void loginFailed(const std::string& address);

    void page(const httplib::Request& req, httplib::Response& res);
    using Action = std::function<void(const httplib::Request&, const std::shared_ptr<Session>&, const QJsonObject&,
                                      httplib::Response&)>;
    void api(const char* path, bool needsLogin, Action action);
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

void SkyrailServer::Impl::sweep(std::vector<std::shared_ptr<Session>>& ended) {
    const std::int64_t now = clock.nowMs();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (now - it->second->lastUsed >= options.idleMs) {
            ended.push_back(it->second);
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void SkyrailServer::Impl::finish(std::vector<std::shared_ptr<Session>>& ended) {
    // Outside the table's lock: a running request of the session finishes first.
    for (const auto& s : ended) {
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
    ended.clear();
}

std::shared_ptr<Session> SkyrailServer::Impl::find(const httplib::Request& req) {
    const std::string id = cookie_value(req);
    std::vector<std::shared_ptr<Session>> ended;
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(tableMutex);
        sweep(ended);
        if (!id.empty()) {
            const auto it = sessions.find(id);
            if (it != sessions.end()) {
                s = it->second;
                s->lastUsed = clock.nowMs();
            }
        }
    }
    finish(ended);
    return s;
}

void SkyrailServer::Impl::end(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(tableMutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->second == s) {
            sessions.erase(it);
            break;
        }
    s->ended = true; // the caller holds the session's lock
}

bool SkyrailServer::Impl::loginRefused(const std::string& address) {
    std::lock_guard lock(loginMutex);
    auto it = failures.find(address);
    if (it == failures.end()) return false;
    const std::int64_t now = clock.nowMs();
    while (!it->second.empty() && now - it->second.front() >= options.loginWindowMs) it->second.pop_front();
    if (it->second.empty()) {
        failures.erase(it);
        return false;
    }
    return int(it->second.size()) >= options.failedLogins;
}

void SkyrailServer::Impl::loginFailed(const std::string& address) {
    std::lock_guard lock(loginMutex);
    if (failures.size() > 10000) failures.clear(); // addresses come and go; never grow without end
    failures[address].push_back(clock.nowMs());
}

// The page. A request without a live session starts one: its page object connects first, so a
// failed connection answers 500 with the reason and leaves no session behind.
void SkyrailServer::Impl::page(const httplib::Request& req, httplib::Response& res) {
    const StaticFile& f = files["/"];
    if (find(req)) {
        res.set_content(f.body, f.type.c_str());
        return;
    }
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(tableMutex);
        sweep(ended);
        if (int(sessions.size()) + starting >= options.maxSessions) {
            // Room is made by the longest idle session that has not logged in.
            auto victim = sessions.end();
            for (auto it = sessions.begin(); it != sessions.end(); ++it)
                if (!it->second->loggedIn && (victim == sessions.end() || it->second->lastUsed < victim->second->lastUsed))
                    victim = it;
            if (victim == sessions.end()) {
                finish(ended);
                res.status = 503;
                res.set_content("Too many open sessions; try again later.", "text/plain; charset=utf-8");
                return;
            }
            ended.push_back(victim->second);
            sessions.erase(victim);
        }
        ++starting;
    }
    finish(ended);
    auto s = std::make_shared<Session>(clock);
    try {
        s->page.IWAppFormCreate(cur);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(tableMutex);
            --starting;
        }
        res.status = 500;
        res.set_content(error_message(e).toStdString(), "text/plain; charset=utf-8");
        return;
    }
    const std::string id = new_session_id();
    {
        std::lock_guard lock(tableMutex);
        --starting;
        s->lastUsed = clock.nowMs();
        sessions[id] = s;
    }
    res.set_header("Set-Cookie", session_cookie(id));
    res.set_content(f.body, f.type.c_str());
}

void SkyrailServer::Impl::api(const char* path, bool needsLogin, Action action) {
    server.Post(path, [this, needsLogin, action](const httplib::Request& req, httplib::Response& res) {
        // A page of another site may not drive this one.
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
            res.status = 403;
            return;
        }
        std::shared_ptr<Session> s = find(req);
        if (!s) {
            res.status = 403;
            return;
        }
        std::lock_guard lock(s->mutex);
        if (s->ended || (needsLogin && !s->page.logged_in)) {
            res.status = 403;
            return;
        }
        QJsonObject body;
        if (!req.body.empty()) {
            QJsonParseError pe{};
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &pe);
            if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
                send_error(res, 400, QStringLiteral("The request is not a JSON object"));
                return;
            }
            body = doc.object();
        }
        try {
            action(req, s, body, res);
        } catch (const PageError& e) {
            QJsonObject o = state_json(s->page);
            o.insert("error", e.message());
            send_json(res, o, e.status());
        } catch (const std::exception& e) {
            QJsonObject o = state_json(s->page);
            o.insert("error", error_message(e));
            // A connection that no longer works ends its session: the next page load starts anew.
            if (!s->page.dbase.is_connected()) {
                end(s);
                o.insert("ended", true);
            }
            send_json(res, o, 500);
        }
        s->loggedIn = s->page.logged_in;
    });
}

void SkyrailServer::Impl::routes() {
    for (const auto& [path, file] : files) {
        if (path == "/") continue;
        server.Get(path, [this, p = path](const httplib::Request&, httplib::Response& res) {
            const StaticFile& f = files[p];
            res.set_header("Cache-Control", "no-cache");
            res.set_content(f.body, f.type.c_str());
        });
    }
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });

    using Req = const httplib::Request&;
    using Ses = const std::shared_ptr<Session>&;
    using Body = const QJsonObject&;
    using Res = httplib::Response&;

    api("/api/login", false, [this](Req req, Ses s, Body body, Res res) {
        Twebmain& p = s->page;
        const QString typed = body.value("password").toString();
        // After too many wrong entries the address is answered as wrong without a check.
        if (loginRefused(req.remote_addr)) {
            send_json(res, state_json(p));
            return;
        }
        if (!p.IWButton2AsyncClick(typed)) {
            loginFailed(req.remote_addr);
            send_json(res, state_json(p));
            return;
        }
        // A new id at login: one known before it gives no logged-in session.
        const std::string id = new_session_id();
        {
            std::lock_guard lock(tableMutex);
            for (auto it = sessions.begin(); it != sessions.end(); ++it)
                if (it->second == s) {
                    sessions.erase(it);
                    break;
                }
            sessions[id] = s;
        }
        res.set_header("Set-Cookie", session_cookie(id));
        send_json(res, state_json(p));
    });
    api("/api/logout", true, [](Req, Ses s, Body, Res res) {
        s->page.IWButton3AsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/run", true, [](Req, Ses s, Body, Res res) {
        s->page.button_stoppedAsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/mode", true, [](Req, Ses s, Body, Res res) {
        s->page.button_autoAsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/poll", true, [](Req, Ses s, Body, Res res) {
        s->page.dbcommandsAsyncTimer();
        send_json(res, state_json(s->page));
    });
    api("/api/refresh", true, [](Req, Ses s, Body body, Res res) {
        Twebmain& p = s->page;
        for (const auto& [key, field] : {std::pair{"from_", &p.from_}, std::pair{"from_time", &p.from_time},
                                         std::pair{"to_", &p.to_}, std::pair{"to_time", &p.to_time}})
            if (body.contains(QLatin1String(key))) *field = body.value(QLatin1String(key)).toString();
        p.IWButton1Click();
        QJsonObject o = state_json(p);
        o.insert("rows", rows_json(p.statsmanual));
        send_json(res, o);
    });
    api("/api/export", true, [](Req, Ses s, Body, Res res) {
        const Download d = s->page.export_buttonAsyncClick();
        res.set_header("Content-Disposition", "attachment; filename=\"" + d.fileName.toStdString() + "\"");
        res.set_content(d.bytes.toStdString(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    });

    // Bodies: a declared length within the limit, never chunked or compressed.
    server.set_expect_100_continue_handler([this](Req req, Res res) {
        if (req.has_header("Content-Length") && content_length(req) > options.maxBody) {
            res.status = 413;
            res.set_header("Connection", "close");
            return 413;
        }
        return 100;
    });
    server.set_pre_routing_handler([this](Req req, Res res) {
        // Responses go out uncompressed whatever the browser offers.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        int status = 0;
        QString message;
        if (req.has_header("Transfer-Encoding")) {
            status = 411;
            message = QStringLiteral("Send the body with a Content-Length");
        } else if (req.has_header("Content-Encoding")) {
            status = 415;
            message = QStringLiteral("Compressed bodies are not accepted");
        } else if (req.has_header("Content-Length") && content_length(req) > options.maxBody) {
            status = 413;
            message = QStringLiteral("The body is larger than %1 KiB").arg(options.maxBody / 1024);
        } else if (req.method == "POST" && !req.has_header("Content-Length")) {
            status = 411;
            message = QStringLiteral("Send the body with a Content-Length");
        }
        if (!status) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Connection", "close");
        send_error(res, status, message);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](Req, Res res) {
        // Refusals (403) stay empty; other errors say what went wrong.
        if (res.status == 403 || !res.body.empty()) return;
        const char* text = res.status == 404   ? "Not found"
                           : res.status == 405 ? "Method not allowed"
                           : res.status == 413 ? "The request is too large"
                           : res.status == 414 ? "The address is too long"
                                               : "Bad request";
        res.set_content(text, "text/plain; charset=utf-8");
    });
    server.set_post_routing_handler([](Req, Res res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    });
    server.set_exception_handler([](Req, Res res, std::exception_ptr ep) {
        QString message = QStringLiteral("Unknown error");
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            message = error_message(e);
        } catch (...) {
        }
        send_error(res, 500, message);
    });
}

SkyrailServer::SkyrailServer(const QString& programFolder, Clock& clock, ServerOptions options)
    : d(new Impl(programFolder, clock, options)) {
    if (sodium_init() < 0) throw VekError(QStringLiteral("The random number source cannot be started"));
    d->loadFiles();
    if (!d->files.count("/")) throw VekError(QStringLiteral("The dashboard page is missing from the program"));
    httplib::Server& s = d->server;
    const int threads = std::max(1, options.threads);
    s.new_task_queue = [threads] { return new httplib::ThreadPool(std::size_t(threads)); };
    s.set_keep_alive_timeout(std::max(1, options.keepAliveSeconds));
    s.set_keep_alive_max_count(std::size_t(std::max(1, options.requestsPerConnection)));
    s.set_payload_max_length(options.maxBody);
    s.set_address_family(AF_INET);
    s.set_tcp_nodelay(true); // a response's head and body go out at once
    // Only SO_REUSEADDR: with SO_REUSEPORT another server of the user could share the port.
    s.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        d->listenSocket = sock;
    });
    d->routes();
}

SkyrailServer::~SkyrailServer() {
    stop();
}

void SkyrailServer::bind(int port) {
    if (port < 0 || port > 65535)
        throw VekError(QStringLiteral("The web port %1 is not in the range 1 to 65535 ([Skyrail] port)").arg(port));
    if (port == 0) {
        const int p = d->server.bind_to_any_port("0.0.0.0");
        if (p <= 0) throw VekError(QStringLiteral("No free web port can be opened"));
        d->port = p;
        d->widenBacklog();
        return;
    }
    if (!d->server.bind_to_port("0.0.0.0", port))
        throw VekError(QStringLiteral("The web port %1 cannot be opened: it is in use or not allowed "
                                      "([Skyrail] port)")
                           .arg(port));
    d->port = port;
    d->widenBacklog();
}

int SkyrailServer::port() const {
    return d->port;
}

void SkyrailServer::start() {
    if (d->thread.joinable()) return;
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // Running before start() returns, so that a stop() right after it is not missed.
    for (int i = 0; i < 2000 && !d->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SkyrailServer::stop() {
    d->server.stop();
    if (d->thread.joinable()) d->thread.join();
    std::map<std::string, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(d->tableMutex);
        sessions.swap(d->sessions);
    }
    for (auto& [id, s] : sessions) {
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
}

int SkyrailServer::sessionCount() const {
    std::lock_guard lock(d->tableMutex);
    return int(d->sessions.size());
}
