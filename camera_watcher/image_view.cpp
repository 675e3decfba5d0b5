/*
 * Shows a picture scaled to fit the widget and lets the user draw polygons on it, kept in picture
 * coordinates. target() computes the fitted rectangle, and toPicture and toView convert through
 * it, so stored points stay put when the view is resized. The mouse handlers convert positions and
 * pass them to clickAt or doubleClickAt. Those grow the open polyline in open_ and move finished
 * ones into polygons_, calling onSelectionChange whenever the closed set changes. paintEvent draws
 * the picture, the optional frame, the stale overlay, the closed polygons in yellow and the open
 * one dashed in orange.
 */
#include "image_view.h"

#include <QMouseEvent>
#include <algorithm>
#include <QPainter>

TImageView::TImageView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
}

void TImageView::setPicture(const QImage& image) {
    picture_ = image;
    update();
}

void TImageView::setStale(bool stale) {
    if (stale_ == stale) return;
    stale_ = stale;
    update();
}

void TImageView::setPolygons(const std::vector<std::vector<QPoint>>& polygons) {
    polygons_ = polygons;
    open_.clear();
    update();
}

void TImageView::setSelecting(bool on) {
    selecting_ = on;
    if (!on) open_.clear();
    setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
    update();
}

void TImageView::setInset(int pixels) {
    inset_ = std::max(0, pixels);
    update();
}

QRect TImageView::target() const {
    const QRect room = rect().adjusted(inset_, inset_, -inset_, -inset_);
    // An empty rect is returned when there is no picture or the inset leaves no room, and every
    // caller treats it as "no mapping".
    if (picture_.isNull() || room.width() <= 0 || room.height() <= 0) return {};
    QSize s = picture_.size().scaled(room.size(), Qt::KeepAspectRatio);
    // scaled can round a thin picture to nothing: 1000x1 fitted into 100x100 gives 100x0, so at
    // least one pixel is kept.
    if (s.isEmpty()) s = QSize(1, 1);
    // Centres the scaled size in the room: a 400x300 picture in a 200x200 room becomes 200x150 and
    // sits 25 pixels down.
    return QRect(room.topLeft() + QPoint((room.width() - s.width()) / 2, (room.height() - s.height()) / 2), s);
}

QPoint TImageView::toPicture(const QPoint& v) const {
    const QRect t = target();
    if (t.isEmpty()) return v;
    // The outermost view pixels of the picture stand for its edges, so that a polygon drawn through
    // them takes in the first and the last column and row.
    auto axis = [](int at, int from, int last, int viewSize, int size) {
        if (at <= from) return 0;
        if (at >= last) return size;
        // Example: a target 200 pixels wide and a picture 400 wide map view x = from + 50 to
        // picture x 100.
        return int((at - from) * double(size) / viewSize);
    };
    return QPoint(axis(v.x(), t.x(), t.right(), t.width(), picture_.width()),
                  axis(v.y(), t.y(), t.bottom(), t.height(), picture_.height()));
}

QPoint TImageView::toView(const QPoint& p) const {
    const QRect t = target();
    if (t.isEmpty()) return p;
    return QPoint(t.x() + int(p.x() * double(t.width()) / picture_.width()),
                  t.y() + int(p.y() * double(t.height()) / picture_.height()));
}

void TImageView::clickAt(const QPoint& p, bool shift) {
    if (!selecting_) return;
    if (open_.empty() && !shift && !polygons_.empty()) {
        // A plain click begins a new selection.
        polygons_.clear();
        if (onSelectionChange) onSelectionChange();
    } else if (shift && open_.size() >= 3) {
        polygons_.push_back(open_);
        open_.clear();
        if (onSelectionChange) onSelectionChange();
    } else if (shift) {
        open_.clear();
    }
    // Whichever branch ran, the clicked point becomes the first or next point of the open
    // polyline.
    open_.push_back(p);
    update();
}

void TImageView::doubleClickAt() {
    if (!selecting_) return;
    if (open_.size() >= 3) {
        polygons_.push_back(open_);
        if (onSelectionChange) onSelectionChange();
    }
    open_.clear();
    update();
}

void TImageView::mousePressEvent(QMouseEvent* e) {
    // onPress fires for every button and even when not selecting, before the left-button check.
    if (onPress) onPress();
    if (e->button() != Qt::LeftButton) return;
    lastPress_ = e->position().toPoint();
    clickAt(toPicture(lastPress_), e->modifiers() & Qt::ShiftModifier);
}

void TImageView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPoint at = e->position().toPoint();
    // Two quick clicks at different places are two points, not the end of the polygon.
    if ((at - lastPress_).manhattanLength() > kDoubleClickSlop) {
        mousePressEvent(e);
        return;
    }
    doubleClickAt();
}

void TImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect t = target();
    if (!t.isEmpty()) p.drawImage(t, picture_);
    if (inset_ > 0 && !t.isEmpty()) {
        p.setPen(QColor(96, 96, 96));
        p.drawRect(t.adjusted(-1, -1, 0, 0));
    }
    if (stale_ && !t.isEmpty()) {
        p.fillRect(t, QColor(0, 0, 0, 110));
        QFont f = font();
        // The label size is a tenth of the picture height, held between 12 and 28 pixels: a
        // picture 150 pixels tall gets 15.
        f.setPixelSize(std::max(12, std::min(28, t.height() / 10)));
        f.setBold(true);
        p.setFont(f);
        const QString text = QStringLiteral("old picture");
        const QRect box = p.fontMetrics().boundingRect(text).adjusted(-8, -4, 8, 4);
        const QRect band(t.left() + (t.width() - box.width()) / 2, t.top() + 8, box.width(), box.height());
        p.fillRect(band, QColor(160, 0, 0));
        p.setPen(Qt::white);
        p.drawText(band, Qt::AlignCenter, text);
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 0), 1));
    for (const auto& poly : polygons_) {
        QPolygon pg;
        for (const QPoint& q : poly) pg << toView(q);
        p.drawPolygon(pg);
    }
    if (!open_.empty()) {
        QPolygon pg;
        for (const QPoint& q : open_) pg << toView(q);
        p.setPen(QPen(QColor(255, 128, 0), 1, Qt::DashLine));
        p.drawPolyline(pg);
    }
}
