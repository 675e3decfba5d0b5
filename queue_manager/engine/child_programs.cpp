/*
 * Starts and closes the Lookwell and Reelmont child programs, and reads the Linux /proc tables to
 * learn which process holds a program's guard and whether a recorded process still runs.
 * guard_holder matches the guard's lock file, by device and inode, against /proc/locks. process_id
 * and process_running pair a pid with its start time from /proc/<pid>/stat, so a later process
 * that reuses the pid is not taken for the earlier one.
 */
#include "child_programs.h"

#include "clock.h"
#include "desk_line.h"
#include "justone.h"
#include "platform/namedlock.h"
#include "vekshell.h"
#include "vektools.h"

#include <QFile>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace child_programs {

namespace {

// Fields of /proc/<pid>/stat after the command name: [0] the state, [19] the start time.
QList<QByteArray> stat_fields(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    // A non-positive pid, or a stat file that cannot be opened because the process is gone, gives
    // no fields, and the callers treat that as not running.
    if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return {};
    const QByteArray stat = f.readAll();
    // The command name in parentheses may hold spaces or ")", so the split starts after the last
    // ")": "123 (a b) S 1 ..." gives "S", "1", ....
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return {};
    return stat.mid(close + 1).simplified().split(' ');
}

} // namespace

QString lookwell_caption(const QString& title) {
    return QStringLiteral("Lookwell  (") + title + QLatin1Char(')');
}

void start_lookwell(int index, const QString& title) {
    const QString blank(QLatin1Char(' '));
    // For index 3 and title "Desk" the arguments are "cam3", "Desk|i", "Desk|o", and the five
    // unused slots each hold a single space.
    launch_program(lookwell_program, QStringLiteral("cam") + QString::number(index), title + QStringLiteral("|i"),
                   title + QStringLiteral("|o"), blank, blank, blank, blank, blank);
}

void close_lookwell(const QString& title, Clock& clock) {
    close_window(lookwell_caption(title), clock);
}

void start_reelmont(int screen) {
    const QString blank(QLatin1Char(' '));
    launch_program(reelmont_program, blank, QString::number(screen), blank, blank, blank, blank, blank, blank);
}

QString lookwell_instance(const QString& title) {
    // Only the desk title of the line goes into the name, so every line of the same desk names the
    // same guard.
    const QString desk = parse_desk_line(title).title;
    return TXJustOne::cleanName(QStringLiteral("Lookwell (") + desk + QLatin1Char(')'), QStringLiteral("Lookwell"));
}

QString reelmont_instance(int screen) {
    return TXJustOne::cleanName(QStringLiteral("videoform ") + QString::number(screen), QStringLiteral("Reelmont"));
}

qint64 guard_holder(const QString& instance) {
    const QString path = NamedLock::lockFile(instance);
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The system's table of file locks: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF";
    // a waiter's line carries "->" before its type.
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return 0;
    // Builds the key as /proc/locks writes it: major and minor in hex padded to two digits, then
    // the inode in decimal; device 8,1 with inode 1234 gives "08:01:1234".
    const QByteArray file = QByteArray::number(quint64(major(st.st_dev)), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(minor(st.st_dev)), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(st.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // Only flock locks count. A waiter's line has "->" as its second field, so it fails this
        // test and is skipped.
        if (f.size() < 6 || f[1] != "FLOCK") continue;
        // Field 4 is the holder's pid and field 5 the file key.
        if (f[5] == file) return f[4].toLongLong();
    }
    return 0;
}

ProcessId process_id(qint64 pid) {
    const QList<QByteArray> f = stat_fields(pid);
    ProcessId id;
    id.pid = pid;
    // start stays empty for a zombie or dead state, or for a missing process, so process_running
    // reports false for it.
    if (f.size() > 19 && f[0] != "Z" && f[0] != "X") id.start = f[19];
    return id;
}

bool process_running(const ProcessId& process) {
    if (process.start.isEmpty()) return false;
    const QList<QByteArray> f = stat_fields(process.pid);
    // The same pid with a different start time means another process took the pid.
    return f.size() > 19 && f[0] != "Z" && f[0] != "X" && f[19] == process.start;
}

} // namespace child_programs
