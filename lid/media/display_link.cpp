/*
 * Drives the dot-matrix controller by switching single port pins and turns a byte stream of
 * records into pixels. Bytes given to write_drux_display pass one at a time through parse_byte,
 * which sends graphics data straight on or hands characters to draw_text_character; both end in
 * bus_write, one strobed cycle per byte. The parser, text cursor, inverse mask and contrast
 * register are file-wide state, so there is one display and calls must not overlap. open_device
 * has to come before init_drux_display, because the port requests use the handle it stores.
 */
#include "lid/media/display_link.h"

#include <fcntl.h>

#include <cstdio>
#include <initializer_list>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/media/fonts.h"
#include "lid/media/ports.h"

int TLD::fd = -1;

namespace {

constexpr int hold_loops = 300;
constexpr int settle_loops = 100000;
// A controller that never leaves busy (or a port that cannot be read,
// which reads as busy) is waited for this many status reads, no more.
constexpr int busy_reads = 1000;

constexpr int text_columns = 24;
// The pair 0x81, 0x20 sets the contrast to 32, the value contrast_register takes at start, in
// display_reset and in reset_state. Change them together.
constexpr unsigned char setup_commands[] = {0xAE, 0xA0, 0xC0, 0x23, 0x81, 0x20, 0xA9, 0xC1, 0xA3, 0x2F, 0xAF};

int contrast_register = 32;
int text_column = 0;
int text_row = 0;
// Makes the first soft reset raise the control lines too, in case no full reset came before it.
bool first_time = true;
// XORed into each glyph byte. It stays in force across records until character code 15 or
// reset_state clears it.
unsigned char inverse_mask = 0;

// Position within the current record. States 0, 1 and 2 await column, page and count; 3 takes
// graphics data; a count of 0 leads to 4, which takes the text length, and 5, which takes the
// characters. The count field runs down to 0 and then the state returns to 0.
struct record_parser {
    int state = 0;
    int column = 0;
    int page = 0;
    int count = 0;
    int pixel_column = 0;
};
record_parser parser;

// The controller needs its strobes held for a while.
void busy_loop(int iterations) {
    // The volatile counter keeps the compiler from removing the empty loop.
    for (volatile int i = 0; i < iterations; i = i + 1) {
    }
}

void set_bus(unsigned char byte) {
    for (int bit = 0; bit < 8; bit++) port_write(TLD::fd, display_bus_port, display_bus_pins[bit], (byte >> bit) & 1);
}

// One write cycle of the bus: the byte, the select line, then the write
// strobe held low within chip select.
void bus_write(unsigned char byte, int select) {
    // Data and select line are set before the strobes fall, so the controller sees settled values
    // during the write.
    set_bus(byte);
    port_write(TLD::fd, display_control_port, display_select_pin, select);
    port_write(TLD::fd, display_control_port, display_chip_select_pin, 0);
    port_write(TLD::fd, display_control_port, display_write_pin, 0);
    busy_loop(hold_loops);
    port_write(TLD::fd, display_control_port, display_write_pin, 1);
    port_write(TLD::fd, display_control_port, display_chip_select_pin, 1);
}

void display_write_command(unsigned char byte) {
    bus_write(byte, 0);
    port_write(TLD::fd, display_control_port, display_select_pin, 1);
}

void display_write_data(unsigned char byte) { bus_write(byte, 1); }

unsigned char display_read_status() {
    // The bus pins become inputs for the read and outputs again at the end; without that last step
    // later writes would not reach the controller.
    for (int pin : display_bus_pins) port_dir(TLD::fd, display_bus_port, pin, 0);
    port_write(TLD::fd, display_control_port, display_select_pin, 0);
    port_write(TLD::fd, display_control_port, display_chip_select_pin, 0);
    port_write(TLD::fd, display_control_port, display_write_pin, 1);
    port_write(TLD::fd, display_control_port, display_read_pin, 0);
    unsigned char status = 0;
    for (int bit = 7; bit >= 0; bit--) {
        // A failed read counts as 1.
        if (port_read(TLD::fd, display_bus_port, display_bus_pins[bit]) != 0) status |= static_cast<unsigned char>(1 << bit);
    }
    port_write(TLD::fd, display_control_port, display_read_pin, 1);
    port_write(TLD::fd, display_control_port, display_write_pin, 1);
    port_write(TLD::fd, display_control_port, display_chip_select_pin, 1);
    port_write(TLD::fd, display_control_port, display_select_pin, 1);
    for (int pin : display_bus_pins) port_dir(TLD::fd, display_bus_port, pin, 1);
    return status;
}

void display_wait_ready() {
    // Bit 7 of the status is the busy flag. The settling loop below runs even when the read limit
    // was reached.
    for (int i = 0; i < busy_reads && (display_read_status() & 0x80); i++) {
    }
    busy_loop(settle_loops);
}

// The column goes out in two halves: 45 (0x2D) is sent as 0x0D and 0x12.
void set_column(int pixel_column) {
    display_write_command(static_cast<unsigned char>(0x00 + (pixel_column & 0x0F)));
    display_write_command(static_cast<unsigned char>(0x10 + ((pixel_column & 0xFF) >> 4)));
}

void display_clear_page(int page) {
    display_write_command(static_cast<unsigned char>(0xB0 + page));
    display_write_command(0x00);
    display_write_command(0x10);
    for (int column = 0; column <= 132; column++) display_write_data(0);
}

// A full reset sets up the pins, pulses the reset line and darkens the display. A soft one sends
// command 0xE2 instead and leaves pages 0 to 2, the text cursor and the inverse mask alone. Both
// repeat the set-up commands.
void display_reset(bool full) {
    if (full) {
        port_open_drain(TLD::fd, display_bus_port, 0, 1);
        port_dir(TLD::fd, display_bus_port, 0, 1);
        for (int pin : {6, 7, 8, 9, 3, 2}) port_dir(TLD::fd, display_bus_port, pin, 1);
        port_open_drain(TLD::fd, display_bus_port, 1, 1);
        port_dir(TLD::fd, display_bus_port, 1, 1);
        for (int pin : {display_write_pin, display_chip_select_pin, display_reset_pin, display_select_pin, display_read_pin})
            port_dir(TLD::fd, display_control_port, pin, 1);
    }
    // The control lines are active low, so they are raised to idle before anything is sent.
    if (full || first_time) {
        first_time = false;
        for (int pin : {display_chip_select_pin, display_write_pin, display_reset_pin, display_select_pin, display_read_pin})
            port_write(TLD::fd, display_control_port, pin, 1);
    }
    if (full) {
        port_write(TLD::fd, display_control_port, display_reset_pin, 0);
        busy_loop(settle_loops);
        port_write(TLD::fd, display_control_port, display_reset_pin, 1);
    } else {
        display_write_command(0xE2);
    }
    display_wait_ready();
    for (unsigned char command : setup_commands) {
        // Each set-up command waits for the controller before the next one goes out.
        display_write_command(command);
        display_wait_ready();
    }
    contrast_register = 32;
    if (full) TLD::clear_drux_display();
}

// The left pixel column of a text column.
int text_pixel_column(int column) {
    // Columns start 5 pixels apart at both ends and 6 apart in the middle. The parts join up:
    // column 6 starts at 30, 7 at 36, 16 at 90, 17 at 96, and 23, the last, at 126.
    if (column < 7) return 5 * column;
    if (column <= 16) return 6 * column - 6;
    return 5 * column + 11;
}

void next_text_row() {
    text_column = 0;
    // The row may pass 1. Printable characters then draw nothing but still move the cursor, until
    // a text record or a clear sets it back.
    text_row++;
    display_write_command(static_cast<unsigned char>(0xB0 + text_row));
    display_write_command(0x00);
    display_write_command(0x10);
}

// Draws one character at the text cursor or obeys a control code: 10 ends the line, 14 and 15
// switch inverse on and off, 11 and 12 do a soft reset. The last four return before the cursor
// moves.
void draw_text_character(unsigned char c) {
    if (c == 10) {
        // The shared increment below takes the column past the limit, which triggers
        // next_text_row.
        text_column = text_columns;
    } else if (c == 14) {
        inverse_mask = 0xFF;
    } else if (c == 15) {
        inverse_mask = 0;
    } else if (c == 11 || c == 12) {
        display_reset(false);
    } else if (text_row <= 1) {
        int x = text_pixel_column(text_column);
        // These five codes are drawn one pixel further left. The next character is not shifted, as
        // x is worked out afresh from text_column.
        if (c == 222 || c == 224 || c == 229 || c == 234 || c == 236) x--;
        const unsigned char* glyph = text_font[c];
        if (text_row == 0) {
            display_write_command(0xB0);
            set_column(x);
            for (int i = 0; i < glyph_columns; i++) display_write_data(glyph[i] ^ inverse_mask);
        } else {
            // Line 1 sits on pixel rows 9 to 16: one row down into page 1,
            // its last row in page 2.
            display_write_command(0xB1);
            set_column(x);
            // The low seven bits move down one row and bit 7 becomes the top row of page 2. Glyph
            // byte 0x81 gives 0x02 in page 1 and 1 in page 2; inverted it gives 0xFC and 0.
            for (int i = 0; i < glyph_columns; i++)
                display_write_data(static_cast<unsigned char>(((glyph[i] & 0x7F) ^ (inverse_mask & 0x7F)) << 1));
            display_write_command(0xB2);
            set_column(x);
            for (int i = 0; i < glyph_columns; i++) display_write_data(((glyph[i] ^ inverse_mask) & 0x80) ? 1 : 0);
        }
    }
    if (c == 11 || c == 12 || c == 14 || c == 15) return;
    text_column++;
    if (text_column >= text_columns) next_text_row();
}

// Advances the record by one byte. The bytes 10, 1, 2, a, b write a and b at pixel columns 10 and
// 11 of page 1; the bytes 3, 0, 0, 1, 'H' draw an H in text column 3, at pixel column 15.
void parse_byte(unsigned char byte) {
    record_parser& p = parser;
    switch (p.state) {
        case 0:
            p.column = byte;
            p.state = 1;
            break;
        case 1:
            p.page = byte;
            p.state = 2;
            break;
        case 2:
            p.count = byte;
            display_write_command(static_cast<unsigned char>(0xB0 + p.page));
            if (p.count > 0) {
                display_write_command(static_cast<unsigned char>(0xB0 + p.page));
                p.state = 3;
                p.pixel_column = p.column;
            } else {
                p.state = 4;
                // A text record moves the shared cursor, so a later writeln_drux_display carries
                // on behind its last character.
                text_column = p.column;
                text_row = p.page;
                p.pixel_column = text_pixel_column(p.column);
            }
            set_column(p.pixel_column);
            break;
        case 3:
            display_write_data(byte);
            if (--p.count == 0) p.state = 0;
            break;
        case 4:
            p.count = byte;
            // A text of length 0 ends the record here, having just moved the cursor.
            p.state = p.count > 0 ? 5 : 0;
            break;
        default:
            draw_text_character(byte);
            if (--p.count == 0) p.state = 0;
            break;
    }
}

}  // namespace

int TLD::open_device(const char* path) {
    fd = board_open(path, O_RDONLY);
    return fd;
}

int TLD::init_drux_display() {
    board_log_call(str("DISPLAY fd = ") + str(fd, 0));
    display_reset(true);
    // Drops a half-received record, so the next byte is read as a first column.
    parser = record_parser{};
    return 0;
}

int TLD::write_drux_display(const unsigned char* bytes, int n) {
    if (n < 0) return -1;
    for (int i = 0; i < n; i++) parse_byte(bytes[i]);
    return n;
}

// Builds the record from the current cursor, so successive calls continue the line. "Hi" at column
// 3, row 1 becomes 3, 1, 0, 2, 'H', 'i'. A text of 24 characters needs no terminator.
void TLD::writeln_drux_display(const unsigned char* text) {
    unsigned char record[4 + text_columns];
    int m = 0;
    while (m < text_columns && text[m] != 0) {
        record[4 + m] = text[m];
        m++;
    }
    record[0] = static_cast<unsigned char>(text_column);
    record[1] = static_cast<unsigned char>(text_row);
    record[2] = 0;
    record[3] = static_cast<unsigned char>(m);
    write_drux_display(record, 4 + m);
}

void TLD::clear_drux_display() {
    for (int page = 0; page < 3; page++) display_clear_page(page);
    text_column = 0;
    text_row = 0;
}

void TLD::inc_contrast_drux_display(int up) {
    if (up != 0 && contrast_register < 63) contrast_register++;
    if (up == 0 && contrast_register > 0) contrast_register--;
    // At either limit the unchanged value is sent again.
    display_write_command(0x81);
    display_write_command(static_cast<unsigned char>(contrast_register));
}

int TLD::contrast() { return contrast_register; }

// Touches the variables alone: nothing is sent to the controller, and fd stays as it is.
void TLD::reset_state() {
    contrast_register = 32;
    text_column = 0;
    text_row = 0;
    first_time = true;
    inverse_mask = 0;
    parser = record_parser{};
}

void TLD::hook_init() {
    // The level is written before the pin becomes an output, so that the output starts high.
    port_write(fd, speaker_amplifier_port, speaker_amplifier_pin, 1);
    port_dir(fd, speaker_amplifier_port, speaker_amplifier_pin, 1);
    port_dir(fd, hook_port, hook_pin, 0);
}

int TLD::keyb_get_hook() { return port_read(fd, hook_port, hook_pin) == 0 ? 'z' : 'y'; }

void TLD::put_led_drux_display(int handle, int n) {
    // The bits do not follow the LED numbers: LED 3 is 0x20, so n = -3 sends the off request with
    // 0x20. Entry 0 is the empty mask.
    static const unsigned long bits[9] = {0, 0x04, 0x10, 0x20, 0x40, 0x01, 0x02, 0x80, 0x08};
    const int led = n < 0 ? -n : n;
    const unsigned long mask = (led >= 1 && led <= 8) ? bits[led] : 0;
    board_ioctl_value(handle, n >= 0 ? led_request_on : led_request_off, mask);
}
