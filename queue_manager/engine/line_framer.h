// Splits a desk connection's bytes into lines: LF ends a line, a CR before it is dropped, UTF-8 text.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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
