// The camera window's settings, fields, command line and layout, in process with the manual clock.
#include "window_rig.h"

class TestLookwellWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void settingsAndStartChecks_data();
    void settingsAndStartChecks();
    void commandLine_data();
    void commandLine();
    void firstStartWritesDefaults();
    void saveWritesEveryKey();
    void cameraKeysThatLeaveTheFolderAreRefused();
    void unwritableSettingsKeepFieldsAndCommands();
    void refusedFieldValues_data();
    void refusedFieldValues();
    void liveViewBesideReferenceView_data();
    void liveViewBesideReferenceView();
    void windowSizeAndButtons();
};

// Points the window's static log and message sinks at g_log and g_messages once for the whole
// program, so each test can count what the window reported instead of having boxes shown.
void TestLookwellWindow::initTestCase() {
    Tcameraform::logSink() = [](const QString& t) { g_log << t; };
    Tcameraform::messageSink() = [](const QString& t) { g_messages << t; };
}

// Qt runs init before every test function and every data row, so a check such as g_messages.size()
// == 1 counts only what the current row caused.
void TestLookwellWindow::init() {
    g_log.clear();
    g_messages.clear();
}

// Accepted intervals are seconds turned into a timer period in milliseconds, e.g. "2" gives 2000
// and "1,5" gives 1500; 200 is the largest taken (200000 ms) and 201 is refused, as are "0.5",
// text and an empty field.
void TestLookwellWindow::settingsAndStartChecks_data() {
    QTest::addColumn<QString>("interval");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<int>("periodMs");
    QTest::newRow("2") << "2" << true << 2000;
    QTest::newRow("fraction with comma") << "1,5" << true << 1500;
    QTest::newRow("fraction with point") << "0.5" << false << 0;
    QTest::newRow("200") << "200" << true << 200000;
    QTest::newRow("201") << "201" << false << 0;
    QTest::newRow("text") << "abc" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
}

// A refused row must leave the window not reading, with the stream timer off and exactly one
// message; only an accepted row checks the timer period.
void TestLookwellWindow::settingsAndStartChecks() {
    QFETCH(QString, interval);
    QFETCH(bool, starts);
    QFETCH(int, periodMs);
    // Rig starts the window as "cam1" with the "Desk 2" commands and has already advanced the
    // clock through the start-up sequence.
    Rig rig;
    Tcameraform& f = *rig.f;
    f.check_interval->setText(interval);
    f.start_buttonClick();
    QCOMPARE(f.reading(), starts);
    QCOMPARE(f.detector().streamTimer.enabled(), starts);
    if (starts)
        QCOMPARE(f.detector().streamTimer.interval(), periodMs);
    else
        QCOMPARE(g_messages.size(), 1);
}

// The arguments are the camera key, the in command and the out command; the caption shows the in
// command up to its first '|', e.g. "A|B|i" gives "A", and the key names the area file, so no
// arguments give "camsettings/.area".
void TestLookwellWindow::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("areaFile");
    // Eight arguments, the last five blank: only the first three change what the window shows.
    QTest::newRow("as Tillmaster starts it") << QStringList{"cam0", "Desk 1|i", "Desk 1|o", " ", " ", " ", " ", " "}
                                             << "Lookwell  (Desk 1)"
                                             << "Desk 1|i"
                                             << "Desk 1|o"
                                             << "camsettings/cam0.area";
    QTest::newRow("no arguments: bare stems, stored commands") << QStringList{} << "Lookwell  ()"
                                                               << "stored in"
                                                               << "stored out"
                                                               << "camsettings/.area";
    // A blank in command is replaced by the stored one, yet the caption still shows the blank:
    // "Lookwell  ( )".
    QTest::newRow("blank in command: stored one, blank in caption")
        << QStringList{"cam0", " ", "Desk 1|o"} << "Lookwell  ( )"
        << "stored in"
        << "Desk 1|o"
        << "camsettings/cam0.area";
    QTest::newRow("first field names the desk") << QStringList{"cam3", "A|B|i", ""} << "Lookwell  (A)"
                                                << "A|B|i"
                                                << "stored out"
                                                << "camsettings/cam3.area";
}

void TestLookwellWindow::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, caption);
    QFETCH(QString, in);
    QFETCH(QString, out);
    QFETCH(QString, areaFile);
    // Each row gets its own folder, so stored commands from one row cannot leak into the next.
    QTemporaryDir dir;
    const QString cur = dir.path() + "/";
    QDir().mkpath(cur + "camsettings");
    const QString key = args.value(0);
    // Keys are the name followed by the camera key, e.g. "cmd_in" + "cam0" is "cmd_incam0"; with
    // no arguments the key is empty and the name stands alone.
    ini_write(cur + "camsettings/settings.ini", "camera", "cmd_in" + key, "stored in");
    ini_write(cur + "camsettings/settings.ini", "camera", "cmd_out" + key, "stored out");
    ManualClock clock;
    Tcameraform::Options o;
    o.cur = cur;
    o.clock = &clock;
    o.runner = &inline_runner();
    o.guard = false;
    o.readCamera = false;
    Tcameraform f(args, o);
    // Runs the start-up sequence, which reads the stored commands and writes missing defaults.
    clock.advance(1000);
    QCOMPARE(f.windowTitle(), caption);
    QCOMPARE(f.cmd_in->text(), in);
    QCOMPARE(f.cmd_out->text(), out);
    QCOMPARE(f.areaPath(), cur + areaFile);
    // An empty string, not the "unset" fallback, shows that start-up wrote the url key with its
    // empty default.
    QCOMPARE(ini_read(cur + "camsettings/settings.ini", "camera", "url_" + key, "unset"), QString());
}

// With no stored settings, start-up writes every key with its default, e.g. match 99 and check
// interval 2; some names join the camera key with '_' and some directly, as the window writes
// them. The open_image_url key is written only once Start is clicked.
void TestLookwellWindow::firstStartWritesDefaults() {
    // The blank in command gives the caption "( )"; the empty out command falls back to the stored
    // one, of which there is none.
    Rig rig({}, {"cam7", " ", ""});
    QFile file(rig.cur + "camsettings/settings.ini");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char* key : {"url_cam7=", "match_cam7=99", "autosave_cam7=1", "hourlysnapshotcam7=0", "enabled_cam7=0",
                            "inactivity_timecam7=7", "check_intervalcam7=2", "cmd_incam7=", "cmd_outcam7="})
        QVERIFY2(text.contains(QLatin1String(key)), key);
    QVERIFY(!text.contains("open_image_url"));
    QCOMPARE(rig.f->windowTitle(), QStringLiteral("Lookwell  ( )"));
    // The match threshold is shown with two decimals.
    QCOMPARE(rig.f->basefloat->text(), QStringLiteral("99.00"));
    rig.f->start_buttonClick();
    QFile again(rig.cur + "camsettings/settings.ini");
    QVERIFY(again.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(again.readAll()).contains("open_image_urlcam7=0"));
    // Stored non-numbers read as the defaults.
    Rig bad({{"match_", "x"}, {"inactivity_time", "y"}, {"check_interval", "z"}});
    QCOMPARE(bad.f->basefloat->text(), QStringLiteral("99.00"));
    QCOMPARE(bad.f->inactivity_time->text(), QStringLiteral("7"));
    QCOMPARE(bad.f->check_interval->text(), QStringLiteral("2"));
}

// Save writes every field, including ones not changed, and reports "Saved" once.
void TestLookwellWindow::saveWritesEveryKey() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.EditIP->setText("http://cam/x");
    f.open_image_url->setChecked(true);
    f.BitBtn1Click();
    QCOMPARE(g_messages, QStringList{"Saved"});
    const QString file = rig.cur + "camsettings/settings.ini";
    QCOMPARE(ini_read(file, "camera", "url_cam1", ""), QStringLiteral("http://cam/x"));
    // A checked box is stored as "-1".
    QCOMPARE(ini_read(file, "camera", "open_image_urlcam1", ""), QStringLiteral("-1"));
    // The in command is saved as given on the command line.
    QCOMPARE(ini_read(file, "camera", "cmd_incam1", ""), QStringLiteral("Desk 2|i"));
    // A file that cannot be written: its error, not "Saved".
    g_messages.clear();
    // Putting a folder where the file was makes the next write fail.
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file));
    f.BitBtn1Click();
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages[0] != "Saved");
}

// Keys that could move a path out of the settings folder or break a line of the file are refused:
// a "../" part, CR, LF, NUL and an absolute path. An empty key, spaces, dots, and ".." standing
// alone are accepted.
void TestLookwellWindow::cameraKeysThatLeaveTheFolderAreRefused() {
    for (const QString& key : {QStringLiteral("../x"), QStringLiteral("a\nb"), QStringLiteral("a\rb"), QString(QChar(0)),
                               QStringLiteral("/tmp/x")})
        QVERIFY(!Tcameraform::valid_camera_key(key));
    for (const QString& key : {QStringLiteral("cam0"), QString(), QStringLiteral("cam 1.x"), QStringLiteral("..")})
        QVERIFY(Tcameraform::valid_camera_key(key));
    QTemporaryDir dir;
    Tcameraform::Options o;
    o.cur = dir.path() + "/";
    o.guard = false;
    o.readCamera = false;
    // The constructor throws on such a key before it creates any folder, which the next check
    // proves.
    QVERIFY_THROWS_EXCEPTION(std::exception, Tcameraform({"../evil", "A|i", "A|o"}, o));
    QVERIFY(!QFileInfo(dir.path() + "/camsettings").exists());
}

void TestLookwellWindow::unwritableSettingsKeepFieldsAndCommands() {
    // A settings file that can be neither read nor written (a folder in its place): every field keeps
    // its default, the commands come from the command line, and the window says so.
    QTemporaryDir dir;
    const QString cur = dir.path() + "/";
    // A folder named settings.ini can be neither read as a file nor replaced by one.
    QVERIFY(QDir().mkpath(cur + "camsettings/settings.ini"));
    ManualClock clock;
    Tcameraform::Options o;
    o.cur = cur;
    o.clock = &clock;
    o.runner = &inline_runner();
    o.guard = false;
    o.readCamera = false;
    Tcameraform f({"cam7", "Desk 7|i", "Desk 7|o"}, o);
    f.show();
    clock.advance(1000);
    QCOMPARE(f.cmd_in->text(), QStringLiteral("Desk 7|i"));
    QCOMPARE(f.cmd_out->text(), QStringLiteral("Desk 7|o"));
    QCOMPARE(f.basefloat->text(), QStringLiteral("99.00"));
    QCOMPARE(f.inactivity_time->text(), QStringLiteral("7"));
    QCOMPARE(f.check_interval->text(), QStringLiteral("2"));
    QVERIFY(f.autosave->isChecked());
    QVERIFY(!f.Enabled_->isChecked());
    QVERIFY(f.notice->isVisible());
    QVERIFY2(f.notice->text().contains("Camera settings cannot be written"), qPrintable(f.notice->text()));
    QCOMPARE(f.Shape4->colour(), kLampWarn);
    QCOMPARE(g_log.filter("Camera settings cannot be written").size(), 1); // once, not per key
    // It watches and reports with the commands of the command line; the lamp stays a warning.
    const QSize s(100, 10);
    // An all-white picture with the whole frame as area; the reference is taken at the first tick
    // after Start.
    f.setLivePicture(frame(s, "0"));
    f.setArea(full_area(s));
    f.start_buttonClick();
    QVERIFY(f.reading());
    clock.advance(2000); // reference on start
    // 300 black pixels differ enough from the reference that the next tick sends the in command.
    f.setLivePicture(frame(s, "300"));
    clock.advance(2000);
    QCOMPARE(f.sentCommands(), QStringList{"Desk 7|i"});
    QCOMPARE(f.Shape4->colour(), kLampWarn);
    // Save cannot write either: refused with the reason, the notice stays.
    f.BitBtn1Click();
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages[0] != "Saved");
    QVERIFY(f.notice->isVisible());
    // Once the file can be written, Save clears the notice and the lamp is lime after the next tick.
    QVERIFY(QDir(cur + "camsettings/settings.ini").removeRecursively());
    g_messages.clear();
    f.BitBtn1Click();
    QCOMPARE(g_messages, QStringList{"Saved"});
    QVERIFY(!f.notice->isVisible());
    // The lamp only changes on a tick, not at the moment of saving.
    clock.advance(2000);
    QCOMPARE(f.Shape4->colour(), kLampLime);
}

// Rows name a field, the text typed into it and whether Save and Start take it. The match
// threshold takes 0 to 100 with a comma or a point and surrounding spaces, but no unit, text,
// blank, negative or value above 100; inactivity takes whole numbers from 1 to 200.
void TestLookwellWindow::refusedFieldValues_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    struct Case {
        const char* field;
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"basefloat", "99 %", false}, {"basefloat", "abc", false},  {"basefloat", "", false},
        {"basefloat", "-0.5", false}, {"basefloat", "100.01", false}, {"basefloat", "0", true},
        {"basefloat", "100", true},   {"basefloat", "98,5", true},   {"basefloat", " 97.25 ", true},
        {"inactivity_time", "0", false}, {"inactivity_time", "-3", false}, {"inactivity_time", "2.5", false},
        {"inactivity_time", "x", false}, {"inactivity_time", "", false},   {"inactivity_time", "201", false},
        {"inactivity_time", "1", true},  {"inactivity_time", "200", true}, {"check_interval", "0", false},
    };
    // Row names read as field and quoted text, e.g. basefloat "98,5".
    for (const Case& c : cases)
        QTest::newRow(qPrintable(QStringLiteral("%1 \"%2\"").arg(c.field, c.text))) << c.field << c.text << c.taken;
}

void TestLookwellWindow::refusedFieldValues() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, taken);
    Rig rig;
    Tcameraform& f = *rig.f;
    // The caption of each field, which a refusal message must begin with.
    const QMap<QString, QString> names{{"basefloat", "Match threshold"},
                                       {"inactivity_time", "Inactivity snapshot"},
                                       {"check_interval", "Interval"}};
    // Any field name other than the first two selects check_interval.
    QLineEdit* edit = field == "basefloat" ? f.basefloat : field == "inactivity_time" ? f.inactivity_time : f.check_interval;
    edit->setText(text);
    // The file's bytes before Save, to prove that a refused Save leaves it untouched.
    QFile file(f.camSettingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    // Save: nothing written when refused.
    f.BitBtn1Click();
    QCOMPARE(g_messages.size(), 1);
    if (taken) {
        QCOMPARE(g_messages[0], QStringLiteral("Saved"));
    } else {
        QVERIFY2(g_messages[0].startsWith(names.value(field)), qPrintable(g_messages[0]));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();
    }
    // Start: refused with the same message, nothing started.
    g_messages.clear();
    f.start_buttonClick();
    // The Start button is hidden exactly when reading started.
    QCOMPARE(f.reading(), taken);
    QCOMPARE(f.detector().streamTimer.enabled(), taken);
    QCOMPARE(f.start_button->isHidden(), taken);
    if (!taken) QVERIFY(g_messages.size() == 1 && g_messages[0].startsWith(names.value(field)));
}

// 419 x 426 is the window's fixed size; 800 x 600 checks that the split follows a larger window.
void TestLookwellWindow::liveViewBesideReferenceView_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("419 x 426") << 419 << 426;
    QTest::newRow("800 x 600") << 800 << 600;
}

// The reference view takes a quarter of the width, rounded down, at the right edge, and the live
// view fills the rest with no gap: at 419 wide that is 104 and 315 pixels.
void TestLookwellWindow::liveViewBesideReferenceView() {
    QFETCH(int, width);
    QFETCH(int, height);
    Rig rig;
    Tcameraform& f = *rig.f;
    f.setFixedSize(width, height);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const QSize pic(320, 240);
    f.setLivePicture(frame(pic, "0"));
    f.saved_image->setPicture(frame(QSize(80, 60), "0"));
    // QTRY waits because the views are laid out only after pending events run.
    QTRY_COMPARE(f.saved_image->width(), width / 4);
    const QRect live = f.stream_image->geometry(), ref = f.saved_image->geometry();
    QCOMPARE(ref.right(), width - 1);
    QVERIFY(!live.intersects(ref));
    QCOMPARE(live.right() + 1, ref.left());
    QCOMPARE(live.width() + ref.width(), width);
    // The fitted picture lies inside the live view; a click on any of its pixels lands on the view.
    f.area_buttonClick();
    const QRect t = f.stream_image->pictureRect();
    QVERIFY(f.stream_image->rect().contains(t));
    // Fitted means one side fills the view to within a pixel.
    QVERIFY(t.width() >= (width - width / 4) - 1 || t.height() >= f.stream_image->height() - 1); // fitted
    const std::vector<QPoint> corners{t.topLeft(), t.topRight(), t.bottomRight(), t.bottomLeft()};
    for (const QPoint& v : corners) QCOMPARE(f.childAt(f.stream_image->mapTo(&f, v)), f.stream_image);
    // The middle of the shown picture maps back to about (160, 120) of the 320 x 240 picture; 2
    // pixels allow for rounding in the scaling.
    const QPoint mid = f.stream_image->toPicture(t.center());
    QVERIFY(std::abs(mid.x() - 160) <= 2 && std::abs(mid.y() - 120) <= 2);
    // A polygon through the four corners, clicked and closed by a double click, is the whole picture.
    for (const QPoint& v : corners) QTest::mouseClick(f.stream_image, Qt::LeftButton, {}, v);
    QTest::mouseDClick(f.stream_image, Qt::LeftButton, {}, corners.back());
    QCOMPARE(int(f.stream_image->polygons().size()), 1);
    QCOMPARE(f.area().x1, 0);
    QCOMPARE(f.area().y1, 0);
    QCOMPARE(f.area().x2, 319);
    QCOMPARE(f.area().y2, 239);
    QVERIFY(f.area().full);
}

// Minimum and maximum both equal 419 x 426, so the window cannot be resized; it has minimize and
// system menu but no maximize button.
void TestLookwellWindow::windowSizeAndButtons() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.size(), QSize(419, 426));
    QCOMPARE(f.minimumSize(), QSize(419, 426));
    QCOMPARE(f.maximumSize(), QSize(419, 426));
    const Qt::WindowFlags fl = f.windowFlags();
    QVERIFY(fl & Qt::CustomizeWindowHint);
    QVERIFY(fl & Qt::WindowMinimizeButtonHint);
    QVERIFY(fl & Qt::WindowSystemMenuHint);
    QVERIFY(!(fl & Qt::WindowMaximizeButtonHint));
    // Every control of the panel fits inside the window.
    for (QWidget* w : f.findChild<QWidget*>("Panel1")->findChildren<QWidget*>())
        if (w->isVisible()) {
            const QRect r(w->mapTo(&f, QPoint(0, 0)), w->size());
            QVERIFY2(f.rect().contains(r), qPrintable(w->metaObject()->className() + QStringLiteral(" ") + w->objectName()));
            QVERIFY2(w->width() >= w->minimumSizeHint().width() || w->minimumSizeHint().width() <= 0,
                     qPrintable(w->metaObject()->className()));
        }
    // The button changes its text, not the width of anything.
    const int bw = f.start_button->width(), bx = f.start_button->x();
    f.setLivePicture(frame(QSize(10, 10), "0"));
    f.start_buttonClick();
    // Lets the pending layout and show events run before positions are read.
    QCoreApplication::processEvents();
    QVERIFY(f.area_button->isVisible());
    QCOMPARE(f.area_button->width(), bw);
    QCOMPARE(f.area_button->x(), bx);
    QCOMPARE(f.width(), 419);
    // The save button carries a picture and its hint.
    QVERIFY(!f.save_->icon().isNull());
    QVERIFY(f.save_->text().isEmpty() || f.save_->toolButtonStyle() == Qt::ToolButtonIconOnly);
    QCOMPARE(f.save_->toolTip(), QStringLiteral("Save settings"));
}

// Creates the application and runs every private slot in order; the moc include is needed because
// the QObject class is declared in this file.
QTEST_MAIN(TestLookwellWindow)
#include "test_lookwell_window.moc"
