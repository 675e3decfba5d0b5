// Debian's snmptrap and snmpget as the I/O modules' real sender: each run reads its configuration from
// and keeps its state in a temporary folder (no system file is read, nothing lands in /var/lib/snmp).
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct SnmpTool {
    QTemporaryDir conf;
    QString error; // stderr and exit state of the last failed run

    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("snmptrap")).isEmpty(); }

    // Runs one of the tools and waits for it, at most 5 s; true when it exited with 0.
    bool run(const QString& program, const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SNMPCONFPATH"), conf.path());
        env.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), conf.path() + QStringLiteral("/persist"));
        env.insert(QStringLiteral("MIBDIRS"), conf.path());
        env.insert(QStringLiteral("MIBS"), QString());
        p.setProcessEnvironment(env);
        p.start(program, args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            error = program + QStringLiteral(" did not finish");
            return false;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        return true;
    }

    // A v1 trap from the module at agent (never empty: snmptrap would put in the host's own address)
    // to 127.0.0.1:port; bindings are triples of OID, snmptrap type letter and value.
    bool trap_v1(quint16 port, const QString& community, const QString& agent, const QStringList& bindings,
                 const QString& enterprise = QStringLiteral("1.3.6.1.4.1.17095")) {
        QStringList a{QStringLiteral("-v"), QStringLiteral("1"), QStringLiteral("-c"), community,
                      target(port), enterprise, agent, QStringLiteral("6"), QStringLiteral("1"), QString()};
        return run(QStringLiteral("snmptrap"), a + bindings);
    }
    bool trap_v2c(quint16 port, const QString& community, const QStringList& bindings) {
        QStringList a{QStringLiteral("-v"), QStringLiteral("2c"), QStringLiteral("-c"), community, target(port),
                      QString(), QStringLiteral("1.3.6.1.4.1.17095.0.1")};
        return run(QStringLiteral("snmptrap"), a + bindings);
    }
    bool trap_v3(quint16 port, const QStringList& bindings) {
        QStringList a{QStringLiteral("-v"), QStringLiteral("3"), QStringLiteral("-u"), QStringLiteral("public"),
                      QStringLiteral("-l"), QStringLiteral("noAuthNoPriv"), QStringLiteral("-e"),
                      QStringLiteral("0x8000000001020304"), target(port), QString(),
                      QStringLiteral("1.3.6.1.4.1.17095.0.1")};
        return run(QStringLiteral("snmptrap"), a + bindings);
    }
    // One v1 GetRequest, no retry; it times out unanswered, so the exit code is not looked at.
    void get_v1(quint16 port, const QString& community) {
        run(QStringLiteral("snmpget"), {QStringLiteral("-v"), QStringLiteral("1"), QStringLiteral("-c"), community,
                                        QStringLiteral("-r"), QStringLiteral("0"), QStringLiteral("-t"),
                                        QStringLiteral("0.2"), target(port), QStringLiteral("1.3.6.1.2.1.1.1.0")});
    }

    static QString target(quint16 port) { return QStringLiteral("udp:127.0.0.1:%1").arg(port); }
};
