// Starting and closing the camera watchers (Lookwell) and the video players (Reelmont).
// The programs are started by bare name, found in the current directory, then in PATH.
#pragma once

#include <QString>
#include <optional>

class Clock;

namespace child_programs {

inline const QString lookwell_program = QStringLiteral("lookwell");
inline const QString reelmont_program = QStringLiteral("reelmont");

// "Lookwell  (" + title + ")": the caption by which a watcher is found.
QString lookwell_caption(const QString& title);

// Lookwell with the camera key "cam" + index, the in and out commands and five blanks.
void start_lookwell(int index, const QString& title);
// Asks the watcher of the title to close; waits 500 ms on the clock when there is none.
void close_lookwell(const QString& title, Clock& clock);
// Reelmont for screen n: a blank, n and six blanks.
void start_reelmont(int screen);

// The instance names of the guards the two programs take: the watcher's per desk title (the part before
// the first "|"), the player's per screen.
QString lookwell_instance(const QString& title);
QString reelmont_instance(int screen);
// The pid of the process holding the guard of the instance name, 0 when none holds it. Only looks: the
// guard is never taken, so a program starting meanwhile is not turned away.
qint64 guard_holder(const QString& instance);

// A process as the window registry names it, told apart from a later one with the same pid.
struct ProcessId {
    qint64 pid = 0;
    QByteArray start; // start time from /proc; empty when it had ended already
};
// The process now running under pid.
ProcessId process_id(qint64 pid);
// False once the process has ended (a zombie counts as ended) or another one holds its pid.
bool process_running(const ProcessId& process);

} // namespace child_programs
