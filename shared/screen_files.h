// The screen files in the program folder's camsettings/: signalN.tmp, the clip screen N plays next,
// and condition.tmp, each desk's state for the lamp strips. Tillmaster writes them, each replaced
// whole; Reelmont takes a signal file by renaming it away and reads condition.tmp every second.
// Text as written: lines in the locale's 8-bit encoding, each ended by CR LF, no byte order mark.
// Text as read: a UTF-8 or UTF-16 byte order mark selects that encoding, else the locale's 8-bit one.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// cur: the program folder with a trailing "/". screen: the screen's number as its player was given it.
QString signal_file_path(const QString& cur, const QString& screen);
QString signal_file_path(const QString& cur, int screen);
QString condition_file_path(const QString& cur);

// Text of a screen file's bytes.
QString decode_screen_text(const QByteArray& bytes);
// Lines each followed by CR LF (the text the lines of a file stand for).
QString with_line_ends(const QStringList& lines);

// ---- signal files

QByteArray encode_signal_file(const QString& clip);

struct SignalFile {
    QStringList lines;
    // No text at all: no signal, the file is left where it is.
    bool blank = true;
    // Ends with a line end; a file without its final one may still be being written.
    bool complete = false;
};
SignalFile decode_signal_file(const QByteArray& bytes);
// Where the player finds the clip of a signal file's lines: joined by CR LF, the final one dropped.
QString signal_location(const QStringList& lines);

// ---- condition.tmp

// A desk's state: closed (off), busy (on, not calling) or calling the next customer.
enum class DeskCondition { Closed, Busy, Calling };

struct DeskConditionLine {
    QString title; // the desk's title, as cashiers.csv names its lamp
    DeskCondition condition = DeskCondition::Closed;
};

QByteArray encode_condition_file(const QList<DeskConditionLine>& desks);

struct ConditionFile {
    // No text at all: the service is stopped, every desk is closed.
    bool empty = true;
    // The lines; a last line without its line end is left out (it may have been cut).
    QStringList lines;
    // The lines read as "title|state": a line without "|" is a title alone; the state is the text up
    // to the next "|": "-1" closed, "0" busy, anything else calling.
    QList<DeskConditionLine> desks;
};
ConditionFile decode_condition_file(const QByteArray& bytes);
