// The lamp colours of the customer screens' strips: [Viewer] keys of settings.ini that Tillmaster's
// Settings tab edits and Reelmont reads, and their defaults (written with colour_to_hex_text).
#pragma once

#include "colors.h"

constexpr TColor kCashierOnColour = 0x36E328;    // cashieron_color: the desk calls the next customer
constexpr TColor kCashierOffColour = 0x1111FF;   // cashieroff_color: the desk is busy
constexpr TColor kCashierCloseColour = 0x4D5546; // cashierclose_color: the desk is closed
constexpr TColor kCashierBackColour = 0xFFFFFF;  // cashierback_color: the strip and its spacers
