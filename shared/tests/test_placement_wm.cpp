// Window placement under a real window manager (openbox on a private Xvfb): the stored text holds the
// outer rectangle, frame included, and a start gives back exactly that rectangle.
#include "clock.h"
#include "placement.h"
#include "virtual_display.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <clocale>
#include <memory>

namespace {
VirtualDisplay::Rect rect_of(const QString& text) {
    auto n = [&](int from) { return text.mid(from, 5).trimmed().toInt(); };
    return {n(1), n(6), n(11), n(16)};
}
QString show(const VirtualDisplay::Rect& r) {
    return QString("%1,%2 %3x%4").arg(r.x).arg(r.y).arg(r.width).arg(r.height);
}
} // namespace

class TestPlacementWm : public QObject {
    Q_OBJECT
private slots:
    void tenStartsKeepTheText_data();
    void tenStartsKeepTheText();
    void blankTextGivesDefaultOuterHeight();
    void resizedBeforeShownIsOuterToo();

private:
    // A window started as a program starts its own: placed from the text, then shown. Waits (up to
    // 20 s) until X has its outer rectangle at want.
    std::unique_ptr<QWidget> start(const QString& text, const VirtualDisplay::Rect& want, QString* why) {
        auto w = std::make_unique<QWidget>();
        coordinatesVARdecode(w.get(), text, 800, 600);
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get(), 20000)) {
            *why = "not exposed";
            return nullptr;
        }
        const bool placed = QTest::qWaitFor([&] { return VirtualDisplay::outer(std::uint32_t(w->winId())) == want; }, 20000);
        if (!placed) *why = "outer " + show(VirtualDisplay::outer(std::uint32_t(w->winId()))) + ", want " + show(want);
        // The frame is the window manager's: it has one.
        if (placed && w->windowHandle()->frameMargins().isNull()) *why = "no frame";
        return why->isEmpty() ? std::move(w) : nullptr;
    }
};

void TestPlacementWm::tenStartsKeepTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("middle") << "1  399  180  800  6000";
    QTest::newRow("top left") << "1    0    0  640  4800";
    QTest::newRow("small") << "1   40   60  320  2400";
    QTest::newRow("minimised opens normal") << "1  200  100  500  4001";
}

void TestPlacementWm::tenStartsKeepTheText() {
    QFETCH(QString, text);
    const VirtualDisplay::Rect want = rect_of(text);
    const QString stored = text.left(21) + "0";
    QString current = text;
    for (int cycle = 0; cycle < 10; ++cycle) {
        QString why;
        auto w = start(current, want, &why);
        QVERIFY2(w, qPrintable(QString("cycle %1: %2").arg(cycle).arg(why)));
        current = coordinatesVARencode(w.get());
        QVERIFY2(current == stored, qPrintable(QString("cycle %1: \"%2\"").arg(cycle).arg(current)));
    }
}

void TestPlacementWm::blankTextGivesDefaultOuterHeight() {
    auto w = std::make_unique<QWidget>();
    coordinatesVARdecode(w.get(), "", 800, 600);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get(), 20000));
    QVERIFY(QTest::qWaitFor([&] { return VirtualDisplay::outer(std::uint32_t(w->winId())).height == 600; }, 20000));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const VirtualDisplay::Rect r = VirtualDisplay::outer(std::uint32_t(w->winId()));
    QCOMPARE(w->width(), 800);
    QCOMPARE(r.x, (screen.width() - 800) / 2);
    QCOMPARE(r.y, (screen.height() - 600) / 2);
    const QString text = coordinatesVARencode(w.get());
    QCOMPARE(text.mid(16, 5), QString("  600"));
    // Started again from what it stored, it comes back the same.
    w.reset();
    QString why;
    auto again = start(text, r, &why);
    QVERIFY2(again, qPrintable(why));
    QCOMPARE(coordinatesVARencode(again.get()), text);
}

// A size the program gives before the window is shown (a minimum size, say) is an outer size too;
// the place stays the stored one.
void TestPlacementWm::resizedBeforeShownIsOuterToo() {
    auto w = std::make_unique<QWidget>();
    coordinatesVARdecode(w.get(), "1  300  200  600  4000", 800, 600);
    w->resize(700, 450);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get(), 20000));
    const VirtualDisplay::Rect want{300, 200, 700, 450};
    QVERIFY(QTest::qWaitFor([&] { return VirtualDisplay::outer(std::uint32_t(w->winId())) == want; }, 20000));
    QCOMPARE(coordinatesVARencode(w.get()), QString("1  300  200  700  4500"));
}

VIRTUAL_DISPLAY_WM_TEST_MAIN(TestPlacementWm)
#include "test_placement_wm.moc"
