// Picture fitting shared by the lamp buttons.
#pragma once

#include <QColor>
#include <QImage>

// Turns the picture into one of the box's size: scaled into it keeping its aspect ratio, centred on
// the colour. An empty picture becomes the box filled with the colour; a box with no area empties it.
void fit_bitmap(QImage& bitmap, int boxWidth, int boxHeight, const QColor& colour);
