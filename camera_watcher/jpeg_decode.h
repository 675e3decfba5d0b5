// JPEG decoding straight into a QImage (Format_RGB32) with libjpeg.
#pragma once

#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>

// Largest picture side accepted; a bigger header is refused before anything is allocated.
constexpr int kMaxJpegSide = 8192;

// Decodes one JPEG picture. `out` is reused when it is not shared and already has the picture's size,
// else replaced. Any error or warning of the decoder (a truncated or corrupt picture among them)
// fails the decode with a message; `out` then holds nothing of use.
bool decode_jpeg(const std::uint8_t* data, std::size_t size, QImage& out, QString* error = nullptr);
bool decode_jpeg(const QByteArray& bytes, QImage& out, QString* error = nullptr);
