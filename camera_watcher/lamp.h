// The camera window's lamps: coloured boxes that report presses, and their colours.
#pragma once

#include <QLabel>
#include <functional>

class TLamp : public QLabel {
public:
    explicit TLamp(QWidget* parent = nullptr);
    void setColour(QRgb rgb);
    QRgb colour() const { return colour_; }
    std::function<void()> onPress;

protected:
    void mousePressEvent(QMouseEvent*) override;

private:
    QRgb colour_ = 0;
};

constexpr QRgb kLampRed = 0xFFFF0000, kLampGrey = 0xFF808080, kLampLime = 0xFF00FF00, kLampBlue = 0xFF0000FF;
// In place of lime while a file of the watcher cannot be written.
constexpr QRgb kLampWarn = 0xFFFFA500;
