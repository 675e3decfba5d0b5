// The dashboard's HTTP tests' fixture: a program folder with a real embedded database and the
// server on a free port, libcurl browsers, raw connections from the tests' own loopback
// addresses, and the rows the statistics are made of.
#pragma once

#include "clock.h"
#include "createdb.h"
#include "database.h"
#include "http_client.h"
#include "vektools.h"
#include "webserver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A program folder with the installed database, the server on a free port and a reading connection.
struct Site {
    explicit Site(bool withDb = true, ServerOptions options = {}) {
        if (withDb) create_database_if_missing(db());
        start(options);
    }
    QString cur() const { return dir.path() + "/"; }
    QString db() const { return cur() + "dbs/main.fdb"; }
    void setting(const QString& section, const QString& key, const QString& value) const {
        ini_write(cur() + "settings.ini", section, key, value);
    }
    void start(ServerOptions options = {}) {
        server.reset();
        server = std::make_unique<SkyrailServer>(cur(), clock, options);
        server->bind(0);
        server->start();
    }
    Database& reader() {
        if (!reader_.connected()) reader_.connect(QString(), "SYSDBA", QString(), db());
        return reader_;
    }
    QString row() { return reader().genquerycom.read().value_or("(none)"); }
    // The database's user connections, the reader's own among them.
    int attachments() {
        return reader().genquery.exec("select count(*) from mon$attachments where mon$system_flag = 0").rows[0][0].toInt();
    }
    void setRow(const QString& title) { reader().genquerycom.write(title); }
    int port() const { return server->port(); }
    // A browser connecting from the local address given.
    std::unique_ptr<Browser> browser(const QByteArray& from = {}) const {
        return std::make_unique<Browser>(server->port(), "127.0.0.1", from);
    }
    // A browser that has loaded the page and logged in.
    std::unique_ptr<Browser> loggedIn(const QString& password = QString(), const QByteArray& from = {}) const {
        auto b = browser(from);
        const Reply page = b->get("/");
        if (page.status != 200) qWarning() << "page" << page.status << page.body;
        const Reply r = b->post("/api/login", {{"password", password}});
        if (!r.json().value("logged_in").toBool()) qWarning() << "login failed" << r.status << r.body;
        return b;
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2026, 3, 2), QTime(10, 0))};
    std::unique_ptr<SkyrailServer> server;
    Database reader_;
};

inline bool visible(const QJsonObject& state, const char* button) {
    return state.value("buttons").toObject().value(button).toObject().value("visible").toBool();
}
inline bool enabled(const QJsonObject& state, const char* button) {
    return state.value("buttons").toObject().value(button).toObject().value("enabled").toBool();
}
// "manual stopped" and so on, from the visible buttons of a state.
inline QString shown(const QJsonObject& state) {
    return QString("%1 %2").arg(visible(state, "button_manual") ? "manual" : "auto",
                                visible(state, "button_stopped") ? "stopped" : "started");
}

inline int addPosition(Database& db, const QString& title) {
    db.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)", {title});
    return db.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
}

// A visit of the given minutes at a desk, arriving at the time given.
inline void addVisit(Database& db, int position, const QDateTime& arrival, double minutes) {
    const QString insert = "insert into \"stats\" (\"created\",\"position\",\"action\") values (:c, :p, :a)";
    db.genquery.exec(insert, {arrival, position, 0});
    db.genquery.exec(insert, {arrival.addMSecs(qint64(minutes * 60000)), position, 1});
}

// A raw TCP connection to the server's IPv4 side from a local address; -1 when refused.
inline int rawConnect(int port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection within ms (whatever it sent before is read).
inline bool endedWithin(int fd, int ms) {
    QElapsedTimer t;
    t.start();
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = std::max<qint64>(0, ms - t.elapsed());
        if (::poll(&p, 1, int(left)) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// The status of the server's answer on a raw connection (0: none within 20 s), reading until the
// status line is in.
inline int answerStatus(int fd) {
    QByteArray in;
    QElapsedTimer t;
    t.start();
    while (!in.contains("\r\n") && t.elapsed() < 20000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
    }
    const QList<QByteArray> f = in.split(' ');
    return in.startsWith("HTTP/1.") && f.size() > 1 ? f[1].toInt() : 0;
}

// Sends bytes on a new connection from the address given and reads until the server closes it
// (at most 20 s): everything it answered.
inline QByteArray exchange(int port, const QByteArray& bytes, const char* from = "127.0.0.1") {
    const int fd = rawConnect(port, from);
    if (fd < 0) return {};
    ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    QByteArray in;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
    }
    ::close(fd);
    return in;
}

inline int statusOf(const QByteArray& answer) {
    const QList<QByteArray> f = answer.split(' ');
    return answer.startsWith("HTTP/1.") && f.size() > 1 ? f[1].toInt() : 0;
}

// "127.0.0.<n>": the tests' own addresses of many clients.
inline QByteArray loopback(int n) {
    return "127.0.0." + QByteArray::number(n);
}

// Makes "statsmanual" take seconds to read: every Refresh holds its worker that long.
inline void slowView(Database& db) {
    db.genquery.exec("create or alter view \"statsmanual\" (\"visit_date\", \"position\", \"total_min\", "
                     "\"average_visit\", \"total_cust\") as select current_timestamp, 'x', count(*), 0e0, 0 "
                     "from rdb$types a, rdb$types b, rdb$types c");
}

inline double rssMiB() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}
