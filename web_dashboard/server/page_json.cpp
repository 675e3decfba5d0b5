/*
 * Turns a Twebmain's fields and a list of StatsRow into QJsonObject and QJsonArray values, keeping
 * no state of its own.
 */
#include "server/page_json.h"

namespace {

QJsonObject button_json(const PageButton& b) {
    return QJsonObject{{"visible", b.visible}, {"enabled", b.enabled}};
}

// A null variant becomes JSON null, so an empty cell stays distinct from a zero.
QJsonValue number_json(const QVariant& v) {
    return v.isNull() ? QJsonValue() : QJsonValue(v.toDouble());
}

} // namespace

QJsonObject state_json(const Twebmain& p) {
    QJsonObject buttons{{"button_stopped", button_json(p.button_stopped)},
                        {"button_started", button_json(p.button_started)},
                        {"button_manual", button_json(p.button_manual)},
                        {"button_auto", button_json(p.button_auto)}};
    QJsonObject range{{"from_", p.from_}, {"from_time", p.from_time}, {"to_", p.to_}, {"to_time", p.to_time}};
    return QJsonObject{{"logged_in", p.logged_in}, {"login_hide", p.login_hide}, {"buttons", buttons},
                       {"range", range},           {"weblink", p.logo_link()}, {"hub_message", p.hub_message()}};
}

QJsonArray rows_json(const QList<StatsRow>& rows) {
    QJsonArray out;
    for (const StatsRow& r : rows) {
        QJsonValue date;
        if (!r.visit_date.isNull()) {
            const QDateTime dt = r.visit_date.toDateTime();
            // A value at exactly midnight shows the day alone; any other time adds hours, minutes
            // and seconds.
            date = dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("dd/MM/yyyy"))
                                            : dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        }
        // Each row is a positional array rather than an object, and a null visit_date or position
        // stays null.
        out.append(QJsonArray{date, r.position.isNull() ? QJsonValue() : QJsonValue(r.position.toString()),
                              number_json(r.total_cust), number_json(r.total_min), number_json(r.average_visit)});
    }
    return out;
}
