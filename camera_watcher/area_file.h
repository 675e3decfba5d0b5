// The watched area: a selection mask over the picture on which it was drawn, the polygons that drew
// it, and the area file camsettings/K.area that keeps both.
#pragma once

#include <QByteArray>
#include <QPoint>
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

// Separates two polygons in the point list.
constexpr std::int32_t kPolygonBreak = 1048575;
constexpr std::int32_t kAreaVersion = 100001;
// Largest mask side read from a file.
constexpr std::int32_t kMaxAreaSide = 16384;

struct TArea {
    std::int32_t width = 0;  // size of the picture the area was drawn on
    std::int32_t height = 0;
    std::vector<QPoint> points; // polygons, separated by (kPolygonBreak, kPolygonBreak)
    std::int32_t bounds[4] = {0, 0, 0, 0}; // smallest x, y, largest x, y of the points
    std::vector<std::int32_t> polygons;     // per polygon: the index of its first point
    bool selected = false;
    std::int32_t layerX = 0, layerY = 0, layout = 0;
    std::int32_t depth = 1; // mask depth in the file: 1 or 8
    // First and last column and row that hold a selected pixel, inclusive (all -1 without any).
    std::int32_t x1 = -1, y1 = -1, x2 = -1, y2 = -1;
    bool full = false;
    std::vector<std::uint8_t> mask; // width × height, top row first, 1 inside the area

    bool hasPixels() const { return x2 >= x1 && x1 >= 0; }
    bool inside(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height && mask[std::size_t(y) * std::size_t(width) + x];
    }
    // Recomputes the selected rectangle, `selected` and `full` from the mask.
    void updateRect();

    bool operator==(const TArea& o) const;
};

// Builds the mask of the polygons (their union) on a picture of the given size.
TArea area_from_polygons(const std::vector<std::vector<QPoint>>& polygons, int width, int height);
// The polygons of the point list.
std::vector<std::vector<QPoint>> area_polygons(const TArea& area);

QByteArray write_area(const TArea& area);
// Reads an area file's bytes; nothing when they are not a well-formed area (the reason in error).
std::optional<TArea> read_area(const QByteArray& bytes, QString* error = nullptr);

// Fits an area drawn on another picture size: moved left or up when it lies past the picture's right
// or bottom edge, then the mask cut or extended to the picture's size.
void fit_area(TArea& area, int width, int height);
