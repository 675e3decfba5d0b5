/*
 * Turns the two screen files into bytes and back. Writers encode lines in the locale's 8-bit
 * encoding with CR LF after each line. Readers decode the bytes first, by byte order mark when one
 * is present, and then split them into lines. A signal file keeps its raw lines plus blank and
 * complete flags. condition.tmp lines are split at "|" into a title and a state code, and an
 * unterminated last line is dropped.
 */
#include "screen_files.h"

#include "vektools.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// An empty list gives no bytes at all; each line, even an empty one, adds CR LF, so {"a", ""}
// becomes "a\r\n\r\n".
QByteArray encode_lines(const QStringList& lines) {
    QStringEncoder enc(QStringConverter::System);
    QByteArray out;
    for (const QString& l : lines) {
        out += enc.encode(l);
        out += "\r\n";
    }
    return out;
}

// The last byte, or the last UTF-16 unit, is a line end.
bool ends_with_line_end(const QByteArray& bytes) {
    return bytes.endsWith('\n') || bytes.endsWith('\r') || bytes.endsWith(QByteArray("\n\0", 2)) ||
           bytes.endsWith(QByteArray("\r\0", 2));
}

// Calling, and any value outside the three named cases, falls out of the switch to "1", which
// condition_of reads back as Calling.
QString condition_text(DeskCondition c) {
    switch (c) {
    case DeskCondition::Closed: return QStringLiteral("-1");
    case DeskCondition::Busy: return QStringLiteral("0");
    case DeskCondition::Calling: break;
    }
    return QStringLiteral("1");
}

// Only the exact texts "0" and "-1" pick a state; anything else means Calling, including the empty
// state of a line without "|" and " 0" with a leading blank.
DeskCondition condition_of(const QString& text) {
    if (text == QLatin1String("0")) return DeskCondition::Busy;
    if (text == QLatin1String("-1")) return DeskCondition::Closed;
    return DeskCondition::Calling;
}

} // namespace

// No separator is added: cur must already end in "/", so cur "dir/" and screen "2" give
// "dir/camsettings/signal2.tmp".
QString signal_file_path(const QString& cur, const QString& screen) {
    return cur + QStringLiteral("camsettings/signal") + screen + QStringLiteral(".tmp");
}

QString signal_file_path(const QString& cur, int screen) {
    return signal_file_path(cur, QString::number(screen));
}

QString condition_file_path(const QString& cur) {
    return cur + QStringLiteral("camsettings/condition.tmp");
}

// A mark found by encodingForData picks the encoding for the whole buffer; without one the bytes
// are read in the locale's 8-bit encoding.
QString decode_screen_text(const QByteArray& bytes) {
    const std::optional<QStringConverter::Encoding> bom = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(bom ? *bom : QStringConverter::System);
    return decoder(bytes);
}

QString with_line_ends(const QStringList& lines) {
    QString text;
    for (const QString& l : lines) text += l + QStringLiteral("\r\n");
    return text;
}

QByteArray encode_signal_file(const QString& clip) {
    return encode_lines({clip});
}

// Every trailing CR and LF is trimmed, not just the last pair, so {"a", "b", ""} gives "a\r\nb".
QString signal_location(const QStringList& lines) {
    QString text = with_line_ends(lines);
    while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
    return text;
}

// complete is judged on the raw bytes rather than the decoded text, which is why
// ends_with_line_end also accepts UTF-16 line ends; an empty file is never complete.
SignalFile decode_signal_file(const QByteArray& bytes) {
    SignalFile f;
    f.lines = split_text_lines(decode_screen_text(bytes));
    f.blank = is_blank(with_line_ends(f.lines));
    f.complete = ends_with_line_end(bytes);
    return f;
}

QByteArray encode_condition_file(const QList<DeskConditionLine>& desks) {
    QStringList lines;
    lines.reserve(desks.size());
    for (const DeskConditionLine& d : desks) lines << d.title + QLatin1Char('|') + condition_text(d.condition);
    return encode_lines(lines);
}

// Trace "A|-1\r\nB|0|x\r\nC": C is dropped as unterminated, A reads as Closed and B as Busy, and
// the text after B's second "|" is ignored. empty is set only when the decoded text has nothing at
// all, so a file holding just one unterminated line gives empty false with no desks.
ConditionFile decode_condition_file(const QByteArray& bytes) {
    ConditionFile f;
    const QString text = decode_screen_text(bytes);
    f.empty = text.isEmpty();
    if (f.empty) return f;
    f.lines = split_text_lines(text);
    // The file may be rewritten in place: a last line without its line end may be cut.
    if (!text.endsWith(u'\n') && !text.endsWith(u'\r') && !f.lines.isEmpty()) f.lines.removeLast();
    f.desks.reserve(f.lines.size());
    for (const QString& line : f.lines) {
        const qsizetype bar = line.indexOf(u'|');
        DeskConditionLine d;
        d.title = bar < 0 ? line : line.left(bar);
        QString state;
        if (bar >= 0) {
            const qsizetype next = line.indexOf(u'|', bar + 1);
            state = next < 0 ? line.mid(bar + 1) : line.mid(bar + 1, next - bar - 1);
        }
        d.condition = condition_of(state);
        f.desks.append(d);
    }
    return f;
}
