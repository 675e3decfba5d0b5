/*
 * Holds the row's buttons and asks for a repaint after each edit; nested begin_update/end_update
 * pairs put it off until the outermost end.
 */
#include "lamp_row.h"

void LampRow::add_button(const QString& caption, const QString& buttonHint) {
    captions.append(caption);
    hints.append(buttonHint);
    // The colour list only grows, new entries off; clear keeps the colours.
    if (button_color.size() < size_t(captions.size())) button_color.resize(captions.size(), lamp_off_color);
    repaint();
}

void LampRow::clear() {
    captions.clear();
    hints.clear();
    selected = -1;
    repaint();
}

void LampRow::end_update() {
    if (updating_ > 0 && --updating_ == 0) repaint();
}

void LampRow::repaint() {
    if (updating_ > 0 || !changed) return;
    changed();
}
