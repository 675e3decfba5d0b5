/*
 * Builds, stores and refits the watched area. area_from_polygons paints the polygons into a 0/1
 * mask and records the points with break markers between polygons; area_polygons splits them
 * again. write_area and read_area move an area to and from a little-endian file layout with the
 * mask rows stored bottom row first. fit_area moves and cuts an area for a picture of another
 * size. Each path that changes the mask ends in updateRect, so the selected rectangle, `selected`
 * and `full` always follow the mask and never the stored fields.
 */
#include "area_file.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <algorithm>
#include <cstring>

void TArea::updateRect() {
    // All four are reset to -1 first, so a mask with no set pixel (or a 0-sized one) leaves them
    // at -1 and hasPixels false.
    x1 = y1 = x2 = y2 = -1;
    std::size_t count = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = mask.data() + std::size_t(y) * std::size_t(width);
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x)
            if (row[x]) {
                if (first < 0) first = x;
                last = x;
                ++count;
            }
        if (first < 0) continue;
        if (y1 < 0) y1 = y;
        y2 = y;
        // The rectangle joins every row's first and last set column; for example, a 4 × 3 mask
        // with pixels only at (1,1) and (2,1) gives x1 = 1, y1 = 1, x2 = 2, y2 = 1, selected true
        // and full false.
        x1 = x1 < 0 ? first : std::min(x1, first);
        x2 = std::max(x2, last);
    }
    selected = count > 0;
    full = count > 0 && count == std::size_t(width) * std::size_t(height);
}

bool TArea::operator==(const TArea& o) const {
    // Every field is compared, the mask included, so two areas with equal polygons but different
    // layer or file fields are unequal.
    return width == o.width && height == o.height && points == o.points &&
           std::equal(bounds, bounds + 4, o.bounds) && polygons == o.polygons && selected == o.selected &&
           layerX == o.layerX && layerY == o.layerY && layout == o.layout && depth == o.depth && x1 == o.x1 &&
           y1 == o.y1 && x2 == o.x2 && y2 == o.y2 && full == o.full && mask == o.mask;
}

TArea area_from_polygons(const std::vector<std::vector<QPoint>>& polygons, int width, int height) {
    TArea a;
    // Negative sizes are clamped to 0, which gives an empty mask and leaves updateRect at -1.
    a.width = std::max(0, width);
    a.height = std::max(0, height);
    a.mask.assign(std::size_t(a.width) * std::size_t(a.height), 0);
    bool firstPoint = true;
    for (const auto& poly : polygons) {
        if (poly.empty()) continue;
        // A break is put only between non-empty polygons; for example, polygons of 3 and 4 points
        // give points A0 A1 A2 break B0..B3 and polygons {0, 4}.
        if (!a.points.empty()) a.points.emplace_back(kPolygonBreak, kPolygonBreak);
        a.polygons.push_back(std::int32_t(a.points.size()));
        for (const QPoint& p : poly) {
            a.points.push_back(p);
            if (firstPoint) {
                a.bounds[0] = a.bounds[2] = p.x();
                a.bounds[1] = a.bounds[3] = p.y();
                // bounds is seeded from the first point, so when there is no point at all it stays
                // 0, 0, 0, 0.
                firstPoint = false;
            }
            a.bounds[0] = std::min(a.bounds[0], p.x());
            a.bounds[1] = std::min(a.bounds[1], p.y());
            a.bounds[2] = std::max(a.bounds[2], p.x());
            a.bounds[3] = std::max(a.bounds[3], p.y());
        }
    }
    if (a.width > 0 && a.height > 0) {
        QImage img(a.width, a.height, QImage::Format_Grayscale8);
        img.fill(0);
        {
            QPainter painter(&img);
            // With antialiasing off, edge pixels are either painted or not, so every non-zero grey
            // value read back means inside.
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(255, 255, 255));
            // Each polygon is filled on its own, so overlapping polygons unite.
            for (const auto& poly : polygons) {
                // Polygons of fewer than 3 points stay in the point list but paint nothing into
                // the mask.
                if (poly.size() < 3) continue;
                QPainterPath path;
                path.addPolygon(QPolygonF(QPolygon(QList<QPoint>(poly.begin(), poly.end()))));
                path.closeSubpath();
                painter.drawPath(path);
            }
        }
        // The painter's scope has ended by here, so painting is finished before the pixels are
        // read back.
        for (int y = 0; y < a.height; ++y) {
            const uchar* src = img.constScanLine(y);
            std::uint8_t* dst = a.mask.data() + std::size_t(y) * std::size_t(a.width);
            for (int x = 0; x < a.width; ++x) dst[x] = src[x] ? 1 : 0;
        }
    }
    a.updateRect();
    return a;
}

std::vector<std::vector<QPoint>> area_polygons(const TArea& area) {
    std::vector<std::vector<QPoint>> out(1);
    for (const QPoint& p : area.points) {
        if (p.x() == kPolygonBreak && p.y() == kPolygonBreak) {
            // A leading break or several breaks in a row open no empty polygon, and a trailing
            // empty one is dropped below, so an empty point list gives no polygon at all.
            if (!out.back().empty()) out.emplace_back();
            continue;
        }
        out.back().push_back(p);
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

namespace {

void put32(QByteArray& b, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    // Least significant byte first, the same order that Reader::i32 reads.
    const char c[4] = {char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char((u >> 24) & 0xFF)};
    b.append(c, 4);
}

std::int64_t row_bytes(std::int64_t width, std::int64_t depth) {
    // Each row is padded to a multiple of 4 bytes; for example, width 10 takes 4 bytes at depth 1
    // and 12 bytes at depth 8.
    return ((width * depth + 31) / 32) * 4;
}

struct Reader {
    const QByteArray& b;
    qsizetype pos = 0;
    bool ok = true;
    std::int32_t i32() {
        // A short read sets ok to false and returns 0 without moving pos, so callers can make
        // several reads and check ok once.
        if (b.size() - pos < 4) {
            ok = false;
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + pos);
        pos += 4;
        return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                         std::uint32_t(p[3]) << 24);
    }
    std::uint8_t u8() {
        if (b.size() - pos < 1) {
            ok = false;
            return 0;
        }
        return static_cast<std::uint8_t>(b[pos++]);
    }
    qsizetype left() const { return b.size() - pos; }
};

} // namespace

QByteArray write_area(const TArea& a) {
    QByteArray b;
    // Any depth other than 8 is written as 1.
    const int depth = a.depth == 8 ? 8 : 1;
    const std::int64_t r = row_bytes(a.width, depth);
    b.reserve(int(80 + a.points.size() * 8 + a.polygons.size() * 4 + r * a.height));
    // The field order here must match read_area exactly: header, points, bounds, polygon indices,
    // flags and rectangle, then the mask.
    put32(b, kAreaVersion);
    put32(b, a.width);
    put32(b, a.height);
    put32(b, std::int32_t(a.points.size()));
    for (const QPoint& p : a.points) {
        put32(b, p.x());
        put32(b, p.y());
    }
    for (std::int32_t v : a.bounds) put32(b, v);
    put32(b, std::int32_t(a.polygons.size()));
    for (std::int32_t v : a.polygons) put32(b, v);
    b.append(char(a.selected ? 1 : 0));
    put32(b, a.layerX);
    put32(b, a.layerY);
    put32(b, a.layout);
    put32(b, depth);
    put32(b, a.x1);
    put32(b, a.y1);
    put32(b, a.x2);
    put32(b, a.y2);
    b.append(char(a.full ? 1 : 0));
    QByteArray row(qsizetype(r), '\0');
    // Mask rows are written bottom row first; read_area flips them back.
    for (int y = a.height - 1; y >= 0; --y) {
        row.fill('\0');
        const std::uint8_t* m = a.mask.data() + std::size_t(y) * std::size_t(a.width);
        for (int x = 0; x < a.width; ++x) {
            if (!m[x]) continue;
            if (depth == 8)
                row[x] = char(0xFF);
            else
                row[x >> 3] = char(static_cast<unsigned char>(row[x >> 3]) | (0x80u >> (x & 7)));
        }
        b.append(row);
    }
    return b;
}

std::optional<TArea> read_area(const QByteArray& bytes, QString* error) {
    auto fail = [&](const QString& why) -> std::optional<TArea> {
        if (error) *error = why;
        return std::nullopt;
    };
    Reader rd{bytes};
    TArea a;
    const std::int32_t version = rd.i32();
    // The version is checked before anything else is read, so a file with another version fails
    // without reading its other fields.
    if (!rd.ok) return fail(QStringLiteral("empty or short area file"));
    if (version != kAreaVersion) return fail(QStringLiteral("unknown area file version %1").arg(version));
    a.width = rd.i32();
    a.height = rd.i32();
    const std::int32_t n = rd.i32();
    if (!rd.ok) return fail(QStringLiteral("short area file"));
    if (a.width < 0 || a.height < 0 || a.width > kMaxAreaSide || a.height > kMaxAreaSide)
        return fail(QStringLiteral("area size %1 x %2 out of range").arg(a.width).arg(a.height));
    // The count is checked against the bytes that are left (8 per point) before reserving, so a
    // corrupt count cannot make the reserve larger than the file could fill.
    if (n < 0 || std::int64_t(n) * 8 > rd.left()) return fail(QStringLiteral("point count %1 out of range").arg(n));
    a.points.reserve(std::size_t(n));
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t x = rd.i32();
        const std::int32_t y = rd.i32();
        a.points.emplace_back(x, y);
    }
    for (std::int32_t& v : a.bounds) v = rd.i32();
    const std::int32_t m = rd.i32();
    if (!rd.ok) return fail(QStringLiteral("short area file"));
    // The same check applies to polygon indices, at 4 bytes each.
    if (m < 0 || std::int64_t(m) * 4 > rd.left()) return fail(QStringLiteral("polygon count %1 out of range").arg(m));
    a.polygons.reserve(std::size_t(m));
    for (std::int32_t i = 0; i < m; ++i) a.polygons.push_back(rd.i32());
    a.selected = rd.u8() != 0;
    a.layerX = rd.i32();
    a.layerY = rd.i32();
    a.layout = rd.i32();
    a.depth = rd.i32();
    a.x1 = rd.i32();
    a.y1 = rd.i32();
    a.x2 = rd.i32();
    a.y2 = rd.i32();
    a.full = rd.u8() != 0;
    // The reads above are checked only once here; a short read returns 0 for every later field,
    // and they are all discarded by this failure.
    if (!rd.ok) return fail(QStringLiteral("short area file"));
    if (a.depth != 1 && a.depth != 8) return fail(QStringLiteral("mask depth %1 not supported").arg(a.depth));
    const std::int64_t r = row_bytes(a.width, a.depth);
    // Bytes after the mask are ignored.
    if (r * a.height > rd.left()) return fail(QStringLiteral("area mask short"));
    a.mask.assign(std::size_t(a.width) * std::size_t(a.height), 0);
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.constData() + rd.pos);
    for (int fy = 0; fy < a.height; ++fy) {
        const unsigned char* row = base + fy * r;
        // File row fy becomes mask row height − 1 − fy, which undoes the bottom-first order of
        // write_area.
        std::uint8_t* dst = a.mask.data() + std::size_t(a.height - 1 - fy) * std::size_t(a.width);
        for (int x = 0; x < a.width; ++x)
            dst[x] = a.depth == 8 ? (row[x] != 0) : ((row[x >> 3] >> (7 - (x & 7))) & 1);
    }
    // The mask is the area: its rectangle is taken from it, whatever the file's fields say.
    a.updateRect();
    return a;
}

void fit_area(TArea& a, int width, int height) {
    // An area that already has the picture's size is left untouched, its rectangle fields
    // included.
    if (width == a.width && height == a.height) return;
    width = std::max(0, width);
    height = std::max(0, height);
    int dx = 0, dy = 0;
    if (a.hasPixels()) {
        // The shift brings the last selected column onto the new right edge; for example, x2 = 799
        // with width 640 gives dx = 160, so column 799 lands at 639 and columns 0..159 are cut.
        if (a.x2 >= width) dx = a.x2 - width + 1;
        if (a.y2 >= height) dy = a.y2 - height + 1;
    }
    std::vector<std::uint8_t> mask(std::size_t(width) * std::size_t(height), 0);
    // An area with no pixel keeps an all-zero mask of the new size.
    if (a.hasPixels())
        for (int y = 0; y < height; ++y) {
            const int sy = y + dy;
            if (sy < 0 || sy >= a.height) continue;
            for (int x = 0; x < width; ++x) {
                const int sx = x + dx;
                if (sx >= 0 && sx < a.width) mask[std::size_t(y) * std::size_t(width) + x] =
                                                 a.mask[std::size_t(sy) * std::size_t(a.width) + sx];
            }
        }
    if (dx || dy)
        for (QPoint& p : a.points)
            if (!(p.x() == kPolygonBreak && p.y() == kPolygonBreak)) p -= QPoint(dx, dy);
    if (dx || dy) {
        a.bounds[0] -= dx;
        a.bounds[2] -= dx;
        a.bounds[1] -= dy;
        a.bounds[3] -= dy;
    }
    a.width = width;
    a.height = height;
    a.mask = std::move(mask);
    a.updateRect();
}
