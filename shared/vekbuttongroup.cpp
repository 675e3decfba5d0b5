/*
 * Draws a scrollable grid of fixed-size, self-painted buttons on a scroll area's viewport. Each
 * item holds a caption, an image number and a hint. The grid has as many columns as whole button
 * widths fit in the viewport, and the vertical scroll bar counts rows. Mouse movement sets the hot
 * button, and pressing and releasing on the same button selects it and emits clicked. paintEvent
 * lays out the visible buttons and calls DrawButton for each, which fills the face, draws the
 * caption, the border and finally the image. beginUpdate and endUpdate hold repaints back until
 * the outermost endUpdate.
 */
#include "vekbuttongroup.h"

#include "apperror.h"
#include "bitmap.h"
#include "errors.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

namespace {
// Exclusive right edge, x + width, one past QRect::right().
int right_of(const QRect& r) {
    return r.x() + r.width();
}
int bottom_of(const QRect& r) {
    return r.y() + r.height();
}

// Fills left..right-1 x top..bottom-1; nothing for an empty area or a transparent colour.
void fill_area(QPainter& p, int left, int top, int right, int bottom, const QColor& c) {
    if (right > left && bottom > top && c.alpha() != 0)
        p.fillRect(QRect(left, top, right - left, bottom - top), c);
}
// Lines include their start point, not their end point.
void hline(QPainter& p, int x1, int x2, int y, const QColor& c) {
    fill_area(p, x1, y, x2, y + 1, c);
}
void vline(QPainter& p, int x, int y1, int y2, const QColor& c) {
    fill_area(p, x, y1, x + 1, y2, c);
}

// The RGB bytes a colour value stands for; system colours resolve to their current colour.
TColor rgb_of(TColor c) {
    return is_system_colour(c) ? from_qcolor(to_qcolor(c)) : (c & 0xFFFFFF);
}
// Byte n of the colour value, with n = 0 as the lowest byte.
int channel(TColor c, int n) {
    return int((c >> (8 * n)) & 0xFF);
}

// Every code unit up to the space character, control characters included, is trimmed.
bool is_trimmed(QChar ch) {
    return ch.unicode() <= 0x20;
}

// For example, "\r\n Ok \t" becomes "Ok".
QString trim_caption(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && is_trimmed(text[start])) ++start;
    while (end > start && is_trimmed(text[end - 1])) --end;
    return text.mid(start, end - start);
}

// Control characters (a line-ending CR) are not drawn.
QString drawable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar ch : text)
        if (ch.unicode() >= 0x20) out += ch;
    return out;
}
} // namespace

namespace {
// Colours of a gradient's rows: From + Floor((To - From) / height * s) per channel, kept to 8 bits.
class Gradient {
public:
    // Both callers return early for a height of 0 or less, so the division always has a positive
    // divisor.
    Gradient(TColor fromColor, TColor toColor, int height) : from_(rgb_of(fromColor)) {
        const TColor to = rgb_of(toColor);
        for (int c = 0; c < 3; ++c) d_[c] = double(channel(to, c) - channel(from_, c)) / height;
    }
    TColor at(double s) const {
        TColor colour = 0;
        for (int c = 0; c < 3; ++c) {
            const double offset = std::clamp(std::floor(d_[c] * s), -1e15, 1e15); // absurd steps stay defined
            // The sum wraps to 8 bits instead of saturating. From 250 with an offset of 10 gives
            // 260 & 0xFF = 4, and from 5 with an offset of -10 gives 251.
            colour |= TColor((std::int64_t(channel(from_, c)) + std::int64_t(offset)) & 0xFF) << (8 * c);
        }
        return colour;
    }

private:
    TColor from_;
    double d_[3];
};
} // namespace

// Row k takes the colour at k * step. From 0 to 100 over 10 rows gives 10 per unit: step 1 reaches
// 90 on the last row, while step 0.2 reaches only floor(10 * 1.8) = 18.
std::vector<TColor> gradient_rows(TColor fromColor, TColor toColor, int height, double step) {
    std::vector<TColor> rows;
    if (height <= 0) return rows;
    const Gradient gradient(fromColor, toColor, height);
    rows.reserve(std::size_t(height));
    for (int k = 0; k < height; ++k) rows.push_back(gradient.at(k * step));
    return rows;
}

void vertical_gradient(QPainter& canvas, const QRect& rect, TColor fromColor, TColor toColor, double step) {
    const int top = rect.y(), bottom = bottom_of(rect), height = bottom - top;
    if (height <= 0) return;
    // Only the rows that can reach the device are drawn; each keeps its colour within the whole rect.
    int first = top, last = bottom;
    if (QPaintDevice* dev = canvas.device()) {
        bool invertible = false;
        // The inverse world transform turns the device rectangle into logical coordinates, so rows
        // outside it are skipped.
        const QTransform inv = canvas.worldTransform().inverted(&invertible);
        if (invertible) {
            const QRectF area = inv.mapRect(QRectF(0, 0, dev->width(), dev->height()));
            first = std::max(top, int(std::floor(area.top())));
            last = std::min(bottom, int(std::ceil(area.bottom())));
        }
    }
    // The gradient is built from the full height, so the colour of row y depends on y - top even
    // when the first rows are skipped.
    const Gradient gradient(fromColor, toColor, height);
    for (int y = first; y < last; ++y)
        hline(canvas, rect.x(), right_of(rect), y, to_qcolor(gradient.at((y - top) * step)));
}

// Estimates how many characters fit on a line from the average character width. With 60 px usable
// and 10 characters measuring 100 px, floor(600 / 100) = 6. A text width of 0 gives 0, and the
// clamp keeps huge ratios within int.
int wrap_per_line(int usableWidth, int charCount, int textWidth) {
    if (textWidth == 0) return 0;
    const double v = std::floor(double(usableWidth) * charCount / textWidth);
    return int(std::clamp(v, double(INT_MIN), double(INT_MAX)));
}

int wrap_start_y(bool vCentered, int perLine, int charCount, int buttonHeight, int lineHeight) {
    // A negative count (a button narrower than its margins) is taken like 0: no centring.
    if (!vCentered || perLine <= 0) return 0;
    // Rounds up and is capped at the number of lines that fit. With 10 characters at 4 per line
    // that is 3 lines; in a 50 px button with 12 px lines (4 fit) the start is (50 - 36) / 2 = 7.
    int lines = charCount <= 0 ? 0 : int((std::int64_t(charCount) + perLine - 1) / perLine);
    const int fit = lineHeight == 0 ? 0 : buttonHeight / lineHeight;
    lines = std::min(lines, fit);
    return int((std::int64_t(buttonHeight) - std::int64_t(lines) * lineHeight) / 2);
}

// A line is cut only once it exceeds perLine, so it keeps the character that overflowed it.
// "abcdef" with perLine 2 gives "abc", "def" and a final empty line. A CR ends its line and stays
// in it, and the last, possibly empty, line is always added.
QStringList wrap_lines(const QString& caption, int perLine) {
    QStringList lines;
    QString line;
    for (QChar ch : caption) {
        line += ch;
        if (line.size() > perLine || ch == QChar('\r')) {
            lines << line;
            line.clear();
        }
    }
    lines << line;
    return lines;
}

// Scroll bars are off unless setShowScrollBar turns them on. One scroll step is one row. The
// viewport is marked opaque because paintEvent fills all of it. Mouse tracking lets the hot button
// follow the cursor without a pressed button.
TvekButtonGroup::TvekButtonGroup(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    updateScrollRange();
}

// Returns the index of the new item, which is always the last one.
int TvekButtonGroup::addItem(const QString& caption, int imageIndex, const QString& hint) {
    items_.push_back({caption, imageIndex, hint});
    updateScrollRange();
    invalidate();
    return count() - 1;
}

// The indices are reset because they would otherwise point past the end. With no items it returns
// early, before any repaint.
void TvekButtonGroup::clearItems() {
    if (items_.empty()) return;
    items_.clear();
    itemIndex_ = -1;
    hotIndex_ = -1;
    pressIndex_ = -1;
    updateScrollRange();
    invalidate();
}

void TvekButtonGroup::setCaption(int index, const QString& caption) {
    if (index < 0 || index >= count()) return;
    setValue(items_[std::size_t(index)].caption, caption);
}

void TvekButtonGroup::setImageIndex(int index, int imageIndex) {
    if (index < 0 || index >= count()) return;
    setValue(items_[std::size_t(index)].imageIndex, imageIndex);
}

// No repaint follows, because hints are only read when a tooltip is asked for.
void TvekButtonGroup::setHint(int index, const QString& hint) {
    if (index < 0 || index >= count()) return;
    items_[std::size_t(index)].hint = hint;
}

// -1 is accepted and means no selection; other out-of-range values are ignored.
void TvekButtonGroup::setItemIndex(int index) {
    if (index < -1 || index >= count()) return;
    setValue(itemIndex_, index);
}

// Calls nest: a repaint asked for inside the calls waits for the outermost endUpdate.
void TvekButtonGroup::beginUpdate() {
    ++updateLevel_;
}

void TvekButtonGroup::endUpdate() {
    // An endUpdate without a matching beginUpdate is ignored.
    if (updateLevel_ == 0) return;
    if (--updateLevel_ == 0 && updatePending_) {
        updatePending_ = false;
        viewport()->update();
    }
}

void TvekButtonGroup::redraw() {
    invalidate();
}

void TvekButtonGroup::invalidate() {
    if (updateLevel_ > 0)
        updatePending_ = true;
    else
        viewport()->update();
}

void TvekButtonGroup::setButtonWidth(int w) {
    if (w == buttonWidth_) return;
    buttonWidth_ = w;
    updateScrollRange();
    invalidate();
}

void TvekButtonGroup::setButtonHeight(int h) {
    if (h == buttonHeight_) return;
    buttonHeight_ = h;
    updateScrollRange();
    invalidate();
}

void TvekButtonGroup::setFontColor(TColor c) {
    setValue(fontColor_, c);
}

void TvekButtonGroup::setShowScrollBar(bool on) {
    if (on == showScrollBar_) return;
    showScrollBar_ = on;
    setVerticalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    invalidate();
}

// Returns 0 when either button size is not positive, otherwise at least 1, even if the viewport is
// narrower than a button. A 250 px viewport with 100 px buttons gives 2.
int TvekButtonGroup::columns() const {
    if (buttonWidth_ <= 0 || buttonHeight_ <= 0) return 0;
    return std::max(1, viewport()->width() / buttonWidth_);
}

// The scroll value is the index of the top row. With 7 items in 2 columns there are 4 rows; a 250
// px viewport with 100 px buttons shows 2, so the range is 0 to 2 with a page of 2.
void TvekButtonGroup::updateScrollRange() {
    const int cols = columns();
    int maxTop = 0, page = 1;
    if (cols > 0) {
        const int rows = int((std::int64_t(count()) + cols - 1) / cols);
        const int visibleRows = viewport()->height() / buttonHeight_;
        maxTop = std::max(0, rows - visibleRows);
        page = std::max(1, visibleRows);
    }
    verticalScrollBar()->setRange(0, maxTop);
    verticalScrollBar()->setPageStep(page);
}

// Returns -1 for negative coordinates, for the gap right of the last column and for cells past the
// last item. The row and index are 64-bit so large scroll values cannot overflow.
int TvekButtonGroup::indexAt(const QPoint& pos) const {
    const int cols = columns();
    if (cols == 0 || pos.x() < 0 || pos.y() < 0) return -1;
    const int col = pos.x() / buttonWidth_;
    if (col >= cols) return -1;
    const std::int64_t row = pos.y() / buttonHeight_ + verticalScrollBar()->value();
    const std::int64_t index = row * cols + col;
    return index < count() ? int(index) : -1;
}

void TvekButtonGroup::setHot(int index) {
    // A disabled group never has a hot button.
    if (!isEnabled()) index = -1;
    setValue(hotIndex_, index);
}

bool TvekButtonGroup::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Leave:
        setHot(-1);
        break;
    case QEvent::ToolTip: {
        // The item's hint takes the place of the widget tooltip when it is not empty. Returning
        // true keeps the base class from handling the tooltip event again.
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = indexAt(help->pos());
        QString text = toolTip();
        if (index >= 0 && !items_[std::size_t(index)].hint.isEmpty()) text = items_[std::size_t(index)].hint;
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, viewport());
        }
        return true;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TvekButtonGroup::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new size changes the column count and visible rows, so the scroll range is recomputed.
    updateScrollRange();
}

void TvekButtonGroup::scrollContentsBy(int, int) {
    // Another button may now lie under the mouse.
    if (viewport()->underMouse()) setHot(indexAt(viewport()->mapFromGlobal(QCursor::pos())));
    viewport()->update();
}

void TvekButtonGroup::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled()) setHot(-1);
        invalidate();
    } else if (event->type() == QEvent::FontChange) {
        invalidate();
    }
}

// The pressed button is remembered so the release can check it lands on the same one.
void TvekButtonGroup::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressIndex_ = indexAt(event->position().toPoint());
    event->accept();
}

void TvekButtonGroup::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int index = indexAt(event->position().toPoint());
        // A click needs press and release on the same button. pressIndex_ is cleared either way,
        // so a stale press never counts.
        const bool hit = index >= 0 && index == pressIndex_;
        pressIndex_ = -1;
        if (hit) {
            setItemIndex(index);
            emit clicked(index);
        }
    }
    event->accept();
}

void TvekButtonGroup::mouseMoveEvent(QMouseEvent* event) {
    setHot(indexAt(event->position().toPoint()));
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TvekButtonGroup::paintEvent(QPaintEvent*) {
    QPainter canvas(viewport());
    const QRect client = viewport()->rect();
    canvas.fillRect(client, to_qcolor(clBtnFace));
    const int cols = columns();
    if (cols == 0) return;
    // Drawing starts at the first item of the top visible row and stops at the first row whose top
    // lies below the viewport.
    const std::int64_t first = std::int64_t(verticalScrollBar()->value()) * cols;
    bool saved = false;
    try {
        for (std::int64_t i = first; i < count(); ++i) {
            const int row = int((i - first) / cols), col = int(i % cols);
            const std::int64_t top = std::int64_t(row) * buttonHeight_;
            if (top >= client.height()) break;
            const QRect rect(col * buttonWidth_, int(top), buttonWidth_, buttonHeight_);
            ButtonDrawState state;
            if (i == hotIndex_ && isEnabled()) state |= bdsHot;
            if (i == itemIndex_) state |= bdsSelected;
            // save and restore keep DrawButton's painter changes from reaching the next button.
            // The saved flag lets the catch block restore a save still open when the exception was
            // thrown.
            canvas.save();
            saved = true;
            DrawButton(int(i), canvas, rect, state);
            canvas.restore();
            saved = false;
        }
    } catch (const std::exception& e) {
        if (saved) canvas.restore();
        // The paint ends here. A failure that repeats paint after paint is reported once.
        const QString message = error_message(e);
        if (message != lastReported_) {
            lastReported_ = message;
            report_error(message);
        }
        return;
    }
    // A paint that succeeds clears the last message, so a later failure is reported again.
    lastReported_.clear();
}

void TvekButtonGroup::DrawButton(int index, QPainter& canvas, const QRect& rect, ButtonDrawState state) {
    // System face colours turn into their current RGB, and stay so.
    for (TColor* c : {&regularColor_, &regularColor2_, &hotColor_, &selectedColor_})
        if (*c == clBtnFace || *c == clHighlight) *c = from_qcolor(to_qcolor(*c));

    TColor regular = regularColor_;
    // A per-button colour in button_color replaces the regular colour unless it is clNone.
    if (index >= 0 && std::size_t(index) < button_color.size() && button_color[std::size_t(index)] != clNone)
        regular = button_color[std::size_t(index)];

    const QString caption =
        index >= 0 && index < count() ? trim_caption(items_[std::size_t(index)].caption) : QString();
    const QFont& f = font();
    const QFontMetrics fm(f);
    const int h = fm.height();
    const int a = fm.horizontalAdvance(QChar('A'));

    // The button is drawn one pixel inside its cell on every side.
    const QRect r = rect.adjusted(1, 1, -1, -1);
    const int rLeft = r.x(), rTop = r.y(), rRight = right_of(r), rBottom = bottom_of(r);
    const int bw = buttonWidth_, bh = buttonHeight_;
    canvas.setFont(f);

    // Hot comes before selected, which comes before the highlight for captions containing
    // containedText_.
    TColor face;
    if (state & bdsHot)
        face = hotColor_;
    else if (state & bdsSelected)
        face = selectedColor_;
    else if (!containedText_.isEmpty() && caption.contains(containedText_))
        face = regularColor2_;
    else
        face = regular;

    TColor textColour = fontColor_;
    // On a dark face, where the channel sum is below 250, darkColor_ is used. For example, (100,
    // 100, 40) sums to 240.
    if (darkColor_ != fontColor_) {
        const TColor rgb = rgb_of(face);
        if (channel(rgb, 0) + channel(rgb, 1) + channel(rgb, 2) < 250) textColour = darkColor_;
    }

    // A bordered button gets a vertical gradient from the face colour towards shadowColor_, with a
    // step of 0.2 when thickness_ is positive and 0.1 otherwise.
    if (!buttonBorder_)
        fill_area(canvas, rLeft, rTop, rRight, rBottom, to_qcolor(face));
    else
        vertical_gradient(canvas, QRect(rLeft, rTop, rRight - rLeft, rBottom - rTop), face, shadowColor_,
                          thickness_ > 0 ? 0.2 : 0.1);

    canvas.setPen(to_qcolor(textColour));
    canvas.setBackgroundMode(Qt::TransparentMode);
    // The rotated caption is drawn once, without wrapping or eliding, rotated counterclockwise by
    // rotate_ degrees about its origin.
    if (rotate_ != 0) {
        canvas.save();
        canvas.translate(rLeft + bw / 2, rTop + (h == 0 ? 0 : bh / h));
        canvas.rotate(-double(rotate_));
        canvas.drawText(QPoint(0, fm.ascent()), drawable(caption));
        canvas.restore();
    } else if (!multiLine_) {
        if (rRight > rLeft && rBottom > rTop) {
            int flags = Qt::TextSingleLine;
            flags |= centered_ ? Qt::AlignHCenter : Qt::AlignLeft;
            flags |= vCentered_ ? Qt::AlignVCenter : Qt::AlignTop;
            // One line, cut with an ellipsis to the inner width.
            const QString text = fm.elidedText(caption, Qt::ElideRight, rRight - rLeft, Qt::TextSingleLine);
            canvas.drawText(QRect(rLeft, rTop, rRight - rLeft, rBottom - rTop), flags, text);
        }
    } else {
        const int n = int(caption.size());
        // The usable width is the button width minus three widths of 'A' and thickness_. It is
        // computed in 64 bits and clamped to int.
        const int usable = int(std::clamp(std::int64_t(bw) - 3 * std::int64_t(a) - thickness_,
                                          std::int64_t(INT_MIN), std::int64_t(INT_MAX)));
        const int perLine = wrap_per_line(usable, n, fm.horizontalAdvance(caption));
        int y = wrap_start_y(vCentered_, perLine, n, bh, h);
        const int deviceBottom = canvas.device() ? canvas.device()->height() : INT_MAX;
        for (const QString& line : wrap_lines(caption, perLine)) {
            const QString text = drawable(line);
            // Lines left empty after stripping control characters are skipped, and so are lines
            // starting below the device, but each line still moves y down.
            if (!text.isEmpty() && std::int64_t(rTop) + y < deviceBottom) {
                const int x = centered_ ? (bw - fm.horizontalAdvance(text)) / 2 : 0;
                canvas.drawText(QPoint(rLeft + x, rTop + y + fm.ascent()), text);
            }
            y += h;
        }
    }

    if (buttonBorder_) {
        const QColor border = to_qcolor(borderColor_);
        const QRect client = viewport()->rect();
        // Only buttons at the top or left edge get a top or left line, and that line runs on to
        // the viewport's far edge.
        if (rTop < 2) hline(canvas, rLeft, client.width(), rTop, border);
        if (rLeft < 2) vline(canvas, rLeft, rTop, client.height(), border);
        hline(canvas, rLeft, rLeft + bw - 2, rBottom - 1, border);
        vline(canvas, rRight - 1, rTop, rTop + bh - 2, border);
        // Lines further in than half the button are empty: the loop stops there.
        const int lines = std::min(thickness_, std::max(bw, bh));
        const QColor shadow = to_qcolor(shadowColor_);
        for (int k = 1; k <= lines; ++k) {
            hline(canvas, rLeft + k, rLeft + bw - 2 - k, rBottom - 1 - k, shadow);
            vline(canvas, rRight - 1 - k, rTop + k, rTop + bh - 2 - k, shadow);
        }
    }

    // The image is drawn last, over the face, caption and border.
    draw_button_image(r, index, canvas);
}

void TvekButtonGroup::draw_button_image(const QRect& r, int index, QPainter& canvas) {
    const int rLeft = r.x(), rTop = r.y(), rRight = right_of(r), rBottom = bottom_of(r);
    const int cw = viewport()->width(), ch = viewport()->height();
    // pmaxright keeps the largest right edge seen over all calls, so the area right of the widest
    // row can be filled with bgColor_.
    pmaxright = std::max(pmaxright, rRight);
    const QColor bg = to_qcolor(bgColor_);
    fill_area(canvas, 0, rBottom, cw, ch, bg);
    fill_area(canvas, pmaxright, 0, pmaxright + cw - rRight, rBottom, bg);
    fill_area(canvas, rRight, rTop, pmaxright, rBottom, bg);

    if (imageFolder_.isEmpty() || index < 0 || index >= count()) return;
    QString fileName = imageFolder_;
    if (!fileName.endsWith(QChar('/')) && !fileName.endsWith(QChar('\\'))) fileName += QChar('/');
    // The file name is the folder, a separator if needed, the item's image number and ".bmp".
    fileName += QString::number(items_[std::size_t(index)].imageIndex) + QStringLiteral(".bmp");
    if (!QFileInfo::exists(fileName)) return;

    QImageReader reader(fileName);
    QImage picture = reader.read();
    if (picture.isNull())
        throw FileError(QStringLiteral("Cannot read picture \"%1\": %2").arg(fileName, reader.errorString()));

    const TColor own = std::size_t(index) < button_color.size() ? button_color[std::size_t(index)] : clNone;
    fit_bitmap(picture, buttonWidth_, buttonHeight_, to_qcolor(own));
    if (picture.isNull() || rRight <= rLeft || rBottom <= rTop) return;
    // The source rectangle is the button size, scaled into the inner rectangle r.
    canvas.drawImage(QRect(rLeft, rTop, rRight - rLeft, rBottom - rTop), picture,
                     QRect(0, 0, buttonWidth_, buttonHeight_));
}
