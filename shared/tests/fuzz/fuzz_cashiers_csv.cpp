// libFuzzer target for cashiers.csv: any bytes decode to an editor text that encodes and decodes back
// to itself, and the lamp-row reader takes any bytes.
#include "cashiers_csv.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = cashiers_csv_decode(bytes);
    const QByteArray saved = cashiers_csv_encode(text);
    if (!saved.startsWith("\xEF\xBB\xBF") || cashiers_csv_decode(saved) != text) {
        std::fprintf(stderr, "decode, encode, decode does not give the first decoded text\n");
        std::abort();
    }
    if (text.contains(u'\r')) std::abort(); // the editor text holds only "\n" breaks
    const QList<QStringList> rows = cashiers_csv_rows(bytes);
    for (const QStringList& fields : rows)
        if (fields.isEmpty()) std::abort(); // a line always has one field at least
    cashiers_csv_rows(saved);
    return 0;
}
