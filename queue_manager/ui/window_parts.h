// Small builders of the main window's parts, each making one kind of element of its tabs.
#pragma once

#include <QString>

class NumericEdit;
class QColor;
class QFrame;
class QGridLayout;
class QLabel;
class QPixmap;
class QToolButton;
class QVBoxLayout;
class QWidget;
class TColorPickerButton;
class TvekButtonGroup;

namespace window_parts {

// A thin indicator strip of one colour, hidden.
QFrame* strip(QWidget* parent, const QColor& colour);
// The logo: our own picture.
QPixmap logo_picture();
// A settings group with its grey caption bar; grid receives the layout of its fields.
QWidget* group(QWidget* parent, const QString& caption, QGridLayout*& grid);
// A ".." button that takes no focus.
QToolButton* dots(QWidget* parent);
QLabel* text_label(QWidget* parent, const QString& text);
// The numeric field of a setting, with the setting's range and the key as its object name.
NumericEdit* numeric_edit(QWidget* parent, const char* key);
// A colour button with its label, read in full.
QWidget* labelled_colour(QWidget* parent, const QString& caption, TColorPickerButton* button);
// Two labelled colour buttons side by side, as wide as each other.
QWidget* colour_pair(QWidget* parent, QWidget* left, QWidget* right);
// One lamp row, with a label of what it is at its left, added to v.
TvekButtonGroup* lamp_row(QWidget* tab, QVBoxLayout* v, const QString& name, const QString& what);

} // namespace window_parts
