// The grid and its choosers on Tillmaster's Settings tab: Save, the settings file and the engine.
#include "window_fixture.h"

#include "on_modal.h"
#include "positions_grid.h"
#include "queue_engine.h"
#include "settings_widgets.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

using M = PositionsModel;

// Returns what follows "key=" on the first line of the ini bytes that starts with it, or
// "<missing>" when no line does. The "=" is part of the prefix, so a lookup of "check_cam" never
// matches a "check_cam_title=" line.
QString stored(const QByteArray& ini, const QString& key) {
    for (const QString& line : read_text_lines(ini))
        if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
    return QStringLiteral("<missing>");
}


// One Tillmaster window on its Settings tab for a single test. It holds the fixture, the window
// the fixture makes, and the keys add_positions returned for the desks given to open.
struct Tab {
    WindowFixture w;
    TTillmaster_* win = nullptr;
    QList<int> keys;

    // Must succeed before any other member is used, because win stays null until then. It fails
    // when the fixture does not open, when the window never becomes active, or when page index 1
    // cannot be made current.
    bool open(const QList<DeskSpec>& desks = {}) {
        if (!w.open(false)) return false;
        keys = w.f.add_positions(desks);
        win = &w.make_window();
        win->show();
        win->activateWindow();
        if (!QTest::qWaitForWindowActive(win)) return false;
        win->PageControl1->setCurrentIndex(1);
        return win->PageControl1->currentIndex() == 1;
    }
    QModelIndex cell(int row, int column) const { return win->gram->positionsModel()->index(row, column); }
    // Focuses the grid, makes the cell current and presses F2 so the delegate opens its editor.
    // The result is null when no editor opened or the open one is not a QLineEdit.
    QLineEdit* edit(int row, int column) {
        win->gram->setFocus();
        win->gram->setCurrentIndex(cell(row, column));
        QTest::keyClick(win->gram, Qt::Key_F2);
        return qobject_cast<QLineEdit*>(win->gram->positionsDelegate()->openEditor());
    }
    // A mouse click, which leaves the focus in any open editor, so Save itself must take the
    // editor's pending text.
    void clickSave() { QTest::mouseClick(win->save, Qt::LeftButton); }
    // Reads the column straight from the database for the positions row whose aa is the given key.
    // With no such row it returns an invalid QVariant, which reads as an empty string or 0.
    QVariant column(int aa, const QString& name) {
        const auto q = w.f.dbs->genquery.exec(
            QStringLiteral("select \"%1\" from \"positions\" where \"aa\"=:aa").arg(name), {aa});
        return q.isEmpty() ? QVariant() : q.rows[0][0];
    }
};

} // namespace

class TestGridWindow : public QObject {
    Q_OBJECT

private slots:
    void saveTakesTheOpenEditor();
    void refusedDelayStopsSave();
    void refusalBoxGivesTheKeysBack_data();
    void refusalBoxGivesTheKeysBack();
    void otherWindowIsNoLeavingOfTheCell();
    void untouchedRowIsNotSaved();
    void checkCameraChooser();
    void colourButtons();
    void videoSettingField();
};

void TestGridWindow::saveTakesTheOpenEditor() {
    Tab t;
    QVERIFY(t.open({DeskSpec("Old")}));
    QLineEdit* ed = t.edit(0, M::ColTitle);
    QVERIFY(ed);
    ed->selectAll();
    QTest::keyClicks(ed, "Kassa 1"); // no Enter: Save takes no focus
    t.clickSave();
    QCOMPARE(t.w.errors, QStringList());
    QCOMPARE(t.w.messages, QStringList{"Ok"});
    // The typed title reaches both the database row and the grid's model in one Save.
    QCOMPARE(t.column(t.keys[0], "title").toString(), QString("Kassa 1"));
    QCOMPARE(t.win->gram->positionsModel()->index(0, M::ColTitle).data().toString(), QString("Kassa 1"));
}

void TestGridWindow::refusedDelayStopsSave() {
    Tab t;
    QVERIFY(t.open({DeskSpec("A")}));
    // The ini file's bytes before any Save; a refused Save must leave the file byte for byte
    // unchanged.
    const QByteArray before = t.w.ini_bytes();
    t.win->numofcustomers->setText("9");
    // Both the field and the in-memory settings hold 9, so any ini write would show as a change
    // when compared below.
    t.win->settings.numofcustomers = "9";
    QLineEdit* ed = t.edit(0, M::ColDelay);
    QVERIFY(ed);
    // 61 is one above the delay range of 1 to 60.
    ed->setText("61");
    t.clickSave();
    QCOMPARE(t.w.errors.size(), 1);
    QVERIFY2(t.w.errors[0].contains("1 to 60"), qPrintable(t.w.errors[0]));
    QVERIFY(t.w.messages.isEmpty());
    QCOMPARE(t.w.ini_bytes(), before);
    // The refusal keeps the same editor open with its text, so correcting it to 60 is enough for
    // the next Save.
    QCOMPARE(t.win->gram->positionsDelegate()->openEditor(), ed);
    ed->setText("60");
    t.clickSave();
    QCOMPARE(t.w.messages, QStringList{"Ok"});
    QCOMPARE(t.column(t.keys[0], "delay").toInt(), 60);
    QCOMPARE(stored(t.w.ini_bytes(), "numofcustomers"), "9");
}

// After the refusal's message box is answered, the keyboard is the open editor's again: it takes the
// typed keys, and the next Tab with a good value moves on without another message.
void TestGridWindow::refusalBoxGivesTheKeysBack_data() {
    // Four rows: each of the two keys that leave a cell, answered once by Enter and once by a
    // click on OK.
    QTest::addColumn<int>("leave"); // the key that tries to leave the cell
    QTest::addColumn<bool>("click"); // OK clicked, else Enter
    QTest::newRow("Tab, Enter") << int(Qt::Key_Tab) << false;
    QTest::newRow("Tab, click") << int(Qt::Key_Tab) << true;
    QTest::newRow("Enter, Enter") << int(Qt::Key_Return) << false;
    QTest::newRow("Enter, click") << int(Qt::Key_Return) << true;
}

void TestGridWindow::refusalBoxGivesTheKeysBack() {
    QFETCH(int, leave);
    QFETCH(bool, click);
    Tab t;
    QVERIFY(t.open({DeskSpec("A")}));
    set_error_sink({}); // the real message box
    QLineEdit* ed = t.edit(0, M::ColDelay);
    QVERIFY(ed);
    ed->selectAll();
    QTest::keyClicks(ed, "99");
    QStringList boxes;
    QTimer answer;
    answer.setInterval(10);
    // The box runs its own event loop, so it is answered from this timer, which fires inside that
    // loop. Each visible modal widget is noted by its text, so a second box would show up as a
    // second entry. A click goes to the default button, else the first button, else Return is
    // pressed on the modal widget.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || !m->isVisible()) return;
        auto* box = qobject_cast<QMessageBox*>(m);
        boxes << (box ? box->text() : QString("<not a message box>"));
        if (click && box && box->defaultButton())
            QTest::mouseClick(box->defaultButton(), Qt::LeftButton);
        else if (click && box && !box->buttons().isEmpty())
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        else
            QTest::keyClick(m, Qt::Key_Return);
    });
    answer.start();
    // After edit, the focus widget is the open editor, so the leaving key goes through it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(leave));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 20000);
    QCOMPARE(boxes, QStringList{"Delay: 99 is not in the range 1 to 60"});
    QCOMPARE(t.win->gram->positionsDelegate()->openEditor(), ed);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(ed), 20000);
    // Keys go to whatever holds the focus, as a user's would. End and two Backspaces empty "99",
    // then "7" gives the text "7".
    QWidget* keys = QApplication::focusWidget();
    QTest::keyClick(keys, Qt::Key_End);
    QTest::keyClick(keys, Qt::Key_Backspace);
    QTest::keyClick(keys, Qt::Key_Backspace);
    QTest::keyClicks(keys, "7");
    QCOMPARE(ed->text(), QString("7"));
    QTest::keyClick(keys, Qt::Key(leave));
    // Once leaving is accepted, the delegate no longer reports this editor as open.
    QTRY_VERIFY_WITH_TIMEOUT(t.win->gram->positionsDelegate()->openEditor() != ed, 20000);
    QCOMPARE(boxes, QStringList{"Delay: 99 is not in the range 1 to 60"});
    QCOMPARE(t.win->gram->positionsModel()->index(0, M::ColDelay).data().toInt(), 7);
}

// Another window taking the activation (another program, the window closing) does not leave the
// cell: an editor the field refuses stays open with its text and no message; back in the window, the
// keys are the editor's and leaving the cell refuses once.
void TestGridWindow::otherWindowIsNoLeavingOfTheCell() {
    Tab t;
    QVERIFY(t.open({DeskSpec("A")}));
    QStringList errors;
    // A sink collects refusals as list entries instead of boxes, so an unexpected refusal shows in
    // the comparison.
    set_error_sink([&](const QString& m) { errors << m; });
    QLineEdit* ed = t.edit(0, M::ColDelay);
    QVERIFY(ed);
    ed->selectAll();
    // "0" is below the range, so any leaving of the cell would be refused.
    QTest::keyClicks(ed, "0");
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    // Gives focus-out handling time to run before the checks that nothing was refused.
    QTest::qWait(50);
    QCOMPARE(errors, QStringList{});
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(t.win->gram->positionsDelegate()->openEditor(), ed);
    QCOMPARE(ed->text(), QString("0"));
    t.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(t.win));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(ed), 20000);
    // Back in the window, a Tab is a real leaving of the cell and is refused exactly once.
    QTest::keyClick(ed, Qt::Key_Tab);
    QCOMPARE(errors, QStringList{"Delay: 0 is not in the range 1 to 60"});
    QCOMPARE(t.win->gram->positionsDelegate()->openEditor(), ed);
    other.close();
}

void TestGridWindow::untouchedRowIsNotSaved() {
    Tab t;
    QVERIFY(t.open());
    t.clickSave(); // an empty grid: no row appears
    // Adding a row opens its editor at once; the row is left untouched.
    QTest::mouseClick(t.win->add_position, Qt::LeftButton);
    QVERIFY(t.win->gram->positionsDelegate()->openEditor());
    // Save still answers Ok but stores nothing for the untouched row and drops it from the model.
    t.clickSave();
    QCOMPARE(t.w.messages, (QStringList{"Ok", "Ok"}));
    QCOMPARE(t.w.f.count("select count(*) from \"positions\""), 0);
    QCOMPARE(t.win->gram->model()->rowCount(), 0);
}

void TestGridWindow::checkCameraChooser() {
    Tab t;
    QVERIFY(t.open({DeskSpec("Desk"), DeskSpec("Waiting", 1, {}, 1)}));
    t.win->gram->setCurrentIndex(t.cell(1, M::ColTitle));
    // The chooser takes the current row: its title becomes the button text and its key the
    // tooltip.
    QTest::mouseClick(t.win->check_cam, Qt::LeftButton);
    QCOMPARE(t.win->check_cam->text(), "Waiting");
    QCOMPARE(t.win->check_cam->toolTip(), QString::number(t.keys[1]));
    // The engine's setting changes before any Save.
    QCOMPARE(t.w.f.engine->settings.check_cam, QString::number(t.keys[1])); // at once
    t.clickSave();
    QCOMPARE(stored(t.w.ini_bytes(), "check_cam"), QString::number(t.keys[1]));
    QCOMPARE(stored(t.w.ini_bytes(), "check_cam_title"), "Waiting");

    // A row without a key asks for a Save first.
    QTest::mouseClick(t.win->add_position, Qt::LeftButton);
    QTest::keyClicks(t.win->gram->positionsDelegate()->openEditor(), "New");
    // The new row has no key until saved, so choosing it reports one error and keeps the earlier
    // choice.
    QTest::mouseClick(t.win->check_cam, Qt::LeftButton);
    QCOMPARE(t.w.errors.size(), 1);
    QCOMPARE(t.win->check_cam->text(), "Waiting");

    // Clearing shows "Select" with "-1" as the key, both in the engine and, after Save, in the
    // ini.
    QTest::mouseClick(t.win->check_cam_clear, Qt::LeftButton);
    QCOMPARE(t.win->check_cam->text(), "Select");
    QCOMPARE(t.win->check_cam->toolTip(), "-1");
    QCOMPARE(t.w.f.engine->settings.check_cam, "-1");
    t.clickSave();
    QCOMPARE(stored(t.w.ini_bytes(), "check_cam"), "-1");
    QCOMPARE(stored(t.w.ini_bytes(), "check_cam_title"), "Select");
}

void TestGridWindow::colourButtons() {
    Tab t;
    QVERIFY(t.open());
    TColorPickerButton* b = t.win->cashieroff_color;
    QCOMPARE(b->size(), QSize(45, 21));
    QCOMPARE(b->color(), TColor(0x1111FF));
    // Samples a pixel left of the middle, at height 10, of the button's grabbed image; clicks land
    // at (8, 10).
    const auto centre = [&] { return b->grab().toImage().pixelColor(b->width() / 2 - 6, 10); };
    // Rejecting the dialog must leave the colour as it was.
    QVERIFY(onModal([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); },
                    [&] { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, 10)); }));
    QCOMPARE(b->color(), TColor(0x1111FF));
    QVERIFY(onModal(
        [](QWidget* d) {
            auto* c = qobject_cast<QColorDialog*>(d);
            QVERIFY(c);
            c->setCurrentColor(QColor(0x10, 0x20, 0x30));
            c->accept();
        },
        [&] { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, 10)); }));
    QCOMPARE(centre(), QColor(0x10, 0x20, 0x30));
    t.clickSave();
    // Stored with blue in the high byte: red 0x10, green 0x20, blue 0x30 are written as 0x302010,
    // which is 3153936.
    QCOMPARE(stored(t.w.ini_bytes(), "cashieroff_color"), QString::number(0x302010));
    QCOMPARE(stored(t.w.ini_bytes(), "cashieron_color"), "3597096");
}

void TestGridWindow::videoSettingField() {
    Tab t;
    QVERIFY(t.open());
    // A file name with a space in it.
    const QString clip = t.w.f.cur + "video/closed all.avi";
    QFile f(clip);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // Types the path into the file dialog's name field and confirms it with Return.
    QVERIFY(onModal(
        [&](QWidget* d) {
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(name);
            name->setText(clip);
            QTest::keyClick(name, Qt::Key_Return);
        },
        [&] { QTest::mouseClick(t.win->closedcashiers_browse, Qt::LeftButton); }));
    QCOMPARE(t.win->closedcashiers->text(), clip);
    QCOMPARE(t.w.f.engine->settings.closedcashiers, clip);
    // Choosing one video leaves the neighbouring field at "wait.mp4".
    QCOMPARE(t.win->fullcashiers->text(), "wait.mp4");
    t.clickSave();
    QCOMPARE(stored(t.w.ini_bytes(), "closedcashiers"), clip);
}

QTEST_MAIN(TestGridWindow)
#include "test_grid_window.moc"
