// Relay requests through the worker queues, seen by the I/O module stand-in over 127.0.0.1.
#include "http_post.h"
#include "iomodule_standin.h"
#include "lamp_relay.h"
#include "silent_module.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <csignal>

#include <QTest>

using namespace std::chrono;

namespace {

QString post(const QString& url) {
    static const HttpPost http;
    return http.GetURLAsString2(url);
}

std::vector<std::string> targets(const std::vector<IoModuleStandIn::Request>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.target);
    return out;
}

} // namespace

class TestLampRelay : public QObject {
    Q_OBJECT
private slots:
    void statusAnswer();
    void pulseKeepsOrderAndSpacing();
    void slowModuleHoldsOnlyItself();
    void unreachableModuleStillSendsOff();
    void shutdownEndsWithinItsBound();
    void stalledModuleGetsNoBurst();
};

void TestLampRelay::statusAnswer() {
    IoModuleStandIn m;
    QVERIFY(m.start());
    m.set_alarm("1");
    const QString url = "http://" + m.address() + "/status.xml";
    QVERIFY(post(url).contains("<In1_alarm>1</In1_alarm>"));
    m.set_alarm("0");
    QVERIFY(post(url).contains("<In1_alarm>0</In1_alarm>"));
    QCOMPARE(targets(m.requests()), (std::vector<std::string>{"/status.xml", "/status.xml"}));
    QVERIFY(m.relay_requests().empty());
}

void TestLampRelay::pulseKeepsOrderAndSpacing() {
    IoModuleStandIn m;
    QVERIFY(m.start());
    const QString url = "http://" + m.address() + "/status.xml";
    LampRelay relay(post);
    // A stop pulse's on, a call pulse, then the stop pulse's off: strictly in this order.
    relay.send(url, "?r1=1");
    relay.pulse(url, 100);
    relay.send(url, "?r1=0");
    relay.flush();
    const auto rs = m.relay_requests();
    QCOMPARE(targets(rs), (std::vector<std::string>{"/status.xml?r1=1", "/status.xml?r1=1",
                                                    "/status.xml?r1=0", "/status.xml?r1=0"}));
    QVERIFY(rs[2].at - rs[1].at >= milliseconds(100));
}

void TestLampRelay::slowModuleHoldsOnlyItself() {
    IoModuleStandIn slow, fast;
    QVERIFY(slow.start());
    QVERIFY(fast.start());
    slow.set_reply_delay(milliseconds(1500));
    const QString su = "http://" + slow.address() + "/status.xml";
    const QString fu = "http://" + fast.address() + "/status.xml";
    LampRelay relay(post);
    const auto t0 = steady_clock::now();
    relay.pulse(su, 100);
    relay.pulse(fu, 100);
    QVERIFY(steady_clock::now() - t0 < milliseconds(100)); // the caller never waits
    QTRY_COMPARE_WITH_TIMEOUT(int(fast.relay_requests().size()), 2, 1000);
    QVERIFY(fast.relay_requests()[1].at - t0 < milliseconds(1000));
    QCOMPARE(int(slow.relay_requests().size()), 1);
    relay.flush();
    QCOMPARE(targets(slow.relay_requests()),
             (std::vector<std::string>{"/status.xml?r1=1", "/status.xml?r1=0"}));
}

void TestLampRelay::unreachableModuleStillSendsOff() {
    std::vector<QString> sent;
    std::mutex m;
    LampRelay relay([&](const QString& u) {
        std::lock_guard lock(m);
        sent.push_back(u);
        return post(u); // nothing listens there: fails at once
    });
    relay.pulse("http://127.0.0.1:1/status.xml", 100);
    relay.flush();
    QCOMPARE(sent, (std::vector<QString>{"http://127.0.0.1:1/status.xml?r1=1",
                                         "http://127.0.0.1:1/status.xml?r1=0"}));
}

// A module that accepts and never answers: at the end its queue is dropped and the request under way
// given up at once, while a healthy module's requests still go out within the bound.
void TestLampRelay::shutdownEndsWithinItsBound() {
    SilentModule silent;
    QVERIFY(silent.port() > 0);
    IoModuleStandIn healthy;
    QVERIFY(healthy.start());
    const HttpPost http; // 60 s time-outs: only the cancel can end a request to the silent module early
    auto relay = std::make_unique<LampRelay>(LampRelay::CancellablePost(
        [&http](const QString& url, const std::atomic<bool>& cancel) { return http.GetURLAsString2(url, &cancel); }));
    const QString silentUrl = "http://" + silent.address() + "/status.xml";
    const QString healthyUrl = "http://" + healthy.address() + "/status.xml";
    for (int i = 0; i < 4; ++i) relay->pulse(silentUrl, 100); // 8 requests, the first one held
    relay->send(silentUrl, "?r1=0");
    for (int i = 0; i < 3; ++i) relay->pulse(healthyUrl, 100);
    QTRY_COMPARE_WITH_TIMEOUT(silent.accepted(), 1, 20000);

    QElapsedTimer t;
    t.start();
    const int dropped = relay->shutdown(1500);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(dropped, 9); // all nine requests of the silent module, the held one included
    QCOMPARE(healthy.relay_requests().size(), size_t(6));
    QCOMPARE(silent.accepted(), 1);

    // A later request starts a worker anew; the destructor too ends at once.
    relay->pulse(healthyUrl, 100);
    relay->flush();
    QCOMPARE(healthy.relay_requests().size(), size_t(8));
    relay->pulse(silentUrl, 100);
    QTRY_COMPARE_WITH_TIMEOUT(silent.accepted(), 2, 20000);
    t.restart();
    relay.reset();
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
}

// The stand-in as a process of its own, stopped (SIGSTOP) while a desk keeps calling and resumed after
// every request given meanwhile has passed its time: it gets the request it held and that pulse's
// relay-off, then one relay-off; the drops are told once at the first and once at the end.
void TestLampRelay::stalledModuleGetsNoBurst() {
    QProcess module;
    module.start(qEnvironmentVariable("VEK_BIN_DIR") + "/iomodule", {});
    QVERIFY(module.waitForStarted());
    QVERIFY(module.waitForReadyRead(20000));
    const QString listening = QString::fromUtf8(module.readLine()).trimmed(); // "listening host:port"
    QVERIFY2(listening.startsWith("listening "), qPrintable(listening));
    const QString url = "http://" + listening.mid(10) + "/status.xml";
    QStringList seen; // the targets the module logged, in order
    auto read = [&] {
        while (module.canReadLine()) seen << QString::fromUtf8(module.readLine()).trimmed().section(' ', 1);
    };
    auto wait_seen = [&](int n) {
        QElapsedTimer t;
        t.start();
        while (seen.size() < n && t.elapsed() < 20000) {
            module.waitForReadyRead(100);
            read();
        }
        return seen.size() >= n;
    };

    const HttpPost http;
    std::mutex m;
    QList<QPair<int, bool>> drops;
    QStringList errors;
    LampRelay relay(LampRelay::CheckedPost([&http](const QString& u, const std::atomic<bool>& cancel, QString& error) {
        return http.GetURLAsString2(u, &cancel, &error);
    }));
    relay.onDropped = [&](const QString& u, int n, bool ended) {
        std::lock_guard lock(m);
        QCOMPARE(u, url);
        drops << qMakePair(n, ended);
    };
    relay.onAnswer = [&](const QString&, const QString& error) {
        std::lock_guard lock(m);
        if (!error.isEmpty()) errors << error;
    };
    relay.pulse(url, 100, 1000);
    relay.flush();
    QVERIFY(wait_seen(2));

    QCOMPARE(::kill(pid_t(module.processId()), SIGSTOP), 0);
    // 20 calls and stop pulses as a busy desk gives them, in a second
    for (int i = 0; i < 20; ++i) {
        relay.pulse(url, 100, 1000);
        relay.send(url, "?r1=1", 3000);
        relay.send(url, "?r1=0");
        QThread::msleep(50);
    }
    QThread::msleep(3500); // every request given has passed its time
    {
        std::lock_guard lock(m);
        QCOMPARE(drops.size(), 1); // the bound was reached: said at once
        QVERIFY(!drops[0].second);
    }
    QCOMPARE(::kill(pid_t(module.processId()), SIGCONT), 0);
    QVERIFY(relay.flush_for(20000));
    QVERIFY(wait_seen(5));
    module.waitForReadyRead(500);
    read();
    const QStringList after = seen.mid(2);
    QCOMPARE(after, (QStringList{"/status.xml?r1=1", "/status.xml?r1=0", "/status.xml?r1=0"}));
    QTRY_COMPARE_WITH_TIMEOUT(drops.size(), 2, 5000);
    {
        std::lock_guard lock(m);
        QVERIFY(drops[1].second);
        QVERIFY2(drops[1].first >= 40, qPrintable(QString::number(drops[1].first)));
        QVERIFY(errors.isEmpty()); // it was late, never gone
    }
    module.kill();
    module.waitForFinished();
}

QTEST_GUILESS_MAIN(TestLampRelay)
#include "test_lamp_relay.moc"
