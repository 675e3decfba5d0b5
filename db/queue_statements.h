// Tillmaster's statements on the call queue, the statistics and the desks with a module: one typed
// call per statement, each committed at once. Failures raise as GenQuery's do.
#pragma once

#include "database.h"

#include <optional>

// A row of "queue".
struct QueueRow {
    int aa = 0;
    int position = 0;
    std::optional<int> order_id;
    int index_ = -1;
    int manual = 0;
};

class QueueStatements {
public:
    explicit QueueStatements(Database& db) : db_(db) {}

    // A call of a desk: "aa" from the database, "order_id" NULL.
    void append_call(int position, int index_, int manual);
    // The next call not yet announced in this round: manual calls first, then in order of arrival.
    std::optional<QueueRow> next_call();
    // Marks one call announced in this round ("order_id" = orderId).
    void set_order_id(int aa, const std::optional<int>& orderId);
    // The calls announced in this round.
    long long announced_calls();
    // Every call counts as announced, or none does (a new round).
    void mark_all_announced();
    void clear_announced();
    // The calls of one desk; customerIn marks the statement as the arrival at the desk.
    void delete_desk_calls(int index_, bool customerIn = false);
    // The calls of desks that are no longer there (index_ outside 0 ... deskCount - 1).
    void delete_calls_outside(int deskCount);
    bool desk_has_calls(int index_);
    void clear_queue();
    // A row of "stats" created now; no position for an event of no desk.
    void record_stat(const std::optional<int>& position, int action);
    // A desk with a module address ("controls" not empty).
    bool has_module_desks();

private:
    Database& db_;
};
