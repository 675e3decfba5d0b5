/*
 * Draws the On/Off switch as a rounded track with a sliding knob and the state text beside it. The
 * base button handles checking, clicks and toggled().
 */
#include "onoff_toggle.h"

#include <QPainter>
#include <QPainterPath>

OnOffToggle::OnOffToggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize OnOffToggle::sizeHint() const {
    return {72, 20};
}

void OnOffToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QPalette& pal = palette();
    // The track on the left, the state text on the right.
    const int h = height() - 2;
    const QRectF track(1, 1, qMin(2 * h, width() / 2 + 4), h);
    QPainterPath path;
    path.addRoundedRect(track, h / 2.0, h / 2.0);
    p.fillPath(path, on ? pal.color(QPalette::Highlight) : pal.color(QPalette::Button));
    p.setPen(QPen(on ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid), 1));
    p.drawPath(path);
    const qreal d = h - 6;
    const qreal x = on ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::WindowText));
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
    if (hasFocus()) {
        p.setPen(QPen(pal.color(QPalette::Highlight), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), h / 2.0, h / 2.0);
    }
    p.setPen(pal.color(isEnabled() ? QPalette::WindowText : QPalette::PlaceholderText));
    const QRectF text(track.right() + 4, 0, width() - track.right() - 4, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, on ? tr("On") : tr("Off"));
}
