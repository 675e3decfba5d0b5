// Skyrail's server under the load of open dashboards, beside a bare HTTP server and the raw
// database read it does per poll, all in one run:
//  1. S logged-in sessions (default 50), each on its own keep-alive connection, polling every 3 s
//     for T seconds (default 30): latency median and p99, server CPU per poll and in % of a core;
//     the same load on a bare HTTP server process; the raw command-row select; server memory
//     before the sessions and with them.
//  2. the same polls while one other address holds 200 idle connections and 40 that send a
//     header line a second (each opened again once the server closes it) and sends one request
//     of 300 MB of header lines: latency median and p99, server CPU and memory growth.
//  2b. many addresses (127.0.0.2 to 127.0.0.250), each case against its own server:
//     - 199 addresses guessing passwords (a session each, 6 wrong entries, again after "try
//       again"): a new user's page load and login (median and slowest of 5), the logged-in polls
//       meanwhile (p99), checks made and logins turned away;
//     - page loads cycling six times through 199 addresses: whether a waiting page's session stays;
//     - 1,008 idle connections from 63 addresses, and 40 x 16 slow heads from 40: a new client's
//       first answer (median and slowest of 20).
//  3. a month of an N-row "stats" table (default 1,000,000; the fill of bench_db): Refresh plus
//     Export over HTTP against the raw "statsmanual" query (its range set as the page sets it),
//     medians of the same run.
//
// bench_skyrail [--sessions S] [--seconds T] [--rows N] [--addresses A (of 2b, default 199; the
// connections come from A x 63/199 and A x 40/199 addresses)]
// (internally: --serve DIR runs the dashboard's server, --bare a bare one, each until stdin ends)
#include "clock.h"
#include "createdb.h"
#include "password.h"
#include "vektools.h"
#include "dbs.h"
#include "errors.h"
#include "stats_fill.h"
#include "webmain.h"
#include "webserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <httplib.h>
#include <iostream>
#include <QDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Returns the integer after the named flag, or the fallback when the flag is absent or is the last
// argument; a non-numeric value gives 0 (e.g. "--rows x"), so "--rows" can end up 0.
int option(const QStringList& args, const QString& name, int fallback) {
    const int i = int(args.indexOf(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

// Takes the vector by value so the caller's order is untouched, sorts it, and picks the nearest
// rank by rounding p x (n - 1): with 200 values, p 0.99 gives 197.51, so index 197; p 1 always
// gives the largest value; an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// CPU seconds (user + system) of a process.
double cpuSeconds(qint64 pid) {
    // The command name in /proc/<pid>/stat can hold spaces and parentheses, so the split starts
    // two bytes after the last ')'. There, field 0 is the state, and fields 11 and 12 are utime
    // and stime in clock ticks. Dividing by _SC_CLK_TCK gives seconds. A vanished process or a
    // short line reads as 0.
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS is given in kB, so "VmRSS:   20480 kB" yields 20480 / 1024 = 20.0 MiB; no such line or no
// file gives 0.
double rssMiB(qint64 pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// curl's write callback: returning the full size * n accepts every byte, and a shorter count would
// make curl abort the transfer.
size_t toBuffer(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// One browser: a curl handle with its cookies and its connection, from the local address given.
struct Client {
    // The "host!" prefix makes curl take the value as a local address to send from, so each client
    // can appear as its own 127.0.0.x; with an empty address the kernel picks the source. The
    // handle is reused for every request, so the keep-alive connection and cookies persist across
    // calls.
    explicit Client(int port, const std::string& from = {}) : base("http://127.0.0.1:" + std::to_string(port)) {
        curl = curl_easy_init();
        if (!from.empty()) {
            interface = "host!" + from;
            curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
        }
        // An empty cookie file turns on curl's cookie engine without reading any file, so the
        // session cookie from the page load is sent with the login and the polls.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        // NOSIGNAL keeps curl from using signals for its timeouts, which matters because many
        // clients run on separate threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &toBuffer);
        // The JSON content-type list is built once here and freed in the destructor; request()
        // attaches it only to POSTs.
        headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    ~Client() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    // Sends a POST with the given JSON body, or a GET when body is null, and returns the HTTP
    // status. A failed transfer (refused, reset, or over the 120 s timeout) returns 0, which
    // callers count as a failure like any non-200.
    long request(const std::string& path, const char* body, std::string* out = nullptr) {
        std::string sink;
        curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        // Without an out string, the body goes to a per-call sink and is dropped.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out ? out : &sink);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    std::string base, interface;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
};

// A server process of this program, its port read from its first line.
struct ServerProcess {
    // Re-runs this same executable with the given arguments (--serve or --bare), with its stderr
    // passed through. The child prints its port as its first stdout line. No line within 60 s, or
    // a port that is not positive, throws VekError.
    explicit ServerProcess(const QStringList& args) {
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationFilePath(), args);
        p.waitForStarted(10000);
        if (!p.waitForReadyRead(60000)) throw VekError("the server process did not start");
        port = p.readLine().trimmed().toInt();
        if (port <= 0) throw VekError("the server process gave no port");
    }
    // Closing the child's stdin ends its getline loop, so it stops its server and exits. It is
    // killed only if that takes over 20 s.
    ~ServerProcess() {
        p.closeWriteChannel();
        if (!p.waitForFinished(20000)) p.kill();
        p.waitForFinished(5000);
    }
    qint64 pid() const { return p.processId(); }
    QProcess p;
    int port = 0;
};

// Latencies are client-side milliseconds. cpuPerPollMs is server CPU time divided by polls, and
// cpuPercent is server CPU time over wall time.
struct PollFigures {
    double median = 0, p99 = 0, cpuPerPollMs = 0, cpuPercent = 0;
    int polls = 0, failures = 0;
};

// S clients polling every 3 s, staggered over the interval, for the given seconds; each from an
// address of its own in net (127.0.<net>.x), as the browsers of a shop's managers.
PollFigures pollLoad(int port, qint64 pid, int sessions, int seconds, bool login, int net = 1) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < sessions; ++i) {
        auto c = std::make_unique<Client>(port, "127.0." + std::to_string(net + i / 250) + "." + std::to_string(i % 250 + 1));
        // The page load comes first so the login carries its cookie. Login statuses are not
        // checked; a session that failed to log in shows up only as failed polls.
        if (login) {
            c->request("/", nullptr);
            c->request("/api/login", "{\"password\":\"\"}");
        }
        clients.push_back(std::move(c));
    }
    std::mutex m;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    // The CPU baseline is taken after the logins, so only the polling phase is charged.
    const double cpu0 = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> mine;
            // Session i starts i x 3000 / S ms into the interval: with 50 sessions, session 10
            // starts at 600 ms. It then polls every 3 s while the scheduled time is before T. With
            // T 30 that is 10 polls each, 500 in all.
            const auto offset = std::chrono::milliseconds(3000LL * i / sessions);
            for (int k = 0;; ++k) {
                const auto at = start + offset + std::chrono::milliseconds(3000LL * k);
                if (at - start >= std::chrono::seconds(seconds)) break;
                // Polls follow a fixed schedule, so a slow answer does not push later polls back;
                // one that takes over 3 s makes the next fire at once.
                std::this_thread::sleep_until(at);
                const auto t0 = std::chrono::steady_clock::now();
                const long status = clients[std::size_t(i)]->request("/api/poll", "{}");
                // Failed polls are timed too, so their latency counts in the median and p99.
                mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (status != 200) ++failures;
            }
            // Each thread merges its own list once, under the lock, so the polling loop never
            // contends for it.
            std::lock_guard lock(m);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    // Wall time runs to the last join, so it includes the tail of the final poll.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    PollFigures f;
    f.polls = int(latencies.size());
    f.failures = failures;
    f.median = percentile(latencies, 0.5);
    f.p99 = percentile(latencies, 0.99);
    // Both ratios guard against zero, giving 0 when nothing was polled.
    f.cpuPerPollMs = f.polls ? cpu * 1000 / f.polls : 0;
    f.cpuPercent = wall > 0 ? cpu * 100 / wall : 0;
    return f;
}


// A raw connection from 127.0.0.1; -1 when refused.
int rawConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and discards whatever the server sent (such as an error answer) without blocking. Returns
// true on an orderly close (recv 0) or on an error other than would-block, such as a reset.
// Returns false once nothing more is pending on a socket that is still open.
bool ended(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// One held connection. opened is its last connect attempt, which limits reconnects to one a
// second. It defaults to the clock's epoch, so the first attempt happens at once.
struct Slot {
    int fd = -1;
    bool slow = false;
    std::chrono::steady_clock::time_point opened;
};

// From 127.0.0.1 until stopped: idle connections and slow-header ones, each opened again (at most
// once a second) once the server has closed it, and one request of 300 MB of header lines.
struct Attack {
    // The first thread keeps idle + slow sockets: indexes below idle only connect, and the rest
    // are slow. last starts a second back, so the first pass already drips. Every 100 ms, a socket
    // the server ended is closed and counted, and an empty slot reconnects at most once a second.
    // A refused attempt still counts as opened and is retried later.
    Attack(int port, int idle, int slow) {
        threads.emplace_back([this, port, idle, slow] {
            std::vector<Slot> conns(std::size_t(idle + slow));
            for (std::size_t i = std::size_t(idle); i < conns.size(); ++i) conns[i].slow = true;
            auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
            while (!stopping) {
                const auto now = std::chrono::steady_clock::now();
                const bool drip = now - last >= std::chrono::seconds(1);
                if (drip) last = now;
                for (Slot& s : conns) {
                    if (s.fd >= 0 && ended(s.fd)) {
                        ::close(s.fd);
                        s.fd = -1;
                        ++closed;
                    }
                    if (s.fd < 0 && now - s.opened >= std::chrono::seconds(1)) {
                        s.opened = now;
                        s.fd = rawConnect(port);
                        ++opened;
                        // A slow socket sends the request line and a Host line, 25 bytes, with no
                        // blank line, so the head is never finished.
                        if (s.fd >= 0 && s.slow) ::send(s.fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);
                    } else if (s.fd >= 0 && s.slow && drip) {
                        ::send(s.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the attacker's pace
            }
            for (Slot& s : conns)
                if (s.fd >= 0) ::close(s.fd);
        });
        // The second thread sends one head that never ends. The 20 s send and receive timeouts
        // make a send fail, and the loop end, once the server stops reading for that long.
        threads.emplace_back([this, port] {
            const int fd = rawConnect(port);
            if (fd < 0) return;
            const timeval bound{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // Each line is "X-Flood: " plus 8000 bytes plus CRLF, 8011 bytes in all. Nine lines
            // (72,099 bytes) are the first count to pass 64 KiB.
            std::string chunk;
            while (chunk.size() < 64 * 1024) chunk += "X-Flood: " + std::string(8000, 'f') + "\r\n";
            // Sends until 300 x 1024 x 1024 bytes have gone, the server stops taking them, or
            // stop() is called.
            for (std::size_t sent = 0; sent < 300u * 1024 * 1024 && !stopping;) {
                const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            // Reading at most 63 bytes into a zeroed 64-byte buffer keeps it terminated. The
            // status code starts at byte 9 of "HTTP/1.1 NNN". floodStatus stays 0 when there is no
            // answer or the connect was refused.
            char buf[64] = {};
            const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            if (n > 9) floodStatus = std::atoi(buf + 9);
            ::close(fd);
        });
    }
    // Stopping in the destructor also joins the threads when an exception unwinds past the attack.
    ~Attack() { stop(); }
    // Both loops check stopping, but the flood thread may still wait up to 20 s in its final recv,
    // so join can take that long.
    void stop() {
        stopping = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    std::atomic<bool> stopping{false};
    // Atomic because the main thread reads them while the connection thread updates them.
    std::atomic<int> opened{0}, closed{0}, floodStatus{0};
    std::vector<std::thread> threads;
};

std::string loopback(int n) {
    return "127.0.0." + std::to_string(n);
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A raw connection from the local address given; -1 when refused.
int rawConnectFrom(int port, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// pages and logins hold the new user's five timings in ms, and polls holds the manager's poll
// latencies.
struct GuessFigures {
    std::vector<double> pages, logins, polls;
    double checkMs = 0; // one password check in this process, just before the case
    int checksTurnedAway = 0, guesses = 0, userFailures = 0;
};

// 199 addresses guessing while a user at 127.0.0.251 loads the page and logs in, five times, and
// a logged-in manager at 127.0.0.250 polls. The folder's admin_pass is "bench" for the case.
GuessFigures guessing(const QString& dir, int addresses) {
    // admin_pass is written before the server starts, so that server reads the "bench" hash, and
    // it is reset to an empty value after the server has stopped.
    const QString ini = dir + "/settings.ini";
    ini_write(ini, "General", "admin_pass", password_hash("bench"));
    GuessFigures f;
    {
        // Timing one mismatched check here gives a reference for the cost of each guess the server
        // has to verify.
        const QString hash = password_hash("x");
        const auto t0 = std::chrono::steady_clock::now();
        password_matches(hash, "y");
        f.checkMs = msSince(t0);
    }
    {
        ServerProcess server({"--serve", dir});
        // The manager logs in with the right password before any guessing starts.
        Client manager(server.port, loopback(250));
        manager.request("/", nullptr);
        manager.request("/api/login", "{\"password\":\"bench\"}");
        std::atomic<bool> stop{false};
        std::atomic<int> turnedAway{0}, guesses{0};
        std::vector<std::thread> attackers;
        // Attacker i uses 127.0.0.(2 + i), so 199 of them reach .200 and never collide with .250
        // or .251. Each makes six answered wrong guesses. A 503 "try again" is not counted as a
        // guess, only as turned away, and is retried after 100 ms. stop ends a thread early.
        for (int i = 0; i < addresses; ++i)
            attackers.emplace_back([&, i] {
                Client c(server.port, loopback(2 + i));
                c.request("/", nullptr);
                for (int k = 0; k < 6 && !stop;) {
                    const long status = c.request("/api/login", "{\"password\":\"guess\"}");
                    if (status == 503) {
                        ++turnedAway;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the attacker's pace
                        continue;
                    }
                    ++guesses;
                    ++k;
                }
            });
        // Only this thread pushes to f.polls. The main thread reads it only after join.
        std::thread poller([&] {
            while (!stop) {
                const auto t0 = std::chrono::steady_clock::now();
                manager.request("/api/poll", "{}");
                f.polls.push_back(msSince(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        // Three seconds let the guessing load build before the user arrives.
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the guessing under way
        // Each try uses a fresh Client, so it has a new cookie jar and a new connection. A try
        // fails on a non-200 page or login, or on an answer without logged_in true.
        for (int i = 0; i < 5; ++i) {
            Client user(server.port, loopback(251));
            auto t0 = std::chrono::steady_clock::now();
            const long page = user.request("/", nullptr);
            f.pages.push_back(msSince(t0));
            t0 = std::chrono::steady_clock::now();
            std::string out;
            const long login = user.request("/api/login", "{\"password\":\"bench\"}", &out);
            f.logins.push_back(msSince(t0));
            if (page != 200 || login != 200 || out.find("\"logged_in\":true") == std::string::npos) {
                ++f.userFailures;
                std::fprintf(stderr, "bench_skyrail: the user's page %ld, login %ld: %s\n", page, login, out.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // Attackers can still be inside a request when stop is set, so the joins may wait up to
        // curl's 120 s timeout.
        stop = true;
        for (auto& t : attackers) t.join();
        poller.join();
        f.checksTurnedAway = turnedAway;
        f.guesses = guesses;
    }
    ini_write(ini, "General", "admin_pass", QString());
    return f;
}

// A page at 127.0.0.250, then page loads cycling six times through 199 addresses (more than the
// server's sessions): whether the page
// can log in after them.
bool waitingKept(const QString& dir, int addresses, int& refused) {
    // The waiting page takes its session cookie first. Then each of the 6 x A loads uses a fresh
    // Client, and so gets a new session: 1,194 loads with A 199. Finally the first page logs in
    // with its original cookie, and true means the server still knew that session. refused counts
    // every non-200 load, including transport failures (0).
    ServerProcess server({"--serve", dir});
    Client waiting(server.port, loopback(250));
    waiting.request("/", nullptr);
    refused = 0;
    for (int round = 0; round < 6; ++round)
        for (int i = 0; i < addresses; ++i) refused += Client(server.port, loopback(2 + i)).request("/", nullptr) != 200;
    std::string out;
    waiting.request("/api/login", "{\"password\":\"\"}", &out);
    return out.find("\"logged_in\":true") != std::string::npos;
}

// Connections from addresses of their own (perAddress each), idle or sending a header line a
// second, each opened again once closed; a new client's first answers meanwhile.
std::vector<double> heldConnections(const QString& dir, int addresses, int perAddress, bool slow, int& open) {
    // Slot i connects from 127.0.0.(2 + i / perAddress): with 16 per address, slots 0 to 15 use .2
    // and slots 16 to 31 use .3. Unlike Attack, a closed or refused slot reconnects on the very
    // next 100 ms pass. Slow slots send an unfinished head, then one header line a second.
    ServerProcess server({"--serve", dir});
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        std::vector<int> fds(std::size_t(addresses * perAddress), -1);
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            const bool drip = std::chrono::steady_clock::now() - last >= std::chrono::seconds(1);
            if (drip) last = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] >= 0 && ended(fds[i])) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = rawConnectFrom(server.port, loopback(2 + int(i) / perAddress));
                    if (fds[i] >= 0 && slow) ::send(fds[i], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 34, MSG_NOSIGNAL);
                } else if (slow && drip) {
                    ::send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the attacker's pace
        }
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    // After 3 s of build-up, the server's open descriptors are counted from /proc. This counts
    // every descriptor it has open, not only sockets.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    open = 0;
    {
        QDir fds(QString("/proc/%1/fd").arg(server.pid()));
        open = int(fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
    }
    std::vector<double> answers;
    // Twenty fresh clients from .251 fetch /style.css 200 ms apart. A non-200 answer is recorded
    // as 1e9 ms, so the slowest figure then misses the 1 s target.
    for (int i = 0; i < 20; ++i) {
        Client c(server.port, loopback(251));
        const auto t0 = std::chrono::steady_clock::now();
        const long status = c.request("/style.css", nullptr);
        answers.push_back(status == 200 ? msSince(t0) : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    attacker.join();
    return answers;
}

// Binding port 0 lets the OS choose a free port. The port is flushed at once because stdout is a
// pipe and the parent blocks on that first line. The server then runs until stdin reaches EOF,
// which happens when the parent closes the channel.
int serve(const QString& dir) {
    SkyrailServer server(dir, Clock::instance());
    server.bind(0);
    server.start();
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}

// A bare server with the library's defaults (but TCP_NODELAY, so as not to measure the delayed
// acknowledgement), answering the poll with a body of the same size.
int bare() {
    // The 360-byte body matches the size of a Skyrail poll answer.
    httplib::Server s;
    s.set_tcp_nodelay(true);
    const std::string body(360, 'x');
    s.Post("/api/poll", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    // The loop waits for is_running before printing the port, so the parent's first poll never
    // races the listener.
    const int port = s.bind_to_any_port("127.0.0.1");
    std::thread t([&] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    s.stop();
    t.join();
    return 0;
}

} // namespace

// The child modes are handled before any option parsing. Seconds of at least 3 give each session
// at least one poll, since every offset is under 3 s. Addresses are kept within 1 to 199, so
// attackers stay below .250 and .251. A --rows of 0 or less skips the statistics part.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "--serve") return serve(args[2]);
    if (args.size() >= 2 && args[1] == "--bare") return bare();
    const int sessions = std::max(1, option(args, "--sessions", 50));
    const int seconds = std::max(3, option(args, "--seconds", 30));
    const int rows = option(args, "--rows", 1000000);
    const int addresses = std::clamp(option(args, "--addresses", 199), 1, 199);
    // Global curl setup happens before any thread creates a handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    try {
        // The temporary folder, with its database in dbs/main.fdb, is removed when this scope
        // ends. Every server is started on this same folder.
        QTemporaryDir dir;
        const QString db = dir.filePath("dbs/main.fdb");
        create_database_if_missing(db);
        Database raw;
        raw.connect(QString(), "SYSDBA", QString(), db);

        std::printf("polling: %d sessions every 3 s for %d s\n", sessions, seconds);
        PollFigures sky, plain;
        double rssBefore = 0, rssWith = 0;
        {
            // Memory is read before any session exists and again while all the sessions are still
            // alive, after the polling.
            ServerProcess server({"--serve", dir.path()});
            rssBefore = rssMiB(server.pid());
            sky = pollLoad(server.port, server.pid(), sessions, seconds, true);
            rssWith = rssMiB(server.pid());
        }
        {
            ServerProcess server({"--bare"});
            plain = pollLoad(server.port, server.pid(), sessions, seconds, false);
        }
        PollFigures attacked;
        double rssAttack0 = 0, rssAttack1 = 0;
        int attackOpened = 0, attackClosed = 0, floodStatus = 0;
        {
            ServerProcess server({"--serve", dir.path()});
            // The attack is declared after the server, so it is destroyed first and its threads
            // are joined before the server process is told to exit.
            std::unique_ptr<Attack> attack;
            rssAttack0 = rssMiB(server.pid());
            attack = std::make_unique<Attack>(server.port, 200, 40);
            // The sessions come from 127.0.101.x, away from the attack's 127.0.0.1.
            attacked = pollLoad(server.port, server.pid(), sessions, seconds, true, 101);
            rssAttack1 = rssMiB(server.pid());
            // The attack is stopped before its counters are read, so the figures are final.
            attack->stop();
            attackOpened = attack->opened;
            attackClosed = attack->closed;
            floodStatus = attack->floodStatus;
        }
        const GuessFigures guess = guessing(dir.path(), addresses);
        int loadsRefused = 0;
        const bool kept = waitingKept(dir.path(), addresses, loadsRefused);
        int idleFds = 0, slowFds = 0;
        // Scales the case's 63 idle and 40 slow addresses by A / 199: A 199 gives 63 and 40, and A
        // 100 gives 31 and 20. Each is at least 1.
        const int idleFrom = std::max(1, addresses * 63 / 199), slowFrom = std::max(1, addresses * 40 / 199);
        const std::vector<double> idleAnswers = heldConnections(dir.path(), idleFrom, 16, false, idleFds);
        const std::vector<double> slowAnswers = heldConnections(dir.path(), slowFrom, 16, true, slowFds);

        std::vector<double> selects;
        // Two hundred plain reads of the command row give the median cost of the database step in
        // each poll.
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            raw.genquerycom.read();
            selects.push_back(t.nsecsElapsed() / 1e6);
        }
        const double select = percentile(selects, 0.5);
        std::printf("  skyrail poll: median %.2f ms, p99 %.2f ms, CPU %.3f ms per poll, %.2f %% of a core "
                    "(%d polls, %d failed)\n",
                    sky.median, sky.p99, sky.cpuPerPollMs, sky.cpuPercent, sky.polls, sky.failures);
        std::printf("  bare server:  median %.2f ms, p99 %.2f ms, CPU %.3f ms per poll, %.2f %% of a core "
                    "(%d polls, %d failed)\n",
                    plain.median, plain.p99, plain.cpuPerPollMs, plain.cpuPercent, plain.polls, plain.failures);
        std::printf("  raw command-row select: median %.3f ms\n", select);
        // The Skyrail median may exceed the bare server's median by at most two such reads.
        std::printf("  targets: median <= %.2f ms (bare + 2 x select): %s; p99 < 50 ms: %s; CPU < 5 %%: %s\n",
                    plain.median + 2 * select, sky.median <= plain.median + 2 * select ? "met" : "MISSED",
                    sky.p99 < 50 ? "met" : "MISSED", sky.cpuPercent < 5 ? "met" : "MISSED");
        // The per-session figure is the memory growth divided by S.
        std::printf("  server memory: %.1f MiB before the sessions, %.1f MiB with %d (%.2f MiB each)\n", rssBefore,
                    rssWith, sessions, sessions ? (rssWith - rssBefore) / sessions : 0.0);
        std::printf("under attack from 127.0.0.1: 200 idle and 40 slow-header connections (%d opened, %d closed by "
                    "the server), one request of 300 MB of header lines (answered %d)\n",
                    attackOpened, attackClosed, floodStatus);
        std::printf("  skyrail poll: median %.2f ms, p99 %.2f ms, CPU %.2f %% of a core (%d polls, %d failed); "
                    "p99 < 50 ms: %s; memory %.1f -> %.1f MiB\n",
                    attacked.median, attacked.p99, attacked.cpuPercent, attacked.polls, attacked.failures,
                    attacked.p99 < 50 && attacked.failures == 0 ? "met" : "MISSED", rssAttack0, rssAttack1);

        std::printf("many addresses:\n");
        std::printf("  %d addresses guessing (%d entries answered, %d turned away with \"try again\"): a new "
                    "user's page median %.0f ms, slowest %.0f ms; login median %.0f ms, slowest %.0f ms (%d of 5 "
                    "failed); logged-in polls p99 %.0f ms; one check alone %.0f ms; target 1 s: %s\n",
                    addresses, guess.guesses, guess.checksTurnedAway, percentile(guess.pages, 0.5), percentile(guess.pages, 1),
                    percentile(guess.logins, 0.5), percentile(guess.logins, 1), guess.userFailures,
                    percentile(guess.polls, 0.99), guess.checkMs,
                    percentile(guess.pages, 1) < 1000 && percentile(guess.logins, 1) < 1000 && !guess.userFailures
                        ? "met"
                        : "MISSED");
        std::printf("  page loads cycling six times through %d addresses (%d refused): the waiting page's session %s\n",
                    addresses, loadsRefused, kept ? "kept" : "LOST");
        std::printf("  %d idle connections from %d addresses (server holds %d descriptors): a new client's "
                    "answer median %.0f ms, slowest %.0f ms; target 1 s: %s\n",
                    idleFrom * 16, idleFrom, idleFds, percentile(idleAnswers, 0.5), percentile(idleAnswers, 1),
                    percentile(idleAnswers, 1) < 1000 ? "met" : "MISSED");
        // slowFrom appears twice: as the count of addresses holding 16 connections each, and as
        // the address count.
        std::printf("  %d x 16 slow heads from %d addresses (server holds %d descriptors): a new client's answer "
                    "median %.0f ms, slowest %.0f ms; target 1 s: %s\n",
                    slowFrom, slowFrom, slowFds, percentile(slowAnswers, 0.5), percentile(slowAnswers, 1),
                    percentile(slowAnswers, 1) < 1000 ? "met" : "MISSED");

        if (rows > 0) {
            Tdbs filler(dir.path());
            QElapsedTimer t;
            t.start();
            // fill_stats returns the number of days the rows were spread over.
            const int days = fill_stats(raw.genquery, rows, 8, 85);
            std::printf("month of statistics: %d rows over %d days filled in %lld ms\n", rows, days, t.elapsed());
            // Takes the middle day of the filled span, counted from the fixed start date, and then
            // the whole calendar month around it, first to last day.
            const QDate first = QDate(2024, 1, 1).addDays(days / 2);
            const QDate from(first.year(), first.month(), 1);
            const QDate to = from.addMonths(1).addDays(-1);
            const QString sql = "select * from \"statsmanual\"\r\nwhere \"statsmanual\".\"visit_date\">=:apo and "
                                "\"statsmanual\".\"visit_date\"<=:ews";
            ServerProcess server({"--serve", dir.path()});
            Client c(server.port);
            c.request("/", nullptr);
            c.request("/api/login", "{\"password\":\"\"}");
            // The page's range uses dd/MM/yyyy dates and times from 00:00 to 23:59, the same
            // bounds the raw query is given.
            const std::string range = QJsonDocument(QJsonObject{{"from_", from.toString("dd/MM/yyyy")},
                                                                {"from_time", "00:00"},
                                                                {"to_", to.toString("dd/MM/yyyy")},
                                                                {"to_time", "23:59"}})
                                          .toJson(QJsonDocument::Compact)
                                          .toStdString();
            std::vector<double> http, query;
            int resultRows = 0;
            std::size_t bytes = 0;
            // Seven rounds are run. The raw side times the range statement plus the select. The
            // HTTP side times Refresh plus Export. A non-200 from either throws, which ends the
            // run. The median of seven is the fourth value.
            for (int i = 0; i < 7; ++i) {
                const QVariantList bounds{QDateTime(from, QTime(0, 0)), QDateTime(to, QTime(23, 59))};
                t.restart();
                raw.genquery.exec(stats_range_statement(), bounds);
                const QueryResult r = raw.genquery.exec(sql, bounds);
                query.push_back(t.nsecsElapsed() / 1e6);
                resultRows = r.RecordCount();
                std::string out;
                t.restart();
                const long s1 = c.request("/api/refresh", range.c_str());
                const long s2 = c.request("/api/export", "{}", &out);
                http.push_back(t.nsecsElapsed() / 1e6);
                bytes = out.size();
                if (s1 != 200 || s2 != 200) throw VekError(QString("refresh %1, export %2").arg(s1).arg(s2));
            }
            // The target holds when the HTTP median is at most 1.5 times the raw median. The
            // printed ratio is 0 when the raw median is 0.
            const double h = percentile(http, 0.5), q = percentile(query, 0.5);
            std::printf("  %s to %s: %d rows; Refresh + Export over HTTP median %.1f ms (workbook %zu bytes), "
                        "raw query median %.1f ms: %.2fx (target: at most 1.5x): %s\n",
                        qPrintable(from.toString("yyyy-MM-dd")), qPrintable(to.toString("yyyy-MM-dd")), resultRows, h,
                        bytes, q, q > 0 ? h / q : 0.0, h <= 1.5 * q ? "met" : "MISSED");
        }
    } catch (const VekError& e) {
        // A failed server start, a bad Refresh or Export, or any other VekError ends the run with
        // status 1.
        std::fprintf(stderr, "bench_skyrail: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
