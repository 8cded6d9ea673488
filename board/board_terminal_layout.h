// The terminal that runs the board: the display's area keeps the top rows
// and every other line (the traffic summary, the board's notes, whatever
// the application prints) scrolls in the region below it. The picture of
// dots stands there when the terminal is wide and high enough, else the two
// text lines read off it with the LED states.
#ifndef BOARD_BOARD_TERMINAL_LAYOUT_H
#define BOARD_BOARD_TERMINAL_LAYOUT_H

#include "board/board_display.h"
#include "foundation/str.h"

namespace board_detail {

enum class terminal_area { none, text, picture };

// Character rows of the picture, two dot rows each, without its frame.
constexpr int terminal_picture_rows = (picture_height + 1) / 2;

// When stdout is a terminal, lays it out for its present size: at the first
// call and after every change of size the screen is cleared, the lines
// below the display's area scroll, and the cursor stands at their bottom.
// False when stdout is no terminal.
bool terminal_layout_ready();
// What the display's area holds in the present layout.
terminal_area terminal_display_area();
// Whether the terminal changed its size since the last call: the display
// is drawn again.
bool terminal_resized();
// Writes the text to stdout whole, after what stdio still holds.
void terminal_write(const str& text);
// Gives the whole terminal back: no scroll region, the cursor on a fresh
// line at the bottom, below the last picture. Safe in a signal handler.
void terminal_layout_end();

}  // namespace board_detail

#endif
