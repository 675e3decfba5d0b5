/*
 * A tool button that paints its current colour as a framed rectangle on its face and carries a
 * drop-down menu holding a grid of swatch buttons built from paletteColours. Picking a swatch
 * closes the menu and calls setColor. setColor repaints and emits colorChanged only when the
 * colour really changes. A click on the face itself emits the tool button's ordinary clicked
 * signal.
 */
#include "color_button.h"

#include <QGridLayout>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QWidgetAction>

// Built once, on the first call, and shared by every button.
const QList<TColor>& TColorPickerButton::paletteColours() {
    // Black, maroon, green, olive, navy, purple, teal, grey, silver, red, lime, yellow, blue, fuchsia,
    // aqua, white, money green, sky blue, cream, medium grey.
    static const QList<TColor> colours = {
        0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080, 0xC0C0C0, 0x0000FF,
        0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF, 0xC0DCC0, 0xF0CAA6, 0xF0FBFF, 0xA4A0A0};
    return colours;
}

TColorPickerButton::TColorPickerButton(QWidget* parent) : QToolButton(parent) {
    setFixedSize(45, 21);
    setPopupMode(QToolButton::MenuButtonPopup);
    setFocusPolicy(Qt::TabFocus);

    auto* menu = new QMenu(this);
    auto* grid = new QWidget(menu);
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    const QList<TColor>& colours = paletteColours();
    // Four swatches per row: index i goes to row i / 4 and column i % 4, so the twenty colours
    // fill five rows of four.
    for (int i = 0; i < colours.size(); ++i) {
        const TColor c = colours[i];
        auto* swatch = new QToolButton(grid);
        // The name is "swatch_" followed by the colour as six hex digits, zero-padded, so each
        // swatch can be found by its colour.
        swatch->setObjectName(QStringLiteral("swatch_%1").arg(c, 6, 16, QLatin1Char('0')));
        swatch->setFixedSize(18, 18);
        swatch->setAutoRaise(true);
        QPixmap pm(14, 14);
        pm.fill(to_qcolor(c));
        swatch->setIcon(QIcon(pm));
        swatch->setIconSize(QSize(14, 14));
        // The menu closes before the colour is set.
        connect(swatch, &QToolButton::clicked, this, [this, menu, c] {
            menu->close();
            setColor(c);
        });
        layout->addWidget(swatch, i / 4, i % 4);
    }
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(grid);
    menu->addAction(action);
    setMenu(menu);
}

void TColorPickerButton::setColor(TColor c) {
    // Setting the colour already shown neither repaints nor emits, so a pick of the same swatch
    // fires no colorChanged.
    if (c == color_) return;
    color_ = c;
    update();
    emit colorChanged(c);
}

void TColorPickerButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // The face is the style's button part, without the menu arrow, inset 4 pixels. If a style
    // gives too small a rectangle for that inset, the fallback keeps 3 pixels on each side and 15
    // at the right for the arrow.
    QRect face = style()->subControlRect(QStyle::CC_ToolButton, &opt, QStyle::SC_ToolButton, this);
    face = face.adjusted(4, 4, -4, -4);
    if (face.width() < 2 || face.height() < 2) face = rect().adjusted(3, 3, -15, -3);
    QPainter p(this);
    p.fillRect(face, to_qcolor(color_));
    p.setPen(palette().color(QPalette::Shadow));
    // The pen's rectangle reaches one pixel past the width and height, so shrinking it by one
    // keeps the outline on the filled area.
    p.drawRect(face.adjusted(0, 0, -1, -1));
}
