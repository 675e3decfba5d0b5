// The positions grid and its choosers on real widgets over a real embedded database.
#include "grid_fixture.h"

#include "color_button.h"
#include "dbs_engine_data.h"
#include "queue_engine.h"

#include "errors.h"
#include <QClipboard>
#include <QColorDialog>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>

namespace {

using M = PositionsModel;

// Warns and returns null for any other window. chooseFile then leaves that window alone.
QFileDialog* asFileDialog(QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    if (!d) qWarning("the modal window is not a file dialog");
    return d;
}

// Creates the parent folders and a one-byte file, so the file dialog can choose an existing file.
// A failed open is not reported here.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
}

// Clicks the ellipsis button inside an open video cell editor.
void clickEllipsis(QWidget* editor) {
    // Only a visible tool button is clicked. If there is none, QFAIL records the failure and
    // returns from this helper.
    for (auto* b : editor->findChildren<QToolButton*>()) {
        if (b->isVisible()) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    }
    QFAIL("no ellipsis button in the editor");
}

// Chooses a file in the modal file dialog, or cancels when path is empty.
std::function<void(QWidget*)> chooseFile(const QString& path, QString* startFolder = nullptr,
                                         QString* filter = nullptr) {
    // Captures by value because it runs later, from onModal's timer. The folder and filter are
    // recorded before any answer, so a cancelled run reports them too.
    return [=](QWidget* w) {
        QFileDialog* d = asFileDialog(w);
        if (!d) return;
        if (startFolder) *startFolder = d->directory().absolutePath();
        if (filter) *filter = d->nameFilters().join(";");
        if (path.isEmpty()) {
            d->reject();
            return;
        }
        // Typed into the dialog's file name field, as a user may do.
        auto* name = d->findChild<QLineEdit*>("fileNameEdit");
        // The dialog is rejected before QFAIL so that the blocking call that opened it returns and
        // the test cannot hang.
        if (!name) {
            d->reject();
            QFAIL("the file dialog has no file name field");
        }
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
        // A dialog still open after Return did not accept the path. Rejecting it lets the trigger
        // return, and the test then sees the value unchanged.
        if (d->isVisible()) {
            qWarning() << "the file dialog refused" << path;
            d->reject();
        }
    };
}

// Return in an editor: the delegate commits from the event loop.
void pressEnter(QWidget* w) {
    QTest::keyClick(w, Qt::Key_Return);
    // Without this, the checks that follow would run before the delegate's commit.
    QCoreApplication::processEvents();
}

} // namespace

// Each slot builds its own GridFixture. makeDb before start gives it a database. f.insert stores a
// row and returns its aa key. f.stored reads a field by that key, and f.errors collects the
// messages shown.
class TestGrid : public QObject {
    Q_OBJECT

private slots:
    void columnsAndTitles();
    void addedRowIsLostWithoutSaveButTakesPartInTheService();
    void titleTypedWithoutEnterIsSaved();
    void newRowsShowWithKeysAfterSave();
    void untouchedRowsAreNotSaved();
    void newRowStartsActive();
    void controllerIpWithSchemeIsRefused();
    void delayInput_data();
    void delayInput();
    void delayRefusalSurvivesLeavingTheCell();
    void delayRefusalWithARealMessageBox();
    void textIsCutAtFieldSize_data();
    void textIsCutAtFieldSize();
    void titleSeparatorsAreRefused();
    void yesNoCells_data();
    void yesNoCells();
    void videoThroughEllipsis_data();
    void videoThroughEllipsis();
    void videoSettingFields_data();
    void videoSettingFields();
    void overlongChosenPathIsRefused();
    void checkCamera();
    void deleteRows();
    void databaseDownAtStart();
    void colourButton();
    void arrowPicture();
};

void TestGrid::columnsAndTitles() {
    GridFixture f;
    f.makeDb();
    f.start();
    QStringList titles;
    // Hidden columns are skipped. ColAa is one of them, so the key never appears among the titles.
    for (int c = 0; c < M::ColCount; ++c)
        if (!f.gram->isColumnHidden(c)) titles << f.gram->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(titles, QStringList({"Active", "Camera", "Title", "Controller IP", "Delay",
                                  "Video file - Screen 1", "Video file - Screen 2", "Video file - Screen 3",
                                  "Video file - Screen 4", "Video file - Screen 5"}));
    QVERIFY(f.gram->isColumnHidden(M::ColAa));
    QCOMPARE(f.gram->columnWidth(M::ColCamera), 64);
    QCOMPARE(f.gram->columnWidth(M::ColTitle), 100);
    QCOMPARE(f.gram->columnWidth(M::ColControls), 80);
    // ColVideo1 + 4 is the fifth video column, "Screen 5".
    QCOMPARE(f.gram->columnWidth(M::ColVideo1 + 4), 120);
    QCOMPARE(f.gram->objectName(), "gram");
}

void TestGrid::addedRowIsLostWithoutSaveButTakesPartInTheService() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.insert({"Desk 1", 1, 0, 5});
    // add_Click appends a row after the stored one and opens the title editor on it, at row 1.
    f.editors->add_Click();
    QWidget* title = f.gram->positionsDelegate()->openEditor();
    QVERIFY(title);
    QCOMPARE(f.gram->positionsDelegate()->openIndex(), f.cell(1, M::ColTitle));
    QTest::keyClicks(title, "Desk 2");
    pressEnter(title);
    auto* combo = qobject_cast<QComboBox*>(f.editCell(1, M::ColActive));
    QVERIFY(combo);
    combo->setCurrentIndex(combo->findText("Yes"));
    // setCurrentIndex does not emit activated, so the signal is sent by hand, as a user's pick
    // would send it.
    emit combo->activated(combo->currentIndex());
    pressEnter(combo);
    QCOMPARE(f.shown(1, M::ColTitle), "Desk 2");
    QCOMPARE(f.shown(1, M::ColActive), "Yes");
    // The new row exists only in the dataset's cache until Save.
    QVERIFY(f.dbs->positions.UpdatesPending());
    QVERIFY(f.errors.isEmpty());

    // The service reads the dataset in memory: the unsaved active row is a desk.
    DbsEngineData data(*f.dbs);
    ManualClock clock;
    QueueEngine engine(data, f.cur, clock);
    engine.create_cashiers(data.positions());
    QCOMPARE(engine.led.captions, QStringList({"Desk 1", "Desk 2"}));
    engine.clear_cashiers();

    // The program ends without Save: the next start has only the stored row.
    f.start();
    QCOMPARE(f.gram->model()->rowCount(), 1);
    QCOMPARE(f.storedRows(), 1);
}

void TestGrid::titleTypedWithoutEnterIsSaved() {
    GridFixture f;
    f.makeDb();
    f.start();
    const int aa = f.insert({"Old", 1, 0, 5});
    QWidget* ed = f.editCell(0, M::ColTitle);
    QVERIFY(ed);
    // Ctrl+A selects the old title, so the typing replaces it.
    QTest::keyClick(ed, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(ed, "New title");
    QCOMPARE(f.dbs->positions.text(0, "title"), "Old"); // not in the dataset yet
    // store_positions commits the still-open editor before writing, so a title never confirmed
    // with Enter is still saved.
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.stored(aa, "title").toString(), "New title");
    QVERIFY(!f.dbs->positions.UpdatesPending());
}

void TestGrid::newRowsShowWithKeysAfterSave() {
    GridFixture f;
    f.makeDb();
    f.start();
    const int first = f.insert({"A", 1, 0, 5});
    f.editors->add_Click();
    QTest::keyClicks(f.gram->positionsDelegate()->openEditor(), "B");
    // A new row has no aa key until it is stored.
    QVERIFY(f.dbs->positions.value(1, "aa").isNull());
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.gram->model()->rowCount(), 2);
    QCOMPARE(f.shown(0, M::ColTitle), "A");
    QCOMPARE(f.shown(1, M::ColTitle), "B");
    // After Save, the grid shows the key the database gave the new row, which is larger than the
    // first row's.
    QVERIFY(f.cell(1, M::ColAa).data().toInt() > first);
    // The current row stays on the row that was added.
    QCOMPARE(f.gram->current_row(), 1);
}

void TestGrid::untouchedRowsAreNotSaved() {
    GridFixture f;
    f.makeDb();
    f.start();
    QVERIFY(f.gram->store_positions()); // Save on an empty grid adds no row
    QCOMPARE(f.storedRows(), 0);
    f.editors->add_Click();
    f.editors->add_Click(); // the first one's editor closes empty
    QCOMPARE(f.gram->model()->rowCount(), 2);
    // Neither added row was edited, so Save stores neither. It also removes both from the grid.
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.storedRows(), 0);
    QCOMPARE(f.gram->model()->rowCount(), 0);
    QVERIFY(f.errors.isEmpty());
}

// A row added on the tab is a desk of the service unless set to "No": the grid shows "Yes" and the
// saved row is active.
void TestGrid::newRowStartsActive() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.editors->add_Click();
    QCOMPARE(f.shown(0, M::ColActive), "Yes");
    QTest::keyClicks(f.gram->positionsDelegate()->openEditor(), "Desk 1");
    QVERIFY(f.gram->store_positions());
    // The key is read from the grid after Save and used to look up the stored active value.
    QCOMPARE(f.stored(f.cell(0, M::ColAa).data().toInt(), "active").toInt(), 1);
    QCOMPARE(f.shown(0, M::ColActive), "Yes");
    QVERIFY(f.errors.isEmpty());
}

// The status address is "http://" + the field: an address typed with a scheme is refused at Save,
// naming the field and the row; nothing is written until it is mended.
void TestGrid::controllerIpWithSchemeIsRefused() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.insert({"Desk 1", 1, 0, 5});
    const int aa = f.insert({"Desk 2", 1, 0, 5});
    // setData on the model bypasses the editor, so the refusal comes from the check at Save.
    QVERIFY(f.gram->positionsModel()->setData(f.cell(1, M::ColControls), "http://127.0.0.5:8081/"));
    QVERIFY(!f.gram->store_positions());
    // The message counts rows from 1, so index 1 is reported as row 2.
    QCOMPARE(f.errors, QStringList{"Controller IP in row 2 (\"Desk 2\"): type the address without \"http://\", "
                                   "as 127.0.0.5:8081"});
    // The refused Save moves the current cell to the faulty field.
    QCOMPARE(f.gram->currentIndex(), f.cell(1, M::ColControls));
    // Nothing was written: the row's controls value is still NULL.
    QVERIFY(f.stored(aa, "controls").isNull());
    QVERIFY(f.gram->positionsModel()->setData(f.cell(1, M::ColControls), "127.0.0.5:8081"));
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.stored(aa, "controls").toString(), "127.0.0.5:8081");
}

void TestGrid::delayInput_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QVariant>("stored");
    // 0 and 61 lie just outside 1 to 60. Each refused row keeps the stored 7.
    QTest::newRow("0") << "0" << true << QVariant(7);
    QTest::newRow("61") << "61" << true << QVariant(7);
    // An emptied cell is saved as NULL.
    QTest::newRow("empty") << "" << false << QVariant();
    QTest::newRow("60") << "60" << false << QVariant(60);
    QTest::newRow("1") << "1" << false << QVariant(1);
    QTest::newRow("abc") << "abc" << false << QVariant(); // nothing typed: empty, NULL
}

void TestGrid::delayInput() {
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    QFETCH(QVariant, stored);
    GridFixture f;
    f.makeDb();
    f.start();
    // The row starts with delay 7, so the refused rows can show the old value kept.
    const int aa = f.insert({"A", 1, 0, 7});
    // Another change in the cache, so that "nothing written" shows.
    QVERIFY(f.gram->positionsModel()->setData(f.cell(0, M::ColTitle), "Changed"));
    auto* ed = qobject_cast<QLineEdit*>(f.editCell(0, M::ColDelay));
    QVERIFY(ed);
    ed->selectAll();
    QTest::keyClick(ed, Qt::Key_Delete);
    QTest::keyClicks(ed, typed);
    // The editor accepts no letters, so typing "abc" leaves it empty.
    if (typed == "abc") QCOMPARE(ed->text(), "");
    pressEnter(ed);
    // After a refusal, the editor stays open with the typed text. Save adds a second message and
    // writes no field, not even the changed title. Escape drops the text, after which Save writes
    // the title and the delay stays 7.
    if (refused) {
        QCOMPARE(f.errors.size(), 1);
        QVERIFY2(f.errors[0].contains("1 to 60"), qPrintable(f.errors[0]));
        QCOMPARE(f.gram->positionsDelegate()->openEditor(), ed);
        QCOMPARE(ed->text(), typed);
        QVERIFY(!f.gram->store_positions()); // Save stops
        QCOMPARE(f.errors.size(), 2);
        QCOMPARE(f.stored(aa, "title").toString(), "A");
        QCOMPARE(f.stored(aa, "delay"), stored);
        QTest::keyClick(ed, Qt::Key_Escape); // drops the text
        QVERIFY(!f.gram->positionsDelegate()->openEditor());
        QVERIFY(f.gram->store_positions());
        QCOMPARE(f.stored(aa, "title").toString(), "Changed");
    } else {
        QVERIFY(f.errors.isEmpty());
        QVERIFY(!f.gram->positionsDelegate()->openEditor());
        QVERIFY(f.gram->store_positions());
        QCOMPARE(f.stored(aa, "delay"), stored);
    }
    QCOMPARE(f.stored(aa, "delay"), stored);
}

void TestGrid::delayRefusalSurvivesLeavingTheCell() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.insert({"A", 1, 0, 7});
    f.insert({"B", 1, 0, 7});
    // A second focusable field in the same window, used to take focus away from the grid.
    auto* other = new QLineEdit(f.window.get());
    other->show();
    auto* ed = qobject_cast<QLineEdit*>(f.editCell(0, M::ColDelay));
    QVERIFY(ed);
    // setText alone does not commit, so only leaving the editor triggers the check.
    ed->setText("99");
    // A click on another cell: one message, the editor stays on its cell, the cell stays current.
    const QRect r = f.gram->visualRect(f.cell(1, M::ColTitle));
    QTest::mouseClick(f.gram->viewport(), Qt::LeftButton, {}, r.center());
    QCoreApplication::processEvents();
    QCOMPARE(f.errors.size(), 1);
    QCOMPARE(f.gram->positionsDelegate()->openEditor(), ed);
    // The click on row 1 does not move the current row.
    QCOMPARE(f.gram->current_row(), 0);
    // Focus to another field of the window: refused again, still open.
    QTest::qWait(1);
    other->setFocus(Qt::MouseFocusReason);
    QCoreApplication::processEvents();
    QCOMPARE(f.gram->positionsDelegate()->openEditor(), ed);
    QCOMPARE(f.errors.size(), 2);
    // The dataset still holds the old 7.
    QCOMPARE(f.dbs->positions.integer(0, "delay"), 7);
    // Corrected, it commits when left.
    ed->setText("30");
    // Tab leaves the editor. A valid value commits without any new message.
    QTest::keyClick(ed, Qt::Key_Tab);
    QCOMPARE(f.dbs->positions.integer(0, "delay"), 30);
    QCOMPARE(f.errors.size(), 2);
}

void TestGrid::delayRefusalWithARealMessageBox() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.insert({"A", 1, 0, 7});
    // With the sink cleared, the refusal appears as a real QMessageBox rather than in f.errors.
    set_error_sink({}); // the application's own message box
    auto* ed = qobject_cast<QLineEdit*>(f.editCell(0, M::ColDelay));
    QVERIFY(ed);
    ed->setText("0");
    QStringList boxes;
    QVERIFY(onModal(
        [&](QWidget* w) {
            boxes << qobject_cast<QMessageBox*>(w)->text();
            QTest::qWait(50); // the box holds the focus for a while
            static_cast<QDialog*>(w)->accept();
        },
        [&] {
            QTest::keyClick(ed, Qt::Key_Return);
            // The wait keeps the event loop running after the key press, so any further refusal
            // would have time to open.
            QTest::qWait(300);
        }));
    // onModal stops polling once the trigger returns. This extra wait lets a second box appear
    // before the checks show that none did.
    QTest::qWait(100);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].contains("1 to 60"));
    QVERIFY(!QApplication::activeModalWidget()); // no second box
    QCOMPARE(f.gram->positionsDelegate()->openEditor(), ed);
    QCOMPARE(ed->text(), "0");
}

void TestGrid::textIsCutAtFieldSize_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");
    // Titles keep 50 characters, while controller addresses and video paths keep 255.
    QTest::newRow("title 51") << int(M::ColTitle) << 51 << 50;
    QTest::newRow("controls 300") << int(M::ColControls) << 300 << 255;
    QTest::newRow("video 300") << int(M::ColVideo1 + 2) << 300 << 255;
}

void TestGrid::textIsCutAtFieldSize() {
    QFETCH(int, column);
    QFETCH(int, length);
    QFETCH(int, kept);
    GridFixture f;
    f.makeDb();
    f.start();
    const int aa = f.insert({"A", 1, 0, 7});
    // All characters but the last are Ω, so text.left(kept) never contains "x". Seeing the x kept
    // would mean the limit was not applied.
    const QString text = QString(length - 1, QChar(0x03A9)) + "x"; // Greek, so the size counts characters
    QGuiApplication::clipboard()->setText(text);
    auto* ed = qobject_cast<QLineEdit*>(f.editCell(0, column));
    QVERIFY(ed);
    ed->selectAll();
    // Ctrl+V pastes the whole text, and the editor cuts the paste to the field's size.
    QTest::keyClick(ed, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(ed->text().size(), kept);
    pressEnter(ed);
    QVERIFY(f.gram->store_positions());
    // M::field gives the database field name of a grid column.
    QCOMPARE(f.stored(aa, M::field(column)).toString(), text.left(kept));
    QVERIFY(f.errors.isEmpty());
}

void TestGrid::titleSeparatorsAreRefused() {
    GridFixture f;
    f.makeDb();
    f.start();
    // Rows already stored with such titles still load.
    const int aa = f.insert({"Old|one", 1, 0, 7});
    QCOMPARE(f.shown(0, M::ColTitle), "Old|one");
    auto* ed = qobject_cast<QLineEdit*>(f.editCell(0, M::ColTitle));
    QVERIFY(ed);
    ed->setText("A|B");
    // Enter with "|" is refused, and the message names the separator.
    pressEnter(ed);
    QCOMPARE(f.errors.size(), 1);
    QVERIFY(f.errors[0].contains("\"|\""));
    // A line break set in the still-open editor is refused too, here by the commit at Save.
    ed->setText("A\nB");
    QVERIFY(!f.gram->store_positions());
    ed->setText("A B");
    QVERIFY(f.gram->store_positions());
    // A plain space is accepted.
    QCOMPARE(f.stored(aa, "title").toString(), "A B");
}

void TestGrid::yesNoCells_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QVariant>("before");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QVariant>("after");
    // Values other than 0 and 1, and NULL, show as blank. Picking Yes stores 1.
    QTest::newRow("active 2, Yes") << int(M::ColActive) << QVariant(2) << ""
                                   << "Yes" << QVariant(1);
    QTest::newRow("active NULL, Yes") << int(M::ColActive) << QVariant() << ""
                                      << "Yes" << QVariant(1);
    QTest::newRow("active 1, No") << int(M::ColActive) << QVariant(1) << "Yes"
                                  << "No" << QVariant(0);
    QTest::newRow("camera NULL, No") << int(M::ColCamera) << QVariant() << ""
                                     << "No" << QVariant(0);
    // Enter without a pick leaves the stored 2. Opening and closing the list does not overwrite
    // the value.
    QTest::newRow("camera 2, nothing chosen") << int(M::ColCamera) << QVariant(2) << ""
                                              << "" << QVariant(2);
}

void TestGrid::yesNoCells() {
    QFETCH(int, column);
    QFETCH(QVariant, before);
    QFETCH(QString, shown);
    QFETCH(QString, choice);
    QFETCH(QVariant, after);
    GridFixture f;
    f.makeDb();
    f.start();
    // The column under test gets before. The other gets an ordinary value: active 1 or camera 0.
    const int aa = f.insert({"A", column == M::ColActive ? before : QVariant(1),
                             column == M::ColCamera ? before : QVariant(0), 5});
    QCOMPARE(f.shown(0, column), shown);
    auto* combo = qobject_cast<QComboBox*>(f.editCell(0, column));
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), shown);
    // Only Yes and No are offered. A blank cell opens with no item current, so currentText is
    // empty.
    QCOMPARE(combo->count(), 2);
    if (!choice.isEmpty()) {
        // Pick from the drop-down list with the keyboard.
        const int target = combo->findText(choice);
        while (combo->currentIndex() != target) QTest::keyClick(combo, Qt::Key_Down);
    }
    pressEnter(combo);
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.stored(aa, column == M::ColActive ? "active" : "camera"), after);
}

void TestGrid::videoThroughEllipsis_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("screen 1") << int(M::ColVideo1) << false;
    QTest::newRow("screen 5") << int(M::ColVideo1 + 4) << false;
    // Cancelling runs on screen 3.
    QTest::newRow("screen 3, cancel") << int(M::ColVideo1 + 2) << true;
}

void TestGrid::videoThroughEllipsis() {
    QFETCH(int, column);
    QFETCH(bool, cancel);
    GridFixture f;
    f.makeDb();
    // The Greek file name checks that a non-ASCII path survives the dialog and the grid.
    const QString clip = f.cur + "video/Καλημέρα clip.mp4";
    touch(clip);
    f.start();
    const int aa = f.insert({"A", 1, 0, 5});
    QPointer<QWidget> ed = f.editCell(0, column); // the dialog's focus closes it
    QVERIFY(ed);
    QString folder, filter;
    QVERIFY(onModal(chooseFile(cancel ? QString() : clip, &folder, &filter), [&] { clickEllipsis(ed); }));
    // The dialog opens in f.cur. absolutePath has no trailing slash, while f.cur ends in one.
    QCOMPARE(folder + "/", f.cur);
    QCOMPARE(filter, "Video (*.avi *.mp4 *wmv)");
    QVERIFY(f.errors.isEmpty());
    if (cancel) {
        QCOMPARE(f.shown(0, column), "");
        // A cancelled choice leaves the dataset without changes.
        QVERIFY(!f.dbs->positions.UpdatesPending());
        return;
    }
    QCOMPARE(f.shown(0, column), clip);
    QVERIFY(f.dbs->positions.UpdatesPending());
    // The chosen path is held only in the dataset until Save.
    QVERIFY(f.stored(aa, M::field(column)).isNull());
    f.start(); // no Save: gone
    QCOMPARE(f.shown(0, column), "");
    QVERIFY(f.stored(aa, M::field(column)).isNull());
}

void TestGrid::videoSettingFields_data() {
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("fullcashiers") << "fullcashiers_btn" << false;
    QTest::newRow("closedcashiers") << "closedcashiers_btn" << false;
    QTest::newRow("fullcashiers, cancel") << "fullcashiers_btn" << true;
    QTest::newRow("closedcashiers, cancel") << "closedcashiers_btn" << true;
}

void TestGrid::videoSettingFields() {
    QFETCH(QString, sender);
    QFETCH(bool, cancel);
    GridFixture f;
    f.makeDb();
    const QString clip = f.cur + "video/x.wmv";
    touch(clip);
    f.start();
    // select_video picks the setting from the name of the button passed.
    QVERIFY(onModal(chooseFile(cancel ? QString() : clip), [&] { f.editors->select_video(sender); }));
    // The defaults wait.mp4 and closed.mp4 stay unless that button's choice was accepted. The
    // other setting never changes.
    const QString full = cancel || sender != "fullcashiers_btn" ? "wait.mp4" : clip;
    const QString closed = cancel || sender != "closedcashiers_btn" ? "closed.mp4" : clip;
    QCOMPARE(f.settings.fullcashiers, full);
    QCOMPARE(f.settings.closedcashiers, closed);
    QVERIFY(f.errors.isEmpty());
}

void TestGrid::overlongChosenPathIsRefused() {
    GridFixture f;
    f.makeDb();
    QString deep = f.cur;
    while (deep.size() < 260) deep += QString(60, 'd') + "/";
    const QString clip = deep + "clip.mp4";
    touch(clip);
    QVERIFY(QFile::exists(clip));
    f.start();
    const int aa = f.insert({"A", 1, 0, 5});
    // video2 is set directly in the database, then the dataset is refreshed and the grid reloaded,
    // so the cell has a stored value that the refusal must keep.
    f.dbs->genquery.exec("update \"positions\" set \"video2\"='old.mp4' where \"aa\"=:aa", {aa});
    f.dbs->positions.Refresh();
    f.gram->reload();
    // ColVideo1 + 1 is the video2 column.
    QPointer<QWidget> ed = f.editCell(0, M::ColVideo1 + 1);
    QVERIFY(ed);
    QVERIFY(onModal(chooseFile(clip), [&] { clickEllipsis(ed); }));
    QCOMPARE(f.errors.size(), 1);
    // The message names the 255 limit. The cell keeps old.mp4, and the dataset has no pending
    // change.
    QVERIFY2(f.errors[0].contains("255"), qPrintable(f.errors[0]));
    QCOMPARE(f.shown(0, M::ColVideo1 + 1), "old.mp4");
    QVERIFY(!f.dbs->positions.UpdatesPending());
}

void TestGrid::checkCamera() {
    GridFixture f;
    f.makeDb();
    f.start();
    // "-1" stands for no camera row chosen.
    f.editors->BitBtn2Click(); // no row: nothing happens
    QCOMPARE(f.settings.check_cam, "-1");
    QVERIFY(f.errors.isEmpty());
    f.insert({"Desk", 1, 0, 5});
    // The second row has camera 1 and a non-ASCII title. With it current, BitBtn2Click stores its
    // key and title in the settings.
    const int aa = f.insert({"Waiting área", 1, 1, 5});
    f.gram->setCurrentIndex(f.cell(1, M::ColTitle));
    f.editors->BitBtn2Click();
    QCOMPARE(f.settings.check_cam, QString::number(aa));
    QCOMPARE(f.settings.check_cam_title, "Waiting área");

    // A row without a key is refused with a message.
    f.editors->add_Click();
    QTest::keyClicks(f.gram->positionsDelegate()->openEditor(), "New");
    f.editors->BitBtn2Click();
    QCOMPARE(f.errors.size(), 1);
    QVERIFY(f.errors[0].contains("Save"));
    // The refused choice leaves the earlier key in place.
    QCOMPARE(f.settings.check_cam, QString::number(aa));

    // BitBtn3Click resets the choice to "-1" with the title "Select".
    f.editors->BitBtn3Click();
    QCOMPARE(f.settings.check_cam, "-1");
    QCOMPARE(f.settings.check_cam_title, "Select");
}

void TestGrid::deleteRows() {
    GridFixture f;
    f.makeDb();
    f.start();
    f.editors->delete_Click(); // empty grid: the dataset's error, nothing changes
    QCOMPARE(f.errors.size(), 1);
    QVERIFY(!f.dbs->positions.UpdatesPending());

    const int a = f.insert({"A", 1, 0, 5});
    const int b = f.insert({"B", 1, 0, 5});
    f.gram->setCurrentIndex(f.cell(0, M::ColTitle));
    f.editors->delete_Click(); // no question asked
    QCOMPARE(f.gram->model()->rowCount(), 1);
    QCOMPARE(f.shown(0, M::ColTitle), "B");
    QCOMPARE(f.stored(a, "title").toString(), "A"); // only at Save
    f.editors->add_Click();
    QTest::keyClicks(f.gram->positionsDelegate()->openEditor(), "C");
    f.editors->delete_Click(); // a new row is just dropped
    QCOMPARE(f.gram->model()->rowCount(), 1);
    // Save deletes A from the database, and C is never stored.
    QVERIFY(f.gram->store_positions());
    QCOMPARE(f.storedRows(), 1);
    QCOMPARE(f.stored(b, "title").toString(), "B");
    // The only message is the one from deleting on the empty grid.
    QCOMPARE(f.errors.size(), 1);
}

void TestGrid::databaseDownAtStart() {
    GridFixture f; // no database file
    f.start();
    QCOMPARE(f.errors.size(), 1); // the data module's own error
    QCOMPARE(f.gram->model()->rowCount(), 0);
    // Adding and deleting each report "not open".
    f.editors->add_Click();
    f.editors->delete_Click();
    QCOMPARE(f.errors.size(), 3);
    QVERIFY2(f.errors[1].contains("not open"), qPrintable(f.errors[1]));
    QVERIFY2(f.errors[2].contains("not open"), qPrintable(f.errors[2]));
    // Without rows, BitBtn2Click reports nothing.
    f.editors->BitBtn2Click();
    QCOMPARE(f.errors.size(), 3);
    QCOMPARE(f.gram->model()->rowCount(), 0);
    // Without a database, store_positions throws VekError instead of returning false.
    QVERIFY_THROWS_EXCEPTION(VekError, f.gram->store_positions());
}

void TestGrid::colourButton() {
    GridFixture f;
    f.makeDb();
    f.start();
    auto* button = new TColorPickerButton(f.window.get());
    button->show();
    f.editors->bind_colour_button(button);
    // The test reads "$1111FF" with the low byte as red, so the button shows red 255, green 17,
    // blue 17.
    button->setColor(colour_from_text("$1111FF"));
    QCOMPARE(button->size(), QSize(45, 21));
    // Samples a pixel a little left of the button's middle, at height 10, where the chosen colour
    // is drawn.
    const auto centre = [&] { return button->grab().toImage().pixelColor(button->width() / 2 - 6, 10); };
    QCOMPARE(centre(), QColor(255, 17, 17));

    // Cancelled: unchanged.
    QColor preset;
    QVERIFY(onModal(
        [&](QWidget* w) {
            auto* d = qobject_cast<QColorDialog*>(w);
            QVERIFY(d);
            // The dialog opens preset to the button's current colour.
            preset = d->currentColor();
            d->setCurrentColor(Qt::blue);
            d->reject();
        },
        [&] { QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, 10)); }));
    QCOMPARE(preset, QColor(255, 17, 17));
    QCOMPARE(button->color(), colour_from_text("$1111FF"));

    // Confirmed: the button's pixels and the stored decimal value.
    QVERIFY(onModal(
        [&](QWidget* w) {
            auto* d = qobject_cast<QColorDialog*>(w);
            QVERIFY(d);
            d->setCurrentColor(QColor(40, 227, 54));
            d->accept();
        },
        [&] { QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, 10)); }));
    // QColor(40, 227, 54) is held as 0x36E328: red 0x28 in the low byte, green 0xE3, blue 0x36 in
    // the high byte.
    QCOMPARE(button->color(), TColor(0x36E328));
    // The text form is decimal: 0x36E328 is 3597096.
    QCOMPARE(colour_to_text(button->color()), "3597096");
    QCOMPARE(centre(), QColor(40, 227, 54));

    // The drop-down palette: plain colours only, a pick sets the colour.
    for (TColor c : TColorPickerButton::paletteColours()) QVERIFY(!is_system_colour(c));
    // The swatch's name carries the colour's value in hex. 0x0000FF has red in its low byte, so
    // the pick gives clRed.
    auto* swatch = button->menu()->findChild<QToolButton*>("swatch_0000ff");
    QVERIFY(swatch);
    swatch->click();
    QCOMPARE(button->color(), clRed);
    QCOMPARE(centre(), QColor(Qt::red));
    QVERIFY(f.errors.isEmpty());
}

void TestGrid::arrowPicture() {
    GridFixture f;
    f.makeDb();
    const QString pic = f.cur + "arrow.png";
    touch(pic);
    f.start();
    // The picture field and its button start hidden. arrow_img_btnClick still opens the chooser
    // and writes the chosen path into the field.
    QVERIFY(f.editors->arrow_img->isHidden());
    QVERIFY(f.editors->arrow_img_btn->isHidden());
    QVERIFY(onModal(chooseFile(pic), [&] { f.editors->arrow_img_btnClick(); }));
    QCOMPARE(f.editors->arrow_img->text(), pic);
}

QTEST_MAIN(TestGrid)
#include "test_grid.moc"
