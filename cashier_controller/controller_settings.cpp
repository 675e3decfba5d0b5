/*
 * Builds a fixed-size settings dialog whose rows are placed by hand: each row has a caption ending
 * just left of a field at x 108, at a y that grows 24 pixels per row. Three editable boxes offer
 * F1 to F12, followed by text fields and two check boxes. The fields are public, so the caller
 * fills them before showing the dialog and reads them after. The save button only accepts the
 * dialog; nothing is written here. The logo along the bottom opens kLogoAddress on a left-button
 * release, through an event filter.
 */
#include "controller_settings.h"

#include "pictures.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>
#include <QUrl>

const char* const Tcontroller_settings::kLogoAddress = "https://www.veksystems.com/";

namespace {
// Row r starts at 8 + r * 24, so the last row (7) spans 176 to 197, above the logo, which starts
// at 263 - 61 = 202.
constexpr int kRowTop = 8;
constexpr int kRowStep = 24;
constexpr int kFieldLeft = 108;

// The caption is 100 wide from x 0 and right-aligned, so its text ends 8 pixels before the field.
QLabel* caption(QWidget* parent, const QString& text, int row) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(0, kRowTop + row * kRowStep, 100, 21);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// Editable so any key name can be typed; NoInsert keeps typed text out of the list of items.
QComboBox* key_box(QWidget* parent, int row) {
    auto* c = new QComboBox(parent);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    // The text stays as typed: a case-blind match would replace "f7" by the item "F7".
    c->completer()->setCaseSensitivity(Qt::CaseSensitive);
    for (int i = 1; i <= 12; ++i) c->addItem(QStringLiteral("F%1").arg(i));
    c->setGeometry(kFieldLeft, kRowTop + row * kRowStep, 45, 21);
    return c;
}
} // namespace

Tcontroller_settings::Tcontroller_settings(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Settings"));
    // CustomizeWindowHint drops the default buttons, leaving only the title and the close button;
    // the dialog stays above other windows.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    QFont f(QStringLiteral("Segoe UI"));
    f.setPixelSize(12);
    setFont(f);
    // Must come before the save button and logo are placed, since their geometry is derived from
    // width() and height().
    setFixedSize(253, 263);

    caption(this, QStringLiteral("Busy shortcut"), 0);
    stop_btn = key_box(this, 0);
    caption(this, QStringLiteral("Call shortcut"), 1);
    call_btn = key_box(this, 1);
    caption(this, QStringLiteral("On/Off shortcut"), 2);
    onoff_btn = key_box(this, 2);
    caption(this, QStringLiteral("Cashier title"), 3);
    cashier = new QLineEdit(this);
    cashier->setGeometry(kFieldLeft, kRowTop + 3 * kRowStep, 121, 21);
    caption(this, QStringLiteral("Server IP"), 4);
    server_ip = new QLineEdit(this);
    server_ip->setGeometry(kFieldLeft, kRowTop + 4 * kRowStep, 121, 21);
    caption(this, QStringLiteral("Server port"), 5);
    server_port = new QLineEdit(this);
    server_port->setGeometry(kFieldLeft, kRowTop + 5 * kRowStep, 45, 21);
    caption(this, QStringLiteral("On by default"), 6);
    on_by_default = new QCheckBox(this);
    on_by_default->setGeometry(kFieldLeft, kRowTop + 6 * kRowStep, 21, 21);
    caption(this, QStringLiteral("Busy button"), 7);
    busy_button = new QCheckBox(this);
    busy_button->setGeometry(kFieldLeft, kRowTop + 7 * kRowStep, 21, 21);

    save_ = new QToolButton(this);
    // Top-right corner, 25 pixels square: x = 253 - 25 = 228.
    save_->setGeometry(width() - 25, 0, 25, 25);
    save_->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    save_->setToolTip(QStringLiteral("Αποθήκευση"));
    // Keeps the button out of the tab chain built below.
    save_->setFocusPolicy(Qt::NoFocus);
    connect(save_, &QToolButton::clicked, this, [this] { save_Click(); });

    Image1 = new QLabel(this);
    // Spans the full width along the bottom 61 pixels.
    Image1->setGeometry(0, height() - 61, width(), 61);
    Image1->setPixmap(logo_picture(width(), 61));
    Image1->setScaledContents(true);
    Image1->setCursor(Qt::PointingHandCursor);
    // A QLabel has no click signal, so clicks reach Image1Click through eventFilter.
    Image1->installEventFilter(this);

    // Tab moves through the fields top to bottom, in the same order as the rows.
    setTabOrder(stop_btn, call_btn);
    setTabOrder(call_btn, onoff_btn);
    setTabOrder(onoff_btn, cashier);
    setTabOrder(cashier, server_ip);
    setTabOrder(server_ip, server_port);
    setTabOrder(server_port, on_by_default);
    setTabOrder(on_by_default, busy_button);

    // Centred on the desktop.
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

void Tcontroller_settings::save_Click() {
    // Closes the dialog with the Accepted result.
    accept();
}

void Tcontroller_settings::Image1Click() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(kLogoAddress)));
}

// Only a left-button release on the logo is handled and consumed; any other event on any watched
// object goes to QDialog's own handling.
bool Tcontroller_settings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Image1 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Image1Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
