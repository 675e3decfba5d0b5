// Colour values as the settings and lamp rows store them: $00BBGGRR, clNone, system colours ($FF0000nn).
#pragma once

#include <QColor>
#include <cstdint>

using TColor = std::uint32_t;

constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clGray = 0x808080;
constexpr TColor clBtnFace = 0xFF00000F;
constexpr TColor clHighlight = 0xFF00000D;
constexpr TColor clWindowText = 0xFF000008;

constexpr bool is_system_colour(TColor c) { return (c >> 24) == 0xFF; }

// The RGB of a colour value; system colours come from the application palette, clNone is transparent.
QColor to_qcolor(TColor c);
// The colour value of an RGB colour (alpha ignored).
TColor from_qcolor(const QColor& c);

// A colour value as the settings store it: a whole number, "$" marking hexadecimal ("$36E328").
// Raises ConvertError when the text holds no such number.
TColor colour_from_text(const QString& text);
// The settings form of a colour value: signed 32-bit decimal ("$36E328" gives "3597096").
QString colour_to_text(TColor c);
// The hexadecimal form in which defaults are written: "$" and at least six digits ("$36E328").
QString colour_to_hex_text(TColor c);
