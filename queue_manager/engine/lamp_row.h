// A row of desk lamps as a model: one button per desk with caption, hint and colour; a window paints it.
#pragma once

#include "colors.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

constexpr TColor lamp_on_color = 0x0000FF;  // red
constexpr TColor lamp_off_color = 0xC0C0C0; // silver

class LampRow {
public:
    explicit LampRow(const QString& name = {}) : name(name) {}

    QString name;
    QString hint; // the row's own hint
    bool enabled = true;
    int font_size = 8;
    int selected = -1; // selected button, -1 none

    QStringList captions;
    QStringList hints;
    // Colour per button index; sized by the owner, may be longer than the button list.
    std::vector<TColor> button_color;

    int count() const { return int(captions.size()); }
    void add_button(const QString& caption, const QString& buttonHint = {});
    void clear();

    // Inside an update the row repaints once, at end_update().
    void begin_update() { ++updating_; }
    void end_update();
    void repaint();

    // Called whenever the row should be painted again.
    std::function<void()> changed;

private:
    int updating_ = 0;
};
