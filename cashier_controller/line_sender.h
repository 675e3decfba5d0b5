// The desk line client: one TCP connection for all lines, opened by the first line, never read: a
// peer that sends anything is no line server and its connection is dropped.
// Runs on the window thread and never blocks it: a connect is a bounded attempt in the background.
#pragma once

#include "clock.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

class SwitchLineSender : public QObject {
public:
    // Told once per line: true when it was written to an open connection, false when it was dropped.
    using Done = std::function<void(bool written)>;

    explicit SwitchLineSender(Clock& clock = Clock::instance(), QObject* parent = nullptr);
    ~SwitchLineSender() override;

    // The line server; a port outside 1 to 65535 (portValid false) makes every line fail.
    void setServer(const QString& host, int port, bool portValid = true);
    const QString& host() const { return host_; }
    int port() const { return port_; }

    // Writes the line and CR LF as UTF-8 on the connection. When there is none, or it was closed by
    // the server, or the write fails, a connection is made and the line written once more; a line
    // made while that attempt runs waits for it. When the attempt fails its lines are dropped.
    void send(const QString& line, Done done = {});

    // Closes the connection; a running attempt ends and its lines are dropped.
    void close();

    bool connected() const;
    bool connecting() const { return !pending_.empty(); }
    int attempts() const { return attempts_; }

    // Bound of one connect attempt, on the clock.
    static constexpr int kConnectTimeoutMs = 3000;
    // What the socket may buffer of the peer's bytes before the connection is dropped.
    static constexpr qint64 kReadBufferBytes = 4096;

private:
    struct Pending {
        QByteArray bytes;
        Done done;
    };
    bool writeNow(const QByteArray& bytes);
    bool peerClosed() const;
    void startAttempt();
    void attemptConnected();
    void attemptFailed();
    void dropSocket();

    Clock& clock_;
    QString host_;
    int port_ = 0;
    bool portValid_ = false;
    QTcpSocket* socket_ = nullptr;
    std::vector<Pending> pending_;
    std::unique_ptr<Timer> bound_;
    int attempts_ = 0;
};
