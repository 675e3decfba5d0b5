// Picture view of the camera window: the picture fitted to the view, the watched polygons drawn on it
// and, in selection mode, polygon drawing with the mouse (a click adds a point, a double click closes
// the polygon, Shift starts another one; the polygons are united).
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <vector>

class TImageView : public QWidget {
public:
    explicit TImageView(QWidget* parent = nullptr);

    void setPicture(const QImage& image);
    const QImage& picture() const { return picture_; }
    // The picture is an old one (the camera cannot be read): shown dimmed, marked "old picture".
    void setStale(bool stale);
    bool stale() const { return stale_; }

    void setPolygons(const std::vector<std::vector<QPoint>>& polygons);
    const std::vector<std::vector<QPoint>>& polygons() const { return polygons_; }

    // Polygon drawing on or off.
    void setSelecting(bool on);
    bool selecting() const { return selecting_; }

    // The closed polygons changed by the mouse.
    std::function<void()> onSelectionChange;
    // A mouse press in the view (used for nothing but forwarding when not selecting).
    std::function<void()> onPress;

    // Picture coordinates of a view position.
    QPoint toPicture(const QPoint& viewPos) const;
    QPoint toView(const QPoint& picturePos) const;
    // Where the fitted picture lies in the view.
    QRect pictureRect() const { return target(); }
    // The picture is fitted this many pixels inside the view's edges, within a thin frame (0: to the
    // edges, no frame).
    void setInset(int pixels);

    // Mouse input in picture coordinates (what the mouse handlers call).
    void clickAt(const QPoint& picturePos, bool shift);
    void doubleClickAt();
    // A double click closes the polygon only this close (view pixels, both axes together) to the
    // press before it.
    static constexpr int kDoubleClickSlop = 4;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QRect target() const;
    QImage picture_;
    std::vector<std::vector<QPoint>> polygons_;
    std::vector<QPoint> open_;
    bool selecting_ = false;
    bool stale_ = false;
    int inset_ = 0;
    QPoint lastPress_{-1000, -1000};
};
