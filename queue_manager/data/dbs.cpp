/*
 * Keeps the positions table in memory with a state per row and writes the edits back in one
 * transaction, answers single-row queue queries, and fills their vid1 to vid5 from the loaded
 * positions. Tdbs gives the dataset and the queue query pointers to its one Database and its
 * statements object. DataModuleCreate connects, loads the positions and makes the statsanalysis
 * view. Until DataModuleCreate has read the settings, watch_link does nothing. After that,
 * watch_link drives reattaching and runs any start-up steps a failed start left undone.
 */
#include "dbs.h"

#include "errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <memory>

namespace {

// The order is relied on: index 0 is the database-given aa, kindOf picks the kinds by index, and
// load and ApplyUpdates bind values in this order.
const QStringList kFields = {QStringLiteral("aa"),       QStringLiteral("title"),  QStringLiteral("active"),
                             QStringLiteral("controls"), QStringLiteral("camera"), QStringLiteral("delay"),
                             QStringLiteral("video1"),   QStringLiteral("video2"), QStringLiteral("video3"),
                             QStringLiteral("video4"),   QStringLiteral("video5")};

enum FieldKind { IntegerField, TextField };

// Title (1), controls (3) and video1 to video5 (6 to 10) are text, and the rest are integers. For
// example, index 5 (delay) is an integer.
FieldKind kindOf(int index) {
    return index == 1 || index == 3 || index >= 6 ? TextField : IntegerField;
}

} // namespace

// ---- PositionsDataset

const QStringList& PositionsDataset::fieldNames() {
    return kFields;
}

// Matching ignores case. The "active_" and "camera_" forms are the Yes/No views of active and
// camera. For example, "Video3" gives "Video file - Screen 3", and an unknown name gives an empty
// string.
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

// Title allows 50 characters and the other text fields 255. Integer or unknown fields give 0, as
// "delay" does.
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

// The "_" forms read the base column: 1 gives "Yes", 0 gives "No", and null or any other value
// gives an empty string. An unknown field throws from fieldIndex.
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

// Gives the fallback both for null and for a value that does not convert to an int.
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
    // The Yes/No forms write their base column. An empty or null choice stores null, and any text
    // other than Yes or No is refused.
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
        // Active and camera must fit in 16 signed bits, so 40000 is refused.
        if ((f == QLatin1String("active") || f == QLatin1String("camera")) && (n < -32768 || n > 32767))
            throw VekError(QStringLiteral("%1: %2 is out of range").arg(displayLabel(f)).arg(n));
        v = n;
    } else {
        v = QVariant();
    }
    Row& r = rows_[row];
    // Storing an equal value leaves the row's state alone. The isNull check keeps a null and a
    // non-null value from counting as the same.
    if (r.values[i] == v && r.values[i].isNull() == v.isNull()) return;
    r.values[i] = v;
    // Inserted rows stay Inserted, so ApplyUpdates still inserts them rather than updating them.
    if (r.state == RowState::Unchanged) r.state = RowState::Modified;
}

// The new row is all null, including aa, until ApplyUpdates reloads the table. The returned index
// is its position in rows_.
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
    // Only rows already in the database queue a delete by their aa. Removing a row that was never
    // saved just drops it.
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

// Columns are matched by name, so a column missing from the table loads as null. loaded_ keeps
// this result for CancelUpdates, and any queued deletions are forgotten.
void PositionsDataset::load() {
    if (!db_) throw VekError(QStringLiteral("The database is not connected"));
    const QueryResult q = db_->genquery.exec(QStringLiteral("select * from \"positions\" order by \"aa\""));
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

// Deletes run first, then updates and inserts, then the commit. A lost link is rethrown unchanged
// so callers can tell it apart. Other errors get the "Saving the positions failed" prefix. The
// reload after the commit gives new rows their aa.
void PositionsDataset::ApplyUpdates() {
    requireOpen();
    if (!db_) throw VekError(QStringLiteral("The database is not connected"));
    static const QString update = QStringLiteral(
        "update \"positions\" set \"title\"=:title, \"active\"=:active, \"controls\"=:controls, "
        "\"camera\"=:camera, \"delay\"=:delay, \"video1\"=:video1, \"video2\"=:video2, \"video3\"=:video3, "
        "\"video4\"=:video4, \"video5\"=:video5 where \"aa\"=:aa");
    static const QString insert = QStringLiteral(
        "insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\",\"delay\",\"video1\","
        "\"video2\",\"video3\",\"video4\",\"video5\") values (:title, :active, :controls, :camera, :delay, "
        ":video1, :video2, :video3, :video4, :video5)");
    // title ... video5 in their kinds; the update takes "aa" after them.
    QList<QMetaType::Type> kinds;
    // kinds covers fields 1 to 10, matching r.values.mid(1). The update adds an Int for aa, which
    // is appended to its values last.
    for (int k = 1; k < kFields.size(); ++k) kinds << (kindOf(k) == TextField ? QMetaType::QString : QMetaType::Int);
    try {
        DbTransaction t(*db_);
        for (int aa : deleted_) t.exec(QStringLiteral("delete from \"positions\" where \"aa\"=:aa"), {aa});
        // Each statement is prepared once and run for every row with its values bound in place.
        std::unique_ptr<DbTransaction::Repeated> updating, inserting;
        for (const Row& r : rows_) {
            if (r.state == RowState::Unchanged) continue;
            QVariantList values = r.values.mid(1);
            if (r.state == RowState::Modified) {
                if (!updating) updating = t.prepare(update, kinds + QList<QMetaType::Type>{QMetaType::Int});
                values << r.values[0].toInt();
                updating->run(values);
            } else {
                if (!inserting) inserting = t.prepare(insert, kinds);
                inserting->run(values);
            }
        }
        // Both prepared statements are released before the commit.
        updating.reset();
        inserting.reset();
        t.commit();
    } catch (const DbLinkError&) {
        throw;
    } catch (const VekError& e) {
        throw VekError(QStringLiteral("Saving the positions failed: %1").arg(e.message()));
    }
    load();
}

// A linear search by aa that gives -1 when nothing matches. Unsaved rows, whose aa is null, never
// match.
int PositionsDataset::find_aa(int aa) const {
    for (int i = 0; i < rows_.size(); ++i) {
        const QVariant& v = rows_[i].values[0];
        if (!v.isNull() && v.toInt() == aa) return i;
    }
    return -1;
}
// ---- QueueQuery

void QueueQuery::append_call(int position, int index_, int manual) {
    statements_->append_call(position, index_, manual);
}

// The result is cleared first, so a query that throws leaves no earlier row behind. Returns true
// when the query gave a non-empty result.
bool QueueQuery::Open(const QString& statement) {
    result_ = QueryResult();
    result_ = db_->genquery.exec(statement);
    return !result_.isEmpty();
}

// vid1 to vid5 are answered from the positions dataset, not from the result, in any letter case.
// Other fields come from the first row.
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

// Gives the video for this screen from the position row whose aa equals the queue row's position.
// For example, position 4 and screen 2 give video2 of aa 4. The answer is empty when the positions
// are not open, the position is null, or no row matches.
QString QueueQuery::vid(int screen) const {
    if (screen < 1 || screen > 5) throw VekError(QStringLiteral("Field \"vid%1\" not found").arg(screen));
    if (result_.isEmpty()) throw VekError(QStringLiteral("The queue query holds no row"));
    if (!positions_ || !positions_->isOpen()) return QString();
    const QVariant position = result_.value(0, QStringLiteral("position"));
    if (position.isNull()) return QString();
    const int row = positions_->find_aa(position.toInt());
    return row < 0 ? QString() : positions_->text(row, QStringLiteral("video%1").arg(screen));
}

// Writes through the statements object using the held row's aa. It then patches the held row so
// value("order_id") agrees without running a new query.
void QueueQuery::set_order_id(const QVariant& orderId) {
    if (result_.isEmpty()) throw VekError(QStringLiteral("The queue query holds no row"));
    const QVariant aa = result_.value(0, QStringLiteral("aa"));
    statements_->set_order_id(aa.toInt(), orderId.isNull() ? std::nullopt : std::optional<int>(orderId.toInt()));
    const int c = result_.column(QStringLiteral("order_id"));
    if (c >= 0) result_.rows[0][c] = orderId;
}

// ---- Tdbs

namespace {

// An empty folder means the application's own folder, and the result always ends in "/".
QString programFolderOf(const QString& given) {
    QString folder = given.isEmpty() ? QCoreApplication::applicationDirPath() : given;
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder;
}

} // namespace

// The dataset and the queue query keep pointers to this object's members.
Tdbs::Tdbs(const QString& programFolder)
    : cur(programFolderOf(programFolder)), genquery(dbase.genquery), genquerycom(dbase.genquerycom),
      programFolder_(programFolder) {
    queue.positions_ = &positions;
    queue.statements_ = &statements;
    positions.db_ = &dbase;
    queue.db_ = &dbase;
}

Tdbs::~Tdbs() = default;

bool Tdbs::connected() const {
    return dbase.connected();
}

void Tdbs::DataModuleCreate() {
    cur = programFolderOf(programFolder_);

    QDir().mkdir(cur + QStringLiteral("camsettings"));
    QDir().mkdir(cur + QStringLiteral("dbs"));

    // settings_ is cleared first, so if reading the settings throws, link_down and watch_link
    // behave as if no start had been made. startPending_ is set only once the settings are known.
    // After that, a failure in connecting, loading or making the view leaves these steps owed to
    // watch_link, with startFailure_ as the reason it reports.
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

// Down when an open link was lost, or when a start has read its settings but has no attachment, as
// after a failed connect.
bool Tdbs::link_down() const {
    return dbase.lost() || (settings_ && !dbase.attached());
}

// With no settings, or with the link up and no attempt under way, gives a default-constructed
// LinkState. Otherwise reattach_.step advances one attempt, with retryMs spacing the attempts, and
// Down is reported until the database is attached again.
Tdbs::LinkState Tdbs::watch_link(std::int64_t nowMs, int retryMs) {
    auto down = [&] {
        LinkState s;
        s.state = LinkState::Down;
        s.reason = dbase.lost() ? dbase.lost_reason() : startFailure_;
        if (s.reason.isEmpty()) s.reason = QStringLiteral("The database is not connected");
        return s;
    };
    if (!settings_ || (!reattach_.busy() && !link_down())) return {};
    if (!reattach_.step(dbase, *settings_, nowMs, retryMs)) return down();
    LinkState back;
    back.state = LinkState::Back;
    back.database = settings_->path;
    // Once reattached, the steps a failed start skipped are run. opened is set only when the
    // positions are loaded here. If the link is lost again during these steps, the result is Down.
    // Any other error is returned as the reason with Back, and startPending_ stays set.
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
            if (dbase.lost()) return down();
            back.reason = e.message();
        }
    }
    return back;
}
