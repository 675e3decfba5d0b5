/*
 * Builds, encodes and parses desk lines. LineFramer cuts a byte stream into lines across calls to
 * feed, keeps an unfinished line in buffer_ and refuses every later chunk once it has overflowed.
 */
#include "desk_line.h"

#include "vektools.h"

QString desk_line(const QString& title, const QString& command) {
    return title + QLatin1Char('|') + command;
}

QByteArray encode_desk_line(const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes += "\r\n";
    return bytes;
}

DeskLine parse_desk_line(const QString& line) {
    return {get_field(line, 1, QLatin1Char('|')), get_field(line, 2, QLatin1Char('|'))};
}

bool LineFramer::feed(const char* data, qsizetype size, QStringList& lines) {
    if (overflowed_) return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i] != '\n') continue;
        // The same limit whether the bytes came in one piece or many.
        if (buffer_.size() + (i - start) >= max_line_bytes) break;
        buffer_.append(data + start, i - start);
        start = i + 1;
        if (buffer_.endsWith('\r')) buffer_.chop(1);
        lines.append(QString::fromUtf8(buffer_));
        buffer_.clear();
    }
    // The loop's break also lands here. For example, 16000 bytes pending and an LF 500 bytes into
    // the chunk give 16500 ≥ 16384, so overflow is set, while lines completed earlier in the chunk
    // stay in lines.
    if (buffer_.size() + (size - start) >= max_line_bytes) {
        overflowed_ = true;
        buffer_.clear();
        return false;
    }
    buffer_.append(data + start, size - start);
    return true;
}
