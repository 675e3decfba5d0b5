// Relay requests through the worker queues, seen by the I/O module stand-in over 127.0.0.1.
#include "http_post.h"
#include "iomodule_standin.h"
#include "lamp_relay.h"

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

QTEST_GUILESS_MAIN(TestLampRelay)
#include "test_lamp_relay.moc"
