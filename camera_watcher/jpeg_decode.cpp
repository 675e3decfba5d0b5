#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// A warning (premature end of data, corrupt entropy data) is a failed picture: libjpeg would go on
// and fill the rest grey, which the comparison would take for a customer.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0) on_error(cinfo);
}

} // namespace

bool decode_jpeg(const std::uint8_t* data, std::size_t size, QImage& out, QString* error) {
    if (!data || size < 4) {
        if (error) *error = QStringLiteral("not a JPEG picture");
        return false;
    }
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.message[0] = 0;
    // Only locals that do not change after setjmp are used after a longjmp.
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump)) {
        if (error) *error = QString::fromLocal8Bit(err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > unsigned(kMaxJpegSide) ||
        cinfo.image_height > unsigned(kMaxJpegSide)) {
        std::snprintf(err.message, sizeof err.message, "picture size %ux%u refused", cinfo.image_width,
                      cinfo.image_height);
        std::longjmp(err.jump, 1);
    }
    cinfo.out_color_space = JCS_EXT_BGRX; // the byte order of Format_RGB32 on little-endian machines
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const int w = int(cinfo.output_width), h = int(cinfo.output_height);
    if (out.width() != w || out.height() != h || out.format() != QImage::Format_RGB32 || !out.isDetached())
        out = QImage(w, h, QImage::Format_RGB32);
    if (out.isNull()) {
        std::snprintf(err.message, sizeof err.message, "out of memory for %dx%d", w, h);
        std::longjmp(err.jump, 1);
    }
    uchar* bits = out.bits();
    const qsizetype bpl = out.bytesPerLine();
    // Every row pointer at once, so that the library writes whole row groups straight into the picture.
    JSAMPROW rows[kMaxJpegSide];
    for (int y = 0; y < h; ++y) rows[y] = bits + bpl * y;
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, rows + cinfo.output_scanline, cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool decode_jpeg(const QByteArray& bytes, QImage& out, QString* error) {
    return decode_jpeg(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), out,
                       error);
}
