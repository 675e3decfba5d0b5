// Field widgets of the Settings tab.
#pragma once

#include "colors.h"
#include "tillmaster_settings.h"

#include <QLineEdit>
#include <QToolButton>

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

// A button showing a colour; its chooser is connected by its owner.
class ColourButton : public QToolButton {
    Q_OBJECT
public:
    ColourButton(const QString& caption, QWidget* parent = nullptr);
    TColor color() const { return color_; }
    // Emits colorChanged when the colour differs.
    void setColor(TColor c);

signals:
    void colorChanged(TColor c);

private:
    void show_swatch();
    TColor color_ = clWhite;
};
