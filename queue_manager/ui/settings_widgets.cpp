#include "settings_widgets.h"

#include <QFocusEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QTimer>

NumericEdit::NumericEdit(const NumericRange& range, QWidget* parent) : QLineEdit(parent), range_(range) {
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    setAlignment(Qt::AlignRight);
    connect(this, &QLineEdit::textEdited, this, [this](const QString& t) {
        edited_ = true;
        emit valueChanged(t);
    });
}

void NumericEdit::load(const QString& text) {
    setText(text);
    edited_ = false;
}

void NumericEdit::apply_rule() {
    if (!edited_) return;
    const QString ruled = TillmasterSettings::numeric_rule(text(), range_);
    if (ruled != text()) {
        setText(ruled);
        emit valueChanged(ruled);
    }
}

void NumericEdit::focusOutEvent(QFocusEvent* event) {
    apply_rule();
    QLineEdit::focusOutEvent(event);
}

PasswordEdit::PasswordEdit(QWidget* parent) : QLineEdit(parent) { setEchoMode(QLineEdit::Password); }

void PasswordEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // After the mouse press that gave the focus has placed the cursor.
    QTimer::singleShot(0, this, [this] { selectAll(); });
}

ColourButton::ColourButton(const QString& caption, QWidget* parent) : QToolButton(parent) {
    setText(caption);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The caption may be cut rather than widen the tab beyond the window's width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumSize(90, 22);
    setFocusPolicy(Qt::NoFocus);
    show_swatch();
}

void ColourButton::show_swatch() {
    QPixmap pm(16, 12);
    pm.fill(to_qcolor(color_));
    QPainter p(&pm);
    p.setPen(Qt::black);
    p.drawRect(0, 0, 15, 11);
    setIcon(QIcon(pm));
}

void ColourButton::setColor(TColor c) {
    if (c == color_) return;
    color_ = c;
    show_swatch();
    emit colorChanged(c);
}
