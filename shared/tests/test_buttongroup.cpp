// The lamp button group, rendered offscreen and checked pixel by pixel.
#include "apperror.h"
#include "errors.h"
#include "vekbuttongroup.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <memory>

// Lets TColor serve as a QTest data column and pass through QFETCH.
Q_DECLARE_METATYPE(TColor)

namespace {
// Counts the paints of the group's client area.
class PaintCounter : public QObject {
public:
    // Tests zero it before each measured step; only Paint events on the watched object raise it.
    int paints = 0;
    // Returns false so every paint still reaches the viewport; the filter only observes.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The fixed 11-pixel font without antialiasing makes caption pixels exactly the font or dark
// colour, which the colour counts depend on. The items get empty captions. A window that is never
// exposed only warns, so the failure shows later in the pixel checks.
std::unique_ptr<TvekButtonGroup> make_group(int width, int height, int bw, int bh, int items) {
    auto g = std::make_unique<TvekButtonGroup>();
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(11);
    f.setStyleStrategy(QFont::NoAntialias);
    g->setFont(f);
    g->resize(width, height);
    g->setButtonWidth(bw);
    g->setButtonHeight(bh);
    for (int i = 0; i < items; ++i) g->addItem(QString());
    g->show();
    if (!QTest::qWaitForWindowExposed(g.get())) qWarning("window not exposed");
    return g;
}

// Renders only the viewport, so coordinates are those of the button area without frame or scroll
// bar; the magenta fill shows wherever the control paints nothing.
QImage shot(TvekButtonGroup& g) {
    QImage img(g.viewport()->size(), QImage::Format_ARGB32);
    img.fill(Qt::magenta);
    g.viewport()->render(&img);
    return img;
}

TColor px(const QImage& img, int x, int y) {
    return from_qcolor(img.pixelColor(x, y));
}

// bottom() and right() are inclusive, so QRect(1, 1, 58, 28) counts x 1..58 and y 1..28, a 60 x 30
// button's face inside its one-pixel rim.
int count_colour(const QImage& img, const QRect& area, TColor c) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (px(img, x, y) == c) ++n;
    return n;
}

// The round trip gives the colour clBtnFace is actually painted as, in the same form px returns,
// so it can be compared with pixels.
TColor base_colour() {
    return from_qcolor(to_qcolor(clBtnFace));
}

// Collects every message passed to the error sink while it lives. Each test declares it before the
// group, so it is destroyed after the group and the sink is cleared only once the group can no
// longer report.
struct SinkGuard {
    QStringList messages;
    SinkGuard() {
        set_error_sink([this](const QString& m) { messages << m; });
    }
    ~SinkGuard() { set_error_sink({}); }
};
} // namespace

class TestButtonGroup : public QObject {
    Q_OBJECT
private slots:
    void gradientRows_data();
    void gradientRows();
    void gradientOnCanvas();
    void shadedFace_data();
    void shadedFace();
    void rowlessButtonIsNotShaded_data();
    void rowlessButtonIsNotShaded();
    void captionColour_data();
    void captionColour();
    void captionIsTrimmed();
    void faceColour_data();
    void faceColour();
    void systemColoursAreReplaced();
    void noneFaceIsNotFilled();
    void borderLines();
    void shadowLines();
    void backgroundAroundButtons();
    void picture_data();
    void picture();
    void unreadablePictureIsReported();
    void wrapLines_data();
    void wrapLines();
    void wrapPerLine_data();
    void wrapPerLine();
    void wrapStartY_data();
    void wrapStartY();
    void wrappedCaptionIsDrawnOnItsLines();
    void rotatedCaption();
    void degenerateSizes_data();
    void degenerateSizes();
    void settersRepaintOnlyOnChange();
    void batchRepaintsOnce();
    void clicksSelectionAndScrolling();
    void hotTracking();
    void hints();
    void runReporting();
};

void TestButtonGroup::gradientRows_data() {
    QTest::addColumn<TColor>("from");
    QTest::addColumn<TColor>("to");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("row");
    QTest::addColumn<TColor>("expected");
    QTest::newRow("red first row") << clRed << clBlack << 28 << 0.2 << 0 << TColor(0x0000FF);
    QTest::newRow("red last row, step 0.2") << clRed << clBlack << 28 << 0.2 << 27 << TColor(205);
    QTest::newRow("red last row, step 0.1") << clRed << clBlack << 28 << 0.1 << 27 << TColor(230);
    QTest::newRow("channels apart") << TColor(0x102030) << TColor(0x302010) << 10 << 1.0 << 5
                                    << TColor(0x202020);
    // A step of 3.0 over two rows carries row 1 past the end colour; the row expects the value
    // kept to 8 bits, 128.
    QTest::newRow("kept to 8 bits") << clRed << clBlack << 2 << 3.0 << 1 << TColor(128);
}

void TestButtonGroup::gradientRows() {
    QFETCH(TColor, from);
    QFETCH(TColor, to);
    QFETCH(int, height);
    QFETCH(double, step);
    QFETCH(int, row);
    QFETCH(TColor, expected);
    const auto rows = gradient_rows(from, to, height, step);
    QCOMPARE(int(rows.size()), height);
    QCOMPARE(rows[std::size_t(row)], expected);
}

// Empty and negative heights give no rows and leave the image untouched. A 5 x 4 rectangle at (2,
// 3) then paints x 2..6 and y 3..6, each row y in gradient colour y - 3, and no pixel outside.
void TestButtonGroup::gradientOnCanvas() {
    QVERIFY(gradient_rows(clRed, clBlack, 0, 0.2).empty());
    QVERIFY(gradient_rows(clRed, clBlack, -3, 0.2).empty());

    QImage img(12, 12, QImage::Format_RGB32);
    img.fill(Qt::white);
    const QImage blank = img;
    {
        QPainter p(&img);
        vertical_gradient(p, QRect(2, 3, 5, 0), clRed, clBlack, 0.2);  // no rows
        vertical_gradient(p, QRect(2, 3, 5, -2), clRed, clBlack, 0.2); // negative height
    }
    QCOMPARE(img, blank);
    {
        QPainter p(&img);
        vertical_gradient(p, QRect(2, 3, 5, 4), clRed, clBlack, 1.0);
    }
    const auto rows = gradient_rows(clRed, clBlack, 4, 1.0);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool inside = x >= 2 && x < 7 && y >= 3 && y < 7;
            QCOMPARE(px(img, x, y), inside ? rows[std::size_t(y - 3)] : clWhite);
        }
}

// shadedFace shades with step 0.1 without a border thickness and with 0.2 for any thickness;
// lastRed is the 28th row of those gradients, 230 and 205 as in gradientRows.
void TestButtonGroup::shadedFace_data() {
    QTest::addColumn<int>("thickness");
    QTest::addColumn<int>("lastRed");
    QTest::newRow("no thickness, step 0.1") << 0 << 230;
    QTest::newRow("thickness 1, step 0.2") << 1 << 205;
}

// A 60 x 30 button has 28 face rows, y 1..28, one per gradient row. With thickness 1 the shadow
// line covers row 27 (28 - 1), so that row is skipped, while the first and last rows are still
// checked.
void TestButtonGroup::shadedFace() {
    QFETCH(int, thickness);
    QFETCH(int, lastRed);
    auto g = make_group(60, 30, 60, 30, 1);
    g->setButtonBorder(true);
    g->setThicknessBorder(thickness);
    g->setRegularButtonColor(clRed);
    g->setBorderShadowButtonColor(clBlack);
    g->setBorderButtonColor(clNone); // keeps the last face row free of the bottom line
    const QImage img = shot(*g);
    const auto rows = gradient_rows(clRed, clBlack, 28, thickness > 0 ? 0.2 : 0.1);
    for (int y = 1; y <= 28; ++y)
        if (thickness == 0 || y != 27) // row 27 carries the shadow line
            QCOMPARE(px(img, 10, y), rows[std::size_t(y - 1)]);
    QCOMPARE(px(img, 10, 1), clRed);
    QCOMPARE(px(img, 10, 28), TColor(lastRed));
}

// A button two pixels high or less has no face row left inside its rim; three pixels leave exactly
// one.
void TestButtonGroup::rowlessButtonIsNotShaded_data() {
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("shaded");
    QTest::newRow("1 pixel") << 1 << false;
    QTest::newRow("2 pixels") << 2 << false;
    QTest::newRow("3 pixels: one row") << 3 << true;
}

// Face and shadow are the same colour and the border is clNone, so any pixel of the face colour
// can only come from shading; the lime background fills the rest.
void TestButtonGroup::rowlessButtonIsNotShaded() {
    QFETCH(int, height);
    QFETCH(bool, shaded);
    const TColor face = 0x123456;
    auto g = make_group(100, 20, 40, height, 2);
    g->setButtonBorder(true);
    g->setRegularButtonColor(face);
    g->setBorderShadowButtonColor(face); // every shaded row in the face colour
    g->setBorderButtonColor(clNone);     // the top line would cover a single row
    g->setBGColor(clLime);
    const QImage img = shot(*g);
    QCOMPARE(count_colour(img, img.rect(), face) > 0, shaded);
}

// The caption takes the dark colour when the face's channels sum to less than 250. 0x535353 (83 +
// 83 + 83 = 249) and black are dark, while 0x535354 (250) and red (255) keep the font colour. In
// the last row dark equals the white font colour, so only white pixels can appear.
void TestButtonGroup::captionColour_data() {
    QTest::addColumn<TColor>("face");
    QTest::addColumn<TColor>("dark");
    QTest::addColumn<bool>("expectDark");
    QTest::newRow("red face, sum 255") << clRed << clLime << false;
    QTest::newRow("sum 128") << TColor(0x000080) << clLime << true;
    QTest::newRow("black") << clBlack << clLime << true;
    QTest::newRow("sum 250 over three channels") << TColor(0x535354) << clLime << false;
    QTest::newRow("sum 249 over three channels") << TColor(0x535353) << clLime << true;
    QTest::newRow("dark equals the font colour") << clBlack << clWhite << false;
}

// Counts only inside the one-pixel rim; wide letters give well over 20 pixels of the expected
// colour, and the other colour must not appear at all.
void TestButtonGroup::captionColour() {
    QFETCH(TColor, face);
    QFETCH(TColor, dark);
    QFETCH(bool, expectDark);
    auto g = make_group(60, 30, 60, 30, 0);
    g->addItem(QStringLiteral("WWWW"));
    g->setFontColor(clWhite);
    g->setDarkButtonColor(dark);
    g->setRegularButtonColor(face);
    const QImage img = shot(*g);
    const QRect r(1, 1, 58, 28);
    // With dark set to white the two colours cannot be told apart, so dark pixels are not counted.
    const int darkPixels = dark == clWhite ? 0 : count_colour(img, r, dark);
    const int fontPixels = count_colour(img, r, clWhite);
    if (expectDark) {
        QVERIFY(darkPixels > 20);
        QCOMPARE(fontPixels, 0);
    } else {
        QVERIFY(fontPixels > 20);
        QCOMPARE(darkPixels, 0);
    }
}

void TestButtonGroup::captionIsTrimmed() {
    // Blanks and control characters around the caption change nothing, in every layout.
    for (int layout = 0; layout < 3; ++layout) {
        auto g = make_group(80, 40, 80, 40, 0);
        g->addItem(QStringLiteral(" \t  WW \r\n"));
        g->addItem(QStringLiteral("WW"));
        g->setMultiLine(layout == 1);
        g->setRotateDegrees(layout == 2 ? 270 : 0);
        g->setButtonCentered(true);
        g->setButtonVerticalCentered(true);
        g->setFontColor(clYellow);
        g->setRegularButtonColor(clBlack);
        g->setDarkButtonColor(clYellow);
        // With the caption centred both ways, any blank or control character kept from the padding
        // would shift the text, so the two pictures would differ.
        const QImage padded = shot(*g);
        g->setCaption(0, QStringLiteral("WW"));
        QCOMPARE(shot(*g), padded);
    }
}

// The face is chosen in this order: hot, then selected, then RegularButtonColor2 when the caption
// contains the WhenContainedColor2 text, then the item's own button_color entry, then
// RegularButtonColor. An empty text never counts as contained, and matching is case-sensitive. An
// own clNone or a missing entry falls back to the regular colour, and an entry added by resize
// without a value shows as clBlack.
void TestButtonGroup::faceColour_data() {
    QTest::addColumn<bool>("hot");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("contained");
    QTest::addColumn<int>("entries"); // 0: empty array, 1: own colour written, 2: grown but not written
    QTest::addColumn<TColor>("own");
    QTest::addColumn<TColor>("expected");
    const TColor regular = 0x202020, regular2 = 0x404040, selected = 0x606060, hot = 0xEFD3C6, own = 0xA0A0A0;
    QTest::newRow("hot over selected and own") << true << true << "Desk" << 1 << own << hot;
    QTest::newRow("selected over contained and own") << false << true << "Desk" << 1 << own << selected;
    QTest::newRow("contained over own") << false << false << "Desk" << 1 << own << regular2;
    QTest::newRow("empty contained text") << false << false << "" << 1 << own << own;
    QTest::newRow("contained is case-sensitive") << false << false << "desk" << 1 << own << own;
    QTest::newRow("own colour") << false << false << "Till" << 1 << own << own;
    QTest::newRow("own clNone") << false << false << "" << 1 << clNone << regular;
    QTest::newRow("array shorter than the items") << false << false << "" << 0 << own << regular;
    QTest::newRow("entry never written") << false << false << "" << 2 << own << clBlack;
}

// Buttons are 60 pixels wide, so x 30 hovers the first and x 150 lies past the second, hovering
// none; (50, 25) samples the first button's face and (110, 25) the second's.
void TestButtonGroup::faceColour() {
    QFETCH(bool, hot);
    QFETCH(bool, selected);
    QFETCH(QString, contained);
    QFETCH(int, entries);
    QFETCH(TColor, own);
    QFETCH(TColor, expected);
    auto g = make_group(180, 30, 60, 30, 0);
    g->addItem(QStringLiteral(" Desk 1 "));
    g->addItem(QStringLiteral("x"));
    g->setRegularButtonColor(0x202020);
    g->setRegularButtonColor2(0x404040);
    g->setSelectedButtonColor(0x606060);
    g->setHotButtonColor(0xEFD3C6);
    g->setWhenContainedColor2(contained);
    // One entry gives only the first item an own colour.
    if (entries == 1) g->button_color = {own};
    // resize adds one entry without writing a colour into it.
    if (entries == 2) g->button_color.resize(1);
    if (selected) g->setItemIndex(0);
    const QPoint at = hot ? QPoint(30, 15) : QPoint(150, 15);
    QTest::mouseMove(g->viewport(), at + QPoint(1, 1)); // a move to the last position sends nothing
    QTest::mouseMove(g->viewport(), at);
    QCOMPARE(g->hotIndex(), hot ? 0 : -1);
    const QImage img = shot(*g);
    QCOMPARE(px(img, 50, 25), expected);
    // The first button's own colour is its own only.
    QCOMPARE(px(img, 110, 25), TColor(0x202020));
    // Writing button_color changes no property: RegularButtonColor still reads back unchanged.
    QCOMPARE(g->RegularButtonColor(), TColor(0x202020));
}

// System colours set as the regular or selected face are stored as the palette's Button and
// Highlight colours, so the getters return the resolved values; the border colour alone keeps
// clBtnFace itself.
void TestButtonGroup::systemColoursAreReplaced() {
    auto g = make_group(60, 30, 60, 30, 1);
    g->setRegularButtonColor(clBtnFace);
    g->setSelectedButtonColor(clHighlight);
    g->setBorderButtonColor(clBtnFace);
    const QImage img = shot(*g);
    const TColor face = from_qcolor(QGuiApplication::palette().color(QPalette::Button));
    const TColor highlight = from_qcolor(QGuiApplication::palette().color(QPalette::Highlight));
    QCOMPARE(g->RegularButtonColor(), face);
    QCOMPARE(g->SelectedButtonColor(), highlight);
    QCOMPARE(g->BorderButtonColor(), clBtnFace); // used as it stands
    QCOMPARE(px(img, 30, 15), face);
}

// With clNone as the face the buttons are not filled, and each caption is still drawn over
// whatever lies beneath.
void TestButtonGroup::noneFaceIsNotFilled() {
    auto g = make_group(120, 30, 60, 30, 0);
    g->addItem(QStringLiteral("WW"));
    g->addItem(QStringLiteral("WW"));
    g->setRegularButtonColor(clNone);
    g->setBGColor(clLime);
    g->setFontColor(clYellow);
    g->setDarkButtonColor(clYellow);
    const QImage img = shot(*g);
    // The first button shows the control's own background, the second the fill of the first.
    QCOMPARE(px(img, 50, 25), base_colour());
    QCOMPARE(px(img, 110, 25), clLime);
    QVERIFY(count_colour(img, QRect(1, 1, 58, 28), clYellow) > 10);
    QVERIFY(count_colour(img, QRect(61, 1, 58, 28), clYellow) > 10);
}

void TestButtonGroup::borderLines() {
    const TColor border = 0x0000FF;
    {
        // Without a background colour nothing covers the lines: they run to the client's edges.
        auto g = make_group(200, 100, 40, 30, 1);
        g->setButtonBorder(true);
        g->setBorderButtonColor(border);
        g->setRegularButtonColor(clWhite);
        g->setBorderShadowButtonColor(clWhite);
        g->setBGColor(clNone);
        const QImage img = shot(*g);
        QCOMPARE(px(img, 1, 1), border);
        QCOMPARE(px(img, 199, 1), border);
        QCOMPARE(px(img, 1, 99), border);
        QVERIFY(px(img, 0, 1) != border);
        QVERIFY(px(img, 1, 0) != border);
        // Bottom and right lines end one pixel short of ButtonWidth - 2 and ButtonHeight - 2.
        QCOMPARE(px(img, 37, 28), border);
        QCOMPARE(px(img, 38, 28), border);
        QVERIFY(px(img, 39, 28) != border);
        QCOMPARE(px(img, 38, 2), border);
        QVERIFY(px(img, 38, 29) != border);
        QCOMPARE(px(img, 20, 15), clWhite);
    }
    {
        // Six 40 x 30 buttons in 120 pixels make two rows of three. Top and left lines belong only
        // to the first row and the first column, so the second row's top edge (y 31) and the
        // second column's left edge (x 41) show the white face.
        auto g = make_group(120, 60, 40, 30, 6);
        g->setButtonBorder(true);
        g->setBorderButtonColor(border);
        g->setRegularButtonColor(clWhite);
        g->setBorderShadowButtonColor(clWhite);
        g->setBGColor(clLime);
        const QImage img = shot(*g);
        QCOMPARE(px(img, 10, 1), border); // first row: top line
        QCOMPARE(px(img, 50, 1), border);
        QCOMPARE(px(img, 1, 10), border); // first column: left line
        QCOMPARE(px(img, 1, 45), border);
        QCOMPARE(px(img, 50, 31), clWhite); // second row, second column: neither
        QCOMPARE(px(img, 41, 45), clWhite);
        QCOMPARE(px(img, 10, 31), clWhite);
        QCOMPARE(px(img, 41, 10), clWhite);
    }
}

// Thickness 2 gives shadow lines for k = 1 and 2 inside the bottom line at y 28 and the right line
// at x 38. k = 1 runs at y 27 from x 2 to 36 and at x 37 from y 2 to 26. k = 2 runs at y 26 from x
// 3 to 35 and at x 36 from y 3 to 25.
void TestButtonGroup::shadowLines() {
    const TColor shadow = 0xFF0000;
    auto g = make_group(100, 60, 40, 30, 1);
    g->setButtonBorder(true);
    g->setThicknessBorder(2);
    g->setBorderButtonColor(clRed);
    g->setBorderShadowButtonColor(shadow);
    g->setRegularButtonColor(clWhite);
    const QImage img = shot(*g);
    for (int k = 1; k <= 2; ++k) {
        const int y = 28 - k, x = 38 - k; // inside the bottom line y 28 and the right line x 38
        QCOMPARE(px(img, 1 + k, y), shadow);
        QCOMPARE(px(img, 38 - k - 1, y), shadow);
        QVERIFY(px(img, k, y) != shadow);
        QCOMPARE(px(img, x, 1 + k), shadow);
        QCOMPARE(px(img, x, 28 - k - 1), shadow);
        QVERIFY(px(img, x, k) != shadow);
        QCOMPARE(px(img, 38, y), clRed); // each stops short of the border lines
        QCOMPARE(px(img, x, 28), clRed);
    }
    // Thickness 2 means exactly two lines: y 25 and x 35 carry no shadow colour.
    QVERIFY(px(img, 20, 25) != shadow); // no third line
    QVERIFY(px(img, 35, 15) != shadow);
    QCOMPARE(px(img, 20, 28), clRed);
    QCOMPARE(px(img, 38, 15), clRed);
}

// Four 60 x 30 buttons in 200 pixels make a row of three and a row of one. The background fills
// the strip right of x 179, the rest of the short row, everything below, and each button's rim; x
// 59 and y 29 lie outside a face covering x 1..58 and y 1..28.
void TestButtonGroup::backgroundAroundButtons() {
    auto g = make_group(200, 100, 60, 30, 4);
    g->setRegularButtonColor(clRed);
    g->setBGColor(clLime);
    const QImage img = shot(*g);
    QCOMPARE(px(img, 30, 15), clRed);
    QCOMPARE(px(img, 150, 15), clRed);
    QCOMPARE(px(img, 30, 45), clRed);
    QCOMPARE(px(img, 185, 10), clLime); // right of the widest row
    QCOMPARE(px(img, 100, 45), clLime); // right of the short last row
    QCOMPARE(px(img, 10, 80), clLime);  // below the buttons
    QCOMPARE(px(img, 199, 99), clLime);
    QCOMPARE(px(img, 59, 10), clLime); // rims of inner buttons
    QCOMPARE(px(img, 30, 29), clLime);
}

// The picture file is named by the item's image index followed by ".bmp" in the image folder, -1
// included, and is found whether or not the folder ends in "/"; index 4 has no file, and that is
// not reported.
void TestButtonGroup::picture_data() {
    QTest::addColumn<bool>("trailingSlash");
    QTest::addColumn<int>("imageIndex");
    QTest::addColumn<bool>("present");
    QTest::newRow("3.bmp") << false << 3 << true;
    QTest::newRow("folder ending in a slash") << true << 3 << true;
    QTest::newRow("default image index") << false << -1 << true;
    QTest::newRow("missing file") << false << 4 << false;
}

void TestButtonGroup::picture() {
    QFETCH(bool, trailingSlash);
    QFETCH(int, imageIndex);
    QFETCH(bool, present);
    QTemporaryDir dir;
    QImage pic(20, 10, QImage::Format_RGB32);
    pic.fill(QColor(0, 255, 0));
    QVERIFY(pic.save(dir.filePath(QStringLiteral("3.bmp")), "BMP"));
    QVERIFY(pic.save(dir.filePath(QStringLiteral("-1.bmp")), "BMP"));

    SinkGuard sink;
    auto g = make_group(80, 30, 40, 30, 0);
    g->addItem(QStringLiteral("WWWW"), imageIndex);
    g->setFontColor(clYellow);
    g->setRegularButtonColor(clRed);
    // Own colour 0xFF0000 differs from the regular clRed (0x0000FF), so the bands around the
    // picture show that the letterbox is filled with the item's own colour.
    g->button_color = {0xFF0000};
    g->setImagefolder(dir.path() + (trailingSlash ? "/" : ""));
    const QImage img = shot(*g);
    QVERIFY(sink.messages.isEmpty());
    if (present) {
        // 20 x 10 letterboxed into 40 x 30 on the own colour, then stretched onto the face.
        QCOMPARE(px(img, 20, 15), clLime);
        QCOMPARE(px(img, 20, 2), TColor(0xFF0000));
        QCOMPARE(px(img, 20, 27), TColor(0xFF0000));
        QCOMPARE(count_colour(img, QRect(1, 1, 38, 28), clYellow), 0); // caption covered
    } else {
        QCOMPARE(px(img, 20, 25), TColor(0xFF0000));
        QVERIFY(count_colour(img, QRect(1, 1, 38, 28), clYellow) > 10);
    }
}

// A picture that fails to load is reported once, with its path. The same failure on later paints
// is not repeated. Once the file has loaded successfully, a new failure is reported again.
void TestButtonGroup::unreadablePictureIsReported() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("3.bmp"));
    QFile bad(path);
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture at all");
    bad.close();

    SinkGuard sink;
    auto g = make_group(80, 30, 40, 30, 0);
    g->addItem(QStringLiteral("A"), 3);
    g->setImagefolder(dir.path());
    shot(*g);
    QCOMPARE(sink.messages.size(), 1);
    QVERIFY(sink.messages[0].contains(path));
    shot(*g); // the same failure on the next paint is not reported again
    QCOMPARE(sink.messages.size(), 1);

    // A readable picture at the same path is used at the next paint without any new message.
    QImage pic(4, 4, QImage::Format_RGB32);
    pic.fill(Qt::green);
    QVERIFY(pic.save(path, "BMP"));
    const QImage img = shot(*g);
    QCOMPARE(px(img, 20, 15), clLime);
    QCOMPARE(sink.messages.size(), 1);

    // Reopens the same QFile, truncating the good picture so it fails to load again.
    QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bad.write("broken again");
    bad.close();
    shot(*g);
    QCOMPARE(sink.messages.size(), 2);
}

// A line ends after a CR or once it holds one character more than perLine (at least one), so
// "ABCDEFG" at 3 gives "ABCD" and "EFG". A line that ends full is followed by an empty one, which
// is why "ABCD" and the one-character cases end with "". An empty caption is one empty line.
void TestButtonGroup::wrapLines_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("perLine");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("A to G, 3 a line") << "ABCDEFG" << 3 << QStringList{"ABCD", "EFG"};
    QTest::newRow("CR as third character") << "AB\rCDEFG" << 3 << QStringList{"AB\r", "CDEF", "G"};
    QTest::newRow("CR breaks although more fits") << "AB\rC" << 10 << QStringList{"AB\r", "C"};
    QTest::newRow("full last line leaves an empty one") << "ABCD" << 3 << QStringList{"ABCD", ""};
    QTest::newRow("no room: one character a line") << "ABC" << 0 << QStringList{"A", "B", "C", ""};
    QTest::newRow("negative room") << "AB" << -2 << QStringList{"A", "B", ""};
    QTest::newRow("empty caption") << "" << 3 << QStringList{""};
}

void TestButtonGroup::wrapLines() {
    QFETCH(QString, caption);
    QFETCH(int, perLine);
    QFETCH(QStringList, lines);
    QCOMPARE(wrap_lines(caption, perLine), lines);
}

void TestButtonGroup::wrapPerLine_data() {
    QTest::addColumn<int>("usable");
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("expected");
    QTest::newRow("average width") << 30 << 7 << 70 << 3;
    QTest::newRow("rounded down") << 29 << 7 << 70 << 2;
    QTest::newRow("no width") << 30 << 0 << 0 << 0;
    QTest::newRow("button of three A widths plus thickness") << 0 << 7 << 70 << 0;
    QTest::newRow("narrower still") << -5 << 7 << 70 << -1;
}

void TestButtonGroup::wrapPerLine() {
    QFETCH(int, usable);
    QFETCH(int, chars);
    QFETCH(int, width);
    QFETCH(int, expected);
    QCOMPARE(wrap_per_line(usable, chars, width), expected);
}

// Centred rows agree with (height - lines * lineHeight) / 2: two 13-pixel lines in 30 give (30 -
// 26) / 2 = 2, and one gives (30 - 13) / 2 = 8. Seven characters at one a line are capped at the
// 30 / 13 = 2 lines that fit. A line height of 0 gives 30 / 2 = 15. A count of 0 or less, or no
// centring, starts at 0. INT_MAX characters a line is one line without overflow.
void TestButtonGroup::wrapStartY_data() {
    QTest::addColumn<bool>("centred");
    QTest::addColumn<int>("perLine");
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("lineHeight");
    QTest::addColumn<int>("expected");
    QTest::newRow("two 13-pixel lines in 30") << true << 4 << 7 << 30 << 13 << 2;
    QTest::newRow("one line") << true << 3 << 3 << 30 << 13 << 8;
    QTest::newRow("capped at the lines that fit") << true << 1 << 7 << 30 << 13 << 2;
    QTest::newRow("not centred") << false << 4 << 7 << 30 << 13 << 0;
    QTest::newRow("no per-line count") << true << 0 << 7 << 30 << 13 << 0;
    QTest::newRow("negative per-line count") << true << -1 << 7 << 30 << 13 << 0;
    QTest::newRow("zero line height") << true << 4 << 7 << 30 << 0 << 15;
    QTest::newRow("largest per-line count") << true << INT_MAX << 7 << 30 << 13 << 8;
}

void TestButtonGroup::wrapStartY() {
    QFETCH(bool, centred);
    QFETCH(int, perLine);
    QFETCH(int, chars);
    QFETCH(int, height);
    QFETCH(int, lineHeight);
    QFETCH(int, expected);
    QCOMPARE(wrap_start_y(centred, perLine, chars, height, lineHeight), expected);
}

// Works out perLine, the lines and the first line's top y0 the way the control must, from the same
// font: the 80-pixel width minus three 'A' advances, the caption's eight characters and its width.
// y0 adds 1 for the rim above the face.
void TestButtonGroup::wrappedCaptionIsDrawnOnItsLines() {
    auto g = make_group(80, 60, 80, 60, 0);
    const QString caption = QStringLiteral("WWWWWWWW");
    g->addItem(caption);
    g->setMultiLine(true);
    g->setButtonVerticalCentered(true);
    g->setFontColor(clYellow);
    g->setRegularButtonColor(clBlack);
    g->setDarkButtonColor(clYellow);
    const QFontMetrics fm(g->font());
    const int h = fm.height();
    const int perLine = wrap_per_line(80 - 3 * fm.horizontalAdvance(QChar('A')), int(caption.size()),
                                      fm.horizontalAdvance(caption));
    const QStringList lines = wrap_lines(caption, perLine);
    QVERIFY2(lines.size() >= 2, "the caption should need several lines");
    const int y0 = 1 + wrap_start_y(true, perLine, int(caption.size()), 60, h);
    const QImage img = shot(*g);
    // No caption pixel may lie above the first line.
    QCOMPARE(count_colour(img, QRect(1, 1, 78, y0 - 1), clYellow), 0);
    // Each line band lying wholly above y 59 holds caption pixels exactly when its text is not
    // empty; bands reaching past that are not checked.
    for (int i = 0; i < lines.size(); ++i) {
        const int top = y0 + i * h;
        if (top + h > 59) break;
        const int pixels = count_colour(img, QRect(1, top, 78, h), clYellow);
        QVERIFY2(lines[i].isEmpty() ? pixels == 0 : pixels > 0, qPrintable(QString("line %1").arg(i)));
    }
}

// Rotated by 270 degrees the caption runs downward from the middle: x0 is 1 + 60 / 2 = 31, and
// with, for instance, a 13-pixel line height y0 = 1 + 100 / 13 = 8. Every caption pixel must lie
// within a line height left of x0 and not above y0 - 1.
void TestButtonGroup::rotatedCaption() {
    auto g = make_group(60, 100, 60, 100, 0);
    g->addItem(QStringLiteral("WWW"));
    g->setRotateDegrees(270);
    g->setMultiLine(true); // plays no part when rotated
    g->setFontColor(clYellow);
    g->setRegularButtonColor(clBlack);
    g->setDarkButtonColor(clYellow);
    const int h = QFontMetrics(g->font()).height();
    const int x0 = 1 + 60 / 2, y0 = 1 + 100 / h;
    const QImage img = shot(*g);
    int pixels = 0, lowest = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (px(img, x, y) == clYellow) {
                ++pixels;
                lowest = std::max(lowest, y);
                QVERIFY2(x >= x0 - h - 1 && x <= x0 + 1 && y >= y0 - 1,
                         qPrintable(QString("%1,%2").arg(x).arg(y)));
            }
    QVERIFY(pixels > 10);
    QVERIFY(lowest > y0 + h); // runs downward
}

// The rows cover sizes the layout must survive: buttons without area, buttons of one or two
// pixels, widths under the margins, border thicknesses from INT_MIN to a billion, and rotated text
// in a button one pixel high.
void TestButtonGroup::degenerateSizes_data() {
    QTest::addColumn<int>("bw");
    QTest::addColumn<int>("bh");
    QTest::addColumn<int>("thickness");
    QTest::addColumn<int>("rotate");
    QTest::addColumn<bool>("multiLine");
    QTest::newRow("zero size") << 0 << 0 << 0 << 0 << false;
    QTest::newRow("negative width") << -5 << 30 << 1 << 0 << true;
    QTest::newRow("negative height") << 40 << -5 << 1 << 0 << true;
    QTest::newRow("one pixel") << 1 << 1 << 5 << 0 << true;
    QTest::newRow("two pixels, huge thickness") << 2 << 2 << 1000000000 << 0 << true;
    QTest::newRow("negative thickness") << 40 << 30 << -3 << 0 << true;
    QTest::newRow("most negative thickness") << 40 << 30 << INT_MIN << 0 << true;
    QTest::newRow("rotated in a flat button") << 40 << 1 << 0 << 270 << false;
    QTest::newRow("narrower than the margins") << 3 << 30 << 2 << 0 << true;
}

// Twenty items give many rows even for tiny buttons. Painting must report nothing. When the
// buttons have no area nothing is painted at all, not even the lime background, and no point maps
// to a button.
void TestButtonGroup::degenerateSizes() {
    QFETCH(int, bw);
    QFETCH(int, bh);
    QFETCH(int, thickness);
    QFETCH(int, rotate);
    QFETCH(bool, multiLine);
    SinkGuard sink;
    auto g = make_group(100, 60, bw, bh, 0);
    for (int i = 0; i < 20; ++i) g->addItem(QStringLiteral("Desk %1").arg(i));
    g->setButtonBorder(true);
    g->setThicknessBorder(thickness);
    g->setRotateDegrees(rotate);
    g->setMultiLine(multiLine);
    g->setBGColor(clLime);
    g->setButtonVerticalCentered(true);
    g->setButtonCentered(true);
    const QImage img = shot(*g);
    QVERIFY(sink.messages.isEmpty());
    if (bw <= 0 || bh <= 0) {
        QCOMPARE(count_colour(img, img.rect(), base_colour()), img.width() * img.height());
        QCOMPARE(g->indexAt(QPoint(0, 0)), -1);
    }
}

// Each row pairs a setter and a getter with a value unlike the control's start: colours 0x123456,
// flags true, numbers -7 and texts "Abc". Setting the start value again must not repaint. The new
// value must be stored and repaint. Setting it a second time must not repaint.
void TestButtonGroup::settersRepaintOnlyOnChange() {
    auto g = make_group(120, 60, 40, 30, 3);
    PaintCounter counter;
    g->viewport()->installEventFilter(&counter);
    struct Setter {
        const char* name;
        std::function<void(bool changed)> set;
        std::function<bool()> holdsNew;
    };
    TvekButtonGroup& b = *g;
    // set(false) writes 0 and set(true) writes 0x123456, and holdsNew checks the getter against
    // 0x123456; the flag, number and text builders follow the same pattern.
    auto colour = [&b](const char* name, void (TvekButtonGroup::*set)(TColor),
                       TColor (TvekButtonGroup::*get)() const) {
        return Setter{name, [&b, set](bool c) { (b.*set)(c ? 0x123456 : 0); },
                      [&b, get] { return (b.*get)() == 0x123456; }};
    };
    auto flag = [&b](const char* name, void (TvekButtonGroup::*set)(bool),
                     bool (TvekButtonGroup::*get)() const) {
        return Setter{name, [&b, set](bool c) { (b.*set)(c); }, [&b, get] { return (b.*get)(); }};
    };
    auto number = [&b](const char* name, void (TvekButtonGroup::*set)(int),
                       int (TvekButtonGroup::*get)() const) {
        return Setter{name, [&b, set](bool c) { (b.*set)(c ? -7 : 0); },
                      [&b, get] { return (b.*get)() == -7; }};
    };
    auto text = [&b](const char* name, void (TvekButtonGroup::*set)(const QString&),
                     const QString& (TvekButtonGroup::*get)() const) {
        return Setter{name, [&b, set](bool c) { (b.*set)(c ? QStringLiteral("Abc") : QString()); },
                      [&b, get] { return (b.*get)() == QStringLiteral("Abc"); }};
    };
    using G = TvekButtonGroup;
    const std::vector<Setter> setters = {
        colour("BGColor", &G::setBGColor, &G::BGColor),
        colour("DarkButtonColor", &G::setDarkButtonColor, &G::DarkButtonColor),
        colour("HotButtonColor", &G::setHotButtonColor, &G::HotButtonColor),
        colour("RegularButtonColor", &G::setRegularButtonColor, &G::RegularButtonColor),
        colour("RegularButtonColor2", &G::setRegularButtonColor2, &G::RegularButtonColor2),
        colour("BorderButtonColor", &G::setBorderButtonColor, &G::BorderButtonColor),
        colour("BorderShadowButtonColor", &G::setBorderShadowButtonColor, &G::BorderShadowButtonColor),
        colour("SelectedButtonColor", &G::setSelectedButtonColor, &G::SelectedButtonColor),
        flag("MultiLine", &G::setMultiLine, &G::MultiLine),
        flag("ButtonBorder", &G::setButtonBorder, &G::ButtonBorder),
        flag("ButtonCentered", &G::setButtonCentered, &G::ButtonCentered),
        flag("ButtonVerticalCentered", &G::setButtonVerticalCentered, &G::ButtonVerticalCentered),
        flag("ShowScrollBar", &G::setShowScrollBar, &G::ShowScrollBar),
        number("ThicknessBorder", &G::setThicknessBorder, &G::ThicknessBorder),
        number("RotateDegrees", &G::setRotateDegrees, &G::RotateDegrees),
        text("Imagefolder", &G::setImagefolder, &G::Imagefolder),
        text("WhenContainedColor2", &G::setWhenContainedColor2, &G::WhenContainedColor2),
    };
    // A new control starts with every value 0, off or empty.
    for (const Setter& s : setters) QVERIFY2(!s.holdsNew(), s.name);
    for (const Setter& s : setters) {
        // Flushes paints still pending from the previous setter before the counter is zeroed.
        QCoreApplication::processEvents();
        counter.paints = 0;
        s.set(false);
        QCoreApplication::processEvents();
        QVERIFY2(counter.paints == 0, s.name);
        s.set(true);
        QVERIFY2(s.holdsNew(), s.name);
        QCoreApplication::processEvents();
        QVERIFY2(counter.paints > 0, s.name);
        counter.paints = 0;
        s.set(true);
        QCoreApplication::processEvents();
        QVERIFY2(counter.paints == 0, s.name);
    }
    QCOMPARE(g->WhenContainedColor2(), QStringLiteral("Abc"));
    // A change of case alone counts as a change, and the new text is stored.
    g->setWhenContainedColor2(QStringLiteral("abc")); // texts compare case-sensitively
    QCOMPARE(g->WhenContainedColor2(), QStringLiteral("abc"));
}

// Direct writes to button_color are not watched, and redraw asks for one paint. Inside nested
// beginUpdate and endUpdate calls, the changes, the added item and even redraw are held until the
// outermost endUpdate, which paints once. The inner endUpdate paints nothing, yet the caption and
// item changes are already applied.
void TestButtonGroup::batchRepaintsOnce() {
    auto g = make_group(120, 60, 40, 30, 3);
    PaintCounter counter;
    g->viewport()->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.paints = 0;

    g->button_color = {clRed, clLime, clYellow};
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0); // writing colours does not repaint
    g->redraw();
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 1);

    counter.paints = 0;
    g->beginUpdate();
    g->setRegularButtonColor(clRed);
    g->beginUpdate();
    g->setCaption(1, QStringLiteral("B"));
    g->addItem(QStringLiteral("D"));
    g->endUpdate();
    g->setButtonBorder(true);
    g->redraw();
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    g->endUpdate();
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 1);
    QCOMPARE(g->count(), 4);
    QCOMPARE(g->item(1).caption, QStringLiteral("B"));
}

// Nine 50 x 30 buttons in a 100 x 60 viewport form five rows of two, with two rows visible. (75,
// 45) is row 1, column 1, index 3. The scroll bar counts rows, so its maximum is 5 - 2 = 3.
// Scrolled to 3, (25, 15) is row 3, column 0, index 6, and (75, 45) would be index 9, which does
// not exist.
void TestButtonGroup::clicksSelectionAndScrolling() {
    auto g = make_group(100, 60, 50, 30, 9);
    QSignalSpy spy(g.get(), &TvekButtonGroup::clicked);
    QCOMPARE(g->itemIndex(), -1);
    QVERIFY(!g->verticalScrollBar()->isVisible());

    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(75, 45));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 3);
    QCOMPARE(g->itemIndex(), 3);

    // Five rows of two, two visible: the top row scrolls from 0 to 3.
    QCOMPARE(g->verticalScrollBar()->maximum(), 3);
    g->verticalScrollBar()->setValue(3);
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(25, 15));
    QCOMPARE(spy.size(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 6);
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(75, 45)); // no tenth button
    QCOMPARE(spy.size(), 2);
    QCOMPARE(g->itemIndex(), 6);

    g->setEnabled(false);
    // QTest prints these warnings when the disabled viewport leaves press and release unaccepted;
    // they are declared here as expected output.
    QTest::ignoreMessage(QtWarningMsg, "Mouse event \"MousePress\" not accepted by receiving widget");
    QTest::ignoreMessage(QtWarningMsg, "Mouse event \"MouseRelease\" not accepted by receiving widget");
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(25, 15));
    QCOMPARE(spy.size(), 2);
    g->setEnabled(true);

    // The scroll bar stays hidden while the rows overflow, until ShowScrollBar asks for it;
    // setting its value scrolls either way.
    g->setShowScrollBar(true);
    QCoreApplication::processEvents();
    QVERIFY(g->verticalScrollBar()->isVisible());
    g->setShowScrollBar(false);
    QCoreApplication::processEvents();
    QVERIFY(!g->verticalScrollBar()->isVisible());

    // Clearing resets the selection and the scroll range along with the items.
    g->clearItems();
    QCOMPARE(g->count(), 0);
    QCOMPARE(g->itemIndex(), -1);
    QCOMPARE(g->verticalScrollBar()->maximum(), 0);
}

// Hovering the second button (x 75) makes it hot and paints its face in the hot colour. A Leave
// event, or disabling the control, clears the hot index and brings back the regular colour.
void TestButtonGroup::hotTracking() {
    auto g = make_group(100, 30, 50, 30, 2);
    g->setRegularButtonColor(clRed);
    g->setHotButtonColor(clLime);
    QTest::mouseMove(g->viewport(), QPoint(75, 15));
    QCOMPARE(g->hotIndex(), 1);
    QCOMPARE(px(shot(*g), 90, 25), clLime);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(g->viewport(), &leave);
    QCOMPARE(g->hotIndex(), -1);
    QCOMPARE(px(shot(*g), 90, 25), clRed);
    QTest::mouseMove(g->viewport(), QPoint(25, 15));
    QCOMPARE(g->hotIndex(), 0);
    g->setEnabled(false); // a disabled row shows no hot button
    QCOMPARE(g->hotIndex(), -1);
    QCOMPARE(px(shot(*g), 40, 25), clRed);
}

// A button's own hint wins, and a button without one shows the control's tool tip; setHint changes
// both the stored item and the tip shown.
void TestButtonGroup::hints() {
    auto g = make_group(100, 30, 50, 30, 0);
    g->addItem(QStringLiteral("A"), -1, QStringLiteral("http://10.0.0.5/status.xml"));
    g->addItem(QStringLiteral("B"));
    g->setToolTip(QStringLiteral("Open camera"));
    // Sends a tool-tip help event at pos and returns the text of the tip it leads to.
    auto hintAt = [&g](QPoint pos) {
        QHelpEvent help(QEvent::ToolTip, pos, g->viewport()->mapToGlobal(pos));
        QCoreApplication::sendEvent(g->viewport(), &help);
        return QToolTip::text();
    };
    QCOMPARE(hintAt(QPoint(10, 10)), QStringLiteral("http://10.0.0.5/status.xml"));
    QCOMPARE(hintAt(QPoint(60, 10)), QStringLiteral("Open camera")); // no hint of its own: the row's
    g->setHint(1, QStringLiteral("Desk B"));
    QCOMPARE(g->item(1).hint, QStringLiteral("Desk B"));
    QCOMPARE(hintAt(QPoint(60, 10)), QStringLiteral("Desk B"));
}

// run_reporting returns true when the call throws nothing, and false for a FileError or any
// std::exception; each message reaches the sink once, in order, with the FileError text unchanged.
void TestButtonGroup::runReporting() {
    SinkGuard sink;
    QVERIFY(run_reporting([] {}));
    QVERIFY(!run_reporting([] { throw FileError(QStringLiteral("Cannot open x")); }));
    QVERIFY(!run_reporting([] { throw std::runtime_error("boom"); }));
    QCOMPARE(sink.messages, (QStringList{QStringLiteral("Cannot open x"), QStringLiteral("boom")}));
}

QTEST_MAIN(TestButtonGroup)
#include "test_buttongroup.moc"
