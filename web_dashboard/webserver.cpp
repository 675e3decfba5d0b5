#include "webserver.h"

#include "apperror.h"
#include "clock.h"
#include "webmain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sodium.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kCookie = "skyrail_session";
const int kEventThreads = 4;

// A request as it arrived: copied out of the library's buffers, so a worker may read it.
struct HttpRequest {
    std::string method, path, body, remote_addr;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::pair<std::string, std::string>* find(const char* name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return &h;
        return nullptr;
    }
    bool has_header(const char* name) const { return find(name) != nullptr; }
    std::string header(const char* name) const {
        const auto* h = find(name);
        return h ? h->second : std::string();
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, type;
    void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    bool has_header(const char* name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return true;
        return false;
    }
    void set_content(std::string b, const char* t) {
        body = std::move(b);
        type = t;
    }
};

// One browser session: its page and the lock that lets one of its requests run at a time.
struct Session {
    Session(Clock& clock, std::string from) : page(clock), address(std::move(from)) {}
    std::mutex mutex;
    Twebmain page;
    const std::string address;         // of the page load that started it
    bool ended = false;                // set under mutex when the session ends
    std::atomic<bool> loggedIn{false}; // page.logged_in, readable without the session's lock
    std::int64_t lastUsed = 0;         // under the table's lock
    std::atomic<int> refreshes{0};     // Refreshes running or waiting for the lock
};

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

std::string new_session_id() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The session cookie's value from the Cookie header, empty when there is none.
std::string cookie_value(const HttpRequest& req) {
    const std::string header = req.header("Cookie");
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
                       {"range", range},           {"weblink", p.logo_link()}, {"hub_message", p.hub_message()}};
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

std::uint64_t content_length(const HttpRequest& req) {
    const std::string v = req.header("Content-Length");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    return end == v.c_str() ? 0 : std::uint64_t(n);
}

void send_json(HttpResponse& res, const QJsonObject& o, int status = 200) {
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

void send_error(HttpResponse& res, int status, const QString& message) {
    send_json(res, QJsonObject{{"error", message}}, status);
}

void send_text(HttpResponse& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

// A fixed set of threads running queued jobs in order.
class WorkerPool {
public:
    explicit WorkerPool(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~WorkerPool() { stop(); }
    // Once stopping, a job runs at once on the caller's thread.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_);
            if (!stopping_) {
                jobs_.push_back(std::move(job));
                job = nullptr;
            }
        }
        if (job)
            job();
        else
            cv_.notify_one();
    }
    // Runs the jobs queued so far, then ends the threads.
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// One open connection: its deadline for the request that is arriving.
struct Connection {
    int fd = -1; // -1 once shut down
    std::int64_t deadline = 0;
    bool waiting = true;     // a request is arriving (or none has started yet)
    bool sending = false;    // its answer is going out
    std::uint64_t since = 0; // the order in which connections entered their present state
};

// Password checks: threads of their own, taking the waiting check of the lowest rank first (then
// the latest: a burst of equal ones does not hold back one that comes after it), one every
// interval at most over all threads. Past the capacity a new check takes the place of the one that
// would be served last unless that one's rank is lower; the check that finds no place is turned away.
class CheckQueue {
public:
    // job(true) makes the check; job(false) tells it was turned away.
    using Job = std::function<void(bool)>;
    CheckQueue(int threads, int perSecond, int capacity)
        : interval_(std::chrono::microseconds(1000000 / std::max(1, perSecond))), capacity_(std::max(1, capacity)) {
        for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
    }
    ~CheckQueue() { stop(); }
    void post(int rank, Job job) {
        Job refused;
        {
            std::lock_guard lock(m_);
            bool take = !stopping_;
            if (take && int(jobs_.size()) >= capacity_) {
                const auto worst = std::max_element(jobs_.begin(), jobs_.end(), &Entry::first);
                if (worst->rank >= rank) {
                    refused = std::move(worst->job);
                    jobs_.erase(worst);
                } else {
                    take = false;
                }
            }
            if (take)
                jobs_.push_back(Entry{rank, seq_++, std::move(job)});
            else
                refused = std::move(job);
        }
        cv_.notify_one();
        if (refused) refused(false);
    }
    // Turns away the checks still waiting and ends the threads once their checks are made.
    void stop() {
        std::vector<Entry> left;
        {
            std::lock_guard lock(m_);
            stopping_ = true;
            left.swap(jobs_);
        }
        cv_.notify_all();
        for (Entry& e : left) e.job(false);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    struct Entry {
        int rank;
        std::uint64_t seq;
        Job job;
        // Whether a is served before b.
        static bool first(const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.seq > b.seq; }
    };
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            const auto now = std::chrono::steady_clock::now();
            if (next_ > now) {
                cv_.wait_until(lock, next_, [this] { return stopping_; });
                continue;
            }
            const auto best = std::min_element(jobs_.begin(), jobs_.end(), &Entry::first);
            Job job = std::move(best->job);
            jobs_.erase(best);
            next_ = std::max(next_, now) + interval_;
            lock.unlock();
            job(true);
            lock.lock();
        }
    }
    const std::chrono::steady_clock::duration interval_;
    const int capacity_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Entry> jobs_;
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point next_{};
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
};

// The host part of a Host field, in lower case without a trailing dot ("[::1]:8888" gives
// "::1"); empty when the field is malformed.
std::string host_name(const std::string& field) {
    std::string h = field;
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.erase(0, 1);
    if (!h.empty() && h.front() == '[') {
        const std::size_t close = h.find(']');
        if (close == std::string::npos) return {};
        const std::string rest = h.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return {};
        h = h.substr(1, close - 1);
        in6_addr a{};
        return inet_pton(AF_INET6, h.c_str(), &a) == 1 ? h : std::string();
    }
    if (const std::size_t colon = h.rfind(':'); colon != std::string::npos) {
        if (h.find_first_not_of("0123456789", colon + 1) != std::string::npos) return {};
        h.erase(colon);
    }
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

// Whether every Content-Length field of the request gives one and the same length (a field may
// list it more than once, "44, 44"); true when there is none.
bool one_content_length(const HttpRequest& req) {
    std::string length;
    for (const auto& [name, value] : req.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        std::size_t pos = 0;
        do {
            const std::size_t comma = std::min(value.find(',', pos), value.size());
            std::string v = value.substr(pos, comma - pos);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t") + 1);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
            v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
            if (!length.empty() && v != length) return false;
            length = v;
            pos = comma + 1;
        } while (pos <= value.size());
    }
    return true;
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

struct SkyrailServer::Impl {
    Impl(const QString& folder, Clock& c, ServerOptions o) : cur(folder), clock(c), options(o) {}

    QString cur;
    Clock& clock;
    ServerOptions options;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    int port = 0;
    std::map<std::string, StaticFile> files;
    std::unique_ptr<WorkerPool> workers;

    // Open connections, for the request deadline and the room for new ones.
    mutable std::mutex connMutex;
    std::set<Connection*> connections;
    std::uint64_t connOrder = 0;
    // Marks the connection's state (under connMutex).
    void mark(MHD_Connection* connection, bool waiting, bool sending);
    std::thread sweeper;
    std::mutex sweepMutex;
    std::condition_variable sweepCv;
    bool sweeping = false;

    mutable std::mutex tableMutex;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::map<std::string, int> starting; // per address, sessions being connected (counted against the limits)
    int startingAll = 0;

    std::mutex loginMutex;
    std::map<std::string, std::deque<std::int64_t>> checks;   // per address, times of password checks
    std::map<std::string, std::deque<std::int64_t>> attempts; // per address, times of logins sent
    std::atomic<int> passwordChecks{0};
    std::unique_ptr<CheckQueue> checker;

    // The names the server answers under besides IP literals: localhost, the machine's name and
    // options.hostNames. A page of another name reached through the browser (DNS rebinding) is refused.
    std::set<std::string> hostNames;
    void readHostNames();
    bool ownHost(const std::string& field) const;

    std::atomic<int> refreshesRunning{0}; // over all sessions, at most half the workers

    void loadFiles();

    // Ends sessions idle too long; the caller holds tableMutex.
    void sweep(std::vector<std::shared_ptr<Session>>& ended);
    // The live session of the request's cookie (its use noted), or none.
    std::shared_ptr<Session> find(const HttpRequest& req);
    static void finish(std::vector<std::shared_ptr<Session>>& ended);

    // Counts a password check of the address before it runs: its time, or -1 (nothing counted)
    // when the address's checks of the window are used up. A check that opens the page gives its
    // count back (giveLoginCheck), so only wrong entries use the limit up.
    std::int64_t takeLoginCheck(const std::string& address, std::int64_t* waitMs = nullptr);
    void giveLoginCheck(const std::string& address, std::int64_t at);
    // Counts a login of the address; the number it had sent within the window before, and in at
    // the time counted (-1: none). A login whose password matches gives it back (giveAttempt):
    // only entries that were wrong or turned away rank an address behind others.
    int takeAttempt(const std::string& address, std::int64_t& at);
    void giveAttempt(const std::string& address, std::int64_t at);
    // A login: its password checked on the checker's threads, its answer made on a worker.
    // Limited: the address's checks of the window are used up, for waitMs more.
    enum class LoginResult { Unchecked, Wrong, Matched, TryAgain, Limited };
    void login(MHD_Connection* connection, Exchange* x);
    void answerLogin(MHD_Connection* connection, Exchange* x, LoginResult result, std::int64_t counted,
                     std::int64_t waitMs = 0);
    // A Refresh holds a worker for as long as its query runs: refused with a busy answer while the
    // session's own are running or waiting, or half the workers run Refreshes.
    bool admitRefresh(const HttpRequest& req, HttpResponse& res, std::shared_ptr<Session>& held);

    void page(const HttpRequest& req, HttpResponse& res);
    using Action = std::function<void(const HttpRequest&, const std::shared_ptr<Session>&, const QJsonObject&,
                                      HttpResponse&)>;
    std::map<std::string, std::pair<bool, Action>> apis; // path: needs login, action
    void api(const char* path, bool needsLogin, Action action) { apis[path] = {needsLogin, std::move(action)}; }
    // False, with nothing done, when mayWait is false and the session's lock is taken.
    bool runApi(const HttpRequest& req, HttpResponse& res, bool needsLogin, const Action& action, bool mayWait = true);
    void routes();

    // A refusal decided from the request's head alone (0: none), with its answer.
    int refuseHead(const HttpRequest& req, std::size_t urlLength, HttpResponse& res) const;
    // Answers on the event thread what needs no waiting: a file, or a poll or keep-alive whose
    // session is free (a read of one row). False: it goes to a worker.
    bool quick(const HttpRequest& req, HttpResponse& res);
    void handle(const HttpRequest& req, HttpResponse& res);
    void queue(MHD_Connection* connection, Exchange& x);

    void startSweeper();
    void sweepConnections();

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

std::shared_ptr<Session> SkyrailServer::Impl::find(const HttpRequest& req) {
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

std::int64_t SkyrailServer::Impl::takeLoginCheck(const std::string& address, std::int64_t* waitMs) {
    std::lock_guard lock(loginMutex);
    const std::int64_t now = clock.nowMs();
    if (checks.size() > 10000) {
        // Addresses come and go; drop those whose window has passed, never grow without end.
        for (auto it = checks.begin(); it != checks.end();)
            it = !it->second.empty() && now - it->second.back() < options.loginWindowMs ? std::next(it) : checks.erase(it);
    }
    std::deque<std::int64_t>& times = checks[address];
    while (!times.empty() && now - times.front() >= options.loginWindowMs) times.pop_front();
    if (int(times.size()) >= options.loginChecks) {
        // Until the oldest counted check leaves the window.
        if (waitMs) *waitMs = times.front() + options.loginWindowMs - now;
        return -1;
    }
    times.push_back(now);
    return now;
}

int SkyrailServer::Impl::takeAttempt(const std::string& address, std::int64_t& at) {
    std::lock_guard lock(loginMutex);
    const std::int64_t now = clock.nowMs();
    if (attempts.size() > 10000) {
        for (auto it = attempts.begin(); it != attempts.end();)
            it = !it->second.empty() && now - it->second.back() < options.loginWindowMs ? std::next(it)
                                                                                        : attempts.erase(it);
    }
    std::deque<std::int64_t>& times = attempts[address];
    while (!times.empty() && now - times.front() >= options.loginWindowMs) times.pop_front();
    const int before = int(times.size());
    // Only the count matters: a flood of one address is remembered as a few thousand.
    at = -1;
    if (before < 4096) {
        times.push_back(now);
        at = now;
    }
    return before;
}

namespace {
// Takes one counted time back from an address's times.
void give_back(std::map<std::string, std::deque<std::int64_t>>& times, const std::string& address, std::int64_t at) {
    const auto it = times.find(address);
    if (it == times.end()) return;
    const auto t = std::find(it->second.begin(), it->second.end(), at);
    if (t != it->second.end()) it->second.erase(t);
}
} // namespace

void SkyrailServer::Impl::giveLoginCheck(const std::string& address, std::int64_t at) {
    std::lock_guard lock(loginMutex);
    give_back(checks, address, at);
}

void SkyrailServer::Impl::giveAttempt(const std::string& address, std::int64_t at) {
    std::lock_guard lock(loginMutex);
    give_back(attempts, address, at);
}

// The page. A request without a live session starts one: its page object connects first, so a
// failed connection answers 500 with the reason and leaves no session behind. Sessions that have
// not logged in are capped per address. A full table makes room from the address holding the most
// of them, or from the loading address's own when it would then hold as many: loads cycling
// through many addresses cannot push out a session whose address holds no more than the others.
void SkyrailServer::Impl::page(const HttpRequest& req, HttpResponse& res) {
    const StaticFile& f = files["/"];
    if (find(req)) {
        res.set_content(f.body, f.type.c_str());
        return;
    }
    const std::string& address = req.remote_addr;
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(tableMutex);
        sweep(ended);
        // The longest idle session not logged in of the address given.
        auto oldest = [&](const std::string& of) {
            auto victim = sessions.end();
            for (auto it = sessions.begin(); it != sessions.end(); ++it)
                if (!it->second->loggedIn && it->second->address == of &&
                    (victim == sessions.end() || it->second->lastUsed < victim->second->lastUsed))
                    victim = it;
            return victim;
        };
        // Sessions not logged in per address, those being started included.
        std::map<std::string, int> held = starting;
        for (const auto& [id, s] : sessions)
            if (!s->loggedIn) ++held[s->address];
        const int anonymous = held[address];
        auto victim = sessions.end();
        if (anonymous >= options.anonymousPerAddress || int(sessions.size()) + startingAll >= options.maxSessions) {
            if (anonymous < options.anonymousPerAddress) {
                const auto most = std::max_element(held.begin(), held.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
                if (most->second > anonymous + 1) victim = oldest(most->first);
            }
            if (victim == sessions.end()) victim = oldest(address);
            if (victim == sessions.end()) {
                if (!starting[address]) starting.erase(address);
                finish(ended);
                res.status = 503;
                res.set_content("Too many open sessions; try again later.", "text/plain; charset=utf-8");
                return;
            }
            ended.push_back(victim->second);
            sessions.erase(victim);
        }
        ++starting[address];
        ++startingAll;
    }
    finish(ended);
    auto done = [&] {
        --startingAll;
        if (--starting[address] <= 0) starting.erase(address);
    };
    auto s = std::make_shared<Session>(clock, address);
    try {
        s->page.IWAppFormCreate(cur);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(tableMutex);
            done();
        }
        res.status = 500;
        res.set_content(error_message(e).toStdString(), "text/plain; charset=utf-8");
        return;
    }
    const std::string id = new_session_id();
    {
        std::lock_guard lock(tableMutex);
        done();
        s->lastUsed = clock.nowMs();
        sessions[id] = s;
    }
    res.set_header("Set-Cookie", session_cookie(id));
    res.set_content(f.body, f.type.c_str());
}

bool SkyrailServer::Impl::runApi(const HttpRequest& req, HttpResponse& res, bool needsLogin, const Action& action,
                                 bool mayWait) {
    // A page of another site may not drive this one.
    if (req.has_header("Origin") && req.header("Origin") != "http://" + req.header("Host")) {
        res.status = 403;
        return true;
    }
    std::shared_ptr<Session> s = find(req);
    if (!s) {
        res.status = 403;
        return true;
    }
    std::unique_lock lock(s->mutex, std::defer_lock);
    if (mayWait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    if (s->ended || (needsLogin && !s->page.logged_in)) {
        res.status = 403;
        return true;
    }
    QJsonObject body;
    if (!req.body.empty()) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            send_error(res, 400, QStringLiteral("The request is not a JSON object"));
            return true;
        }
        body = doc.object();
    }
    try {
        action(req, s, body, res);
    } catch (const PageError& e) {
        QJsonObject o = state_json(s->page);
        o.insert("error", e.message());
        send_json(res, o, e.status());
    } catch (const DbConflictError&) {
        // The command row stayed taken by other writers through every try: the page sends again.
        QJsonObject o = state_json(s->page);
        o.insert("error", QStringLiteral("The command row is busy; trying again"));
        o.insert("busy", true);
        res.set_header("Retry-After", "1");
        send_json(res, o, 503);
    } catch (const std::exception& e) {
        QJsonObject o = state_json(s->page);
        o.insert("error", error_message(e));
        // A connection that no longer works is let go: the session's next request connects anew.
        if (s->page.logged_in && !s->page.connection_works()) s->page.drop_connection();
        send_json(res, o, 500);
    }
    s->loggedIn = s->page.logged_in;
    return true;
}

void SkyrailServer::Impl::routes() {
    using Req = const HttpRequest&;
    using Ses = const std::shared_ptr<Session>&;
    using Body = const QJsonObject&;
    using Res = HttpResponse&;

    // Logins go through login(); this answers one as a wrong entry, unchecked.
    api("/api/login", false, [](Req, Ses s, Body, Res res) { send_json(res, state_json(s->page)); });
    // The page's timer before login: the session stays while the page is open.
    api("/api/keepalive", false, [](Req, Ses s, Body, Res res) {
        send_json(res, QJsonObject{{"logged_in", s->page.logged_in}});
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
        // A range that ends before it starts finds nothing: said as such, not as an empty range.
        if (p.statsmanual.isEmpty() && p.ews < p.apo)
            o.insert("note", QStringLiteral("No rows: the range ends before it starts (To is before From)"));
        send_json(res, o);
    });
    api("/api/export", true, [](Req, Ses s, Body, Res res) {
        const Download d = s->page.export_buttonAsyncClick();
        res.set_header("Content-Disposition", "attachment; filename=\"" + d.fileName.toStdString() + "\"");
        res.set_content(d.bytes.toStdString(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    });
}

// Counted before it is checked; past the address's limit the entry is answered as wrong unchecked.
// The check runs off the session's lock and off the workers, so page loads, polls and Refreshes
// never wait behind it; the address with the fewest logins of the window goes first (a user's own
// logins that matched not counted, so logging in again does not rank it behind the guessers).
void SkyrailServer::Impl::login(MHD_Connection* connection, Exchange* x) {
    MHD_suspend_connection(connection);
    const HttpRequest& req = x->req;
    const std::shared_ptr<Session> s = find(req);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    // Refusals (no session, another site, no JSON object) are answered by runApi as for any call.
    if (!s || (req.has_header("Origin") && req.header("Origin") != "http://" + req.header("Host")) ||
        (!req.body.empty() && !doc.isObject())) {
        answerLogin(connection, x, LoginResult::Unchecked, -1);
        return;
    }
    const QString typed = doc.object().value("password").toString();
    const std::string address = req.remote_addr;
    std::int64_t attempt = -1;
    const int rank = takeAttempt(address, attempt);
    std::int64_t waitMs = 0;
    const std::int64_t counted = takeLoginCheck(address, &waitMs);
    if (counted < 0) {
        answerLogin(connection, x, LoginResult::Limited, -1, waitMs);
        return;
    }
    // Set at the session's start and never changed after: readable without its lock.
    const QString admin = s->page.admin_pass, viewer = s->page.viewer_pass;
    checker->post(rank, [this, connection, x, admin, viewer, typed, address, counted, attempt](bool admitted) {
        if (!admitted) {
            giveLoginCheck(address, counted);
            answerLogin(connection, x, LoginResult::TryAgain, -1);
            return;
        }
        ++passwordChecks;
        const bool matched = login_matches(admin, viewer, typed);
        if (matched) giveAttempt(address, attempt);
        answerLogin(connection, x, matched ? LoginResult::Matched : LoginResult::Wrong, counted);
    });
}

void SkyrailServer::Impl::answerLogin(MHD_Connection* connection, Exchange* x, LoginResult result,
                                      std::int64_t counted, std::int64_t waitMs) {
    if (result == LoginResult::TryAgain) {
        // At once, with no state: a flood of logins turned away takes no worker and no session's lock.
        send_json(x->res, QJsonObject{{"error", QStringLiteral("Many logins are being checked; try again in a moment")},
                                      {"busy", true}},
                  503);
        x->res.set_header("Retry-After", "1");
        x->ready = true;
        MHD_resume_connection(connection);
        return;
    }
    workers->post([this, connection, x, result, counted, waitMs] {
        const auto action = [this, result, counted, waitMs](const HttpRequest& req, const std::shared_ptr<Session>& s,
                                                            const QJsonObject&, HttpResponse& res) {
            Twebmain& p = s->page;
            if (result != LoginResult::Matched) {
                QJsonObject state = state_json(p);
                if (result == LoginResult::Wrong) {
                    state["login_message"] = QStringLiteral("Wrong password");
                } else if (result == LoginResult::Limited) {
                    const std::int64_t seconds = std::max<std::int64_t>(1, (waitMs + 999) / 1000);
                    state["login_message"] = QStringLiteral("Too many wrong passwords: try again in %1 second%2")
                                                 .arg(seconds)
                                                 .arg(seconds == 1 ? "" : "s");
                }
                send_json(res, state);
                return;
            }
            p.login_checked();
            giveLoginCheck(req.remote_addr, counted);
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
        };
        try {
            runApi(x->req, x->res, false, action);
        } catch (const std::exception& e) {
            x->res = HttpResponse{};
            send_error(x->res, 500, error_message(e));
        }
        x->ready = true;
        MHD_resume_connection(connection);
    });
}

bool SkyrailServer::Impl::admitRefresh(const HttpRequest& req, HttpResponse& res, std::shared_ptr<Session>& held) {
    std::shared_ptr<Session> s = find(req);
    if (!s) return true; // refused by runApi
    if (s->refreshes.fetch_add(1) >= std::max(1, options.refreshesPerSession)) {
        --s->refreshes;
        send_json(res, QJsonObject{{"error", QStringLiteral("The last Refresh of this page is still running")},
                                   {"busy", true}},
                  429);
        return false;
    }
    if (refreshesRunning.fetch_add(1) >= std::max(1, options.threads / 2)) {
        --refreshesRunning;
        --s->refreshes;
        res.set_header("Retry-After", "2");
        send_json(res, QJsonObject{{"error", QStringLiteral("Many Refreshes are running; try again in a moment")},
                                   {"busy", true}},
                  503);
        return false;
    }
    held = std::move(s);
    return true;
}

int SkyrailServer::Impl::refuseHead(const HttpRequest& req, std::size_t urlLength, HttpResponse& res) const {
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (!ownHost(req.header("Host"))) {
        send_text(res, 421, "The dashboard is not served under this name");
    } else if (urlLength > options.maxUrl) {
        send_text(res, 414, "The address is too long");
    } else if (int(req.headers.size()) > options.maxHeaderLines || headerBytes > options.maxHeaderBytes) {
        send_text(res, 431, "The request's header fields are too large");
    } else if (req.has_header("Transfer-Encoding")) {
        // Bodies: a declared length within the limit, never chunked or compressed.
        send_error(res, 411, QStringLiteral("Send the body with a Content-Length"));
    } else if (!one_content_length(req)) {
        // Two lengths could frame the body as a request of its own.
        send_error(res, 400, QStringLiteral("The request gives more than one Content-Length"));
    } else if (req.has_header("Content-Encoding")) {
        send_error(res, 415, QStringLiteral("Compressed bodies are not accepted"));
    } else if (req.has_header("Content-Length") && content_length(req) > options.maxBody) {
        send_error(res, 413, QStringLiteral("The body is larger than %1 KiB").arg(options.maxBody / 1024));
    } else if (req.method == "POST" && !req.has_header("Content-Length")) {
        send_error(res, 411, QStringLiteral("Send the body with a Content-Length"));
    } else {
        return 0;
    }
    return res.status;
}

bool SkyrailServer::Impl::quick(const HttpRequest& req, HttpResponse& res) {
    if ((req.method == "GET" || req.method == "HEAD") && req.path != "/" && files.count(req.path)) {
        handle(req, res);
        return true;
    }
    if (req.method != "POST" || (req.path != "/api/poll" && req.path != "/api/keepalive")) return false;
    const auto& [needsLogin, action] = apis.at(req.path);
    try {
        return runApi(req, res, needsLogin, action, false);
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
        } else if (const auto it = apis.find(req.path); it != apis.end() && req.method == "POST") {
            runApi(req, res, it->second.first, it->second.second);
        } else if (files.count(req.path) || apis.count(req.path)) {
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
    if (auto* c = ci ? static_cast<Connection*>(ci->socket_context) : nullptr) {
        std::lock_guard lock(connMutex);
        c->waiting = waiting;
        c->sending = sending;
        c->since = ++connOrder;
        if (waiting) c->deadline = clock.nowMs() + options.requestDeadlineMs;
    }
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
        if (d->refuseHead(x->req, x->req.path.size(), x->res)) {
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
        d->login(connection, x);
        return MHD_YES;
    }
    std::shared_ptr<Session> refreshing;
    if (x->req.method == "POST" && x->req.path == "/api/refresh" && !d->admitRefresh(x->req, x->res, refreshing)) {
        x->ready = true;
        d->queue(connection, *x);
        return MHD_YES;
    }
    MHD_suspend_connection(connection);
    d->workers->post([d, x, connection, refreshing] {
        d->handle(x->req, x->res);
        if (refreshing) {
            --refreshing->refreshes;
            --d->refreshesRunning;
        }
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
    std::lock_guard lock(d->connMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // At the total, the connection that has waited longest for its request (or sent its answer
        // the longest) makes room: idle keep-alives and slow heads go, a running request stays.
        int open = 0;
        Connection* victim = nullptr;
        for (Connection* c : d->connections)
            if (c->fd >= 0) {
                ++open;
                if ((c->waiting || c->sending) && (!victim || c->since < victim->since)) victim = c;
            }
        if (open >= d->options.maxConnections && victim) {
            ::shutdown(victim->fd, SHUT_RDWR);
            victim->fd = -1;
        }
        auto* c = new Connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->since = ++d->connOrder;
        c->deadline = d->clock.nowMs() + d->options.requestDeadlineMs;
        d->connections.insert(c);
        *socketContext = c;
    } else if (auto* c = static_cast<Connection*>(*socketContext)) {
        // Before the library closes the socket: the sweeper never meets a reused descriptor.
        d->connections.erase(c);
        delete c;
        *socketContext = nullptr;
    }
}

// A connection whose request has not arrived by its deadline is shut down; the library then
// closes it as a connection the client ended.
void SkyrailServer::Impl::sweepConnections() {
    const std::int64_t now = clock.nowMs();
    std::lock_guard lock(connMutex);
    for (Connection* c : connections)
        if (c->waiting && c->fd >= 0 && now >= c->deadline) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->fd = -1;
        }
}

void SkyrailServer::Impl::readHostNames() {
    hostNames = {"localhost"};
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
        const std::string full = host_name(name);
        hostNames.insert(full);
        hostNames.insert(full.substr(0, full.find('.')));
    }
    for (const std::string& n : options.hostNames)
        if (const std::string h = host_name(n); !h.empty()) hostNames.insert(h);
}

// An IP literal, or a name of hostNames.
bool SkyrailServer::Impl::ownHost(const std::string& field) const {
    const std::string h = host_name(field);
    if (h.empty()) return false;
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1 || hostNames.count(h);
}

void SkyrailServer::Impl::startSweeper() {
    sweeping = true;
    sweeper = std::thread([this] {
        std::unique_lock lock(sweepMutex);
        while (sweeping) {
            sweepCv.wait_for(lock, std::chrono::milliseconds(200));
            if (!sweeping) break;
            lock.unlock();
            sweepConnections();
            lock.lock();
        }
    });
}

SkyrailServer::SkyrailServer(const QString& programFolder, Clock& clock, ServerOptions options)
    : d(new Impl(programFolder, clock, options)) {
    if (sodium_init() < 0) throw VekError(QStringLiteral("The random number source cannot be started"));
    d->loadFiles();
    if (!d->files.count("/")) throw VekError(QStringLiteral("The dashboard page is missing from the program"));
    d->routes();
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
    d->readHostNames();
    d->workers = std::make_unique<WorkerPool>(std::max(1, d->options.threads));
    d->checker = std::make_unique<CheckQueue>(d->options.loginThreads, d->options.loginChecksPerSecond,
                                              d->options.loginQueue);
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
        d->checker.reset();
        d->workers.reset();
        throw VekError(QStringLiteral("The web server cannot be started on port %1").arg(d->port));
    }
    d->listenFd = -1; // the library's now: it closes the socket when it stops
    d->startSweeper();
}

void SkyrailServer::stop() {
    if (d->daemon) {
        // No new connections; the requests at the workers finish and resume their connections.
        const MHD_socket listening = MHD_quiesce_daemon(d->daemon);
        d->checker->stop(); // its answers go to the workers
        d->workers->stop();
        {
            std::lock_guard lock(d->sweepMutex);
            d->sweeping = false;
        }
        d->sweepCv.notify_all();
        if (d->sweeper.joinable()) d->sweeper.join();
        MHD_stop_daemon(d->daemon);
        if (listening != MHD_INVALID_SOCKET) ::close(listening);
        d->daemon = nullptr;
        d->checker.reset();
        d->workers.reset();
    }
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

int SkyrailServer::connectionCount() const {
    std::lock_guard lock(d->connMutex);
    return int(d->connections.size());
}

int SkyrailServer::passwordChecks() const {
    return d->passwordChecks;
}
