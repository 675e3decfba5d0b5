// Pictures the program draws itself: the three tray images and the settings dialog's logo.
#pragma once

#include <QPixmap>

// 128 x 128 on a blue rounded square: 0 two white figures, 1 two red figures, 2 two green figures.
QPixmap tray_picture(int index);
QPixmap logo_picture(int width, int height);
