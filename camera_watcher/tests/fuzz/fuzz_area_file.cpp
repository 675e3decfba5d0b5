// libFuzzer target: any bytes as an area file; what is read writes back and reads back equal, and
// fitting and cropping on another picture size stay inside their buffers.
#include "analysis.h"
#include "area_file.h"

#include <QByteArray>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    auto a = read_area(bytes);
    if (!a) return 0;
    if (std::size_t(a->width) * std::size_t(a->height) > 4096u * 4096u) return 0;
    const QByteArray again = write_area(*a);
    auto b = read_area(again);
    if (!b || !(*b == *a)) std::abort();
    const int w = size > 2 ? 1 + data[size - 1] % 97 : 7, h = size > 2 ? 1 + data[size - 2] % 61 : 5;
    QImage live(w, h, QImage::Format_RGB32);
    live.fill(0xFF808080);
    (void)crop_area(live, *a);
    fit_area(*a, w, h);
    if (a->mask.size() != std::size_t(w) * std::size_t(h)) std::abort();
    const QImage c = crop_area(live, *a);
    if (a->hasPixels() && c.size() != QSize(a->x2 - a->x1 + 1, a->y2 - a->y1 + 1)) std::abort();
    return 0;
}
