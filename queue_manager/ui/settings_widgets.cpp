/*
 * NumericEdit accepts digits only and marks only user edits, so text set by load stays as it is
 * until the user types. When the field loses focus, the range rule runs and any change is emitted.
 * PasswordEdit masks its text and selects all of it after the click that gave it focus has been
 * handled.
 */
#include "settings_widgets.h"

#include <QFocusEvent>
#include <QRegularExpressionValidator>
#include <QTimer>

NumericEdit::NumericEdit(const NumericRange& range, QWidget* parent) : QLineEdit(parent), range_(range) {
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    setAlignment(Qt::AlignRight);
    // textEdited fires for typing only, never for setText, so load and apply_rule do not set
    // edited_.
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
