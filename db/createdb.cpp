/*
 * Creates the queue database file and rewrites parts of its schema through the Firebird client
 * calls directly, without SOCI. split_sql_script cuts the built-in schema script into single
 * statements, honouring comments, quoted text and SET TERM. Creator holds one attachment handle
 * and at most one open transaction handle, and its destructor rolls back and detaches whatever is
 * still open. create_database_if_missing creates the file, runs each statement in a committed
 * transaction of its own, then reattaches to store the page cache size, and drops the file again
 * on any failure. replace_statsmanual_view attaches to an existing file and runs its two
 * statements in a single transaction.
 */
#include "createdb.h"

#include "errors.h"
#include "schema_sql.h"

#include <QDir>
#include <QFileInfo>
#include <ibase.h>

namespace {

// fb_interpret advances p over the status vector and yields one message per call, so every message
// is collected and joined with "; ".
QString status_text(const ISC_STATUS* status) {
    QStringList parts;
    const ISC_STATUS* p = status;
    char buffer[1024];
    while (fb_interpret(buffer, sizeof buffer, &p) > 0) parts << QString::fromLocal8Bit(buffer);
    return parts.join(QStringLiteral("; "));
}

// Doubles each single quote so the path can sit in an SQL string literal, for example it's becomes
// 'it''s'.
QString quoted_literal(const QString& text) {
    QString t = text;
    t.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}

// One attachment that runs every statement in its own committed transaction.
class Creator {
public:
    // Status is ignored here because a destructor must not throw; the handles are only cleaned up
    // as far as the server allows.
    ~Creator() {
        ISC_STATUS_ARRAY status;
        if (tr_) isc_rollback_transaction(status, &tr_);
        if (db_) isc_detach_database(status, &db_);
    }

    void create(const QString& path) {
        const QByteArray sql = (QStringLiteral("CREATE DATABASE ") + quoted_literal(path) +
                                QStringLiteral(" USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8"))
                                   .toUtf8();
        ISC_STATUS_ARRAY status;
        // With db_ and tr_ both zero, CREATE DATABASE both makes the file and leaves db_ attached
        // to it, which run, setPageBuffers and drop then use.
        if (isc_dsql_execute_immediate(status, &db_, &tr_, 0, sql.constData(), SQL_DIALECT_V6, nullptr))
            throw VekError(status_text(status));
    }

    void run(const QString& statement) {
        ISC_STATUS_ARRAY status;
        if (isc_start_transaction(status, &tr_, 1, &db_, 0, nullptr)) throw VekError(status_text(status));
        const QByteArray sql = statement.toUtf8();
        // The message is read before the rollback because the rollback writes its own result into
        // the same status array.
        if (isc_dsql_execute_immediate(status, &db_, &tr_, 0, sql.constData(), SQL_DIALECT_V6, nullptr)) {
            const QString message = status_text(status);
            isc_rollback_transaction(status, &tr_);
            throw VekError(message);
        }
        if (isc_commit_transaction(status, &tr_)) throw VekError(status_text(status));
    }

    // Runs the statements in one transaction: all of them take effect, or none.
    void runAll(const QStringList& statements) {
        ISC_STATUS_ARRAY status;
        if (isc_start_transaction(status, &tr_, 1, &db_, 0, nullptr)) throw VekError(status_text(status));
        for (const QString& statement : statements) {
            const QByteArray sql = statement.toUtf8();
            if (isc_dsql_execute_immediate(status, &db_, &tr_, 0, sql.constData(), SQL_DIALECT_V6, nullptr)) {
                const QString message = status_text(status);
                isc_rollback_transaction(status, &tr_);
                throw VekError(message);
            }
        }
        if (isc_commit_transaction(status, &tr_)) throw VekError(status_text(status));
    }

    // Opens an existing database.
    void attach(const QString& path) {
        ISC_STATUS_ARRAY status;
        QByteArray dpb;
        dpb.append(char(isc_dpb_version1));
        // The 6 is the length of "SYSDBA"; no password is passed.
        dpb.append(char(isc_dpb_user_name)).append(char(6)).append("SYSDBA");
        const QByteArray name = path.toUtf8();
        if (isc_attach_database(status, short(name.size()), name.constData(), &db_, short(dpb.size()),
                                dpb.constData()))
            throw VekError(status_text(status));
    }

    // Stores the page cache size in the database header: every later attachment uses it.
    void setPageBuffers(const QString& path, int pages) {
        ISC_STATUS_ARRAY status;
        // The page buffer setting is only taken at attach time, so the current attachment is
        // dropped first and a new one is opened with the setting.
        if (db_ && isc_detach_database(status, &db_)) throw VekError(status_text(status));
        db_ = 0;
        QByteArray dpb;
        dpb.append(char(isc_dpb_version1));
        dpb.append(char(isc_dpb_user_name)).append(char(6)).append("SYSDBA");
        dpb.append(char(isc_dpb_set_page_buffers)).append(char(4));
        // The count goes in as four bytes, lowest first: 2048 is 0x800, so the bytes are 0x00,
        // 0x08, 0x00, 0x00.
        for (int i = 0; i < 4; ++i) dpb.append(char((pages >> (8 * i)) & 0xff));
        const QByteArray name = path.toUtf8();
        if (isc_attach_database(status, short(name.size()), name.constData(), &db_, short(dpb.size()),
                                dpb.constData()))
            throw VekError(status_text(status));
    }

    // Removes the database this attachment created.
    void drop() {
        ISC_STATUS_ARRAY status;
        if (tr_) isc_rollback_transaction(status, &tr_);
        if (db_) isc_drop_database(status, &db_);
    }

private:
    isc_db_handle db_ = 0;
    isc_tr_handle tr_ = 0;
};

} // namespace

QString schema_script() {
    return QString::fromUtf8(vek_schema_sql);
}

// The terminator is only recognised outside comments and quotes; a statement after the last
// terminator is still kept by the final finish().
QStringList split_sql_script(const QString& script) {
    QStringList statements;
    QString terminator = QStringLiteral(";");
    QString current;
    const qsizetype n = script.size();
    qsizetype i = 0;
    auto finish = [&] {
        const QString s = current.trimmed();
        current.clear();
        if (s.isEmpty()) return;
        // A statement of exactly three words, SET TERM x, changes the terminator instead of being
        // returned: "SET TERM ^ ;" ends at ";" as "SET TERM ^", and later statements end at "^".
        const QStringList words = s.simplified().split(QLatin1Char(' '));
        if (words.size() == 3 && words[0].compare(QLatin1String("SET"), Qt::CaseInsensitive) == 0 &&
            words[1].compare(QLatin1String("TERM"), Qt::CaseInsensitive) == 0) {
            terminator = words[2];
            return;
        }
        statements << s;
    };
    while (i < n) {
        const QChar c = script[i];
        if (c == QLatin1Char('-') && i + 1 < n && script[i + 1] == QLatin1Char('-')) {
            while (i < n && script[i] != QLatin1Char('\n')) ++i;
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < n && script[i + 1] == QLatin1Char('*')) {
            const qsizetype end = script.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            current += QLatin1Char(' ');
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n) {
                if (script[j] == c) {
                    // A doubled quote is an escaped quote inside the text and does not end it;
                    // when the closing quote is missing, j reaches n and the rest of the script is
                    // copied.
                    if (j + 1 < n && script[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            current += script.mid(i, j + 1 - i);
            i = j + 1;
            continue;
        }
        if (script.mid(i, terminator.size()) == terminator) {
            i += terminator.size();
            finish();
            continue;
        }
        current += c;
        ++i;
    }
    finish();
    return statements;
}

bool create_database_if_missing(const QString& path) {
    if (path.trimmed().isEmpty()) throw VekError(QStringLiteral("No database file given"));
    const QFileInfo info(path);
    // An existing file is left untouched and false is returned; a folder at that path is an error.
    if (info.exists()) {
        if (!info.isFile()) throw VekError(QStringLiteral("\"%1\" is not a database file").arg(path));
        return false;
    }
    const QString file = info.absoluteFilePath();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(info.absolutePath()))
        throw VekError(
            QStringLiteral("Cannot create the folder \"%1\" for the database").arg(info.absolutePath()));

    Creator creator;
    try {
        creator.create(file);
    } catch (const VekError& e) {
        throw VekError(QStringLiteral("Cannot create the database \"%1\": %2").arg(file, e.message()));
    }
    try {
        for (const QString& statement : split_sql_script(schema_script())) creator.run(statement);
        // Runs only after the whole schema is in place; it reattaches to the finished file.
        creator.setPageBuffers(file, 2048);
    } catch (const VekError& e) {
        // The attachment is dropped first so the server lets go of the file, then any file still
        // left is removed.
        creator.drop();
        if (QFileInfo::exists(file)) QFile::remove(file);
        throw VekError(QStringLiteral("Cannot set up the database \"%1\": %2").arg(file, e.message()));
    }
    return true;
}

QStringList statsmanual_statements() {
    QStringList out;
    // Statements are taken in the order the script lists them, matched by their exact opening
    // text.
    for (const QString& statement : split_sql_script(schema_script()))
        if (statement.startsWith(QLatin1String("CREATE OR ALTER PROCEDURE \"statsmanual_days\"")) ||
            statement.startsWith(QLatin1String("CREATE OR ALTER VIEW \"statsmanual\"")))
            out << statement;
    // Anything but exactly two matches, none or duplicates alike, is refused.
    if (out.size() != 2) throw VekError(QStringLiteral("The schema holds no view \"statsmanual\" with its procedure"));
    return out;
}

void replace_statsmanual_view(const QString& path) {
    if (path.trimmed().isEmpty()) throw VekError(QStringLiteral("No database file given"));
    const QFileInfo info(path);
    if (!info.isFile()) throw VekError(QStringLiteral("\"%1\" is not a database file").arg(path));
    const QString file = info.absoluteFilePath();
    const QStringList statements = statsmanual_statements();
    Creator creator;
    try {
        // The statements run in one transaction, so the procedure and the view are replaced
        // together or not at all.
        creator.attach(file);
        creator.runAll(statements);
    } catch (const VekError& e) {
        throw VekError(QStringLiteral("Cannot replace the view \"statsmanual\" of \"%1\": %2").arg(file, e.message()));
    }
}
