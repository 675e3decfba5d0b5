/*
 * Qt Test cases for the main queue-manager window (TTillmaster_), driving it through
 * WindowFixture, which builds a program folder, a database, an engine and the window, and collects
 * shown messages and reported errors. Most tests edit settings.ini or the widgets, call save_Click
 * or close, then compare the file bytes, the widget texts and the engine's settings. Replaceable
 * hooks on the window (grid_post, grid_reload, stop_buttonClick, pw and others) stand in for side
 * effects and record the order of calls. Data-driven tests pair each foo_data() table with foo(),
 * which QFETCHes one row per run.
 */
#include "errors.h"
#include "log_list.h"
#include "password.h"
#include "positions_grid.h"
#include "positions_model.h"
#include "placement.h"
#include "settings_widgets.h"
#include "vekbuttongroup.h"
#include "vektools.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a golden file from the test data folder and replaces every "@CUR@" with the fixture's
// program folder, so the expected bytes carry the same paths as the real settings.ini. If the file
// cannot be opened it returns an empty array, so the comparison that uses it fails instead of the
// test crashing.
QByteArray fixture_file(const QString& name, const QString& cur) {
    QFile f(QStringLiteral(VEK_UI_TEST_DIR "/") + name);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().replace("@CUR@", cur.toUtf8());
}

// Returns an empty array when the file is missing, so a check against expected content fails
// rather than throwing.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The value of a key as stored (read without writing).
QString stored(const QByteArray& ini, const QString& key) {
    // Matches the first line beginning with "key=", case-sensitively and across all sections. A
    // key present in two sections yields the earlier one.
    for (const QString& line : read_text_lines(ini))
        if (line.startsWith(key + u'=')) return line.mid(key.size() + 1);
    // The sentinel cannot be confused with a key that is stored with an empty value, which returns
    // "".
    return QStringLiteral("<missing>");
}

// Receives URLs that QDesktopServices routes to the slot named "open" once this object is
// registered as a scheme handler, so the test never starts a real browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

} // namespace

class TestTillmasterWindow : public QObject {
    Q_OBJECT
private slots:
    void firstStartAndSaveMatchTheGoldenFiles();
    void saveRewritesLikeTheSingleWrites_data();
    void saveRewritesLikeTheSingleWrites();
    void loadedValues_data();
    void loadedValues();
    void badValuesGiveDefaultsAndOneMessage();
    void numericFieldRule_data();
    void numericFieldRule();
    void ruleRunsBeforeSaveWhileFocused();
    void unsavedChangeReachesTheEngineOnly();
    void passwords_data();
    void passwords();
    void failedSaveWritesNothing();
    void saveReadsDesksOfOtherConnections_data();
    void saveReadsDesksOfOtherConnections();
    void serverIp_data();
    void serverIp();
    void settingsTabGuard();
    void placementAndResizeRule();
    void maximisedWindowComesBack();
    void clicksReachEngineAndHooks();
    void lampColoursAndBusyPanel();
    void closeWhileRunning();
    void closeWithoutDatabase();
    void logListOnAndOff();
    void logDump();
    void logDumpFailureKeepsLines();
    void logHoldsAtMostItsLimit();
    void logoOpensTheDashboard();
    void activationAndFieldWidgets();
    void settingsReadInFull_data();
    void settingsReadInFull();
    void lampRowCaptionsReadable();
    void saveKeepsTheFileMode();
};

// The first open must write settings.ini byte for byte like first_start.ini, and a Save with no
// edits must turn it into after_save.ini, report just "Ok" and no error.
void TestTillmasterWindow::firstStartAndSaveMatchTheGoldenFiles() {
    WindowFixture w;
    QVERIFY(w.open());
    QCOMPARE(w.ini_bytes(), fixture_file(QStringLiteral("first_start.ini"), w.f.cur));
    QCOMPARE(w.window->serverip->text(), QStringLiteral("10.0.0.2"));
    w.window->save_Click();
    QCOMPARE(w.messages, QStringList{QStringLiteral("Ok")});
    QCOMPARE(w.ini_bytes(), fixture_file(QStringLiteral("after_save.ini"), w.f.cur));
    QVERIFY(w.errors.isEmpty());
}

// Starting files that stress the rewriter: none at all, keys missing, a UTF-8 BOM with a comment
// and foreign sections that reuse a key name, a duplicated key, and section and key names in other
// capitals.
void TestTillmasterWindow::saveRewritesLikeTheSingleWrites_data() {
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("fresh") << QByteArray();
    QTest::newRow("keys missing") << QByteArray("[General]\r\nlightdelay=7\r\n");
    QTest::newRow("foreign sections")
        << QByteArray("\xEF\xBB\xBF; note\n[Skyrail]\nport=9000\n[Viewer]\nx=1\n[Other]\nlightdelay=99\n");
    QTest::newRow("duplicate key") << QByteArray("[General]\r\nnumofcustomers=4\r\nnumofcustomers=9\r\n");
    QTest::newRow("other capitals") << QByteArray("[general]\r\nLIGHTDELAY=6\r\n[VIEWER]\r\nHorizontal=0\r\n");
}

// Save must give the same bytes as applying save_writes() one by one with ini_write to a copy of
// the loaded file. Any difference in order, placement or handling of duplicates shows up as a byte
// mismatch.
void TestTillmasterWindow::saveRewritesLikeTheSingleWrites() {
    QFETCH(QByteArray, start);
    WindowFixture w;
    QVERIFY(w.open(false));
    // An empty row leaves the fixture's fresh state, so the window writes its own first file.
    if (!start.isEmpty()) w.write_ini(start);
    w.make_window();
    // With an empty admin password nothing is hashed, so no random salt makes the two outputs
    // differ.
    w.window->settings.admin_pass = QString(); // no hashing: the bytes are fixed
    const QByteArray loaded = w.ini_bytes();
    const QList<IniWrite> writes = w.window->settings.save_writes();

    // The single writes on a copy give the expected bytes.
    const QString copy = w.f.cur + QStringLiteral("copy.ini");
    QFile::remove(copy);
    {
        QFile c(copy);
        QVERIFY(c.open(QIODevice::WriteOnly));
        c.write(loaded);
    }
    // Each write rereads and rewrites the copy, so later writes see the effect of earlier ones.
    for (const IniWrite& iw : writes) ini_write(copy, iw.section, iw.key, iw.value);

    w.window->save_Click();
    QCOMPARE(w.messages, QStringList{QStringLiteral("Ok")});
    QCOMPARE(w.ini_bytes(), read_file(copy));
}

// Boolean spellings accepted on load: "-1", "1", "True" and "true" tick the box; "0" and "False"
// clear it.
void TestTillmasterWindow::loadedValues_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("checked");
    QTest::newRow("-1") << "-1" << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("True") << "True" << true;
    QTest::newRow("true") << "true" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("False") << "False" << false;
}

void TestTillmasterWindow::loadedValues() {
    QFETCH(QString, value);
    QFETCH(bool, checked);
    WindowFixture w;
    QVERIFY(w.open(false));
    // Each %1 is filled with the same value, so one row checks three flags in two sections.
    w.write_ini(QStringLiteral("[General]\r\nlogs_state=%1\r\nforcebuttons=%1\r\nlightdelay=50\r\n"
                               "[Viewer]\r\nfull_screen=%1\r\n")
                    .arg(value)
                    .toUtf8());
    w.make_window();
    QCOMPARE(w.window->logs_state->isChecked(), checked);
    QCOMPARE(w.window->forcebuttons->isChecked(), checked);
    QCOMPARE(w.window->full_screen->isChecked(), checked);
    QCOMPARE(w.f.engine->settings.logs_state, checked);
    QCOMPARE(w.f.engine->settings.forcebuttons, checked);
    // Out of range but loaded: shown and used as it is.
    QCOMPARE(w.window->lightdelay->text(), QStringLiteral("50"));
    QCOMPARE(w.f.engine->settings.lightdelay, 50);
    QVERIFY(w.errors.isEmpty());
}

void TestTillmasterWindow::badValuesGiveDefaultsAndOneMessage() {
    WindowFixture w;
    QVERIFY(w.open(false));
    // Four bad values (a word where a flag is expected, an empty flag, letters for a number, a
    // colour that is not hex) sit among valid ones, so the test sees both that bad keys fall back
    // and that loading goes on past them.
    w.write_ini("[General]\r\nlogs_state=yes\r\nauto_start=\r\nnumofcustomers=abc\r\nlightdelay=9999999\r\n"
                "entrancedelay=7\r\nclosedcashiers=c.mp4\r\n[Viewer]\r\ncashieron_color=$G1\r\n"
                "cashierback_color=$000010\r\n");
    w.make_window();
    // All bad keys are gathered into a single error message rather than one per key.
    QCOMPARE(w.errors.size(), 1);
    for (const char* key : {"logs_state", "auto_start", "numofcustomers", "cashieron_color"})
        QVERIFY2(w.errors[0].contains(QLatin1String(key)), key);
    // entrancedelay=7 is valid, so it must not be named in the message.
    QVERIFY(!w.errors[0].contains(QLatin1String("entrancedelay")));
    QVERIFY(w.window->logs_state->isChecked());
    QVERIFY(w.window->auto_start->isChecked());
    QCOMPARE(w.window->numofcustomers->text(), QStringLiteral("3"));
    // The colour falls back to this default; "$000010" is valid and loads as 0x10.
    QCOMPARE(w.window->settings.cashieron_color, TColor(0x36E328));
    // Later keys still load.
    QCOMPARE(w.window->entrancedelay->text(), QStringLiteral("7"));
    QCOMPARE(w.window->closedcashiers->text(), QStringLiteral("c.mp4"));
    QCOMPARE(w.window->settings.cashierback_color, TColor(0x10));
    // A huge delay is used without overflowing the timer's milliseconds.
    QCOMPARE(w.window->lightdelay->text(), QStringLiteral("9999999"));
    // Times 1000 in 64 bits: 9999999 seconds would be 9,999,999,000 ms, above INT_MAX
    // (2,147,483,647), so the engine's value must have been capped for this to pass.
    const long long ms = 1000LL * w.f.engine->settings.lightdelay;
    QVERIFY(ms > 0 && ms <= INT_MAX);
}

// typed is what the keyboard sends, shown is the text while the field has focus, after is the text
// once focus leaves. The field takes only digits and, on leaving, clamps into 1..200: "" and "0"
// become 1, "250" becomes 200, "12a" shows "12", "-3" shows "3".
void TestTillmasterWindow::numericFieldRule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("after");
    QTest::newRow("empty") << "" << "" << "1";
    QTest::newRow("0") << "0" << "0" << "1";
    QTest::newRow("250") << "250" << "250" << "200";
    QTest::newRow("12a") << "12a" << "12" << "12";
    QTest::newRow("-3") << "-3" << "3" << "3";
}

// Real key events need a shown, active window, and the field sits on tab 1 (Settings).
void TestTillmasterWindow::numericFieldRule() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, after);
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.show();
    win.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&win));
    win.PageControl1->setCurrentIndex(1);
    win.numofcustomers->setFocus();
    QVERIFY(win.numofcustomers->hasFocus());
    win.numofcustomers->selectAll();
    // Backspace on the selected text empties the field through the keyboard, as a user would.
    QTest::keyClick(win.numofcustomers, Qt::Key_Backspace);
    QTest::keyClicks(win.numofcustomers, typed);
    QCOMPARE(win.numofcustomers->text(), shown);
    // Moving focus to another field triggers the rule; both the settings copy (as text) and the
    // engine (as a number) must get the clamped value.
    win.lightdelay->setFocus();
    QCOMPARE(win.numofcustomers->text(), after);
    QCOMPARE(win.settings.numofcustomers, after);
    QCOMPARE(w.f.engine->settings.numofcustomers, after.toInt());
}

// Clicking Save while the field still has focus must still apply the clamp, here 999 to 200,
// before writing the file.
void TestTillmasterWindow::ruleRunsBeforeSaveWhileFocused() {
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.show();
    win.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&win));
    win.PageControl1->setCurrentIndex(1);
    win.minimumvisit->setFocus();
    win.minimumvisit->selectAll();
    QTest::keyClicks(win.minimumvisit, QStringLiteral("999"));
    QTest::mouseClick(win.save, Qt::LeftButton);
    // Focus stays in the field, so a rule that ran only on losing focus would not have run; Save
    // itself must apply it.
    QVERIFY(win.minimumvisit->hasFocus()); // the tool button took no focus
    QCOMPARE(win.minimumvisit->text(), QStringLiteral("200"));
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("minimumvisit")), QStringLiteral("200"));
}

// Editing a field updates the engine at once but leaves settings.ini alone until Save. A new
// window reloads the stored 3 and sets the engine back to it.
void TestTillmasterWindow::unsavedChangeReachesTheEngineOnly() {
    WindowFixture w;
    QVERIFY(w.open());
    w.window->numofcustomers->setText(QString());
    QTest::keyClicks(w.window->numofcustomers, QStringLiteral("7"));
    QCOMPARE(w.f.engine->settings.numofcustomers, 7);
    w.window->logs_state->setChecked(false);
    QCOMPARE(w.f.engine->settings.logs_state, false);
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("numofcustomers")), QStringLiteral("3"));
    w.make_window();
    QCOMPARE(w.window->numofcustomers->text(), QStringLiteral("3"));
    QCOMPARE(w.f.engine->settings.numofcustomers, 3);
}

// storedValue is written to both admin_pass and viewer_pass; only the admin field is edited.
void TestTillmasterWindow::passwords_data() {
    QTest::addColumn<QString>("storedValue");
    QTest::addColumn<QString>("field"); // "<kept>" leaves the field as loaded
    QTest::addColumn<QString>("expect"); // "<same>", "" or the password a new hash must match
    const QString hash = password_hash(QStringLiteral("old"));
    QTest::newRow("kept hash") << hash << "<kept>" << "<same>";
    QTest::newRow("emptied") << hash << "" << "";
    QTest::newRow("typed") << hash << "n3w pass" << "n3w pass";
    // A plain-text value from an old file is kept as the password but stored hashed on the next
    // Save.
    QTest::newRow("old clear value") << "secret" << "<kept>" << "secret";
    QTest::newRow("none") << "" << "<kept>" << "";
}

void TestTillmasterWindow::passwords() {
    QFETCH(QString, storedValue);
    QFETCH(QString, field);
    QFETCH(QString, expect);
    WindowFixture w;
    QVERIFY(w.open(false));
    // %1 fills both keys, so viewer_pass, never edited, shows what Save does to an untouched
    // field.
    w.write_ini(QStringLiteral("[General]\r\nadmin_pass=%1\r\nviewer_pass=%1\r\n").arg(storedValue).toUtf8());
    w.make_window();
    QCOMPARE(w.window->admin_pass->echoMode(), QLineEdit::Password);
    if (field != QLatin1String("<kept>")) {
        w.window->admin_pass->setText(QString());
        QTest::keyClicks(w.window->admin_pass, field);
    }
    QStringList saves;
    // Two saves in a row: the second shows whether a kept field keeps its stored hash and whether
    // retyping gives a fresh hash.
    for (int k = 0; k < 2; ++k) {
        if (k == 1 && field != QLatin1String("<kept>")) {
            // The same text typed again gives a new salt.
            w.window->admin_pass->setText(QString());
            QTest::keyClicks(w.window->admin_pass, field);
        }
        w.window->save_Click();
        saves << stored(w.ini_bytes(), QStringLiteral("admin_pass"));
    }
    const QString viewer = stored(w.ini_bytes(), QStringLiteral("viewer_pass"));
    // An untouched viewer hash or empty value is written back unchanged, while a plain old value
    // is replaced by a hash of it.
    if (is_password_hash(storedValue) || storedValue.isEmpty())
        QCOMPARE(viewer, storedValue);
    else
        QVERIFY(is_password_hash(viewer) && password_matches(viewer, storedValue));
    if (expect == QLatin1String("<same>")) {
        QCOMPARE(saves[0], storedValue);
        QCOMPARE(saves[1], storedValue);
    } else if (expect.isEmpty()) {
        QCOMPARE(saves[0], QString());
    } else {
        QVERIFY(is_password_hash(saves[0]));
        QVERIFY(password_matches(saves[0], expect));
        // The hash must not contain the password as clear text.
        QVERIFY(!saves[0].contains(expect));
        if (field != QLatin1String("<kept>")) QVERIFY(saves[0] != saves[1]);
        QVERIFY(password_matches(saves[1], expect));
    }
}

void TestTillmasterWindow::failedSaveWritesNothing() {
    WindowFixture w;
    QVERIFY(w.open());
    const QByteArray before = w.ini_bytes();
    w.window->numofcustomers->setText(QStringLiteral("9"));
    w.window->settings.numofcustomers = QStringLiteral("9");
    // The grid's changes are refused: no setting is written, no "Ok".
    w.window->grid_post = []() -> bool { throw VekError(QStringLiteral("grid refused")); };
    w.window->save_Click();
    QCOMPARE(w.errors, QStringList{QStringLiteral("grid refused")});
    QVERIFY(w.messages.isEmpty());
    QCOMPARE(w.ini_bytes(), before);
    // A grid that refuses (and gave its own message) ends Save quietly.
    w.window->grid_post = [] { return false; };
    w.window->save_Click();
    QCOMPARE(w.errors.size(), 1);
    QVERIFY(w.messages.isEmpty());
    QCOMPARE(w.ini_bytes(), before);
    // The grid hook runs, then the positions are applied, then the keys are written.
    QStringList order;
    // The successful hook appends a position row with title N1. grid_reload then records how many
    // dataset updates are still pending.
    w.window->grid_post = [&] {
        order << QStringLiteral("post");
        w.f.dbs->positions.setValue(w.f.dbs->positions.Append(), QStringLiteral("title"), QStringLiteral("N1"));
        return true;
    };
    w.window->grid_reload = [&] {
        order << QStringLiteral("reload:") + QString::number(w.f.dbs->positions.UpdatesPending());
    };
    w.window->save_Click();
    // "reload:0" shows the appended row was applied before the grid reloaded; the count query
    // confirms one N1 row reached the table.
    QCOMPARE(order, (QStringList{QStringLiteral("post"), QStringLiteral("reload:0")}));
    QCOMPARE(w.messages, QStringList{QStringLiteral("Ok")});
    QCOMPARE(w.f.count(QStringLiteral("select count(*) from \"positions\" where \"title\"='N1'")), 1);
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("numofcustomers")), QStringLiteral("9"));
}

void TestTillmasterWindow::saveReadsDesksOfOtherConnections_data() {
    QTest::addColumn<bool>("ownChange");
    QTest::newRow("nothing pending") << false;
    QTest::newRow("a row added here too") << true;
}

// A desk written by another PC's connection reaches the grid and the engine at the next Save.
void TestTillmasterWindow::saveReadsDesksOfOtherConnections() {
    // With ownChange a row is also appended in this window's dataset, so the test covers a Save
    // that has its own pending rows as well as rows from another connection.
    QFETCH(bool, ownChange);
    WindowFixture w;
    QVERIFY(w.open());
    Database other;
    // A second Database on the same file plays another PC; its insert is not seen by the window
    // until Save reloads.
    other.connect(QString(), QStringLiteral("SYSDBA"), QString(), w.f.cur + QStringLiteral("dbs/main.fdb"));
    other.genquery.exec(QStringLiteral("insert into \"positions\" (\"title\",\"active\") values ('Other PC',1)"));
    QStringList want{QStringLiteral("Other PC")};
    if (ownChange) {
        PositionsDataset& p = w.f.dbs->positions;
        p.setValue(p.Append(), QStringLiteral("title"), QStringLiteral("Here"));
        want << QStringLiteral("Here");
    }
    w.window->save_Click();
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.messages, QStringList{QStringLiteral("Ok")});
    QStringList titles;
    // The engine's positions and the grid model must both list the other PC's row first, then the
    // local one.
    for (const PositionRow& r : w.f.data->positions()) titles << r.title;
    QCOMPARE(titles, want);
    const QAbstractItemModel* m = w.window->gram->model();
    QCOMPARE(m->rowCount(), int(want.size()));
    for (int r = 0; r < m->rowCount(); ++r) QCOMPARE(m->index(r, PositionsModel::ColTitle).data().toString(), want[r]);
}

void TestTillmasterWindow::serverIp_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QStringList{} << "127.0.0.1";
    QTest::newRow("lo") << QStringList{"127.0.0.1"} << "127.0.0.1";
    QTest::newRow("lo, lan") << QStringList{"127.0.0.1", "192.168.1.5"} << "192.168.1.5";
    QTest::newRow("two") << QStringList{"10.0.0.2", "192.168.1.5"} << "10.0.0.2";
}

void TestTillmasterWindow::serverIp() {
    QFETCH(QStringList, addresses);
    QFETCH(QString, shown);
    WindowFixture w;
    // The address list is set before open(), since the window reads it when built.
    w.addresses.clear();
    for (const QString& a : addresses) w.addresses << QHostAddress(a);
    QVERIFY(w.open());
    QCOMPARE(w.window->serverip->text(), shown);
    QCOMPARE(w.f.engine->settings.serverip, shown);
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("serverip")), QStringLiteral("0.0.0.0"));
    w.window->save_Click();
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("serverip")), shown);
    // A stored address other than 0.0.0.0 stays.
    w.addresses = {QHostAddress(QStringLiteral("10.9.9.9"))};
    w.make_window();
    QCOMPARE(w.window->serverip->text(), shown);
}

// The Settings tab (index 1) is refused while the engine runs, whether chosen by mouse or
// keyboard, each time with one message.
void TestTillmasterWindow::settingsTabGuard() {
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.show();
    win.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&win));
    QTabBar* bar = win.PageControl1->tabBar();
    const QString text = QStringLiteral("Settings are not available when service is started");

    // Running: mouse and keys leave the Activity tab shown, with the message.
    w.f.engine->stop_button = true;
    w.f.engine->start_button = false;
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    QCOMPARE(win.PageControl1->currentIndex(), 0);
    QCOMPARE(w.messages, QStringList{text});
    bar->setFocus();
    QTest::keyClick(bar, Qt::Key_Right);
    QCOMPARE(win.PageControl1->currentIndex(), 0);
    // The refused key press adds a second copy of the message.
    QCOMPARE(w.messages.size(), 2);

    // Stopped: it opens; a start while it is open leaves it open.
    w.f.engine->stop_button = false;
    w.f.engine->start_button = true;
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    QCOMPARE(win.PageControl1->currentIndex(), 1);
    // Starting the engine while Settings is open must not push the view back; refresh() keeps
    // index 1 and shows no new message.
    w.f.engine->stop_button = true;
    w.f.engine->start_button = false;
    win.refresh();
    QCOMPARE(win.PageControl1->currentIndex(), 1);
    QCOMPARE(w.messages.size(), 2);
}

// The first frame is 890 by 600, but the left edge is centred as if 800 wide: on a 1920 px screen,
// (1920 - 800) / 2 = 560.
void TestTillmasterWindow::placementAndResizeRule() {
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(win.frameGeometry().width(), 890);
    QCOMPARE(win.frameGeometry().height(), 600);
    QCOMPARE(win.frameGeometry().left(), (screen.width() - 800) / 2);
    QCOMPARE(win.frameGeometry().top(), (screen.height() - 600) / 2);

    // A request below the minimum grows back to 890 by 450.
    win.resize(500, 300);
    QCOMPARE(win.frameGeometry().width(), 890);
    QCOMPARE(win.frameGeometry().height(), 450);
    win.resize(1000, 700);
    // A larger size is kept; frameGeometry adds the window frame, so the width check adds the
    // frame's margin to 1000.
    QCOMPARE(win.frameGeometry().width(), 1000 + (win.frameGeometry().width() - win.width()));
    win.move(40, 50);

    // The placement is stored at close and comes back in the next window.
    const QRect before = win.frameGeometry();
    win.close();
    // close() stores the placement as the "position" key, expected to be 22 characters; a new
    // window must open with the same frame.
    const QString position = stored(w.ini_bytes(), QStringLiteral("position"));
    QCOMPARE(position.size(), 22);
    w.make_window();
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QCOMPARE(w.window->frameGeometry(), before);
}

void TestTillmasterWindow::maximisedWindowComesBack() {
    // These session variables are cleared from the process environment before the window is built,
    // so the window reads them as unset.
    for (const char* v : {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "XRDP_SESSION"}) qunsetenv(v);
    WindowFixture w;
    QVERIFY(w.open(false));
    // A stored position the window must apply as maximised, but only after the fixture's clock
    // moves on.
    w.write_ini("[General]\r\nposition=1  100  100  900  5002\r\n");
    w.make_window();
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QVERIFY(!w.window->isMaximized());
    // Advancing the test clock by 600 lets the window's delayed step run; QTRY_VERIFY polls the
    // event loop until the window is maximised.
    w.f.clock.advance(600);
    QTRY_VERIFY(w.window->isMaximized());
}

void TestTillmasterWindow::clicksReachEngineAndHooks() {
    WindowFixture w;
    QVERIFY(w.open());
    // Two desks, the second with extra DeskSpec arguments; build() makes the engine and window
    // lamp rows reflect them.
    w.f.add_positions({DeskSpec(QStringLiteral("A")), DeskSpec(QStringLiteral("B"), 1, {}, 1)});
    w.f.build();
    TTillmaster_& win = *w.window;
    QCOMPARE(win.led->count(), 2);
    QCOMPARE(win.led->item(1).caption, w.f.engine->led.captions.at(1));
    QStringList calls;
    win.stop_buttonClick = [&] { calls << QStringLiteral("state"); };
    win.auto_buttonClick = [&] { calls << QStringLiteral("mode"); };
    win.cam_openClick = [&](int i) { calls << QStringLiteral("cam%1").arg(i); };
    win.shortcutClick = [&] { calls << QStringLiteral("shortcut"); };
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));

    // Clicks the middle of button index, found from the group's fixed button width; indexAt checks
    // that the point maps back to that index before the click.
    auto click = [](TvekButtonGroup* g, int index) {
        const QPoint p(index * g->buttonWidth() + g->buttonWidth() / 2, g->buttonHeight() / 2);
        QCOMPARE(g->indexAt(p), index);
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, p);
    };
    // The lamp's state before the click; a click must flip it in the engine.
    const bool on = w.f.engine->led_get_state(w.f.engine->led, 0);
    click(win.led, 0);
    QCOMPARE(w.f.engine->led_get_state(w.f.engine->led, 0), !on);
    click(win.openclose, 1);
    QCOMPARE(w.f.engine->openclose.selected, 1);
    click(win.cam_open, 1);
    // In the hook order check, start_button reports "state" (stop_buttonClick) and manual_button
    // reports "mode" (auto_buttonClick); camera 1 calls cam_openClick with 1.
    QTest::mouseClick(win.start_button, Qt::LeftButton);
    QTest::mouseClick(win.manual_button, Qt::LeftButton);
    win.shortcut->click();
    QCOMPARE(calls, (QStringList{"cam1", "state", "mode", "shortcut"}));

    // The visible buttons follow the engine's flags.
    QVERIFY(win.start_button->isVisibleTo(&win) && !win.stop_button->isVisibleTo(&win));
    w.f.engine->set_mode(true);
    QVERIFY(win.auto_button->isVisibleTo(&win) && !win.manual_button->isVisibleTo(&win));
    // Unset hooks do nothing.
    win.stop_buttonClick = nullptr;
    QTest::mouseClick(win.start_button, Qt::LeftButton);
    QVERIFY(w.errors.isEmpty());
}

void TestTillmasterWindow::lampColoursAndBusyPanel() {
    WindowFixture w;
    QVERIFY(w.open());
    w.f.add_positions({DeskSpec(QStringLiteral("A")), DeskSpec(QStringLiteral("B"))});
    w.f.build();
    TTillmaster_& win = *w.window;
    // Setting a lamp in the engine must update the window's led_out colour.
    w.f.engine->led_set_state(w.f.engine->led_out, 1, true);
    QCOMPARE(win.led_out->button_color, w.f.engine->led_out.button_color);
    QVERIFY(!win.pause_led->isVisibleTo(&win) && !win.queuesystem->isVisibleTo(&win) && !win.Panel3->isVisibleTo(&win));

    bool wait = true;
    // pw says whether the engine is busy; refresh() shows pw_panel and disables start_button while
    // it returns true, and undoes both when it returns false.
    win.pw = [&] { return wait; };
    win.refresh();
    QVERIFY(win.pw_panel->isVisibleTo(&win));
    QVERIFY(!win.start_button->isEnabled());
    wait = false;
    win.refresh();
    QVERIFY(!win.pw_panel->isVisibleTo(&win));
    QVERIFY(win.start_button->isEnabled());
}

// Closing while running calls the stop hook exactly once; the hook clears the running flags so
// close can go on.
void TestTillmasterWindow::closeWhileRunning() {
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    int stops = 0;
    win.stop_buttonClick = [&] {
        ++stops;
        w.f.engine->stop_button = false;
        w.f.engine->start_button = true;
    };
    win.show();
    w.f.engine->stop_button = true;
    w.f.engine->start_button = false;
    QVERIFY(win.close());
    QCOMPARE(stops, 1);
    // One statistics row of kind Aoff is written during the close.
    QCOMPARE(w.f.stats_rows(Aoff), 1);
    // The stored placement equals this window's encoded placement with its first character set to
    // '1'.
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("position")), coordinatesVARencode(&win).replace(0, 1, u'1'));
}

void TestTillmasterWindow::closeWithoutDatabase() {
    WindowFixture w;
    QVERIFY(w.open(false));
    // A program folder without a database: the data module fails, the window still closes.
    QTemporaryDir bare;
    Tdbs dbs(bare.path() + u'/');
    QVERIFY(!run_reporting([&] { dbs.DataModuleCreate(); }));
    DbsEngineData data(dbs);
    QueueEngine engine(data, dbs.cur, w.f.clock);
    TTillmaster_ win(engine, dbs);
    win.show_message = [&](const QString& m) { w.messages << m; };
    // The stop hook throws, yet close() must still return true and hide the window, with the
    // thrown text reported as the only error.
    win.stop_buttonClick = [] { throw VekError(QStringLiteral("stop failed")); };
    engine.stop_button = true;
    engine.start_button = false;
    win.show();
    w.errors.clear();
    QVERIFY(win.close());
    QVERIFY(!win.isVisible());
    QCOMPARE(w.errors, QStringList{QStringLiteral("stop failed")});
    // The placement is still written to settings.ini in the bare folder.
    QCOMPARE(stored(read_file(dbs.cur + "settings.ini"), QStringLiteral("position")).size(), 22);
    // Save fails at its first step with the database gone, and writes no setting.
    const QByteArray before = read_file(dbs.cur + "settings.ini");
    // Save's first step needs the database, so it fails with a second error and the new value 8 is
    // not written.
    win.settings.numofcustomers = QStringLiteral("8");
    win.save_Click();
    QCOMPARE(w.errors.size(), 2);
    QVERIFY(w.messages.isEmpty());
    QCOMPARE(read_file(dbs.cur + "settings.ini"), before);
}

// With logs_state off, lines from the window and from the engine are both dropped; the list
// selects its last line, row 1 of "one" and "two".
void TestTillmasterWindow::logListOnAndOff() {
    WindowFixture w;
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.log_add(QStringLiteral("one"));
    win.logs_state->setChecked(false);
    win.log_add(QStringLiteral("dropped"));
    w.f.engine->log_add(QStringLiteral("dropped too"));
    win.logs_state->setChecked(true);
    win.log_add(QStringLiteral("two"));
    QCOMPARE(w.f.engine->logs, (QStringList{"one", "two"}));
    QCOMPARE(win.logs->currentRow(), 1);
}

// The dump goes to logs.txt in the current directory, so the test changes into the fixture's
// folder and restores the old directory at the end.
void TestTillmasterWindow::logDump() {
    WindowFixture w;
    QVERIFY(w.open());
    const QString old = QDir::currentPath();
    QDir::setCurrent(w.env.path());
    TTillmaster_& win = *w.window;
    // A dump with no lines still creates an empty logs.txt.
    win.logsDblClick();
    QCOMPARE(read_file(QStringLiteral("logs.txt")), QByteArray());
    QVERIFY(QFile::exists(QStringLiteral("logs.txt")));
    win.log_add(QStringLiteral("first line"));
    win.log_add(QStringLiteral("signal:1 | x"));
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    // A double click writes each line ending in CRLF, empties the engine's list, and writes
    // nothing in the program folder.
    QTest::mouseDClick(win.logs->viewport(), Qt::LeftButton);
    QCOMPARE(read_file(QStringLiteral("logs.txt")), QByteArray("first line\r\nsignal:1 | x\r\n"));
    QVERIFY(w.f.engine->logs.isEmpty());
    QVERIFY(!QFile::exists(w.f.cur + QStringLiteral("logs.txt")));
    QDir::setCurrent(old);
}

void TestTillmasterWindow::logDumpFailureKeepsLines() {
    WindowFixture w;
    QVERIFY(w.open());
    const QString old = QDir::currentPath();
    QDir::setCurrent(w.env.path());
    // A directory named logs.txt makes opening the file fail; the error names the file and the
    // line stays in the list.
    QDir().mkdir(QStringLiteral("logs.txt"));
    w.window->log_add(QStringLiteral("kept"));
    w.window->logsDblClick();
    QCOMPARE(w.errors.size(), 1);
    QVERIFY(w.errors[0].contains(QLatin1String("logs.txt")));
    QCOMPARE(w.f.engine->logs, QStringList{"kept"});
    QDir::setCurrent(old);
}

void TestTillmasterWindow::logHoldsAtMostItsLimit() {
    WindowFixture w;
    QVERIFY(w.open());
    // Adding max_log_lines + 5 lines drops the five oldest, "0" to "4", so the list starts at "5"
    // and selects its last row.
    for (int i = 0; i < TTillmaster_::max_log_lines + 5; ++i) w.window->log_add(QString::number(i));
    QCOMPARE(w.f.engine->logs.size(), TTillmaster_::max_log_lines);
    QCOMPARE(w.f.engine->logs.first(), QStringLiteral("5"));
    QCOMPARE(w.window->logs->currentRow(), TTillmaster_::max_log_lines - 1);
}

void TestTillmasterWindow::logoOpensTheDashboard() {
    UrlRecorder rec;
    // Every http URL is routed to rec.open while the handler is registered; it is removed before
    // the check.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &rec, "open");
    WindowFixture w;
    QVERIFY(w.open());
    // The first open uses the default port 8888; after writing Skyrail port 9001, a click on the
    // logo opens that port, so the port is reread on each click.
    w.window->Image1Click();
    ini_write(w.ini(), QStringLiteral("Skyrail"), QStringLiteral("port"), QStringLiteral("9001"));
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    QTest::mouseClick(w.window->Image1, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(rec.urls, (QList<QUrl>{QUrl("http://127.0.0.1:8888"), QUrl("http://127.0.0.1:9001")}));
}

void TestTillmasterWindow::activationAndFieldWidgets() {
    WindowFixture w;
    QVERIFY(w.open(false));
    // A clear three-letter password gives text to select.
    w.write_ini("[General]\r\nadmin_pass=abc\r\n");
    w.make_window();
    TTillmaster_& win = *w.window;
    int activations = 0;
    // FormActivate runs once when the window first becomes active.
    win.FormActivate = [&] { ++activations; };
    win.show();
    win.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&win));
    QCOMPARE(activations, 1);

    // A password field selects all of its text when it gets the focus.
    win.PageControl1->setCurrentIndex(1);
    win.admin_pass->deselect();
    win.admin_pass->setFocus();
    // QTRY_COMPARE waits for the event loop, as the select-all on focus may happen after setFocus
    // returns.
    QTRY_COMPARE(win.admin_pass->selectedText(), QStringLiteral("abc"));

    // Colour buttons, the check camera and its "X" go into the settings and the engine.
    win.cashieron_color->setColor(0x123456);
    win.set_check_cam(QStringLiteral("7"), QStringLiteral("Desk 7"));
    QCOMPARE(w.f.engine->settings.check_cam, QStringLiteral("7"));
    QCOMPARE(win.check_cam->text(), QStringLiteral("Desk 7"));
    win.save_Click();
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("cashieron_color")), QStringLiteral("1193046"));
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("check_cam_title")), QStringLiteral("Desk 7"));
    // The clear button sets check_cam to "-1" in the engine and shows "Select".
    win.check_cam_clear->click();
    QCOMPARE(w.f.engine->settings.check_cam, QStringLiteral("-1"));
    QCOMPARE(win.check_cam->text(), QStringLiteral("Select"));
}

QTEST_MAIN(TestTillmasterWindow)
void TestTillmasterWindow::settingsReadInFull_data() {
    // The smallest row is the minimum window size checked in placementAndResizeRule.
    QTest::addColumn<QSize>("size");
    QTest::newRow("smallest") << QSize(890, 450);
    QTest::newRow("large") << QSize(1280, 800);
}

// Every label, the server address and its port read in full on the Settings tab, from the smallest window up.
void TestTillmasterWindow::settingsReadInFull() {
    QFETCH(QSize, size);
    WindowFixture w;
    // The longest address in the list is the one shown, so the width check covers a 15-character
    // address.
    w.addresses = {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("192.168.100.200"))};
    QVERIFY(w.open());
    TTillmaster_& win = *w.window;
    win.resize(size);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    win.PageControl1->setCurrentIndex(1);
    QTRY_COMPARE(win.size(), size);
    QCOMPARE(win.serverip->text(), QStringLiteral("192.168.100.200"));
    win.serverport->setText(QStringLiteral("65535")); // the longest port
    for (QLineEdit* e : {win.serverip, win.serverport}) {
        const QMargins m = e->textMargins();
        // The field must fit the text plus its text margins and 6 px more.
        QVERIFY2(e->width() >= e->fontMetrics().horizontalAdvance(e->text()) + m.left() + m.right() + 6,
                 qPrintable(e->text() + QStringLiteral(": ") + QString::number(e->width())));
    }
    int labels = 0;
    // Only labels visible in the window and with text are measured; at least 20 must be found.
    for (QLabel* l : win.TabSheet2->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(&win) || l->text().isEmpty()) continue;
        ++labels;
        QVERIFY2(l->width() >= l->fontMetrics().horizontalAdvance(l->text()),
                 qPrintable(l->text() + QStringLiteral(": ") + QString::number(l->width())));
    }
    QVERIFY(labels >= 20);
    // Both colour labels are looked up by object name.
    for (const char* name : {"Cashier busy", "Cashier background"})
        QVERIFY(win.TabSheet2->findChild<QLabel*>(QLatin1String(name)));
}

// The rows draw their captions in 40 px buttons at font size 6, and a camera desk's caption on the
// black camera row in white.
void TestTillmasterWindow::lampRowCaptionsReadable() {
    WindowFixture w;
    QVERIFY(w.open());
    w.f.add_positions({DeskSpec(QStringLiteral("Kassa 1")), DeskSpec(QStringLiteral("Kassa 2"), 1, {}, 1)});
    w.f.build();
    TTillmaster_& win = *w.window;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    // All five lamp rows must use 40 px buttons, point size 6 and white as the caption colour on
    // dark buttons.
    for (TvekButtonGroup* g : {win.led, win.led_in, win.led_out, win.openclose, win.cam_open}) {
        QCOMPARE(g->buttonWidth(), 40);
        QCOMPARE(g->font().pointSize(), 6);
        QCOMPARE(g->DarkButtonColor(), clWhite);
    }
    QCOMPARE(win.cam_open->item(1).caption, QStringLiteral("Kassa 2"));
    const QImage img = win.cam_open->grab().toImage();
    // Counts pixels with grey above 160 inside one button, 2 px in from each side of its 40 px
    // width and from top and bottom, so light pixels come only from caption text.
    auto lightPixels = [&](int button) {
        int n = 0;
        for (int y = 2; y < win.cam_open->buttonHeight() - 2; ++y)
            for (int x = button * 40 + 2; x < button * 40 + 38; ++x) n += qGray(img.pixel(x, y)) > 160;
        return n;
    };
    // Desk A is not a camera desk, so its button has no caption and no light pixels; Kassa 2's
    // white caption must give more than 20.
    QCOMPARE(lightPixels(0), 0); // no caption
    QVERIFY2(lightPixels(1) > 20, qPrintable(QString::number(lightPixels(1))));
}

// Save rewrites settings.ini with the mode it had; root may write a read-only one.
void TestTillmasterWindow::saveKeepsTheFileMode() {
    WindowFixture w;
    QVERIFY(w.open());
    // Root ignores file permissions, so a read-only 0444 file still accepts the write; other users
    // get 0600.
    const mode_t mode = geteuid() == 0 ? 0444 : 0600;
    const QByteArray path = QFile::encodeName(w.ini());
    QCOMPARE(::chmod(path.constData(), mode), 0);
    w.window->numofcustomers->setText(QStringLiteral("7"));
    w.window->settings.numofcustomers = QStringLiteral("7");
    w.window->save_Click();
    QCOMPARE(w.errors, QStringList());
    QCOMPARE(w.messages, QStringList{QStringLiteral("Ok")});
    QCOMPARE(stored(w.ini_bytes(), QStringLiteral("numofcustomers")), QStringLiteral("7"));
    struct stat st {};
    QCOMPARE(::stat(path.constData(), &st), 0);
    // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    QCOMPARE(st.st_mode & 07777, mode);
}

#include "test_tillmaster_window.moc"
