/*
 * Paints the tray icons and the logo in code, with no image files. tray_picture draws two
 * overlapping figures on a blue rounded square, filled in a colour chosen by index, and
 * logo_picture puts a scaled copy of the white icon beside a name.
 */
#include "pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {
// Draws one figure as a round head above a body with rounded shoulders. At scale 1 the body is 40
// wide and reaches 62 below top.
void figure(QPainter& p, qreal cx, qreal top, qreal scale) {
    p.drawEllipse(QPointF(cx, top + 12 * scale), 11 * scale, 11 * scale);
    QPainterPath body;
    const qreal y = top + 27 * scale;
    body.moveTo(cx - 20 * scale, top + 62 * scale);
    body.lineTo(cx - 20 * scale, y + 10 * scale);
    body.quadTo(cx - 20 * scale, y, cx - 10 * scale, y);
    body.lineTo(cx + 10 * scale, y);
    body.quadTo(cx + 20 * scale, y, cx + 20 * scale, y + 10 * scale);
    body.lineTo(cx + 20 * scale, top + 62 * scale);
    body.closeSubpath();
    p.drawPath(body);
}
} // namespace

QPixmap tray_picture(int index) {
    QPixmap pm(128, 128);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 128);
    g.setColorAt(0, QColor(0x2f, 0x7d, 0xe1));
    g.setColorAt(1, QColor(0x12, 0x4a, 0xa0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 124, 124), 22, 22);
    // Any index other than 1 or 2 gives white.
    const QColor colour = index == 1 ? QColor(0xe5, 0x25, 0x25) : index == 2 ? QColor(0x2e, 0xd1, 0x3c) : Qt::white;
    p.setBrush(colour);
    p.setPen(QPen(QColor(0x12, 0x4a, 0xa0), 3));
    // The figure at 48 is drawn second, so it overlaps the one at 80.
    figure(p, 80, 28, 1.0);
    figure(p, 48, 36, 1.0);
    return pm;
}

QPixmap logo_picture(int width, int height) {
    QPixmap pm(qMax(width, 1), qMax(height, 1));
    pm.fill(QColor(0x12, 0x4a, 0xa0));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The icon is a square of height minus 10, centred vertically 6 pixels from the left. For
    // example, a height of 50 gives a 40-pixel icon at y 5, with the text starting at x 54.
    const QPixmap icon = tray_picture(0).scaled(height - 10, height - 10, Qt::KeepAspectRatio,
                                                Qt::SmoothTransformation);
    p.drawPixmap(6, (height - icon.height()) / 2, icon);
    QFont f;
    f.setPixelSize(qMax(height / 3, 8));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(icon.width() + 14, 0, width - icon.width() - 18, height), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Vek systems"));
    return pm;
}
