// The camera window against the camera stand-in on 127.0.0.1 and Tillmaster's desk line server.
#include "area_file.h"
#include "camera_reader.h"
#include "camera_standin.h"
#include "cameraform.h"
#include "jpeg_decode.h"
#include "line_sender.h"
#include "line_server.h"
#include "vektools.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using Fault = CameraStandIn::Fault;
using Scene = CameraStandIn::Scene;

namespace {

QStringList g_log;

struct Rig {
    QTemporaryDir dir;
    QString cur;
    ManualClock clock;
    CameraStandIn cam;
    DeskLineServer server;
    QStringList lines;
    std::unique_ptr<Tcameraform> f;

    explicit Rig(bool images = false, TaskRunner* runner = &inline_runner(), const QString& title = "Desk 2") {
        cur = dir.path() + QLatin1Char('/');
        QDir().mkpath(cur + "camsettings");
        cam.setFps(25);
        cam.start();
        server.onLine = [this](const QString& l) { lines << l; };
        server.start(0, 8);
        ini_write(cur + "settings.ini", "General", "serverport", QString::number(server.port()));
        const QString ini = cur + "camsettings/settings.ini";
        ini_write(ini, "camera", "url_cam1", images ? cam.pictureUrl() : cam.streamUrl());
        ini_write(ini, "camera", "open_image_urlcam1", images ? "-1" : "0");
        ini_write(ini, "camera", "autosave_cam1", "-1");
        // The whole 320 x 240 picture is the area.
        TArea a = area_from_polygons({}, 320, 240);
        std::fill(a.mask.begin(), a.mask.end(), 1);
        a.updateRect();
        QFile file(cur + "camsettings/cam1.area");
        file.open(QIODevice::WriteOnly);
        file.write(write_area(a));
        file.close();
        Tcameraform::Options o;
        o.cur = cur;
        o.clock = &clock;
        o.runner = runner;
        o.guard = false;
        o.timeouts.connectMs = 2000;
        o.timeouts.silentMs = 60000;
        o.timeouts.fetchMs = 3000;
        f = std::make_unique<Tcameraform>(QStringList{"cam1", title + "|i", title + "|o"}, o);
        clock.advance(1000);
    }
    ~Rig() {
        f.reset();
        cam.stop();
    }
    // Waits (pumping events) for n more pictures in the live view.
    bool frames(int n = 2) {
        const std::uint64_t target = f->framesShown() + std::uint64_t(n);
        QElapsedTimer t;
        t.start();
        while (f->framesShown() < target && t.elapsed() < 5000) QTest::qWait(5);
        return f->framesShown() >= target;
    }
    // One analysis tick, waited for to its end.
    bool tick() {
        clock.advance(2000);
        QElapsedTimer t;
        t.start();
        while (f->tickRunning() && t.elapsed() < 5000) QTest::qWait(5);
        return !f->tickRunning();
    }
    bool waitLines(int n) {
        QElapsedTimer t;
        t.start();
        while (lines.size() < n && t.elapsed() < 5000) QTest::qWait(5);
        return lines.size() >= n;
    }
};

} // namespace

class TestLookwellCamera : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { g_log.clear(); }
    void sceneChangesSendInAndOut();
    void movingCustomerNeverBecomesTheReference();
    void technicianSetsUpTheDesk();
    void emptyCommandIsBareLineEnd();
    void faults_data();
    void faults();
    void streamEndingByItselfIsShownAndReadAgain();
    void noGoodPictureFor10sIsAFailedCamera_data();
    void noGoodPictureFor10sIsAFailedCamera();
    void startFailures_data();
    void startFailures();
    void exifThumbnailFramesAreShown();
    void failureShownInTheWindow();
    void addressWithoutSchemeIsHttp();
    void notEnabledSaysWhy();
    void imagesModeFetchesOncePerTick();
    void stalledFetchNeverHoldsTheWindow();
    void stallEndsAtOnceOnStopAndClose();
    void serverRestartedGetsTheNextLine();
    void unreachableServerDropsTheLine();
    void standInControlPath();
    void addressPasswordNeverShown();
    void minimisedWhenReadingEnds_data();
    void minimisedWhenReadingEnds();
};

void TestLookwellCamera::initTestCase() {
    Tcameraform::logSink() = [](const QString& t) { g_log << t; };
    Tcameraform::messageSink() = [](const QString&) {};
}

void TestLookwellCamera::sceneChangesSendInAndOut() {
    Rig rig(false, &inline_runner(), QStringLiteral("Kassa Ω"));
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(rig.tick()); // area loaded, reference taken on start
    QCOMPARE(f.area().x2, 319);
    QCOMPARE(f.detector().lastP, 100.0);
    rig.cam.setScene(Scene::Customer);
    QVERIFY(rig.frames(3));
    QVERIFY(rig.tick());
    QVERIFY(rig.waitLines(1));
    QCOMPARE(rig.lines, QStringList{QStringLiteral("Kassa Ω|i")});
    rig.cam.setScene(Scene::Empty);
    QVERIFY(rig.frames(3));
    QVERIFY(rig.tick());
    QVERIFY(rig.waitLines(2));
    QCOMPARE(rig.lines.last(), QStringLiteral("Kassa Ω|o"));
    QVERIFY(rig.tick());
    QVERIFY(!f.detector().in_lit && !f.detector().out_lit);
}

void TestLookwellCamera::movingCustomerNeverBecomesTheReference() {
    // A still customer becomes the reference after inactivity_time + 1 stable ticks; one who moves as
    // a live camera sees it keeps the area changed: one in while standing, one out when gone.
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(rig.tick());
    QCOMPARE(f.detector().lastP, 100.0);
    rig.cam.setScene(Scene::Moving);
    int stableRun = 0, longest = 0;
    double prev = f.detector().lastP;
    for (int i = 0; i < 40; ++i) {
        QVERIFY(rig.frames(2));
        QVERIFY(rig.tick());
        QVERIFY2(f.detector().lastP < 97.0, qPrintable(QString::number(f.detector().lastP)));
        stableRun = std::abs(f.detector().lastP - prev) < 0.2 ? stableRun + 1 : 0;
        longest = std::max(longest, stableRun);
        prev = f.detector().lastP;
    }
    QVERIFY2(longest < 7, qPrintable(QString::number(longest))); // never inactivity_time + 1 in a row
    QVERIFY(rig.waitLines(1));
    QCOMPARE(rig.lines, QStringList{QStringLiteral("Desk 2|i")});
    rig.cam.setScene(Scene::Empty);
    QVERIFY(rig.frames(3));
    QVERIFY(rig.tick());
    QVERIFY(rig.waitLines(2));
    QCOMPARE(rig.lines, (QStringList{QStringLiteral("Desk 2|i"), QStringLiteral("Desk 2|o")}));
    QCOMPARE(f.detector().lastP, 100.0);
}

void TestLookwellCamera::technicianSetsUpTheDesk() {
    // The set-up as a technician does it, with the mouse and the keyboard: address, Start, "Stop &
    // select", the corners of the area, a double click, Snapshot, Start; then a customer who moves.
    Rig rig;
    Tcameraform& f = *rig.f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.EditIP->clear();
    QTest::keyClicks(f.EditIP, rig.cam.streamUrl());
    QTest::mouseClick(f.start_button, Qt::LeftButton);
    QVERIFY(f.reading());
    QVERIFY(rig.frames());
    QTest::mouseClick(f.area_button, Qt::LeftButton);
    QVERIFY(!f.reading() && f.stream_image->selecting());
    const QRect t = f.stream_image->pictureRect();
    const int dx = t.width() / 10, dy = t.height() / 10;
    const std::vector<QPoint> corners{t.topLeft() + QPoint(dx, dy), t.topRight() + QPoint(-dx, dy),
                                      t.bottomRight() + QPoint(-dx, -dy), t.bottomLeft() + QPoint(dx, -dy)};
    for (const QPoint& c : corners) QTest::mouseClick(f.stream_image, Qt::LeftButton, {}, c);
    QTest::mouseDClick(f.stream_image, Qt::LeftButton, {}, corners.back());
    QCOMPARE(int(f.stream_image->polygons().size()), 1);
    QTest::mouseClick(f.Shape3, Qt::LeftButton);
    QCOMPARE(f.Shape3->colour(), kLampLime);
    QVERIFY(!f.areaUnsaved());
    const TArea drawn = f.area();
    QVERIFY(drawn.hasPixels() && !drawn.full);
    QTest::mouseClick(f.start_button, Qt::LeftButton);
    QVERIFY(f.reading());
    QVERIFY(rig.frames());
    QVERIFY(rig.tick());
    QCOMPARE(f.area(), drawn); // the area file as the Snapshot wrote it
    QCOMPARE(f.detector().lastP, 100.0);
    rig.cam.setScene(Scene::Moving);
    for (int i = 0; i < 25; ++i) {
        QVERIFY(rig.frames(2));
        QVERIFY(rig.tick());
    }
    QVERIFY(rig.waitLines(1));
    QCOMPARE(rig.lines, QStringList{QStringLiteral("Desk 2|i")});
    QVERIFY(f.detector().in_lit);
    rig.cam.setScene(Scene::Empty);
    QVERIFY(rig.frames(3));
    QVERIFY(rig.tick());
    QVERIFY(rig.waitLines(2));
    QCOMPARE(rig.lines, (QStringList{QStringLiteral("Desk 2|i"), QStringLiteral("Desk 2|o")}));
}

void TestLookwellCamera::emptyCommandIsBareLineEnd() {
    // Raw bytes on the wire: UTF-8 and CR LF; an empty command is CR LF alone. The default serverip
    // 0.0.0.0 reaches the local server.
    QTemporaryDir dir;
    QTcpServer raw;
    QVERIFY(raw.listen(QHostAddress::Any, 0));
    ini_write(dir.filePath("settings.ini"), "General", "serverport", QString::number(raw.serverPort()));
    CameraLineSender sender([&](QString& host, QString& port) {
        port = ini_read(dir.filePath("settings.ini"), "General", "serverport", "888");
        host = ini_read(dir.filePath("settings.ini"), "General", "serverip", "0.0.0.0");
    });
    sender.send(QString());
    sender.send(QStringLiteral("Ä|i"));
    QTRY_VERIFY(raw.hasPendingConnections());
    QTcpSocket* s = raw.nextPendingConnection();
    QByteArray got;
    QTRY_VERIFY((got += s->readAll()).size() >= 7);
    QCOMPARE(got, QByteArray("\r\n\xC3\x84|i\r\n"));
    QCOMPARE(ini_read(dir.filePath("settings.ini"), "General", "serverip", ""), QStringLiteral("0.0.0.0"));
}

void TestLookwellCamera::faults_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("framesGoOn"); // pictures keep reaching the view under the fault
    QTest::newRow("drop mid-frame") << int(Fault::DropMidFrame) << false;
    QTest::newRow("corrupt entropy bytes") << int(Fault::CorruptEntropy) << false;
    QTest::newRow("truncated") << int(Fault::Truncated) << false;
    QTest::newRow("wrong boundary") << int(Fault::WrongBoundary) << true;
    QTest::newRow("no EOI") << int(Fault::NoEoi) << false;
    QTest::newRow("stall") << int(Fault::Stall) << false;
}

void TestLookwellCamera::faults() {
    QFETCH(int, fault);
    QFETCH(bool, framesGoOn);
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(rig.tick());
    const QImage good = f.livePicture();
    // The faulty pictures show a customer: only a picture that decodes whole may reach the view.
    rig.cam.setScene(Scene::Customer);
    rig.cam.setFault(Fault(fault));
    const std::uint64_t before = f.framesShown();
    QTest::qWait(400);
    QVERIFY(rig.tick());
    QVERIFY(rig.tick());
    if (framesGoOn) {
        QVERIFY(f.framesShown() > before);
        QVERIFY(rig.waitLines(1)); // the customer is seen
    } else {
        QVERIFY(f.framesShown() <= before + 1);
        QCOMPARE(f.livePicture(), good);
        QTest::qWait(50);
        QVERIFY(rig.lines.isEmpty());
        QVERIFY(f.sentCommands().isEmpty());
    }
    // Stop && select and a new Start read again.
    rig.cam.setFault(Fault::None);
    rig.cam.setScene(Scene::Empty);
    QElapsedTimer t;
    t.start();
    f.area_buttonClick();
    QVERIFY(t.elapsed() < 1000);
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(!f.streamDown());
}

void TestLookwellCamera::noGoodPictureFor10sIsAFailedCamera_data() {
    QTest::addColumn<int>("fault");
    QTest::newRow("corrupt entropy bytes") << int(Fault::CorruptEntropy);
    QTest::newRow("truncated") << int(Fault::Truncated);
    QTest::newRow("no EOI") << int(Fault::NoEoi);
    QTest::newRow("garbage between boundaries") << int(Fault::Garbage);
    QTest::newRow("HTML page") << int(Fault::WrongType);
    QTest::newRow("trickle") << int(Fault::Trickle);
    QTest::newRow("oversized") << int(Fault::Oversized);
    QTest::newRow("stall") << int(Fault::Stall);
}

void TestLookwellCamera::noGoodPictureFor10sIsAFailedCamera() {
    QFETCH(int, fault);
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(rig.tick());
    QCOMPARE(f.Shape4->colour(), kLampLime);
    // Read again from a camera that sends only useless data (pictures of a customer, were they whole).
    f.area_buttonClick();
    rig.cam.setScene(Scene::Customer);
    rig.cam.setFault(Fault(fault));
    const std::uint64_t shown = f.framesShown(), sentBefore = rig.cam.streamBytesSent();
    f.start_buttonClick();
    // Seconds on the window's clock, each after more of the stream has arrived (but for a stall).
    int seconds = 0;
    while (!f.streamDown() && seconds < 12) {
        if (Fault(fault) != Fault::Stall) {
            const std::uint64_t sent = rig.cam.streamBytesSent();
            QTRY_VERIFY_WITH_TIMEOUT(rig.cam.streamBytesSent() > sent, 20000);
        }
        QTest::qWait(1);
        rig.clock.advance(1000);
        ++seconds;
    }
    QCOMPARE(seconds, 10);
    QVERIFY(f.streamDown());
    QCOMPARE(f.Shape4->colour(), kLampBlue);
    QCOMPARE(f.framesShown(), shown);
    if (Fault(fault) != Fault::Stall) QVERIFY(rig.cam.streamBytesSent() > sentBefore + 9);
    QCOMPARE(g_log.filter("camera reading ended (no good picture for 10 s); reading again in 10 s").size(), 1);
    if (Fault(fault) == Fault::Oversized) QCOMPARE(g_log.filter("larger than 16 MiB").size(), 1);
    QVERIFY(rig.lines.isEmpty());
    // A tick meanwhile keeps the lamp blue.
    QVERIFY(rig.tick());
    QCOMPARE(f.Shape4->colour(), kLampBlue);
    // Good pictures again: read again 10 s after the failure, the customer is seen.
    rig.cam.setFault(Fault::None);
    rig.clock.advance(7999);
    QVERIFY(f.camera().restart_timer.enabled());
    rig.clock.advance(1);
    QVERIFY(!f.camera().restart_timer.enabled());
    QVERIFY(rig.frames());
    QVERIFY(!f.streamDown());
    QVERIFY(rig.tick());
    QCOMPARE(f.Shape4->colour(), kLampLime);
    QVERIFY(rig.waitLines(1));
    QCOMPARE(rig.lines, QStringList{QStringLiteral("Desk 2|i")});
}

void TestLookwellCamera::streamEndingByItselfIsShownAndReadAgain() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    const int streams = rig.cam.streamRequests();
    rig.cam.setFault(Fault::DropMidFrame);
    QTRY_VERIFY(f.streamDown());
    rig.cam.setFault(Fault::None);
    QCOMPARE(f.Shape4->colour(), kLampBlue);
    QCOMPARE(g_log.filter("reading again").size(), 1);
    // Ticks while the stream is down analyse nothing, like failed fetches.
    QVERIFY(rig.tick());
    QCOMPARE(f.detector().incount, 1);
    QCOMPARE(f.Shape4->colour(), kLampBlue);
    QVERIFY(f.reading());
    rig.clock.advance(8000); // 10 s after the end the stream is read again
    QVERIFY(rig.frames());
    QVERIFY(!f.streamDown());
    QCOMPARE(rig.cam.streamRequests(), streams + 1);
    // A Stop by the user stays stopped.
    f.area_buttonClick();
    rig.clock.advance(20000);
    QTest::qWait(100);
    QCOMPARE(rig.cam.streamRequests(), streams + 1);
    QCOMPARE(rig.cam.openStreams(), 0);
}

void TestLookwellCamera::startFailures_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("503") << "503";
    QTest::newRow("refused port") << "http://127.0.0.1:1/stream";
    QTest::newRow("empty") << "";
    QTest::newRow("unknown scheme") << "gopher://127.0.0.1/x";
    QTest::newRow("file scheme") << "file:///etc/passwd";
}

void TestLookwellCamera::startFailures() {
    QFETCH(QString, url);
    Rig rig;
    Tcameraform& f = *rig.f;
    f.setLivePicture(rig.cam.frameImage());
    const QImage shown = f.livePicture();
    if (url == "503")
        rig.cam.setFault(Fault::ErrorStatus);
    else
        f.EditIP->setText(url);
    f.start_buttonClick();
    QVERIFY(f.reading());
    QTRY_VERIFY(f.streamDown());
    QVERIFY(rig.tick());
    QVERIFY(f.sentCommands().isEmpty());
    QCOMPARE(f.livePicture(), shown);
    // The camera is back: Stop and Start read it.
    rig.cam.setFault(Fault::None);
    f.area_buttonClick();
    f.EditIP->setText(rig.cam.streamUrl());
    f.start_buttonClick();
    QVERIFY(rig.frames());
}

// A camera that cannot be read: the window says so with the reason and marks the picture it keeps
// as old; the log lines name the desk. Pictures again end both, and that is said once.
void TestLookwellCamera::failureShownInTheWindow() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(!f.stream_image->stale());
    rig.cam.setFault(Fault::DropMidFrame);
    QTRY_VERIFY(f.streamDown());
    rig.cam.setFault(Fault::None);
    QVERIFY(f.notice->isVisibleTo(&f));
    QVERIFY2(f.notice->text().startsWith("Camera " + rig.cam.streamUrl() + " not read: "), qPrintable(f.notice->text()));
    QVERIFY2(f.notice->text().endsWith("; reading again in 10 s"), qPrintable(f.notice->text()));
    QVERIFY(f.stream_image->stale());
    rig.clock.advance(10000); // read again 10 s after the end
    QVERIFY(rig.frames());
    QVERIFY(!f.stream_image->stale());
    QVERIFY(!f.notice->isVisibleTo(&f));
    QCOMPARE(g_log.filter("camera read again").size(), 1);
    // The stderr sink names the desk.
    QCOMPARE(Tcameraform::logDesk(), QString("Desk 2"));
}

// The field's placeholder form, host:port/path without a scheme, is read as http.
void TestLookwellCamera::addressWithoutSchemeIsHttp() {
    QCOMPARE(camera_address(" 127.0.0.1:8090/x "), QString("http://127.0.0.1:8090/x"));
    QCOMPARE(camera_address("ftp://h/x"), QString("ftp://h/x"));
    QCOMPARE(camera_address(""), QString());
    QVERIFY(!camera_scheme_supported("gopher://h/x"));
    Rig rig;
    Tcameraform& f = *rig.f;
    QString bare = rig.cam.streamUrl();
    QVERIFY(bare.startsWith("http://"));
    bare.remove(0, 7);
    f.EditIP->setText(bare);
    f.start_buttonClick();
    QVERIFY(rig.frames());
    QVERIFY(!f.streamDown());
}

// Started with "Enabled" unticked, the window says why it does not watch; Start ends the note.
void TestLookwellCamera::notEnabledSaysWhy() {
    Rig rig;
    Tcameraform& f = *rig.f;
    QVERIFY(!f.reading());
    QVERIFY(f.notice->isVisibleTo(&f));
    QVERIFY2(f.notice->text().startsWith("Not watching: \"Enabled\" is not ticked"), qPrintable(f.notice->text()));
    QCOMPARE(g_log.filter("Not watching").size(), 1);
    f.start_buttonClick();
    QVERIFY(!f.notice->isVisibleTo(&f));
}

void TestLookwellCamera::exifThumbnailFramesAreShown() {
    Rig rig;
    Tcameraform& f = *rig.f;
    rig.cam.setFault(Fault::ExifThumbnail);
    f.start_buttonClick();
    QVERIFY(rig.frames(5));
    QCOMPARE(f.livePicture().size(), QSize(320, 240));
}

void TestLookwellCamera::imagesModeFetchesOncePerTick() {
    Rig rig(true, &pool_runner());
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(f.open_image_url->isChecked());
    QTRY_COMPARE(rig.cam.pictureRequests(), 1); // the Start reading delivers one picture
    QTRY_COMPARE(f.framesShown(), std::uint64_t(1));
    QVERIFY(!f.streamDown());
    QVERIFY(rig.tick());
    QCOMPARE(rig.cam.pictureRequests(), 2);
    QCOMPARE(f.Shape4->colour(), kLampLime);
    rig.cam.setFault(Fault::ErrorStatus);
    QVERIFY(rig.tick());
    QCOMPARE(f.Shape4->colour(), kLampBlue);
    QCOMPARE(f.detector().incount, 1);
    QVERIFY(rig.tick());
    QCOMPARE(f.detector().incount, 2);
    QCOMPARE(rig.cam.pictureRequests(), 4);
    // The third tick only resets.
    QVERIFY(rig.tick());
    QCOMPARE(f.detector().incount, 0);
    QCOMPARE(rig.cam.pictureRequests(), 4);
    rig.cam.setFault(Fault::None);
    QVERIFY(rig.tick());
    QCOMPARE(rig.cam.pictureRequests(), 5);
    QCOMPARE(f.Shape4->colour(), kLampLime);
    QCOMPARE(f.detector().incount, 0);
    // A customer fetched by a tick is reported.
    rig.cam.setScene(Scene::Customer);
    QVERIFY(rig.tick());
    QVERIFY(rig.waitLines(1));
    QCOMPARE(rig.lines, QStringList{"Desk 2|i"});
}

void TestLookwellCamera::stalledFetchNeverHoldsTheWindow() {
    Rig rig(true, &pool_runner());
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QTRY_COMPARE(f.framesShown(), std::uint64_t(1));
    QVERIFY(rig.tick());
    rig.cam.setFault(Fault::Stall);
    rig.clock.advance(2000);
    QVERIFY(f.tickRunning());
    // The window goes on while the fetch waits.
    QElapsedTimer t;
    t.start();
    QTest::qWait(200);
    QVERIFY(t.elapsed() < 1000);
    QCOMPARE(f.Shape4->colour(), kLampGrey);
    QCOMPARE(f.detector().incount, 1);
    f.area_buttonClick();
    QVERIFY(!f.tickRunning());
    QVERIFY(!f.detector().streamTimer.enabled());
    // The cancelled tick touches and re-arms nothing.
    QTest::qWait(300);
    QCOMPARE(f.Shape4->colour(), kLampGrey);
    QCOMPARE(f.detector().incount, 1);
    QVERIFY(!f.detector().streamTimer.enabled());
    rig.cam.setFault(Fault::None);
}

void TestLookwellCamera::stallEndsAtOnceOnStopAndClose() {
    Rig rig(false, &pool_runner());
    Tcameraform& f = *rig.f;
    f.start_buttonClick();
    QVERIFY(rig.frames());
    rig.cam.setFault(Fault::Stall);
    QTest::qWait(200);
    QElapsedTimer t;
    t.start();
    f.area_buttonClick();
    QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
    rig.cam.setFault(Fault::None);
    f.start_buttonClick();
    QVERIFY(rig.frames());
    rig.cam.setFault(Fault::Stall);
    QTest::qWait(200);
    t.restart();
    f.close();
    QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
    QTRY_COMPARE(rig.cam.openStreams(), 0);
    rig.cam.setFault(Fault::None);
}

void TestLookwellCamera::serverRestartedGetsTheNextLine() {
    Rig rig;
    Tcameraform& f = *rig.f;
    f.shINMouseDown();
    QVERIFY(rig.waitLines(1));
    const quint16 port = rig.server.port();
    rig.server.stop(); // Tillmaster's service stop drops its clients
    rig.server.start(port, 8);
    QTest::qWait(50);
    f.shOUTMouseDown();
    QVERIFY(rig.waitLines(2));
    QCOMPARE(rig.lines, (QStringList{"Desk 2|i", "Desk 2|o"}));
}

void TestLookwellCamera::unreachableServerDropsTheLine() {
    Rig rig;
    Tcameraform& f = *rig.f;
    const quint16 port = rig.server.port();
    rig.server.stop();
    QElapsedTimer t;
    t.start();
    f.shINMouseDown();
    QVERIFY(t.elapsed() < 100);
    f.sender().flush();
    QCOMPARE(f.sender().dropped(), 1);
    // The line is not kept for later: the next line alone arrives once the server is back.
    rig.server.start(port, 8);
    f.shOUTMouseDown();
    QVERIFY(rig.waitLines(1));
    QTest::qWait(50);
    QCOMPARE(rig.lines, QStringList{"Desk 2|o"});
}

void TestLookwellCamera::minimisedWhenReadingEnds_data() {
    QTest::addColumn<bool>("images");
    QTest::newRow("stream mode: when the reading ends") << false;
    QTest::newRow("images mode: at once") << true;
}

void TestLookwellCamera::minimisedWhenReadingEnds() {
    QFETCH(bool, images);
    QTemporaryDir dir;
    const QString cur = dir.path() + "/";
    CameraStandIn cam;
    cam.setFps(25);
    cam.start();
    QDir().mkpath(cur + "camsettings");
    const QString ini = cur + "camsettings/settings.ini";
    ini_write(ini, "camera", "url_cam1", images ? cam.pictureUrl() : cam.streamUrl());
    ini_write(ini, "camera", "open_image_urlcam1", images ? "-1" : "0");
    ini_write(ini, "camera", "enabled_cam1", "-1");
    ManualClock clock;
    Tcameraform::Options o;
    o.cur = cur;
    o.clock = &clock;
    o.guard = false;
    Tcameraform f({"cam1", "Desk 2|i", "Desk 2|o"}, o);
    f.show();
    QElapsedTimer t;
    t.start();
    clock.advance(1000); // the start-up sequence starts the reading and returns at once
    QVERIFY(t.elapsed() < 500);
    QVERIFY(f.reading());
    QTRY_VERIFY(f.framesShown() > 0);
    QTest::qWait(100);
    QCOMPARE(bool(f.windowState() & Qt::WindowMinimized), images);
    if (!images) {
        cam.setFault(Fault::DropMidFrame);
        QTRY_VERIFY(f.windowState() & Qt::WindowMinimized);
    }
    f.close();
}

void TestLookwellCamera::standInControlPath() {
    CameraStandIn cam;
    cam.start();
    auto get = [&](const QString& path, QByteArray& body) {
        CameraTransfer t;
        body.clear();
        return t.run(QStringLiteral("http://127.0.0.1:%1%2").arg(cam.port()).arg(path), CameraTimeouts{}, true,
                     [&](const char* d, std::size_t n) {
                         body.append(d, qsizetype(n));
                         return true;
                     });
    };
    QByteArray body;
    const QImage empty = cam.frameImage();
    QVERIFY(get("/control?scene=customer&fps=5&size=160x120", body));
    QCOMPARE(body, QByteArray("ok\n"));
    QCOMPARE(cam.frameImage().size(), QSize(160, 120));
    QVERIFY(get("/picture.jpg", body));
    QImage pic;
    QVERIFY(decode_jpeg(body, pic));
    QCOMPARE(pic.size(), QSize(160, 120));
    QVERIFY(!get("/control?scene=unknown", body)); // 400
    QVERIFY(get("/control?fault=503", body));
    QVERIFY(!get("/picture.jpg", body));
    QCOMPARE(cam.pictureRequests(), 2);
    QCOMPARE(cam.requests(), 5);
}

void TestLookwellCamera::addressPasswordNeverShown() {
    const QString url = "http://admin:s3cret@127.0.0.1:1/stream";
    QVERIFY(!redact_url(url).contains("s3cret"));
    QVERIFY(redact_url(url).contains("127.0.0.1"));
    CameraTransfer t;
    QString why;
    QVERIFY(!t.run(url, CameraTimeouts{}, false, [](const char*, std::size_t) { return true; }, &why));
    QVERIFY(!why.isEmpty());
    QVERIFY(!why.contains("s3cret"));
    // A picture that cannot be decoded is noted without the password either.
    Rig rig;
    Tcameraform& f = *rig.f;
    rig.cam.setFault(Fault::Truncated);
    QUrl u(rig.cam.streamUrl());
    u.setUserName("admin");
    u.setPassword("s3cret");
    f.EditIP->setText(u.toString());
    f.start_buttonClick();
    QTest::qWait(300);
    f.area_buttonClick();
    rig.cam.setFault(Fault::None);
}

QTEST_MAIN(TestLookwellCamera)
#include "test_lookwell_camera.moc"
