// The cashier layout editor: cashiers.csv of the program folder as plain text, with "Auto create"
// filling it from the desks in memory. Modal; closing it drops what was not saved.
#pragma once

#include "dbs.h"

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;
class QToolButton;

class Tedit_cashiers : public QDialog {
    Q_OBJECT
public:
    Tedit_cashiers(PositionsDataset& positions, const QString& cur, QWidget* parent = nullptr);

    QString path() const { return cur_ + QStringLiteral("cashiers.csv"); }
    // The editor's text, each line break one "\n".
    QString text() const;
    void setText(const QString& text);

    // Loads the file into the editor; raises FileError naming it when it cannot be read.
    void load();
    // Load, then run modally; raises before showing anything when the file cannot be read.
    int open_modal();

    // "Horizontal?" (Yes/No, Escape is No), then the titles of the active desks without camera in
    // row order: one line joined by "|", or one line each. Raises the dataset's error, before
    // touching the text, when the dataset is not open.
    void auto_createClick();
    // Writes the text to the file (byte order mark, CR LF) in place of the old one; raises FileError.
    void save_Click();

    QWidget* Panel1;
    QPushButton* auto_create;
    QToolButton* save_;
    QPlainTextEdit* edit_cashiers;

private:
    PositionsDataset& positions_;
    QString cur_;
};
