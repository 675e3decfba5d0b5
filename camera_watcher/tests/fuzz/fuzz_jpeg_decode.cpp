// libFuzzer target: any bytes through the JPEG decoder; run with a malloc limit, so that a header's
// size never turns into an allocation beyond the picture cap.
#include "jpeg_decode.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QImage out;
    QString why;
    if (decode_jpeg(data, size, out, &why)) {
        if (out.isNull() || out.format() != QImage::Format_RGB32 || out.width() > kMaxJpegSide ||
            out.height() > kMaxJpegSide)
            std::abort();
    } else if (why.isEmpty()) {
        std::abort();
    }
    return 0;
}
