#include "dbs.h"

#include "errors.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>
#include <thread>
#include <vector>

namespace {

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

const ClientCalls& clientCalls() {
    static const ClientCalls calls = [] {
        ClientCalls c;
        for (const char* scope :
             {static_cast<const char*>(nullptr), "libsoci_firebird.so.4.0", "libfbclient.so.2"}) {
            void* handle = scope ? dlopen(scope, RTLD_NOW | RTLD_NOLOAD) : RTLD_DEFAULT;
            if (!handle) continue;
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

// Whether a status vector tells of a broken connection: the server gone, the network failed, the
// attachment shut down.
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
        QStringList lines;
        char line[512];
        const ISC_STATUS* vector = status_;
        while (api_.interpret(line, sizeof line, &vector) > 0) lines << QString::fromUtf8(line).trimmed();
        const QString text =
            lines.isEmpty() ? QStringLiteral("The database refused a kept statement") : lines.join(QLatin1Char(' '));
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

// The seconds a statement on "actions" waits for a row lock held by another transaction.
constexpr char kActionsLockTimeout = 3;

// Error texts of the client library's status vector, one line each.
QString status_text(const ClientCalls& api, const ISC_STATUS* status) {
    QStringList lines;
    char line[512];
    const ISC_STATUS* vector = status;
    while (api.interpret(line, sizeof line, &vector) > 0) lines << QString::fromUtf8(line).trimmed();
    return lines.join(QLatin1Char(' '));
}

// Runs one statement (text parameters only) in a read-committed transaction of its own that
// waits at most kActionsLockTimeout seconds for a row lock, and commits it. Returns the rows
// changed. Raises the library's error text on failure (the transaction is rolled back).
long long run_with_lock_timeout(isc_db_handle* db, const std::string& statement, const QStringList& params) {
    const ClientCalls& api = clientCalls();
    if (!api.complete())
        throw std::runtime_error("The database client library lacks the calls of a statement with a lock time-out");
    static char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                         isc_tpb_wait,     isc_tpb_lock_timeout, 1, kActionsLockTimeout};
    ISC_STATUS status[20] = {};
    isc_tr_handle tr = 0;
    isc_stmt_handle st = 0;
    const short n = short(std::max<qsizetype>(params.size(), 1));
    XSQLDA* in = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    in->version = SQLDA_VERSION1;
    in->sqln = n;
    std::vector<QByteArray> values;
    for (const QString& p : params) values.push_back(p.toUtf8());
    auto raise = [&](const QString& text, bool link = false) {
        ISC_STATUS ignored[20] = {};
        if (st) api.free_statement(ignored, &st, DSQL_drop);
        if (tr) api.rollback_transaction(ignored, &tr);
        std::free(in);
        if (link) throw DbLinkError(text);
        throw std::runtime_error(text.toStdString());
    };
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
    if (in->sqld != params.size()) raise(QStringLiteral("The statement takes another number of parameters"));
    for (size_t i = 0; i < values.size(); ++i) {
        XSQLVAR& v = in->sqlvar[i];
        v.sqltype = SQL_TEXT; // the connection's character set, as described
        v.sqllen = short(values[i].size());
        v.sqldata = const_cast<char*>(values[i].constData());
        v.sqlind = nullptr;
    }
    fail(api.execute(status, &tr, &st, SQLDA_VERSION1, values.empty() ? nullptr : in));
    // The rows changed: isc_info_sql_records, then per kind a 4-byte count.
    static char items[] = {isc_info_sql_records};
    char info[64] = {};
    fail(api.sql_info(status, &st, short(sizeof items), items, short(sizeof info), info));
    long long changed = 0;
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
    st = 0;
    fail(api.commit_transaction(status, &tr));
    std::free(in);
    return changed;
}

} // namespace

// The one connection of the data module. Outside ApplyUpdates every statement is committed at once.
// The object stays for the life of its Database; a new attachment replaces the session in it.
struct DbConnection {
    std::unique_ptr<soci::session> session;
    bool inTransaction = false;
    QString database;
    std::unique_ptr<KeptSelect> commandPoll; // released before the session closes
    bool lost = false;  // a statement met a broken connection: nothing runs on it any more
    QString lostReason; // what broke it, naming the database
};

// An attachment tried on a worker thread; the main thread takes the result once done.
struct LinkAttempt {
    std::mutex m;
    bool done = false;
    bool abandoned = false; // the data module has gone or gave the attempt up: the worker closes what it opened
    std::unique_ptr<soci::session> session;
    QString error;
};

namespace {

const QStringList kFields = {QStringLiteral("aa"),       QStringLiteral("title"),  QStringLiteral("active"),
                             QStringLiteral("controls"), QStringLiteral("camera"), QStringLiteral("delay"),
                             QStringLiteral("video1"),   QStringLiteral("video2"), QStringLiteral("video3"),
                             QStringLiteral("video4"),   QStringLiteral("video5")};

enum FieldKind { IntegerField, TextField };

FieldKind kindOf(int index) {
    return index == 1 || index == 3 || index >= 6 ? TextField : IntegerField;
}

DbConnection* requireConnection(DbConnection* db) {
    if (db && db->lost) throw DbLinkError(db->lostReason);
    if (!db || !db->session) throw VekError(QStringLiteral("The database is not connected"));
    return db;
}

// Marks the connection lost (the first reason stays) and returns the reason.
QString mark_lost(DbConnection* db, const QString& message) {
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

std::tm toTm(const QDateTime& dt) {
    std::tm t{};
    const QDate d = dt.date();
    const QTime tm = dt.time();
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
    std::deque<std::string> texts;
    std::deque<long long> integers;
    std::deque<double> reals;
    std::deque<std::tm> times;
    std::deque<soci::indicator> indicators;

    void bind(soci::details::prepare_temp_type& pt, const QVariant& v) {
        soci::indicator& ind = indicators.emplace_back(v.isNull() ? soci::i_null : soci::i_ok);
        if (v.isNull()) {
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
            pt, soci::use(times.emplace_back(toTm(v.toDate().startOfDay())), ind);
            break;
        default:
            pt, soci::use(texts.emplace_back(v.toString().toStdString()), ind);
            break;
        }
    }
};

QVariant cell(const soci::row& r, std::size_t i) {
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

// Firebird's texts of a write that met a concurrent write of the same row.
bool isConflict(const QString& message) {
    return message.startsWith(QLatin1String("deadlock")) ||
           message.contains(QLatin1String("update conflicts with concurrent update")) ||
           message.contains(QLatin1String("lock conflict on no wait transaction"));
}

// Runs one statement on the connection; outside a transaction it is committed at once.
QueryResult run(DbConnection* db, const QString& statement, const QVariantList& params = {}) {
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
            if (!named) {
                for (std::size_t i = 0; i < r.size(); ++i)
                    result.columns << QString::fromStdString(r.get_properties(i).get_name());
            }
        }
        if (!db->inTransaction) s.commit();
    } catch (const std::exception& e) {
        if (!db->inTransaction) {
            try {
                s.rollback();
            } catch (const std::exception&) {
            }
        }
        const QString message = QString::fromUtf8(e.what()).trimmed();
        if (is_link_error(e)) throw DbLinkError(mark_lost(db, failure_text(e)));
        if (isConflict(message)) throw DbConflictError(message);
        throw VekError(message);
    }
    return result;
}

// A value of the connection string: SOCI reads key=value pairs split at blanks, a value may be put in
// double quotes to hold blanks, and a quoted value cannot hold a double quote.
std::string connectValue(const QString& what, const QString& value) {
    static const QRegularExpression blank(QStringLiteral("\\s"));
    const bool hasBlank = value.contains(blank);
    const bool hasQuote = value.contains(QLatin1Char('"'));
    if (hasQuote && (hasBlank || value.startsWith(QLatin1Char('"'))))
        throw VekError(
            QStringLiteral("The database %1 cannot be used: it holds a double quote together with a "
                           "blank or at its start")
                .arg(what));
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

// ---- QueryResult

int QueryResult::column(const QString& name) const {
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

// ---- PositionsDataset

const QStringList& PositionsDataset::fieldNames() {
    return kFields;
}

QString PositionsDataset::displayLabel(const QString& field) {
    const QString f = field.toLower();
    if (f == QLatin1String("aa")) return QStringLiteral("ID");
    if (f == QLatin1String("title")) return QStringLiteral("Title");
    if (f == QLatin1String("active") || f == QLatin1String("active_")) return QStringLiteral("Active");
    if (f == QLatin1String("controls")) return QStringLiteral("Controller IP");
    if (f == QLatin1String("camera") || f == QLatin1String("camera_")) return QStringLiteral("Camera");
    if (f == QLatin1String("delay")) return QStringLiteral("Delay");
    static const QRegularExpression video(QStringLiteral("^video([1-5])$"));
    const auto m = video.match(f);
    if (m.hasMatch()) return QStringLiteral("Video file - Screen ") + m.captured(1);
    return QString();
}

const QList<QPair<int, QString>>& PositionsDataset::answer_yesno() {
    static const QList<QPair<int, QString>> choices = {{1, QStringLiteral("Yes")}, {0, QStringLiteral("No")}};
    return choices;
}

int PositionsDataset::fieldSize(const QString& field) {
    const int i = int(kFields.indexOf(field.toLower()));
    if (i == 1) return 50;
    if (i >= 0 && kindOf(i) == TextField) return 255;
    return 0;
}

void PositionsDataset::requireOpen() const {
    if (!open_) throw VekError(QStringLiteral("The positions dataset is not open"));
}

int PositionsDataset::fieldIndex(const QString& field) const {
    const int i = int(kFields.indexOf(field.toLower()));
    if (i < 0) throw VekError(QStringLiteral("Field \"%1\" not found").arg(field));
    return i;
}

void PositionsDataset::checkRow(int row) const {
    requireOpen();
    if (row < 0 || row >= rows_.size()) throw VekError(QStringLiteral("Row %1 is out of range").arg(row));
}

int PositionsDataset::RecordCount() const {
    requireOpen();
    return int(rows_.size());
}

QVariant PositionsDataset::value(int row, const QString& field) const {
    checkRow(row);
    const QString f = field.toLower();
    if (f == QLatin1String("active_") || f == QLatin1String("camera_")) {
        const QVariant v = rows_[row].values[fieldIndex(f.chopped(1))];
        if (v.isNull()) return QString();
        bool ok = false;
        const int n = v.toInt(&ok);
        return ok && n == 1 ? QStringLiteral("Yes") : ok && n == 0 ? QStringLiteral("No") : QString();
    }
    return rows_[row].values[fieldIndex(f)];
}

QString PositionsDataset::text(int row, const QString& field) const {
    const QVariant v = value(row, field);
    return v.isNull() ? QString() : v.toString();
}

int PositionsDataset::integer(int row, const QString& field, int fallback) const {
    const QVariant v = value(row, field);
    if (v.isNull()) return fallback;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : fallback;
}

void PositionsDataset::setValue(int row, const QString& field, const QVariant& value) {
    checkRow(row);
    QString f = field.toLower();
    QVariant v = value;
    if (f == QLatin1String("active_") || f == QLatin1String("camera_")) {
        f.chop(1);
        const QString t = value.toString();
        if (value.isNull() || t.isEmpty())
            v = QVariant();
        else if (t == QLatin1String("Yes"))
            v = 1;
        else if (t == QLatin1String("No"))
            v = 0;
        else
            throw VekError(QStringLiteral("%1: choose Yes or No").arg(displayLabel(f)));
    }
    const int i = fieldIndex(f);
    if (i == 0) throw VekError(QStringLiteral("ID is given by the database and cannot be changed"));
    if (kindOf(i) == TextField) {
        if (!v.isNull()) {
            const QString t = v.toString();
            if (t.size() > fieldSize(f))
                throw VekError(
                    QStringLiteral("%1: at most %2 characters").arg(displayLabel(f)).arg(fieldSize(f)));
            v = t;
        }
    } else if (!v.isNull() && !(v.typeId() == QMetaType::QString && v.toString().trimmed().isEmpty())) {
        bool ok = false;
        const int n = v.typeId() == QMetaType::QString ? v.toString().trimmed().toInt(&ok) : v.toInt(&ok);
        if (!ok || (v.typeId() == QMetaType::Double && v.toDouble() != n))
            throw VekError(
                QStringLiteral("%1: \"%2\" is not a whole number").arg(displayLabel(f), v.toString()));
        if (f == QLatin1String("delay") && (n < 1 || n > 60))
            throw VekError(QStringLiteral("Delay: %1 is not in the range 1 to 60").arg(n));
        if ((f == QLatin1String("active") || f == QLatin1String("camera")) && (n < -32768 || n > 32767))
            throw VekError(QStringLiteral("%1: %2 is out of range").arg(displayLabel(f)).arg(n));
        v = n;
    } else {
        v = QVariant();
    }
    Row& r = rows_[row];
    if (r.values[i] == v && r.values[i].isNull() == v.isNull()) return;
    r.values[i] = v;
    if (r.state == RowState::Unchanged) r.state = RowState::Modified;
}

int PositionsDataset::Append() {
    requireOpen();
    Row r;
    for (int i = 0; i < kFields.size(); ++i) r.values << QVariant();
    r.state = RowState::Inserted;
    rows_ << r;
    return int(rows_.size()) - 1;
}

void PositionsDataset::Delete(int row) {
    checkRow(row);
    if (rows_[row].state != RowState::Inserted) deleted_ << rows_[row].values[0].toInt();
    rows_.removeAt(row);
}

bool PositionsDataset::UpdatesPending() const {
    if (!open_) return false;
    if (!deleted_.isEmpty()) return true;
    for (const Row& r : rows_)
        if (r.state != RowState::Unchanged) return true;
    return false;
}

void PositionsDataset::load() {
    const QueryResult q = run(db_, QStringLiteral("select * from \"positions\" order by \"aa\""));
    QList<int> map;
    for (const QString& f : kFields) map << q.column(f);
    QList<Row> rows;
    for (const QVariantList& values : q.rows) {
        Row r;
        for (int i = 0; i < kFields.size(); ++i) r.values << (map[i] >= 0 ? values[map[i]] : QVariant());
        rows << r;
    }
    rows_ = rows;
    loaded_ = rows;
    deleted_.clear();
    open_ = true;
}

void PositionsDataset::Refresh() {
    load();
}

void PositionsDataset::CancelUpdates() {
    requireOpen();
    rows_ = loaded_;
    deleted_.clear();
}

void PositionsDataset::ApplyUpdates() {
    requireOpen();
    DbConnection* db = requireConnection(db_);
    static const QString update = QStringLiteral(
        "update \"positions\" set \"title\"=:title, \"active\"=:active, \"controls\"=:controls, "
        "\"camera\"=:camera, \"delay\"=:delay, \"video1\"=:video1, \"video2\"=:video2, \"video3\"=:video3, "
        "\"video4\"=:video4, \"video5\"=:video5 where \"aa\"=:aa");
    static const QString insert = QStringLiteral(
        "insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\",\"video1\","
        "\"video2\",\"video3\",\"video4\",\"video5\") values (:title, :active, :controls, :camera, :delay, "
        ":video1, :video2, :video3, :video4, :video5)");
    db->session->begin();
    db->inTransaction = true;
    try {
        for (int aa : deleted_) run(db, QStringLiteral("delete from \"positions\" where \"aa\"=:aa"), {aa});
        // Each statement is prepared once and run for every row with its values bound in place.
        constexpr int n = 10; // title ... video5
        std::string texts[n];
        int numbers[n] = {};
        soci::indicator indicators[n] = {};
        int key = 0;
        auto prepare = [&](const QString& sql, bool withKey) {
            soci::details::prepare_temp_type pt = (db->session->prepare << sql.toStdString());
            for (int k = 0; k < n; ++k) {
                if (kindOf(k + 1) == TextField)
                    pt, soci::use(texts[k], indicators[k]);
                else
                    pt, soci::use(numbers[k], indicators[k]);
            }
            if (withKey) pt, soci::use(key);
            return std::make_unique<soci::statement>(pt);
        };
        std::unique_ptr<soci::statement> updating, inserting;
        for (const Row& r : rows_) {
            if (r.state == RowState::Unchanged) continue;
            for (int k = 0; k < n; ++k) {
                const QVariant& v = r.values[k + 1];
                indicators[k] = v.isNull() ? soci::i_null : soci::i_ok;
                if (kindOf(k + 1) == TextField)
                    texts[k] = v.isNull() ? std::string() : v.toString().toStdString();
                else
                    numbers[k] = v.isNull() ? 0 : v.toInt();
            }
            if (r.state == RowState::Modified) {
                key = r.values[0].toInt();
                if (!updating) updating = prepare(update, true);
                updating->execute(true);
            } else {
                if (!inserting) inserting = prepare(insert, false);
                inserting->execute(true);
            }
        }
        updating.reset();
        inserting.reset();
        db->inTransaction = false;
        db->session->commit();
    } catch (const std::exception& e) {
        db->inTransaction = false;
        try {
            db->session->rollback();
        } catch (const std::exception&) {
        }
        const QString message = QString::fromUtf8(e.what());
        if (is_link_error(e)) throw DbLinkError(mark_lost(db, failure_text(e)));
        throw VekError(QStringLiteral("Saving the positions failed: %1").arg(message));
    }
    load();
}

int PositionsDataset::find_aa(int aa) const {
    for (int i = 0; i < rows_.size(); ++i) {
        const QVariant& v = rows_[i].values[0];
        if (!v.isNull() && v.toInt() == aa) return i;
    }
    return -1;
}

// ---- QueueQuery

void QueueQuery::append_call(int position, int index_, int manual) {
    run(db_,
        QStringLiteral("insert into \"queue\" (\"position\",\"index_\",\"manual\") values (:position, "
                       ":index_, :manual)"),
        {position, index_, manual});
}

bool QueueQuery::Open(const QString& statement) {
    result_ = QueryResult();
    result_ = run(db_, statement);
    return !result_.isEmpty();
}

QVariant QueueQuery::value(const QString& field) const {
    static const QRegularExpression vidName(QStringLiteral("^vid([1-5])$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = vidName.match(field);
    if (m.hasMatch()) return vid(m.captured(1).toInt());
    if (result_.isEmpty()) throw VekError(QStringLiteral("The queue query holds no row"));
    return result_.value(0, field);
}

int QueueQuery::integer(const QString& field, int fallback) const {
    const QVariant v = value(field);
    bool ok = false;
    const int n = v.toInt(&ok);
    return v.isNull() || !ok ? fallback : n;
}

QString QueueQuery::vid(int screen) const {
    if (screen < 1 || screen > 5) throw VekError(QStringLiteral("Field \"vid%1\" not found").arg(screen));
    if (result_.isEmpty()) throw VekError(QStringLiteral("The queue query holds no row"));
    if (!positions_ || !positions_->isOpen()) return QString();
    const QVariant position = result_.value(0, QStringLiteral("position"));
    if (position.isNull()) return QString();
    const int row = positions_->find_aa(position.toInt());
    return row < 0 ? QString() : positions_->text(row, QStringLiteral("video%1").arg(screen));
}

void QueueQuery::set_order_id(const QVariant& orderId) {
    if (result_.isEmpty()) throw VekError(QStringLiteral("The queue query holds no row"));
    const QVariant aa = result_.value(0, QStringLiteral("aa"));
    run(db_, QStringLiteral("update \"queue\" set \"order_id\"=:order_id where \"aa\"=:aa"), {orderId, aa});
    const int c = result_.column(QStringLiteral("order_id"));
    if (c >= 0) result_.rows[0][c] = orderId;
}

// ---- GenQuery, CommandRow

QueryResult GenQuery::exec(const QString& statement, const QVariantList& params) {
    return run(db_, statement, params);
}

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
            auto* backend = db->session->get_backend();
            if (!backend || backend->get_backend_name() != "firebird")
                throw VekError(QStringLiteral("The database connection is not a Firebird one"));
            db->commandPoll = std::make_unique<KeptSelect>(
                &static_cast<soci::firebird_session_backend*>(backend)->dbhp_, kCommandSelect);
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

// A statement on "actions": it waits at most kActionsLockTimeout seconds for a row lock, then fails.
// A write that met a concurrent write, the lock time-out included, raises DbConflictError.
long long run_on_actions(DbConnection* db, const char* statement, const QStringList& params = {}) {
    requireConnection(db);
    auto* backend = db->session->get_backend();
    if (!backend || backend->get_backend_name() != "firebird")
        throw VekError(QStringLiteral("The database connection is not a Firebird one"));
    try {
        return run_with_lock_timeout(&static_cast<soci::firebird_session_backend*>(backend)->dbhp_, statement, params);
    } catch (const DbLinkError& e) {
        throw DbLinkError(mark_lost(db, e.message()));
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what()).trimmed();
        if (isConflict(message)) throw DbConflictError(message);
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

// ---- Tdbs

namespace {

QString programFolderOf(const QString& given) {
    QString folder = given.isEmpty() ? QCoreApplication::applicationDirPath() : given;
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder;
}

} // namespace

Tdbs::Tdbs(const QString& programFolder)
    : cur(programFolderOf(programFolder)), programFolder_(programFolder) {
    queue.positions_ = &positions;
    DbConnection* link = dbase.db_.get();
    positions.db_ = link;
    queue.db_ = link;
    genquery.db_ = link;
    genquerycom.db_ = link;
}

Tdbs::~Tdbs() {
    if (attempt_) {
        std::lock_guard lock(attempt_->m);
        attempt_->abandoned = true;
    }
}

bool Tdbs::connected() const {
    return dbase.connected();
}

QString Tdbs::statsanalysis_statement() {
    static const char* const lines[] = {
        "CREATE OR ALTER VIEW \"statsanalysis\" as",
        "select a.\"created\" indate,",
        "(select first 1 b.\"created\" from \"stats\" b where b.\"action\"=1 and b.\"created\">a.\"created\" "
        "order by b.\"created\" asc) outdate,",
        "  cast(",
        "         (",
        " datediff (minute from a.\"created\" to",
        "     (select first 1 b.\"created\" from \"stats\" b where b.\"action\"=1 and "
        "b.\"created\">a.\"created\" "
        "order by b.\"created\" asc )",
        ")",
        "         ) AS real",
        "      )/60 AS duration,",
        "\"positions\".\"title\" as title",
        "from \"stats\" a",
        "left join \"positions\" on  \"positions\".\"aa\"=a.\"position\"",
        "where  a.\"action\"=0",
        "order by a.\"created\" asc",
    };
    QString text;
    for (const char* line : lines) text += QString::fromUtf8(line) + QStringLiteral("\r\n");
    return text;
}

// ---- Database

namespace {

// What an attachment needs, checked on the main thread; the attach itself may run on any thread.
struct ConnectTarget {
    std::string text;
    QString database;
};

ConnectTarget connect_target(const QString& library, const QString& username, const QString& password,
                         const QString& database) {
    if (!library.trimmed().isEmpty()) {
        const QByteArray lib = QFile::encodeName(library);
        if (!dlopen(lib.constData(), RTLD_NOW | RTLD_GLOBAL))
            throw VekError(QStringLiteral("Cannot load the database client library \"%1\": %2")
                               .arg(library, QString::fromLocal8Bit(dlerror())));
    }
    if (database.trimmed().isEmpty()) throw VekError(QStringLiteral("No database is set ([DB] path)"));
    if (isLocalPath(database) && !QFileInfo::exists(database))
        throw VekError(
            QStringLiteral("Cannot connect to the database \"%1\": the file does not exist").arg(database));

    ConnectTarget target;
    target.database = database;
    target.text = "service=" + connectValue(QStringLiteral("path"), database);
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
    poll.reset();
    if (!session) return;
    bool closable = false;
    try {
        auto* backend = session->get_backend();
        if (backend && backend->get_backend_name() == "firebird") {
            auto* fb = static_cast<soci::firebird_session_backend*>(backend);
            fb->rollback();
            const ClientCalls& api = clientCalls();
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

} // namespace

Database::Database() : db_(std::make_unique<DbConnection>()) {
    genquery.db_ = db_.get();
    genquerycom.db_ = db_.get();
}

Database::~Database() {
    close_link(std::move(db_->commandPoll), std::move(db_->session));
}

bool Database::connected() const {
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
    std::unique_ptr<soci::session> session = open_session(connect_target(library, username, password, database));
    close_link(std::move(db_->commandPoll), std::move(db_->session));
    db_->session = std::move(session);
    db_->database = database;
    db_->inTransaction = false;
    db_->lost = false;
    db_->lostReason.clear();
}

DbSettings read_db_settings(const QString& cur) {
    const QString ini = cur + QStringLiteral("settings.ini");
    const QString db = QStringLiteral("DB");
    DbSettings s;
    s.library = ini_value(ini, db, QStringLiteral("library"), QString(), 1);
    s.username = ini_value(ini, db, QStringLiteral("username"), QStringLiteral("SYSDBA"), 1);
    s.password = ini_value(ini, db, QStringLiteral("password"), QStringLiteral("plumtiger"), 1);
    s.path = ini_value(ini, db, QStringLiteral("path"), cur + QStringLiteral("dbs/main.fdb"), 1);
    return s;
}

void Tdbs::DataModuleCreate() {
    cur = programFolderOf(programFolder_);

    QDir().mkdir(cur + QStringLiteral("camsettings"));
    QDir().mkdir(cur + QStringLiteral("dbs"));

    settings_.reset();
    startFailure_.clear();
    startPending_ = false;
    const DbSettings settings = read_db_settings(cur);
    settings_ = settings;
    startPending_ = true;
    try {
        dbase.connect(settings.library, settings.username, settings.password, settings.path);
        positions.load();
        genquery.exec(statsanalysis_statement());
    } catch (const VekError& e) {
        startFailure_ = e.message();
        throw;
    }
    startPending_ = false;
}

bool Tdbs::link_down() const {
    return dbase.db_->lost || (settings_ && !dbase.db_->session);
}

Tdbs::LinkState Tdbs::watch_link(std::int64_t nowMs, int retryMs) {
    DbConnection* db = dbase.db_.get();
    auto down = [&] {
        LinkState s;
        s.state = LinkState::Down;
        s.reason = db->lost ? db->lostReason : startFailure_;
        if (s.reason.isEmpty()) s.reason = QStringLiteral("The database is not connected");
        return s;
    };
    if (attempt_) {
        std::unique_lock lock(attempt_->m);
        if (!attempt_->done) {
            // An attempt that hangs (a server that takes the connection and does not answer yet) is
            // given up: its thread closes whatever it still opens, and the next step tries anew.
            if (nowMs - lastAttemptMs_ >= kAttemptGiveUpMs) {
                attempt_->abandoned = true;
                lock.unlock();
                attempt_.reset();
            }
            return down();
        }
        std::unique_ptr<soci::session> session = std::move(attempt_->session);
        lock.unlock();
        attempt_.reset();
        if (!session) return down();
        db->session = std::move(session);
        db->database = settings_->path;
        db->inTransaction = false;
        db->lost = false;
        db->lostReason.clear();
        LinkState back;
        back.state = LinkState::Back;
        back.database = settings_->path;
        if (startPending_) {
            try {
                if (!positions.isOpen()) {
                    positions.load();
                    back.opened = true;
                }
                genquery.exec(statsanalysis_statement());
                startPending_ = false;
                startFailure_.clear();
            } catch (const VekError& e) {
                if (db->lost) return down();
                back.reason = e.message();
            }
        }
        return back;
    }
    if (!link_down() || !settings_) return {};
    if (attempted_ && nowMs - lastAttemptMs_ < retryMs) return down();
    attempted_ = true;
    lastAttemptMs_ = nowMs;
    ConnectTarget target;
    try {
        target = connect_target(settings_->library, settings_->username, settings_->password, settings_->path);
    } catch (const VekError&) {
        return down(); // the file is not there yet, say: the next attempt looks again
    }
    auto attempt = std::make_shared<LinkAttempt>();
    attempt_ = attempt;
    // The lost attachment is closed on the worker too: on a dead network that may take its time.
    std::thread([attempt, target = std::move(target), poll = std::move(db->commandPoll),
                 old = std::move(db->session)]() mutable {
        close_link(std::move(poll), std::move(old));
        std::unique_ptr<soci::session> session;
        QString error;
        try {
            session = open_session(target);
        } catch (const VekError& e) {
            error = e.message();
        }
        std::unique_lock lock(attempt->m);
        if (attempt->abandoned) {
            lock.unlock();
            close_link(nullptr, std::move(session));
            return;
        }
        attempt->session = std::move(session);
        attempt->error = error;
        attempt->done = true;
    }).detach();
    return down();
}
