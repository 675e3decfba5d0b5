// The comparison of the watched area with its reference picture.
#pragma once

#include "area_file.h"

#include <QImage>
#include <cstdint>

// Colour of the crop's pixels outside the area: one constant, so that references taken under another
// theme still match.
constexpr QRgb kCropFill = 0xFFF0F0F0;

// Rounds to |digits| decimals, halves to the even neighbour, in extended precision; |digits| above 20
// raises std::invalid_argument.
double round_decimals(int digits, double value);

// Σ |grey(R) − grey(C)| over the common top-left rectangle, grey = (21 r + 71 g + 8 b) div 100.
std::uint64_t grey_difference_sum(const QImage& reference, const QImage& crop);
// The same sum as a serial sum of d / 255 in double precision, term by term.
double grey_difference_serial(const QImage& reference, const QImage& crop);

// 1 − (Σ d / 255) / (W × H) over the common rectangle; 1 when it is empty.
double image_similarity(const QImage& reference, const QImage& crop);
// The match percentage of a tick: round_decimals(1, similarity × 100), with the serial double sum
// used where the two sums could round differently.
double match_percentage(const QImage& reference, const QImage& crop);

// The area's bounding rectangle of the live picture; pixels outside the area or the picture are
// kCropFill. A null image when the area has no pixel.
QImage crop_area(const QImage& live, const TArea& area);

// Format_RGB32 copy (or the image itself when it has that format already).
QImage as_rgb32(const QImage& image);
