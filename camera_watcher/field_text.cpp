/*
 * Converts settings-field text to numbers and back, and routes log lines through a sink that can
 * be replaced. The default sink writes each line to stderr, with the desk held by
 * lookwell_log_desk added to the prefix when that desk is set.
 */
#include "field_text.h"

#include <QLocale>
#include <cmath>
#include <cstdio>

bool read_number(const QString& text, double& out) {
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    out = v;
    return true;
}

QString number_text(double v) {
    QString s = QString::number(v, 'g', 15);
    const QChar sep = QLocale().decimalPoint().at(0);
    if (sep != QLatin1Char('.')) s.replace(QLatin1Char('.'), sep);
    return s;
}

QString bool_text(bool on) {
    return on ? QStringLiteral("-1") : QStringLiteral("0");
}

std::function<void(const QString&)>& lookwell_log_sink() {
    static std::function<void(const QString&)> sink = [](const QString& text) {
        const QString desk = lookwell_log_desk();
        const QString prefix = desk.isEmpty() ? QStringLiteral("lookwell") : QStringLiteral("lookwell (%1)").arg(desk);
        std::fprintf(stderr, "%s: %s\n", prefix.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    };
    return sink;
}

QString& lookwell_log_desk() {
    static QString desk;
    return desk;
}
