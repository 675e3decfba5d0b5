/*
 * Tests the window placement text written by coordinatesVARencode and read by
 * coordinatesVARdecode, on Qt's offscreen platform with the two monitors described in kScreens.
 * The text is 22 characters: a visibility digit, four five-character fields for left, top, width
 * and height of the outer rectangle, and a state digit. Before each test, init makes a ManualClock
 * the default clock, so the delayed maximise can be stepped, and clears the remote-session
 * variables so every row counts as local unless it sets SSH_CONNECTION. cleanup drops the main
 * window and the clock again.
 */
#include "clock.h"
#include "errors.h"
#include "placement.h"
#include "platform/runtime.h"

#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <memory>

// Two monitors: the primary 1920 x 1080 at 0,0 and a second 1280 x 1024 to its right.
static const char* kScreens = R"({"windowFrameMargins": true, "screens": [
  {"name": "one", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "two", "x": 1920, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
]})";

namespace {
// Places a window so that its outer rectangle is the given one.
void set_outer(QWidget& w, const QRect& r) {
    // The margins are the distances between the frame and the client rectangle; moving to r's
    // corner and resizing the client by r's size less the margins makes frameGeometry equal r.
    const QMargins m(
        w.geometry().left() - w.frameGeometry().left(), w.geometry().top() - w.frameGeometry().top(),
        w.frameGeometry().right() - w.geometry().right(), w.frameGeometry().bottom() - w.geometry().bottom());
    w.move(r.topLeft());
    w.resize(r.width() - m.left() - m.right(), r.height() - m.top() - m.bottom());
}
// The test platform pushes a window that is first shown above or left of the screen back onto it,
// so negative places are decoded onto a window that is already shown.
void show_then_decode(QWidget& w, const QString& text, int width, int height, bool shownFirst, int cascade = 0) {
    // Non-negative places are decoded before the first show, negative ones after it.
    if (!shownFirst) coordinatesVARdecode(&w, text, width, height, cascade);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (shownFirst) coordinatesVARdecode(&w, text, width, height, cascade);
}

} // namespace

class TestPlacement : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void encode_data();
    void encode();
    void decodeRestoresOuterRectangle_data();
    void decodeRestoresOuterRectangle();
    void blankCentresOnPrimaryScreen_data();
    void blankCentresOnPrimaryScreen();
    void damagedText_data();
    void damagedText();
    void delayedMaximise_data();
    void delayedMaximise();
    void maximiseOfGoneWindow();
    void remoteSessionKeepsWindowOnMonitor_data();
    void remoteSessionKeepsWindowOnMonitor();

private:
    std::unique_ptr<ManualClock> clock_;
};

void TestPlacement::initTestCase() {
    QCOMPARE(QGuiApplication::screens().size(), 2);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
}

void TestPlacement::init() {
    qunsetenv("SSH_CONNECTION");
    qunsetenv("SSH_CLIENT");
    qunsetenv("SSH_TTY");
    qunsetenv("XRDP_SESSION");
    qunsetenv("DISPLAY");
    clock_ = std::make_unique<ManualClock>();
    Clock::setDefault(clock_.get());
}

void TestPlacement::cleanup() {
    set_main_window(nullptr);
    Clock::setDefault(nullptr);
    clock_.reset();
}

void TestPlacement::encode_data() {
    QTest::addColumn<QRect>("outer");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    // Worked: the outer rectangle 100,50,800,600, visible and normal, encodes as 1, then "  100",
    // "   50", "  800", "  600", then 0.
    QTest::newRow("visible normal") << QRect(100, 50, 800, 600) << true << 0 << "1  100   50  800  6000";
    QTest::newRow("monitor on the left")
        << QRect(-1920, 0, 1024, 768) << true << 0 << "1-1920    0 1024  7680";
    QTest::newRow("hidden") << QRect(7, 8, 300, 200) << false << 0 << "0    7    8  300  2000";
    QTest::newRow("minimised") << QRect(100, 50, 800, 600) << true << 1 << "1  100   50  800  6001";
    // Values that do not fit are clamped to their field: -20000 becomes -9999 and 100000 becomes
    // 99999.
    QTest::newRow("out of range kept in its field")
        << QRect(-20000, 100000, 640, 480) << true << 0 << "1-999999999  640  4800";
}

void TestPlacement::encode() {
    QFETCH(QRect, outer);
    QFETCH(bool, visible);
    QFETCH(int, state);
    QFETCH(QString, text);
    QWidget w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    set_outer(w, outer);
    // Waits until the platform has applied the outer rectangle.
    QTRY_COMPARE(w.frameGeometry(), outer);
    if (state == 1) w.setWindowState(Qt::WindowMinimized);
    if (!visible) w.hide();
    const QString encoded = coordinatesVARencode(&w);
    // The text is 22 characters whatever the values.
    QCOMPARE(encoded.size(), 22);
    QCOMPARE(encoded, text);
}

void TestPlacement::decodeRestoresOuterRectangle_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("outer");
    QTest::newRow("normal") << "1  100   50  800  6000" << QRect(100, 50, 800, 600);
    // Unpadded fields such as "  -20" are read like right-aligned ones, and state digit 1 still
    // opens the window normal.
    QTest::newRow("negative, unpadded") << "1-1920  -20 1024  7681" << QRect(-1920, -20, 1024, 768);
    // 21 characters, with the state digit missing.
    QTest::newRow("no state digit") << "0   10   20  300  400" << QRect(10, 20, 300, 400);
    // The text splits into 1, 99999, 99999, 20000 and 30000; the size is far beyond the defaults
    // and the monitors, yet it is applied as given.
    QTest::newRow("size applied unchecked") << "199999999992000030000" << QRect(99999, 99999, 20000, 30000);
}

void TestPlacement::decodeRestoresOuterRectangle() {
    QFETCH(QString, text);
    QFETCH(QRect, outer);
    QWidget w;
    // Places with a negative coordinate are decoded after show, because of the platform's
    // push-back.
    show_then_decode(w, text, 800, 600, outer.left() < 0 || outer.top() < 0);
    QCOMPARE(w.frameGeometry(), outer);
    // Re-encoding gives the same twenty field characters; the visibility and state digits are left
    // out of the compare.
    QCOMPARE(coordinatesVARencode(&w).mid(1, 20), text.mid(1, 20));
    clock_->advance(10000);
    QVERIFY(!w.isMaximized()); // "1" and a missing digit open normal
}

void TestPlacement::blankCentresOnPrimaryScreen_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("defaults");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<int>("cascade");
    // Worked: blank text on the 1920 x 1080 primary monitor centres an 800 x 600 window at
    // (1920-800)/2 = 560 and (1080-600)/2 = 240.
    QTest::newRow("empty") << "" << QSize(800, 600) << QPoint(560, 240) << 0;
    QTest::newRow("blanks") << QString(22, u' ') << QSize(800, 600) << QPoint(560, 240) << 0;
    // 801 x 601 gives 1119/2 and 479/2, truncated to 559 and 239.
    QTest::newRow("odd difference truncated") << "" << QSize(801, 601) << QPoint(559, 239) << 0;
    // A window larger than the screen goes negative: -81/2 and -121/2 truncate toward zero to -40
    // and -60.
    QTest::newRow("larger than the screen") << "" << QSize(2001, 1201) << QPoint(-40, -60) << 0;
    // The cascade offset is added to both coordinates: 560+80 and 240+80.
    QTest::newRow("cascaded by 80") << "" << QSize(800, 600) << QPoint(640, 320) << 80;
}

void TestPlacement::blankCentresOnPrimaryScreen() {
    QFETCH(QString, text);
    QFETCH(QSize, defaults);
    QFETCH(QPoint, place);
    QFETCH(int, cascade);
    QWidget w;
    show_then_decode(w, text, defaults.width(), defaults.height(), place.x() < 0 || place.y() < 0, cascade);
    QCOMPARE(w.frameGeometry().topLeft(), place);
    // The default width sets the client width, while the default height sets the outer height.
    QCOMPARE(w.width(), defaults.width());                   // client width
    QCOMPARE(w.frameGeometry().height(), defaults.height()); // outer height
}

void TestPlacement::damagedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("outer"); // what was applied before the error
    const QRect start(30, 40, 500, 300);
    // Fields are applied in order until one fails: Left 100 is set, then the letters in Top raise
    // ConvertError and the rest keeps the start rectangle.
    QTest::newRow("letters in Top") << "1  100  abc  800  6000" << QRect(100, 40, 500, 300);
    // Height has only two characters, so Left, Top and Width are set and the height stays 300.
    QTest::newRow("too short for Height") << "1  100   50  800  60" << QRect(100, 50, 800, 300);
    // The text ends after Left, so only Left is set.
    QTest::newRow("ends after Left") << "1  100" << QRect(100, 40, 500, 300);
    // In these rows Left itself is rejected, so the window keeps its start rectangle: a plus sign,
    // a trailing blank in the field, a lone minus, a single character or fullwidth digits.
    QTest::newRow("plus sign") << "1 +100   50  800  6000" << start;
    QTest::newRow("trailing blank") << "1100    50  800  6000" << start;
    QTest::newRow("lone minus") << "1    -   50  800  6000" << start;
    QTest::newRow("one character") << "1" << start;
    QTest::newRow("non-ASCII digits") << "1  １00   50  800  6000" << start;
}

void TestPlacement::damagedText() {
    QFETCH(QString, text);
    QFETCH(QRect, outer);
    QWidget w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    set_outer(w, QRect(30, 40, 500, 300));
    QTRY_COMPARE(w.frameGeometry(), QRect(30, 40, 500, 300));
    QVERIFY_THROWS_EXCEPTION(ConvertError, coordinatesVARdecode(&w, text, 800, 600));
    QCOMPARE(w.frameGeometry(), outer);
}

void TestPlacement::delayedMaximise_data() {
    QTest::addColumn<int>("mainShownAt"); // -1: never
    QTest::addColumn<int>("maximisedAt");
    // The maximise waits for the main window: it happens at the first 500 ms step at or after the
    // main window is shown, and at 6.5 s at the latest.
    QTest::newRow("main window visible at once") << 0 << 500;
    QTest::newRow("visible before the first check") << 499 << 500;
    QTest::newRow("visible at 1.2 s") << 1200 << 1500;
    QTest::newRow("visible at 6.2 s") << 6200 << 6500;
    QTest::newRow("never visible") << -1 << 6500;
}

void TestPlacement::delayedMaximise() {
    QFETCH(int, mainShownAt);
    QFETCH(int, maximisedAt);
    QWidget main;
    set_main_window(&main);
    if (mainShownAt == 0) main.show();
    QWidget w;
    // State digit 2 arms a delayed maximise on the clock instead of maximising at once.
    coordinatesVARdecode(&w, "1  100   50  800  6002", 800, 600);
    QVERIFY(!w.isMaximized());
    if (mainShownAt > 0) {
        clock_->advance(mainShownAt);
        main.show();
    }
    // Steps to one millisecond before the expected time, when the window must still be normal at
    // its decoded place.
    clock_->advance(maximisedAt - 1 - clock_->nowMs());
    QVERIFY(!w.isMaximized());
    QCOMPARE(w.frameGeometry().topLeft(), QPoint(100, 50));
    clock_->advance(1);
    QVERIFY(w.isMaximized());
    // The maximised window sits at the primary monitor's origin.
    QCOMPARE(w.pos(), QPoint(0, 0));
    QCOMPARE(clock_->armedCount(), 0); // done: nothing pending any more
}

void TestPlacement::maximiseOfGoneWindow() {
    auto* w = new QWidget;
    coordinatesVARdecode(w, "1  100   50  800  6002", 800, 600);
    // The pending maximise is one armed timer; deleting the window disarms it, and stepping the
    // clock afterwards must not touch the deleted window.
    QCOMPARE(clock_->armedCount(), 1);
    delete w;
    QCOMPARE(clock_->armedCount(), 0);
    clock_->advance(10000);
}

void TestPlacement::remoteSessionKeepsWindowOnMonitor_data() {
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("outer");
    // In a remote session a place on no monitor falls back to 0,0 and keeps the size.
    QTest::newRow("remote, on no monitor") << true << "1 5000  100  640  4800" << QRect(0, 0, 640, 480);
    // x = -1 puts the corner left of every monitor.
    QTest::newRow("remote, left of every monitor")
        << true << "1   -1    0  640  4800" << QRect(0, 0, 640, 480);
    // 3200,1024 is the second monitor's far corner, and it still counts as on the monitor.
    QTest::newRow("remote, second monitor's far corner")
        << true << "1 3200 1024  640  4800" << QRect(3200, 1024, 640, 480);
    // y = 1025 is beyond the second monitor's bottom edge, so the window moves to 0,0.
    QTest::newRow("remote, below the second monitor")
        << true << "1 2000 1025  640  4800" << QRect(0, 0, 640, 480);
    // Remotely the maximise state is ignored and the window stays normal at its place.
    QTest::newRow("remote, maximised stays normal")
        << true << "1  100   50  800  6002" << QRect(100, 50, 800, 600);
    QTest::newRow("remote, blank centres") << true << "" << QRect(560, 240, 800, 600);
    // In a local session a place on no monitor is kept as given.
    QTest::newRow("local, on no monitor kept")
        << false << "1 5000  100  640  4800" << QRect(5000, 100, 640, 480);
}

void TestPlacement::remoteSessionKeepsWindowOnMonitor() {
    QFETCH(bool, remote);
    QFETCH(QString, text);
    QFETCH(QRect, outer);
    // Setting SSH_CONNECTION marks the session as remote; local rows keep the cleared environment
    // from init.
    if (remote) qputenv("SSH_CONNECTION", "10.0.0.2 5022 10.0.0.1 22");
    QWidget main;
    main.show();
    set_main_window(&main);
    QWidget w;
    show_then_decode(w, text, 800, 600, false);
    clock_->advance(10000);
    QVERIFY(!w.isMaximized());
    QCOMPARE(w.frameGeometry().topLeft(), outer.topLeft());
    QCOMPARE(w.frameGeometry().size().height(), outer.height());
    // Blank text uses the default size, whose width is the client width, so only the height is
    // compared there.
    if (!text.isEmpty()) QCOMPARE(w.frameGeometry().size(), outer.size());
}

int main(int argc, char** argv) {
    QTemporaryDir dir;
    const QString config = dir.filePath("screens.json");
    {
        QFile f(config);
        // Ends with 1, before any test runs, if the monitor layout cannot be written.
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(kScreens);
    }
    // The offscreen platform reads the two-monitor layout from this file; the variable must be set
    // before QApplication is created.
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
    QApplication app(argc, argv);
    TestPlacement test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_placement.moc"
