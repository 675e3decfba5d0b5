/*
 * Maps each grid column to a positions dataset field and serves the dataset's in-memory rows to
 * the view, so every edit lands in the dataset's cache through setValue. The row count follows the
 * dataset's RecordCount and is zero while the dataset is not open. appendRow and deleteRow wrap
 * the dataset call in the model's insert or remove notifications. When the dataset throws, they
 * close the notification and reset the model, so the view re-reads the real rows before the error
 * goes on to the caller.
 */
#include "positions_model.h"

PositionsModel::PositionsModel(PositionsDataset& positions, QObject* parent)
    : QAbstractTableModel(parent), positions_(positions) {}

QString PositionsModel::field(int column) {
    static const QStringList fields = {
        QStringLiteral("aa"),     QStringLiteral("active_"),  QStringLiteral("camera_"),
        QStringLiteral("title"),  QStringLiteral("controls"), QStringLiteral("delay"),
        QStringLiteral("video1"), QStringLiteral("video2"),   QStringLiteral("video3"),
        QStringLiteral("video4"), QStringLiteral("video5")};
    // QStringList::value gives an empty QString for any column outside 0 to 10, ColCount itself
    // included.
    return fields.value(column);
}

int PositionsModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !positions_.isOpen()) return 0;
    return positions_.RecordCount();
}

int PositionsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColCount;
}

QVariant PositionsModel::data(const QModelIndex& index, int role) const {
    // rowCount() asks the dataset again, so an index left over from a deleted row reads as no
    // value.
    if (!index.isValid() || index.row() >= rowCount()) return QVariant();
    // A text wider than its column reads in full in the cell's hint.
    if (role == Qt::ToolTipRole) {
        const QString t = positions_.value(index.row(), field(index.column())).toString();
        return t.isEmpty() ? QVariant() : QVariant(t);
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return QVariant();
    const QVariant v = positions_.value(index.row(), field(index.column()));
    // A null field displays as empty text but edits as a null QVariant, so the delegate's
    // sameValue treats an untouched empty editor as no change.
    if (v.isNull()) return role == Qt::EditRole ? QVariant() : QVariant(QString());
    return v;
}

QVariant PositionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Vertical) return QVariant();
    if (role == Qt::TextAlignmentRole) return QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return QVariant();
    // The hint repeats the label, so a header cut with an ellipsis still reads in full.
    return PositionsDataset::displayLabel(field(section));
}

Qt::ItemFlags PositionsModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // The key column aa is never editable here, and setData refuses it as well.
    if (index.isValid() && index.column() != ColAa) f |= Qt::ItemIsEditable;
    return f;
}

bool PositionsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.column() == ColAa) return false;
    // A VekError from setValue leaves here before dataChanged, so the view gets no notification
    // and the delegate's catch reports it.
    positions_.setValue(index.row(), field(index.column()), value);
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

void PositionsModel::reload() {
    beginResetModel();
    endResetModel();
}

int PositionsModel::appendRow() {
    const int before = rowCount();
    // The dataset raises its own error first when it is not open; nothing changes then.
    positions_.RecordCount();
    beginInsertRows(QModelIndex(), before, before);
    int row = -1;
    try {
        row = positions_.Append();
    } catch (...) {
        // The begin needs its end even on failure; the reset then corrects the announced row that
        // may not exist.
        endInsertRows();
        reload();
        throw;
    }
    endInsertRows();
    return row;
}

void PositionsModel::deleteRow(int row) {
    // A closed dataset or an out-of-range row skips beginRemoveRows, so no invalid range is
    // announced; Delete then raises the error.
    if (!positions_.isOpen() || row < 0 || row >= positions_.RecordCount()) {
        positions_.Delete(row); // raises the dataset's error
        return;
    }
    beginRemoveRows(QModelIndex(), row, row);
    try {
        positions_.Delete(row);
    } catch (...) {
        endRemoveRows();
        reload();
        throw;
    }
    endRemoveRows();
}
