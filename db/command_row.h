// The web command row, "title" of "actions" row "aa" = 100: Skyrail writes commands into it,
// Tillmaster marks them taken and writes its state.
#pragma once

#include <QString>
#include <optional>

struct DbConnection;

// Each write runs in a transaction of its own that waits at most 3 seconds for the row when another
// transaction holds it, then fails with DbConflictError.
class CommandRow {
public:
    // select first 1 "title" from "actions" where "aa"=100; nullopt when the row is missing.
    std::optional<QString> read();
    // The same read for a caller that repeats it every few seconds: the statement stays prepared in a
    // read-only read-committed transaction of its own (it sees every committed write and holds the
    // table "actions" in use while the connection lasts). After a failure it is prepared anew.
    std::optional<QString> poll();
    // Appends "*" to whatever the row holds.
    void mark_taken();
    // Appends "*" only while the row still holds exactly title; false when it holds something else
    // (a command written since it was read) or is missing.
    bool mark_taken(const QString& title);
    // Writes a title (for example "auto started*").
    void write(const QString& title);
    // Writes a title only while the row still holds exactly expected, or, without expected, only
    // while it holds no command (a title that is not blank and has no "*"). False when it holds
    // something else (a command written since it was read) or is missing.
    bool write_over(const QString& title, const std::optional<QString>& expected);

private:
    friend class Database;
    DbConnection* db_ = nullptr;
};
