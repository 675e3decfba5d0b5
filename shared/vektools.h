// Settings file and small text routines shared by every program.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// Reads (mode 1) or writes (mode 0) one key of a UTF-8 settings file; see vektools.cpp.
// Raises FileError when the file cannot be created, read or written.
QString ini_value(const QString& fileName, const QString& section, const QString& key, const QString& value,
                  std::uint8_t mode);
// The two modes by name: the key's value, or fallback written back when the key is missing; and one
// key set to value.
inline QString ini_read(const QString& fileName, const QString& section, const QString& key,
                        const QString& fallback) {
    return ini_value(fileName, section, key, fallback, 1);
}
inline void ini_write(const QString& fileName, const QString& section, const QString& key, const QString& value) {
    ini_value(fileName, section, key, value, 0);
}

// One write of a batch.
struct IniWrite {
    QString section;
    QString key;
    QString value;
};
// The writes applied in order as by ini_value in write mode, then the file rewritten once, under the
// same lock: the bytes equal those of the single writes, and a failure leaves the file as it was.
void ini_write_batch(const QString& fileName, const QList<IniWrite>& writes);

// direction 0 escapes CR LF as "\+" and a lone CR as "\^"; 1 reverses it; anything else returns the text.
QString ini_escape(const QString& text, int direction);

QString make_blanks(int count);
bool is_blank(const QString& text);
QString pad_number(std::int32_t number, std::uint8_t width, QChar fill);
QString text_between(const QString& text, const QString& startMark, const QString& endMark);
QString get_field(const QString& text, std::uint8_t index, QChar separator);

// Settings booleans: a whole number (0 false, anything else true) or the word True/False in any case.
bool ini_bool(const QString& text, bool fallback = false);
// Whole number of a settings value; fallback when it holds none.
int ini_int(const QString& text, int fallback = 0);

// Settings-file text: lines split at CR LF, CR or LF, a leading byte order mark skipped.
QStringList read_text_lines(const QByteArray& bytes);
// Lines of a text split at CR LF, CR or LF; a final line end adds no line.
QStringList split_text_lines(const QString& text);
