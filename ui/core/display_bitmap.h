// A picture of the display as it shows now: the two lines last sent
// (`shown_line1`, `shown_line2`, in the display's code page) painted with
// the display's 5 x 8 dot font into a 145 x 19 monochrome Windows bitmap.
// Bytes 14 and 15 switch inverse video on and off and take no room. The
// result is always 442 bytes: the 62-byte header (file header, information
// header, a black and a white palette entry) and 19 rows of 20 bytes,
// bottom row first, a set dot black (bit 0), a clear dot white.
#ifndef UI_CORE_DISPLAY_BITMAP_H
#define UI_CORE_DISPLAY_BITMAP_H

#include "foundation/str.h"

class gui_object;

constexpr int bitmap_columns = 160;  // pixels kept per row; the image shows 145
constexpr int bitmap_rows = 19;
constexpr int display_bitmap_size = 442;

// 256 glyphs of 5 column bytes, bit r of a byte lighting row r (row 0 the
// top); the board's font, generated from lid/media/fonts/display_fonts.txt.
extern const unsigned char display_font[256][5];

using bitmap_pixels = bool[bitmap_rows][bitmap_columns];

// Sets the dots of one glyph with its top left corner at (column, top);
// in inverse video the cell's clear dots are set instead. Dots outside the
// array are not drawn.
void draw_bitmap_glyph(bitmap_pixels& pixels, int column, int top, unsigned char code, bool inverse);

str display_bitmap(const gui_object& gui);

#endif
