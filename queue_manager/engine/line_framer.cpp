/*
 * Cuts bytes at each LF, carrying the unfinished tail between feeds; once overflowed, every later
 * feed is refused.
 */
#include "line_framer.h"

bool LineFramer::feed(const char* data, qsizetype size, QStringList& lines) {
    if (overflowed_) return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i] != '\n') continue;
        buffer_.append(data + start, i - start);
        start = i + 1;
        if (buffer_.endsWith('\r')) buffer_.chop(1);
        lines.append(QString::fromUtf8(buffer_));
        buffer_.clear();
    }
    buffer_.append(data + start, size - start);
    // Only the unfinished tail counts, so one 20000-byte feed of short lines passes.
    if (buffer_.size() >= max_line_bytes) {
        overflowed_ = true;
        buffer_.clear();
        return false;
    }
    return true;
}
