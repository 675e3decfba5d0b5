// Field widgets of the Settings tab.
#pragma once

#include "tillmaster_settings.h"

#include <QLineEdit>

// Whole numbers only (digits); on losing the focus after an edit an empty field becomes the nearer
// bound of 0 and a value outside the range the nearer bound. A loaded value is shown as it is.
class NumericEdit : public QLineEdit {
    Q_OBJECT
public:
    NumericEdit(const NumericRange& range, QWidget* parent = nullptr);
    const NumericRange& range() const { return range_; }
    // Shows a value without the rule (loading).
    void load(const QString& text);
    // The rule, when the field was edited since it was loaded; emits valueChanged when it changes.
    void apply_rule();

signals:
    void valueChanged(const QString& text);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    NumericRange range_;
    bool edited_ = false;
};

// A masked text field that selects all of its text when it gets the focus.
class PasswordEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit PasswordEdit(QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
};
