/*
 * Registers windows of this process in a table keyed by id. Each entry is mirrored to a file
 * windows/<pid>-<id>.win under the runtime folder, holding the process start time, a stamp and the
 * caption. Other processes list those files to find windows, and they send close, raise or caption
 * requests to the owner's socket w-<pid>.sock. That socket is started by the first add() and read
 * on the event loop, and each line is passed to RegistryAccess::handle. Files whose process has
 * ended, or whose pid was reused, are deleted by any process that lists them.
 */
#include "winregistry.h"
#include "runtime.h"
#include "safefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Applies to each wait in send_request, the connect and every write wait alike.
constexpr int kConnectTimeoutMs = 1000;
// The most unread bytes a connection may hold without a complete line before it is cut off.
constexpr qint64 kMaxRequest = 1 << 20;

qint64 stamp_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds since the epoch, e.g. 2 s and 5 ns give 2000000005; a larger stamp sorts earlier
    // in windows().
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The start time of a process (field 22 of /proc/<pid>/stat), so that an entry left behind by an
// ended process is not taken for a later process that got the same pid. Empty when it is not running.
QByteArray process_start(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray stat = f.readAll();
    // The command name in parentheses may hold spaces or ')', so fields are counted after the last
    // ')': there field 3 is index 0, making field 22 index 19.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    return fields.size() > 19 ? fields[19] : QByteArray();
}

QString entries_dir() {
    const QString dir = runtime_dir();
    if (dir.isEmpty()) return {};
    QDir().mkpath(dir + "/windows");
    return dir + "/windows";
}

QString socket_path(qint64 pid) {
    const QString dir = runtime_dir();
    // E.g. pid 4242 gives <dir>/w-4242.sock; one socket serves every entry of a process.
    return dir.isEmpty() ? QString() : QString("%1/w-%2.sock").arg(dir).arg(pid);
}

QString entry_file(qint64 pid, quint64 id) {
    const QString dir = entries_dir();
    // E.g. pid 4242 and id 3 give <dir>/windows/4242-3.win, a name windows() splits back into pid
    // and id.
    return dir.isEmpty() ? QString() : QString("%1/%2-%3.win").arg(dir).arg(pid).arg(id);
}

QByteArray request_line(const char* command, quint64 id, const QString& caption = {}) {
    // The caption is base64 so spaces and newlines cannot split the request; "raise" with id 3
    // gives "raise 3 \n", which handle() trims and splits into two parts.
    return QByteArray(command) + ' ' + QByteArray::number(id) + ' ' + caption.toUtf8().toBase64() + '\n';
}

// Connects to the owner's request socket and hands the line over.
std::unique_ptr<QLocalSocket> send_request(qint64 pid, const QByteArray& line) {
    const QString path = socket_path(pid);
    if (path.isEmpty()) return nullptr;
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    // Null when nothing listens at the path, as after the owner has ended, or on timeout.
    if (!socket->waitForConnected(kConnectTimeoutMs)) return nullptr;
    socket->write(line);
    while (socket->bytesToWrite() > 0)
        if (!socket->waitForBytesWritten(kConnectTimeoutMs)) return nullptr;
    // Returned open so requestCaption can read the answer; the posting callers drop it once the
    // line is written.
    return socket;
}

} // namespace

struct WindowRegistry::Impl {
    struct Entry {
        QString caption;
        WindowHandlers handlers;
        qint64 stamp = 0;
    };
    QHash<quint64, Entry> entries;
    // Ids start at 1 and are not reused within a process, so a request for id 0 finds nothing.
    quint64 nextId = 1;
    // This process's start time, written at the head of each entry file so readers can tell a
    // reused pid.
    QByteArray start;
    QLocalServer* server = nullptr;
    qint64 appEntry = 0;

    void write(quint64 id) {
        const auto it = entries.constFind(id);
        if (it == entries.constEnd()) return;
        const QString path = entry_file(::getpid(), id);
        if (path.isEmpty()) return;
        // The file holds "<start> <stamp>\n<caption>"; only the first newline separates, so a
        // caption may hold newlines.
        try_replace_file(path, start + ' ' + QByteArray::number(it->stamp) + '\n' + it->caption.toUtf8());
    }
};

// Runs a request of another process (or of this one) on the window thread.
struct RegistryAccess {
    static void handle(WindowRegistry& r, const QByteArray& line, QLocalSocket* reply) {
        // trimmed drops the '\n' that readLine keeps.
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() < 2) return;
        const QByteArray command = parts[0];
        // Text that is not a number gives 0, which matches no entry and is answered "none".
        const quint64 id = parts[1].toULongLong();
        const QString caption =
            parts.size() > 2 ? QString::fromUtf8(QByteArray::fromBase64(parts[2])) : QString();
        auto it = r.d->entries.find(id);
        if (it == r.d->entries.end()) {
            if (reply) reply->write("none\n");
            return;
        }
        // After the close handler the iterator is not used again; setCaption looks the id up
        // afresh.
        const WindowHandlers handlers = it->handlers; // a handler may remove the entry
        if (command == "close") {
            if (handlers.close) handlers.close();
        } else if (command == "raise") {
            // Renewing the stamp puts the window first in every later windows().
            it->stamp = stamp_now();
            r.d->write(id);
            if (handlers.raise) handlers.raise();
        } else if (command == "caption") {
            if (handlers.setCaption) handlers.setCaption(caption);
            // Runs after the handler, so when the handler's title change already updated the
            // entry, this call returns early; "ok" is sent only once the file holds the new
            // caption.
            r.setCaption(id, caption);
            if (reply) reply->write("ok\n");
        }
    }

    static void listen(WindowRegistry& r) {
        // Needs an application for the event loop; once a server exists, later calls return.
        if (r.d->server || !QCoreApplication::instance()) return;
        const QString path = socket_path(::getpid());
        if (path.isEmpty()) return;
        QLocalServer::removeServer(path); // a socket left by an ended process with this pid
        auto* server = new QLocalServer(&r);
        // UserAccessOption limits the socket to the owning user.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(path)) {
            delete server;
            return;
        }
        r.d->server = server;
        // Capturing r by reference holds because instance() never deletes its object.
        QObject::connect(server, &QLocalServer::newConnection, &r, [&r, server] {
            while (QLocalSocket* s = server->nextPendingConnection()) {
                auto readLines = [&r, s] {
                    while (s->canReadLine()) handle(r, s->readLine(), s);
                    if (s->bytesAvailable() > kMaxRequest) s->abort(); // no such request is ever sent
                };
                QObject::connect(s, &QLocalSocket::readyRead, &r, readLines);
                // Complete lines still buffered are handled before the socket goes, so a request
                // followed at once by a disconnect still runs.
                QObject::connect(s, &QLocalSocket::disconnected, &r, [s, readLines] {
                    readLines();
                    s->deleteLater();
                });
                readLines();
            }
        });
    }
};

WindowRegistry::WindowRegistry() : d(new Impl) {
    d->start = process_start(::getpid());
}

WindowRegistry::~WindowRegistry() = default;

WindowRegistry& WindowRegistry::instance() {
    static WindowRegistry* registry = [] {
        auto* r = new WindowRegistry;
        // Entries and socket go with the application; the object itself lives as long as the process.
        if (QCoreApplication::instance())
            QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [r] {
                // Deletes the file of each entry still in the table when the application object is
                // destroyed.
                for (auto it = r->d->entries.cbegin(); it != r->d->entries.cend(); ++it)
                    QFile::remove(entry_file(::getpid(), it.key()));
                if (r->d->server) QLocalServer::removeServer(r->d->server->fullServerName());
            });
        return r;
    }();
    return *registry;
}

quint64 WindowRegistry::add(const QString& caption, WindowHandlers handlers) {
    // The server starts with the first registration, so a process that registers nothing does not
    // listen.
    RegistryAccess::listen(*this);
    const quint64 id = d->nextId++;
    d->entries.insert(id, Impl::Entry{caption, std::move(handlers), stamp_now()});
    d->write(id);
    return id;
}

void WindowRegistry::setCaption(quint64 id, const QString& caption) {
    auto it = d->entries.find(id);
    // An unchanged caption does not rewrite the file.
    if (it == d->entries.end() || it->caption == caption) return;
    it->caption = caption;
    d->write(id);
}

void WindowRegistry::remove(quint64 id) {
    // An unknown id leaves any file alone.
    if (!d->entries.remove(id)) return;
    QFile::remove(entry_file(::getpid(), id));
}

QList<WindowRef> WindowRegistry::windows() {
    QList<WindowRef> list;
    const qint64 self = ::getpid();
    WindowRegistry& me = instance();
    for (auto it = me.d->entries.cbegin(); it != me.d->entries.cend(); ++it)
        list.append(WindowRef{self, it.key(), it->caption, it->stamp});
    const QString dir = entries_dir();
    if (!dir.isEmpty()) {
        QHash<qint64, QByteArray> starts;
        const QStringList files = QDir(dir).entryList({"*.win"}, QDir::Files);
        for (const QString& name : files) {
            // "4242-3.win" gives "4242-3" and then ["4242", "3"]; names of other shapes are
            // skipped.
            const QStringList ids = name.chopped(4).split('-');
            if (ids.size() != 2) continue;
            bool ok1 = false, ok2 = false;
            const qint64 pid = ids[0].toLongLong(&ok1);
            const quint64 id = ids[1].toULongLong(&ok2);
            if (!ok1 || !ok2 || pid == self) continue; // this process's own entries are the table above
            QFile f(dir + "/" + name);
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray content = f.readAll();
            f.close();
            const qsizetype nl = content.indexOf('\n');
            // The head is "<start> <stamp>"; left(-1) returns everything, which is why nl is
            // checked on the next line.
            const QList<QByteArray> head = content.left(nl).split(' ');
            if (nl < 0 || head.size() != 2) continue;
            // Each pid's start time is read once per call, however many entries it has.
            if (!starts.contains(pid)) starts.insert(pid, process_start(pid));
            // An empty start means the pid no longer runs; a different start means the pid now
            // belongs to another process. Both make the entry stale.
            if (starts.value(pid).isEmpty() || starts.value(pid) != head[0]) {
                QFile::remove(dir + "/" + name); // left by an ended process
                // The socket goes only when the pid is not running, because a process that reused
                // the pid may own it.
                if (starts.value(pid).isEmpty()) QFile::remove(socket_path(pid));
                continue;
            }
            list.append(WindowRef{pid, id, QString::fromUtf8(content.mid(nl + 1)), head[1].toLongLong()});
        }
    }
    std::stable_sort(list.begin(), list.end(), [](const WindowRef& a, const WindowRef& b) {
        // Newest stamp first; equal stamps fall back to the larger pid, then the larger id.
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.pid != b.pid ? a.pid > b.pid : a.id > b.id;
    });
    return list;
}

std::optional<WindowRef> WindowRegistry::find(const QString& caption) {
    // windows() is in window order, so the first match is the top-most.
    for (const WindowRef& w : windows())
        if (w.caption == caption) return w;
    return std::nullopt;
}

bool WindowRegistry::postClose(const WindowRef& window) {
    if (window.pid == ::getpid()) {
        // Posted to this process's own window: it closes when the event loop gets to it.
        QMetaObject::invokeMethod(
            &instance(),
            [id = window.id] { RegistryAccess::handle(instance(), request_line("close", id), nullptr); },
            Qt::QueuedConnection);
        return true;
    }
    // True means the line was written, not that the window closed.
    return send_request(window.pid, request_line("close", window.id)) != nullptr;
}

bool WindowRegistry::postRaise(const WindowRef& window) {
    if (window.pid == ::getpid()) {
        RegistryAccess::handle(instance(), request_line("raise", window.id), nullptr);
        return true;
    }
    return send_request(window.pid, request_line("raise", window.id)) != nullptr;
}

bool WindowRegistry::requestCaption(const WindowRef& window, const QString& caption, int timeoutMs) {
    if (window.pid == ::getpid()) {
        RegistryAccess::handle(instance(), request_line("caption", window.id, caption), nullptr);
        return true;
    }
    auto socket = send_request(window.pid, request_line("caption", window.id, caption));
    if (!socket) return false;
    // Each wait may take up to timeoutMs, so a reply arriving in pieces can take longer in all.
    while (!socket->canReadLine())
        if (!socket->waitForReadyRead(timeoutMs)) return false;
    // An unknown id is answered "none", which gives false.
    return socket->readLine().trimmed() == "ok";
}

// ---- widgets and the application entry

namespace {
// A child of the widget, so it is destroyed with it and its destructor removes the entry.
class WidgetEntry : public QObject {
public:
    static constexpr const char* kName = "vek_window_entry";
    explicit WidgetEntry(QWidget* w) : QObject(w), window_(w) {
        setObjectName(QLatin1String(kName));
        WindowHandlers h;
        // window_ is a QPointer, so a request that arrives after the widget is gone does nothing.
        h.close = [this] {
            if (window_) window_->close();
        };
        h.raise = [this] {
            if (!window_) return;
            // A minimised window is restored instead of raised.
            if (window_->isMinimized())
                window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
            else
                window_->raise();
        };
        h.setCaption = [this](const QString& c) {
            if (window_) window_->setWindowTitle(c);
        };
        id_ = WindowRegistry::instance().add(w->windowTitle(), std::move(h));
        // Bound to this object, so the connection ends with the entry.
        connect(w, &QWidget::windowTitleChanged, this,
                [this](const QString& c) { WindowRegistry::instance().setCaption(id_, c); });
    }
    ~WidgetEntry() override { WindowRegistry::instance().remove(id_); }

private:
    QPointer<QWidget> window_;
    quint64 id_ = 0;
};
} // namespace

void register_window(QWidget* window) {
    // Found by name: without its own meta-object a type lookup would match any child.
    if (!window || window->findChild<QObject*>(QLatin1String(WidgetEntry::kName), Qt::FindDirectChildrenOnly))
        return;
    // Owned by the window as its parent.
    new WidgetEntry(window);
}

void register_application_entry() {
    static bool done = false;
    // A second call registers nothing more.
    if (done) return;
    done = true;
    WindowHandlers h;
    h.close = [] {
        if (QWidget* w = main_window()) w->close();
    };
    h.raise = [] {
        QWidget* w = main_window();
        if (!w) return;
        if (w->isMinimized())
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        else
            w->raise();
    };
    const quint64 id = WindowRegistry::instance().add(application_title(), std::move(h));
    // The runtime module holds a single listener, so a later set_application_title_listener call
    // would replace this one.
    set_application_title_listener([id] { WindowRegistry::instance().setCaption(id, application_title()); });
}
