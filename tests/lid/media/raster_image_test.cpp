// Raster images: the bitmap text, drawing with its bounds, the marks of the
// changed blocks and the records that a flush sends to the display.
#include "lid/media/raster_image.h"

#include "lid/media/display_link.h"
#include "media_fixture.h"

namespace {

using raster_image_test = media_fixture;

TEST_F(raster_image_test, bitmap_text_and_its_text_form) {
    struct image_case {
        int width, height;
        std::string bits;
        std::string text;
    };
    const image_case cases[] = {
        // One byte per row; the low bits of a 3-column row are ignored.
        {3, 2, "\xA0\x5F", "#.#\n.#.\n"},
        // Two bytes per row of 10 columns; the most significant bit leftmost.
        {10, 2, std::string("\x81\x40\x00\xC0", 4), "#......#.#\n........##\n"},
        // Bytes missing at the end read as dark.
        {4, 3, "\xF0", "####\n....\n....\n"},
        {2, 2, "", "..\n..\n"},
        // A side that is negative or too large gives the empty image.
        {-1, 3, "\xFF", ""},
        {RasterImage::max_side + 1, 1, "\xFF", ""},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.text);
        const RasterImage image(c.width, c.height, str(c.bits.data(), static_cast<int>(c.bits.size())));
        EXPECT_EQ(text_of(image.Text()), c.text);
    }
    const RasterImage tall(1, 40, std::string(40, '\x80').c_str());
    EXPECT_TRUE(tall.Pixel(0, 39));  // a second word per column
    EXPECT_FALSE(tall.Pixel(1, 0));
}

TEST_F(raster_image_test, inserting_copies_lit_and_dark_pixels_within_the_bounds) {
    RasterImage picture(8, 4, str());
    const RasterImage glyph(2, 2, "\x80\x40");  // #. / .#
    picture.Insert(0, 0, RasterImage(8, 4, "\xFF\xFF\xFF\xFF"), false);
    picture.Insert(1, 1, glyph, false);
    EXPECT_EQ(text_of(picture.Text()), "########\n##.#####\n#.######\n########\n");
    picture.Insert(5, 1, glyph, true);
    EXPECT_EQ(text_of(picture.Text()), "########\n##.##.##\n#.####.#\n########\n");
    const std::string before = text_of(picture.Text());
    // One column or row past the edge, or a negative position: nothing.
    picture.Insert(7, 0, glyph, false);
    picture.Insert(0, 3, glyph, false);
    picture.Insert(-1, 0, glyph, false);
    picture.Insert(7, 0, 2, 1, "\x00");
    picture.Clear(0, 0, 9, 1);
    picture.Insert(0, 0, 2, 1, "");  // an empty text draws nothing
    EXPECT_EQ(text_of(picture.Text()), before);
    picture.Clear(1, 1, 6, 2);
    EXPECT_EQ(text_of(picture.Text()), "########\n#......#\n#......#\n########\n");
    picture.Insert(0, 3, 8, 1, "\x81");
    EXPECT_EQ(text_of(picture.Text()).substr(27), "#......#\n");
}

TEST_F(raster_image_test, drawing_marks_the_blocks_it_covers) {
    struct mark_case {
        int x, y, width, height;
        std::vector<int> blocks;  // band + 3 x block
    };
    const mark_case cases[] = {
        {126, 9, 5, 8, {1 + 3 * 3, 2 + 3 * 3, 1 + 3 * 4, 2 + 3 * 4}},  // a glyph on line 1 at the right edge
        {0, 0, 5, 8, {0}},
        {31, 7, 2, 2, {0, 1, 3, 4}},
        {128, 16, 4, 1, {2 + 3 * 4}},
        {131, 16, 2, 1, {}},  // one column too far: nothing drawn, nothing marked
    };
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.x);
        RasterImage::ForgetTouched();
        RasterImage picture(RasterImage::display_width, RasterImage::display_height, str());
        picture.Insert(c.x, c.y, RasterImage(c.width, c.height, str()), false);
        EXPECT_EQ(touched_blocks(), c.blocks);
    }
}

class raster_flush_test : public media_fixture {
protected:
    void SetUp() override {
        media_fixture::SetUp();
        ASSERT_GE(TLD::open_device("/dev/inca-port"), 0);
        TLD::init_drux_display();
    }
    // The records of a flush seen by the controller: each graphics record
    // is two page commands and two column commands, then its data bytes.
    void flush_and_count(RasterImage& picture, long long& records, long long& data) {
        const long long commands = board_display_commands();
        const long long bytes = board_display_data_bytes();
        picture.Flush();
        records = (board_display_commands() - commands) / 4;
        data = board_display_data_bytes() - bytes;
    }
    RasterImage picture{RasterImage::display_width, RasterImage::display_height, str()};
};

TEST_F(raster_flush_test, only_changed_blocks_travel) {
    long long records = 0, data = 0;
    picture.Clear();
    flush_and_count(picture, records, data);
    EXPECT_EQ(records, 15);
    EXPECT_EQ(data, 3 * 132);  // 12 blocks of 32 columns and 3 of 4
    flush_and_count(picture, records, data);
    EXPECT_EQ(records, 0);  // nothing marked any more

    picture.Insert(70, 12, 1, 1, "\x80");  // one dot: block 2, band 1
    flush_and_count(picture, records, data);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(data, 32);
    EXPECT_EQ(board_picture(), dark_picture_with({{70, 12}}));

    picture.Insert(129, 16, 1, 1, "\x80");  // the narrow block of the last band
    flush_and_count(picture, records, data);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(data, 4);
    EXPECT_EQ(board_picture(), dark_picture_with({{70, 12}, {129, 16}}));
}

TEST_F(raster_flush_test, the_controller_shows_the_picture_dot_for_dot) {
    // A pattern over every block: the dots where (x * 7 + y * 3) % 5 == 0.
    std::string bits;
    for (int y = 0; y < RasterImage::display_height; y++) {
        for (int byte = 0; byte < 17; byte++) {
            unsigned char b = 0;
            for (int bit = 0; bit < 8; bit++) {
                const int x = byte * 8 + bit;
                if (x < RasterImage::display_width && (x * 7 + y * 3) % 5 == 0) b |= static_cast<unsigned char>(0x80 >> bit);
            }
            bits += static_cast<char>(b);
        }
    }
    picture.Insert(0, 0, 132, 17, str(bits.data(), static_cast<int>(bits.size())));
    picture.Flush();
    EXPECT_EQ(board_picture(), text_of(picture.Text()));
}

}  // namespace
