// A working folder with controller.ini, the injected key state, a real desk line server on 127.0.0.1
// and the window on a manual clock.
#pragma once

#include "controller_window.h"
#include "onoff_toggle.h"
#include "line_server.h"
#include "platform/keystate.h"
#include "vektools.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <set>

// Keys held down, and keys tapped once (pressed and released since the previous query).
struct FakeKeys {
    std::set<int> held;
    std::set<int> taps;
    void install() {
        set_key_state_source([this](int vk) { return held.count(vk) > 0 || taps.erase(vk) > 0; });
    }
    ~FakeKeys() { set_key_state_source({}); }
};

struct Received {
    QString line;
    qint64 at;
};

// A desk line server that records each line with the manual clock's time.
struct LineSink {
    DeskLineServer server;
    std::vector<Received> got;
    ManualClock* clock = nullptr;
    void start(quint16 port = 0, int maxClients = 3) {
        server.onLine = [this](const QString& l) { got.push_back({l, clock ? clock->nowMs() : 0}); };
        server.start(port, maxClients);
    }
    QStringList lines() const {
        QStringList out;
        for (const auto& r : got) out << r.line;
        return out;
    }
};

// Counts ticks of a real 10 ms timer: the largest gap shows whether the thread was ever held up.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            maxGap_ = std::max(maxGap_, since_.restart());
            ++ticks_;
        });
        since_.start();
        timer_.start();
    }
    qint64 maxGap() const { return std::max(maxGap_, since_.elapsed()); }
    int ticks() const { return ticks_; }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 maxGap_ = 0;
    int ticks_ = 0;
};

struct SwitchFixture {
    QTemporaryDir dir;
    QString oldCwd = QDir::currentPath();
    ManualClock clock;
    FakeKeys keys;
    LineSink sink;
    std::unique_ptr<Tcontroller_inout> w;

    SwitchFixture() {
        QDir::setCurrent(dir.path());
        sink.clock = &clock;
        keys.install();
    }
    ~SwitchFixture() {
        w.reset();
        QDir::setCurrent(oldCwd);
    }

    QString ini() const { return dir.filePath(QStringLiteral("controller.ini")); }
    void set(const QString& key, const QString& value) {
        ini_write(ini(), QStringLiteral("settings"), key, value);
    }
    QString get(const QString& key) {
        return ini_read(ini(), QStringLiteral("settings"), key, QStringLiteral("<missing>"));
    }

    // Starts the server and the window pointed at it; extra keys are written first.
    void start(const QList<QPair<QString, QString>>& keys_ = {}) {
        if (!sink.server.active()) sink.start();
        set(QStringLiteral("server_port"), QString::number(sink.server.port()));
        for (const auto& [k, v] : keys_) set(k, v);
        w = std::make_unique<Tcontroller_inout>(clock, false);
    }

    // Forgets the lines received so far.
    int base = 0;
    void clear() {
        base += int(sink.got.size());
        sink.got.clear();
    }
    // Waits until no connect attempt runs and the server has every line that was written.
    bool settle(int timeoutMs = 5000) {
        return QTest::qWaitFor(
            [this] { return !w->IdTCPClient1.connecting() && base + int(sink.got.size()) >= w->written_count(); },
            timeoutMs);
    }
    // Moves the clock on in steps of one key poll, settling after each.
    bool step(qint64 ms) {
        while (ms > 0) {
            const qint64 d = std::min<qint64>(ms, 200);
            clock.advance(d);
            ms -= d;
            if (!settle()) return false;
        }
        return true;
    }
    // Switches on through the start state (the server gets two on lines).
    bool switch_on() {
        if (!step(2000)) return false;
        return w->toggle_cashier->isChecked();
    }
    static bool lit(QWidget* frame) { return !frame->isHidden(); }
};

// Answers the next modal window: the handler gets it once it is shown.
inline void answer_modal(std::function<void(QWidget*)> handler) {
    auto* t = new QTimer;
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, [t, handler] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || !m->isVisible()) return;
        t->stop();
        t->deleteLater();
        handler(m);
    });
    t->start();
}
