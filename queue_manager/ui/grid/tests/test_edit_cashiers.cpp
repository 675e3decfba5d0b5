// The cashier layout editor on real widgets, a real embedded database and real files.
#include "grid_fixture.h"

#include "cashiers_csv.h"
#include "edit_cashiers.h"

#include <QFile>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

// The UTF-8 encoding of U+FEFF. The "two boms" row shows that loading strips only one leading
// copy. Every save writes exactly one in front of the text.
const QByteArray bom("\xEF\xBB\xBF");

// Returns "<missing>" instead of an empty array when the file cannot be opened. This keeps an
// absent file distinct from an empty or BOM-only one in the comparisons.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Opening WriteOnly truncates any earlier content. If the open fails, QVERIFY records the failure
// and returns from this helper only, so the test body carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Answers the "Horizontal?" box: Yes, No or Escape.
std::function<void(QWidget*)> answer(const QString& how) {
    // The lambda copies how because it runs later, from onModal's timer, after answer has
    // returned. A failing QVERIFY here leaves only the lambda.
    return [how](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        QCOMPARE(box->text(), "Horizontal?");
        // The autoCreate rows expect Escape to give the same text as No.
        if (how == "Escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(how == "Yes" ? QMessageBox::Yes : QMessageBox::No)->click();
    };
}

} // namespace

// Each slot builds its own GridFixture and editor. ed.path() is the layout file the editor reads
// and writes. The unreadable-file test shows that it is f.cur + "cashiers.csv".
class TestEditCashiers : public QObject {
    Q_OBJECT

private slots:
    void window();
    void loadAndSave_data();
    void loadAndSave();
    void openedModallyFromTheSettingsTab();
    void missingFileOpensEmptyAndSaveCreatesIt();
    void unreadableFileKeepsTheEditorShut();
    void unwritableFileKeepsTheText();
    void autoCreate_data();
    void autoCreate();
    void autoCreateWithoutDatabaseKeepsTheText();
};

// Equal minimum and maximum sizes mean the window cannot be resized. The last check only fixes the
// button order: Save is to the right of Auto create.
void TestEditCashiers::window() {
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    ed.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ed));
    QCOMPARE(ed.windowTitle(), "Edit cashiers");
    QCOMPARE(ed.size(), QSize(500, 300));
    QCOMPARE(ed.minimumSize(), ed.maximumSize());
    QCOMPARE(ed.font().family(), "Segoe UI");
    QCOMPARE(ed.font().pointSize(), 9);
    QCOMPARE(ed.Panel1->height(), 33);
    QCOMPARE(ed.auto_create->text(), "Auto create");
    QCOMPARE(ed.save_->toolTip(), "Αποθήκευση");
    QVERIFY(ed.save_->x() > ed.auto_create->x());
}

void TestEditCashiers::loadAndSave_data() {
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("saved");
    // A BOM-prefixed file loads without the BOM and saves back byte for byte.
    QTest::newRow("bom one line") << bom + "A|B|C"
                                  << "A|B|C" << bom + "A|B|C";
    // CRLF breaks load as LF. Save turns each LF back into CRLF and keeps the final break. It also
    // adds the BOM the file lacked.
    QTest::newRow("crlf, final break, no bom") << QByteArray("A\r\nB\r\n") << "A\nB\n" << bom + "A\r\nB\r\n";
    QTest::newRow("lf") << QByteArray("A\nB") << "A\nB" << bom + "A\r\nB";
    // A lone CR is read as a line break too, so it is saved as CRLF.
    QTest::newRow("cr") << QByteArray("A\rB") << "A\nB" << bom + "A\r\nB";
    // A BOM-only file and an empty file both load as empty text. Both save as the BOM alone.
    QTest::newRow("bom only") << bom << "" << bom;
    QTest::newRow("empty file") << QByteArray() << "" << bom;
    // Only the first BOM is stripped. The second stays in the text as a U+FEFF character and is
    // written back as is.
    QTest::newRow("two boms") << bom + bom + "A" << QString(QChar(0xFEFF)) + "A" << bom + bom + "A";
    QTest::newRow("greek, emoji, spacers")
        << bom + "Ταμείο 1|😀 2\r\nD||\r\n"
        << QString::fromUtf8("Ταμείο 1|😀 2\nD||\n") << bom + "Ταμείο 1|😀 2\r\nD||\r\n";
    // The literal is split so that "1" is not read as part of the \xA0 hex escape, which C++ would
    // otherwise extend.
    QTest::newRow("no-break space") << bom + "A\xC2\xA0"
                                             "1"
                                    << QString("A") + QChar(0xA0) + "1"
                                    << bom + "A\xC2\xA0"
                                             "1";
    // An invalid byte loads as the replacement character U+FFFD. Save then writes its UTF-8 form,
    // so the original byte is not kept.
    QTest::newRow("invalid utf-8") << QByteArray("A\xFF") << QString("A") + QChar(0xFFFD)
                                   << bom + "A\xEF\xBF\xBD";
}

// Each row is written at the editor's own path and loaded. The text is then saved through the
// button, with no error reported, and the bytes are compared.
void TestEditCashiers::loadAndSave() {
    QFETCH(QByteArray, disk);
    QFETCH(QString, text);
    QFETCH(QByteArray, saved);
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    writeFile(ed.path(), disk);
    ed.load();
    QCOMPARE(ed.text(), text);
    ed.save_->click();
    QVERIFY(f.errors.isEmpty());
    QCOMPARE(readFile(ed.path()), saved);
}

// The hidden editor is handed to the settings tab. BitBtn1Click runs it modally and blocks, so all
// the typing and clicking happens inside onModal's callback.
void TestEditCashiers::openedModallyFromTheSettingsTab() {
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    ed.hide();
    f.editors->set_cashier_editor(&ed);
    writeFile(ed.path(), "A|B\r\n");
    QString shown, afterSave;
    QVERIFY(onModal(
        [&](QWidget* w) {
            QCOMPARE(w, &ed);
            shown = ed.text();
            ed.edit_cashiers->setFocus();
            ed.edit_cashiers->moveCursor(QTextCursor::End);
            // The cursor goes to the end first, so "C" follows the final break and the saved file
            // ends in "\r\nC".
            QTest::keyClicks(ed.edit_cashiers, "C");
            QTest::mouseClick(ed.save_, Qt::LeftButton);
            QVERIFY(ed.isVisible()); // stays open, no message
            QCOMPARE(QApplication::activeModalWidget(), &ed);
            afterSave = QString::fromUtf8(readFile(ed.path()));
            QTest::keyClicks(ed.edit_cashiers, "unsaved");
            // reject ends the modal loop, so BitBtn1Click returns. The text typed after Save is
            // dropped without being written.
            ed.reject();
        },
        [&] { f.editors->BitBtn1Click(); }));
    // The CRLF on disk is shown as LF in the editor.
    QCOMPARE(shown, "A|B\n");
    QCOMPARE(afterSave, QString::fromUtf8(bom + "A|B\r\nC"));
    QCOMPARE(readFile(ed.path()), bom + "A|B\r\nC"); // closing does not save
    QVERIFY(f.errors.isEmpty());
}

// A fresh program folder has no layout yet: the editor opens empty and Save creates the file.
void TestEditCashiers::missingFileOpensEmptyAndSaveCreatesIt() {
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    ed.hide();
    f.editors->set_cashier_editor(&ed);
    // The fixture's folder has no layout file before the editor opens.
    QVERIFY(!QFileInfo::exists(ed.path()));
    // A sentinel value, so a callback that never ran cannot pass the empty-text comparison.
    QString shown = "<not shown>";
    QVERIFY(onModal(
        [&](QWidget* w) {
            QCOMPARE(w, &ed);
            shown = ed.text();
            ed.setText("A|B");
            QTest::mouseClick(ed.save_, Qt::LeftButton);
            ed.reject();
        },
        [&] { f.editors->BitBtn1Click(); }));
    QCOMPARE(shown, "");
    // Saved with the BOM and without a trailing line break.
    QCOMPARE(readFile(ed.path()), QByteArray("\xef\xbb\xbf" "A|B"));
    QVERIFY(f.errors.isEmpty());
}

// A layout that is there but cannot be read is not replaced by an empty one.
void TestEditCashiers::unreadableFileKeepsTheEditorShut() {
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    f.editors->set_cashier_editor(&ed);
    // A directory named cashiers.csv makes the path exist without being readable as a file.
    QVERIFY(QDir(f.cur).mkpath("cashiers.csv/inside"));
    // onModal returns false because no modal window appeared. The callback closes any window that
    // does appear, so a regression cannot block the test.
    QVERIFY(!onModal([](QWidget* w) { w->close(); }, [&] { f.editors->BitBtn1Click(); }));
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors[0].contains(f.cur + "cashiers.csv"), qPrintable(f.errors[0]));
    QVERIFY(!ed.isVisible());
}

void TestEditCashiers::unwritableFileKeepsTheText() {
    GridFixture f;
    f.makeDb();
    f.start();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    writeFile(ed.path(), "A");
    ed.load();
    ed.setText("A|B");
    // The file is replaced by a directory of the same name, so the save cannot open it for
    // writing.
    QVERIFY(QFile::remove(ed.path()));
    QVERIFY(QDir(f.cur).mkpath("cashiers.csv/inside"));
    ed.save_->click();
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors[0].contains("cashiers.csv"), qPrintable(f.errors[0]));
    // A failed save leaves the typed text in the editor.
    QCOMPARE(ed.text(), "A|B");
}

// A Row holds title, active, camera and delay, in the order the tests pass them to f.insert.
void TestEditCashiers::autoCreate_data() {
    QTest::addColumn<QList<Row>>("rows");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("saved");
    // All three rows are active and have camera 0, so each becomes a cashier in row order.
    const QList<Row> abc = {{"A", 1, 0, 5}, {"B", 1, 0, 5}, {"C", 1, 0, 5}};
    QTest::newRow("A B C, Yes") << abc << "Yes"
                                << "A|B|C" << bom + "A|B|C";
    QTest::newRow("A B C, No") << abc << "No"
                               << "A\nB\nC\n"
                               << bom + "A\r\nB\r\nC\r\n";
    QTest::newRow("A B C, Escape") << abc << "Escape"
                                   << "A\nB\nC\n"
                                   << bom + "A\r\nB\r\nC\r\n";
    // D is added in the grid and not saved (see the test body).
    const QList<Row> mixed = {{"A", 1, 0, 5},          {"X", 1, 1, 5},          {"Y", 0, 0, 5},
                              {"Z", QVariant(), 0, 5}, {"W", 1, QVariant(), 5}, {" ", 1, 0, 5}};
    // From mixed, only A and W are kept. X (camera 1), Y (active 0), Z (active NULL) and the blank
    // title are left out. W's NULL camera does not exclude it. D, which exists only in the
    // dataset, comes last.
    QTest::newRow("mixed, Yes") << mixed << "Yes"
                                << "A|W|D" << bom + "A|W|D";
    QTest::newRow("mixed, No") << mixed << "No"
                               << "A\nW\nD\n"
                               << bom + "A\r\nW\r\nD\r\n";
    // No row qualifies, so both answers give empty text. Save then writes the BOM alone.
    const QList<Row> none = {{"X", 1, 1, 5}, {"Y", 0, 0, 5}};
    QTest::newRow("no match, Yes") << none << "Yes"
                                   << "" << bom;
    QTest::newRow("no match, No") << none << "No"
                                  << "" << bom;
}

void TestEditCashiers::autoCreate() {
    QFETCH(QList<Row>, rows);
    QFETCH(QString, answer);
    QFETCH(QString, text);
    QFETCH(QByteArray, saved);
    GridFixture f;
    f.makeDb();
    f.start();
    for (const Row& r : rows) f.insert(r);
    // For rows expecting D, a row is added through the grid. grid_post puts it into the dataset,
    // and active and camera are set on the last record. Nothing stores it in the database.
    if (text.contains('D')) {
        f.editors->add_Click();
        QTest::keyClicks(f.gram->positionsDelegate()->openEditor(), "D");
        QVERIFY(f.gram->grid_post());
        PositionsDataset& p = f.dbs->positions;
        const int row = p.RecordCount() - 1;
        p.setValue(row, "active", 1);
        p.setValue(row, "camera", 0);
    }
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    // This text is replaced whatever the answer, Escape included.
    ed.setText("old text");
    // Qualified with :: because the local QString answer hides the helper of the same name.
    QVERIFY(onModal(::answer(answer), [&] { ed.auto_create->click(); }));
    QCOMPARE(ed.text(), text);
    // Auto create changes only the editor's text. The file appears only when save_Click runs.
    QVERIFY(!QFile::exists(ed.path())); // nothing saved
    ed.save_Click();
    QCOMPARE(readFile(ed.path()), saved);
    QVERIFY(f.errors.isEmpty());
}

void TestEditCashiers::autoCreateWithoutDatabaseKeepsTheText() {
    GridFixture f; // no database
    f.start();
    // Clears the error that starting without a database reports, so the count below covers only
    // auto create.
    f.errors.clear();
    Tedit_cashiers ed(f.dbs->positions, f.cur, f.window.get());
    ed.setText("A|B");
    // The question is still asked. The failure comes after Yes and leaves the text unchanged.
    QVERIFY(onModal(answer("Yes"), [&] { ed.auto_create->click(); }));
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors[0].contains("not open"), qPrintable(f.errors[0]));
    QCOMPARE(ed.text(), "A|B");
}

QTEST_MAIN(TestEditCashiers)
#include "test_edit_cashiers.moc"
