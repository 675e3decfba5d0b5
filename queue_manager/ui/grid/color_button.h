// A colour button of the lamp strip settings: 45 x 21 pixels, showing its colour, with a drop-down
// palette of plain colours beside its face. A click on the face emits clicked() (the window opens
// the colour dialog); a pick from the palette sets the colour directly.
#pragma once

#include "colors.h"

#include <QList>
#include <QToolButton>

class TColorPickerButton : public QToolButton {
    Q_OBJECT
public:
    explicit TColorPickerButton(QWidget* parent = nullptr);

    TColor color() const { return color_; }
    void setColor(TColor c);

    // The palette: plain colours only, no system colours.
    static const QList<TColor>& paletteColours();

signals:
    void colorChanged(TColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TColor color_ = clBlack;
};
