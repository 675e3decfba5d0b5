#include "dbs_engine_data.h"

#include "errors.h"

void DbsEngineData::exec(const QString& sql) {
    dbs_.genquery.exec(sql);
}

long long DbsEngineData::select_number(const QString& sql) {
    const QueryResult r = dbs_.genquery.exec(sql);
    if (r.rows.isEmpty() || r.rows.first().isEmpty()) return 0;
    return r.rows.first().first().toLongLong();
}

std::optional<QueueEntry> DbsEngineData::open_queue(const QString& sql) {
    if (!dbs_.queue.Open(sql)) return std::nullopt;
    QueueEntry e;
    e.aa = dbs_.queue.integer(QStringLiteral("aa"));
    e.position = dbs_.queue.integer(QStringLiteral("position"));
    const QVariant order = dbs_.queue.value(QStringLiteral("order_id"));
    if (!order.isNull()) e.order_id = order.toInt();
    e.index_ = dbs_.queue.integer(QStringLiteral("index_"), -1);
    e.manual = dbs_.queue.integer(QStringLiteral("manual"));
    for (int n = 1; n <= 5; ++n) e.vid[n - 1] = dbs_.queue.vid(n);
    return e;
}

void DbsEngineData::set_queue_order_id(int aa, int orderId) {
    if (dbs_.queue.isEmpty() || dbs_.queue.integer(QStringLiteral("aa"), -1) != aa)
        throw VekError(QStringLiteral("The queue row %1 is not the current one").arg(aa));
    dbs_.queue.set_order_id(orderId);
}

void DbsEngineData::append_queue(int position, int index, int manual) {
    dbs_.queue.append_call(position, index, manual);
}

std::vector<PositionRow> DbsEngineData::positions() {
    std::vector<PositionRow> rows;
    const PositionsDataset& p = dbs_.positions;
    if (!p.isOpen() && dbs_.link_down())
        throw VekError(QStringLiteral("The database is not connected: the desks cannot be read"));
    const int n = p.RecordCount();
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        PositionRow r;
        r.aa = p.integer(i, QStringLiteral("aa"));
        r.title = p.text(i, QStringLiteral("title"));
        r.active = p.integer(i, QStringLiteral("active"));
        r.controls = p.text(i, QStringLiteral("controls"));
        r.camera = p.integer(i, QStringLiteral("camera"));
        r.delay = p.integer(i, QStringLiteral("delay"));
        for (int k = 0; k < 5; ++k) r.video[k] = p.text(i, QStringLiteral("video%1").arg(k + 1));
        rows.push_back(r);
    }
    return rows;
}

QString DbsEngineData::GetURLAsString2(const QString& url) {
    return dbs_.HTTPpost.GetURLAsString2(url);
}

QString DbsEngineData::post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) {
    return dbs_.HTTPpost.GetURLAsString2(url, &cancel, &error);
}

bool DbsEngineData::has_rows(const QString& sql) {
    return !dbs_.genquery.exec(sql).rows.isEmpty();
}

std::optional<QString> DbsEngineData::read_command() {
    return dbs_.genquerycom.read();
}

bool DbsEngineData::mark_command(const QString& title) {
    // Only the title read is marked: a command written meanwhile stays unread for the next poll.
    return dbs_.genquerycom.mark_taken(title);
}

void DbsEngineData::write_command(const QString& title) {
    dbs_.genquerycom.write(title);
}

bool DbsEngineData::write_state(const QString& title, const std::optional<QString>& over) {
    return dbs_.genquerycom.write_over(title, over);
}

LinkWatch DbsEngineData::watch_link(std::int64_t nowMs) {
    const Tdbs::LinkState s = dbs_.watch_link(nowMs);
    LinkWatch w;
    w.state = s.state == Tdbs::LinkState::Down   ? LinkWatch::Down
              : s.state == Tdbs::LinkState::Back ? LinkWatch::Back
                                                 : LinkWatch::Up;
    w.reason = s.reason;
    w.opened = s.opened;
    w.database = s.database;
    return w;
}

bool DbsEngineData::link_down() {
    return dbs_.link_down();
}
