// Relay requests through the worker queues, seen by the I/O module stand-in over 127.0.0.1.
#include "http_post.h"
#include "iomodule_standin.h"
#include "lamp_relay.h"
#include "silent_module.h"

#include <QElapsedTimer>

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

QTEST_GUILESS_MAIN(TestLampRelay)
#include "test_lamp_relay.moc"
