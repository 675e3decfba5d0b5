// The queue engine's call queue, its announcements and the screen files, on a real embedded
// database and real files in a temporary program folder, timed by the manual clock.
#include "engine_fixture.h"
#include "errors.h"
#include "firebird_server.h"
#include "full_disk.h"
#include "iomodule_standin.h"
#include "line_sender.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>

using namespace std::chrono;

class TestEngineScreens : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void announcementRounds_data();
    void announcementRounds();
    void manualCallFirst();
    void ownDelay();
    void clipsPerScreen_data();
    void clipsPerScreen();
    void arrivalAnnouncesNextAtOnce();
    void announcementWaitsForAPlayer();
    void waitingAnnouncementsDoNotPileUp();
    void closedVideoCancelsWaitingAnnouncement();
    void conditionFile();
    void signalFileReplacedWhole();
    void screenFilesOnAFullDisk();

private:
    EngineFixture* f = nullptr;
    QueueEngine* e = nullptr;
};

void TestEngineScreens::init() {
    f = new EngineFixture;
    QString err;
    QVERIFY2(f->open(&err), qPrintable(err));
    e = f->engine.get();
    e->set_mode(true);
}

void TestEngineScreens::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
}

void TestEngineScreens::announcementRounds_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("passes");
    QTest::addColumn<QList<int>>("announced");
    QTest::newRow("N=3, A to E") << 3 << 5 << 8 << QList<int>{0, 1, 2, 0, 1, 2};
    QTest::newRow("N=2, one call") << 2 << 1 << 6 << QList<int>{0};
    QTest::newRow("N=1, one call") << 1 << 1 << 5 << QList<int>{0};
    QTest::newRow("N=1, two calls") << 1 << 2 << 5 << QList<int>{0};
}

void TestEngineScreens::announcementRounds() {
    QFETCH(int, n);
    QFETCH(int, calls);
    QFETCH(int, passes);
    QFETCH(QList<int>, announced);
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}},
                      {"B", 1, "", 0, 1, {"b.mp4"}},
                      {"C", 1, "", 0, 1, {"c.mp4"}},
                      {"D", 1, "", 0, 1, {"d.mp4"}},
                      {"E", 1, "", 0, 1, {"e.mp4"}}});
    e->settings.numofcustomers = n;
    f->build();
    for (int i = 0; i < calls; ++i) e->from_tcp(e->led.captions[i] + "|o*");
    e->screen_timer.setEnabled(true);
    // Every player takes its file at once.
    f->clock.onIdle = [this] { f->take_all(); };
    const bool beat = e->queuesystem;
    f->clock.advance(1000LL * passes);
    QCOMPARE(f->announced(), announced);
    QCOMPARE(e->queuesystem, passes % 2 ? !beat : beat);
    if (n == 3) {
        // D is chosen once one of A to C leaves.
        e->logs.clear();
        e->from_tcp("B|i*");
        f->clock.advance(3000);
        QVERIFY(f->announced().contains(3));
        QVERIFY(!f->announced().contains(1));
    }
}

void TestEngineScreens::manualCallFirst() {
    f->add_positions(
        {{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}, {"C", 1, "", 0, 1, {"c.mp4"}}});
    e->settings.numofcustomers = 3;
    f->build();
    e->from_tcp("A|o*");
    e->from_tcp("B|o*");
    e->send_to_video_queue(2, 1);
    e->send_to_video_queue(e->desk_count(), 1); // outside the rows: nothing
    QCOMPARE(f->queue_rows(), 3);
    e->final_to_screen();
    QCOMPARE(f->announced(), QList<int>{2});
    QCOMPARE(f->signal(1), f->cur + "video/c.mp4\r\n");
}

void TestEngineScreens::ownDelay() {
    f->add_positions({{"A", 1, "", 0, 10, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}});
    e->settings.numofcustomers = 3;
    f->build();
    e->from_tcp("A|o*");
    e->from_tcp("B|o*");
    e->screen_timer.setEnabled(true);
    QList<std::int64_t> timesA;
    e->onLog = [&](const QString& l) {
        if (l.startsWith("screen:0#")) timesA << f->clock.nowMs();
    };
    f->clock.onIdle = [this] { f->take_all(); };
    f->clock.advance(35000);
    QVERIFY(timesA.size() >= 3);
    for (int k = 1; k < timesA.size(); ++k) QVERIFY(timesA[k] - timesA[k - 1] >= 10000);
    QVERIFY(e->logs.contains("delay:10000"));
    QVERIFY(f->announced().count(1) > timesA.size());
}

void TestEngineScreens::clipsPerScreen_data() {
    QTest::addColumn<QStringList>("video");
    QTest::addColumn<QStringList>("files"); // "cur/" stands for the program folder
    QTest::newRow("video1 and video3")
        << QStringList{"one.mp4", "", "three.mp4", " ", ""}
        << QStringList{"cur/video/one.mp4", "cur/video/one.mp4", "cur/video/three.mp4", "cur/video/three.mp4",
                       "cur/video/three.mp4"};
    QTest::newRow("all blank") << QStringList{"", " ", "", "", ""}
                               << QStringList{"<none>", "<none>", "<none>", "<none>", "<none>"};
    QTest::newRow("first blank") << QStringList{"", "two.mp4", "", "", ""}
                                 << QStringList{"<none>", "cur/video/two.mp4", "cur/video/two.mp4",
                                                "cur/video/two.mp4", "cur/video/two.mp4"};
    QTest::newRow("paths kept") << QStringList{"C:\\clips\\a.mp4", "http://host/b.mp4", "rel/c.mp4",
                                               "d\\e.mp4", "Ταμείο.mp4"}
                                << QStringList{"C:\\clips\\a.mp4", "http://host/b.mp4", "rel/c.mp4",
                                               "d\\e.mp4", "cur/video/Ταμείο.mp4"};
}

void TestEngineScreens::clipsPerScreen() {
    QFETCH(QStringList, video);
    QFETCH(QStringList, files);
    f->add_positions({{"A", 1, "", 0, 1, video}});
    f->build();
    e->from_tcp("A|o*");
    e->final_to_screen();
    for (QString& s : files)
        if (s != "<none>") s = s.replace("cur/", f->cur) + "\r\n";
    QCOMPARE(f->signals_(), files);
    QCOMPARE(f->announced(), QList<int>{0});
    QVERIFY(e->logs.contains("screen:0#1#" + video[0] + "#2#" + video[1] + "#3#" + video[2] + "#4#" +
                             video[3] + "#5#" + video[4]));
    // The bytes: the locale's 8-bit text, one line, CR LF, no byte order mark.
    if (files[0] != "<none>") {
        QFile s1(e->signal_path(1));
        QVERIFY(s1.open(QIODevice::ReadOnly));
        const QByteArray b = s1.readAll();
        QVERIFY(!b.startsWith("\xEF\xBB\xBF"));
        QCOMPARE(b.count("\r\n"), 1);
        QVERIFY(b.endsWith("\r\n"));
    }
}

void TestEngineScreens::arrivalAnnouncesNextAtOnce() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}, {"C"}});
    e->settings.numofcustomers = 3;
    f->build();
    e->from_tcp("A|o*");
    e->from_tcp("A|o*"); // a second call of the same desk changes nothing
    e->send_to_video_queue(0, 1);
    e->from_tcp("B|o*");
    QCOMPARE(f->queue_rows(0), 2);
    e->final_to_screen();
    QCOMPARE(f->signal(1), f->cur + "video/a.mp4\r\n");
    f->take(3);
    // The arrival deletes every call of A, manual ones included, and announces B without a tick.
    e->from_tcp("A|i*");
    QCOMPARE(f->queue_rows(0), 0);
    QCOMPARE(f->queue_rows(1), 1);
    QCOMPARE(f->signal(1), f->cur + "video/b.mp4\r\n");
    QCOMPARE(f->announced(), (QList<int>{0, 1}));
    QCOMPARE(f->clock.nowMs(), 0);
}

void TestEngineScreens::announcementWaitsForAPlayer() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B"}});
    f->build();
    for (int n = 1; n <= 5; ++n) e->write_signal(n, "old.mp4");
    e->from_tcp("A|o*");
    e->final_to_screen();
    QCOMPARE(e->waiting_tasks(), 1);
    f->clock.advance(5000);
    QCOMPARE(f->signal(1), QString("old.mp4\r\n"));
    QVERIFY(f->announced().isEmpty());
    // Only player 1 runs: it takes its file, the announcement follows within 100 ms.
    f->take(1);
    f->clock.advance(100);
    QCOMPARE(f->signal(1), f->cur + "video/a.mp4\r\n");
    QCOMPARE(f->signal(4), f->cur + "video/a.mp4\r\n");
    QCOMPARE(f->announced(), QList<int>{0});
    f->clock.advance(1000);
    QCOMPARE(f->announced(), QList<int>{0});
}

// While no player takes its file, each selection replaces the one waiting: one wait, one timer, however
// long the screens stay full.
void TestEngineScreens::waitingAnnouncementsDoNotPileUp() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}, {"C", 1, "", 0, 1, {"c.mp4"}}});
    e->settings.numofcustomers = 3;
    f->build();
    for (int n = 1; n <= 5; ++n) e->write_signal(n, "old.mp4");
    e->screen_timer.setEnabled(true);
    e->from_tcp("A|o*");
    e->from_tcp("B|o*");
    e->from_tcp("C|o*");
    f->clock.advance(3000);
    QCOMPARE(e->waiting_tasks(), 1);
    const int armed = f->clock.armedCount();
    f->clock.advance(60000);
    QCOMPARE(e->waiting_tasks(), 1);
    QCOMPARE(f->clock.armedCount(), armed);
    QVERIFY(f->announced().isEmpty());
    // Every customer arrives (the screens get the waiting video): no clip of theirs follows.
    e->from_tcp("A|i*");
    e->from_tcp("B|i*");
    e->from_tcp("C|i*");
    f->clock.advance(100);
    QCOMPARE(e->waiting_tasks(), 0);
    f->take(1);
    f->clock.advance(2000);
    QVERIFY(f->announced().isEmpty());
    QCOMPARE(f->signal(1), QString("<none>"));
    QCOMPARE(f->signal(2), f->cur + "video/wait.mp4\r\n");
}

void TestEngineScreens::closedVideoCancelsWaitingAnnouncement() {
    f->add_positions({{"A", 1, "", 0, 1, {"a.mp4"}}, {"B", 1, "", 0, 1, {"b.mp4"}}});
    f->build();
    for (int n = 1; n <= 5; ++n) e->write_signal(n, "old.mp4");
    e->from_tcp("A|o*");
    e->final_to_screen();
    QCOMPARE(e->waiting_tasks(), 1);
    e->from_tcp("B|0*");
    e->ledButtonClicked(0); // the last open desk switched off: the closed video goes to every screen
    QCOMPARE(f->state(0), QString("off"));
    QVERIFY(e->logs.contains("screen no customer (closed):closed.mp4"));
    f->take(1);
    f->clock.advance(1000);
    const QString closed = f->cur + "video/closed.mp4\r\n";
    QCOMPARE(f->signals_(), (QStringList{"<none>", closed, closed, closed, closed}));
    QVERIFY(f->announced().isEmpty());
    // A wait that begins after the raise is not affected by it.
    e->ledButtonClicked(1);
    e->from_tcp("B|i*");
    e->from_tcp("B|o*");
    f->take(1);
    e->final_to_screen();
    QCOMPARE(f->signal(1), f->cur + "video/b.mp4\r\n");
    // An empty field does nothing at all.
    e->settings.closedcashiers = " ";
    for (int n = 1; n <= 5; ++n) e->write_signal(n, "x.mp4");
    e->from_tcp("B|o*");
    e->closed_cashiers();
    QCOMPARE(f->signal(2), QString("x.mp4\r\n"));
}

void TestEngineScreens::conditionFile() {
    const QList<int> aa = f->add_positions({{"Ταμείο 1"}, {"B"}, {"K", 1, "", 1}});
    e->settings.check_cam = QString::number(aa[2]);
    e->settings.minimumvisit = 1;
    f->build();
    e->from_tcp("Ταμείο 1|o*");
    e->from_tcp("B|0*");
    e->from_tcp("K|o");
    f->clock.advance(1000);
    QCOMPARE(f->state(2), QString("calling"));
    QFile c(e->condition_path());
    QVERIFY(c.open(QIODevice::ReadOnly));
    QStringEncoder enc(QStringConverter::System);
    QCOMPARE(c.readAll(), QByteArray(enc.encode(QString("Ταμείο 1|1\r\nB|-1\r\nK|0\r\n"))));
    c.close();
    // Rewritten in place, never deleted; with no desks it holds zero bytes within a second.
    const QFileInfo before(e->condition_path());
    e->clear_cashiers();
    f->clock.advance(1000);
    QCOMPARE(QFileInfo(e->condition_path()).size(), 0);
    QVERIFY(QFile::exists(e->condition_path()));
    Q_UNUSED(before);
}

// A signal file is replaced by a rename: a reader that took the previous file (renamed it away)
// keeps its bytes, and no temporary file is left beside the new one.
void TestEngineScreens::signalFileReplacedWhole() {
    const QString dir = f->cur + "camsettings/";
    e->write_signal(2, "first.mp4");
    QVERIFY(QFile::rename(e->signal_path(2), dir + "taken"));
    QFile taken(dir + "taken");
    QVERIFY(taken.open(QIODevice::ReadOnly));
    e->write_signal(2, "Κλιπ second.mp4");
    QCOMPARE(taken.readAll(), QByteArray("first.mp4\r\n"));
    QCOMPARE(f->signal(2), QString("Κλιπ second.mp4\r\n"));
    QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"signal2.tmp", "taken"}));
    // A folder in the file's place is not replaced, and nothing is left behind.
    QVERIFY(QDir(dir).mkdir("signal3.tmp"));
    e->write_signal(3, "x.mp4");
    QVERIFY(QFileInfo(e->signal_path(3)).isDir());
    QCOMPARE(QDir(dir).entryList(QDir::Files), (QStringList{"signal2.tmp", "taken"}));
}

// On a full disk a screen file keeps its old bytes, and the failure and its end are logged once each.
void TestEngineScreens::screenFilesOnAFullDisk() {
    FullDisk disk(64, f->cur + "camsettings");
    if (!disk.skipReason().isEmpty()) QSKIP(qPrintable(disk.skipReason()));
    f->add_positions({{"A"}, {"B"}});
    f->build();
    e->from_tcp("A|o*");
    e->write_signal(2, "old.mp4");
    f->clock.advance(1000);
    const QByteArray signalOld = EngineFixture::file_text(e->signal_path(2)).toLatin1();
    const QByteArray conditionOld = EngineFixture::file_text(e->condition_path()).toLatin1();
    QCOMPARE(signalOld, QByteArray("old.mp4\r\n"));
    QVERIFY(!conditionOld.isEmpty());
    auto bytes = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing");
    };
    auto lines_with = [&](const QString& text) {
        return int(std::count_if(e->logs.begin(), e->logs.end(), [&](const QString& l) { return l.contains(text); }));
    };

    const QStringList filesBefore = QDir(f->cur + "camsettings").entryList(QDir::Files);
    QVERIFY(disk.fill());
    e->from_tcp("B|o*");
    e->write_signal(2, "new.mp4");
    e->write_signal(2, "newer.mp4");
    f->clock.advance(3000);
    QCOMPARE(bytes(e->signal_path(2)), signalOld);
    QCOMPARE(bytes(e->condition_path()), conditionOld);
    const QString why = QString::fromLocal8Bit(std::strerror(ENOSPC));
    QCOMPARE(lines_with("Cannot write \"" + e->signal_path(2) + "\": " + why), 1);
    QCOMPARE(lines_with("Cannot write \"" + e->condition_path() + "\": " + why), 1);
    QCOMPARE(QDir(f->cur + "camsettings").entryList(QDir::Files), filesBefore);

    disk.release();
    f->clock.advance(1000);
    e->write_signal(2, "new.mp4");
    QCOMPARE(bytes(e->signal_path(2)), QByteArray("new.mp4\r\n"));
    QVERIFY(bytes(e->condition_path()) != conditionOld);
    QCOMPARE(lines_with("\"" + e->signal_path(2) + "\" is written again"), 1);
    QCOMPARE(lines_with("\"" + e->condition_path() + "\" is written again"), 1);
}

QTEST_GUILESS_MAIN(TestEngineScreens)
#include "test_engine_screens.moc"
