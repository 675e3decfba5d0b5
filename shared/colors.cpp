/*
 * Converts colour values between their stored form, QColor and the settings' text forms, in both
 * directions. System colours are resolved through the application palette by their low byte.
 */
#include "colors.h"

#include <QGuiApplication>
#include <QPalette>

#include "errors.h"

namespace {
QColor system_colour(int index) {
    const QPalette pal = QGuiApplication::palette();
    switch (index) {
    case 0x0F: return pal.color(QPalette::Button);          // button face
    case 0x0D: return pal.color(QPalette::Highlight);       // highlight
    case 0x0E: return pal.color(QPalette::HighlightedText); // highlighted text
    case 0x12: return pal.color(QPalette::ButtonText);      // button text
    case 0x05: return pal.color(QPalette::Base);            // window background
    case 0x08: return pal.color(QPalette::Text);            // window text
    case 0x10: return pal.color(QPalette::Dark);            // button shadow
    case 0x14: return pal.color(QPalette::Light);           // button highlight
    // Indexes not listed fall back to the palette's window colour.
    default: return pal.color(QPalette::Window);
    }
}
} // namespace

QColor to_qcolor(TColor c) {
    if (c == clNone) return QColor(Qt::transparent);
    if (is_system_colour(c)) return system_colour(int(c & 0xFF));
    // The low byte is red: $36E328 gives red 0x28, green 0xE3, blue 0x36.
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

TColor from_qcolor(const QColor& c) {
    // The top byte stays zero, so this never yields clNone or a system colour.
    return TColor(c.red()) | (TColor(c.green()) << 8) | (TColor(c.blue()) << 16);
}

TColor colour_from_text(const QString& text) {
    bool ok = false;
    qint64 v = 0;
    if (text.startsWith(u'$')) {
        const QString digits = text.mid(1);
        bool plain = !digits.isEmpty() && digits.size() <= 8;
        for (QChar ch : digits) plain = plain && ch.isLetterOrNumber() && ch.unicode() < 128;
        // At most eight hex digits keep the value within 32 bits; toLongLong rejects letters
        // beyond F.
        if (plain) v = digits.toLongLong(&ok, 16);
    } else {
        bool plain = !text.isEmpty();
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar ch = text.at(i);
            plain = plain && ((ch >= u'0' && ch <= u'9') || (i == 0 && ch == u'-' && text.size() > 1));
        }
        if (plain) v = text.toLongLong(&ok, 10);
        // Negative text wraps in the cast below, so "-16777201" reads back as clBtnFace and
        // colour_to_text's output round-trips.
        ok = ok && v >= INT32_MIN && v <= qint64(UINT32_MAX);
    }
    if (!ok) throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return TColor(std::uint32_t(v));
}

// Values with the top bit set print negative: clBtnFace gives "-16777201".
QString colour_to_text(TColor c) { return QString::number(std::int32_t(c)); }

QString colour_to_hex_text(TColor c) {
    // Six digits is only a minimum; clNone gives "$1FFFFFFF".
    return QLatin1Char('$') + QStringLiteral("%1").arg(c, 6, 16, QLatin1Char('0')).toUpper();
}
