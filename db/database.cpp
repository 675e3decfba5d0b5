/*
 * Runs statements over a SOCI Firebird session and keeps the connection state that the other
 * database files share. Every statement passes requireConnection, so once a broken link marks the
 * state lost, nothing runs until install_session puts a new session in its place. run converts
 * QVariant parameters and result cells between Qt and SOCI, and it commits at once unless
 * inTransaction is set. DbTransaction sets that flag between begin and commit or rollback. On any
 * failure it rolls back, turns the error into DbLinkError, DbConflictError or VekError, and counts
 * as ended from then on. close_link lets go of a session whose server no longer answers instead of
 * closing it.
 */
#include "connection_internal.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <vector>

DbConnection* requireConnection(DbConnection* db) {
    // Lost is checked first because a lost connection still has its session, and the caller should
    // get the reason it broke.
    if (db && db->lost) throw DbLinkError(db->lostReason);
    if (!db || !db->session) throw VekError(QStringLiteral("The database is not connected"));
    return db;
}

// Marks the connection lost (the first reason stays) and returns the reason.
QString mark_lost(DbConnection* db, const QString& message) {
    // Only the first failure sets the reason, so a later error on the same broken link still
    // reports the original cause.
    if (!db->lost) {
        db->lost = true;
        db->lostReason = QStringLiteral("The connection to the database \"%1\" is lost: %2")
                             .arg(db->database, message.simplified());
    }
    return db->lostReason;
}

// Whether an exception of the client library tells of a broken connection.
bool is_link_error(const std::exception& e) {
    if (dynamic_cast<const DbLinkError*>(&e)) return true;
    const auto* fb = dynamic_cast<const soci::firebird_soci_error*>(&e);
    return fb && is_link_status(fb->status_.data(), fb->status_.size());
}

// The client library's own text of a failure, without the statement SOCI adds to it.
QString failure_text(const std::exception& e) {
    if (const auto* fb = dynamic_cast<const soci::firebird_soci_error*>(&e))
        return QString::fromUtf8(fb->get_error_message().c_str()).trimmed();
    return QString::fromUtf8(e.what()).trimmed();
}

isc_db_handle* firebird_handle(DbConnection* db) {
    auto* backend = db->session->get_backend();
    if (!backend || backend->get_backend_name() != "firebird")
        throw VekError(QStringLiteral("The database connection is not a Firebird one"));
    // Returns the address of the backend's own handle, so direct client calls work on the same
    // attachment as SOCI; db->session must be set.
    return &static_cast<soci::firebird_session_backend*>(backend)->dbhp_;
}

namespace {

std::tm toTm(const QDateTime& dt) {
    std::tm t{};
    const QDate d = dt.date();
    const QTime tm = dt.time();
    // No time zone conversion happens and milliseconds are dropped; for example 2024-03-05 gives
    // tm_year 124 and tm_mon 2, and tm_isdst -1 leaves daylight saving undecided.
    t.tm_year = d.year() - 1900;
    t.tm_mon = d.month() - 1;
    t.tm_mday = d.day();
    t.tm_hour = tm.hour();
    t.tm_min = tm.minute();
    t.tm_sec = tm.second();
    t.tm_isdst = -1;
    return t;
}

QDateTime fromTm(const std::tm& t) {
    return QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), QTime(t.tm_hour, t.tm_min, t.tm_sec));
}

// Storage for bound values: each parameter keeps its value and indicator alive during the statement.
struct Binder {
    // Deques keep their elements in place when more are added, so the references passed to
    // soci::use stay valid until the statement has run, which a vector could break by
    // reallocating.
    std::deque<std::string> texts;
    std::deque<long long> integers;
    std::deque<double> reals;
    std::deque<std::tm> times;
    std::deque<soci::indicator> indicators;

    void bind(soci::details::prepare_temp_type& pt, const QVariant& v) {
        soci::indicator& ind = indicators.emplace_back(v.isNull() ? soci::i_null : soci::i_ok);
        if (v.isNull()) {
            // A null is bound as an empty text with the null indicator, whatever type the column
            // has.
            pt, soci::use(texts.emplace_back(), ind);
            return;
        }
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Long:
        case QMetaType::Bool:
            // Bool binds as the integer 0 or 1.
            pt, soci::use(integers.emplace_back(v.toLongLong()), ind);
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            pt, soci::use(reals.emplace_back(v.toDouble()), ind);
            break;
        case QMetaType::QDateTime:
            pt, soci::use(times.emplace_back(toTm(v.toDateTime())), ind);
            break;
        case QMetaType::QDate:
            // A date is bound as midnight of that day.
            pt, soci::use(times.emplace_back(toTm(v.toDate().startOfDay())), ind);
            break;
        default:
            pt, soci::use(texts.emplace_back(v.toString().toStdString()), ind);
            break;
        }
    }
};

QVariant cell(const soci::row& r, std::size_t i) {
    // Null cells and data types not listed below both come back as an invalid QVariant.
    if (r.get_indicator(i) == soci::i_null) return {};
    switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
    case soci::dt_blob:
        return QString::fromStdString(r.get<std::string>(i));
    case soci::dt_date:
        return fromTm(r.get<std::tm>(i));
    case soci::dt_double:
        return r.get<double>(i);
    case soci::dt_integer:
        return r.get<int>(i);
    case soci::dt_long_long:
        return qlonglong(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
        return qulonglong(r.get<unsigned long long>(i));
    }
    return {};
}

// A value of the connection string: SOCI reads key=value pairs split at blanks, a value may be put in
// double quotes to hold blanks, and a quoted value cannot hold a double quote.
std::string connectValue(const QString& what, const QString& value) {
    static const QRegularExpression blank(QStringLiteral("\\s"));
    const bool hasBlank = value.contains(blank);
    const bool hasQuote = value.contains(QLatin1Char('"'));
    // A quote is only refused where SOCI would read it as quoting: with a blank, which forces the
    // value into quotes, or at the very start.
    if (hasQuote && (hasBlank || value.startsWith(QLatin1Char('"'))))
        throw VekError(
            QStringLiteral("The database %1 cannot be used: it holds a double quote together with a "
                           "blank or at its start")
                .arg(what));
    // An empty value is quoted so the key still gets a value, for example a password "" becomes
    // password="".
    if (value.isEmpty() || hasBlank) return '"' + value.toStdString() + '"';
    return value.toStdString();
}

// "host:path", "host/port:path" or "inet://host/path" names a server; anything else is a file opened
// embedded.
bool isLocalPath(const QString& database) {
    static const QRegularExpression remote(
        QStringLiteral("^([^/\\\\:]{2,}(/[^/\\\\:]+)?:|(inet[46]?|xnet|wnet)://)"),
        QRegularExpression::CaseInsensitiveOption);
    return !remote.match(database).hasMatch();
}

} // namespace

// Runs one statement on the connection; outside a transaction it is committed at once.
QueryResult run(DbConnection* db, const QString& statement, const QVariantList& params) {
    requireConnection(db);
    soci::session& s = *db->session;
    QueryResult result;
    try {
        {
            soci::row r;
            Binder binder;
            soci::details::prepare_temp_type pt = (s.prepare << statement.toStdString());
            pt, soci::into(r);
            for (const QVariant& v : params) binder.bind(pt, v);
            soci::statement st(pt);
            // execute(true) already fetches the first row, and fetch() then moves on until it
            // returns false.
            bool got = st.execute(true);
            bool named = false;
            while (got) {
                if (!named) {
                    for (std::size_t i = 0; i < r.size(); ++i)
                        result.columns << QString::fromStdString(r.get_properties(i).get_name());
                    named = true;
                }
                QVariantList values;
                values.reserve(qsizetype(r.size()));
                for (std::size_t i = 0; i < r.size(); ++i) values << cell(r, i);
                result.rows << values;
                got = st.fetch();
            }
            // With no rows the names are still read, since the row description is filled in by
            // execute.
            if (!named) {
                for (std::size_t i = 0; i < r.size(); ++i)
                    result.columns << QString::fromStdString(r.get_properties(i).get_name());
            }
        }
        // Inside a DbTransaction nothing is committed or rolled back here; on failure the
        // transaction's fail() handles the rollback.
        if (!db->inTransaction) s.commit();
    } catch (const std::exception& e) {
        if (!db->inTransaction) {
            try {
                s.rollback();
            } catch (const std::exception&) {
            }
        }
        const QString message = QString::fromUtf8(e.what()).trimmed();
        // The lost reason uses the client's own text, which leaves out the statement that SOCI
        // adds to e.what().
        if (is_link_error(e)) throw DbLinkError(mark_lost(db, failure_text(e)));
        if (is_conflict_text(message)) throw DbConflictError(message);
        throw VekError(message);
    }
    return result;
}

int QueryResult::column(const QString& name) const {
    // The match ignores case and the first column with that name wins; -1 means no such column.
    for (int i = 0; i < columns.size(); ++i)
        if (columns[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

QVariant QueryResult::value(int row, const QString& name) const {
    const int c = column(name);
    if (c < 0) throw VekError(QStringLiteral("Field \"%1\" not found").arg(name));
    if (row < 0 || row >= rows.size()) throw VekError(QStringLiteral("Row %1 is out of range").arg(row));
    return rows[row][c];
}

QueryResult GenQuery::exec(const QString& statement, const QVariantList& params) {
    return run(db_, statement, params);
}

// ---- Database

ConnectTarget connect_target(const QString& library, const QString& username, const QString& password,
                             const QString& database) {
    if (!library.trimmed().isEmpty()) {
        const QByteArray lib = QFile::encodeName(library);
        // RTLD_GLOBAL makes the library's symbols visible to libraries loaded after it.
        if (!dlopen(lib.constData(), RTLD_NOW | RTLD_GLOBAL))
            throw VekError(QStringLiteral("Cannot load the database client library \"%1\": %2")
                               .arg(library, QString::fromLocal8Bit(dlerror())));
    }
    if (database.trimmed().isEmpty()) throw VekError(QStringLiteral("No database is set ([DB] path)"));
    // Only a local file is checked for existence here; a server path is checked by the server when
    // the attachment is made.
    if (isLocalPath(database) && !QFileInfo::exists(database))
        throw VekError(
            QStringLiteral("Cannot connect to the database \"%1\": the file does not exist").arg(database));

    ConnectTarget target;
    target.database = database;
    target.text = "service=" + connectValue(QStringLiteral("path"), database);
    // An empty user name or password is left out of the string altogether, for example
    // service=/q.fdb charset=UTF8.
    if (!username.isEmpty()) target.text += " user=" + connectValue(QStringLiteral("user name"), username);
    if (!password.isEmpty()) target.text += " password=" + connectValue(QStringLiteral("password"), password);
    target.text += " charset=UTF8";
    return target;
}

std::unique_ptr<soci::session> open_session(const ConnectTarget& target) {
    try {
        return std::make_unique<soci::session>(soci::connection_parameters("firebird", target.text));
    } catch (const soci::firebird_soci_error& e) {
        // The client's own text of the refusal: it names the server, the file or the user, but the
        // password travels only in the attach request and comes back in no status.
        throw VekError(QStringLiteral("Cannot connect to the database \"%1\": %2")
                           .arg(target.database, QString::fromUtf8(e.get_error_message().c_str()).trimmed()));
    } catch (const std::exception&) {
        // SOCI's own texts quote the whole connection string, password and all.
        throw VekError(QStringLiteral("Cannot connect to the database \"%1\": the connection settings cannot "
                                      "be used ([DB] path, username, password)")
                           .arg(target.database));
    }
}

// Closes a kept statement and its attachment. The library's session commits what is open and
// detaches in its destructor, where a failure ends the program: a session whose transaction cannot
// be rolled back or whose server no longer answers is let go unclosed instead (its few bytes are
// the price of an outage).
void close_link(std::unique_ptr<KeptSelect> poll, std::unique_ptr<soci::session> session) {
    // The kept statement goes first because it belongs to the attachment that is closed next.
    poll.reset();
    if (!session) return;
    bool closable = false;
    try {
        auto* backend = session->get_backend();
        if (backend && backend->get_backend_name() == "firebird") {
            auto* fb = static_cast<soci::firebird_session_backend*>(backend);
            fb->rollback();
            const ClientCalls& api = clientCalls();
            // Asking for the attachment id is a round trip to the server: it succeeds only when
            // the server still answers, and only then is the session closed normally.
            static char items[] = {isc_info_attachment_id, isc_info_end};
            char info[32] = {};
            ISC_STATUS status[20] = {};
            closable = fb->dbhp_ && api.database_info &&
                       !api.database_info(status, &fb->dbhp_, short(sizeof items), items, short(sizeof info), info);
        }
    } catch (const std::exception&) {
    }
    if (!closable) {
        (void)session.release();
        return;
    }
    try {
        session->close();
    } catch (const std::exception&) {
    }
}

void install_session(DbConnection* db, std::unique_ptr<soci::session> session, const QString& database) {
    // The old attachment is closed before the new one takes its place, and the lost state is
    // cleared so statements run again.
    close_link(std::move(db->commandPoll), std::move(db->session));
    db->session = std::move(session);
    db->database = database;
    db->inTransaction = false;
    db->lost = false;
    db->lostReason.clear();
}

Database::Database() : db_(std::make_unique<DbConnection>()) {
    // Both query objects point at the one DbConnection that lives as long as the Database, so they
    // stay valid across reconnects.
    genquery.db_ = db_.get();
    genquerycom.db_ = db_.get();
}

Database::~Database() {
    close_link(std::move(db_->commandPoll), std::move(db_->session));
}

bool Database::connected() const {
    // attached() is still true for a lost connection and connected() is not; is_connected() also
    // asks SOCI about the session.
    return db_->session && !db_->lost;
}

bool Database::is_connected() const {
    return connected() && db_->session->is_connected();
}

bool Database::lost() const {
    return db_->lost;
}

QString Database::lost_reason() const {
    return db_->lostReason;
}

void Database::connect(const QString& library, const QString& username, const QString& password,
                       const QString& database) {
    install_session(db_.get(), open_session(connect_target(library, username, password, database)), database);
}

bool Database::attached() const {
    return bool(db_->session);
}

// ---- DbTransaction

struct DbTransaction::Repeated::Impl {
    DbTransaction* owner = nullptr;
    QList<QMetaType::Type> kinds;
    // Bound in place: sized once, never moved.
    std::vector<std::string> texts;
    std::vector<int> numbers;
    std::vector<soci::indicator> indicators;
    std::unique_ptr<soci::statement> statement;
};

DbTransaction::Repeated::Repeated(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DbTransaction::Repeated::~Repeated() = default;

void DbTransaction::Repeated::run(const QVariantList& values) {
    Impl& d = *impl_;
    if (values.size() != d.kinds.size())
        throw VekError(QStringLiteral("The statement takes another number of parameters"));
    for (qsizetype k = 0; k < values.size(); ++k) {
        const QVariant& v = values[k];
        d.indicators[size_t(k)] = v.isNull() ? soci::i_null : soci::i_ok;
        // Any kind other than QString is sent through the int slot with toInt(); a null sets the
        // indicator and leaves an empty text or 0 in the slot.
        if (d.kinds[k] == QMetaType::QString)
            d.texts[size_t(k)] = v.isNull() ? std::string() : v.toString().toStdString();
        else
            d.numbers[size_t(k)] = v.isNull() ? 0 : v.toInt();
    }
    try {
        d.statement->execute(true);
    } catch (const std::exception& e) {
        // fail() rolls back the whole transaction that prepared this statement, so that
        // transaction must still exist, and the statement cannot be used after a failure.
        d.owner->fail(e);
    }
}

DbTransaction::DbTransaction(Database& db) : db_(requireConnection(db.db_.get())) {
    try {
        db_->session->begin();
    } catch (const std::exception& e) {
        // open_ is still false here, so fail() only classifies the error and throws, without a
        // rollback.
        fail(e);
    }
    // Set only after begin has worked, so from here on run() leaves committing to this
    // transaction.
    db_->inTransaction = true;
    open_ = true;
}

DbTransaction::~DbTransaction() {
    // A transaction that is still open when destroyed is rolled back, so its uncommitted work is
    // undone.
    if (!open_) return;
    db_->inTransaction = false;
    try {
        db_->session->rollback();
    } catch (const std::exception&) {
    }
}

void DbTransaction::fail(const std::exception& e) {
    if (open_) {
        // Cleared first so any later exec, prepare or commit reports that the transaction has
        // ended.
        open_ = false;
        db_->inTransaction = false;
        try {
            db_->session->rollback();
        } catch (const std::exception&) {
        }
    }
    // Errors that run() has already translated arrive here too: a DbLinkError counts as a link
    // error, and mark_lost hands back the reason it stored first.
    if (is_link_error(e)) throw DbLinkError(mark_lost(db_, failure_text(e)));
    if (is_write_conflict(e)) throw DbConflictError(QString::fromUtf8(e.what()).trimmed());
    throw VekError(QString::fromUtf8(e.what()));
}

QueryResult DbTransaction::exec(const QString& statement, const QVariantList& params) {
    if (!open_) throw VekError(QStringLiteral("The transaction has ended"));
    try {
        // run() does not commit here because inTransaction is set.
        return run(db_, statement, params);
    } catch (const std::exception& e) {
        fail(e);
    }
}

std::unique_ptr<DbTransaction::Repeated> DbTransaction::prepare(const QString& statement,
                                                                const QList<QMetaType::Type>& kinds) {
    if (!open_) throw VekError(QStringLiteral("The transaction has ended"));
    auto d = std::make_unique<Repeated::Impl>();
    d->owner = this;
    d->kinds = kinds;
    const size_t n = size_t(kinds.size());
    d->texts.resize(n);
    d->numbers.resize(n);
    d->indicators.resize(n, soci::i_null);
    try {
        soci::details::prepare_temp_type pt = (db_->session->prepare << statement.toStdString());
        for (size_t k = 0; k < n; ++k) {
            if (kinds[qsizetype(k)] == QMetaType::QString)
                pt, soci::use(d->texts[k], d->indicators[k]);
            else
                pt, soci::use(d->numbers[k], d->indicators[k]);
        }
        d->statement = std::make_unique<soci::statement>(pt);
    } catch (const std::exception& e) {
        fail(e);
    }
    return std::unique_ptr<Repeated>(new Repeated(std::move(d)));
}

void DbTransaction::commit() {
    if (!open_) throw VekError(QStringLiteral("The transaction has ended"));
    // The transaction counts as ended before the commit is tried, so a failed commit leaves it
    // closed and not open for retries.
    open_ = false;
    db_->inTransaction = false;
    try {
        db_->session->commit();
    } catch (const std::exception& e) {
        try {
            db_->session->rollback();
        } catch (const std::exception&) {
        }
        // A failed commit is sorted only into lost link or VekError.
        if (is_link_error(e)) throw DbLinkError(mark_lost(db_, failure_text(e)));
        throw VekError(QString::fromUtf8(e.what()));
    }
}

