#include "child_programs.h"

#include "clock.h"
#include "vekshell.h"

#include <QFile>

namespace child_programs {

namespace {

// Fields of /proc/<pid>/stat after the command name: [0] the state, [19] the start time.
QList<QByteArray> stat_fields(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return {};
    const QByteArray stat = f.readAll();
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

ProcessId process_id(qint64 pid) {
    const QList<QByteArray> f = stat_fields(pid);
    ProcessId id;
    id.pid = pid;
    if (f.size() > 19 && f[0] != "Z" && f[0] != "X") id.start = f[19];
    return id;
}

bool process_running(const ProcessId& process) {
    if (process.start.isEmpty()) return false;
    const QList<QByteArray> f = stat_fields(process.pid);
    return f.size() > 19 && f[0] != "Z" && f[0] != "X" && f[19] == process.start;
}

} // namespace child_programs
