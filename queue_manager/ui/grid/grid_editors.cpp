/*
 * Wires the Settings tab's choosers and the positions grid's buttons to their actions. These cover
 * file dialogs for videos and the arrow picture, the check camera selection, the colour dialog of
 * the lamp colour buttons, and the cashier layout editor. Results go to ChooserSettings, to the
 * TPositionsGrid's current row, or to the arrow_img field. The two file dialogs are made once and
 * reused; choose points them at cur_ each time. Most handlers run inside run_reporting, so an
 * error is reported instead of escaping the slot.
 */
#include "grid_editors.h"

#include "apperror.h"
#include "color_button.h"
#include "edit_cashiers.h"
#include "positions_grid.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QToolButton>

namespace {

// Qt's own dialog rather than the platform's: it accepts a single existing file matching filter
// and stays owned by parent, so it can be reused.
QFileDialog* openDialog(QWidget* parent, const QString& name, const QString& filter) {
    auto* d = new QFileDialog(parent);
    d->setObjectName(name);
    d->setOption(QFileDialog::DontUseNativeDialog, true);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    d->setFileMode(QFileDialog::ExistingFile);
    d->setNameFilter(filter);
    d->setSizeGripEnabled(true);
    return d;
}

// The chosen file's full path, empty when the dialog was cancelled.
QString choose(QFileDialog* d, const QString& folder) {
    // Set on every call, so the dialog opens in folder and not wherever the last choice left it.
    d->setDirectory(folder);
    if (d->exec() != QDialog::Accepted) return QString();
    const QStringList files = d->selectedFiles();
    // An accepted dialog with no selection still gives an empty string; a chosen file comes back
    // as an absolute path.
    return files.isEmpty() ? QString() : QFileInfo(files.first()).absoluteFilePath();
}

} // namespace

GridEditors::GridEditors(TPositionsGrid& gram, ChooserSettings& settings, const QString& cur, QWidget* tab)
    : QObject(tab), gram_(gram), settings_(settings), cur_(cur), tab_(tab) {
    OpenVideo = openDialog(tab, QStringLiteral("OpenVideo"), QStringLiteral("Video (*.avi *.mp4 *wmv)"));
    OpenPicture = openDialog(tab, QStringLiteral("OpenPicture"),
                             QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp *.gif)"));
    // The arrow field and its button are created hidden; nothing here shows them.
    arrow_img = new QLineEdit(tab);
    arrow_img->setObjectName(QStringLiteral("arrow_img"));
    arrow_img->setPlaceholderText(QStringLiteral("Default arrow"));
    arrow_img->hide();
    arrow_img_btn = new QToolButton(tab);
    arrow_img_btn->setObjectName(QStringLiteral("arrow_img_btn"));
    arrow_img_btn->setText(QStringLiteral(".."));
    arrow_img_btn->hide();
    connect(arrow_img_btn, &QToolButton::clicked, this,
            [this] { run_reporting([this] { arrow_img_btnClick(); }); });
    // The grid's video ellipsis reaches select_video with the sender "gram", so the chosen file
    // goes to the grid's current row.
    connect(&gram_, &TPositionsGrid::videoEllipsis, this,
            [this] { run_reporting([this] { select_video(QStringLiteral("gram")); }); });
}

void GridEditors::add_Click() {
    run_reporting([this] { gram_.add_row(); });
}

void GridEditors::delete_Click() {
    run_reporting([this] { gram_.delete_current_row(); });
}

void GridEditors::select_video(const QString& sender) {
    run_reporting([&] {
        const QString path = choose(OpenVideo, cur_);
        // A cancelled dialog changes nothing. A sender matching none of the three names drops the
        // chosen path.
        if (path.isEmpty()) return;
        if (sender == QLatin1String("fullcashiers_btn"))
            settings_.set_fullcashiers(path);
        else if (sender == QLatin1String("closedcashiers_btn"))
            settings_.set_closedcashiers(path);
        else if (sender == QLatin1String("gram"))
            gram_.set_current_video(path);
    });
}

void GridEditors::BitBtn2Click() {
    run_reporting([this] {
        const int row = gram_.current_row();
        // No current row (-1) does nothing. A row whose aa is null has not been saved yet, so it
        // is reported and the check camera stays as it was.
        if (row < 0) return;
        PositionsDataset& p = gram_.dataset();
        const QVariant aa = p.value(row, QStringLiteral("aa"));
        if (aa.isNull()) {
            report_error(
                QStringLiteral("This position has no ID yet: Save the positions first, then choose it "
                               "as the check camera"));
            return;
        }
        // Stores aa as a number together with the row's title for the button: aa 7 titled "Desk 2"
        // gives ("7", "Desk 2").
        settings_.set_check_cam(QString::number(aa.toInt()), p.text(row, QStringLiteral("title")));
    });
}

void GridEditors::BitBtn3Click() {
    // "-1" and "Select" are the EngineSettings defaults for check_cam and check_cam_title, so this
    // puts the check camera back to unset.
    settings_.set_check_cam(QStringLiteral("-1"), QStringLiteral("Select"));
}

void GridEditors::cashieron_colorClick(QObject* sender) {
    auto* button = qobject_cast<TColorPickerButton*>(sender);
    // Only colour buttons are handled. A cancelled dialog keeps the colour; an accepted one goes
    // through setColor, which emits colorChanged only on a change.
    if (!button) return;
    QColorDialog dialog(to_qcolor(button->color()), tab_);
    dialog.setObjectName(QStringLiteral("ColorDialog"));
    dialog.setOption(QColorDialog::DontUseNativeDialog, true);
    if (dialog.exec() != QDialog::Accepted) return;
    button->setColor(from_qcolor(dialog.selectedColor()));
}

void GridEditors::arrow_img_btnClick() {
    const QString path = choose(OpenPicture, cur_);
    if (!path.isEmpty()) arrow_img->setText(path);
}

void GridEditors::BitBtn1Click() {
    run_reporting([this] {
        // Does nothing until set_cashier_editor has given an editor. A file that cannot be read is
        // reported, and the editor does not open.
        if (!edit_cashiers_) return;
        edit_cashiers_->open_modal();
    });
}

void GridEditors::bind_colour_button(TColorPickerButton* button) {
    // Only a click on the face opens the colour dialog; a palette pick sets the colour without
    // passing through here.
    connect(button, &QToolButton::clicked, this, [this, button] { cashieron_colorClick(button); });
}
