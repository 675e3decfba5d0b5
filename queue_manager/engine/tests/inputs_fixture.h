// The engine fixture with the queue service on top, for its inputs: stand-in I/O modules on their own
// loopback hosts, snmptrap as their sender, a second real connection writing the web command row as
// the dashboard does, and recording stand-ins for the watcher and player programs.
#pragma once

#include "apperror.h"
#include "engine_fixture.h"
#include "errors.h"
#include "forwarding_data.h"
#include "iomodule_standin.h"
#include "queue_service.h"
#include "snmp_tool.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>
#include <functional>

// The real database, with failures on demand.
class InputsData : public ForwardingData {
public:
    explicit InputsData(EngineData& real) : ForwardingData(real) {}
    bool fail_commands = false;         // reading or marking the command row raises
    std::function<void()> before_mark;  // runs between the read and the mark
    std::function<void()> before_state; // runs before Tillmaster writes its state
    int reads = 0;                      // reads of the command row
    QStringList failing;                // the names of the calls that raise ("record_stat", ...)

    std::optional<QString> read_command() override {
        ++reads;
        if (fail_commands) throw VekError(QStringLiteral("connection lost"));
        return real_.read_command();
    }
    bool mark_command(const QString& title) override {
        if (before_mark) before_mark();
        if (fail_commands) throw VekError(QStringLiteral("connection lost"));
        return real_.mark_command(title);
    }
    bool write_state(const QString& title, const std::optional<QString>& over) override {
        if (before_state) before_state();
        return real_.write_state(title, over);
    }
    // The module requests wait for their answer; the connection is taken as up.
    QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) override {
        return EngineData::post_module(url, cancel, error);
    }
    LinkWatch watch_link(std::int64_t nowMs) override { return EngineData::watch_link(nowMs); }
    bool link_down() override { return EngineData::link_down(); }

protected:
    void before(const char* call) override {
        if (failing.contains(QString::fromLatin1(call)))
            throw VekError(QStringLiteral("Statement failed: ") + QString::fromLatin1(call));
    }
};

inline quint16 free_udp_port_for_traps() {
    QUdpSocket s;
    s.bind(QHostAddress::Any, 0);
    return s.localPort();
}

inline quint16 free_tcp_port_for_lines() {
    QTcpServer s;
    s.listen(QHostAddress::Any, 0);
    return s.serverPort();
}

// Waits in real time, with Qt events delivered, until the condition holds (or ms have passed).
inline bool wait_for(const std::function<bool()>& condition, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    return true;
}

class InputsFixture : public EngineFixture {
public:
    std::unique_ptr<InputsData> deco;
    std::unique_ptr<QueueService> service;
    std::unique_ptr<Database> skyrail; // the dashboard's own connection
    std::vector<std::unique_ptr<IoModuleStandIn>> modules;
    SnmpTool tool;
    QStringList reported;
    QString startDir;
    quint64 sent = 0; // datagrams sent to the receiver

    // The folder, the database, the dashboard's connection and the program stand-ins; the service
    // is made by make_service.
    bool open_inputs(QString* error = nullptr) {
        if (!open(error)) return false;
        startDir = QDir::currentPath();
        QDir::setCurrent(cur);
        for (const char* name : {"lookwell", "reelmont"}) {
            QFile f(cur + QLatin1String(name));
            if (!f.open(QIODevice::WriteOnly)) return false;
            // One write per start, so that stand-ins started together never mix their lines.
            f.write(QByteArray("#!/bin/sh\nl='") + name + "'\nfor a in \"$@\"; do l=\"$l|$a\"; done\nprintf '%s\\n' \"$l\" >> '" +
                    cur.toUtf8() + "launches.txt'\n");
            f.close();
            f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        }
        QDir(cur).mkpath(QStringLiteral("run"));
        qputenv("VEK_RUNTIME_DIR", (cur + QStringLiteral("run")).toUtf8());
        try {
            skyrail = std::make_unique<Database>();
            skyrail->connect(QString(), QStringLiteral("SYSDBA"), QString(), cur + QStringLiteral("dbs/main.fdb"));
        } catch (const std::exception& e) {
            if (error) *error = QString::fromUtf8(e.what());
            return false;
        }
        oldSink_ = set_error_sink([this](const QString& m) { reported << m; });
        return true;
    }

    void make_service() {
        deco = std::make_unique<InputsData>(*data);
        engine = std::make_unique<QueueEngine>(*deco, cur, clock);
        engine->settings.serverport = QString::number(free_tcp_port_for_lines());
        service = std::make_unique<QueueService>(*engine);
        service->trap_port = free_udp_port_for_traps();
    }

    // A stand-in module on host (127.0.0.x); its "controls" address.
    QString module(const std::string& host) {
        modules.push_back(std::make_unique<IoModuleStandIn>());
        modules.back()->start(host, 0);
        return modules.back()->address();
    }

    ~InputsFixture() {
        if (service && service->running()) service->end_service(2000);
        service.reset();
        engine.reset();
        modules.clear();
        skyrail.reset();
        set_error_sink(oldSink_);
        if (!startDir.isEmpty()) QDir::setCurrent(startDir);
    }

    // The stand-ins started so far, "lookwell|cam0|Desk 1|i|..." each.
    QStringList launches(const QString& program = {}) const {
        QStringList out;
        for (const QString& l : file_text(cur + QStringLiteral("launches.txt")).split(QLatin1Char('\n')))
            if (!l.isEmpty() && l != QLatin1String("<none>") && (program.isEmpty() || l.startsWith(program))) out << l;
        return out;
    }

    // Waits until the receiver has counted every datagram sent so far.
    bool received() {
        return wait_for([&] { return service->IdSNMP.inbox.counts().received >= sent; }, 3000);
    }
    // A v1 trap from agent; bindings are (OID, type letter, value) triples.
    bool trap(const QString& agent, const QStringList& bindings, const QString& community = QStringLiteral("public")) {
        if (!tool.trap_v1(service->trap_port, community, agent, bindings)) return false;
        ++sent;
        return true;
    }
    // Raw bytes to the receiver, counted by it before this returns (a burst could overrun the
    // socket's buffer).
    bool datagram(const QByteArray& bytes) {
        QUdpSocket s;
        s.writeDatagram(bytes, QHostAddress::LocalHost, service->trap_port);
        ++sent;
        return received();
    }
    // One second on the clock, once the receiver has counted what was sent.
    bool tick() {
        if (service->snmp_active() && !received()) return false;
        clock.advance(1000);
        return true;
    }

    int log_count(const QString& prefix) const {
        int n = 0;
        for (const QString& l : engine->logs) n += l.startsWith(prefix);
        return n;
    }
    QString row() { return skyrail->genquerycom.read().value_or(QStringLiteral("<no row>")); }
    // A key's line of settings.ini ("auto_mode=-1"), read without writing.
    QString settings_line(const QString& key) const {
        QFile f(cur + QStringLiteral("settings.ini"));
        if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<no file>");
        for (const QString& l : read_text_lines(f.readAll()))
            if (l.startsWith(key + QLatin1Char('='), Qt::CaseInsensitive)) return l;
        return QStringLiteral("<none>");
    }

private:
    ErrorSink oldSink_;
};
