/*
 * Reads and writes the cashiers.csv text. Encoding adds a UTF-8 byte order mark and writes line
 * breaks as CR LF, while decoding strips one mark and turns every break into one newline.
 * cashiers_csv_rows splits the lines into fields, and load and save wrap decoding and encoding
 * with file access that raises FileError.
 */
#include "cashiers_csv.h"

#include "errors.h"
#include "safefile.h"
#include "vektools.h"

#include <QFile>
#include <QStringDecoder>

namespace {
const QByteArray kBom("\xEF\xBB\xBF", 3);
}

QByteArray cashiers_csv_encode(const QString& text) {
    QString out;
    // A sixteenth extra is reserved for lone CR or LF breaks that grow to two characters.
    out.reserve(text.size() + text.size() / 16);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            out += QLatin1String("\r\n");
            // A CR directly followed by LF is one break, so the LF is skipped; a lone CR or LF
            // still gives one CR LF.
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
        } else {
            out += c;
        }
    }
    return kBom + out.toUtf8();
}

QString cashiers_csv_decode(const QByteArray& raw) {
    // Only one mark is the file's; a second one is text.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = utf8(raw.startsWith(kBom) ? raw.mid(3) : raw);
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            out += u'\n';
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

QList<QStringList> cashiers_csv_rows(const QByteArray& bytes) {
    QList<QStringList> rows;
    const QStringList lines = read_text_lines(bytes);
    rows.reserve(lines.size());
    // Split keeps empty parts, so "a||b" gives three fields with a blank spacer between, and an
    // empty line gives one blank field.
    for (const QString& line : lines) rows.append(line.split(u'|'));
    return rows;
}

QString cashiers_csv_load(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
    const QByteArray bytes = f.readAll();
    // A read error after opening is reported rather than decoding what was read.
    if (f.error() != QFileDevice::NoError)
        throw FileError(QStringLiteral("Cannot read file \"%1\". %2").arg(path, f.errorString()));
    return cashiers_csv_decode(bytes);
}

void cashiers_csv_save(const QString& path, const QString& text) {
    QString why;
    if (!try_replace_file(path, cashiers_csv_encode(text), &why))
        throw FileError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, why));
}
