// Small builders of the main window's parts.
#include "window_parts.h"

#include "color_button.h"
#include "settings_widgets.h"
#include "vekbuttongroup.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

namespace window_parts {

// Creates a 4-pixel-high bar filled with colour; it starts hidden, so the caller must show it
// before it appears.
QFrame* strip(QWidget* parent, const QColor& colour) {
    auto* f = new QFrame(parent);
    f->setFixedHeight(4);
    // Without auto-fill the frame paints nothing, and the Window colour set below would never be
    // seen.
    f->setAutoFillBackground(true);
    QPalette pal = f->palette();
    pal.setColor(QPalette::Window, colour);
    f->setPalette(pal);
    f->hide();
    return f;
}

// The logo: our own picture.
QPixmap logo_picture() {
    QPixmap pm(120, 34);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.setPen(Qt::NoPen);
    // The rectangle is inset by half a pixel so its antialiased edge stays inside the 120 by 34
    // pixmap.
    p.drawRoundedRect(QRectF(0.5, 0.5, 119, 33), 8, 8);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPointSize(11);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("Vek systems"));
    return pm;
}

// A settings group with its grey caption bar.
QWidget* group(QWidget* parent, const QString& caption, QGridLayout*& grid) {
    auto* box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    auto* v = new QVBoxLayout(box);
    // No side or top margin, so the caption bar spans the full width; 4 pixels below keep the last
    // field off the frame.
    v->setContentsMargins(0, 0, 0, 4);
    v->setSpacing(2);
    auto* bar = new QLabel(caption, box);
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QColor(0xc0, 0xc0, 0xc0));
    bar->setPalette(pal);
    v->addWidget(bar);
    // The grid is created without a parent and handed back through grid; adding it to v below puts
    // it under the box's layout, and callers add their fields to it afterwards.
    grid = new QGridLayout;
    grid->setContentsMargins(4, 0, 4, 0);
    grid->setSpacing(2);
    v->addLayout(grid);
    v->addStretch(1);
    return box;
}

QToolButton* dots(QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(QStringLiteral(".."));
    // With no focus, clicking the button leaves keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QLabel* text_label(QWidget* parent, const QString& text) {
    return new QLabel(text, parent);
}

NumericEdit* numeric_edit(QWidget* parent, const char* key) {
    // The key must be Latin-1 text; it both looks up the edit's range and names the widget, so the
    // field can be found by its setting key.
    auto* e = new NumericEdit(TillmasterSettings::range(QLatin1String(key)), parent);
    e->setObjectName(QLatin1String(key));
    return e;
}

// A colour button with its label, read in full.
QWidget* labelled_colour(QWidget* parent, const QString& caption, TColorPickerButton* button) {
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(button);
    QLabel* text = text_label(parent, caption);
    text->setObjectName(caption);
    // The button keeps its natural size while the label, given stretch 1, takes the rest of the
    // row, so a long caption is not cut.
    h->addWidget(text, 1);
    return box;
}

// Two labelled colour buttons side by side, as wide as each other.
QWidget* colour_pair(QWidget* parent, QWidget* left, QWidget* right) {
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(4);
    // Equal stretch factors give both halves the same share of the width, whatever their captions.
    h->addWidget(left, 1);
    h->addWidget(right, 1);
    return box;
}

// One lamp row with a label of what it is, at its left.
TvekButtonGroup* lamp_row(QWidget* tab, QVBoxLayout* v, const QString& name, const QString& what) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    auto* caption = new QLabel(what, tab);
    caption->setObjectName(name + QStringLiteral("_label"));
    // The caption's fixed 30-pixel height matches the group's, so labels and lamps line up row by
    // row.
    caption->setFixedSize(64, 30);
    caption->setContentsMargins(4, 0, 4, 0);
    caption->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    line->addWidget(caption);
    auto* g = new TvekButtonGroup(tab);
    g->setObjectName(name);
    g->setFixedHeight(30);
    // Buttons 26 pixels high inside the 30-pixel group leave a little room around each lamp.
    g->setButtonHeight(26);
    g->setButtonWidth(40);
    // Captions on the black rows are drawn white, on red and silver black.
    g->setDarkButtonColor(clWhite);
    // Only the group stretches, so it takes all the width right of the 64-pixel caption.
    line->addWidget(g, 1);
    v->addLayout(line);
    return g;
}

} // namespace window_parts
