// Process, window and shell routines through which the programs reach the system.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class Clock;
class QLabel;
class QProgressBar;
class QWidget;

// Starts a program with eight arguments, each passed whole (no shell); an empty or blank argument
// becomes a single blank. A bare file name is looked up in the current directory, then in PATH; a
// document or web address is opened with the program registered for it. Reports nothing.
void launch_program(const QString& file, const QString& arg1 = {}, const QString& arg2 = {},
                    const QString& arg3 = {}, const QString& arg4 = {}, const QString& arg5 = {},
                    const QString& arg6 = {}, const QString& arg7 = {}, const QString& arg8 = {});
// Starts the program file with exactly these arguments, detached as above. False when it cannot be
// started (missing, not executable).
bool start_program(const QString& program, const QStringList& args);

// Asks the top-level window with exactly this caption to close and returns at once; when there is
// none, waits 500 ms on the clock.
void close_window(const QString& caption);
void close_window(const QString& caption, Clock& clock);

// True when the program runs in a remote session.
bool is_remote_session();

// The name of the user the program runs as, without apostrophes; "Unknown" when it cannot be told.
QString logon_user_name();
// The same for a name the platform gave (none when it failed).
QString logon_user_name(const std::optional<QString>& platformName);

// Mode 0 shows the please-wait panel over the form (hourglass cursor, caption shortened to the panel
// in the form's font, bar visible only when maximum + position > 0) and paints it at once; mode 1
// restores the cursor and hides it; other modes do nothing.
void busy_panel(QLabel* panel, QWidget* form, QProgressBar* bar, int mode, int maximum, int position,
                bool focus);

// Writes a desktop launcher for the target with the arguments (a command-line text: blanks separate,
// double quotes group) and the target's folder as working folder. A link file named ".lnk" is written
// as ".desktop". A file that cannot be written is passed over.
void create_shortcut(const QString& target, const QString& linkFile, const QString& description,
                     const QString& arguments);

// The path of a special folder by its shell number (16 the desktop, 26 %APPDATA%), ending in "/";
// empty when the folder is unknown.
QString special_folder(int folderId);

// The words of a command-line text: blanks separate, double quotes group, backslashes escape a quote.
QStringList split_command_line(const QString& text);
