/*
 * Serves the engine's data calls from Tdbs. Queue statements go straight to Tdbs::statements, the
 * command row to genquerycom, HTTP to the HttpPost member, and the link watch is turned from
 * Tdbs::LinkState into LinkWatch. Two methods do more. next_call joins the queue row with the
 * desk's clips from the positions held in memory. positions copies every row of that dataset into
 * plain PositionRow values.
 */
#include "dbs_engine_data.h"

#include "errors.h"

void DbsEngineData::append_queue(int position, int index, int manual) {
    dbs_.statements.append_call(position, index, manual);
}

std::optional<QueueEntry> DbsEngineData::next_call() {
    const std::optional<QueueRow> row = dbs_.statements.next_call();
    if (!row) return std::nullopt;
    QueueEntry e;
    e.aa = row->aa;
    e.position = row->position;
    e.order_id = row->order_id;
    e.index_ = row->index_;
    e.manual = row->manual;
    // The desk's clips from the positions in memory; none for a desk no longer there.
    const PositionsDataset& p = dbs_.positions;
    // find_aa runs only on an open dataset. When the dataset is closed, or the desk is not found,
    // all five clips stay empty.
    const int at = p.isOpen() ? p.find_aa(row->position) : -1;
    if (at >= 0)
        for (int n = 1; n <= 5; ++n) e.vid[n - 1] = p.text(at, QStringLiteral("video%1").arg(n));
    return e;
}

void DbsEngineData::set_queue_order_id(int aa, int orderId) {
    dbs_.statements.set_order_id(aa, orderId);
}

long long DbsEngineData::announced_calls() {
    return dbs_.statements.announced_calls();
}

void DbsEngineData::mark_all_announced() {
    dbs_.statements.mark_all_announced();
}

void DbsEngineData::clear_announced() {
    dbs_.statements.clear_announced();
}

void DbsEngineData::delete_desk_calls(int index, bool customerIn) {
    dbs_.statements.delete_desk_calls(index, customerIn);
}

void DbsEngineData::delete_calls_outside(int deskCount) {
    dbs_.statements.delete_calls_outside(deskCount);
}

bool DbsEngineData::desk_has_calls(int index) {
    return dbs_.statements.desk_has_calls(index);
}

void DbsEngineData::clear_queue() {
    dbs_.statements.clear_queue();
}

void DbsEngineData::record_stat(const std::optional<int>& position, int action) {
    dbs_.statements.record_stat(position, action);
}

bool DbsEngineData::has_module_desks() {
    return dbs_.statements.has_module_desks();
}

std::vector<PositionRow> DbsEngineData::positions() {
    std::vector<PositionRow> rows;
    const PositionsDataset& p = dbs_.positions;
    // This message is raised only when the dataset is closed because the link is down. In every
    // other case RecordCount's own checks apply.
    if (!p.isOpen() && dbs_.link_down())
        throw VekError(QStringLiteral("The database is not connected: the desks cannot be read"));
    // Rows come in memory order and include unsaved additions. Their "aa" is still NULL, so
    // integer gives its fallback 0 for them.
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
    return HTTPpost.GetURLAsString2(url);
}

QString DbsEngineData::post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) {
    // cancel is passed by pointer, so the transfer is aborted once cancel is set. After a
    // cancellation error is left untouched.
    return HTTPpost.GetURLAsString2(url, &cancel, &error);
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
    // The Down and Back states map one to one. Every other state becomes Up.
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
