// Test helper: a second connection through the Firebird client itself that runs one statement in a
// transaction of its own and keeps it open (its row versions locked) until commit() or the end.
#pragma once

#include "database.h"

#include <QByteArray>
#include <QString>
#include <ibase.h>

class HeldUpdate {
public:
    // password: for a database reached through a server.
    HeldUpdate(const QString& database, const QString& statement, const QString& password = QString()) {
        const QByteArray path = database.toUtf8();
        QByteArray dpb;
        dpb += char(isc_dpb_version1);
        addText(dpb, isc_dpb_user_name, "SYSDBA");
        const QByteArray secret = password.toUtf8();
        if (!secret.isEmpty()) addText(dpb, isc_dpb_password, secret.constData());
        addText(dpb, isc_dpb_lc_ctype, "UTF8");
        ISC_STATUS_ARRAY st;
        if (isc_attach_database(st, 0, path.constData(), &db_, short(dpb.size()), dpb.constData())) fail(st);
        if (isc_start_transaction(st, &tr_, 1, &db_, 0, nullptr)) fail(st);
        const QByteArray sql = statement.toUtf8();
        if (isc_dsql_execute_immediate(st, &db_, &tr_, 0, sql.constData(), 3, nullptr)) fail(st);
    }
    ~HeldUpdate() {
        ISC_STATUS_ARRAY st;
        if (tr_) isc_rollback_transaction(st, &tr_);
        if (db_) isc_detach_database(st, &db_);
    }
    HeldUpdate(const HeldUpdate&) = delete;
    HeldUpdate& operator=(const HeldUpdate&) = delete;

    void commit() {
        ISC_STATUS_ARRAY st;
        if (tr_ && isc_commit_transaction(st, &tr_)) fail(st);
        tr_ = 0;
    }

    // Statements of other connections now waiting in an update of "actions", seen through the
    // monitoring tables of an own connection.
    static int waitingUpdates(Database& monitor) {
        return monitor.genquery
            .exec("select count(*) from mon$statements s where s.mon$state = 1 and "
                  "s.mon$attachment_id <> current_connection and s.mon$sql_text containing "
                  "'update \"actions\"'")
            .rows[0][0]
            .toInt();
    }

private:
    static void addText(QByteArray& dpb, char tag, const char* text) {
        dpb += tag;
        dpb += char(qstrlen(text));
        dpb += text;
    }
    [[noreturn]] static void fail(const ISC_STATUS* st) {
        char buf[512];
        const ISC_STATUS* p = st;
        QString message;
        while (fb_interpret(buf, sizeof buf, &p)) message += QString::fromUtf8(buf) + " ";
        throw VekError("Held update: " + message.trimmed());
    }

    isc_db_handle db_ = 0;
    isc_tr_handle tr_ = 0;
};
