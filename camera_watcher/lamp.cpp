/*
 * A QLabel, coloured through a style sheet, that reports mouse presses through onPress.
 */
#include "lamp.h"

TLamp::TLamp(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    setColour(kLampGrey);
}

void TLamp::setColour(QRgb rgb) {
    if (rgb == colour_) return;
    colour_ = rgb;
    // Alpha is masked off and the RGB is printed as six hex digits, so kLampRed becomes #ff0000.
    setStyleSheet(QStringLiteral("background-color: #%1; border: 1px solid #404040;")
                      .arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0')));
}

void TLamp::mousePressEvent(QMouseEvent*) {
    if (onPress) onPress();
}
