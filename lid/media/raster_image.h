// Monochrome bitmaps of the daemon's display: the picture of 132 x 17 dots
// that the matrix display draws into, its stored pictures and its glyphs.
//
// Pixel (x, y) is bit y % 32 of word x * words_per_column + y / 32; 1 is a
// lit pixel, row 0 the top. Drawing into an image marks the 32 x 8 blocks of
// the display that it covers in `touched`, one set of flags shared by all
// images: only the display picture is ever drawn into, and Flush sends the
// marked blocks of it to the display link and clears their marks.
//
// Bitmap text (the body of DISPLAY BITMAP and DISPLAY STORE): rows from the
// top, each row starting on a new byte and taking (width + 7) / 8 bytes;
// within a byte the most significant bit is the leftmost pixel. Bytes
// missing at the end read as dark.
//
// Drawing never fails: an operation that does not fit the image whole does
// nothing at all.
#ifndef LID_MEDIA_RASTER_IMAGE_H
#define LID_MEDIA_RASTER_IMAGE_H

#include <cstdint>
#include <vector>

#include "foundation/str.h"

class RasterImage {
public:
    static constexpr int display_width = 132;
    static constexpr int display_height = 17;
    static constexpr int block_width = 32;
    static constexpr int band_height = 8;
    static constexpr int blocks = 5;  // the last holds columns 128 to 131
    static constexpr int bands = 3;   // the last holds row 16
    static constexpr int block_count = blocks * bands;
    // Largest side of an image made from outside data; larger ones are
    // made empty rather than allocated.
    static constexpr int max_side = 1024;

    // An empty image of 0 x 0.
    RasterImage() = default;
    // An image of width x height from a bitmap text; an empty text gives all
    // pixels dark. A side that is negative or above max_side gives the
    // empty image.
    RasterImage(int width, int height, const str& bits);

    // Copies image with its top left pixel at (x, y), its lit and dark
    // pixels alike; with invert the copied pixels are inverted.
    void Insert(int x, int y, const RasterImage& image, bool invert);
    // Writes a bitmap text of width x height at (x, y), lit and dark pixels
    // alike; an empty text draws nothing.
    void Insert(int x, int y, int width, int height, const str& bits);
    // Darkens a rectangle.
    void Clear(int x, int y, int width, int height);
    // Darkens every pixel and marks all 15 blocks.
    void Clear();
    // Sends every marked block of this image to the display link, band by
    // band and within a band block by block, and clears its mark. Each
    // block goes as one record: its first column, its band, the count of
    // columns (32, or 4 for the block at 128) and per column the byte of the
    // band's 8 rows (bit i the band's row i). The arguments have no effect.
    void Flush(int unused = 0, bool also_unused = false);

    int Width() const { return width; }
    int Height() const { return height; }
    // False outside the image.
    bool Pixel(int x, int y) const;
    // The image as text: a line per row, '#' for a lit pixel and '.' for a
    // dark one, each line ending with LF.
    str Text() const;

    // The blocks marked since they were last flushed: index band + 3 x
    // block.
    static bool touched[block_count];
    // Clears every mark (a new display starts with none).
    static void ForgetTouched();
    // The image that a missing stored picture reads as.
    static const RasterImage Empty;

private:
    RasterImage(int width, int height);
    bool fits(int x, int y, int w, int h) const;
    void set(int x, int y, bool lit);
    static void mark(int x, int y, int w, int h);

    std::vector<uint32_t> bits;
    int width = 0;
    int height = 0;
    int words_per_column = 0;
};

#endif
