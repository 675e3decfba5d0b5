// Tillmaster's data module: the program folder, the one database connection (the database library's
// Database), the desks dataset, the call queue, the shared statement and the web command row.
//
// Values are as the database library gives them (database.h). Every member raises VekError with a
// clear message on failure, and when the connection is not open; DbLinkError once the connection is
// lost, until a new attachment is in place (Tdbs::watch_link). All database work belongs to the main
// thread.
#pragma once

#include "database.h"
#include "db_errors.h"
#include "db_settings.h"
#include "queue_statements.h"
#include "reattach.h"
#include "stats_views.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <optional>

// Table "positions" held in memory, all rows in "aa" order, with cached updates: Append, setValue and
// Delete change only the memory until ApplyUpdates writes them in one transaction and re-reads the
// table (added rows keep their place at the end until then and have a null "aa").
class PositionsDataset {
public:
    // aa, title, active, controls, camera, delay, video1 ... video5 (the columns of the table).
    static const QStringList& fieldNames();
    // The grid's titles: "ID", "Title", "Active", "Controller IP", "Camera", "Delay",
    // "Video file - Screen 1" ...; also "Active" and "Camera" for the lookups active_ and camera_.
    static QString displayLabel(const QString& field);
    // The choices of the lookups active_ and camera_: 1 "Yes", 0 "No".
    static const QList<QPair<int, QString>>& answer_yesno();
    // Longest text of a text field (50 for title, 255 for controls and the videos), 0 for others.
    static int fieldSize(const QString& field);

    bool isOpen() const { return open_; }
    // Rows in memory, unsaved additions included and deletions left out.
    int RecordCount() const;

    // Field access by name (case-insensitive). The lookup fields active_ and camera_ give "Yes" for 1,
    // "No" for 0 and "" otherwise; setting them takes "Yes" or "No" (or "" for NULL).
    QVariant value(int row, const QString& field) const;
    QString text(int row, const QString& field) const;                  // "" for NULL
    int integer(int row, const QString& field, int fallback = 0) const; // fallback for NULL or no number
    // Validates like the grid's fields: text no longer than its size, delay 1 to 60, aa read-only.
    void setValue(int row, const QString& field, const QVariant& value);

    int Append();         // a new empty row at the end; returns its index
    void Delete(int row); // a row never applied is just dropped
    bool UpdatesPending() const;
    void ApplyUpdates();  // deletions, changes, additions in one transaction, then re-read
    void CancelUpdates(); // back to the rows last read
    void Refresh();       // re-read from the database; unapplied changes are dropped
    // Row index of the row with this "aa", -1 when none.
    int find_aa(int aa) const;

private:
    friend class Tdbs;
    enum class RowState { Unchanged, Modified, Inserted };
    struct Row {
        QVariantList values;
        RowState state = RowState::Unchanged;
    };
    void requireOpen() const;
    int fieldIndex(const QString& field) const;
    void checkRow(int row) const;
    void load();

    Database* db_ = nullptr;
    bool open_ = false;
    QList<Row> rows_;
    QList<Row> loaded_;  // the rows as last read
    QList<int> deleted_; // "aa" of applied rows deleted since the last read
};

// Table "queue": calls are written at once (no cache). Open runs a select of the caller's choice and
// keeps its first row as the current one, with the lookups vid1 to vid5: the desk's video1 to video5
// from the positions dataset in memory, through "position" = "aa".
class QueueQuery {
public:
    // insert into "queue" ("position","index_","manual"): "aa" from the database, "order_id" NULL.
    void append_call(int position, int index_, int manual);
    // Runs the statement; true when it found a row.
    bool Open(const QString& statement);
    bool isEmpty() const { return result_.isEmpty(); }
    // A column of the current row, or vid1 ... vid5.
    QVariant value(const QString& field) const;
    int integer(const QString& field, int fallback = 0) const;
    QString vid(int screen) const; // 1 to 5; "" when the desk is unknown or its clip empty
    // Sets "order_id" of the current row in the database (by its "aa") and in the row.
    void set_order_id(const QVariant& orderId);

private:
    friend class Tdbs;
    Database* db_ = nullptr;
    QueueStatements* statements_ = nullptr;
    const PositionsDataset* positions_ = nullptr;
    QueryResult result_;
};

class Tdbs {
public:
    // programFolder: the folder taken as `cur`; empty means the folder of the running executable
    // (a QCoreApplication must exist then).
    explicit Tdbs(const QString& programFolder = QString());
    ~Tdbs();
    Tdbs(const Tdbs&) = delete;
    Tdbs& operator=(const Tdbs&) = delete;

    // Program start: folders camsettings/ and dbs/ (one level, failures ignored); settings.ini [DB]
    // keys, each written back when missing: library (default empty: the usual client library),
    // username ("SYSDBA"), password ("plumtiger"), path (cur + "dbs/main.fdb"; "host:path" reaches a
    // server, anything else is a file opened embedded); connect (UTF8, every statement committed at
    // once); open positions; rewrite the view "statsanalysis". Catches nothing: the first failure
    // raises VekError naming what failed (never the password) and the remaining steps are skipped.
    void DataModuleCreate();

    bool connected() const;

    // The watch on the connection, one step per call, never blocking: Up while it works (or when
    // DataModuleCreate never read [DB]: nothing to attach to). Down while it is lost, or was never
    // made by DataModuleCreate: an attachment with the [DB] keys read at the start is tried on a
    // worker thread, one attempt at a time, each beginning at least retryMs after the last began
    // (nowMs on the caller's clock); reason is the loss, or the start's failure. Back once a new
    // attachment is in place: the start's remaining steps have run when it had not ended (positions
    // opened, the view rewritten; opened is then true), and reason holds the error of such a step
    // that failed, if any.
    struct LinkState {
        enum State { Up, Down, Back } state = Up;
        QString reason;
        bool opened = false;
        QString database; // Back: [DB] path
    };
    LinkState watch_link(std::int64_t nowMs, int retryMs = 3000);
    // Lost, or never made by a start that read [DB].
    bool link_down() const;

    QString cur; // the program folder with a trailing "/"
    Database dbase;
    PositionsDataset positions;
    QueueStatements statements{dbase}; // the engine's statements
    QueueQuery queue;
    GenQuery& genquery;
    CommandRow& genquerycom;

    // The fifteen lines of the view "statsanalysis", each ending in CR LF.
    static QString statsanalysis_statement() { return ::statsanalysis_statement(); }

private:
    QString programFolder_;
    std::optional<DbSettings> settings_; // as the start read them
    QString startFailure_;               // the start's error while it has not ended
    bool startPending_ = false;          // the start's steps after the connect have not all run
    Reattach reattach_;
};
