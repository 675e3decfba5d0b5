// The desk line server: TCP clients send lines, the server never writes back.
// Connections are read event-driven on the main thread. Each connection's lines are handed on in the
// order sent; the connections take turns, a few lines each, so that one connection's backlog never
// holds back another's lines, and the event loop runs between turns.
#pragma once

#include "clock.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

class DeskLineServer : public QObject {
    Q_OBJECT
public:
    // Lines handed on per connection and turn.
    static constexpr int kLinesPerTurn = 4;
    // Lines read ahead of one connection; its socket is not read further meanwhile, and what the
    // socket buffers of its bytes is bounded too, so that the sender is held back by TCP.
    static constexpr int kReadAheadLines = 64;
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    // A desk sends a line per customer movement, per button press and its on line every 40 s: a few
    // lines a second at the very most. A connection may send kBurstLines at once and kLinesPerSecond
    // lines a second after that (ten times what a camera checking once a second can send); one that
    // sends more is flooding and is closed, its lines not yet handed on dropped.
    static constexpr int kBurstLines = 200;
    static constexpr int kLinesPerSecond = 10;
    // A connection must send a line for a known desk within this time of connecting, or it is closed.
    // Both senders connect to send a line, so they earn their place at once and keep it however
    // quiet they are afterwards. At the client limit a new client takes the place of the oldest
    // connection that has not earned its place yet.
    static constexpr int kEarnMs = 10000;

    explicit DeskLineServer(Clock& clock = Clock::instance(), QObject* parent = nullptr);
    ~DeskLineServer() override;

    // Listens on all local addresses; at most maxClients connections at once, a further one is closed
    // at once, the first of each stretch at the limit told to onLog. Raises VekError when the port
    // cannot be opened.
    void start(quint16 port, int maxClients);
    // Closes the listener and every client; bytes and lines not yet handed on are dropped.
    void stop();
    bool active() const;
    quint16 port() const;
    // Connections held open (a closed one whose last lines are still being handed on not counted).
    int clientCount() const;
    // Open connections that have sent no line for a known desk yet.
    int idleCount() const;
    // Sets the flood bound (0 lines a second: no bound; for benchmarks of the interpreter).
    void setLineRate(int burstLines, int linesPerSecond);

    // Where the line being handed to onLine came from: a number unique to its connection (0 outside
    // onLine) and the peer's address.
    struct Source {
        quint64 connection = 0;
        QString peer;
    };
    const Source& lineSource() const { return source_; }

    std::function<void(const QString& line)> onLine;
    // Whether a line names a known desk (it earns the connection its place); unset: any line that is
    // not blank does.
    std::function<bool(const QString& line)> namesDesk;
    std::function<void(int code, const QString& text)> onStatus;
    std::function<void(const QString& line)> onLog;

private:
    struct Client;
    void accept();
    bool alive(const Client* c) const;
    void pull(Client* c);
    void schedule();
    void serve();
    bool handOn(Client* c, const QString& line);
    void finishIfDone(Client* c);
    void closeIdle(Timer& t);
    void dropClient(Client* c);

    Clock& clock_;
    QTcpServer* server_;
    Timer earnCheck_;
    int maxClients_ = 1;
    int burstLines_ = kBurstLines;
    int linesPerSecond_ = kLinesPerSecond;
    bool refusalTold_ = false; // a client was refused since the limit was last reached
    bool idleTold_ = false;    // an idle client was closed since a client last earned its place
    bool serveQueued_ = false;
    bool serving_ = false;
    std::vector<std::unique_ptr<Client>> clients_;
    // The clients as they are now, for a pass that may drop some of them meanwhile.
    std::vector<Client*> snapshot() const;
    quint64 nextConnection_ = 0;
    Source source_;
};
