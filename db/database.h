// The database library's connection: one attachment to the queue database with its statement
// members, shared by Tillmaster and Skyrail.
//
// Values are QVariant: a null QVariant is SQL NULL, text is QString, integers are int (qlonglong for
// 64-bit columns), floating point is double and timestamps are QDateTime (local time as stored, to
// the second). Every member raises VekError with a clear message on failure, and when the
// connection is not open. A statement that meets a broken connection (the server gone, the network
// down) raises DbLinkError and marks the connection lost: from then on every member raises
// DbLinkError at once, without touching the network, until a new attachment is in place. A write
// that meets a concurrent write of the same row raises DbConflictError. A connection belongs to one
// thread at a time.
#pragma once

#include "command_row.h"
#include "db_errors.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

struct DbConnection;

// The rows of a select statement, column names as the database gives them (lower case here).
struct QueryResult {
    QStringList columns;
    QList<QVariantList> rows;

    bool isEmpty() const { return rows.isEmpty(); }
    int RecordCount() const { return int(rows.size()); }
    // Index of a column, compared without regard to case; -1 when there is none.
    int column(const QString& name) const;
    // The value of a column in a row; raises VekError for an unknown column or a row out of range.
    QVariant value(int row, const QString& name) const;
};

// Any one statement, committed at once. Parameters are written :name in the text and bound in the
// order in which the placeholders appear; values are never joined into the text. A ":" outside
// '...' always starts a parameter, so PSQL blocks with :variables cannot be run here.
class GenQuery {
public:
    QueryResult exec(const QString& statement, const QVariantList& params = {});

private:
    friend class Database;
    DbConnection* db_ = nullptr;
};

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Loads the client library when one is named, then connects: UTF8, every statement committed at
    // once. database is "host:path" for a server, anything else a file opened embedded. Raises
    // VekError naming the library or database (never the password); a connection open before stays.
    void connect(const QString& library, const QString& username, const QString& password,
                 const QString& database);
    // Open and not lost.
    bool connected() const;
    // Asks the server whether the connection still works (false when it was never made or is lost).
    bool is_connected() const;
    // A statement met a broken connection; why, naming the database.
    bool lost() const;
    QString lost_reason() const;
    // An attachment is in place (lost or not).
    bool attached() const;

    GenQuery genquery;
    CommandRow genquerycom;

private:
    friend class DbTransaction;
    friend class Reattach;
    std::unique_ptr<DbConnection> db_;
};

// Statements run in one transaction on a connection: committed by commit(), rolled back when the
// object ends otherwise. Failures raise as GenQuery's do.
class DbTransaction {
public:
    // A statement prepared once and run for each set of values, each value bound as the kind given
    // at its place (QMetaType::Int or QMetaType::QString; a null QVariant is NULL).
    class Repeated {
    public:
        ~Repeated();
        void run(const QVariantList& values);

    private:
        friend class DbTransaction;
        struct Impl;
        explicit Repeated(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> impl_;
    };

    explicit DbTransaction(Database& db);
    ~DbTransaction();
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    QueryResult exec(const QString& statement, const QVariantList& params = {});
    std::unique_ptr<Repeated> prepare(const QString& statement, const QList<QMetaType::Type>& kinds);
    void commit();

private:
    [[noreturn]] void fail(const std::exception& e);
    DbConnection* db_;
    bool open_ = false;
};
