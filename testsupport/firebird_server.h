// A private Firebird server for tests: its own root folder (configuration, security database with the
// SYSDBA password chosen here, lock folder) and a free port on 127.0.0.1. Nothing of the system's
// Firebird configuration is used or touched; the server ends with this object, and with the test
// process should that die first.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class FirebirdServer {
public:
    explicit FirebirdServer(const QString& password = QStringLiteral("fixture-Pw-7"));
    ~FirebirdServer();
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    // Makes the root folder and starts the server; returns once it accepts connections (at most
    // about 20 s). A start after stop() listens on the same port again. Raises std::runtime_error
    // with what failed.
    void start();
    // Ends the server process (SIGKILL) and waits for it; the root folder stays until destruction.
    void stop();
    bool running() const;

    quint16 port() const { return port_; }
    qint64 pid() const;
    const QString& password() const { return password_; }
    // A folder for database files that the server may open.
    QString dataFolder() const;
    // The [DB] path that reaches a database file through this server: "127.0.0.1/<port>:<file>".
    QString path(const QString& file) const;

private:
    QString password_;
    QTemporaryDir root_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> server_;
};
