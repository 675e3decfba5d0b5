// The Settings tab's editors around the positions grid: add and delete rows, the video chooser
// `OpenVideo`, the check camera chooser, the colour dialog of the colour buttons, the hidden
// default-arrow picture field and the opening of the cashier layout editor. Each handler reports
// its error through the application's standard error handling and changes nothing then.
#pragma once

#include "edit_cashiers.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QFileDialog;
class QLineEdit;
class QToolButton;
class QWidget;
class TColorPickerButton;
class TPositionsGrid;

// What the choosers set on the Settings tab; the settings model implements it and hands the values
// to the running engine at once.
class ChooserSettings {
public:
    virtual ~ChooserSettings() = default;
    virtual void set_fullcashiers(const QString& path) = 0;
    virtual void set_closedcashiers(const QString& path) = 0;
    // The check camera button: hint "aa" as decimal text ("-1" for none), caption the title.
    virtual void set_check_cam(const QString& hint, const QString& caption) = 0;
};

class GridEditors : public QObject {
    Q_OBJECT
public:
    // cur: the program folder with a trailing "/"; tab: the Settings tab, parent of the dialogs and
    // of the hidden arrow field.
    GridEditors(TPositionsGrid& gram, ChooserSettings& settings, const QString& cur, QWidget* tab);

    // "Add position": a new row at the end, its Title editor open.
    void add_Click();
    // "Delete position": the current row, without asking.
    void delete_Click();
    // The video chooser for "fullcashiers_btn", "closedcashiers_btn" or "gram" (the current cell).
    void select_video(const QString& sender);
    // "Check camera": the current row's "aa" and title; a row without a key is refused.
    void BitBtn2Click();
    // The "X" beside it: "-1" and "Select".
    void BitBtn3Click();
    // Colour dialog preset with the button's colour; the button takes a confirmed colour.
    void cashieron_colorClick(QObject* sender);
    // The hidden ".." of the hidden "Default arrow" field: a picture file into the field.
    void arrow_img_btnClick();
    // ".." beside "Edit cashiers": loads cashiers.csv into the editor and runs it modally.
    void BitBtn1Click();

    void set_cashier_editor(Tedit_cashiers* editor) { edit_cashiers_ = editor; }
    // Connects the four colour buttons' clicks to cashieron_colorClick.
    void bind_colour_button(TColorPickerButton* button);

    QFileDialog* OpenVideo;
    QFileDialog* OpenPicture;
    QLineEdit* arrow_img;       // hidden, neither stored nor read
    QToolButton* arrow_img_btn; // hidden

private:
    TPositionsGrid& gram_;
    ChooserSettings& settings_;
    QString cur_;
    QWidget* tab_;
    QPointer<Tedit_cashiers> edit_cashiers_;
};
