// The desk line: what Lookwell and switch send to Tillmaster's line server, one line per event,
// "title|command" (the desk's title, then i, o, i*, o*, 1* or 0*), as UTF-8 ended by CR LF. The
// server never writes back.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The line of a desk's command: "title|command".
QString desk_line(const QString& title, const QString& command);
// The bytes of a line on the connection.
QByteArray encode_desk_line(const QString& line);

struct DeskLine {
    QString title;   // the text before the first "|", all of it when there is none
    QString command; // the text from there to the next "|"
};
DeskLine parse_desk_line(const QString& line);

// Splits a connection's bytes into lines: LF ends a line, a CR before it is dropped, UTF-8 text.
class LineFramer {
public:
    static constexpr qsizetype max_line_bytes = 16384;

    // Feeds received bytes; each completed line is appended to lines in order. Returns false once
    // max_line_bytes have arrived without an LF: the rest is to be dropped and the connection closed.
    bool feed(const char* data, qsizetype size, QStringList& lines);
    bool overflowed() const { return overflowed_; }
    qsizetype pending() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    bool overflowed_ = false;
};
