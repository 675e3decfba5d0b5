/*
 * Tests fit_bitmap, which replaces an image with one of the box's size, holding the picture scaled
 * to fit and centred on a fill colour. Each data row gives the rectangle that must show red, with
 * blue everywhere else, for ARGB, RGB and indexed inputs. An empty picture becomes a box of the
 * fill colour, and a box without area leaves a null image.
 */
#include "bitmap.h"

#include <QImage>
#include <QTest>

class TestBitmap : public QObject {
    Q_OBJECT
private slots:
    void fitsAndCentres_data();
    void fitsAndCentres();
    void emptyPictureGivesColour();
    void boxWithoutArea();
};

void TestBitmap::fitsAndCentres_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QRect>("placed");
    QTest::addColumn<int>("format");
    const int argb = QImage::Format_ARGB32, rgb = QImage::Format_RGB32;
    // 200 x 100 in a 100 x 100 box scales to 100 x 50, placed 100 / 2 - 50 / 2 = 25 from the top.
    QTest::newRow("wider than high") << QSize(200, 100) << QSize(100, 100) << QRect(0, 25, 100, 50) << argb;
    QTest::newRow("higher than wide") << QSize(100, 200) << QSize(100, 100) << QRect(25, 0, 50, 100) << argb;
    QTest::newRow("square fills the height")
        << QSize(50, 50) << QSize(100, 60) << QRect(20, 0, 60, 60) << rgb;
    // Each half truncated before the subtraction: 10/2 - 7/2 = 2, not (10 - 7)/2 = 1.
    QTest::newRow("halves truncated apart") << QSize(10, 7) << QSize(10, 10) << QRect(0, 2, 10, 7) << rgb;
    // 3 x 2 widened to 11 becomes 11 x 7 (11 * 2 / 3 = 7.33 cut to 7), with its top at 11 / 2 - 7
    // / 2 = 5 - 3 = 2.
    QTest::newRow("scaled size truncated") << QSize(3, 2) << QSize(11, 11) << QRect(0, 2, 11, 7) << rgb;
    // A square picture in a tall box is scaled to the box height (60 x 60), cut to the box in the
    // work picture and only then moved left by 15: the box's left half shows it.
    QTest::newRow("square into a tall box") << QSize(40, 40) << QSize(30, 60) << QRect(0, 0, 15, 60) << rgb;
    QTest::newRow("indexed picture") << QSize(20, 10) << QSize(40, 40) << QRect(0, 10, 40, 20)
                                     << int(QImage::Format_Indexed8);
}

void TestBitmap::fitsAndCentres() {
    QFETCH(QSize, picture);
    QFETCH(QSize, box);
    QFETCH(QRect, placed);
    QFETCH(int, format);
    QImage image(picture, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The red fill is made in RGB32 and only then converted, so every row starts from the same
    // pixels whatever its format.
    image = image.convertToFormat(QImage::Format(format));
    fit_bitmap(image, box.width(), box.height(), QColor(Qt::blue));
    QCOMPARE(image.size(), box);
    const QRect inside = placed.intersected(QRect(QPoint(0, 0), box));
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x) {
            const QColor expected = inside.contains(x, y) ? QColor(Qt::red) : QColor(Qt::blue);
            // rgb() forces alpha to opaque, so the ARGB rows are compared on colour only.
            if (image.pixelColor(x, y).rgb() != expected.rgb())
                QFAIL(qPrintable(
                    QString("pixel %1,%2 is %3").arg(x).arg(y).arg(image.pixelColor(x, y).name())));
        }
}

void TestBitmap::emptyPictureGivesColour() {
    QImage image;
    fit_bitmap(image, 30, 20, QColor(Qt::green));
    QCOMPARE(image.size(), QSize(30, 20));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) QCOMPARE(image.pixelColor(x, y).rgb(), QColor(Qt::green).rgb());
}

void TestBitmap::boxWithoutArea() {
    // A zero or negative width or height each leave a null image rather than a box.
    for (const QSize box : {QSize(0, 10), QSize(10, 0), QSize(-5, 5)}) {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        fit_bitmap(image, box.width(), box.height(), QColor(Qt::blue));
        QVERIFY(image.isNull());
    }
}

QTEST_MAIN(TestBitmap)
#include "test_bitmap.moc"
