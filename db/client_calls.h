// The Firebird client library's own calls, for what the connection library's SOCI backend does not
// offer: a statement kept prepared in a transaction of its own, a statement with a lock time-out,
// and the status vector's meaning. For the library's own files.
#pragma once

#include "db_errors.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ibase.h>
#include <optional>
#include <string>
#include <vector>


// The client library's own calls, taken from the library the backend is bound to: the global scope
// first (a library named in [DB] library is loaded there), then the backend's own dependencies.
struct ClientCalls {
    decltype(&isc_start_transaction) start_transaction = nullptr;
    decltype(&isc_rollback_transaction) rollback_transaction = nullptr;
    decltype(&isc_dsql_allocate_statement) allocate_statement = nullptr;
    decltype(&isc_dsql_prepare) prepare = nullptr;
    decltype(&isc_dsql_execute) execute = nullptr;
    decltype(&isc_dsql_fetch) fetch = nullptr;
    decltype(&isc_dsql_free_statement) free_statement = nullptr;
    decltype(&fb_interpret) interpret = nullptr;
    decltype(&isc_commit_transaction) commit_transaction = nullptr;
    decltype(&isc_dsql_describe_bind) describe_bind = nullptr;
    decltype(&isc_dsql_sql_info) sql_info = nullptr;
    decltype(&isc_database_info) database_info = nullptr;

    bool complete() const {
        return start_transaction && rollback_transaction && allocate_statement && prepare && execute &&
               fetch && free_statement && interpret && commit_transaction && describe_bind && sql_info;
    }
};

const ClientCalls& clientCalls();

// Whether a status vector tells of a broken connection: the server gone, the network failed, the
// attachment shut down.
bool is_link_status(const ISC_STATUS* status, std::size_t size);

// Error texts of the client library's status vector, one line each.
QString status_text(const ClientCalls& api, const ISC_STATUS* status);

// A one-column select kept prepared in a read-only read-committed transaction of its own: each run
// sees every write committed before it, and such a transaction holds back no garbage collection.
class KeptSelect {
public:
    KeptSelect(isc_db_handle* db, const std::string& statement) : api_(clientCalls()) {
        if (!api_.complete())
            throw VekError(QStringLiteral("The database client library lacks the calls of a kept statement"));
        static char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                             isc_tpb_nowait};
        out_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(1)));
        out_->version = SQLDA_VERSION1;
        out_->sqln = 1;
        try {
            check(api_.start_transaction(status_, &tr_, 1, db, short(sizeof tpb), tpb));
            check(api_.allocate_statement(status_, db, &st_));
            check(api_.prepare(status_, &tr_, &st_, 0, statement.c_str(), SQL_DIALECT_V6, out_));
            XSQLVAR& v = out_->sqlvar[0];
            const int type = v.sqltype & ~1;
            if (out_->sqld != 1 || (type != SQL_VARYING && type != SQL_TEXT))
                throw VekError(QStringLiteral("A kept statement reads one text column"));
            data_.assign(std::size_t(v.sqllen) + 2, '\0');
            v.sqldata = data_.data();
            v.sqlind = &null_;
        } catch (...) {
            release();
            throw;
        }
    }
    ~KeptSelect() { release(); }
    KeptSelect(const KeptSelect&) = delete;
    KeptSelect& operator=(const KeptSelect&) = delete;

    // The first row's value (a null QVariant for NULL), or nothing when there is no row.
    std::optional<QVariant> first() {
        check(api_.execute(status_, &tr_, &st_, SQLDA_VERSION1, nullptr));
        const ISC_STATUS fetched = api_.fetch(status_, &st_, SQLDA_VERSION1, out_);
        std::optional<QVariant> value;
        if (fetched == 0) {
            const XSQLVAR& v = out_->sqlvar[0];
            if ((v.sqltype & 1) && null_ < 0) {
                value = QVariant();
            } else if ((v.sqltype & ~1) == SQL_VARYING) {
                short length = 0;
                std::memcpy(&length, data_.data(), sizeof length);
                value = QString::fromUtf8(data_.data() + sizeof length, std::clamp<int>(length, 0, v.sqllen));
            } else {
                value = QString::fromUtf8(data_.data(), v.sqllen);
            }
        } else if (fetched != 100) {
            check(fetched);
        }
        ISC_STATUS closing[20] = {};
        api_.free_statement(closing, &st_, DSQL_close);
        return value;
    }

private:
    void check(ISC_STATUS failed) {
        if (!failed) return;
        QString text = status_text(api_, status_);
        if (text.isEmpty()) text = QStringLiteral("The database refused a kept statement");
        if (is_link_status(status_, std::size(status_))) throw DbLinkError(text);
        throw VekError(text);
    }
    // Errors are ignored here: on a lost connection the handles are gone with it.
    void release() {
        ISC_STATUS ignored[20] = {};
        if (st_) api_.free_statement(ignored, &st_, DSQL_drop);
        if (tr_) api_.rollback_transaction(ignored, &tr_);
        st_ = 0;
        tr_ = 0;
        std::free(out_);
        out_ = nullptr;
    }

    const ClientCalls& api_;
    ISC_STATUS status_[20] = {};
    isc_tr_handle tr_ = 0;
    isc_stmt_handle st_ = 0;
    XSQLDA* out_ = nullptr;
    std::vector<char> data_;
    short null_ = 0;
};

// Runs one statement (text parameters only) in a read-committed transaction of its own that
// waits at most lockTimeout seconds for a row lock, and commits it. Returns the rows changed.
// Raises DbLinkError on a broken connection, else VekError with the library's error text (the
// transaction is rolled back).
long long run_with_lock_timeout(isc_db_handle* db, const std::string& statement, const QStringList& params,
                                char lockTimeout);
