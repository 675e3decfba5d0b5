// What the queue engine needs from the data module: its statements as typed calls, the positions and HTTP.
#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

// One row of the positions dataset, as the desk building walks it.
struct PositionRow {
    int aa = 0;
    QString title;
    int active = 0;
    QString controls;
    int camera = 0;
    int delay = 0;
    std::array<QString, 5> video;
};

// The row the queue query finds, with the desk's clips looked up by "position".
struct QueueEntry {
    int aa = 0;
    int position = 0;
    std::optional<int> order_id;
    int index_ = 0;
    int manual = 0;
    std::array<QString, 5> vid;
};

// The database connection as the service watches it.
struct LinkWatch {
    enum State { Up, Down, Back } state = Up; // Back: attached again, once
    QString reason;      // Down: what took the connection; Back: a start step that failed after it
    bool opened = false; // Back: the positions were opened only now
    QString database;    // Back: the database attached, as [DB] path names it
};

// Every statement the engine and the service run is one typed call here; none takes SQL text.
class EngineData {
public:
    virtual ~EngineData();

    // The call queue. Each raises on failure.
    virtual void append_queue(int position, int index, int manual) = 0; // "aa" from the database, "order_id" NULL
    // The next call not announced in this round (manual calls first, then by arrival), with the
    // desk's clips looked up by "position"; none when every call is announced.
    virtual std::optional<QueueEntry> next_call() = 0;
    virtual void set_queue_order_id(int aa, int orderId) = 0;
    virtual long long announced_calls() = 0;  // calls with "order_id" = 1
    virtual void mark_all_announced() = 0;    // every call's "order_id" = 1
    virtual void clear_announced() = 0;       // every call's "order_id" NULL: a new round
    // The calls of one desk; customerIn: the customer has arrived at the desk.
    virtual void delete_desk_calls(int index, bool customerIn = false) = 0;
    virtual void delete_calls_outside(int deskCount) = 0; // index outside 0 ... deskCount - 1
    virtual bool desk_has_calls(int index) = 0;
    virtual void clear_queue() = 0;
    // A row of "stats" created now; no position for an event of no desk.
    virtual void record_stat(const std::optional<int>& position, int action) = 0;
    // A desk of the positions has a module address ("controls").
    virtual bool has_module_desks() = 0;
    // The positions dataset in the order it holds its rows.
    virtual std::vector<PositionRow> positions() = 0;
    // HTTP POST with an empty body; the reply as text, empty on any failure. May run on any thread.
    virtual QString GetURLAsString2(const QString& url) = 0;
    // The same, given up (empty text) as soon as cancel becomes true; error tells why the module did
    // not answer (left empty when it answered). This base waits for the request and cannot tell why.
    virtual QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error);

    // The web command row ("actions" row "aa" = 100): its "title", none when the row is missing.
    // Raises on failure. This base holds no row.
    virtual std::optional<QString> read_command();
    // Appends "*" to the title when it still holds exactly title; false when it no longer does (or the
    // row is gone). Raises on failure (DbConflictError when another writer holds the row). This base
    // holds no row.
    virtual bool mark_command(const QString& title);
    // Writes Tillmaster's own state (e.g. "auto started*") into the row. Raises on failure. This base
    // holds no row: nothing is written.
    virtual void write_command(const QString& title);
    // Writes Tillmaster's state only over what the row held when last read or written (over), or,
    // without over, only while the row holds no command: a command written meanwhile stays for the
    // next poll. False when the row holds something else or is missing. Raises on failure. This base
    // holds no row: it writes through write_command.
    virtual bool write_state(const QString& title, const std::optional<QString>& over);

    // One step of the watch on the connection, never blocking; a lost connection is attached again
    // meanwhile, one attempt at a time, every few seconds. This base holds no connection: Up.
    virtual LinkWatch watch_link(std::int64_t nowMs);
    // The connection is lost (or was never made): statements fail at once. This base: false.
    virtual bool link_down();
};
