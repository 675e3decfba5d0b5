// Presence detection of the camera window on synthetic pictures, ticks driven by the manual clock and
// every step run inline.
#include "window_rig.h"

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
    void failedAreaWriteKeepsTheDrawing();
    void areaOnAFullDisk();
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
