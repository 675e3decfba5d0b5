// The positions grid's table model: the rows of the positions dataset as they stand in memory.
// Column 0 is the key "aa" (the grid hides it); then Active, Camera, Title, Controller IP, Delay and
// the five video files. Edits go through the dataset's setValue, so they stay in its cache.
#pragma once

#include "dbs.h"

#include <QAbstractTableModel>
#include <QStringList>

class PositionsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColAa,
        ColActive,
        ColCamera,
        ColTitle,
        ColControls,
        ColDelay,
        ColVideo1,
        ColCount = ColVideo1 + 5
    };

    explicit PositionsModel(PositionsDataset& positions, QObject* parent = nullptr);

    PositionsDataset& dataset() { return positions_; }
    // The dataset field of a column: aa, active_, camera_, title, controls, delay, video1 ... video5.
    static QString field(int column);
    static bool isVideoColumn(int column) { return column >= ColVideo1 && column < ColCount; }
    static bool isYesNoColumn(int column) { return column == ColActive || column == ColCamera; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Hands the value to the dataset; a value the dataset refuses raises its VekError.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The dataset's rows changed as a whole (opened, re-read, rows added or deleted).
    void reload();
    // Appends an empty row to the dataset; returns its row. Raises the dataset's error.
    int appendRow();
    // Deletes a row from the dataset. Raises the dataset's error (also for a row out of range).
    void deleteRow(int row);

private:
    PositionsDataset& positions_;
};
