#include "command_row.h"

#include "connection_internal.h"

namespace {
const char* const kCommandSelect = "select first 1 \"title\" from \"actions\" where \"aa\"=100";
} // namespace

std::optional<QString> CommandRow::read() {
    const QueryResult q = run(db_, QString::fromLatin1(kCommandSelect));
    if (q.isEmpty()) return std::nullopt;
    const QVariant v = q.rows[0][0];
    return v.isNull() ? QString() : v.toString();
}

std::optional<QString> CommandRow::poll() {
    DbConnection* db = requireConnection(db_);
    try {
        if (!db->commandPoll) {
            db->commandPoll = std::make_unique<KeptSelect>(firebird_handle(db), kCommandSelect);
        }
        const std::optional<QVariant> v = db->commandPoll->first();
        if (!v) return std::nullopt;
        return v->isNull() ? QString() : v->toString();
    } catch (const DbLinkError& e) {
        db->commandPoll.reset(); // prepared anew by the next poll
        throw DbLinkError(mark_lost(db, e.message()));
    } catch (const VekError&) {
        db->commandPoll.reset(); // prepared anew by the next poll
        throw;
    }
}

namespace {

// The seconds a statement on "actions" waits for a row lock held by another transaction.
constexpr char kActionsLockTimeout = 3;

// A statement on "actions": it waits at most kActionsLockTimeout seconds for a row lock, then fails.
// A write that met a concurrent write, the lock time-out included, raises DbConflictError.
long long run_on_actions(DbConnection* db, const char* statement, const QStringList& params = {}) {
    isc_db_handle* handle = firebird_handle(requireConnection(db));
    try {
        return run_with_lock_timeout(handle, statement, params, kActionsLockTimeout);
    } catch (const DbLinkError& e) {
        throw DbLinkError(mark_lost(db, e.message()));
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what()).trimmed();
        if (is_conflict_text(message)) throw DbConflictError(message);
        throw VekError(message);
    }
}

} // namespace

void CommandRow::mark_taken() {
    run_on_actions(db_, "update \"actions\" set \"title\"=\"title\"||'*' where \"aa\"=100");
}

bool CommandRow::mark_taken(const QString& title) {
    return run_on_actions(db_, "update \"actions\" set \"title\"=\"title\"||'*' where \"aa\"=100 and \"title\"=?",
                          {title}) > 0;
}

void CommandRow::write(const QString& title) {
    run_on_actions(db_, "update \"actions\" set \"title\"=? where \"aa\"=100", {title});
}

bool CommandRow::write_over(const QString& title, const std::optional<QString>& expected) {
    if (expected)
        return run_on_actions(db_, "update \"actions\" set \"title\"=? where \"aa\"=100 and \"title\"=?",
                              {title, *expected}) > 0;
    // A comparison with '' ignores trailing blanks: a title of blanks is no command.
    return run_on_actions(db_,
                          "update \"actions\" set \"title\"=? where \"aa\"=100 and (\"title\" is null or "
                          "\"title\"='' or position('*' in \"title\")>0)",
                          {title}) > 0;
}
