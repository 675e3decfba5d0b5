/*
 * Resolves the Firebird client calls at run time with dlsym and uses them for work the SOCI
 * backend does not cover. clientCalls looks the calls up once, on first use, in scopes that are
 * already loaded. is_link_status and status_text read a status vector. run_with_lock_timeout runs
 * one statement in a transaction of its own with a lock time-out, sums the changed rows from the
 * statement info, and commits. On a failure it drops the statement, rolls back, frees its
 * descriptor and throws.
 */
#include "client_calls.h"

#include <dlfcn.h>

// Taken from the library the backend is bound to: the global scope first (a library named in
// [DB] library is loaded there), then the backend's own dependencies.
const ClientCalls& clientCalls() {
    // The static local is built once, on the first call. The lookup tries the global scope through
    // RTLD_DEFAULT, then each library only if it is already loaded, because RTLD_NOLOAD never
    // loads one. The first scope that makes complete() true ends the search; if none does, the
    // results of the last scope that opened remain, so callers check complete() themselves.
    // database_info is not part of complete().
    static const ClientCalls calls = [] {
        ClientCalls c;
        for (const char* scope :
             {static_cast<const char*>(nullptr), "libsoci_firebird.so.4.0", "libfbclient.so.2"}) {
            void* handle = scope ? dlopen(scope, RTLD_NOW | RTLD_NOLOAD) : RTLD_DEFAULT;
            if (!handle) continue;
            // A symbol that is missing in this scope makes the member nullptr.
            auto take = [handle](auto& fn, const char* name) {
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            };
            take(c.start_transaction, "isc_start_transaction");
            take(c.rollback_transaction, "isc_rollback_transaction");
            take(c.allocate_statement, "isc_dsql_allocate_statement");
            take(c.prepare, "isc_dsql_prepare");
            take(c.execute, "isc_dsql_execute");
            take(c.fetch, "isc_dsql_fetch");
            take(c.free_statement, "isc_dsql_free_statement");
            take(c.interpret, "fb_interpret");
            take(c.commit_transaction, "isc_commit_transaction");
            take(c.describe_bind, "isc_dsql_describe_bind");
            take(c.sql_info, "isc_dsql_sql_info");
            take(c.database_info, "isc_database_info");
            if (c.complete()) break;
        }
        return c;
    }();
    return calls;
}

// Walks the vector cluster by cluster until isc_arg_end or the end of size. An isc_arg_gds cluster
// is a tag and a code. A cstring cluster takes 3 slots (tag, length, pointer), and every other tag
// takes 2. For example, {isc_arg_gds, isc_network_error, isc_arg_end} returns true at i = 0.
bool is_link_status(const ISC_STATUS* status, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size && status[i] != isc_arg_end;) {
        const ISC_STATUS tag = status[i];
        if (tag == isc_arg_gds) {
            switch (status[i + 1]) {
            case isc_network_error:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_net_connect_err:
            case isc_lost_db_connection:
            case isc_conn_lost:
            case isc_att_shutdown:
            case isc_shutdown:
                return true;
            default:
                break;
            }
            i += 2;
        } else {
            i += tag == isc_arg_cstring ? 3 : 2;
        }
    }
    return false;
}

// fb_interpret moves vector forward and returns the length of each message it writes, up to 512
// bytes. The loop ends at 0, and the trimmed messages are joined with spaces; with no messages the
// result is empty.
QString status_text(const ClientCalls& api, const ISC_STATUS* status) {
    QStringList lines;
    char line[512];
    const ISC_STATUS* vector = status;
    while (api.interpret(line, sizeof line, &vector) > 0) lines << QString::fromUtf8(line).trimmed();
    return lines.join(QLatin1Char(' '));
}

long long run_with_lock_timeout(isc_db_handle* db, const std::string& statement, const QStringList& params,
                                char lockTimeout) {
    const ClientCalls& api = clientCalls();
    if (!api.complete())
        throw VekError(QStringLiteral("The database client library lacks the calls of a statement with a lock time-out"));
    // isc_tpb_lock_timeout is followed by the length 1 and the timeout byte, so lockTimeout holds
    // the whole value in seconds.
    char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                  isc_tpb_wait,     isc_tpb_lock_timeout, 1, lockTimeout};
    ISC_STATUS status[20] = {};
    isc_tr_handle tr = 0;
    isc_stmt_handle st = 0;
    // At least one XSQLVAR is allocated even when there are no parameters, so the describe call
    // always gets a valid descriptor.
    const short n = short(std::max<qsizetype>(params.size(), 1));
    XSQLDA* in = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    in->version = SQLDA_VERSION1;
    in->sqln = n;
    // The UTF-8 buffers must outlive execute, because each sqldata points into one of them.
    std::vector<QByteArray> values;
    for (const QString& p : params) values.push_back(p.toUtf8());
    // raise is the one exit for failures. It drops the statement and rolls back, ignoring errors
    // from either, frees the descriptor, and throws DbLinkError when link is true, VekError
    // otherwise.
    auto raise = [&](const QString& text, bool link = false) {
        ISC_STATUS ignored[20] = {};
        if (st) api.free_statement(ignored, &st, DSQL_drop);
        if (tr) api.rollback_transaction(ignored, &tr);
        std::free(in);
        if (link) throw DbLinkError(text);
        throw VekError(text);
    };
    // A zero result means the call succeeded. Otherwise the status text becomes the message, with
    // a fixed text when the library gives none.
    auto fail = [&](ISC_STATUS failed) {
        if (!failed) return;
        const QString text = status_text(api, status);
        raise(text.isEmpty() ? QStringLiteral("The database refused the statement") : text,
              is_link_status(status, std::size(status)));
    };
    fail(api.start_transaction(status, &tr, 1, db, short(sizeof tpb), tpb));
    fail(api.allocate_statement(status, db, &st));
    fail(api.prepare(status, &tr, &st, 0, statement.c_str(), SQL_DIALECT_V6, nullptr));
    fail(api.describe_bind(status, &st, SQLDA_VERSION1, in));
    // A statement whose parameter count differs from the params given is refused before anything
    // is bound.
    if (in->sqld != params.size()) raise(QStringLiteral("The statement takes another number of parameters"));
    for (size_t i = 0; i < values.size(); ++i) {
        XSQLVAR& v = in->sqlvar[i];
        v.sqltype = SQL_TEXT; // the connection's character set, as described
        v.sqllen = short(values[i].size());
        v.sqldata = const_cast<char*>(values[i].constData());
        v.sqlind = nullptr;
    }
    // With no parameters, execute gets no input descriptor.
    fail(api.execute(status, &tr, &st, SQLDA_VERSION1, values.empty() ? nullptr : in));
    // The rows changed: isc_info_sql_records, then per kind a 4-byte count.
    static char items[] = {isc_info_sql_records};
    char info[64] = {};
    fail(api.sql_info(status, &st, short(sizeof items), items, short(sizeof info), info));
    long long changed = 0;
    // The reply starts with the item byte and a 2-byte length, so the clusters begin at offset 3.
    // Each cluster is a kind byte, a 2-byte little-endian length and a 4-byte little-endian count.
    // For example, {isc_info_req_update_count, 4, 0, 2, 0, 0, 0} adds 2. Update, insert and delete
    // counts are summed and all other kinds skipped. The loop stops at isc_info_end, at a cluster
    // whose length is not 4, or when fewer than 7 bytes remain.
    if (info[0] == isc_info_sql_records) {
        const char* p = info + 3;
        const char* end = info + sizeof info;
        while (p + 7 <= end && *p != isc_info_end) {
            const char kind = p[0];
            const int len = int(quint8(p[1])) | int(quint8(p[2])) << 8;
            if (len != 4) break;
            const long long n = qint32(quint32(quint8(p[3])) | quint32(quint8(p[4])) << 8 |
                                       quint32(quint8(p[5])) << 16 | quint32(quint8(p[6])) << 24);
            if (kind == isc_info_req_update_count || kind == isc_info_req_insert_count ||
                kind == isc_info_req_delete_count)
                changed += n;
            p += 3 + len;
        }
    }
    fail(api.free_statement(status, &st, DSQL_drop));
    // Zeroed so that raise, if the commit fails, does not try to free the dropped statement again.
    st = 0;
    fail(api.commit_transaction(status, &tr));
    // On success the descriptor is freed here, as raise does on every failure path.
    std::free(in);
    return changed;
}
