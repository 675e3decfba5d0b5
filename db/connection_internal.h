// The connection's state and the statement runner, for the database library's own files.
#pragma once

#include "client_calls.h"
#include "database.h"

#include <QString>
#include <exception>
#include <memory>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>
#include <string>

// One attachment. Outside a DbTransaction every statement is committed at once. The object stays for
// the life of its Database; a new attachment replaces the session in it.
struct DbConnection {
    std::unique_ptr<soci::session> session;
    bool inTransaction = false;
    QString database;
    std::unique_ptr<KeptSelect> commandPoll; // released before the session closes
    bool lost = false;  // a statement met a broken connection: nothing runs on it any more
    QString lostReason; // what broke it, naming the database
};

// Raises DbLinkError when lost, VekError when never attached.
DbConnection* requireConnection(DbConnection* db);
// Marks the connection lost (the first reason stays) and returns the reason.
QString mark_lost(DbConnection* db, const QString& message);
// Whether an exception of the client library tells of a broken connection.
bool is_link_error(const std::exception& e);
// The client library's own text of a failure, without the statement SOCI adds to it.
QString failure_text(const std::exception& e);
// The attachment's handle for the client library's own calls; raises VekError for another backend.
isc_db_handle* firebird_handle(DbConnection* db);
// Runs one statement on the connection; outside a transaction it is committed at once.
QueryResult run(DbConnection* db, const QString& statement, const QVariantList& params = {});

// What an attachment needs, checked on the calling thread; the attach itself may run on any thread.
struct ConnectTarget {
    std::string text;
    QString database;
};
// Loads the client library when one is named and checks the keys; raises VekError.
ConnectTarget connect_target(const QString& library, const QString& username, const QString& password,
                             const QString& database);
std::unique_ptr<soci::session> open_session(const ConnectTarget& target);
// Closes a kept statement and its attachment, never throwing (a session whose server is gone is let
// go unclosed).
void close_link(std::unique_ptr<KeptSelect> poll, std::unique_ptr<soci::session> session);
// Puts a new attachment in place of the one before (closed first).
void install_session(DbConnection* db, std::unique_ptr<soci::session> session, const QString& database);
