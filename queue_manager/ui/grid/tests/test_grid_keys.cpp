// The positions grid under real keyboard input: a private X display with a window manager, keys and
// clicks sent through the X server by xdotool, as a shop manager's keyboard and mouse send them.
#include "window_fixture.h"
#include "virtual_display.h"

#include "positions_grid.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <clocale>
#include <cstdio>

namespace {

using M = PositionsModel;

// Waits in real time, with events delivered, until the condition holds or 20 s have passed.
bool wait_for(const std::function<bool()>& condition) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 20000) return false;
        QTest::qWait(10);
    }
    return true;
}

// Runs xdotool on the test's display; true when it succeeded.
bool xdotool(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool keys(const QStringList& names) {
    return xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + names);
}

bool click(QWidget* w) {
    const QPoint p = w->mapToGlobal(w->rect().center());
    return xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                             QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace

class TestGridKeys : public QObject {
    Q_OBJECT
private slots:
    void refusalBoxGivesTheKeysBack_data();
    void refusalBoxGivesTheKeysBack();
};

void TestGridKeys::refusalBoxGivesTheKeysBack_data() {
    QTest::addColumn<QString>("leave"); // the key that tries to leave the cell
    QTest::addColumn<bool>("mouse");    // OK clicked, else Enter
    QTest::newRow("Tab, Enter") << "Tab" << false;
    QTest::newRow("Tab, click") << "Tab" << true;
    QTest::newRow("Enter, Enter") << "Return" << false;
    QTest::newRow("Enter, click") << "Return" << true;
}

// After the refusal's message box is answered, typed keys reach the open editor again, and a good
// value then leaves the cell without another message.
void TestGridKeys::refusalBoxGivesTheKeysBack() {
    QFETCH(QString, leave);
    QFETCH(bool, mouse);
    WindowFixture w;
    QVERIFY(w.open(false));
    w.f.add_positions({DeskSpec("A")});
    TTillmaster_& win = w.make_window();
    set_error_sink({}); // the real message box
    win.show();
    QVERIFY(QTest::qWaitForWindowActive(&win, 20000));
    win.PageControl1->setCurrentIndex(1);
    TPositionsGrid* grid = win.gram;
    grid->setFocus();
    grid->setCurrentIndex(grid->positionsModel()->index(0, M::ColDelay));
    QVERIFY(wait_for([&] { return QApplication::focusWidget() == grid; }));
    QVERIFY(keys({"F2", "End", "BackSpace", "9", "9"}));
    QLineEdit* ed = nullptr;
    QVERIFY(wait_for([&] {
        ed = qobject_cast<QLineEdit*>(grid->positionsDelegate()->openEditor());
        return ed && ed->text() == "99";
    }));
    // The box runs its own event loop: it is answered from a timer inside that loop.
    QStringList boxes;
    bool answered = false;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (answered || !box || !box->isVisible() || QApplication::activeWindow() != box) return;
        answered = true;
        boxes << box->text();
        if (!(mouse ? click(box->buttons().value(0)) : keys({"Return"}))) boxes << "<xdotool failed>";
    });
    answer.start();
    QVERIFY(keys({leave}));
    QVERIFY(wait_for([&] { return answered && !QApplication::activeModalWidget(); }));
    QCOMPARE(boxes, QStringList{"Delay: 99 is not in the range 1 to 60"});
    QCOMPARE(grid->positionsDelegate()->openEditor(), ed);
    QVERIFY(wait_for([&] { return QApplication::focusWidget() == ed; }));
    QVERIFY(keys({"BackSpace", "BackSpace", "7"}));
    QVERIFY(wait_for([&] { return ed->text() == "7"; }));
    QVERIFY(keys({leave}));
    QVERIFY(wait_for([&] { return grid->positionsDelegate()->openEditor() != ed; }));
    QCOMPARE(grid->positionsModel()->index(0, M::ColDelay).data().toInt(), 7);
    QCOMPARE(boxes.size(), 1);
}

VIRTUAL_DISPLAY_WM_TEST_MAIN(TestGridKeys)

#include "test_grid_keys.moc"
