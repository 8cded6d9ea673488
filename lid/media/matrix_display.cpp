#include "lid/media/matrix_display.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>

#include "board/board.h"
#include "lid/media/display_link.h"

MatrixDisplay theDisplay;

MatrixDisplay::MatrixDisplay() { memset(grid, ' ', sizeof grid); }

void MatrixDisplay::SetDevice(const str& path) {
    Clear();
    str device = path;
    TLD::open_device(device.c_str());
    contrast_steps = 38;
}

void MatrixDisplay::SetLedDevice(const str& path) {
    str device = path;
    if (led_fd >= 0) board_close(led_fd);
    led_fd = board_open(device.c_str(), O_WRONLY);
}

void MatrixDisplay::Clear() { memset(grid, ' ', sizeof grid); }

void MatrixDisplay::Print(int column, int line, const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 14) {
            inverse = 1;
        } else if (c == 15) {
            inverse = 0;
        } else if (c == 11 || c == 12) {
            // no drawing
        } else if (column >= 0 && column < columns) {
            if (line == 0 || line == 1) grid[line][column] = static_cast<char>(c);
            column++;
        } else if (column < 0) {
            column++;
        }
    }
}

void MatrixDisplay::Flush(bool) { board_display_show(Line(0), Line(1)); }

str MatrixDisplay::Line(int line) const {
    if (line < 0 || line >= lines) return str();
    return str(grid[line], columns);
}

void MatrixDisplay::SetLedState(const str& led, const str& state, int freq) {
    const int n = led.value();
    if (n < 1 || n > led_count) return;
    led_blink& blink = leds[n - 1];
    if (state == "on") {
        TLD::put_led_drux_display(led_fd, n);
        blink.timer.clear();
    } else if (state == "off") {
        TLD::put_led_drux_display(led_fd, -n);
        blink.timer.clear();
    } else if (state == "blink") {
        blink.state = 0;
        blink.half_period = (freq != 0 ? freq : 250) / 2;
        led_blink_toggle(this, reinterpret_cast<void*>(static_cast<intptr_t>(n - 1)));
    }
}

void MatrixDisplay::led_blink_toggle(void* display, void* index) {
    MatrixDisplay& d = *static_cast<MatrixDisplay*>(display);
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(index));
    led_blink& blink = d.leds[i];
    blink.state = 1 - blink.state;
    TLD::put_led_drux_display(d.led_fd, blink.state == 1 ? i + 1 : -(i + 1));
    if (blink.half_period >= 1 && blink.half_period <= 4999) {
        blink.timer.callback(blink.half_period, led_blink_toggle, display, index);
    }
}
