// The board's display picture as a PNG file and at the top of the terminal.
#include <png.h>

#include <cstdio>
#include <vector>

#include "board/board_display.h"
#include "board/board_internal.h"
#include "board/board_terminal_layout.h"
#include "lid/media/matrix_display.h"

namespace board_detail {

namespace {

// Each dot is a square of 3 x 3 pixels with a gap of one, on a margin of
// 4 pixels, in the colours of a backlit display.
constexpr int dot_pixels = 4;
constexpr int margin = 4;
constexpr unsigned char background[3] = {0xC4, 0xD2, 0xA8};
constexpr unsigned char dark_dot[3] = {0xB6, 0xC4, 0x9C};
constexpr unsigned char lit_dot[3] = {0x1E, 0x26, 0x1C};

struct png_file {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~png_file() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) fclose(file);
    }
};

// The half-block character for the dots of two rows in one cell.
const char* cell(bool top, bool bottom) {
    if (top && bottom) return "\u2588";
    if (top) return "\u2580";
    if (bottom) return "\u2584";
    return " ";
}

}  // namespace

bool write_display_png(const str& path) {
    const int width = 2 * margin + picture_width * dot_pixels;
    const int height = 2 * margin + picture_height * dot_pixels;
    std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3));
    for (int i = 0; i < width * height; i++)
        for (int k = 0; k < 3; k++) pixels[static_cast<size_t>(3 * i + k)] = background[k];
    for (int y = 0; y < picture_height; y++) {
        for (int x = 0; x < picture_width; x++) {
            const unsigned char* colour = display_dot(x, y) ? lit_dot : dark_dot;
            for (int py = 0; py < dot_pixels - 1; py++)
                for (int px = 0; px < dot_pixels - 1; px++) {
                    const size_t at = static_cast<size_t>(3 * ((margin + y * dot_pixels + py) * width + margin +
                                                               x * dot_pixels + px));
                    for (int k = 0; k < 3; k++) pixels[at + static_cast<size_t>(k)] = colour[k];
                }
        }
    }
    str temporary = path + ".new";
    png_file out;
    out.file = fopen(temporary.c_str(), "wb");
    if (!out.file) return false;
    out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!out.png) return false;
    out.info = png_create_info_struct(out.png);
    if (!out.info) return false;
    // libpng reports its failures by a long jump back here; nothing that
    // needs a destructor is made between here and the end of the writing.
    if (setjmp(png_jmpbuf(out.png))) return false;
    png_init_io(out.png, out.file);
    png_set_IHDR(out.png, out.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(out.png, out.info);
    for (int y = 0; y < height; y++) png_write_row(out.png, &pixels[static_cast<size_t>(3 * y * width)]);
    png_write_end(out.png, out.info);
    if (fclose(out.file) != 0) {
        out.file = nullptr;
        return false;
    }
    out.file = nullptr;
    str final_path = path;
    return rename(temporary.c_str(), final_path.c_str()) == 0;
}

void draw_display_on_terminal(unsigned led_mask, const str& line0, const str& line1) {
    if (!terminal_layout_ready()) return;
    const terminal_area area = terminal_display_area();
    if (area == terminal_area::none) return;
    // LED 1 to 6 by their bits on the LED device.
    static const unsigned led_bits[6] = {0x04, 0x10, 0x20, 0x40, 0x01, 0x02};
    auto led = [led_mask](int n) { return str((led_mask & led_bits[n]) ? "\u25CF" : "\u25CB"); };
    const bool picture = area == terminal_area::picture;
    const int width = picture ? picture_width : MatrixDisplay::columns;
    // The cursor is kept where the scrolling lines left it.
    str out("\x1b" "7\x1b[1;1H\u250C");
    for (int x = 0; x < width; x++) out += "\u2500";
    out += "\u2510\x1b[K\r\n";
    if (picture) {
        for (int row = 0; row < terminal_picture_rows; row++) {
            out += "\u2502";
            for (int x = 0; x < picture_width; x++) out += cell(display_dot(x, 2 * row), display_dot(x, 2 * row + 1));
            out += "\u2502";
            if (row < 6) out += str(" LED ") + str(row + 1, 1) + " " + led(row);
            out += "\x1b[K\r\n";
        }
    } else {
        // The two text lines as read off the picture, three LEDs beside each.
        const str lines[2] = {line0, line1};
        for (int line = 0; line < 2; line++) {
            out += str("\u2502") + lines[line] + "\u2502 LED";
            for (int n = 3 * line; n < 3 * line + 3; n++) out += str(" ") + str(n + 1, 1) + " " + led(n);
            out += "\x1b[K\r\n";
        }
    }
    out += "\u2514";
    for (int x = 0; x < width; x++) out += "\u2500";
    out += "\u2518\x1b[K\x1b" "8";
    terminal_write(out);
}

}  // namespace board_detail
