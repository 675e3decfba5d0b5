/*
 * A modal dialog with a 33-pixel bar, holding Auto create and a save button, above a plain-text
 * editor that does not wrap lines. Both buttons go through run_reporting, so an error from
 * auto_createClick or save_Click is reported and the dialog stays open. open_modal loads the file
 * at path() into the editor before exec. text() gives the editor's contents, with every line break
 * unified, to the saver. The positions dataset is only read, and only by auto_createClick.
 */
#include "edit_cashiers.h"

#include "apperror.h"
#include "cashiers_csv.h"
#include "vektools.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

// positions_ is held by reference, so the dataset must outlive the dialog. path() appends the file
// name with no separator, so cur_ must already end in one.
Tedit_cashiers::Tedit_cashiers(PositionsDataset& positions, const QString& cur, QWidget* parent)
    : QDialog(parent), positions_(positions), cur_(cur) {
    setObjectName(QStringLiteral("edit_cashiers"));
    setWindowTitle(QStringLiteral("Edit cashiers"));
    QFont f(QStringLiteral("Segoe UI"), 9); // Qt falls back to a near font when it is not installed
    setFont(f);
    setFixedSize(500, 300);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(33);
    auto* bar = new QHBoxLayout(Panel1);
    bar->setContentsMargins(4, 4, 4, 4);
    bar->addStretch(1);
    auto_create = new QPushButton(QStringLiteral("Auto create"), Panel1);
    auto_create->setObjectName(QStringLiteral("auto_create"));
    bar->addWidget(auto_create);
    save_ = new QToolButton(Panel1);
    save_->setObjectName(QStringLiteral("save_"));
    save_->setToolTip(QStringLiteral("Αποθήκευση"));
    save_->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    save_->setAutoRaise(true);
    bar->addWidget(save_);
    layout->addWidget(Panel1);

    edit_cashiers = new QPlainTextEdit(this);
    edit_cashiers->setObjectName(QStringLiteral("edit_cashiers"));
    edit_cashiers->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(edit_cashiers, 1);

    // Wrapped in run_reporting, so a failure becomes a reported error instead of leaving the slot.
    connect(auto_create, &QPushButton::clicked, this,
            [this] { run_reporting([this] { auto_createClick(); }); });
    connect(save_, &QToolButton::clicked, this, [this] { run_reporting([this] { save_Click(); }); });
}

QString Tedit_cashiers::text() const {
    // The raw text keeps every character as typed (no-break spaces included); blocks end in U+2029.
    QString t = edit_cashiers->document()->toRawText();
    // Both separators become "\n", one per line break: a block "A", then U+2029, then "B" gives
    // "A\nB".
    t.replace(QChar::ParagraphSeparator, u'\n');
    t.replace(QChar::LineSeparator, u'\n');
    return t;
}

void Tedit_cashiers::setText(const QString& text) {
    edit_cashiers->setPlainText(text);
}

void Tedit_cashiers::load() {
    // No layout yet (a fresh program folder): an empty one, which Save creates.
    const QFileInfo file(path());
    // A dangling symbolic link reports exists() as false. It is not taken as a missing file but
    // handed to cashiers_csv_load, rather than shown as an empty layout.
    if (!file.exists() && !file.isSymLink()) {
        setText(QString());
        return;
    }
    setText(cashiers_csv_load(path()));
}

int Tedit_cashiers::open_modal() {
    // load runs first; if it raises, exec is never reached and no dialog appears.
    load();
    return exec();
}

void Tedit_cashiers::auto_createClick() {
    QMessageBox ask(QMessageBox::Question, windowTitle(), QStringLiteral("Horizontal?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setObjectName(QStringLiteral("horizontal_question"));
    ask.setDefaultButton(QMessageBox::Yes);
    ask.setEscapeButton(QMessageBox::No);
    // Any answer other than Yes, Escape included, gives the one-per-line form.
    const bool horizontal = ask.exec() == QMessageBox::Yes;

    const int n = positions_.RecordCount(); // the dataset's error before the text is emptied
    QStringList titles;
    for (int row = 0; row < n; ++row) {
        // A row is kept only if its camera reads 0 and its active reads exactly 1.
        if (positions_.integer(row, QStringLiteral("camera"), 0) != 0) continue;
        if (positions_.integer(row, QStringLiteral("active"), 0) != 1) continue;
        const QString title = positions_.text(row, QStringLiteral("title"));
        if (is_blank(title)) continue; // it would be a spacer
        titles << title;
    }
    QString t;
    // Titles A, B and C give "A|B|C" horizontally, and "A\nB\nC\n" otherwise, each line ending in
    // a break; no titles give an empty text either way.
    if (horizontal) {
        t = titles.join(u'|');
    } else {
        for (const QString& title : titles) t += title + u'\n';
    }
    // Replaces the editor's whole contents without writing the file; the old contents are gone
    // from the editor, and only Save writes the new ones.
    setText(t);
}

void Tedit_cashiers::save_Click() {
    cashiers_csv_save(path(), text());
}
