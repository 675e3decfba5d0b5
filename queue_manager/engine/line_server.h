// The desk line server: TCP clients send lines, the server never writes back.
// Connections are read event-driven on the main thread; lines are handed on in arrival order.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <vector>

class QTcpServer;
class QTcpSocket;

class DeskLineServer : public QObject {
    Q_OBJECT
public:
    explicit DeskLineServer(QObject* parent = nullptr);
    ~DeskLineServer() override;

    // Listens on all local addresses; at most maxClients connections at once, a further one is closed
    // at once, the first of each stretch at the limit told to onLog. Raises VekError when the port
    // cannot be opened.
    void start(quint16 port, int maxClients);
    // Closes the listener and every client; bytes not yet handed on are dropped.
    void stop();
    bool active() const;
    quint16 port() const;
    int clientCount() const { return int(clients_.size()); }

    // Where the line being handed to onLine came from: a number unique to its connection (0 outside
    // onLine) and the peer's address.
    struct Source {
        quint64 connection = 0;
        QString peer;
    };
    const Source& lineSource() const { return source_; }

    std::function<void(const QString& line)> onLine;
    std::function<void(int code, const QString& text)> onStatus;
    std::function<void(const QString& line)> onLog;

private:
    struct Client;
    void accept();
    void readClient(Client* c);
    void dropClient(Client* c);

    QTcpServer* server_;
    int maxClients_ = 1;
    bool refusalTold_ = false; // a client was refused since the limit was last reached
    std::vector<Client*> clients_;
    quint64 nextConnection_ = 0;
    Source source_;
};
