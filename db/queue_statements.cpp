/*
 * Runs the queue, statistics and desk statements through the connection's GenQuery, one statement
 * per call, so each is committed on its own. Some statements bind their values as parameters;
 * others write the integers into the text with num. The queue's "order_id" marks the rounds: NULL
 * means a call is pending and 1 means it was announced. next_call picks a pending call,
 * set_order_id marks it, and mark_all_announced and clear_announced set every row at once.
 */
#include "queue_statements.h"

namespace {

QString num(int n) {
    return QString::number(n);
}

} // namespace

void QueueStatements::append_call(int position, int index_, int manual) {
    db_.genquery.exec(QStringLiteral("insert into \"queue\" (\"position\",\"index_\",\"manual\") values (:position, "
                                     ":index_, :manual)"),
                      {position, index_, manual});
}

std::optional<QueueRow> QueueStatements::next_call() {
    const QueryResult r = db_.genquery.exec(
        QStringLiteral("select first 1 \"aa\",\"position\",\"order_id\",\"index_\",\"manual\" "
                       "from \"queue\" where \"order_id\" is null order by \"manual\" desc, "
                       "\"aa\" asc"));
    // No pending call gives nullopt rather than a row of defaults.
    if (r.isEmpty()) return std::nullopt;
    // Reads an integer column of the single row. A NULL, or a value that does not convert, gives
    // the fallback: a NULL "index_" gives -1.
    auto integer = [&](const char* field, int fallback) {
        const QVariant v = r.value(0, QString::fromLatin1(field));
        bool ok = false;
        const int n = v.toInt(&ok);
        return v.isNull() || !ok ? fallback : n;
    };
    QueueRow row;
    row.aa = integer("aa", 0);
    row.position = integer("position", 0);
    const QVariant order = r.value(0, QStringLiteral("order_id"));
    // The where clause selects only rows whose "order_id" is NULL, so order_id normally stays
    // empty here.
    if (!order.isNull()) row.order_id = order.toInt();
    row.index_ = integer("index_", -1);
    row.manual = integer("manual", 0);
    return row;
}

void QueueStatements::set_order_id(int aa, const std::optional<int>& orderId) {
    // A nullopt orderId binds a null QVariant, which writes SQL NULL and makes the call pending
    // again.
    db_.genquery.exec(QStringLiteral("update \"queue\" set \"order_id\"=:order_id where \"aa\"=:aa"),
                      {orderId ? QVariant(*orderId) : QVariant(), aa});
}

long long QueueStatements::announced_calls() {
    const QueryResult r =
        db_.genquery.exec(QStringLiteral("select count(\"aa\") coun from \"queue\" where \"order_id\"=1"));
    // An empty result, or a row without a cell, counts as zero. The count is read with toLongLong
    // because it may be 64-bit.
    if (r.rows.isEmpty() || r.rows.first().isEmpty()) return 0;
    return r.rows.first().first().toLongLong();
}

void QueueStatements::mark_all_announced() {
    db_.genquery.exec(QStringLiteral("update \"queue\" set \"order_id\"=1"));
}

void QueueStatements::clear_announced() {
    db_.genquery.exec(QStringLiteral("update \"queue\" set \"order_id\"=null"));
}

void QueueStatements::delete_desk_calls(int index_, bool customerIn) {
    const QString statement = QStringLiteral("delete from \"queue\" where \"index_\"=") + num(index_);
    // With customerIn, the delete is preceded by a "-- CUST IN" comment line that carries the desk
    // number and ends in CR.
    db_.genquery.exec(customerIn ? QStringLiteral("-- CUST IN") + num(index_) + QStringLiteral("\r") + statement
                                 : statement);
}

void QueueStatements::delete_calls_outside(int deskCount) {
    // Keeps only desks 0 to deskCount - 1. With deskCount 3, rows with index_ 0, 1 and 2 stay, and
    // rows with -1 or 3 go.
    db_.genquery.exec(QStringLiteral("delete from \"queue\" where \"index_\"<0 or \"index_\">=") + num(deskCount));
}

bool QueueStatements::desk_has_calls(int index_) {
    // Only whether the result has any row is used, not the rows themselves.
    return !db_.genquery.exec(QStringLiteral("select \"aa\" from \"queue\" where \"index_\"=") + num(index_))
                .rows.isEmpty();
}

void QueueStatements::clear_queue() {
    db_.genquery.exec(QStringLiteral("delete from \"queue\""));
}

void QueueStatements::record_stat(const std::optional<int>& position, int action) {
    // Without a position, "position" is written as NULL. "aa" is NULL in both statements, and
    // 'now' has the server stamp "created".
    if (!position) {
        db_.genquery.exec(QStringLiteral("INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES "
                                         "(NULL, 'now',NULL,") +
                          num(action) + QStringLiteral(")"));
        return;
    }
    db_.genquery.exec(
        QStringLiteral("INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES (NULL,'now',") +
        num(*position) + QStringLiteral(",") + num(action) + QStringLiteral(")"));
}

bool QueueStatements::has_module_desks() {
    // A NULL "controls" does not match, because <> with NULL is not true. Only the emptiness of
    // the result counts.
    return !db_.genquery.exec(QStringLiteral("select * from \"positions\" where \"controls\" <> ''")).rows.isEmpty();
}
