// libFuzzer target: a response body in pieces through the frame splitter; every picture handed on runs
// from FF D8 through FF D9 and stays within the cap.
#include "jpeg_splitter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned step = 1 + data[0] % 64; // piece sizes from the first byte
    ++data;
    --size;
    TIEJpegAcquireStream s;
    std::size_t pictures = 0;
    s.onPicture = [&](const std::uint8_t* p, std::size_t n) {
        if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) std::abort();
        if (n > TIEJpegAcquireStream::kMaxPicture + 1) std::abort();
        ++pictures;
    };
    std::size_t off = 0, k = 0;
    while (off < size) {
        std::size_t n = (k++ % 3 == 2) ? 0 : std::min<std::size_t>(step + (k % 5), size - off);
        if (s.Write(data + off, std::int32_t(n)) != std::int32_t(n)) std::abort();
        off += n;
    }
    if (s.collected() > TIEJpegAcquireStream::kMaxPicture + 1) std::abort();
    return 0;
}
