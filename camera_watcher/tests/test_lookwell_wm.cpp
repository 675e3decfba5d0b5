// Lookwell's window under a real window manager (openbox on a private Xvfb): where the windows of one
// start open, and the reference picture kept inside the window.
#include "cameraform.h"
#include "clock.h"
#include "virtual_display.h"

#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <memory>
#include <vector>

class TestLookwellWm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        Tcameraform::messageSink() = [](const QString&) {};
        Tcameraform::logSink() = [](const QString&) {};
    }
    void windowsOfOneStartOpenApart();
    void referencePictureInsideTheWindow_data();
    void referencePictureInsideTheWindow();

private:
    std::unique_ptr<Tcameraform> open(const QString& key, const QString& title) {
        Tcameraform::Options o;
        o.cur = dir_.path() + "/";
        o.clock = &clock_;
        o.guard = false;
        o.readCamera = false;
        auto f = std::make_unique<Tcameraform>(QStringList{key, title + "|i", title + "|o"}, o);
        f->show();
        return f;
    }
    QTemporaryDir dir_;
    ManualClock clock_;
};

void TestLookwellWm::windowsOfOneStartOpenApart() {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const int left = room.left() + (room.width() - 419) / 2, top = room.top() + (room.height() - 426) / 2;
    struct Case {
        const char* key;
        int step; // in steps of 40 px right and down from the centre
    };
    // On 1280x800 five steps keep the window on the screen; the sixth desk starts again.
    const std::vector<Case> cases{{"cam0", 0}, {"cam1", 1}, {"cam2", 2}, {"cam4", 4}, {"cam5", 0}, {"cam7", 2}, {"", 0}};
    std::vector<std::unique_ptr<Tcameraform>> windows;
    for (const Case& c : cases) windows.push_back(open(c.key, QStringLiteral("Desk %1").arg(windows.size())));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Tcameraform& f = *windows[i];
        QVERIFY(QTest::qWaitForWindowExposed(&f, 20000));
        const VirtualDisplay::Rect want{left + 40 * cases[i].step, top + 40 * cases[i].step, 0, 0};
        auto at = [&] {
            const VirtualDisplay::Rect r = VirtualDisplay::outer(std::uint32_t(f.winId()));
            return VirtualDisplay::Rect{r.x, r.y, 0, 0};
        };
        QVERIFY2(QTest::qWaitFor([&] { return at() == want; }, 20000),
                 qPrintable(QString("%1 at %2,%3, want %4,%5")
                                .arg(cases[i].key).arg(at().x).arg(at().y).arg(want.x).arg(want.y)));
        // The whole window, frame included, is on the screen.
        const VirtualDisplay::Rect r = VirtualDisplay::outer(std::uint32_t(f.winId()));
        QVERIFY2(r.x + r.width <= room.right() + 1 && r.y + r.height <= room.bottom() + 1, cases[i].key);
    }
}

void TestLookwellWm::referencePictureInsideTheWindow_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide") << QSize(640, 120);
    QTest::newRow("tall") << QSize(60, 400);
    QTest::newRow("camera's shape") << QSize(320, 240);
}

// The reference picture is fitted whole inside its view, clear of the window's edges.
void TestLookwellWm::referencePictureInsideTheWindow() {
    QFETCH(QSize, size);
    auto f = open("cam0", "Desk 0");
    QVERIFY(QTest::qWaitForWindowExposed(f.get(), 20000));
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(0xFF3060C0);
    f->saved_image->setPicture(picture);
    const QRect shown = f->saved_image->pictureRect().translated(f->saved_image->mapTo(f.get(), QPoint(0, 0)));
    QVERIFY(!shown.isEmpty());
    // Its shape kept to a pixel of the shorter side.
    const double aspect = double(size.width()) / size.height(), shownAspect = double(shown.width()) / shown.height();
    QVERIFY2(qAbs(shownAspect - aspect) <= aspect / std::min(shown.width(), shown.height()) * 1.5, "the picture keeps its shape");
    QVERIFY2(f->rect().adjusted(2, 2, -2, -2).contains(shown),
             qPrintable(QString("shown at %1,%2 %3x%4 in a window of %5x%6")
                            .arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
                            .arg(f->width()).arg(f->height())));
    // The view itself lies at the window's right edge, a quarter of its width.
    QCOMPARE(f->saved_image->width(), f->width() / 4);
    QCOMPARE(f->saved_image->geometry().right(), f->width() - 1);
}

VIRTUAL_DISPLAY_WM_TEST_MAIN(TestLookwellWm)
#include "test_lookwell_wm.moc"
