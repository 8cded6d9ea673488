// The web interface's call control (dial, hang up, accept) and the picture
// of the display that the web can show.
#include "ui/core/display_bitmap.h"
#include "ui/core/gui_object.h"

namespace {

// BMP file header and information header of a 145 x 19 picture of one bit
// a pixel, then palette entry 0 black and entry 1 white.
const unsigned char bitmap_header[62] = {
    'B', 'M', 0xBA, 0x01, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,  // file: 442 bytes, rows at 62
    40, 0, 0, 0, 145, 0, 0, 0, 19, 0, 0, 0,               // 40-byte header, 145 x 19
    1, 0, 1, 0, 0, 0, 0, 0, 0x7C, 0x01, 0, 0,             // 1 plane, 1 bit, no compression, 380 bytes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // resolutions and colour counts not given
    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0,                      // black, white
};

constexpr int glyph_width = 6;  // 5 columns and a gap

// Paints one line from column 1 at the given top row; the inverse flag
// carries over to the next line.
void paint_line(bitmap_pixels& pixels, const str& line, int top, bool& inverse) {
    int column = 1;
    for (int i = 0; i < line.length(); i++) {
        const unsigned char code = static_cast<unsigned char>(line[i]);
        if (code == 14) {
            inverse = true;
        } else if (code == 15) {
            inverse = false;
        } else {
            if (column + 4 < bitmap_columns) draw_bitmap_glyph(pixels, column, top, code, inverse);
            column += glyph_width;
        }
    }
}

}  // namespace

void gui_object::remote_key(const str& word, const str& number) {
    if (word == "DIAL") {
        if (!number.is_empty()) dial_number(str("ENTER"), number, outgoing_uri());
    } else if (word == "HANGUP") {
        hangup_states(0, 8);
        if (!completion_subscription.is_empty() && !completion_background) unsubscribe_call_completion();
        update_mode(0);
    } else if (word == "ACCEPT") {
        key(str("ENTER"), 1);
    }
}

void draw_bitmap_glyph(bitmap_pixels& pixels, int column, int top, unsigned char code, bool inverse) {
    for (int i = 0; i < 5; i++) {
        const unsigned char bits = display_font[code][i];
        for (int b = 0; b < 8; b++) {
            const bool lit = (bits >> b) & 1;
            const int x = column + i, y = top + b;
            if (lit != inverse && x >= 0 && x < bitmap_columns && y >= 0 && y < bitmap_rows) pixels[y][x] = true;
        }
    }
}

str display_bitmap(const gui_object& gui) {
    bitmap_pixels pixels = {};
    bool inverse = false;
    paint_line(pixels, gui.shown_line1, 1, inverse);
    paint_line(pixels, gui.shown_line2, 10, inverse);

    str out(reinterpret_cast<const char*>(bitmap_header), sizeof bitmap_header);
    for (int row = bitmap_rows - 1; row >= 0; row--) {
        for (int group = 0; group < bitmap_columns / 16; group++) {
            unsigned word = 0xFFFF;
            for (int k = 0; k < 16; k++)
                if (pixels[row][group * 16 + k]) word &= ~(0x8000u >> k);
            out += static_cast<char>(word >> 8);
            out += static_cast<char>(word & 0xFF);
        }
    }
    return out;
}
