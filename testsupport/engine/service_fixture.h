// The engine fixture with the queue service on top: the program folder is the current directory and
// holds the child-program doubles under their bare names; the window registry and the doubles' records
// live in folders of its own; errors the service reports are collected.
#pragma once

#include "apperror.h"
#include "child_programs.h"
#include "engine_fixture.h"
#include "errors.h"
#include "forwarding_data.h"
#include "platform/winregistry.h"
#include "queue_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>
#include <csignal>
#include <functional>

// The real database, with chosen calls failing.
class FailingData : public ForwardingData {
public:
    explicit FailingData(EngineData& real) : ForwardingData(real) {}
    QStringList failing; // the names of the calls that raise ("clear_queue", "write_command", ...)

    // The real data module's own write (with its lock time-out), failing as the call it is.
    void write_command(const QString& title) override {
        before("write_command");
        real_.write_command(title);
    }
    // Tillmaster's state goes through write_command, as a data module without the row's check writes it.
    bool write_state(const QString& title, const std::optional<QString>& over) override {
        return EngineData::write_state(title, over);
    }
    // No command row is read: the service's poll finds none.
    std::optional<QString> read_command() override { return EngineData::read_command(); }
    bool mark_command(const QString& title) override { return EngineData::mark_command(title); }

protected:
    void before(const char* call) override {
        if (failing.contains(QString::fromLatin1(call)))
            throw VekError(QStringLiteral("Statement failed: ") + QString::fromLatin1(call));
    }
};

// What one double recorded.
struct DoubleRecord {
    QString role;
    qint64 pid = 0;
    QString cwd;
    QString fds;
    QStringList args;
    QStringList events; // "running:<instance>", "close", "ended", "already:..."
    bool running() const { return child_programs::process_running(child_programs::process_id(pid)); }
};

inline quint16 free_tcp_port() {
    QTcpServer s;
    s.listen(QHostAddress::Any, 0);
    return s.serverPort();
}

inline quint16 free_udp_port() {
    QUdpSocket s;
    s.bind(QHostAddress::Any, 0);
    return s.localPort();
}

// Waits in real time, with Qt events delivered, until the condition holds (or ms have passed).
inline bool wait_until(const std::function<bool()>& condition, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

class ServiceFixture : public EngineFixture {
public:
    std::unique_ptr<FailingData> failing;
    std::unique_ptr<QueueService> service;
    QString doubleDir;
    QString startDir;
    QStringList reported;

    // serverPath and password: the database through a server (see EngineFixture::open).
    bool open_service(QString* error = nullptr, const QString& serverPath = {}, const QString& password = {}) {
        if (!open(error, serverPath, password)) return false;
        startDir = QDir::currentPath();
        QDir::setCurrent(cur);
        const QString dbl = qEnvironmentVariable("VEK_TEST_BIN_DIR") + QStringLiteral("/child_double");
        if (!QFile::link(dbl, cur + QStringLiteral("lookwell")) || !QFile::link(dbl, cur + QStringLiteral("reelmont"))) {
            if (error) *error = QStringLiteral("cannot link the doubles");
            return false;
        }
        QDir(cur).mkpath(QStringLiteral("run"));
        QDir(cur).mkpath(QStringLiteral("doubles"));
        doubleDir = cur + QStringLiteral("doubles");
        qputenv("VEK_RUNTIME_DIR", (cur + QStringLiteral("run")).toUtf8());
        qputenv("VEK_DOUBLE_DIR", doubleDir.toUtf8());
        qunsetenv("VEK_DOUBLE_LINGER_MS");
        // The engine over the decorated database.
        failing = std::make_unique<FailingData>(*data);
        engine = std::make_unique<QueueEngine>(*failing, cur, clock);
        engine->settings.serverport = QString::number(free_tcp_port());
        service = std::make_unique<QueueService>(*engine);
        service->trap_port = free_udp_port();
        oldSink_ = set_error_sink([this](const QString& m) { reported << m; });
        return true;
    }

    ~ServiceFixture() {
        service.reset();
        engine.reset();
        end_doubles();
        set_error_sink(oldSink_);
        if (!startDir.isEmpty()) QDir::setCurrent(startDir);
    }

    // Every double that recorded anything, in start order (by file time, then pid).
    QList<DoubleRecord> records(const QString& role = {}) const {
        QList<DoubleRecord> out;
        const QFileInfoList files = QDir(doubleDir).entryInfoList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time | QDir::Reversed);
        for (const QFileInfo& fi : files) {
            const QString name = fi.completeBaseName();
            DoubleRecord r;
            r.role = name.section(QLatin1Char('-'), 0, 0);
            r.pid = name.section(QLatin1Char('-'), 1).toLongLong();
            if (!role.isEmpty() && r.role != role) continue;
            QFile f(fi.filePath());
            if (!f.open(QIODevice::ReadOnly)) continue;
            for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
                if (line.startsWith(QLatin1String("cwd=")))
                    r.cwd = line.mid(4);
                else if (line.startsWith(QLatin1String("fds=")))
                    r.fds = line.mid(4);
                else if (line.startsWith(QLatin1String("arg=[")))
                    r.args << line.mid(5).chopped(1);
                else if (!line.isEmpty())
                    r.events << line;
            }
            out << r;
        }
        return out;
    }

    // Live registered windows with this caption.
    static int windows(const QString& caption) {
        int n = 0;
        for (const WindowRef& w : WindowRegistry::windows()) n += w.caption == caption;
        return n;
    }

    // Waits until count doubles have recorded and each of them either runs with its window or has ended.
    bool settled(int count, int ms = 5000) {
        return wait_until(
            [&] {
                const QList<DoubleRecord> all = records();
                if (all.size() < count) return false;
                for (const DoubleRecord& r : all) {
                    const bool up = r.events.join(QLatin1Char(',')).contains(QLatin1String("running:"));
                    if (r.running() && !up) return false;
                }
                // A double that is up has registered its window.
                int up = 0;
                for (const DoubleRecord& r : all) up += r.running() && !r.events.contains(QLatin1String("close"));
                return WindowRegistry::windows().size() >= up;
            },
            ms);
    }

    void end_doubles() {
        for (const DoubleRecord& r : records()) {
            if (!r.running()) continue;
            const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(r.pid));
            if (exe.endsWith(QLatin1String("child_double"))) ::kill(pid_t(r.pid), SIGKILL);
        }
        wait_until([&] {
            for (const DoubleRecord& r : records())
                if (r.running()) return false;
            return true;
        }, 3000);
    }

    // Runs the relay workers dry.
    void flush() { engine->relay().flush(); }

private:
    ErrorSink oldSink_;
};
