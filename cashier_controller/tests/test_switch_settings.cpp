// controller.ini and the settings dialog, offscreen: the test answers the modal windows.
#include "switch_fixture.h"

#include "apperror.h"
#include "controller_settings.h"
#include "full_disk.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QUrl>
#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

using Lines = QStringList;

namespace {
QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Builds a controller.ini byte for byte as the window is expected to write it: the same three
// leading bytes, then every line, the last one included, ended by CRLF. Tests compare whole files
// against it, so any change here changes what counts as a correct save.
QByteArray ini_text(const QStringList& lines) {
    QByteArray b("\xEF\xBB\xBF");
    for (const QString& l : lines) b += l.toUtf8() + "\r\n";
    return b;
}
} // namespace

// Each test gets a fresh SwitchFixture from init() and loses it in cleanup(), so every test starts
// in its own empty temporary folder with the fake key source installed and no window yet.
class TestSwitchSettings : public QObject {
    Q_OBJECT
public slots:
    // Must stay a slot: logoOpensTheAddress registers it by name with
    // QDesktopServices::setUrlHandler, which invokes it for each https URL instead of opening it.
    void openUrl(const QUrl& url) { opened << url; }

private slots:
    void init() { f = std::make_unique<SwitchFixture>(); }
    // Resetting the fixture destroys the window before the working folder is restored.
    void cleanup() { f.reset(); }

    void firstStartWritesDefaults();
    void fileOfTheCurrentDirectory();
    void dialogFilledAndCloseBoxStoresNothing();
    void saveWritesTheKeysInOrder_data();
    void saveWritesTheKeysInOrder();
    void newTitleReachesEveryLine();
    void newAddressTakesTheNextLine();
    void keyNameAsTypedDisablesTheKey();
    void keyTypedKeepsItsTextWhenFocusLeaves_data();
    void keyTypedKeepsItsTextWhenFocusLeaves();
    void busyButtonHiddenAtOnce();
    void portThatIsNoNumber();
    void logoOpensTheAddress();
    void saveOnAFullDisk();

private:
    // Every URL that reached openUrl, in order.
    QList<QUrl> opened;
    // Opens the dialog, lets edit change it and saves (answering "Saved"); false when the dialog
    // did not show.
    bool save_with(const std::function<void(Tcontroller_settings&)>& edit, QString* savedText = nullptr);
    std::unique_ptr<SwitchFixture> f;
};

// answer_modal is armed before settings_btnClick because its timer answers the dialog only once it
// is shown as the modal widget. The inner answer_modal is armed before save_ is clicked for the
// same reason, to press OK on the message box the save brings up. If the first modal widget is not
// the settings dialog, the timer is already stopped, so nothing answers it and false comes back.
bool TestSwitchSettings::save_with(const std::function<void(Tcontroller_settings&)>& edit, QString* savedText) {
    bool shown = false;
    answer_modal([&](QWidget* m) {
        auto* d = qobject_cast<Tcontroller_settings*>(m);
        if (!d) return;
        shown = true;
        edit(*d);
        answer_modal([&](QWidget* box) {
            auto* b = qobject_cast<QMessageBox*>(box);
            if (!b) return;
            if (savedText) *savedText = b->text();
            b->button(QMessageBox::Ok)->click();
        });
        d->save_->click();
    });
    f->w->settings_btnClick();
    return shown;
}

// With no file present, constructing the window creates controller.ini: the section header plus
// eight keys makes nine lines. F5, F6 and F4 read as codes 116, 117 and 115, in the same numbering
// where F1 is 112.
void TestSwitchSettings::firstStartWritesDefaults() {
    QVERIFY(!QFile::exists(f->ini()));
    f->w = std::make_unique<Tcontroller_inout>(f->clock, false);
    QVERIFY(QFile::exists(f->ini()));
    const QStringList lines = read_text_lines(file_bytes(f->ini()));
    QCOMPARE(lines.first(), QString("[settings]"));
    QCOMPARE(lines.size(), 9);
    const QStringList want{"cashier=CASHIER 1", "call_btn=F5",   "stop_btn=F6",     "onoff_btn=F4",
                           "server_ip=127.0.0.1", "server_port=888", "on_by_default=1", "busy_button=1"};
    for (const QString& l : want) QVERIFY2(lines.contains(l), qPrintable(l));
    QCOMPARE(f->w->get_call, 116);
    QCOMPARE(f->w->get_stop, 117);
    QCOMPARE(f->w->onoff_btn, 115);
    QCOMPARE(f->w->IdTCPClient1.host(), QString("127.0.0.1"));
    QCOMPARE(f->w->IdTCPClient1.port(), 888);
    QVERIFY(f->w->on_by_default && f->w->busy_button);
    QCOMPARE(f->w->Label1->text(), QString("CASHIER 1"));
    // The button tooltips are the title followed by "|o*" for a call and "|i*" for busy.
    QCOMPARE(f->w->btn_call->toolTip(), QString("CASHIER 1|o*"));
    QCOMPARE(f->w->btn_stop->toolTip(), QString("CASHIER 1|i*"));
}

// The window reads and completes the controller.ini of whatever folder is current when it is
// built, not the fixture's folder: the Greek title is taken from it, its missing keys are added up
// to nine lines, and no file appears in the fixture's folder.
void TestSwitchSettings::fileOfTheCurrentDirectory() {
    QTemporaryDir other;
    QFile out(other.filePath("controller.ini"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(ini_text({"[settings]", "cashier=Ταμείο 2"}));
    out.close();
    QDir::setCurrent(other.path());
    f->w = std::make_unique<Tcontroller_inout>(f->clock, false);
    QCOMPARE(f->w->title(), QString("Ταμείο 2"));
    QVERIFY(!QFile::exists(f->ini()));
    QCOMPARE(read_text_lines(file_bytes(other.filePath("controller.ini"))).size(), 9);
}

void TestSwitchSettings::dialogFilledAndCloseBoxStoresNothing() {
    // Values are shown as stored, not normalised: "f5" keeps its case and "-1" ticks the
    // on-by-default box.
    f->start({{"cashier", "Desk 7"}, {"call_btn", "f5"}, {"stop_btn", "F11"}, {"onoff_btn", "Pause"},
              {"server_ip", "tm.local"}, {"on_by_default", "-1"}, {"busy_button", "0"}});
    const QByteArray before = file_bytes(f->ini());
    bool shown = false;
    answer_modal([&](QWidget* m) {
        auto* d = qobject_cast<Tcontroller_settings*>(m);
        QVERIFY(d);
        shown = true;
        QCOMPARE(d->windowTitle(), QString("Settings"));
        QCOMPARE(d->cashier->text(), QString("Desk 7"));
        QCOMPARE(d->call_btn->currentText(), QString("f5"));
        QCOMPARE(d->stop_btn->currentText(), QString("F11"));
        QCOMPARE(d->onoff_btn->currentText(), QString("Pause"));
        QCOMPARE(d->server_ip->text(), QString("tm.local"));
        QCOMPARE(d->server_port->text(), QString::number(f->sink.server.port()));
        QVERIFY(d->on_by_default->isChecked());
        QVERIFY(!d->busy_button->isChecked());
        d->cashier->setText("changed");
        d->server_port->setText("1");
        d->busy_button->setChecked(true);
        // Chosen again from the tray while open: the edits stay, nothing is stored.
        f->w->settings_btn->trigger();
        QCOMPARE(d->cashier->text(), QString("changed"));
        // Closing by the close box instead of save leaves the file bytes, the title and the hidden
        // busy button as they were.
        d->close(); // the close box
    });
    f->w->settings_btnClick();
    QVERIFY(shown);
    QCOMPARE(file_bytes(f->ini()), before);
    QCOMPARE(f->w->title(), QString("Desk 7"));
    QVERIFY(f->w->btn_stop->isHidden());
}

void TestSwitchSettings::saveWritesTheKeysInOrder_data() {
    QTest::addColumn<bool>("onTicked");
    QTest::addColumn<bool>("busyTicked");
    QTest::newRow("on, no busy") << true << false;
    QTest::newRow("off, busy") << false << true;
}

void TestSwitchSettings::saveWritesTheKeysInOrder() {
    QFETCH(bool, onTicked);
    QFETCH(bool, busyTicked);
    QFile out(f->ini());
    QVERIFY(out.open(QIODevice::WriteOnly));
    // A complete file is written first, so the expected bytes below differ from it only in the
    // edited values and keep its key order.
    out.write(ini_text({"[settings]", "cashier=A", "call_btn=F5", "stop_btn=F6", "onoff_btn=F4",
                        "server_ip=127.0.0.1", "server_port=888", "on_by_default=1", "busy_button=1"}));
    out.close();
    f->w = std::make_unique<Tcontroller_inout>(f->clock, false);
    QString saved;
    QVERIFY(save_with(
        [&](Tcontroller_settings& d) {
            d.cashier->setText("B|x");
            d.call_btn->setEditText("F1");
            // Index 1 is the second item, which is saved as "F2".
            d.stop_btn->setCurrentIndex(1);
            // The leading space is kept in the file, and the window then maps the name to code 0,
            // which never reads as pressed.
            d.onoff_btn->setEditText(" F3");
            d.server_ip->setText("10.0.0.9");
            d.server_port->setText("8888");
            d.on_by_default->setChecked(onTicked);
            d.busy_button->setChecked(busyTicked);
        },
        &saved));
    QCOMPARE(saved, QString("Saved"));
    // A ticked box is stored as "-1" and an unticked one as "0".
    const QString on = onTicked ? "-1" : "0";
    const QString busy = busyTicked ? "-1" : "0";
    QCOMPARE(file_bytes(f->ini()),
             ini_text({"[settings]", "cashier=B|x", "call_btn=F1", "stop_btn=F2", "onoff_btn= F3",
                       "server_ip=10.0.0.9", "server_port=8888", "on_by_default=" + on, "busy_button=" + busy}));
    // Read back by the window.
    QCOMPARE(f->w->on_by_default, onTicked);
    QCOMPARE(f->w->busy_button, busyTicked);
    QCOMPARE(f->w->get_call, 112);
    QCOMPARE(f->w->get_stop, 113);
    QCOMPARE(f->w->onoff_btn, 0);
    QCOMPARE(f->w->IdTCPClient1.host(), QString("10.0.0.9"));
    QCOMPARE(f->w->IdTCPClient1.port(), 8888);
}

// Saving a new title drops the open connection, and every later line carries it. The clock runs
// 2000 (switch_on) + 1200 + 1200 + 200 + 35400 = 40000 ms, so the final repeated on line arrives
// at exactly 40000, over the one new connection that makes two attempts in all.
void TestSwitchSettings::newTitleReachesEveryLine() {
    f->start();
    QVERIFY(f->switch_on());
    QCOMPARE(f->w->IdTCPClient1.attempts(), 1);
    f->clear();
    QVERIFY(save_with([](Tcontroller_settings& d) { d.cashier->setText("DESK 2"); }));
    QVERIFY(!f->w->IdTCPClient1.connected());
    QCOMPARE(f->w->Label1->text(), QString("DESK 2"));
    QCOMPARE(f->w->toggle_cashier->toolTip(), QString("DESK 2"));
    f->keys.taps = {116};
    QVERIFY(f->step(1200));
    f->keys.taps = {117};
    QVERIFY(f->step(1200));
    f->keys.taps = {115};
    QVERIFY(f->step(200));
    f->keys.taps = {115};
    QVERIFY(f->step(40000 - 4600));
    QCOMPARE(f->sink.lines(), (Lines{"DESK 2|o*", "DESK 2|i*", "DESK 2|0*", "DESK 2|1*", "DESK 2|1*"}));
    QCOMPARE(f->sink.got.back().at, qint64(40000));
    QCOMPARE(f->w->IdTCPClient1.attempts(), 2);
}

// Only the port changes; the next line goes to the second server and the first one ends up with no
// client.
void TestSwitchSettings::newAddressTakesTheNextLine() {
    f->start();
    QVERIFY(f->switch_on());
    LineSink second;
    second.clock = &f->clock;
    second.start();
    f->clear();
    QVERIFY(save_with(
        [&](Tcontroller_settings& d) { d.server_port->setText(QString::number(second.server.port())); }));
    f->w->btn_call->click();
    QVERIFY(QTest::qWaitFor([&] { return !second.got.empty(); }, 5000));
    QCOMPARE(second.lines(), Lines{"CASHIER 1|o*"});
    QTest::qWait(50);
    QVERIFY(f->sink.got.empty());
    QTRY_COMPARE(f->sink.server.clientCount(), 0);
}

// A key name saved in lower case ("f5") no longer matches code 116, so the F5 tap sends nothing.
// The on-screen button sends regardless, and saving "F5" again makes the same tap call.
void TestSwitchSettings::keyNameAsTypedDisablesTheKey() {
    f->start();
    QVERIFY(f->switch_on());
    f->clear();
    QVERIFY(save_with([](Tcontroller_settings& d) { d.call_btn->setEditText("f5"); }));
    QCOMPARE(f->get("call_btn"), QString("f5"));
    f->keys.taps = {116};
    QVERIFY(f->step(1200));
    QVERIFY(f->sink.got.empty());
    // The on-screen button still calls.
    f->w->btn_call->click();
    QVERIFY(f->step(1000));
    QCOMPARE(f->sink.lines(), Lines{"CASHIER 1|o*"});
    QVERIFY(save_with([](Tcontroller_settings& d) { d.call_btn->setEditText("F5"); }));
    f->keys.taps = {116};
    QVERIFY(f->step(200));
    QCOMPARE(f->sink.lines(), (Lines{"CASHIER 1|o*", "CASHIER 1|o*"}));
}

void TestSwitchSettings::keyTypedKeepsItsTextWhenFocusLeaves_data() {
    QTest::addColumn<QString>("typed");
    QTest::addRow("lower case of an item") << "f7";
    QTest::addRow("an item") << "F7";
    QTest::addRow("lower case, two digits") << "f12";
    // "pause" matches no item in the list, so the field has to keep free text.
    QTest::addRow("no item") << "pause";
}

// Typed by keys into each key field, the focus moved on by Tab and by a click on another field.
void TestSwitchSettings::keyTypedKeepsItsTextWhenFocusLeaves() {
    // The check is that currentText stays exactly as typed after the focus leaves, e.g. "f7" is
    // not turned into the item "F7".
    QFETCH(QString, typed);
    f->start();
    QStringList seen;
    QVERIFY(save_with([&](Tcontroller_settings& d) {
        // The dialog has to be the active window before key clicks can reach its focused field.
        d.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&d));
        for (QComboBox* box : {d.call_btn, d.stop_btn, d.onoff_btn}) {
            box->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(box->hasFocus());
            // Selecting all and pressing Backspace empties the field, so the typed text replaces
            // the loaded key instead of adding to it.
            box->lineEdit()->selectAll();
            QTest::keyClick(box->lineEdit(), Qt::Key_Backspace);
            QTest::keyClicks(box->lineEdit(), typed);
            if (box == d.onoff_btn) {
                QTest::mouseClick(d.cashier, Qt::LeftButton);
                // The focus is also set directly with the mouse reason, so the field's loss of
                // focus does not depend only on the synthetic click.
                d.cashier->setFocus(Qt::MouseFocusReason);
            } else {
                QTest::keyClick(box->lineEdit(), Qt::Key_Tab);
            }
            QTRY_VERIFY(!box->hasFocus());
            seen << box->currentText();
        }
    }));
    QCOMPARE(seen, (QStringList{typed, typed, typed}));
    QCOMPARE(f->get("call_btn"), typed);
    QCOMPARE(f->get("stop_btn"), typed);
    QCOMPARE(f->get("onoff_btn"), typed);
}

// The busy button's visibility follows the box as soon as a save returns, and the file stores "0"
// or "-1".
void TestSwitchSettings::busyButtonHiddenAtOnce() {
    f->start();
    QVERIFY(!f->w->btn_stop->isHidden());
    QVERIFY(save_with([](Tcontroller_settings& d) { d.busy_button->setChecked(false); }));
    QVERIFY(f->w->btn_stop->isHidden());
    QCOMPARE(f->get("busy_button"), QString("0"));
    QVERIFY(save_with([](Tcontroller_settings& d) { d.busy_button->setChecked(true); }));
    QVERIFY(!f->w->btn_stop->isHidden());
    QCOMPARE(f->get("busy_button"), QString("-1"));
}

// A port that is no number is rejected while the other edits are applied. The button call and the
// F9 tap (code 120, counting up from F1 = 112) then each add one to dropped_count, making it two
// more, and nothing reaches the server.
void TestSwitchSettings::portThatIsNoNumber() {
    f->start();
    QVERIFY(f->switch_on());
    f->clear();
    QVERIFY(save_with([](Tcontroller_settings& d) {
        d.server_port->setText("88x");
        d.cashier->setText("DESK 3");
        d.onoff_btn->setEditText("F9");
    }));
    // Everything else is applied; every line fails as with a wrong host.
    QVERIFY(!f->w->port_valid());
    QCOMPARE(f->w->title(), QString("DESK 3"));
    QCOMPARE(f->w->onoff_btn, 120);
    const int dropped = f->w->dropped_count();
    f->w->btn_call->click();
    f->keys.taps = {120};
    QVERIFY(f->step(200));
    QCOMPARE(f->w->dropped_count(), dropped + 2);
    QVERIFY(f->sink.got.empty());
    QVERIFY(!SwitchFixture::lit(f->w->graph_call));
    QVERIFY(f->w->tray_hint().endsWith("not connected"));
    // A port out of range is no better.
    QVERIFY(save_with([](Tcontroller_settings& d) { d.server_port->setText("70000"); }));
    QVERIFY(!f->w->port_valid());
    // Once the real port is back, switching on and calling send two lines under the new title.
    QVERIFY(save_with([&](Tcontroller_settings& d) { d.server_port->setText(QString::number(f->sink.server.port())); }));
    f->clock.advance(1000);
    f->w->toggle_cashier->setChecked(true);
    f->w->btn_call->click();
    QVERIFY(f->settle());
    QCOMPARE(f->sink.lines(), (Lines{"DESK 3|1*", "DESK 3|o*"}));
}

void TestSwitchSettings::logoOpensTheAddress() {
    f->start();
    // https URLs now go to openUrl, so clicking the logo opens nothing outside the test.
    QDesktopServices::setUrlHandler("https", this, "openUrl");
    Tcontroller_settings& d = *f->w->controller_settings;
    QCOMPARE(d.size(), QSize(253, 263));
    QCOMPARE(d.save_->toolTip(), QString("Αποθήκευση"));
    QCOMPARE(d.call_btn->count(), 12);
    d.show();
    QTest::mouseClick(d.Image1, Qt::LeftButton);
    // The handler is removed before the comparison, so a failed check cannot leave it registered
    // for later tests.
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(opened, QList<QUrl>{QUrl(Tcontroller_settings::kLogoAddress)});
    d.hide();
}

// QTEST_MAIN needs only the class declaration, so the test defined below still runs.
QTEST_MAIN(TestSwitchSettings)
// Save on a full disk: the error is reported, "Saved" is not shown, controller.ini keeps its bytes
// and the window goes on with the settings it had.
void TestSwitchSettings::saveOnAFullDisk() {
    FullDisk disk(64, f->dir.path());
    // The test is skipped when FullDisk reports a reason, for example when it cannot set up the
    // full disk.
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    QDir::setCurrent(f->dir.path()); // into the mounted folder
    f->start({{"cashier", "Desk 7"}});
    const QByteArray before = file_bytes(f->ini());
    QVERIFY(before.contains("cashier=Desk 7"));
    QStringList errors;
    // Errors are collected into a local list; the old sink is put back before any check, so a
    // failed check cannot leave it pointing at this stack frame.
    const ErrorSink oldSink = set_error_sink([&](const QString& m) { errors << m; });
    QStringList boxes;
    // The watch starts only inside the dialog handler, so it catches any message box raised by the
    // save; none is expected.
    QTimer boxWatch; // answers any message box while this test runs, noting its text
    boxWatch.setInterval(10);
    connect(&boxWatch, &QTimer::timeout, [&] {
        if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); b && b->isVisible()) {
            boxes << b->text();
            b->button(QMessageBox::Ok)->click();
        }
    });
    // The disk is filled before the dialog opens, so the write that fails is the save and not the
    // window's start.
    QVERIFY(disk.fill());
    bool shown = false;
    answer_modal([&](QWidget* m) {
        auto* d = qobject_cast<Tcontroller_settings*>(m);
        if (!d) return;
        shown = true;
        d->cashier->setText("Desk 8");
        boxWatch.start();
        d->save_->click();
    });
    f->w->settings_btnClick();
    // The short wait gives the timers a chance to run before the sink is restored and the results
    // are read.
    QTest::qWait(50);
    set_error_sink(oldSink);
    QVERIFY(shown);
    // No box at all means "Saved" was not shown, and exactly one error names controller.ini, whose
    // bytes and title stay as before.
    QCOMPARE(boxes, QStringList());
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains("controller.ini"), qPrintable(errors.first()));
    QCOMPARE(file_bytes(f->ini()), before);
    QCOMPARE(f->w->title(), QString("Desk 7"));
}

#include "test_switch_settings.moc"
