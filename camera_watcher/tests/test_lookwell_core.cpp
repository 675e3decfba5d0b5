// Frame splitter, JPEG decoding, area file and comparison arithmetic of the camera watcher.
#include "analysis.h"
#include "area_file.h"
#include "errors.h"
#include "jpeg_decode.h"
#include "jpeg_splitter.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>
#include <cmath>
#include <stdexcept>

namespace {

// Encodes the image as JPEG in memory through a QBuffer. Every caller uses the default quality 85
// except decodesIntoRgb32, which changes it to get different bytes for a picture of the same size.
QByteArray encode(const QImage& img, int quality = 85) {
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "JPEG", quality);
    return out;
}

// Fills one colour, then draws a dark line on every eighth row (y = 0, 8, 16, …, so 6 lines at 64
// × 48). The lines give the JPEG real content, and the colour argument makes each picture's bytes
// different so they can be told apart in comparisons.
QByteArray picture(QRgb colour, int w = 64, int h = 48) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, 0xFF202020);
    return encode(img);
}

// Records a copy of every picture the splitter reports. The bytes are copied inside the callback,
// so the list does not depend on the splitter's buffer once the call has returned.
struct Collector {
    TIEJpegAcquireStream s;
    QList<QByteArray> pictures;
    Collector() {
        s.onPicture = [this](const std::uint8_t* d, std::size_t n) {
            pictures.append(QByteArray(reinterpret_cast<const char*>(d), qsizetype(n)));
        };
    }
    // An empty QByteArray passes a length of zero; smallWritesAndStartInside relies on that being
    // accepted.
    void write(const QByteArray& b) { s.Write(b.constData(), std::int32_t(b.size())); }
};

// Wraps one JPEG in a multipart frame with a boundary and headers, the way an MJPEG HTTP stream
// carries it. The header text holds no FF byte, so only the JPEG's own FF D8 and FF D9 markers can
// start or end a picture.
QByteArray part(const QByteArray& jpeg) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) + "\r\n\r\n" +
           jpeg + "\r\n";
}

// An APP1 segment holding a thumbnail (itself a JPEG with its own FF D8 and FF D9) after the SOI.
QByteArray with_thumbnail(const QByteArray& jpeg, const QByteArray& thumb) {
    // The identifier is six bytes, two of them NUL; passing the length 6 keeps the NULs that a
    // plain C string would drop.
    QByteArray payload = QByteArray("Exif\0\0", 6) + thumb;
    // The segment length counts its own two length bytes but not the FF E1 marker. For example, a
    // 300-byte thumbnail gives a payload of 306 and a length of 308.
    const int len = int(payload.size()) + 2;
    QByteArray seg("\xFF\xE1", 2);
    // Writes the length big-endian, high byte first, as JPEG segment lengths are stored.
    seg.append(char(len >> 8)).append(char(len & 0xFF)).append(payload);
    // Inserts the segment straight after the two SOI bytes, so the thumbnail's FF D8 and FF D9 lie
    // inside the outer picture, ahead of its image data.
    return jpeg.left(2) + seg + jpeg.mid(2);
}

// Removes spaces so byte strings can be written in readable groups.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

class TestLookwellCore : public QObject {
    Q_OBJECT
private slots:
    void everySplitPointOfTwoPictures();
    void markerAcrossWrites_data();
    void markerAcrossWrites();
    void smallWritesAndStartInside();
    void endlessPictureIsCapped();
    void thumbnailDoesNotEndPicture();
    void readRaises();

    void decodesIntoRgb32();
    void decodeFailures_data();
    void decodeFailures();

    void roundDecimals_data();
    void roundDecimals();
    void similarityArithmetic();
    void exactAndSerialSumsDecideAlike();
    void cropFillsOutsideArea();

    void areaGoldenBytes();
    void areaDepth8Read();
    void areaGarbage_data();
    void areaGarbage();
    void areaFit_data();
    void areaFit();
    void polygonsUnite();
};

// Cuts the stream at every offset from 0 to its full length, empty first and second writes
// included, so every header byte and every marker pair gets split once. Each cut must give exactly
// the two original pictures, byte for byte.
void TestLookwellCore::everySplitPointOfTwoPictures() {
    const QByteArray p1 = picture(0xFFFF0000), p2 = picture(0xFF00FF00);
    const QByteArray stream = part(p1) + part(p2);
    for (int i = 0; i <= stream.size(); ++i) {
        Collector c;
        c.write(stream.left(i));
        c.write(stream.mid(i));
        QCOMPARE(c.pictures.size(), 2);
        QCOMPARE(c.pictures[0], p1);
        QCOMPARE(c.pictures[1], p2);
    }
    // Byte by byte.
    Collector c;
    // One byte per write is the extreme case: every FF arrives in a different write from the
    // marker byte that follows it.
    for (char ch : stream) c.write(QByteArray(1, ch));
    QCOMPARE(c.pictures, (QList<QByteArray>{p1, p2}));
}

// Each row is two writes and the number of complete pictures expected after both.
void TestLookwellCore::markerAcrossWrites_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<int>("pictures");
    QTest::newRow("FF | D9 completes") << hex("00 FF D8 11 22 FF") << hex("D9 33") << 1;
    QTest::newRow("FF | D8 starts") << hex("00 11 FF") << hex("D8 44 FF D9") << 1;
    // A fill FF before the FF that pairs with D9 must not hide the end marker.
    QTest::newRow("FF FF | D9") << hex("FF D8 01 FF FF") << hex("D9") << 1;
    // FF 00 is a stuffed data byte, so the D9 after it is plain data and the picture stays open.
    QTest::newRow("FF 00 D9 is data") << hex("FF D8 01 FF 00") << hex("D9") << 0;
    // An FF D9 with no picture open ends nothing. The trailing FF D8 opens a picture that never
    // ends, so the count stays 0.
    QTest::newRow("outside FF | D9 nothing") << hex("00 FF") << hex("D9 FF D8") << 0;
}

void TestLookwellCore::markerAcrossWrites() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, pictures);
    Collector c;
    c.write(first);
    c.write(second);
    QCOMPARE(int(c.pictures.size()), pictures);
    // Checks both ends of the picture: the leading 00 bytes before the SOI in the first row must
    // be left out.
    if (pictures) {
        QVERIFY(c.pictures[0].startsWith(hex("FF D8")));
        QVERIFY(c.pictures[0].endsWith(hex("FF D9")));
    }
}

// A lone FF must not open a picture until D8 arrives in a later write. A null pointer with length
// zero returns 0. The collected count includes the SOI: FF D8 AA is 3 bytes, and the next write
// adds 4 to make 7.
void TestLookwellCore::smallWritesAndStartInside() {
    Collector c;
    c.write(hex("FF"));
    QVERIFY(!c.s.inPicture());
    QCOMPARE(c.s.Write(nullptr, 0), 0);
    c.write(hex("D8"));
    QVERIFY(c.s.inPicture());
    c.write(QByteArray());
    c.write(hex("AA"));
    QCOMPARE(c.s.collected(), std::size_t(3));
    c.write(hex("FF D8 BB FF")); // a second SOI inside a picture has no meaning
    QCOMPARE(c.s.collected(), std::size_t(7));
    c.write(hex("D9 FF D8"));
    QCOMPARE(c.pictures.size(), 1);
    // The inner FF D8 stays in the picture as data. The FF D8 after the EOI opens a new picture
    // straight away, which is why inPicture is true again.
    QCOMPARE(c.pictures[0], hex("FF D8 AA FF D8 BB FF D9"));
    QVERIFY(c.s.inPicture());
    // Seek(0, 2) is expected to return 2, the same as the two SOI bytes collected for the new
    // picture. Write reports the whole length it was given.
    QCOMPARE(c.s.Seek(0, 2), 2);
    QCOMPARE(c.s.Write("x", 1), 1);
}

// Writes 17 MiB after an SOI with no EOI. Whatever cap applies below that amount must drop the
// picture, count one drop, leave the picture state and keep under 1 MiB buffered.
void TestLookwellCore::endlessPictureIsCapped() {
    Collector c;
    c.write(hex("FF D8"));
    const QByteArray chunk(1 << 20, '\x11');
    for (int i = 0; i < 17; ++i) c.write(chunk);
    QVERIFY(!c.s.inPicture());
    QCOMPARE(c.s.dropped(), std::uint64_t(1));
    QVERIFY(c.s.collected() < 1024 * 1024);
    // The next picture is found again.
    const QByteArray p = picture(0xFF0000FF);
    // The 0x11 bytes before the next part check that data after a drop is skipped until a fresh
    // SOI arrives.
    c.write(chunk + part(p));
    QCOMPARE(c.pictures, QList<QByteArray>{p});
}

// Splits at every seventh offset to keep the run short. The thumbnail's own EOI must not end the
// outer picture, so the first picture must equal all of full, thumbnail included.
void TestLookwellCore::thumbnailDoesNotEndPicture() {
    const QByteArray thumb = picture(0xFFFFFF00, 16, 16);
    const QByteArray full = with_thumbnail(picture(0xFF00FFFF, 80, 60), thumb);
    const QByteArray stream = part(full) + part(picture(0xFF000000));
    for (int i = 0; i <= stream.size(); i += 7) {
        Collector c;
        c.write(stream.left(i));
        c.write(stream.mid(i));
        QCOMPARE(c.pictures.size(), 2);
        QCOMPARE(c.pictures[0], full);
    }
    // Decoding full must give the 80 × 60 outer image, not the 16 × 16 thumbnail.
    QImage img;
    QVERIFY(decode_jpeg(full, img));
    QCOMPARE(img.size(), QSize(80, 60));
}

// The splitter only takes writes. Read must throw VekError with exactly this message; QFAIL is
// reached only if nothing was thrown.
void TestLookwellCore::readRaises() {
    TIEJpegAcquireStream s;
    char buf[4];
    try {
        s.Read(buf, 4);
        QFAIL("no error");
    } catch (const VekError& e) {
        QCOMPARE(e.message(), QStringLiteral("TIEJpegAcquireStream cannot read"));
    }
}

// The odd size 33 × 17 is not a multiple of JPEG block sizes, so partial edge blocks are covered.
// A tolerance of 5 per channel allows for JPEG loss at quality 95.
void TestLookwellCore::decodesIntoRgb32() {
    QImage src(33, 17, QImage::Format_RGB32);
    src.fill(QColor(200, 40, 90));
    QImage out;
    QVERIFY(decode_jpeg(encode(src, 95), out));
    QCOMPARE(out.format(), QImage::Format_RGB32);
    QCOMPARE(out.size(), QSize(33, 17));
    const QColor c = out.pixelColor(16, 8);
    QVERIFY(std::abs(c.red() - 200) < 6 && std::abs(c.green() - 40) < 6 && std::abs(c.blue() - 90) < 6);
    // RGB32 pixels must come back fully opaque.
    QCOMPARE(qAlpha(out.pixel(0, 0)), 255);
    // An unshared picture of the same size is decoded into in place.
    const uchar* bits = out.constBits();
    QVERIFY(decode_jpeg(encode(src, 50), out));
    QCOMPARE(out.constBits(), bits);
}

void TestLookwellCore::decodeFailures_data() {
    QTest::addColumn<QByteArray>("bytes");
    // A gradient gives real entropy-coded data, so cutting the file at half its length lands
    // inside compressed data and not in the headers.
    QImage img(160, 120, QImage::Format_RGB32);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) img.setPixel(x, y, qRgb(x, y, (x * y) & 0xFF));
    const QByteArray good = encode(img);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not jpeg") << QByteArray("hello world, not a picture");
    QTest::newRow("truncated") << good.left(good.size() / 2);
    // Dropping the last 40 bytes removes the EOI and the end of the scan.
    QTest::newRow("no EOI and cut") << good.left(good.size() - 40);
    QByteArray big = good;
    // After the FF C0 start-of-frame marker come two length bytes and one precision byte; then
    // height and width follow as 16-bit big-endian values at offsets 5–6 and 7–8.
    const int sof = int(big.indexOf(hex("FF C0")));
    QVERIFY(sof > 0);
    big[sof + 5] = char(0x23); // height 9000
    big[sof + 6] = char(0x28);
    big[sof + 7] = char(0x23); // width 9000
    big[sof + 8] = char(0x28);
    QTest::newRow("9000 x 9000 refused") << big;
}

void TestLookwellCore::decodeFailures() {
    QFETCH(QByteArray, bytes);
    QImage out;
    QString why;
    // Every failure must return false and also fill in a reason.
    QVERIFY(!decode_jpeg(bytes, out, &why));
    QVERIFY(!why.isEmpty());
}

void TestLookwellCore::roundDecimals_data() {
    QTest::addColumn<int>("digits");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expected");
    // Halves do not all go one way: 98.25 and 0.25 are expected to go down while 98.45 goes up.
    // The expected values follow how the function rounds the stored double, not round-half-up on
    // the decimal text.
    QTest::newRow("98.25") << 1 << 98.25 << 98.2;
    QTest::newRow("98.35") << 1 << 98.35 << 98.3;
    QTest::newRow("98.45") << 1 << 98.45 << 98.5;
    QTest::newRow("0.25") << 1 << 0.25 << 0.2;
    // A digit count of -1 is expected to give 0.35 → 0.3, the same result one decimal place gives.
    QTest::newRow("negative digits") << -1 << 0.35 << 0.3;
    QTest::newRow("100") << 1 << 100.0 << 100.0;
    QTest::newRow("2 digits") << 2 << 1.005 << 1.0;
    QTest::newRow("20 digits") << 20 << 0.5 << 0.5;
}

void TestLookwellCore::roundDecimals() {
    QFETCH(int, digits);
    QFETCH(double, value);
    QFETCH(double, expected);
    QCOMPARE(round_decimals(digits, value), expected);
    // Runs on every data row: ±20 digits are accepted and ±21 must throw std::invalid_argument.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, round_decimals(21, 1.0));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, round_decimals(-21, 1.0));
}

void TestLookwellCore::similarityArithmetic() {
    QImage white(4, 2, QImage::Format_RGB32), black(4, 2, QImage::Format_RGB32);
    white.fill(0xFFFFFFFF);
    black.fill(0xFF000000);
    // All white against all black is the largest possible difference, so similarity is 0 and the
    // percentage 0.
    QCOMPARE(image_similarity(white, white), 1.0);
    QCOMPARE(image_similarity(white, black), 0.0);
    QCOMPARE(match_percentage(white, black), 0.0);
    // Common top-left rectangle only: a bigger crop's extra columns do not count.
    QImage wide(8, 2, QImage::Format_RGB32);
    wide.fill(0xFF000000);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) wide.setPixel(x, y, 0xFFFFFFFF);
    // Only the common 4 × 2 top-left rectangle is compared, so the wide image's black columns 4–7
    // do not lower the result.
    QCOMPARE(image_similarity(white, wide), 1.0);
    // Grey weights: (21 r + 71 g + 8 b) div 100.
    QImage a(1, 1, QImage::Format_RGB32), b(1, 1, QImage::Format_RGB32);
    a.setPixel(0, 0, qRgb(100, 0, 0)); // grey 21
    b.setPixel(0, 0, qRgb(0, 0, 100)); // grey 8
    // (21·100)/100 = 21 and (8·100)/100 = 8, so the difference sum is 21 − 8 = 13.
    QCOMPARE(grey_difference_sum(a, b), std::uint64_t(13));
    // An empty image on either side counts as a full match: similarity 1.0, percentage 100.
    QCOMPARE(image_similarity(a, QImage()), 1.0);
    QCOMPARE(match_percentage(QImage(), QImage()), 100.0);
}

void TestLookwellCore::exactAndSerialSumsDecideAlike() {
    // The fixed seed makes all 300 rounds repeat exactly from run to run. Sizes range from 1 × 1
    // to 90 × 40.
    QRandomGenerator rng(12345);
    for (int round = 0; round < 300; ++round) {
        const int w = 1 + int(rng.bounded(90)), h = 1 + int(rng.bounded(40));
        QImage r(w, h, QImage::Format_RGB32), c(w, h, QImage::Format_RGB32);
        const int noise = int(rng.bounded(1, 256));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = rng.generate() | 0xFF000000u;
                r.setPixel(x, y, p);
                const int dv = int(rng.bounded(noise));
                // Each pixel of c has red raised and green lowered by the same random amount below
                // noise, clamped to 0–255; blue is unchanged. This gives grey differences from
                // zero up to large values.
                c.setPixel(x, y, qRgb(std::clamp(qRed(p) + dv, 0, 255), std::clamp(qGreen(p) - dv, 0, 255), qBlue(p)));
            }
        // The percentage worked out from grey_difference_serial must, after rounding to one
        // decimal, equal match_percentage exactly, so the two sums always decide the same way.
        const double serial = round_decimals(1, (1.0 - grey_difference_serial(r, c) / double(w * h)) * 100.0);
        QCOMPARE(match_percentage(r, c), serial);
        std::uint64_t naive = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Integer division truncates each grey value; qRgb(100, 0, 0), for example, gives
                // 2100 / 100 = 21. The sum of absolute differences must match grey_difference_sum
                // exactly.
                auto g = [](QRgb p) { return (21 * qRed(p) + 71 * qGreen(p) + 8 * qBlue(p)) / 100; };
                naive += std::uint64_t(std::abs(g(r.pixel(x, y)) - g(c.pixel(x, y))));
            }
        QCOMPARE(grey_difference_sum(r, c), naive);
    }
    // Right at a rounding half: 1 pixel of 2000 differing by 255 gives s = 0.9995, P 99.95 → 100.0 or
    // 99.9 depending on the sum's last bit; both forms must agree.
    QImage r(2000, 1, QImage::Format_RGB32), c(2000, 1, QImage::Format_RGB32);
    r.fill(0xFFFFFFFF);
    c.fill(0xFFFFFFFF);
    c.setPixel(5, 0, 0xFF000000);
    const double serial = round_decimals(1, (1.0 - grey_difference_serial(r, c) / 2000.0) * 100.0);
    QCOMPARE(match_percentage(r, c), serial);
}

// The mask is row-major, with index y · width + x. Setting (2, 1) and (4, 2) gives the rectangle x
// 2–4, y 1–2, so the crop is 3 × 2.
void TestLookwellCore::cropFillsOutsideArea() {
    QImage live(6, 4, QImage::Format_RGB32);
    live.fill(0xFF112233);
    TArea a = area_from_polygons({}, 6, 4);
    a.mask[1 * 6 + 2] = 1;
    a.mask[2 * 6 + 4] = 1;
    a.updateRect();
    const QImage crop = crop_area(live, a);
    QCOMPARE(crop.size(), QSize(3, 2));
    QCOMPARE(crop.pixel(0, 0), QRgb(0xFF112233));
    // Crop pixel (1, 0) is live pixel (3, 1), which is outside the mask, so it must hold
    // kCropFill. Crop pixel (2, 1) is mask pixel (4, 2), which keeps its live colour.
    QCOMPARE(crop.pixel(1, 0), kCropFill);
    QCOMPARE(crop.pixel(2, 1), QRgb(0xFF112233));
    // A smaller live picture (the camera's resolution changed): pixels outside it are fill.
    const QImage small = crop_area(live.copy(0, 0, 3, 4), a);
    QCOMPARE(small.size(), QSize(3, 2));
    // In the 3-wide picture, column 4 no longer exists, so that masked pixel becomes fill while
    // the crop keeps the area's size.
    QCOMPARE(small.pixel(2, 1), kCropFill);
    // An area with no mask pixels gives a null crop.
    QVERIFY(crop_area(live, area_from_polygons({}, 6, 4)).isNull());
}

void TestLookwellCore::areaGoldenBytes() {
    // Points and bounds are set by hand and do not match the mask. The file must store them as
    // given, not rebuild the mask from them.
    TArea a = area_from_polygons({}, 10, 3);
    a.points = {QPoint(0, 0), QPoint(2, 0), QPoint(1, 2)};
    a.bounds[0] = 0, a.bounds[1] = 0, a.bounds[2] = 2, a.bounds[3] = 2;
    a.polygons = {0};
    for (int x = 0; x < 3; ++x) a.mask[x] = 1; // top row: columns 0 to 2
    a.mask[1 * 10 + 9] = 1;                    // last column
    a.mask[2 * 10 + 1] = 1;                    // bottom row
    a.updateRect();
    const QByteArray golden = hex("A1860100 0A000000 03000000 03000000"
                                  "00000000 00000000 02000000 00000000 01000000 02000000"
                                  "00000000 00000000 02000000 02000000"
                                  "01000000 00000000"
                                  "01 00000000 00000000 00000000 01000000"
                                  "00000000 00000000 09000000 02000000 00"
                                  "40000000 00400000 E0000000");
    // Comparing the hex with spaces makes a mismatch show exactly which byte differs.
    QCOMPARE(write_area(a).toHex(' '), golden.toHex(' '));
    const auto back = read_area(golden);
    QVERIFY(back);
    QVERIFY(*back == a);
    // x2 and y2 come from the mask: column 9 set in row 1 and row 2 set at column 1.
    QCOMPARE(back->x2, 9);
    QCOMPARE(back->y2, 2);
    QVERIFY(back->inside(9, 1));
    QVERIFY(!back->inside(8, 1));
}

void TestLookwellCore::areaDepth8Read() {
    // 3 × 2 at depth 8: rows of 3 bytes padded to 4, bottom row first.
    const QByteArray bytes = hex("A1860100 03000000 02000000 00000000"
                                 "00000000 00000000 00000000 00000000"
                                 "00000000"
                                 "01 00000000 00000000 00000000 08000000"
                                 "00000000 00000000 00000000 00000000 00"
                                 "0000FF00 07000000");
    const auto a = read_area(bytes);
    QVERIFY(a);
    // The set pixels (0, 0) and (2, 1) sit at opposite corners, so the rectangle covers the whole
    // 3 × 2 picture, while (1, 0) stays outside.
    QVERIFY(a->inside(0, 0));
    QVERIFY(!a->inside(1, 0));
    QVERIFY(a->inside(2, 1));
    QCOMPARE(a->x1, 0);
    QCOMPARE(a->x2, 2);
    QCOMPARE(a->y1, 0);
    QCOMPARE(a->y2, 1);
}

void TestLookwellCore::areaGarbage_data() {
    QTest::addColumn<QByteArray>("bytes");
    // A valid area whose bytes are changed one field at a time, so each row fails for a single
    // reason.
    TArea a = area_from_polygons({{QPoint(1, 1), QPoint(8, 1), QPoint(5, 6)}}, 10, 8);
    const QByteArray good = write_area(a);
    QVERIFY(read_area(good));
    // Replaces four bytes at offset with the given little-endian value; FFFFFFFF therefore reads
    // as -1.
    auto patched = [&](int offset, const char* h4) {
        QByteArray b = good;
        b.replace(offset, 4, hex(h4));
        return b;
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("wrong version") << patched(0, "A2860100");
    QTest::newRow("negative width") << patched(4, "FFFFFFFF");
    QTest::newRow("oversized height") << patched(8, "00000100");
    QTest::newRow("negative point count") << patched(12, "FFFFFFFF");
    QTest::newRow("oversized point count") << patched(12, "FFFFFF0F");
    // Header 16, three points at 8 bytes each, bounds 16, a polygon count and one entry (4 + 4),
    // one flag byte, then 12 bytes of three more fields: offset 77.
    const int depthAt = 16 + 8 * 3 + 16 + 4 + 4 + 1 + 12;
    QTest::newRow("depth 4") << patched(depthAt, "04000000");
    QTest::newRow("mask one byte short") << good.left(good.size() - 1);
    // Twenty bytes ends inside the point list.
    QTest::newRow("header only") << good.left(20);
}

void TestLookwellCore::areaGarbage() {
    QFETCH(QByteArray, bytes);
    QString why;
    // Every bad input must give a null result and a reason.
    QVERIFY(!read_area(bytes, &why));
    QVERIFY(!why.isEmpty());
}

void TestLookwellCore::areaFit_data() {
    QTest::addColumn<QSize>("drawn");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("expected");
    // The area is 901 × 471, larger than 640 × 360, so fitting is expected to clamp it to the
    // whole picture rather than move it.
    QTest::newRow("1080p area on 360p, moved in") << QSize(1920, 1080) << QRect(QPoint(1000, 600), QPoint(1900, 1070))
                                                  << QSize(640, 360) << QRect(QPoint(0, 0), QPoint(639, 359));
    // An area that touches the right and bottom edges of a picture of the same size must keep its
    // last column and row.
    QTest::newRow("last column and row kept") << QSize(20, 10) << QRect(QPoint(15, 5), QPoint(19, 9)) << QSize(20, 10)
                                              << QRect(QPoint(15, 5), QPoint(19, 9));
    QTest::newRow("bigger picture, area stays") << QSize(20, 10) << QRect(QPoint(2, 2), QPoint(5, 5)) << QSize(40, 30)
                                                << QRect(QPoint(2, 2), QPoint(5, 5));
    // Columns 10–19 stick out of a 19-wide picture by one, so the area moves left by one to 9–18
    // and keeps its width of 10.
    QTest::newRow("past right edge by one") << QSize(20, 10) << QRect(QPoint(10, 2), QPoint(19, 5)) << QSize(19, 10)
                                            << QRect(QPoint(9, 2), QPoint(18, 5));
}

void TestLookwellCore::areaFit() {
    QFETCH(QSize, drawn);
    QFETCH(QRect, rect);
    QFETCH(QSize, picture);
    QFETCH(QRect, expected);
    TArea a = area_from_polygons({}, drawn.width(), drawn.height());
    // QRect built from two points has an inclusive right and bottom, so the loops fill both edges.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) a.mask[std::size_t(y) * drawn.width() + x] = 1;
    a.updateRect();
    fit_area(a, picture.width(), picture.height());
    // fit_area must also set the area's size to the picture's size.
    QCOMPARE(a.width, picture.width());
    QCOMPARE(a.height, picture.height());
    QCOMPARE(QRect(QPoint(a.x1, a.y1), QPoint(a.x2, a.y2)), expected);
    // An empty mask is only resized.
    TArea e = area_from_polygons({}, 5, 5);
    fit_area(e, 7, 3);
    // An empty 5 × 5 area fitted to 7 × 3 only gets a mask of 7 · 3 = 21 entries, with nothing
    // set.
    QCOMPARE(e.mask.size(), std::size_t(21));
    QVERIFY(!e.hasPixels());
}

void TestLookwellCore::polygonsUnite() {
    // Two 10 × 10 squares that overlap in 5–10 × 5–10; the mask is their union, and (12, 2) lies
    // in neither square.
    const TArea a = area_from_polygons({{QPoint(0, 0), QPoint(10, 0), QPoint(10, 10), QPoint(0, 10)},
                                        {QPoint(5, 5), QPoint(15, 5), QPoint(15, 15), QPoint(5, 15)}},
                                       20, 20);
    QVERIFY(a.inside(2, 2));
    QVERIFY(a.inside(7, 7)); // the overlap stays inside
    QVERIFY(a.inside(12, 12));
    QVERIFY(!a.inside(12, 2));
    QCOMPARE(area_polygons(a).size(), std::size_t(2));
    // Index 4 follows the first square's four points and holds the break marker that area_polygons
    // splits on to get two polygons back.
    QCOMPARE(a.points[4], QPoint(kPolygonBreak, kPolygonBreak));
    const auto back = read_area(write_area(a));
    // The write/read round trip must keep the break marker and the mask unchanged.
    QVERIFY(back && *back == a);
}

QTEST_MAIN(TestLookwellCore)
#include "test_lookwell_core.moc"
