// Presence detection of the camera window on synthetic pictures, ticks driven by the manual clock and
// every step run inline.
#include "analysis.h"
#include "area_file.h"
#include "cameraform.h"
#include "full_disk.h"
#include "vektools.h"

#include <QApplication>
#include <QMouseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A white picture with its first k pixels (row by row) black; "k@g" makes the background grey g.
QImage frame(const QSize& size, const QString& scene) {
    const QStringList parts = scene.split(QLatin1Char('@'));
    const int k = parts[0].toInt();
    const int g = parts.size() > 1 ? parts[1].toInt() : 255;
    QImage img(size, QImage::Format_RGB32);
    img.fill(qRgb(g, g, g));
    for (int i = 0; i < k && i < size.width() * size.height(); ++i)
        img.setPixel(i % size.width(), i / size.width(), qRgb(0, 0, 0));
    return img;
}

TArea full_area(const QSize& s) {
    TArea a = area_from_polygons({}, s.width(), s.height());
    std::fill(a.mask.begin(), a.mask.end(), 1);
    a.updateRect();
    return a;
}

struct Rig {
    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<Tcameraform> f;
    QString cur;
    int interval = 2;

    explicit Rig(const QMap<QString, QString>& settings = {},
                 const QStringList& args = {QStringLiteral("cam1"), QStringLiteral("Desk 2|i"), QStringLiteral("Desk 2|o")}) {
        cur = dir.path() + QLatin1Char('/');
        QDir().mkpath(cur + "camsettings");
        for (auto it = settings.begin(); it != settings.end(); ++it)
            ini_value(cur + "camsettings/settings.ini", "camera", it.key() + args.value(0), it.value(), 0);
        if (settings.contains("check_interval")) interval = settings.value("check_interval").toInt();
        Tcameraform::Options o;
        o.cur = cur;
        o.clock = &clock;
        o.runner = &inline_runner();
        o.guard = false;
        o.readCamera = false;
        f = std::make_unique<Tcameraform>(args, o);
        clock.advance(1000); // the start-up sequence
    }
    void tick() { clock.advance(interval * 1000); }
    // Reference and area from a picture: Snapshot on the stopped window.
    void snapshot(const QImage& live, const TArea& area) {
        f->setLivePicture(live);
        f->setArea(area);
        f->Shape3MouseDown();
    }
};

QStringList g_log, g_messages;

} // namespace

class TestDetector : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void decisions_data();
    void decisions();
    void manualClicks();
    void ticksWithoutPolygonReferenceOrPicture();
    void areaOnLastColumnAndRow();
    void areaFromBiggerPictureIsFitted();
    void resolutionChangeKeepsMask();
    void hourlyReferencesOverAnHourAndADay();
    void snapshotRemovesHourlyFilesOnlyAfterChange_data();
    void snapshotRemovesHourlyFilesOnlyAfterChange();
    void shiftStartsAnotherPolygon();
    void failedReferenceWriteIsNotUndoneByReload();
    void garbageAreaFile_data();
    void garbageAreaFile();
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
    void failedAreaWriteKeepsTheDrawing();
    void areaOnAFullDisk();
    void liveViewBesideReferenceView_data();
    void liveViewBesideReferenceView();
    void windowSizeAndButtons();
    void quickClicksApartAreTwoPoints();
};

void TestDetector::initTestCase() {
    Tcameraform::logSink() = [](const QString& t) { g_log << t; };
    Tcameraform::messageSink() = [](const QString& t) { g_messages << t; };
}

void TestDetector::init() {
    g_log.clear();
    g_messages.clear();
}

void TestDetector::decisions_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("inactivity");
    QTest::addColumn<QString>("threshold");
    QTest::addColumn<QStringList>("ticks");
    QTest::addColumn<QString>("lines"); // per tick: '-' nothing, 'i' in sent, 'o' out sent
    QTest::addColumn<QList<double>>("percent");
    QTest::addColumn<int>("countdown"); // after the last tick, -100 unchecked
    const QSize n1000(100, 10), n2000(200, 10);
    auto rep = [](const QString& s, int n) {
        QStringList l;
        for (int i = 0; i < n; ++i) l << s;
        return l;
    };
    QTest::newRow("match equal to threshold sends out")
        << n1000 << 7 << "98.4" << QStringList{"20", "16", "16", "20"} << "io-i" << QList<double>{98.0, 98.4, 98.4, 98.0}
        << -100;
    QTest::newRow("after out both dark even when differing")
        << n1000 << 7 << "99" << QStringList{"20", "0", "20", "20"} << "io-i" << QList<double>{} << -100;
    QTest::newRow("first tick stable only below 0.2")
        << n1000 << 7 << "50" << QStringList{"1000"} << "i" << QList<double>{0.0} << 1;
    QTest::newRow("first tick at 100 not stable") << n1000 << 7 << "99" << QStringList{"0"} << "-" << QList<double>{100.0} << 0;
    QTest::newRow("98.5 after 98.4 stable") << n1000 << 7 << "90" << QStringList{"16", "15"} << "--"
                                            << QList<double>{98.4, 98.5} << 1;
    QTest::newRow("98.7 after 98.4 not stable") << n1000 << 7 << "90" << QStringList{"16", "13"} << "--"
                                                << QList<double>{98.4, 98.7} << 0;
    QTest::newRow("still scene: reference on the eighth stable tick")
        << n1000 << 7 << "99" << rep("5", 10) << "----------"
        << QList<double>{99.5, 99.5, 99.5, 99.5, 99.5, 99.5, 99.5, 99.5, 99.5, 100.0} << -100;
    QTest::newRow("inactivity 1: out on a stable tick, reference two stable ticks later")
        << n1000 << 1 << "99" << QStringList{"11", "10", "10", "10", "10"} << "io---"
        << QList<double>{98.9, 99.0, 99.0, 99.0, 100.0} << -100;
    QTest::newRow("light on: in, out the tick after the new reference")
        << n1000 << 7 << "99" << (QStringList{"0"} + rep("0@200", 11)) << "-i--------o-" << QList<double>{} << -100;
    QTest::newRow("customer standing still: absorbed, out while present, in on leaving")
        << n1000 << 7 << "99" << (QStringList{"0"} + rep("300", 11) + QStringList{"0"}) << "-i--------o-i"
        << QList<double>{} << -100;
    QStringList drift1, drift15;
    for (int t = 1; t <= 30; ++t) drift1 << QString::number(t);
    for (int t = 1; t <= 9; ++t) drift15 << QString::number(3 * t);
    QTest::newRow("drift 0.1 per tick absorbed") << n1000 << 7 << "99" << drift1 << QString(30, QLatin1Char('-'))
                                                 << QList<double>{} << -100;
    QTest::newRow("drift 0.15 per tick reported") << n2000 << 7 << "99" << drift15 << "-------i-" << QList<double>{}
                                                  << -100;
    QTest::newRow("comma as decimal separator") << n1000 << 7 << "98,4" << QStringList{"20", "16"} << "io"
                                                << QList<double>{} << -100;
}

void TestDetector::decisions() {
    QFETCH(QSize, size);
    QFETCH(int, inactivity);
    QFETCH(QString, threshold);
    QFETCH(QStringList, ticks);
    QFETCH(QString, lines);
    QFETCH(QList<double>, percent);
    QFETCH(int, countdown);
    Rig rig({{"inactivity_time", QString::number(inactivity)}, {"match_", threshold}, {"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    rig.snapshot(frame(size, "0"), full_area(size));
    f.detector().countdown = 0;
    f.start_buttonClick();
    QVERIFY(f.reading());
    QString got;
    QList<double> ps;
    for (const QString& scene : ticks) {
        f.setLivePicture(frame(size, scene));
        const qsizetype before = f.sentCommands().size();
        rig.tick();
        QVERIFY(!f.tickRunning());
        QCOMPARE(f.detector().incount, 0);
        QCOMPARE(f.Shape4->colour(), kLampLime);
        const QStringList sent = f.sentCommands().mid(before);
        QVERIFY(sent.size() <= 1);
        got += sent.isEmpty() ? QLatin1Char('-') : (sent[0] == "Desk 2|i" ? QLatin1Char('i') : QLatin1Char('o'));
        ps << f.detector().lastP;
    }
    QCOMPARE(got, lines);
    if (!percent.isEmpty()) QCOMPARE(ps, percent);
    if (countdown != -100) QCOMPARE(f.detector().countdown, countdown);
}

void TestDetector::manualClicks() {
    const QSize s(100, 10);
    Rig rig({{"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    rig.snapshot(frame(s, "0"), full_area(s));
    f.start_buttonClick();
    f.setLivePicture(frame(s, "300"));
    rig.tick();
    QVERIFY(f.detector().in_lit);
    QCOMPARE(f.sentCommands(), QStringList{"Desk 2|i"});
    // A manual IN while IN is lit: the in command again, the presence bit dark at once, the lamp red
    // for 500 ms.
    f.shINMouseDown();
    QCOMPARE(f.sentCommands().size(), 2);
    QVERIFY(!f.detector().in_lit);
    QCOMPARE(f.shIN->colour(), kLampRed);
    rig.clock.advance(499);
    QCOMPARE(f.shIN->colour(), kLampRed);
    rig.clock.advance(1);
    QCOMPARE(f.shIN->colour(), kLampGrey);
    // The area still differs: the next tick sends a further in.
    rig.clock.advance(1500);
    QCOMPARE(f.sentCommands(), (QStringList{"Desk 2|i", "Desk 2|i", "Desk 2|i"}));
    // The tick counter label is a manual in too; OUT sends the out command.
    f.shOUTMouseDown();
    QCOMPARE(f.sentCommands().last(), QStringLiteral("Desk 2|o"));
    QCOMPARE(f.shOUT->colour(), kLampRed);
    QVERIFY(!f.detector().out_lit);
    rig.clock.advance(500);
    QCOMPARE(f.shOUT->colour(), kLampGrey);
    f.Shape4->onPress();
    QCOMPARE(f.sentCommands().last(), QStringLiteral("Desk 2|i"));
}

void TestDetector::ticksWithoutPolygonReferenceOrPicture() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    // No picture: the ticks complete unanalysed and the area load waits.
    for (int i = 0; i < 3; ++i) rig.tick();
    QCOMPARE(f.detector().incount, 0);
    QCOMPARE(f.Shape4->colour(), kLampLime);
    QVERIFY(!f.detector().load_selected_area_once);
    QVERIFY(f.detector().streamTimer.enabled());
    // A picture but no polygon and no reference: similarity 1, nothing reported, no file written.
    f.setLivePicture(frame(QSize(40, 30), "100"));
    for (int i = 0; i < 12; ++i) rig.tick();
    QVERIFY(f.detector().load_selected_area_once);
    QVERIFY(f.sentCommands().isEmpty());
    QCOMPARE(f.detector().lastP, 100.0);
    QCOMPARE(f.detector().incount, 0);
    QVERIFY(!QFile::exists(f.referencePath()));
    QVERIFY(f.savedPicture().isNull());
}

void TestDetector::areaOnLastColumnAndRow() {
    const QSize s(30, 20);
    Rig rig({{"autosave_", "0"}, {"match_", "99.5"}});
    Tcameraform& f = *rig.f;
    TArea a = area_from_polygons({}, s.width(), s.height());
    a.mask[std::size_t(19) * 30 + 29] = 1; // bottom right pixel
    a.mask[std::size_t(10) * 30 + 29] = 1; // last column
    a.mask[std::size_t(19) * 30 + 5] = 1;  // last row
    a.updateRect();
    rig.snapshot(frame(s, "0"), a);
    QCOMPARE(f.savedPicture().size(), QSize(25, 10));
    f.start_buttonClick();
    QImage live = frame(s, "0");
    live.setPixel(29, 19, qRgb(0, 0, 0));
    live.setPixel(29, 10, qRgb(0, 0, 0));
    f.setLivePicture(live);
    rig.tick();
    QCOMPARE(f.sentCommands(), QStringList{"Desk 2|i"});
    // Two of the three area pixels differ; the 247 fill pixels of the 25 x 10 crop match.
    QCOMPARE(f.detector().lastP, 99.2);
}

void TestDetector::areaFromBiggerPictureIsFitted() {
    Rig rig({{"autosave_", "-1"}});
    Tcameraform& f = *rig.f;
    TArea a = area_from_polygons({{QPoint(1500, 800), QPoint(1919, 800), QPoint(1919, 1079), QPoint(1500, 1079)}}, 1920,
                                 1080);
    QFile file(f.areaPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(write_area(a));
    file.close();
    f.setLivePicture(frame(QSize(640, 360), "0"));
    f.start_buttonClick();
    rig.tick();
    QCOMPARE(f.area().width, 640);
    QCOMPARE(f.area().height, 360);
    QCOMPARE(f.area().x2, 639);
    QCOMPARE(f.area().y2, 359);
    QCOMPARE(f.area().x1, 639 - (a.x2 - a.x1));
    QCOMPARE(f.area().y1, 359 - (a.y2 - a.y1));
    // Snapshot on start took the reference of the fitted area.
    QCOMPARE(f.savedPicture().size(), QSize(a.x2 - a.x1 + 1, a.y2 - a.y1 + 1));
    QVERIFY(QFile::exists(f.referencePath()));
    QCOMPARE(f.detector().lastP, 100.0);
}

void TestDetector::resolutionChangeKeepsMask() {
    const QSize s(100, 10);
    Rig rig({{"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    rig.snapshot(frame(s, "0"), full_area(s));
    f.start_buttonClick();
    rig.tick(); // loads the area file on the picture it was drawn on
    QCOMPARE(f.detector().lastP, 100.0);
    f.setLivePicture(frame(QSize(50, 10), "0"));
    rig.tick();
    QCOMPARE(f.area().width, 100);
    // The right half lies outside the picture and counts as fill against a white reference.
    QCOMPARE(f.detector().incount, 0);
    QVERIFY(f.detector().lastP < 100.0);
    f.setLivePicture(frame(QSize(200, 40), "0"));
    rig.tick();
    QCOMPARE(f.area().width, 100);
    QCOMPARE(f.detector().lastP, 100.0);
}

void TestDetector::hourlyReferencesOverAnHourAndADay() {
    const QSize s(20, 10);
    Rig rig({{"hourlysnapshot", "-1"}, {"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    // 09:00:01: the start-up load found no file for 09 and had nothing to copy.
    QVERIFY(QFileInfo(rig.cur + "camsettings/09").isDir());
    QVERIFY(!QFile::exists(rig.cur + "camsettings/09/cam1.bmp"));
    rig.snapshot(frame(s, "0"), full_area(s));
    QVERIFY(QFile::exists(rig.cur + "camsettings/09/cam1.bmp"));
    // 10:05: a reference of a changed scene goes to hour 10.
    rig.clock.advance(65 * 60 * 1000);
    f.setLivePicture(frame(s, "200"));
    f.Shape3MouseDown();
    QVERIFY(QFile::exists(rig.cur + "camsettings/10/cam1.bmp"));
    // 11:00: no file for 11, the one in use stays.
    rig.clock.advance(55 * 60 * 1000 + 30000);
    QCOMPARE(f.savedPicture(), crop_area(frame(s, "200"), full_area(s)));
    // Next day 09:00: the reload brings the 09 reference back, at 10:00 the 10 one.
    rig.clock.advance(22 * 3600 * 1000);
    QCOMPARE(rig.clock.currentDateTime().time().hour(), 9);
    QCOMPARE(f.savedPicture(), crop_area(frame(s, "0"), full_area(s)));
    rig.clock.advance(3600 * 1000);
    QCOMPARE(f.savedPicture(), crop_area(frame(s, "200"), full_area(s)));
}

void TestDetector::snapshotRemovesHourlyFilesOnlyAfterChange_data() {
    QTest::addColumn<bool>("changed");
    QTest::newRow("unchanged polygon keeps the hours") << false;
    QTest::newRow("changed polygon removes the hours") << true;
}

void TestDetector::snapshotRemovesHourlyFilesOnlyAfterChange() {
    QFETCH(bool, changed);
    const QSize s(20, 10);
    Rig rig({{"hourlysnapshot", "-1"}});
    Tcameraform& f = *rig.f;
    QImage dummy = frame(s, "3");
    auto makeHours = [&] {
        for (int h = 0; h < 24; ++h) {
            const QString dirName = rig.cur + QStringLiteral("camsettings/%1").arg(h, 2, 10, QLatin1Char('0'));
            QDir().mkpath(dirName);
            QVERIFY(dummy.save(dirName + "/cam1.bmp", "BMP"));
        }
    };
    auto draw = [&] {
        // Three clicks and a double click make one polygon.
        f.stream_image->clickAt(QPoint(0, 0), false);
        f.stream_image->clickAt(QPoint(19, 0), false);
        f.stream_image->clickAt(QPoint(19, 9), false);
        f.stream_image->doubleClickAt();
    };
    QVERIFY(dummy.save(rig.cur + "camsettings/cam1.bmp", "BMP"));
    f.setLivePicture(frame(s, "0"));
    f.area_buttonClick();
    QVERIFY(f.stream_image->selecting());
    draw();
    QVERIFY(f.detector().selection_changed);
    QVERIFY(f.area().hasPixels());
    f.Shape3MouseDown(); // clears the flag
    QVERIFY(!f.detector().selection_changed);
    makeHours();
    if (changed) {
        draw();
        QVERIFY(f.detector().selection_changed);
    }
    f.Shape3MouseDown();
    int left = 0;
    for (int h = 0; h < 24; ++h)
        left += QFile::exists(rig.cur + QStringLiteral("camsettings/%1/cam1.bmp").arg(h, 2, 10, QLatin1Char('0')));
    QCOMPARE(left, changed ? 1 : 24); // the current hour (09) is written anew
    QVERIFY(QFile::exists(rig.cur + "camsettings/cam1.bmp")); // the plain file is never removed
    QVERIFY(QFile::exists(f.areaPath()));
    QVERIFY(!f.detector().selection_changed);
}

void TestDetector::shiftStartsAnotherPolygon() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.setLivePicture(frame(QSize(40, 20), "0"));
    // Drawing is possible only when stopped after a reading.
    f.stream_image->clickAt(QPoint(1, 1), false);
    QVERIFY(!f.detector().selection_changed);
    f.start_buttonClick();
    f.area_buttonClick();
    TImageView& v = *f.stream_image;
    v.clickAt(QPoint(0, 0), false);
    v.clickAt(QPoint(10, 0), false);
    v.clickAt(QPoint(10, 10), false);
    v.clickAt(QPoint(0, 10), false);
    v.clickAt(QPoint(25, 5), true); // Shift: the first polygon is closed, a second begins
    v.clickAt(QPoint(35, 5), false);
    v.clickAt(QPoint(35, 15), false);
    v.doubleClickAt();
    QCOMPARE(v.polygons().size(), std::size_t(2));
    QVERIFY(f.area().inside(5, 5));
    QVERIFY(f.area().inside(33, 8));
    QVERIFY(!f.area().inside(18, 5));
    // A plain click begins a new selection.
    v.clickAt(QPoint(2, 2), false);
    QVERIFY(v.polygons().empty());
    QVERIFY(!f.area().hasPixels());
}

void TestDetector::failedReferenceWriteIsNotUndoneByReload() {
    const QSize s(20, 10);
    Rig rig({{"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    rig.snapshot(frame(s, "0"), full_area(s));
    QVERIFY(QFile::exists(f.referencePath()));
    // The reference file can no longer be replaced: a folder stands in the way of the temporary file.
    QFile::remove(f.referencePath());
    QVERIFY(QDir().mkpath(f.referencePath()));
    f.setLivePicture(frame(s, "100"));
    f.Shape3MouseDown();
    const QImage fresh = crop_area(frame(s, "100"), full_area(s));
    QCOMPARE(f.savedPicture(), fresh);
    rig.clock.advance(61000);
    QCOMPARE(f.savedPicture(), fresh);
    QVERIFY(g_log.filter("cannot be read").isEmpty());
}

void TestDetector::garbageAreaFile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("wrong version") << QByteArray::fromHex("00000000 0a000000");
    QByteArray shortMask = write_area(full_area(QSize(10, 3)));
    shortMask.chop(1);
    QTest::newRow("mask one byte short") << shortMask;
}

void TestDetector::garbageAreaFile() {
    QFETCH(QByteArray, bytes);
    const QSize s(10, 3);
    Rig rig;
    Tcameraform& f = *rig.f;
    QFile file(f.areaPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    f.setLivePicture(frame(s, "0"));
    f.start_buttonClick();
    rig.tick();
    QVERIFY(!f.area().hasPixels());
    QCOMPARE(f.detector().incount, 0);
    QCOMPARE(f.Shape4->colour(), kLampLime);
    QVERIFY(f.detector().streamTimer.enabled());
    QCOMPARE(g_log.filter("area file").size(), 1);
    QFile again(f.areaPath());
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), bytes);
}

void TestDetector::settingsAndStartChecks_data() {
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

void TestDetector::settingsAndStartChecks() {
    QFETCH(QString, interval);
    QFETCH(bool, starts);
    QFETCH(int, periodMs);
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

void TestDetector::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("areaFile");
    QTest::newRow("as Tillmaster starts it") << QStringList{"cam0", "Desk 1|i", "Desk 1|o", " ", " ", " ", " ", " "}
                                             << "Lookwell  (Desk 1)"
                                             << "Desk 1|i"
                                             << "Desk 1|o"
                                             << "camsettings/cam0.area";
    QTest::newRow("no arguments: bare stems, stored commands") << QStringList{} << "Lookwell  ()"
                                                               << "stored in"
                                                               << "stored out"
                                                               << "camsettings/.area";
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

void TestDetector::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, caption);
    QFETCH(QString, in);
    QFETCH(QString, out);
    QFETCH(QString, areaFile);
    QTemporaryDir dir;
    const QString cur = dir.path() + "/";
    QDir().mkpath(cur + "camsettings");
    const QString key = args.value(0);
    ini_value(cur + "camsettings/settings.ini", "camera", "cmd_in" + key, "stored in", 0);
    ini_value(cur + "camsettings/settings.ini", "camera", "cmd_out" + key, "stored out", 0);
    ManualClock clock;
    Tcameraform::Options o;
    o.cur = cur;
    o.clock = &clock;
    o.runner = &inline_runner();
    o.guard = false;
    o.readCamera = false;
    Tcameraform f(args, o);
    clock.advance(1000);
    QCOMPARE(f.windowTitle(), caption);
    QCOMPARE(f.cmd_in->text(), in);
    QCOMPARE(f.cmd_out->text(), out);
    QCOMPARE(f.areaPath(), cur + areaFile);
    QCOMPARE(ini_value(cur + "camsettings/settings.ini", "camera", "url_" + key, "unset", 1), QString());
}

void TestDetector::firstStartWritesDefaults() {
    Rig rig({}, {"cam7", " ", ""});
    QFile file(rig.cur + "camsettings/settings.ini");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char* key : {"url_cam7=", "match_cam7=99", "autosave_cam7=1", "hourlysnapshotcam7=0", "enabled_cam7=0",
                            "inactivity_timecam7=7", "check_intervalcam7=2", "cmd_incam7=", "cmd_outcam7="})
        QVERIFY2(text.contains(QLatin1String(key)), key);
    QVERIFY(!text.contains("open_image_url"));
    QCOMPARE(rig.f->windowTitle(), QStringLiteral("Lookwell  ( )"));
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

void TestDetector::saveWritesEveryKey() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.EditIP->setText("http://cam/x");
    f.open_image_url->setChecked(true);
    f.BitBtn1Click();
    QCOMPARE(g_messages, QStringList{"Saved"});
    const QString file = rig.cur + "camsettings/settings.ini";
    QCOMPARE(ini_value(file, "camera", "url_cam1", "", 1), QStringLiteral("http://cam/x"));
    QCOMPARE(ini_value(file, "camera", "open_image_urlcam1", "", 1), QStringLiteral("-1"));
    QCOMPARE(ini_value(file, "camera", "cmd_incam1", "", 1), QStringLiteral("Desk 2|i"));
    // A file that cannot be written: its error, not "Saved".
    g_messages.clear();
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file));
    f.BitBtn1Click();
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages[0] != "Saved");
}

void TestDetector::cameraKeysThatLeaveTheFolderAreRefused() {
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
    QVERIFY_THROWS_EXCEPTION(std::exception, Tcameraform({"../evil", "A|i", "A|o"}, o));
    QVERIFY(!QFileInfo(dir.path() + "/camsettings").exists());
}

void TestDetector::unwritableSettingsKeepFieldsAndCommands() {
    // A settings file that can be neither read nor written (a folder in its place): every field keeps
    // its default, the commands come from the command line, and the window says so.
    QTemporaryDir dir;
    const QString cur = dir.path() + "/";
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
    f.setLivePicture(frame(s, "0"));
    f.setArea(full_area(s));
    f.start_buttonClick();
    QVERIFY(f.reading());
    clock.advance(2000); // reference on start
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
    clock.advance(2000);
    QCOMPARE(f.Shape4->colour(), kLampLime);
}

void TestDetector::refusedFieldValues_data() {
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
    for (const Case& c : cases)
        QTest::newRow(qPrintable(QStringLiteral("%1 \"%2\"").arg(c.field, c.text))) << c.field << c.text << c.taken;
}

void TestDetector::refusedFieldValues() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, taken);
    Rig rig;
    Tcameraform& f = *rig.f;
    const QMap<QString, QString> names{{"basefloat", "Match threshold"},
                                       {"inactivity_time", "Inactivity snapshot"},
                                       {"check_interval", "Interval"}};
    QLineEdit* edit = field == "basefloat" ? f.basefloat : field == "inactivity_time" ? f.inactivity_time : f.check_interval;
    edit->setText(text);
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
    QCOMPARE(f.reading(), taken);
    QCOMPARE(f.detector().streamTimer.enabled(), taken);
    QCOMPARE(f.start_button->isHidden(), taken);
    if (!taken) QVERIFY(g_messages.size() == 1 && g_messages[0].startsWith(names.value(field)));
}

void TestDetector::failedAreaWriteKeepsTheDrawing() {
    const QSize s(100, 10);
    Rig rig({{"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    f.show();
    // An older area in the file, which a Start would load.
    TArea old = area_from_polygons({{QPoint(0, 0), QPoint(9, 0), QPoint(9, 9), QPoint(0, 9)}}, s.width(), s.height());
    rig.snapshot(frame(s, "0"), old);
    QCOMPARE(f.Shape3->colour(), kLampLime);
    // Only the note that "Enabled" is not ticked (this rig never starts watching by itself).
    QCOMPARE(f.notice->text(), f.problems().at("enabled"));
    // The file cannot be replaced now (a folder in its place).
    QVERIFY(QFile::remove(f.areaPath()));
    QVERIFY(QDir().mkpath(f.areaPath()));
    const TArea drawn = full_area(s);
    rig.snapshot(frame(s, "0"), drawn);
    QVERIFY(f.areaUnsaved());
    QCOMPARE(f.Shape3->colour(), kLampWarn);
    QVERIFY(f.notice->isVisible());
    QVERIFY2(f.notice->text().contains("cannot be written"), qPrintable(f.notice->text()));
    QCOMPARE(g_log.filter("Area file").size(), 1);
    QVERIFY(f.savedPicture().size() == s); // the reference is still taken
    // Start and its first tick keep the drawing in memory.
    f.start_buttonClick();
    rig.tick();
    QCOMPARE(f.area(), drawn);
    QCOMPARE(f.Shape4->colour(), kLampWarn);
    // Snapshot again once the file can be written: stored, the notice gone, lamps lime.
    f.area_buttonClick();
    QVERIFY(QDir(f.areaPath()).removeRecursively());
    f.Shape3MouseDown();
    QVERIFY(!f.areaUnsaved());
    QCOMPARE(f.Shape3->colour(), kLampLime);
    QVERIFY(!f.notice->isVisible());
    QFile file(f.areaPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(read_area(file.readAll()).value(), drawn);
}

void TestDetector::areaOnAFullDisk() {
    FullDisk disk;
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    const QSize s(100, 10);
    Rig rig({{"autosave_", "0"}});
    Tcameraform& f = *rig.f;
    f.show();
    rig.snapshot(frame(s, "0"), area_from_polygons({{QPoint(0, 0), QPoint(9, 0), QPoint(9, 9), QPoint(0, 9)}},
                                                   s.width(), s.height()));
    // The area file stands on the small disk, reached through a link.
    const QString onDisk = disk.path() + "cam.area";
    QVERIFY(QFile::rename(f.areaPath(), onDisk));
    QVERIFY(QFile::link(onDisk, f.areaPath()));
    QFile file(f.areaPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray old = file.readAll();
    file.close();
    QVERIFY(disk.fill());
    rig.snapshot(frame(s, "0"), full_area(s));
    QVERIFY(f.areaUnsaved());
    QVERIFY2(f.notice->text().contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(f.notice->text()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old);
}

void TestDetector::liveViewBesideReferenceView_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("419 x 426") << 419 << 426;
    QTest::newRow("800 x 600") << 800 << 600;
}

void TestDetector::liveViewBesideReferenceView() {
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
    QVERIFY(t.width() >= (width - width / 4) - 1 || t.height() >= f.stream_image->height() - 1); // fitted
    const std::vector<QPoint> corners{t.topLeft(), t.topRight(), t.bottomRight(), t.bottomLeft()};
    for (const QPoint& v : corners) QCOMPARE(f.childAt(f.stream_image->mapTo(&f, v)), f.stream_image);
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

void TestDetector::windowSizeAndButtons() {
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

void TestDetector::quickClicksApartAreTwoPoints() {
    // The second of two quick clicks may arrive as a double click; far from the first it is a point.
    TImageView v;
    v.resize(320, 240);
    v.setPicture(frame(QSize(320, 240), "0"));
    v.setSelecting(true);
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    auto send = [&](QEvent::Type type, const QPoint& at) {
        QMouseEvent e(type, QPointF(at), v.mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&v, &e);
    };
    const QPoint corners[] = {QPoint(10, 10), QPoint(300, 12), QPoint(305, 220), QPoint(12, 225)};
    for (int i = 0; i < 4; ++i) {
        send(i % 2 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, corners[i]);
        send(QEvent::MouseButtonRelease, corners[i]);
    }
    QVERIFY(v.polygons().empty()); // still open: four points
    // A real double click, on the spot of the last press, closes it.
    send(QEvent::MouseButtonPress, corners[3] + QPoint(1, 1));
    send(QEvent::MouseButtonRelease, corners[3] + QPoint(1, 1));
    send(QEvent::MouseButtonDblClick, corners[3] + QPoint(2, 1));
    send(QEvent::MouseButtonRelease, corners[3] + QPoint(2, 1));
    QCOMPARE(int(v.polygons().size()), 1);
    QCOMPARE(int(v.polygons()[0].size()), 5);
    QCOMPARE(v.polygons()[0][1], v.toPicture(corners[1]));
}

QTEST_MAIN(TestDetector)
#include "test_detector.moc"
