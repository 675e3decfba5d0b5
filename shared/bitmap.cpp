/*
 * Fits an image into a box of a given size, keeping its aspect ratio, on a background of one
 * colour.
 */
#include "bitmap.h"

#include <QPainter>

void fit_bitmap(QImage& bitmap, int boxWidth, int boxHeight, const QColor& colour) {
    if (boxWidth <= 0 || boxHeight <= 0) {
        bitmap = QImage();
        return;
    }
    const QImage::Format format =
        bitmap.isNull() || bitmap.format() == QImage::Format_Invalid ? QImage::Format_ARGB32 : bitmap.format();
    const int pw = bitmap.width(), ph = bitmap.height();
    int sw = 0, sh = 0, x = 0, y = 0;
    // Wider pictures fill the box's width, others its height; the 64-bit products avoid overflow.
    // Example: 200 by 100 into 50 by 40 gives sw 50, sh 25, y 20 - 12 = 8.
    if (pw > 0 && ph > 0) {
        if (pw > ph) {
            sw = boxWidth;
            sh = int(qint64(boxWidth) * ph / pw);
            y = boxHeight / 2 - sh / 2;
        } else {
            sw = int(qint64(pw) * boxHeight / ph);
            sh = boxHeight;
            x = boxWidth / 2 - sw / 2;
        }
    }
    // Paint formats that QPainter cannot draw into (indexed, mono) go through 32-bit.
    const QImage::Format work = (format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
                                 format == QImage::Format_MonoLSB)
                                    ? QImage::Format_ARGB32
                                    : format;
    QImage scaled(boxWidth, boxHeight, work);
    scaled.fill(colour);
    if (sw > 0 && sh > 0) {
        QPainter p(&scaled);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(0, 0, sw, sh), bitmap);
    }
    // The scaled picture was drawn at the corner of a full box; drawing that box at (x, y) centres
    // it, with the colour around.
    QImage result(boxWidth, boxHeight, work);
    result.fill(colour);
    {
        QPainter p(&result);
        p.drawImage(QPoint(x, y), scaled);
    }
    bitmap = result;
}
