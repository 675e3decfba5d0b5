// Desk lamp button group: a grid of buttons painted as coloured lamps.
#pragma once

#include "colors.h"

#include <QAbstractScrollArea>
#include <QFlags>
#include <QRect>
#include <QString>
#include <QStringList>
#include <vector>

class QPainter;

// Per-row colours of a vertical gradient: row k is From + Floor((To - From) / height * k * step) per
// channel, kept to 8 bits. System colours stand for their current RGB. Empty for a height of 0 or less.
std::vector<TColor> gradient_rows(TColor fromColor, TColor toColor, int height, double step);

// Shades rect (right and bottom excluded) one pixel row at a time with gradient_rows.
void vertical_gradient(QPainter& canvas, const QRect& rect, TColor fromColor, TColor toColor, double step);

// Characters per wrapped line: Floor(usableWidth * charCount / textWidth), 0 when textWidth is 0.
int wrap_per_line(int usableWidth, int charCount, int textWidth);

// First line's offset from the top: centred on the line count (capped at what fits the button) when
// vCentered and perLine > 0, else 0.
int wrap_start_y(bool vCentered, int perLine, int charCount, int buttonHeight, int lineHeight);

// Splits a caption into lines: a line ends once it holds more than perLine characters or with a
// carriage return (kept as its last character). The remainder is the last line, possibly empty.
QStringList wrap_lines(const QString& caption, int perLine);

struct TvekButtonItem {
    QString caption;
    int imageIndex = -1;
    QString hint;
};

class TvekButtonGroup : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum ButtonDrawFlag { bdsHot = 0x1, bdsSelected = 0x2 };
    Q_DECLARE_FLAGS(ButtonDrawState, ButtonDrawFlag)

    explicit TvekButtonGroup(QWidget* parent = nullptr);

    // Own colour per button index; clNone or no entry means none. Writing does not repaint: call redraw().
    std::vector<TColor> button_color;

    // Items.
    int count() const { return int(items_.size()); }
    int addItem(const QString& caption, int imageIndex = -1, const QString& hint = QString());
    void clearItems();
    const TvekButtonItem& item(int index) const { return items_.at(std::size_t(index)); }
    void setCaption(int index, const QString& caption);
    void setImageIndex(int index, int imageIndex);
    void setHint(int index, const QString& hint);

    // Selected item, -1 for none.
    int itemIndex() const { return itemIndex_; }
    void setItemIndex(int index);
    // Button under the mouse, -1 for none.
    int hotIndex() const { return hotIndex_; }
    // Button at a point of the client area (the viewport), -1 for none.
    int indexAt(const QPoint& clientPos) const;

    // Changes between these repaint once, at the outermost endUpdate().
    void beginUpdate();
    void endUpdate();
    // Asks for a repaint (after writing button_color).
    void redraw();

    int buttonWidth() const { return buttonWidth_; }
    void setButtonWidth(int w);
    int buttonHeight() const { return buttonHeight_; }
    void setButtonHeight(int h);
    // Colour of the control's font.
    TColor fontColor() const { return fontColor_; }
    void setFontColor(TColor c);

    TColor BGColor() const { return bgColor_; }
    void setBGColor(TColor c) { setColour(bgColor_, c); }
    TColor DarkButtonColor() const { return darkColor_; }
    void setDarkButtonColor(TColor c) { setColour(darkColor_, c); }
    TColor HotButtonColor() const { return hotColor_; }
    void setHotButtonColor(TColor c) { setColour(hotColor_, c); }
    TColor RegularButtonColor() const { return regularColor_; }
    void setRegularButtonColor(TColor c) { setColour(regularColor_, c); }
    TColor RegularButtonColor2() const { return regularColor2_; }
    void setRegularButtonColor2(TColor c) { setColour(regularColor2_, c); }
    TColor BorderButtonColor() const { return borderColor_; }
    void setBorderButtonColor(TColor c) { setColour(borderColor_, c); }
    TColor BorderShadowButtonColor() const { return shadowColor_; }
    void setBorderShadowButtonColor(TColor c) { setColour(shadowColor_, c); }
    TColor SelectedButtonColor() const { return selectedColor_; }
    void setSelectedButtonColor(TColor c) { setColour(selectedColor_, c); }

    bool MultiLine() const { return multiLine_; }
    void setMultiLine(bool on) { setValue(multiLine_, on); }
    bool ButtonBorder() const { return buttonBorder_; }
    void setButtonBorder(bool on) { setValue(buttonBorder_, on); }
    bool ButtonCentered() const { return centered_; }
    void setButtonCentered(bool on) { setValue(centered_, on); }
    bool ButtonVerticalCentered() const { return vCentered_; }
    void setButtonVerticalCentered(bool on) { setValue(vCentered_, on); }
    bool ShowScrollBar() const { return showScrollBar_; }
    void setShowScrollBar(bool on);

    int ThicknessBorder() const { return thickness_; }
    void setThicknessBorder(int n) { setValue(thickness_, n); }
    int RotateDegrees() const { return rotate_; }
    void setRotateDegrees(int degrees) { setValue(rotate_, degrees); }

    const QString& Imagefolder() const { return imageFolder_; }
    void setImagefolder(const QString& folder) { setValue(imageFolder_, folder); }
    const QString& WhenContainedColor2() const { return containedText_; }
    void setWhenContainedColor2(const QString& text) { setValue(containedText_, text); }

    // Paints one button into rect (client pixels). Raises FileError for a picture that cannot be read.
    virtual void DrawButton(int index, QPainter& canvas, const QRect& rect, ButtonDrawState state);

signals:
    void clicked(int index);

protected:
    // Paints the background around a button and its picture from Imagefolder.
    void draw_button_image(const QRect& r, int index, QPainter& canvas);
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;

private:
    template <class T> void setValue(T& field, const T& value) {
        if (field == value) return;
        field = value;
        invalidate();
    }
    void setColour(TColor& field, TColor value) { setValue(field, value); }
    void invalidate();
    void updateScrollRange();
    int columns() const;
    void setHot(int index);

    std::vector<TvekButtonItem> items_;
    int buttonWidth_ = 24;
    int buttonHeight_ = 24;
    TColor fontColor_ = clWindowText;
    TColor bgColor_ = 0, darkColor_ = 0, hotColor_ = 0, regularColor_ = 0, regularColor2_ = 0;
    TColor borderColor_ = 0, shadowColor_ = 0, selectedColor_ = 0;
    bool multiLine_ = false, buttonBorder_ = false, centered_ = false, vCentered_ = false;
    bool showScrollBar_ = false;
    int thickness_ = 0, rotate_ = 0;
    QString imageFolder_, containedText_;

    int pmaxright = 0;
    int itemIndex_ = -1;
    int hotIndex_ = -1;
    int pressIndex_ = -1;
    int updateLevel_ = 0;
    bool updatePending_ = false;
    QString lastReported_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TvekButtonGroup::ButtonDrawState)
