/*
 * Keeps a line-based settings file (UTF-8 with a byte order mark, CR LF line ends) and supplies
 * small text helpers. ini_value and ini_write_batch each take the sidecar lock, read the lines
 * (creating an empty file when it is missing), change them in memory with apply_key and rewrite
 * the whole file through write_lines. A read that finds its key returns without writing. Sections
 * and keys match with only A to Z folded, and values pass through ini_escape so that carriage
 * returns fit on one stored line.
 */
#include "vektools.h"

#include "errors.h"
#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Case folding for the letters A to Z only.
QString fold_ascii(QStringView s) {
    // Letters outside A to Z keep their case, so a Greek section or key name must match exactly.
    QString out(s.size(), Qt::Uninitialized);
    QChar* o = out.data();
    for (QChar c : s) *o++ = (c >= u'A' && c <= u'Z') ? QChar(c.unicode() + 32) : c;
    return out;
}

// The caller passes the prefix already folded; only the line's first characters are folded, so
// "[GENERAL] note" still matches "[general]".
bool starts_with_folded(const QString& line, const QString& foldedPrefix) {
    if (line.size() < foldedPrefix.size()) return false;
    return fold_ascii(QStringView(line).left(foldedPrefix.size())) == foldedPrefix;
}

// Holds an exclusive lock on "<file>.lock" from a call's read to its write, so concurrent
// calls of several processes on one file never lose a write.
class SidecarLock {
public:
    explicit SidecarLock(const QString& fileName) {
        const QByteArray path = QFile::encodeName(fileName + QStringLiteral(".lock"));
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return; // the folder is not writable: the write below reports it
        // flock is retried only when a signal interrupts it; the lock lasts until the destructor
        // closes the descriptor, and the lock file is left behind.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~SidecarLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// The UTF-8 byte order mark: every write puts it first, and read_text_lines drops it.
const QByteArray kBom("\xEF\xBB\xBF", 3);

void write_lines(const QString& fileName, const QStringList& lines) {
    QFileInfo info(fileName);
    if (info.exists() && !info.isWritable())
        throw FileError(QStringLiteral("Cannot write \"%1\": access denied").arg(fileName));
    QByteArray bytes = kBom;
    for (const QString& line : lines) {
        bytes += line.toUtf8();
        bytes += "\r\n";
    }
    // The file is replaced whole, keeping the old one's mode and, where allowed, owner.
    replace_file(fileName, bytes);
}

// One key on the lines in memory. Reading: true with the stored value in result when the key is
// present (nothing changes). Otherwise the key line is put in place (replacing its first line, or
// directly below the section header, or with a new section at the end) and false is returned.
bool apply_key(QStringList& lines, const QString& section, const QString& key, const QString& value,
               bool reading, QString* result) {
    const QString header = fold_ascii(QString(u'[' + section + u']'));
    // The "=" is part of the prefix, so "Key=" matches the key "key" but "keyx=" does not.
    const QString keyEq = fold_ascii(QString(key + u'='));
    bool found = false;
    qsizetype insertAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        // A line starting with "[" after the section closes it; insertAt then still points just
        // below the header, so a new key goes first in its section.
        if (found && line.startsWith(u'[')) break;
        if (!found && starts_with_folded(line, header)) {
            found = true;
            insertAt = i + 1;
            continue;
        }
        if (found && starts_with_folded(line, keyEq)) {
            if (reading) {
                *result = ini_escape(line.mid(keyEq.size()), 1);
                return true;
            }
            // Only the first matching line is replaced, in its place; any later line with the same
            // key stays.
            lines.removeAt(i);
            insertAt = i;
            break;
        }
    }
    // A read that misses also lands here, so the fallback passed as value is written into the
    // file.
    const QString keyLine = key + u'=' + ini_escape(value, 0);
    if (!found) {
        lines.append(u'[' + section + u']');
        lines.append(keyLine);
    } else {
        lines.insert(insertAt, keyLine);
    }
    return false;
}

QStringList read_settings_lines(const QString& fileName) {
    QFile file(fileName);
    // A missing file is first created holding only the byte order mark, so even a read creates it.
    if (!file.exists()) write_lines(fileName, {});
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Cannot open \"%1\": %2").arg(fileName, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(QStringLiteral("Cannot read \"%1\": %2").arg(fileName, file.errorString()));
    file.close();
    return read_text_lines(bytes);
}

} // namespace

QStringList read_text_lines(const QByteArray& raw) {
    QByteArray bytes = raw;
    if (bytes.startsWith(kBom)) bytes.remove(0, 3);
    return split_text_lines(QString::fromUtf8(bytes));
}

QStringList split_text_lines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            // A CR followed by LF ends one line, not two: "a\r\nb\n" gives ["a","b"], while
            // "a\n\nb" gives ["a","","b"].
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < n) lines.append(text.mid(start));
    return lines;
}

QString ini_value(const QString& fileName, const QString& section, const QString& key, const QString& value,
                  std::uint8_t mode) {
    SidecarLock lock(fileName);
    QStringList lines = read_settings_lines(fileName);
    // In mode 1 the result starts as the fallback; any mode other than 1 writes and returns an
    // empty string.
    QString result = mode == 1 ? value : QString();
    if (apply_key(lines, section, key, value, mode == 1, &result)) return result;
    write_lines(fileName, lines);
    return result;
}

void ini_write_batch(const QString& fileName, const QList<IniWrite>& writes) {
    SidecarLock lock(fileName);
    QStringList lines = read_settings_lines(fileName);
    for (const IniWrite& w : writes) apply_key(lines, w.section, w.key, w.value, false, nullptr);
    write_lines(fileName, lines);
}

QString ini_escape(const QString& text, int direction) {
    QString s = text;
    if (direction == 0) {
        // CR LF is replaced before the lone CR so the pair is not split, and the reverse order
        // below undoes it.
        s.replace(QStringLiteral("\r\n"), QStringLiteral("\\+"));
        s.replace(QStringLiteral("\r"), QStringLiteral("\\^"));
    } else if (direction == 1) {
        s.replace(QStringLiteral("\\^"), QStringLiteral("\r"));
        s.replace(QStringLiteral("\\+"), QStringLiteral("\r\n"));
    }
    return s;
}

QString make_blanks(int count) {
    return count > 0 ? QString(count, u' ') : QString();
}

bool is_blank(const QString& text) {
    // An empty string counts as blank, because make_blanks(0) is empty.
    return text == make_blanks(int(text.size()));
}

QString pad_number(std::int32_t number, std::uint8_t width, QChar fill) {
    const QString digits = QString::number(number);
    // Padding goes on the left: 7 with width 3 and fill '0' gives "007"; digits already at the
    // width or longer are returned whole.
    if (digits.size() >= width) return digits;
    return QString(width - digits.size(), fill) + digits;
}

QString text_between(const QString& text, const QString& startMark, const QString& endMark) {
    if (startMark.isEmpty() || endMark.isEmpty()) return {};
    // The end mark is searched only after the start mark: "a[b]c[d]" with "[" and "]" gives "b".
    const qsizetype s = text.indexOf(startMark, 0, Qt::CaseSensitive);
    if (s < 0) return {};
    const qsizetype from = s + startMark.size();
    const qsizetype e = text.indexOf(endMark, from, Qt::CaseSensitive);
    if (e < 0) return {};
    return text.mid(from, e - from);
}

// Fields count from 1. For "a;b;c" with ';', index 2 returns "b" at the second separator, index 3
// returns the trailing "c" after the loop, and index 4 returns empty.
QString get_field(const QString& text, std::uint8_t index, QChar separator) {
    int counter = 1;
    QString field;
    for (QChar c : text) {
        if (c != separator) {
            field += c;
            continue;
        }
        if (counter == index) return field;
        ++counter;
        field.clear();
    }
    return index > counter ? QString() : field;
}

bool ini_bool(const QString& text, bool fallback) {
    const QString t = text.trimmed();
    bool ok = false;
    const long long n = t.toLongLong(&ok);
    // Any whole number decides first, so "-1" is true and "0" false; "TRUE" is true, and "yes"
    // gives the fallback.
    if (ok) return n != 0;
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
    return fallback;
}

int ini_int(const QString& text, int fallback) {
    bool ok = false;
    // Spaces around the number are trimmed, so " 12 " gives 12, while "1.5" gives the fallback.
    const int n = text.trimmed().toInt(&ok);
    return ok ? n : fallback;
}
