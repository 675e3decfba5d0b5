// What the queue engine needs from the data module: statements, the queue query, the positions and HTTP.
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

class EngineData {
public:
    virtual ~EngineData();

    // Runs one statement (the shared statement query); raises on failure.
    virtual void exec(const QString& sql) = 0;
    // Runs a select whose first column is a whole number and returns it (0 without rows); raises on failure.
    virtual long long select_number(const QString& sql) = 0;
    // Opens the queue query with the given statement; the first row with its clips, or none.
    virtual std::optional<QueueEntry> open_queue(const QString& sql) = 0;
    // Sets "order_id" of the queue row last found by open_queue.
    virtual void set_queue_order_id(int aa, int orderId) = 0;
    // Appends a row to "queue" ("aa" from the database, "order_id" NULL).
    virtual void append_queue(int position, int index, int manual) = 0;
    // The positions dataset in the order it holds its rows.
    virtual std::vector<PositionRow> positions() = 0;
    // HTTP POST with an empty body; the reply as text, empty on any failure. May run on any thread.
    virtual QString GetURLAsString2(const QString& url) = 0;
    // The same, given up (empty text) as soon as cancel becomes true; error tells why the module did
    // not answer (left empty when it answered). This base waits for the request and cannot tell why.
    virtual QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error);
    // Runs a select; true when it returns at least one row. Raises on failure.
    virtual bool has_rows(const QString& sql);

    // The web command row ("actions" row "aa" = 100): its "title", none when the row is missing.
    // Raises on failure. This base holds no row.
    virtual std::optional<QString> read_command();
    // Appends "*" to the title when it still holds exactly title; false when it no longer does (or the
    // row is gone). Raises on failure. This base holds no row.
    virtual bool mark_command(const QString& title);
    // Writes Tillmaster's own state (e.g. "auto started*") into the row. Raises on failure. This base
    // runs the update through exec.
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
