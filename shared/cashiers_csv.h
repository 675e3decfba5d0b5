// cashiers.csv: the lamp layout of the customer screens. UTF-8 with a byte order mark as written;
// one row of lamps per line, fields separated by "|", a blank field a spacer.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The file's bytes for an editor text: EF BB BF, then the text with each line break (CR LF, lone CR,
// lone LF) written as CR LF. Nothing else is added or trimmed.
QByteArray cashiers_csv_encode(const QString& text);
// The editor text of the file's bytes: UTF-8 (invalid bytes as U+FFFD), one leading byte order mark
// skipped, each CR LF, lone CR or lone LF one "\n" (a final one kept).
QString cashiers_csv_decode(const QByteArray& bytes);
// The lamp rows: the lines (a final break adds no line, empty lines count), each split at "|".
QList<QStringList> cashiers_csv_rows(const QByteArray& bytes);

// File forms of the above. Both raise FileError naming the file when it cannot be read or written;
// the write replaces the file whole (a temporary file renamed over it).
QString cashiers_csv_load(const QString& path);
void cashiers_csv_save(const QString& path, const QString& text);
