/*
 * Checks the vekshell helpers from the outside: starting programs, closing windows by title in
 * this process and in another one, telling a remote session from the environment, user and
 * computer names, the busy panel, splitting command lines, writing shortcuts as desktop entries,
 * and special folders. The launch tests start a peer program that writes its working folder and
 * arguments to the file named in VEK_ARGV_DUMP; the test polls for that file and reads it back.
 * initTestCase records the working folder, PATH and several environment variables, and cleanup
 * puts them back after every test function, so a test may change them freely.
 */
#include "clock.h"
#include "peers.h"
#include "platform/sysinfo.h"
#include "platform/winregistry.h"
#include "vekshell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHostInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {
// The variables is_remote_session consults, going by the rows below; remoteSession unsets them
// all, and cleanup restores or unsets each.
const QStringList kSessionVars{"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XRDP_SESSION", "DISPLAY"};

// Registered with QDesktopServices in place of the desktop's opener, so an opened address is
// recorded instead of starting a browser; open must be a slot because the handler is called by its
// method name.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

// Counts paint events reaching the watched object; returning false lets each paint go on as
// normal.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};
} // namespace

class TestVekshell : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void launchPassesArgumentsWhole_data();
    void launchPassesArgumentsWhole();
    void launchLooksInCurrentFolderThenPath();
    void launchOpensAddressesAndDocuments();
    void launchedProgramHasOwnSessionAndOnlyStandardDescriptors();
    void closeWindowInThisProcess();
    void closeWindowOfAnotherProcess();
    void remoteSession_data();
    void remoteSession();
    void logonUserName_data();
    void logonUserName();
    void busyPanelPlacesPanelAndBar_data();
    void busyPanelPlacesPanelAndBar();
    void busyPanelCaption_data();
    void busyPanelCaption();
    void commandLineWords_data();
    void commandLineWords();
    void shortcutFile_data();
    void shortcutFile();
    void shortcutUnwritablePassedOver();
    void specialFolder_data();
    void specialFolder();

private:
    // Holds the runtime folder, dump files, links and the fake home; QTemporaryDir removes it with
    // the test object.
    QTemporaryDir dir_;
    QString startDir_;
    QByteArray path_;
    // Only the variables set at start are stored here; cleanup unsets the rest.
    QHash<QString, QByteArray> savedEnv_;
};

void TestVekshell::initTestCase() {
    QVERIFY(dir_.isValid());
    QDir().mkpath(dir_.filePath("run"));
    // Points VEK_RUNTIME_DIR at a folder inside the temporary directory.
    qputenv("VEK_RUNTIME_DIR", dir_.filePath("run").toUtf8());
    startDir_ = QDir::currentPath();
    path_ = qgetenv("PATH");
    for (const QString& v : kSessionVars + QStringList{"HOME", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        if (qEnvironmentVariableIsSet(v.toLatin1())) savedEnv_.insert(v, qgetenv(v.toLatin1()));
}

void TestVekshell::cleanup() {
    // cleanup runs after every test function, so each one starts in the original folder with the
    // original PATH.
    QDir::setCurrent(startDir_);
    qputenv("PATH", path_);
    for (const QString& v :
         kSessionVars + QStringList{"HOME", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        if (savedEnv_.contains(v))
            qputenv(v.toLatin1(), savedEnv_.value(v));
        else
            qunsetenv(v.toLatin1());
    }
    // The dump variable was never saved, so it is always removed.
    qunsetenv("VEK_ARGV_DUMP");
}

void TestVekshell::launchPassesArgumentsWhole_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("received");
    // The child always receives eight arguments.
    const QStringList eightBlanks(8, " ");
    // An empty argument arrives as a single blank.
    QTest::newRow("all empty") << QStringList(8, "") << eightBlanks;
    QTest::newRow("camera watcher") << QStringList{"cam1", "A|i", "A|o"}
                                    << QStringList{"cam1", "A|i", "A|o", " ", " ", " ", " ", " "};
    QTest::newRow("video player") << QStringList{"", "2"}
                                  << QStringList{" ", "2", " ", " ", " ", " ", " ", " "};
    // An argument of blanks only also arrives as one blank.
    QTest::newRow("three blanks become one") << QStringList{"   "} << eightBlanks;
    // A leading blank and trailing blanks after text are kept as they are.
    QTest::newRow("leading blank kept")
        << QStringList{" x y", "a  "} << QStringList{" x y", "a  ", " ", " ", " ", " ", " ", " "};
    // No shell interprets the arguments: quotes, pipes, globs and backslashes arrive unchanged.
    QTest::newRow("quotes and shell characters reach the child whole")
        << QStringList{"Desk \"A\" | $HOME `x`", "a\\\"b", "ä€ Kasse", "*", "'", ";ls", "\\", "%1"}
        << QStringList{"Desk \"A\" | $HOME `x`", "a\\\"b", "ä€ Kasse", "*", "'", ";ls", "\\", "%1"};
}

void TestVekshell::launchPassesArgumentsWhole() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, received);
    while (args.size() < 8) args.append(QString());
    // One dump per row, named by its tag with blanks made underscores, e.g. "all empty" gives
    // dump-all_empty, so rows never read each other's files.
    const QString dump = dir_.filePath(QString("dump-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    qputenv("VEK_ARGV_DUMP", dump.toUtf8());
    launch_program(peer_program("argv_dump"), args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                   args[7]);
    // launch_program does not wait for the child, so the file is polled for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dump), 10000);
    // Each argument is bracketed in the dump so that blanks stay visible.
    QStringList expected{"cwd=" + QDir::currentPath(), "argc=8"};
    for (const QString& a : received) expected.append("[" + a + "]");
    QCOMPARE(read_log(dump), expected);
}

void TestVekshell::launchLooksInCurrentFolderThenPath() {
    // "prog" in the current folder and in PATH: the current folder's is started.
    const QString here = dir_.filePath("here"), onPath = dir_.filePath("onpath");
    QDir().mkpath(here);
    QDir().mkpath(onPath);
    QVERIFY(QFile::link(peer_program("argv_dump"), here + "/prog"));
    QVERIFY(QFile::link(peer_program("argv_dump"), onPath + "/pathonly"));
    {
        // The PATH copy of "prog" is a script that writes "wrong", so picking it would fail the
        // "cwd=" check.
        QFile script(onPath + "/prog");
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho wrong > \"$VEK_ARGV_DUMP\"\n");
        script.setPermissions(QFile::permissions(script.fileName()) | QFile::ExeOwner);
    }
    // The second folder goes first in PATH, ahead of the system folders.
    qputenv("PATH", onPath.toUtf8() + ":" + path_);
    QVERIFY(QDir::setCurrent(here));

    const QString dump1 = dir_.filePath("dump-cwd");
    qputenv("VEK_ARGV_DUMP", dump1.toUtf8());
    launch_program("prog", "x");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dump1), 10000);
    QCOMPARE(read_log(dump1).value(0), "cwd=" + here);
    QCOMPARE(read_log(dump1).value(2), QString("[x]"));

    const QString dump2 = dir_.filePath("dump-path");
    qputenv("VEK_ARGV_DUMP", dump2.toUtf8());
    launch_program("pathonly", "y");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dump2), 10000);
    QCOMPARE(read_log(dump2).value(2), QString("[y]"));

    launch_program("no_such_program_here", "z"); // reports nothing
}

void TestVekshell::launchedProgramHasOwnSessionAndOnlyStandardDescriptors() {
    // A descriptor without close-on-exec, like the embedded database's files and locks.
    const int leak = ::open("/dev/null", O_RDONLY);
    // Above 2, so it can't be mistaken for a standard descriptor in the check below.
    QVERIFY(leak > 2);
    QVERIFY(QDir::setCurrent(dir_.path()));
    // Sleeps until it is ended below, so that its pid stays its own.
    launch_program("sh", "-c", "echo $$ > pid.part; mv pid.part pid; exec sleep 120");
    ::close(leak);
    // The script writes pid.part and then renames it, so the pid file only appears complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir_.filePath("pid")), 10000);
    const QString pid = read_log(dir_.filePath("pid")).value(0);
    const QString proc = "/proc/" + pid;
    // Waits until sleep has replaced the shell, so the descriptors checked are those of the final
    // program.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(proc + "/exe").symLinkTarget().endsWith("/sleep"), 10000);
    // Right after the exec the loader still opens the program's libraries one by one: an inherited
    // descriptor stays, those go.
    auto fds = [&] {
        // QDir::System is needed to list /proc descriptor links, which may not point at ordinary
        // files.
        QStringList list = QDir(proc + "/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
        std::sort(list.begin(), list.end());
        return list;
    };
    QTRY_COMPARE_WITH_TIMEOUT(fds(), (QStringList{"0", "1", "2"}), 10000);
    QFile stat(proc + "/stat");
    QVERIFY(stat.open(QIODevice::ReadOnly));
    const QByteArray text = stat.readAll();
    // Fields are split after the last ')' because the command name may hold blanks; after it,
    // field 0 is the state, 1 the parent, 2 the process group and 3 the session id.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    QCOMPARE(QString::fromLatin1(fields.value(3)), pid); // leads a session of its own
    // Ended and reaped: no zombie is left behind.
    ::kill(pid.toInt(), SIGTERM);
    // /proc/<pid> disappears only once the process is reaped.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(proc), 5000);
}

void TestVekshell::launchOpensAddressesAndDocuments() {
    UrlCatcher catcher;
    // Both schemes are caught: the address as given and the document as a file URL.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QVERIFY(QDir::setCurrent(dir_.path()));
    QFile doc(dir_.filePath("notes.txt"));
    QVERIFY(doc.open(QIODevice::WriteOnly));
    doc.close();
    launch_program("https://example.com/shop?a=1");
    // A bare document name is taken against the current folder, as the expected URL shows.
    launch_program("notes.txt");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
    // Order matters: the address was opened first.
    QCOMPARE(catcher.urls, (QList<QUrl>{QUrl("https://example.com/shop?a=1"),
                                        QUrl::fromLocalFile(dir_.filePath("notes.txt"))}));
}

void TestVekshell::closeWindowInThisProcess() {
    ManualClock clock;
    QWidget w;
    // Two blanks in the title; matching is exact, as the next call shows.
    w.setWindowTitle("Lookwell  (A)");
    new QWidget(&w); // a window that already has children registers too
    register_window(&w);
    register_window(&w); // once only
    w.show();

    // A failed search waits 500 ms on the manual clock before giving up.
    close_window("Lookwell (A)", clock); // one blank less: nothing found
    QCOMPARE(clock.nowMs(), 500);
    QCoreApplication::processEvents();
    QVERIFY(w.isVisible());

    close_window("Lookwell  (A)", clock);
    QCOMPARE(clock.nowMs(), 500); // found: returns at once
    QVERIFY(w.isVisible());       // posted, not yet handled
    QTRY_VERIFY(!w.isVisible());
}

void TestVekshell::closeWindowOfAnotherProcess() {
    ManualClock clock;
    Peers peers;
    const QString log = dir_.filePath("close.log");
    // A peer process shows a widget with this title and logs what happens to it.
    QProcess* peer = peers.start({"--widget", "Lookwell  (B)", "--log", log});
    // Waits until the peer's window exists before closing it.
    QTRY_VERIFY_WITH_TIMEOUT(read_log(log).contains("running"), 20000);
    close_window("Lookwell  (B)", clock);
    // Found in the other process at once, so no time passes on the clock.
    QCOMPARE(clock.nowMs(), 0);
    QVERIFY(peer->waitForFinished(10000));
    QCOMPARE(peer->exitCode(), 0);
    // The close arrived as the window's normal close, and the program shut down normally.
    QCOMPARE(read_log(log), (QStringList{"running", "closeEvent", "quit", "atexit", "shutdown"}));
    close_window("Lookwell  (B)", clock); // gone now
    // The second, failed search adds its 500 ms to the same clock.
    QCOMPARE(clock.nowMs(), 500);
}

void TestVekshell::remoteSession_data() {
    QTest::addColumn<QString>("var");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("remote");
    QTest::newRow("nothing set") << ""
                                 << "" << false;
    QTest::newRow("ssh connection") << "SSH_CONNECTION"
                                    << "10.0.0.2 5022 10.0.0.1 22" << true;
    QTest::newRow("ssh client") << "SSH_CLIENT"
                                << "10.0.0.2 5022 22" << true;
    QTest::newRow("ssh tty") << "SSH_TTY"
                             << "/dev/pts/3" << true;
    QTest::newRow("xrdp") << "XRDP_SESSION"
                          << "1" << true;
    // DISPLAY counts as local when its host part is empty, "unix", "localhost" or this machine's
    // name; any other host name or address counts as remote.
    QTest::newRow("local display") << "DISPLAY"
                                   << ":0" << false;
    QTest::newRow("local display with screen") << "DISPLAY"
                                               << ":1.0" << false;
    QTest::newRow("unix display") << "DISPLAY"
                                  << "unix:0" << false;
    QTest::newRow("localhost display") << "DISPLAY"
                                       << "localhost:10.0" << false;
    QTest::newRow("display of this host") << "DISPLAY"
                                          << "@host:0" << false;
    QTest::newRow("display of another host") << "DISPLAY"
                                             << "till-pc-7:0" << true;
    QTest::newRow("display by address") << "DISPLAY"
                                        << "192.168.1.20:0.0" << true;
}

void TestVekshell::remoteSession() {
    QFETCH(QString, var);
    QFETCH(QString, value);
    QFETCH(bool, remote);
    // Clears every session variable first, so only the row's variable is set.
    for (const QString& v : kSessionVars) qunsetenv(v.toLatin1());
    // This machine's name is only known at run time, so "@host" is filled in here.
    if (value.startsWith("@host")) value.replace("@host", QHostInfo::localHostName());
    if (!var.isEmpty()) qputenv(var.toLatin1(), value.toUtf8());
    QCOMPARE(is_remote_session(), remote);
}

void TestVekshell::logonUserName_data() {
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("result");
    QTest::newRow("plain") << true << "kasse"
                           << "kasse";
    // Apostrophes are removed; a name of 254 characters is kept, one of 255 gives "Unknown", as
    // does a failed platform lookup.
    QTest::newRow("apostrophes removed") << true << "o'brien'"
                                         << "obrien";
    QTest::newRow("254 characters") << true << QString(254, u'u') << QString(254, u'u');
    QTest::newRow("255 characters fail") << true << QString(255, u'u') << "Unknown";
    QTest::newRow("platform failed") << false << ""
                                     << "Unknown";
}

void TestVekshell::logonUserName() {
    QFETCH(bool, known);
    QFETCH(QString, name);
    QFETCH(QString, result);
    QCOMPARE(logon_user_name(known ? std::optional<QString>(name) : std::nullopt), result);
    // Without an argument the name must match the effective user's passwd entry, apostrophes
    // removed.
    const passwd* pw = ::getpwuid(::geteuid());
    QVERIFY(pw);
    QCOMPARE(logon_user_name(), QString::fromLocal8Bit(pw->pw_name).remove(u'\''));
    // Zeroed, with one byte held back, so the name is always terminated even if cut short.
    char host[256] = {};
    QCOMPARE(::gethostname(host, sizeof host - 1), 0);
    QCOMPARE(computer_name(), QString::fromLocal8Bit(host));
}

void TestVekshell::busyPanelPlacesPanelAndBar_data() {
    QTest::addColumn<int>("formWidth");
    QTest::addColumn<int>("formHeight");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<bool>("barVisible");
    // The panel becomes 300x100, centred on the outer size and truncated: (800-300)/2=250 and
    // (600-100)/2=200, 801 also gives 250, and 200x150 gives -50,-25. The bar shows only when
    // maximum plus position is above 0, so -5+3 hides it.
    QTest::newRow("800x600, callers' values") << 800 << 600 << 0 << 0 << QPoint(250, 200) << false;
    QTest::newRow("odd size truncates") << 801 << 601 << 10 << 0 << QPoint(250, 200) << true;
    QTest::newRow("small form") << 200 << 150 << 0 << 3 << QPoint(-50, -25) << true;
    QTest::newRow("sum not above 0") << 1024 << 768 << -5 << 3 << QPoint(362, 284) << false;
}

void TestVekshell::busyPanelPlacesPanelAndBar() {
    QFETCH(int, formWidth);
    QFETCH(int, formHeight);
    QFETCH(int, maximum);
    QFETCH(int, position);
    QFETCH(QPoint, place);
    QFETCH(bool, barVisible);
    QWidget form;
    auto* other = new QLabel("other", &form);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The panel is placed by the form's outer size.
    const QSize frame = form.frameGeometry().size() - form.size();
    form.resize(formWidth - frame.width(), formHeight - frame.height());
    // The window manager applies the size later, hence the wait.
    QTRY_COMPARE(form.frameGeometry().size(), QSize(formWidth, formHeight));
    QLabel panel("Please wait");
    panel.resize(200, 40);
    QProgressBar bar;
    PaintCounter paints;
    panel.installEventFilter(&paints);

    // Mode 0 shows the panel, mode 1 hides it and any other mode does nothing.
    busy_panel(&panel, &form, &bar, 0, maximum, position, true);
    QCOMPARE(panel.parentWidget(), &form);
    QCOMPARE(panel.geometry(), QRect(place, QSize(300, 100)));
    QCOMPARE(form.children().last(), &panel); // in front of the form's other controls
    QVERIFY(form.children().indexOf(other) < form.children().indexOf(&panel));
    QCOMPARE(bar.parentWidget(), &panel);
    // 10 px in from each side of the 300 px panel, ending 10 px above its 100 px bottom.
    QCOMPARE(bar.geometry(), QRect(10, 80, 280, 10));
    QCOMPARE(bar.isVisibleTo(&panel), barVisible);
    // A negative maximum is raised to 0.
    QCOMPARE(bar.maximum(), std::max(maximum, 0));
    QVERIFY(panel.isVisible());
    QVERIFY(paints.paints > 0); // painted before returning, with no event loop run
    QCOMPARE(form.focusWidget(), &panel);
    // The wait cursor is pushed once; a second show does not push another, so one hide clears it.
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    busy_panel(&panel, &form, &bar, 0, maximum, position, false); // a second show keeps one hourglass
    busy_panel(&panel, &form, &bar, 2, 0, 0, true);               // unknown mode: nothing
    QVERIFY(panel.isVisible());
    busy_panel(&panel, &form, &bar, 1, 0, 0, true);
    QVERIFY(!panel.isVisible());
    QVERIFY(!QApplication::overrideCursor());
    // Hiding leaves both the caption and the bar as they were.
    QCOMPARE(panel.text(), QString("Please wait"));
    QCOMPARE(bar.isVisibleTo(&panel), barVisible);
}

void TestVekshell::busyPanelCaption_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("panelWidth");
    QTest::newRow("fits") << "Please wait" << 200;
    // An empty caption measures 0, so it fits even in 1 px.
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("too wide") << QString(60, u'W') << 200;
    QTest::newRow("much too wide") << QString(400, u'm') << 7;
    QTest::newRow("one pixel") << "Please wait" << 1;
}

void TestVekshell::busyPanelCaption() {
    QFETCH(QString, caption);
    QFETCH(int, panelWidth);
    QWidget form;
    QFont font = form.font();
    font.setPixelSize(20); // measured in the form's font, not the panel's
    form.setFont(font);
    form.resize(800, 600);
    QLabel panel(caption);
    panel.setFont(QFont(font.family(), 4));
    panel.resize(panelWidth, 30);
    QProgressBar bar;
    // Measured in the form's 20 px font, which differs from the panel's.
    const int width = QFontMetrics(font).horizontalAdvance(caption);
    QString expected = caption;
    if (width > panelWidth) {
        // Keeps the share of characters that fits, five fewer, plus "..."; if 60 W's measured 1200
        // px, a 200 px panel gives n=10 and 5 W's before the dots. 64-bit math keeps the product
        // from overflowing, and n of 5 or less leaves only "...".
        const int n = int(qint64(caption.size()) * panelWidth / width);
        expected = n - 5 > 0 ? caption.left(n - 5) + "..." : QString("...");
        QVERIFY(expected.endsWith("..."));
    }
    busy_panel(&panel, &form, &bar, 0, 0, 0, true);
    QCOMPARE(panel.text(), expected);
    // Hiding keeps the shortened caption.
    busy_panel(&panel, &form, &bar, 1, 0, 0, true);
    QCOMPARE(panel.text(), expected);
}

void TestVekshell::commandLineWords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    // Quotes group text and are removed, blanks and tabs separate words, and a backslash escapes
    // only before a quote, where doubled backslashes halve: "c:\\" gives c:\.
    QTest::newRow("video player link") << "\" \" \"1\"" << QStringList{" ", "1"};
    QTest::newRow("plain words") << "a  b\tc" << QStringList{"a", "b", "c"};
    QTest::newRow("quoted part inside a word") << "x\"y z\"w" << QStringList{"xy zw"};
    QTest::newRow("empty quotes") << "\"\" a" << QStringList{"", "a"};
    QTest::newRow("escaped quote") << "\"a\\\"b\"" << QStringList{"a\"b"};
    QTest::newRow("backslashes before a quote") << "\"c:\\\\\" d" << QStringList{"c:\\", "d"};
    QTest::newRow("backslashes elsewhere") << "c:\\dir\\x" << QStringList{"c:\\dir\\x"};
    QTest::newRow("nothing") << "   " << QStringList{};
}

void TestVekshell::commandLineWords() {
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    QCOMPARE(split_command_line(text), words);
}

void TestVekshell::shortcutFile_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("exec");
    // The .lnk name becomes a .desktop file beside it; Exec holds the quoted program and then the
    // arguments.
    QTest::newRow("video player") << "Reelmont 1.lnk"
                                  << ""
                                  << "\" \" \"1\""
                                  << "Reelmont 1.desktop"
                                  << "\"/opt/vek/bin/reelmont\" \" \" \"1\"";
    // Inside quotes $, backquote and backslash get a backslash, which the Desktop Entry format's
    // string escaping then doubles; % is doubled so the launcher does not expand it.
    QTest::newRow("characters the launcher would expand")
        << "x.desktop"
        << "Screen\nplayer"
        << "\"$HOME `id` 100%\" \"a\\b\""
        << "x.desktop"
        << "\"/opt/vek/bin/reelmont\" \"\\\\$HOME \\\\`id\\\\` 100%%\" \"a\\\\\\\\b\"";
}

void TestVekshell::shortcutFile() {
    QFETCH(QString, link);
    QFETCH(QString, description);
    QFETCH(QString, arguments);
    QFETCH(QString, file);
    QFETCH(QString, exec);
    create_shortcut("/opt/vek/bin/reelmont", dir_.filePath(link), description, arguments);
    const QString path = dir_.filePath(file);
    // Name is the file's base name; Comment appears only for a description, with newlines written
    // as \n.
    QStringList expected{"[Desktop Entry]", "Type=Application", "Name=" + QFileInfo(path).completeBaseName()};
    if (!description.isEmpty()) expected.append("Comment=" + QString(description).replace("\n", "\\n"));
    // Path is the program's folder with its trailing slash.
    expected += QStringList{"Exec=" + exec, "Path=/opt/vek/bin/", "Terminal=false"};
    QCOMPARE(read_log(path), expected);
    QVERIFY(QFileInfo(path).isExecutable());
    // A second call replaces the file instead of adding to it.
    create_shortcut("/opt/vek/bin/reelmont", dir_.filePath(link), description, arguments); // overwritten
    QCOMPARE(read_log(path), expected);
}

void TestVekshell::shortcutUnwritablePassedOver() {
    // When the folder is missing nothing is written and the call simply returns.
    create_shortcut("/opt/vek/bin/reelmont", dir_.filePath("missing/folder/R.lnk"), "", "");
    QVERIFY(!QFile::exists(dir_.filePath("missing/folder/R.desktop")));
}

void TestVekshell::specialFolder_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("appData");
    QTest::addColumn<QString>("expected");
    QTest::newRow("desktop") << 16 << ""
                             << "@home/Desktop/";
    // APPDATA is used with exactly one trailing slash; "/" stays "/". Without it the data folder
    // of XDG_DATA_HOME is used, and an unknown id gives an empty string.
    QTest::newRow("appdata from the environment") << 26 << "/srv/roaming"
                                                  << "/srv/roaming/";
    QTest::newRow("appdata ending in a slash") << 26 << "/srv/roaming/"
                                               << "/srv/roaming/";
    QTest::newRow("root adds none") << 26 << "/"
                                    << "/";
    QTest::newRow("appdata from the data folder") << 26 << ""
                                                  << "@home/data/";
    QTest::newRow("unknown folder") << 9999 << ""
                                    << "";
}

void TestVekshell::specialFolder() {
    QFETCH(int, id);
    QFETCH(QString, appData);
    QFETCH(QString, expected);
    // Home lives in the temporary directory; cleanup puts back the real HOME and XDG variables.
    const QString home = dir_.filePath("home");
    QDir().mkpath(home + "/config");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    if (appData.isEmpty())
        qunsetenv("APPDATA");
    else
        qputenv("APPDATA", appData.toUtf8());
    QCOMPARE(special_folder(id), expected.replace("@home", home));
}

// QTEST_MAIN makes a QApplication, which the widgets and the override cursor need.
QTEST_MAIN(TestVekshell)
#include "test_vekshell.moc"
