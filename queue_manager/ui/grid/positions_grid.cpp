#include "positions_grid.h"

#include "apperror.h"
#include "errors.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyleOptionHeader>
#include <QTimer>

namespace {

QIcon ellipsisIcon() {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(Qt::NoPen);
    p.setBrush(QApplication::palette().color(QPalette::ButtonText));
    for (int x : {3, 7, 11}) p.drawRect(x, 11, 2, 2);
    return QIcon(pm);
}

bool sameValue(const QVariant& a, const QVariant& b) {
    const bool aEmpty = a.isNull() || (a.typeId() == QMetaType::QString && a.toString().isEmpty());
    const bool bEmpty = b.isNull() || (b.typeId() == QMetaType::QString && b.toString().isEmpty());
    if (aEmpty || bEmpty) return aEmpty == bEmpty;
    return a.toString() == b.toString();
}

} // namespace

// ---- PositionsDelegate

QWidget* PositionsDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                         const QModelIndex& index) const {
    const int column = index.column();
    auto* self = const_cast<PositionsDelegate*>(this); // the signals of a const editor factory
    QWidget* editor = nullptr;
    if (PositionsModel::isYesNoColumn(column)) {
        auto* combo = new QComboBox(parent);
        for (const auto& choice : PositionsDataset::answer_yesno()) combo->addItem(choice.second);
        // A choice goes to the cache at once, as a list pick ends the edit.
        connect(combo, &QComboBox::activated, self, [self, combo] { emit self->commitData(combo); });
        editor = combo;
    } else {
        auto* line = new QLineEdit(parent);
        line->setFrame(false);
        if (column == PositionsModel::ColDelay) {
            line->setValidator(
                new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), line));
        } else {
            line->setMaxLength(PositionsDataset::fieldSize(PositionsModel::field(column)));
        }
        if (PositionsModel::isVideoColumn(column)) {
            QAction* ellipsis = line->addAction(ellipsisIcon(), QLineEdit::TrailingPosition);
            ellipsis->setObjectName(QStringLiteral("ellipsis"));
            ellipsis->setToolTip(QStringLiteral("Choose a video file"));
            connect(ellipsis, &QAction::triggered, self, &PositionsDelegate::ellipsisClicked);
        }
        editor = line;
    }
    open_ = editor;
    openIndex_ = index;
    return editor;
}

void PositionsDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    if (editor == open_) {
        open_ = nullptr;
        openIndex_ = QPersistentModelIndex();
    }
    QStyledItemDelegate::destroyEditor(editor, index);
}

bool PositionsDelegate::eventFilter(QObject* object, QEvent* event) {
    // The window losing activation (another program's window, a message box, the window going) is
    // no leaving of the cell: an editor whose text the field refuses stays open, with no message.
    if (event->type() == QEvent::FocusOut && object == open_ &&
        static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason && !refusal(open_).isEmpty())
        return false;
    return QStyledItemDelegate::eventFilter(object, event);
}

void PositionsDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QVariant v = index.data(Qt::EditRole);
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        combo->setCurrentIndex(combo->findText(v.toString()));
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setText(v.isNull() ? QString() : v.toString());
    }
}

void PositionsDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                     const QModelIndex& index) const {
    lastCommitOk_ = true;
    QVariant v;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        if (combo->currentIndex() < 0) return; // nothing chosen: the stored value stays
        v = combo->currentText();
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        const QString t = line->text();
        if (t.isEmpty())
            v = QVariant();
        else if (index.column() == PositionsModel::ColDelay)
            v = t.toInt();
        else
            v = t;
    } else {
        return;
    }
    if (sameValue(model->data(index, Qt::EditRole), v)) return;
    try {
        model->setData(index, v, Qt::EditRole);
    } catch (const VekError& e) {
        lastCommitOk_ = false;
        report_error(e.message());
    }
}

QString PositionsDelegate::refusal(QWidget* editor) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line || editor != open_ || !openIndex_.isValid()) return QString();
    const QString t = line->text();
    switch (openIndex_.column()) {
    case PositionsModel::ColDelay: {
        if (t.isEmpty()) return QString();
        const int n = t.toInt();
        if (n < 1 || n > 60) return QStringLiteral("Delay: %1 is not in the range 1 to 60").arg(t);
        return QString();
    }
    case PositionsModel::ColTitle:
        if (t.contains(u'|') || t.contains(u'\r') || t.contains(u'\n'))
            return QStringLiteral("Title: a title cannot hold \"|\" or a line break");
        return QString();
    default:
        return QString();
    }
}

// ---- the column headers

namespace {

// The header of the current column is drawn bold: its text is cut to fit in the bold face, so that
// it ends in an ellipsis inside its section as the others do.
class PositionsHeader : public QHeaderView {
public:
    explicit PositionsHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
        // As the table's own header: a click selects the column, the current one is highlighted.
        setSectionsClickable(true);
        setHighlightSections(true);
        setTextElideMode(Qt::ElideRight);
    }

protected:
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        if (!(option->state & QStyle::State_On) || !model()) return;
        QFont bold = font();
        bold.setBold(true);
        option->fontMetrics = QFontMetrics(bold);
        const QString full = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
        // The label's room within the whole section (the option's rect is set only when it is drawn).
        QStyleOptionHeader section = *option;
        section.rect = QRect(0, 0, sectionSize(logicalIndex), height());
        const QRect textRect = style()->subElementRect(QStyle::SE_HeaderLabel, &section, this);
        option->text = option->fontMetrics.elidedText(full, Qt::ElideRight, textRect.width() - 4);
    }
};

} // namespace

// ---- TPositionsGrid

TPositionsGrid::TPositionsGrid(PositionsDataset& positions, QWidget* parent)
    : QTableView(parent), model_(new PositionsModel(positions, this)),
      delegate_(new PositionsDelegate(this)) {
    setObjectName(QStringLiteral("gram"));
    setModel(model_);
    // A header wider than its column shows its start, cut with an ellipsis (its hint reads in full).
    setHorizontalHeader(new PositionsHeader(this));
    setItemDelegate(delegate_);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    setColumnHidden(PositionsModel::ColAa, true);
    setColumnWidth(PositionsModel::ColCamera, 64);
    setColumnWidth(PositionsModel::ColTitle, 100);
    setColumnWidth(PositionsModel::ColControls, 80);
    for (int c = PositionsModel::ColVideo1; c < PositionsModel::ColCount; ++c) setColumnWidth(c, 120);
    connect(delegate_, &PositionsDelegate::ellipsisClicked, this, &TPositionsGrid::videoEllipsis);
    reload();
}

int TPositionsGrid::current_row() const {
    const QModelIndex i = currentIndex();
    return i.isValid() ? i.row() : -1;
}

bool TPositionsGrid::refuseOpenEditor(QWidget* editor, bool alwaysReport) {
    const QString why = delegate_->refusal(editor);
    if (why.isEmpty()) return false;
    // Once per input event, and not while another modal window (the message itself) takes the focus.
    const QWidget* modal = QApplication::activeModalWidget();
    const bool quiet = !alwaysReport && (reportedThisTurn_ || refusalShown_ || (modal && modal != window()));
    if (!quiet) {
        reportedThisTurn_ = true;
        refusalShown_ = true;
        QTimer::singleShot(0, this, [this] { reportedThisTurn_ = false; });
        report_error(why);
    }
    keepEditorFocus(editor);
    return true;
}

void TPositionsGrid::keepEditorFocus(QWidget* editor) {
    // Focus taken by the grid itself goes back into the editor; while the refusal's message box (or
    // another modal window) is open, that happens once it has gone, so the keys are the editor's.
    // The focus leaving for the message box is no new refusal to report.
    QPointer<QWidget> ed(editor);
    QTimer::singleShot(0, this, [this, ed] {
        QWidget* modal = QApplication::activeModalWidget();
        if (ed && ed == delegate_->openEditor() && modal && modal != window()) {
            connect(modal, &QObject::destroyed, this, [this, ed] {
                QTimer::singleShot(0, this, [this, ed] {
                    if (QApplication::activeModalWidget()) return;
                    refusalShown_ = false;
                    if (!ed || ed != delegate_->openEditor()) return;
                    window()->activateWindow();
                    ed->setFocus(Qt::OtherFocusReason);
                });
            });
            return;
        }
        refusalShown_ = false;
        if (!ed || ed != delegate_->openEditor()) return;
        QWidget* f = QApplication::focusWidget();
        if (f == this || f == viewport() || f == nullptr) ed->setFocus(Qt::OtherFocusReason);
    });
}

void TPositionsGrid::commitData(QWidget* editor) {
    if (editor == delegate_->openEditor() && refuseOpenEditor(editor, false)) return;
    QTableView::commitData(editor);
}

void TPositionsGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    if (hint != QAbstractItemDelegate::RevertModelCache && editor == delegate_->openEditor() &&
        !delegate_->refusal(editor).isEmpty())
        return; // stays open with its text
    QTableView::closeEditor(editor, hint);
}

void TPositionsGrid::mousePressEvent(QMouseEvent* event) {
    // A click elsewhere in the grid does not leave an editor that the field refuses.
    if (QWidget* ed = delegate_->openEditor(); ed && refuseOpenEditor(ed, false)) {
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

bool TPositionsGrid::grid_post() {
    if (QWidget* ed = delegate_->openEditor()) {
        if (refuseOpenEditor(ed, true)) return false;
        QTableView::commitData(ed);
        if (!delegate_->lastCommitOk()) return false;
        QTableView::closeEditor(ed, QAbstractItemDelegate::NoHint);
    }
    PositionsDataset& p = dataset();
    if (!p.isOpen()) return true;
    // An added row that nobody typed into is not a position.
    for (int row = p.RecordCount() - 1; row >= 0; --row) {
        if (!p.value(row, QStringLiteral("aa")).isNull()) continue;
        bool untouched = true;
        for (const QString& f : PositionsDataset::fieldNames()) {
            const QVariant v = p.value(row, f);
            // The Active a new row starts with is no typing.
            if (f == QLatin1String("active") && v.toInt() == 1) continue;
            untouched = untouched && sameValue(v, QVariant());
        }
        if (untouched) model_->deleteRow(row);
    }
    // The status address is "http://" + the field: an address typed with its scheme would reach no
    // module and match no trap.
    for (int row = 0; row < p.RecordCount(); ++row) {
        const QString controls = p.value(row, QStringLiteral("controls")).toString();
        const qsizetype scheme = controls.indexOf(QStringLiteral("://"));
        if (scheme < 0) continue;
        QString bare = controls.mid(scheme + 3);
        while (bare.endsWith(u'/')) bare.chop(1);
        setCurrentIndex(model_->index(row, PositionsModel::ColControls));
        report_error(QStringLiteral("Controller IP in row %1 (\"%2\"): type the address without \"%3\", as %4")
                         .arg(row + 1)
                         .arg(p.value(row, QStringLiteral("title")).toString(), controls.left(scheme + 3), bare));
        return false;
    }
    return true;
}

bool TPositionsGrid::store_positions() {
    if (!grid_post()) return false;
    dataset().ApplyUpdates();
    reload();
    return true;
}

void TPositionsGrid::reload() {
    const QModelIndex was = currentIndex();
    const int row = was.isValid() ? was.row() : 0;
    const int column = was.isValid() ? was.column() : int(PositionsModel::ColActive);
    model_->reload();
    const int n = model_->rowCount();
    if (n > 0) setCurrentIndex(model_->index(std::min(row, n - 1), column));
}

void TPositionsGrid::add_row() {
    if (QWidget* ed = delegate_->openEditor()) {
        if (refuseOpenEditor(ed, true)) return;
        QTableView::commitData(ed);
        if (!delegate_->lastCommitOk()) return;
        QTableView::closeEditor(ed, QAbstractItemDelegate::NoHint);
    }
    const int row = model_->appendRow();
    // A new desk takes part in the service until it is set to "No".
    model_->setData(model_->index(row, PositionsModel::ColActive), QStringLiteral("Yes"));
    const QModelIndex title = model_->index(row, PositionsModel::ColTitle);
    setCurrentIndex(title);
    scrollTo(title);
    setFocus(Qt::OtherFocusReason);
    edit(title);
}

void TPositionsGrid::delete_current_row() {
    const int row = current_row();
    const int column = currentIndex().isValid() ? currentIndex().column() : int(PositionsModel::ColActive);
    if (QWidget* ed = delegate_->openEditor())
        QTableView::closeEditor(ed, QAbstractItemDelegate::RevertModelCache);
    model_->deleteRow(row);
    const int n = model_->rowCount();
    if (n > 0) setCurrentIndex(model_->index(std::min(row, n - 1), column));
}

void TPositionsGrid::set_current_video(const QString& path) {
    const QModelIndex i = currentIndex();
    if (!i.isValid() || !PositionsModel::isVideoColumn(i.column())) return;
    const int size = PositionsDataset::fieldSize(PositionsModel::field(i.column()));
    if (path.size() > size) {
        report_error(
            QStringLiteral("The path of the video is longer than %1 characters: %2").arg(size).arg(path));
        return;
    }
    model_->setData(i, path, Qt::EditRole); // an open editor of the cell shows it at once
}
