/*
 * Tests the single-instance guard TXJustOne, the window registry and a start race between
 * processes, using a temporary runtime folder set through VEK_RUNTIME_DIR. In-process tests probe
 * the guard's named lock with a separate NamedLock, which reports Taken while a guard holds a name
 * and Acquired once the name is free. Process tests start peer programs through Peers with
 * command-line options, then read each peer's log, whose lines ("running:", "already:", "raise",
 * "caption:", "restored") record what that peer went through. initTestCase runs first and sets the
 * runtime folder and the application title that the empty-title cases fall back to.
 */
#include "justone.h"
#include "peers.h"
#include "platform/namedlock.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>

#include <unistd.h>

class TestJustOne : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void instanceName_data();
    void instanceName();
    void secondEnablingInOneProcessGoesOn();
    void anyNameLength();
    void registryFollowsWidgetCaption();
    void staleEntriesIgnored();
    void secondInstanceEnds_data();
    void secondInstanceEnds();
    void secondInstanceRestoresMinimisedWindow();
    void differentNamesRunSideBySide();
    void lockThatCannotBeMadeEndsLikeSecond();
    void simultaneousStartsLeaveOne();

private:
    // Peer logs live directly in the temporary folder, beside its run folder.
    QString logPath(const QString& name) const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

void TestJustOne::initTestCase() {
    QVERIFY(dir_.isValid());
    QDir().mkpath(dir_.filePath("run"));
    // Set before any guard or registry use, so the locks and window entries of this process go
    // below the temporary folder.
    qputenv("VEK_RUNTIME_DIR", dir_.filePath("run").toUtf8());
    // The fallback instance name for titles that are empty or start with a blank, as the
    // instanceName rows show.
    set_application_title("Test (App) - 1");
}

void TestJustOne::instanceName_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("titleAfter");
    // Seven characters are stripped to form the name: blank, slash, backslash, colon, minus and
    // both parentheses. A title that is used as the name is rewritten to the stripped form.
    QTest::newRow("all seven removed") << "A b/c\\d:e-f(g) 7"
                                       << "Abcdefg7"
                                       << "Abcdefg7";
    QTest::newRow("word blank number") << "Reelmont 2"
                                       << "Reelmont2"
                                       << "Reelmont2";
    // Any other character, including bar, dot and underscore, stays in the name.
    QTest::newRow("other characters kept") << "x|y.z_"
                                           << "x|y.z_"
                                           << "x|y.z_";
    // An empty title takes the application title unstripped as the name, and the guard's own title
    // stays empty.
    QTest::newRow("empty: application title") << ""
                                              << "Test (App) - 1"
                                              << "";
    // A leading blank also falls back to the application title, and the title itself is left as
    // given.
    QTest::newRow("leading blank: application title") << " Cam 1"
                                                      << "Test (App) - 1"
                                                      << " Cam 1";
}

void TestJustOne::instanceName() {
    QFETCH(QString, title);
    QFETCH(QString, name);
    QFETCH(QString, titleAfter);
    TXJustOne guard;
    // A new guard starts with zudavuToPrevious set and not enabled.
    QVERIFY(guard.zudavuToPrevious());
    QVERIFY(!guard.enabled());
    guard.setApplicationTitle(title);
    // Enabling builds the name and takes the lock, so a separate NamedLock in the same process
    // then finds the name Taken.
    guard.setEnabled(true);
    QCOMPARE(guard.instanceName(), name);
    QCOMPARE(guard.applicationTitle(), titleAfter);
    QVERIFY(guard.isCreated());
    NamedLock other;
    QCOMPARE(other.acquire(name), NamedLock::Result::Taken);
}

void TestJustOne::secondEnablingInOneProcessGoesOn() {
    {
        TXJustOne guard;
        guard.setApplicationTitle("Twice");
        guard.setEnabled(true);
        guard.setEnabled(true); // the process holds the name itself: no second instance
        QVERIFY(guard.isCreated());
        // A second guard with the same name in the same process also counts as created, not as a
        // second instance.
        TXJustOne sameName;
        sameName.setApplicationTitle("Twice");
        sameName.setEnabled(true);
        QVERIFY(sameName.isCreated());

        guard.setEnabled(false); // stored only; the lock stays
        NamedLock probe;
        QCOMPARE(probe.acquire("Twice"), NamedLock::Result::Taken);

        // A new name on a later enabling moves this guard to it.
        guard.setApplicationTitle("Twice again");
        guard.setEnabled(true);
        QCOMPARE(guard.instanceName(), QString("Twiceagain"));
        QCOMPARE(probe.acquire("Twiceagain"), NamedLock::Result::Taken);
        QCOMPARE(probe.acquire("Twice"), NamedLock::Result::Taken); // still held by the other guard
    }
    // Leaving the block destroys both guards, and with them the name must become free.
    NamedLock after;
    QCOMPARE(after.acquire("Twice"), NamedLock::Result::Acquired);
}

void TestJustOne::anyNameLength() {
    // 300 x's, then non-ASCII letters, slash, backslash and a newline, then 2000 y's: the lock
    // must accept any length and character.
    const QString longName = QString(300, u'x') + "ä€/\\\n\0" + QString(2000, u'y');
    TXJustOne guard;
    guard.setApplicationTitle(longName);
    guard.setEnabled(true);
    QVERIFY(guard.isCreated());
    NamedLock probe;
    QCOMPARE(probe.acquire(guard.instanceName()), NamedLock::Result::Taken);
    // Dropping the last character gives a name that is free, so names are compared in full and not
    // cut to a shared prefix.
    QCOMPARE(probe.acquire(guard.instanceName().chopped(1)), NamedLock::Result::Acquired);
}

void TestJustOne::registryFollowsWidgetCaption() {
    // A registered window is found by its exact current caption; two blanks do not match one.
    auto* w = new QWidget;
    w->setWindowTitle("Lookwell  (A)");
    register_window(w);
    QVERIFY(WindowRegistry::find("Lookwell  (A)"));
    QVERIFY(!WindowRegistry::find("Lookwell (A)"));
    // A caption change moves the entry, and the old caption no longer finds it.
    w->setWindowTitle("Other");
    QVERIFY(!WindowRegistry::find("Lookwell  (A)"));
    const auto ref = WindowRegistry::find("Other");
    QVERIFY(ref);
    // requestCaption sets the caption of the window behind the reference, and the registry then
    // finds the new caption.
    QVERIFY(WindowRegistry::requestCaption(*ref, "Asked"));
    QCOMPARE(w->windowTitle(), QString("Asked"));
    QVERIFY(WindowRegistry::find("Asked"));
    // Deleting the widget removes its entry.
    delete w;
    QVERIFY(!WindowRegistry::find("Asked"));
}

void TestJustOne::staleEntriesIgnored() {
    // An entry of an ended process, and one whose pid is alive but belongs to a later process.
    QProcess ended;
    qint64 deadPid = 0;
    // The pid is read in the started signal, while the short-lived process still runs.
    connect(&ended, &QProcess::started, this, [&] { deadPid = ended.processId(); });
    ended.start(peer_program("argv_dump"), {});
    QVERIFY(ended.waitForFinished(10000));
    QVERIFY(deadPid > 0);
    const QString entries = dir_.filePath("run/windows");
    QDir().mkpath(entries);
    const QString dead = QString("%1/%2-1.win").arg(entries).arg(deadPid);
    // getppid() names a process that is alive but, as the comment above puts it, not the one the
    // entry belongs to; the lookup must still treat the entry as stale.
    const QString reused = QString("%1/%2-1.win").arg(entries).arg(::getppid()); // alive, started earlier
    for (const QString& f : {dead, reused}) {
        QFile file(f);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Both entries carry the same body, with the caption Ghost on its second line.
        file.write("0 99999999999999999\nGhost");
    }
    const QString deadSocket = dir_.filePath(QString("run/w-%1.sock").arg(deadPid));
    QVERIFY(QFile(deadSocket).open(QIODevice::WriteOnly));
    // The lookup must match neither entry and, as it goes, removes both stale entry files and the
    // ended process's socket.
    QVERIFY(!WindowRegistry::find("Ghost"));
    QVERIFY(!QFile::exists(deadSocket));
    QVERIFY(!QFile::exists(dead));
    QVERIFY(!QFile::exists(reused));
}

void TestJustOne::secondInstanceEnds_data() {
    QTest::addColumn<bool>("zudavu");
    QTest::newRow("ZudavuToPrevious false") << false;
    QTest::newRow("ZudavuToPrevious true") << true;
}

void TestJustOne::secondInstanceEnds() {
    QFETCH(bool, zudavu);
    // The tag keeps the logs and names of the two rows apart, since both rows share one runtime
    // folder.
    const QString tag = zudavu ? "z1" : "z0";
    const QString name = "Peer1" + tag;
    const QString a = logPath(tag + "a.log"), b = logPath(tag + "b.log"), c = logPath(tag + "c.log");
    // The guard title strips to the caption: for tag z1, "Peer (1)z1" becomes "Peer1z1", so the
    // running line shows the same text on both sides of the bar.
    const QStringList common{"--guard", "Peer (1)" + tag, "--caption", name, "--zudavu", zudavu ? "1" : "0"};
    Peers peers;
    QProcess* first = peers.start(common + QStringList{"--log", a});
    // The first peer counts as up only once its log shows the running line.
    QTRY_VERIFY_WITH_TIMEOUT(read_log(a).contains("running:" + name + "|" + name), 20000);

    QProcess* second = peers.start(common + QStringList{"--log", b, "--already"});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    // The second instance must end normally with code 0, log the already line first and log none
    // of the running, shutdown, atexit or quit lines.
    QCOMPARE(second->exitCode(), 0);
    const QStringList seen = read_log(b);
    QCOMPARE(seen.value(0), "already:" + name);
    for (const QString& none :
         {"running:" + name + "|" + name, QString("shutdown"), QString("atexit"), QString("quit")})
        QVERIFY2(!seen.contains(none), qPrintable(seen.join(',')));
    if (zudavu) {
        // Its own window, the newest with the name, lost its caption; the first one was raised.
        QCOMPARE(seen.mid(1), QStringList{"caption:"});
        QTRY_COMPARE(read_log(a), (QStringList{"running:" + name + "|" + name, "raise"}));
    } else {
        QCOMPARE(seen.size(), 1);
        // A short wait so that a raise, had one been sent, would show in the first log.
        QTest::qWait(200);
        QCOMPARE(read_log(a), QStringList{"running:" + name + "|" + name});
    }
    QCOMPARE(first->state(), QProcess::Running);

    // Once the first has ended (even without cleaning up), a new start runs.
    first->kill();
    // kill ends the first peer without any cleanup, so its lock and entries are left as they were;
    // the third start must still run.
    QVERIFY(first->waitForFinished(10000));
    QProcess* third = peers.start(common + QStringList{"--log", c});
    QTRY_VERIFY_WITH_TIMEOUT(read_log(c).contains("running:" + name + "|" + name), 20000);
    QCOMPARE(third->state(), QProcess::Running);
}

void TestJustOne::secondInstanceRestoresMinimisedWindow() {
    // No ApplicationTitle: the application title names the instance and captions the
    // application's own entry, which brings the main window forward.
    const QString a = logPath("sky-a.log"), b = logPath("sky-b.log");
    // An empty --guard title makes the application title the name, so the first log shows an empty
    // instance name before the bar.
    const QStringList common{"--guard", "", "--app-title", "Sky (Rail)", "--widget", "Main"};
    Peers peers;
    peers.start(common + QStringList{"--log", a, "--minimised"});
    QTRY_VERIFY_WITH_TIMEOUT(read_log(a).contains("running:|Sky (Rail)"), 20000);
    QProcess* second = peers.start(common + QStringList{"--log", b});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 0);
    // The minimised first peer restores itself, while the second peer only asks and ends without
    // logging restored or shutdown.
    QTRY_VERIFY(read_log(a).contains("restored"));
    QVERIFY(!read_log(b).contains("restored"));
    QVERIFY(!read_log(b).contains("shutdown"));
}

void TestJustOne::differentNamesRunSideBySide() {
    Peers peers;
    // Two titles that differ only in their number give two distinct names, so both peers keep
    // running.
    QProcess* one = peers.start({"--guard", "Reelmont 1", "--log", logPath("r1.log")});
    QProcess* two = peers.start({"--guard", "Reelmont 2", "--log", logPath("r2.log")});
    QTRY_VERIFY_WITH_TIMEOUT(read_log(logPath("r1.log")).contains("running:Reelmont1|Reelmont1"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(read_log(logPath("r2.log")).contains("running:Reelmont2|Reelmont2"), 20000);
    QCOMPARE(one->state(), QProcess::Running);
    QCOMPARE(two->state(), QProcess::Running);
}

void TestJustOne::lockThatCannotBeMadeEndsLikeSecond() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The runtime folder would lie below a plain file, so the lock cannot be made; the peer must
    // then behave as a second instance, log already and exit with 0.
    env.insert("VEK_RUNTIME_DIR", dir_.filePath("not-a-folder/run")); // below a plain file
    QFile blocker(dir_.filePath("not-a-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Peers peers;
    const QString log = logPath("nolock.log");
    // The environment is passed to this peer alone, so only it sees the broken folder.
    QProcess* p = peers.start({"--guard", "Alone", "--already", "--log", log}, env);
    QVERIFY(p->waitForFinished(20000));
    QCOMPARE(p->exitCode(), 0);
    QCOMPARE(read_log(log), QStringList{"already:Alone"});
}

void TestJustOne::simultaneousStartsLeaveOne() {
    Peers peers;
    QList<QProcess*> list;
    // Five peers with the same title and zudavu off start at once.
    for (int i = 0; i < 5; ++i)
        list.append(peers.start(
            {"--guard", "Race", "--zudavu", "0", "--log", logPath(QString("race%1.log").arg(i))}));
    int running = 0, ended = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // A peer is settled once it has ended or logged its running line; the lambda is
            // evaluated again until all five are settled or 30 s pass.
            running = ended = 0;
            for (int i = 0; i < list.size(); ++i) {
                if (list[i]->state() == QProcess::NotRunning)
                    ++ended;
                else if (read_log(logPath(QString("race%1.log").arg(i))).contains("running:Race|Race"))
                    ++running;
            }
            return running + ended == list.size();
        }(),
        30000);
    // Exactly one peer may keep running, and every peer that ended must have exited with code 0.
    QCOMPARE(running, 1);
    for (QProcess* p : list)
        if (p->state() == QProcess::NotRunning) QCOMPARE(p->exitCode(), 0);
}

QTEST_MAIN(TestJustOne)
#include "test_justone.moc"
