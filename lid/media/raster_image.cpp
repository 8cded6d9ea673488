/*
 * Holds one-bit images and sends the display's picture block by block. Pixels are kept by column,
 * in 32-bit words with the top row in bit 0. Drawing into an image also marks the touched display
 * blocks, and Flush sends the marked blocks and clears their marks. The marks are shared by all
 * images, so drawing into an image other than the display's picture marks blocks too. Building an
 * image from a bitmap text marks none.
 */
#include "lid/media/raster_image.h"

#include <cstddef>

#include "lid/media/display_link.h"

bool RasterImage::touched[RasterImage::block_count] = {};
const RasterImage RasterImage::Empty;

namespace {

// The bit of a bitmap text for pixel (x, y) of an image `width` wide.
bool bitmap_pixel(const str& text, int width, int x, int y) {
    // Rows start on whole bytes with the leftmost pixel in the top bit: a 5-wide image uses one
    // byte per row, a 12-wide one two.
    const int row_bytes = (width + 7) / 8;
    const long long index = static_cast<long long>(y) * row_bytes + x / 8;
    // A text that is too short leaves the remaining pixels dark.
    if (index >= text.length()) return false;
    return (static_cast<unsigned char>(text[static_cast<int>(index)]) >> (7 - x % 8)) & 1;
}

}  // namespace

RasterImage::RasterImage(int w, int h) {
    // A size out of range leaves the image as its members' defaults make it, with no storage
    // assigned.
    if (w <= 0 || h <= 0 || w > max_side || h > max_side) return;
    width = w;
    height = h;
    // Rounds up: 17 rows need one word per column, 33 rows need two.
    words_per_column = (h + 31) / 32;
    bits.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(words_per_column), 0);
}

RasterImage::RasterImage(int w, int h, const str& text) : RasterImage(w, h) {
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) set(x, y, bitmap_pixel(text, width, x, y));
}

bool RasterImage::fits(int x, int y, int w, int h) const {
    // Sums in 64 bits: coordinates come from outside.
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && static_cast<long long>(x) + w <= width &&
           static_cast<long long>(y) + h <= height;
}

bool RasterImage::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    return (bits[static_cast<std::size_t>(x * words_per_column + y / 32)] >> (y % 32)) & 1;
}

// There is no range check here; callers must have established that the pixel lies inside the
// image.
void RasterImage::set(int x, int y, bool lit) {
    uint32_t& word = bits[static_cast<std::size_t>(x * words_per_column + y / 32)];
    const uint32_t bit = uint32_t{1} << (y % 32);
    word = lit ? (word | bit) : (word & ~bit);
}

void RasterImage::mark(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    const int last_band = (y + h - 1) / band_height;
    const int last_block = (x + w - 1) / block_width;
    for (int band = y / band_height; band <= last_band && band < bands; band++)
        for (int block = x / block_width; block <= last_block && block < blocks; block++)
            touched[band + bands * block] = true;
}

void RasterImage::Insert(int x, int y, const RasterImage& image, bool invert) {
    // An image that does not fit entirely is refused, not clipped.
    if (!fits(x, y, image.width, image.height)) return;
    for (int ix = 0; ix < image.width; ix++)
        for (int iy = 0; iy < image.height; iy++) set(x + ix, y + iy, image.Pixel(ix, iy) != invert);
    mark(x, y, image.width, image.height);
}

void RasterImage::Insert(int x, int y, int w, int h, const str& text) {
    if (text.is_empty() || !fits(x, y, w, h)) return;
    for (int iy = 0; iy < h && y + iy < display_height; iy++)
        for (int ix = 0; ix < w && x + ix < display_width; ix++) set(x + ix, y + iy, bitmap_pixel(text, w, ix, iy));
    mark(x, y, w, h);
}

void RasterImage::Clear(int x, int y, int w, int h) {
    if (!fits(x, y, w, h)) return;
    for (int ix = 0; ix < w; ix++)
        for (int iy = 0; iy < h; iy++) set(x + ix, y + iy, false);
    mark(x, y, w, h);
}

void RasterImage::Clear() {
    bits.assign(bits.size(), 0);
    for (bool& flag : touched) flag = true;
}

void RasterImage::ForgetTouched() {
    for (bool& flag : touched) flag = false;
}

void RasterImage::Flush(int, bool) {
    unsigned char record[3 + block_width];
    for (int band = 0; band < bands; band++) {
        for (int block = 0; block < blocks; block++) {
            bool& flag = touched[band + bands * block];
            if (!flag) continue;
            // The mark is cleared as the block is taken, so an unchanged block is not sent again
            // by the next flush.
            flag = false;
            const int first = block * block_width;
            // The last block is narrower: with 132 columns, the one starting at 128 has 4.
            const int count = first + block_width <= display_width ? block_width : display_width - first;
            // A record is the first column, the band and the column count, followed by one byte
            // per column.
            record[0] = static_cast<unsigned char>(first);
            record[1] = static_cast<unsigned char>(band);
            record[2] = static_cast<unsigned char>(count);
            for (int c = 0; c < count; c++) {
                const int x = first + c;
                // The display's 17 rows fit the first word of a column.
                const uint32_t word = x < width && words_per_column > 0 ? bits[static_cast<std::size_t>(x * words_per_column)] : 0;
                // The shift brings the band's 8 rows into the low byte, the upper row in bit 0;
                // band 1 takes rows 8 to 15.
                record[3 + c] = static_cast<unsigned char>(word >> (band_height * band));
            }
            TLD::write_drux_display(record, count + 3);
        }
    }
}

str RasterImage::Text() const {
    str out;
    for (int y = 0; y < height; y++) {
        str row('.', width);
        for (int x = 0; x < width; x++)
            if (Pixel(x, y)) row.set_character(x, '#');
        out += row;
        out += '\n';
    }
    return out;
}
