// The system-wide key state on a private X server: taps count once, held keys on every query.
#include "platform/keystate.h"
#include "virtual_display.h"

#include <QTest>

class TestKeyState : public QObject {
    Q_OBJECT
private slots:
    void tapsAndHeldKeys();
    void injectedSource();
};

void TestKeyState::tapsAndHeldKeys() {
    VirtualDisplay x;
    QVERIFY2(x.start({.screen = QStringLiteral("1024x768x24"), .windowManager = false, .setDisplay = false}), "Xvfb did not start");
    qputenv("DISPLAY", x.display().toUtf8());
    QVERIFY(!async_key_state(116)); // opens the connection
    for (int vk = 0; vk <= 255; ++vk) QVERIFY(!async_key_state(vk));

    // A tap, released before the query, counts once for its code only.
    QVERIFY(x.xdotool({"key", "F5"}));
    QTest::qWait(50);
    QVERIFY(!async_key_state(117));
    QVERIFY(async_key_state(116));
    QVERIFY(!async_key_state(116));

    // Two taps before a query are one press; F1 and F12 are the ends of the range.
    QVERIFY(x.xdotool({"key", "F1", "F1", "F12"}));
    QTest::qWait(50);
    QVERIFY(async_key_state(112));
    QVERIFY(!async_key_state(112));
    QVERIFY(async_key_state(123));

    // A held key is down on every query until it is released; other codes are never pressed.
    QVERIFY(x.xdotool({"keydown", "F4"}));
    QTest::qWait(50);
    for (int i = 0; i < 3; ++i) QVERIFY(async_key_state(115));
    QVERIFY(x.xdotool({"keydown", "a"}));
    QTest::qWait(50);
    QVERIFY(!async_key_state(0));
    QVERIFY(!async_key_state(65));
    QVERIFY(x.xdotool({"keyup", "a", "F4"}));
    QTest::qWait(50);
    QVERIFY(!async_key_state(115));
}

void TestKeyState::injectedSource() {
    set_key_state_source([](int vk) { return vk == 116 || vk == 0; });
    QVERIFY(async_key_state(116));
    QVERIFY(!async_key_state(117));
    QVERIFY(!async_key_state(0)); // code 0 is never pressed
    set_key_state_source({});
}

QTEST_MAIN(TestKeyState)
#include "test_keystate.moc"
