/*
 * Compares the watched area of a live picture with its reference picture. crop_area cuts the
 * area's bounding rectangle out of the live picture and paints a constant fill outside the mask.
 * match_percentage turns the grey differences over the two pictures' common top-left rectangle
 * into a percentage with one decimal. Both pictures are first brought to 32-bit pixels, so each
 * row can be read as an array of 0xAARRGGBB words. The exact integer sum gives the result, and the
 * slower double sum is used only when the percentage lies next to a rounding half.
 */
#include "analysis.h"

#include <cmath>
#include <stdexcept>

double round_decimals(int digits, double value) {
    // A negative count is taken by its absolute value, so -2 rounds like 2; for example
    // round_decimals(1, 12.25) scales to 122.5, which goes to 122 and gives 12.2.
    const int n = digits < 0 ? -digits : digits;
    if (n > 20) throw std::invalid_argument("round_decimals: more than 20 digits");
    long double scale = 1.0L;
    for (int i = 0; i < n; ++i) scale *= 10.0L; // exact in extended precision up to 10^27
    const long double q = nearbyintl(static_cast<long double>(value) * scale); // halves to even
    return static_cast<double>(q / scale);
}

QImage as_rgb32(const QImage& image) {
    // ARGB32 is returned unchanged as well, because it also stores one 32-bit word per pixel and
    // grey reads only the three colour bytes, so alpha never counts.
    if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32) return image;
    return image.convertToFormat(QImage::Format_RGB32);
}

namespace {

inline std::uint32_t grey(std::uint32_t p) {
    // The weights add up to 100, so x is at most 25500 and grey lies in 0..255; pure red
    // 0xFFFF0000 gives x = 5355 and grey 53.
    const std::uint32_t x = 21u * ((p >> 16) & 0xFFu) + 71u * ((p >> 8) & 0xFFu) + 8u * (p & 0xFFu);
    return (x * 5243u) >> 19; // x div 100 for every x up to 25500
}

// One row; the compiler builds it for the machine's vector units.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) std::uint32_t row_sum(const std::uint32_t* a,
                                                                        const std::uint32_t* b, int n) {
    std::uint32_t s = 0;
    for (int i = 0; i < n; ++i) {
        const std::int32_t d = std::int32_t(grey(a[i])) - std::int32_t(grey(b[i]));
        s += std::uint32_t(d < 0 ? -d : d);
    }
    return s;
}

} // namespace

std::uint64_t grey_difference_sum(const QImage& reference, const QImage& crop) {
    const QImage r = as_rgb32(reference), c = as_rgb32(crop);
    const int w = std::min(r.width(), c.width()), h = std::min(r.height(), c.height());
    std::uint64_t sum = 0;
    // An empty common rectangle has no rows to read, so the sum is 0.
    if (w <= 0 || h <= 0) return 0;
    for (int y = 0; y < h; ++y) {
        // Rows up to 8192 pixels of at most 255 each cannot overflow 32 bits; longer rows go in parts.
        const auto* a = reinterpret_cast<const std::uint32_t*>(r.constScanLine(y));
        const auto* b = reinterpret_cast<const std::uint32_t*>(c.constScanLine(y));
        // Each row is summed in chunks of at most 8192 columns, so a 20000-pixel row makes calls
        // of 8192, 8192 and 3616 pixels.
        for (int x = 0; x < w; x += 8192) sum += row_sum(a + x, b + x, std::min(8192, w - x));
    }
    return sum;
}

double grey_difference_serial(const QImage& reference, const QImage& crop) {
    const QImage r = as_rgb32(reference), c = as_rgb32(crop);
    const int w = std::min(r.width(), c.width()), h = std::min(r.height(), c.height());
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        const auto* a = reinterpret_cast<const std::uint32_t*>(r.constScanLine(y));
        const auto* b = reinterpret_cast<const std::uint32_t*>(c.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const int d = int(grey(a[x])) - int(grey(b[x]));
            // Each term is scaled on its own and added in pixel order, so this double sum carries
            // rounding that the exact integer sum does not.
            sum += double(d < 0 ? -d : d) / 255.0;
        }
    }
    return sum;
}

double image_similarity(const QImage& reference, const QImage& crop) {
    const std::int64_t w = std::min(reference.width(), crop.width());
    const std::int64_t h = std::min(reference.height(), crop.height());
    // An empty common rectangle counts as a full match; otherwise, on 2 × 2 pictures with a total
    // difference of 255, the result is 1 − 1/4 = 0.75.
    if (w <= 0 || h <= 0) return 1.0;
    return 1.0 - (double(grey_difference_sum(reference, crop)) / 255.0) / double(w * h);
}

double match_percentage(const QImage& reference, const QImage& crop) {
    const std::int64_t w = std::min(reference.width(), crop.width());
    const std::int64_t h = std::min(reference.height(), crop.height());
    if (w <= 0 || h <= 0) return round_decimals(1, 100.0);
    double s = 1.0 - (double(grey_difference_sum(reference, crop)) / 255.0) / double(w * h);
    // The exact sum and the serial double sum differ by rounding only; that matters only next to a
    // rounding half of the percentage's first decimal.
    const double t = s * 1000.0;
    // t is the percentage times ten, so a fractional part within 1e-5 of .5 sits on a rounding
    // half; for example s = 0.9875 gives t ≈ 987.5, the serial sum is taken, and 98.75 rounds to
    // even, giving 98.8.
    if (std::fabs(t - std::floor(t) - 0.5) < 1e-5)
        s = 1.0 - grey_difference_serial(reference, crop) / double(w * h);
    return round_decimals(1, s * 100.0);
}

QImage crop_area(const QImage& live, const TArea& area) {
    if (!area.hasPixels()) return {};
    const QImage src = as_rgb32(live);
    const int cw = area.x2 - area.x1 + 1, ch = area.y2 - area.y1 + 1;
    QImage out(cw, ch, QImage::Format_RGB32);
    out.fill(kCropFill);
    for (int y = 0; y < ch; ++y) {
        const int my = area.y1 + y;
        // Rows below the live picture's bottom edge, and all rows after them, keep the fill
        // colour.
        if (my >= src.height()) break;
        // Mask rows are area.width wide, so the offset uses the area's width; x1 + x stays inside
        // the row because x2 < width.
        const std::uint8_t* m = area.mask.data() + std::size_t(my) * std::size_t(area.width) + area.x1;
        const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(my));
        auto* d = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        // Columns past the live picture's right edge keep the fill; when x1 lies beyond that edge,
        // xmax is negative and the row is skipped.
        const int xmax = std::min(cw, src.width() - area.x1);
        for (int x = 0; x < xmax; ++x)
            if (m[x]) d[x] = s[area.x1 + x] | 0xFF000000u;
    }
    return out;
}
