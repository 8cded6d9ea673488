// The board's display: a model of the dot-matrix controller that the daemon
// drives pin by pin on the port device, and what the board makes of its
// picture. Shared by the board's files only (the daemon sees board.h).
//
// The controller latches the bus (port 2 pins 0, 6, 7, 8, 9, 3, 2, 1 for
// bits 0 to 7) on the rising edge of the write strobe (port 1 pin 13) while
// chip select (port 1 pin 16) is low; the select line (port 1 pin 17) tells
// a command (0) from a data byte (1). A low read strobe (port 1 pin 15)
// with chip select and the select line low puts the status on the bus pins
// that are inputs (bit 7 busy, never set; bit 6 display off; bit 4 in
// reset). A low reset line (port 1 pin 12) resets the controller's
// registers; its memory keeps what it held.
//
// Commands: 0xB0 + page (pages 0 to 3 of 8 rows), 0x00 + low and 0x10 + high
// nibble of the column (0 to 132); 0xAE / 0xAF display off / on; 0xA6 /
// 0xA7 normal / inverse; 0xA4 / 0xA5 memory / all dots lit; 0x81 followed
// by the contrast register (0 to 63); 0xE2 reset. Others (bias, power,
// scan direction) change nothing that the picture shows. A data byte fills
// the column of the page (bit 0 its top row) and moves to the next column.
//
// The picture is the first 132 columns of rows 0 to 16 (pages 0 and 1 and
// the top row of page 2).
#ifndef BOARD_BOARD_DISPLAY_H
#define BOARD_BOARD_DISPLAY_H

#include "foundation/str.h"

namespace board_detail {

constexpr int picture_width = 132;
constexpr int picture_height = 17;

// A port write request as the port device executed it.
void display_pin_written(int port, int pin);
// Counts one request on the port device (for the port request counter).
void display_count_port_request();
// The LEDs changed: the terminal shows them at the next settle.
void display_leds_changed();
// A new board: the controller as after power-up, memory dark, nothing
// published.
void display_board_reset();

// Whether the dot is lit as the display shows it now.
bool display_dot(int x, int y);
// The two text lines as read off the picture (display character codes, 24
// each): every cell of the text grid is matched against the glyphs of the
// daemon's font, normal or inverted; a dark cell is a blank and a cell that
// matches no glyph is '?'.
str display_read_line(int line);

// Output of the picture (board_display_output.cpp): a PNG file (false when
// it cannot be written), and the display's area at the top of the terminal
// (see board_terminal_layout.h): the picture with the LEDs, two dot rows per
// character cell, or the two text lines (UTF-8) with the LEDs.
bool write_display_png(const str& path);
void draw_display_on_terminal(unsigned led_mask, const str& line0, const str& line1);

}  // namespace board_detail

#endif
