// The positions grid `gram`: a table view over the positions dataset with its cell editors.
//
// Active and Camera edit through a Yes/No list; Title, Controller IP and the videos through line
// edits cut at the field's size (the video cells with an ellipsis button); Delay takes digits only.
// An editor whose text the field refuses (a delay outside 1 to 60, a title with "|" or a line break)
// shows the message and stays open, whichever way it is left; Escape drops its text.
#pragma once

#include "positions_model.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

class QLineEdit;

class PositionsDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    bool eventFilter(QObject* object, QEvent* event) override;

    // The editor open now and its cell (null when none).
    QWidget* openEditor() const { return open_; }
    QModelIndex openIndex() const { return openIndex_; }
    // Why the field refuses the editor's text; empty when it takes it.
    QString refusal(QWidget* editor) const;
    // False when the last setModelData was refused by the dataset (its error was reported).
    bool lastCommitOk() const { return lastCommitOk_; }

signals:
    void ellipsisClicked();

private:
    mutable QPointer<QWidget> open_;
    mutable QPersistentModelIndex openIndex_;
    mutable bool lastCommitOk_ = true;
};

class TPositionsGrid : public QTableView {
    Q_OBJECT
public:
    explicit TPositionsGrid(PositionsDataset& positions, QWidget* parent = nullptr);

    PositionsModel* positionsModel() const { return model_; }
    PositionsDelegate* positionsDelegate() const { return delegate_; }
    PositionsDataset& dataset() const { return model_->dataset(); }

    // The view's current row, -1 when none.
    int current_row() const;
    // Save's first step: commits the open editor (whose text is not in the dataset yet) and drops
    // added rows nobody typed into. False, with the message reported, when the editor refuses.
    bool grid_post();
    // Save's grid step: grid_post, then the dataset's ApplyUpdates (raises its error) and a reload.
    // False when grid_post refused; nothing is written then.
    bool store_positions();
    // The dataset's rows changed as a whole: the model resets, the current row stays where it was
    // (on the first row when it is gone).
    void reload();
    // Appends a row, makes it current and opens its Title editor. Raises the dataset's error.
    void add_row();
    // Deletes the current row. Raises the dataset's error (no row, dataset not open).
    void delete_current_row();
    // A chosen video for the current cell (a video column): into the dataset's cache at once.
    // A path longer than the field is refused with a message and the cell keeps its value.
    void set_current_video(const QString& path);

signals:
    // The ellipsis button of a video cell was clicked.
    void videoEllipsis();

protected slots:
    void commitData(QWidget* editor) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    // The open editor's refusal, reported once per event; true when it refuses.
    bool refuseOpenEditor(QWidget* editor, bool alwaysReport);
    void keepEditorFocus(QWidget* editor);

    PositionsModel* model_;
    PositionsDelegate* delegate_;
    bool reportedThisTurn_ = false;
    bool refusalShown_ = false; // a refusal's message is open: the focus leaving for it is no new one
};
