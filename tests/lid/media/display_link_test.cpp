// The display link: records to the display controller over the port pins,
// contrast steps, the hook switch and the LED switching.
#include "lid/media/display_link.h"

#include "board/board_requests.h"
#include "lid/media/fonts.h"
#include "lid/media/ports.h"
#include "media_fixture.h"

namespace {

using display_link_test = media_fixture;

// The hook state comes back as a character, 'y' for on hook and 'z' for off hook.
TEST_F(display_link_test, hook_switch_reads_through_the_port_device) {
    // Before the port device is open the read fails, which counts as on hook.
    EXPECT_EQ(TLD::keyb_get_hook(), 'y');
    // The device has to be open before hook_init, which sets pin 12 of port 2 as a high output and
    // pin 11 as an input through it.
    ASSERT_GE(TLD::open_device("/dev/inca-port"), 0);
    TLD::hook_init();
    board_pin pin {};
    ASSERT_TRUE(board_port_pin(2, 12, pin));
    EXPECT_EQ(pin.output, 1);
    EXPECT_EQ(pin.level, 1);
    ASSERT_TRUE(board_port_pin(2, 11, pin));
    EXPECT_EQ(pin.output, 0);

    // The repeated "hook off" shows that the call reports the present state, not a change since
    // the last read.
    const std::pair<const char*, int> steps[] = {{"hook on", 'y'}, {"hook off", 'z'}, {"hook off", 'z'}, {"hook on", 'y'}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        ASSERT_EQ(board_control_command(step.first), str("ok\n"));
        EXPECT_EQ(TLD::keyb_get_hook(), step.second);
    }
}

// The setters return 0 on success, while port_read returns the pin's level, so a failed read must
// be told apart by -1. Both an unknown port (9) and a closed descriptor (-1) fail.
TEST_F(display_link_test, port_requests_carry_port_pin_and_value) {
    const int port = TLD::open_device("/dev/inca-port");
    EXPECT_EQ(port_dir(port, 1, 13, 1), 0);
    EXPECT_EQ(port_write(port, 1, 13, 1), 0);
    EXPECT_EQ(port_open_drain(port, 2, 1, 1), 0);
    EXPECT_EQ(port_pull_up(port, 2, 1, 1), 0);
    EXPECT_EQ(port_pull_enable(port, 2, 1, 1), 0);
    EXPECT_EQ(port_read(port, 1, 13), 1);
    EXPECT_EQ(port_write(port, 1, 13, 0), 0);
    EXPECT_EQ(port_read(port, 1, 13), 0);
    board_pin pin {};
    ASSERT_TRUE(board_port_pin(2, 1, pin));
    // A sum of 3 means that all three flags were set, one by each request above.
    EXPECT_EQ(pin.open_drain + pin.pull_up + pin.pull_enable, 3);
    EXPECT_EQ(port_read(port, 9, 0), -1);
    EXPECT_EQ(port_read(-1, 1, 13), -1);
    EXPECT_NE(port_write(-1, 1, 13, 1), 0);
}

// A positive number lights that LED and a negative one puts it out. Putting out LED 5, which is
// not lit, still writes its mask 0x01 and leaves 1 and 7 lit. Number 9 has no LED: it writes an
// empty mask and changes nothing.
TEST_F(display_link_test, leds_switch_by_number) {
    const int leds = board_open("/dev/ledmatrix", O_WRONLY);
    TLD::put_led_drux_display(leds, 1);
    TLD::put_led_drux_display(leds, 7);
    TLD::put_led_drux_display(leds, -5);
    TLD::put_led_drux_display(leds, -1);
    TLD::put_led_drux_display(leds, 9);
    EXPECT_EQ(log_lines("led.log"), (std::vector<std::string>{"on 0x04, lit: 1", "on 0x80, lit: 1 7",
                                                              "off 0x01, lit: 1 7", "off 0x04, lit: 7",
                                                              "on 0x00, lit: 7"}));
    EXPECT_EQ(board_led_mask(), 0x80u);
}

// Starts each test with the port device open and the controller initialised, in that order because
// the display is driven over the port's pins. The byte and command counters already include the
// initialisation, so tests measure differences or add its share.
class display_record_test : public media_fixture {
protected:
    void SetUp() override {
        media_fixture::SetUp();
        ASSERT_GE(TLD::open_device("/dev/inca-port"), 0);
        ASSERT_EQ(TLD::init_drux_display(), 0);
    }
    // Expects the whole length back, even when the bytes end in the middle of a record.
    void write(const std::vector<unsigned char>& bytes) {
        EXPECT_EQ(TLD::write_drux_display(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
};

TEST_F(display_record_test, initialisation_leaves_the_controller_on_dark_at_contrast_32) {
    EXPECT_EQ(board_picture(), dark_picture_with());
    EXPECT_EQ(board_display_contrast(), 32);
    // The bus pins are outputs again after the status reads.
    board_pin pin {};
    ASSERT_TRUE(board_port_pin(display_bus_port, display_bus_pins[7], pin));
    EXPECT_EQ(pin.output, 1);
    EXPECT_EQ(pin.open_drain, 1);
}

// A graphics record is column, page, byte count and then one byte per column, with bit 0 as the
// top row of the page. Page 2 starts at row 16, the picture's last row, so the 0xFE for column 131
// sets bits 1 to 7 below the picture and shows nothing.
TEST_F(display_record_test, graphics_records_fill_columns_of_a_page) {
    // Columns 128 to 131 of page 2: its top row is the picture's row 16.
    const std::vector<unsigned char> last_block = {128, 2, 4, 0x01, 0x00, 0x01, 0xFE};
    const long long commands = board_display_commands();
    write(last_block);
    // Page 2 is the B2 command; column 128 is 0x80, sent as low nibble 0 (00) and high nibble 8
    // (18).
    EXPECT_EQ(board_display_commands() - commands, 4);  // B2, B2, 00, 18
    // Clearing wrote 3 pages of 133 columns, 399 bytes, and this record adds 4 for 403.
    EXPECT_EQ(board_display_data_bytes(), 3 * 133 + 4);  // after the three cleared pages
    EXPECT_EQ(board_picture(), dark_picture_with({{128, 16}, {130, 16}}));
    // Page 1, bit 3: row 11.
    write({60, 1, 2, 0x08, 0x08});
    EXPECT_EQ(board_picture(), dark_picture_with({{128, 16}, {130, 16}, {60, 11}, {61, 11}}));
    // A negative length is refused with -1 although the pointer is valid.
    EXPECT_EQ(TLD::write_drux_display(last_block.data(), -1), -1);
}

// The link has to remember where it is in a record between calls, since here every byte arrives
// alone, including the column, page and count.
TEST_F(display_record_test, records_split_across_calls_draw_the_same) {
    const std::vector<unsigned char> records = {10, 0, 3, 0x81, 0x42, 0x24, 100, 1, 1, 0xFF};
    write(records);
    const std::string whole = board_picture();
    // Without the clear, the picture left by the first write would make the second comparison pass
    // even if nothing were drawn.
    TLD::clear_drux_display();
    EXPECT_EQ(board_picture(), dark_picture_with());
    for (unsigned char byte : records) write({byte});
    EXPECT_EQ(board_picture(), whole);
    // Rules out two blank pictures counting as equal.
    EXPECT_NE(whole, dark_picture_with());
}

// A count of 0 in the third byte marks a text record; the fourth byte is then the length of the
// text. The inverse "B" has length 2 because the control byte 14 is counted with the letter.
TEST_F(display_record_test, text_records_draw_the_text_font_on_two_lines) {
    // "A" at text column 1 of row 0, then inverse "B" on row 1 at column 7.
    write({1, 0, 0, 1, 'A'});
    write({7, 1, 0, 2, 14, 'B'});
    const std::string picture = board_picture();
    // The picture is one string of 133 characters per pixel row, so pixel (x, y) is at y * 133 +
    // x.
    const auto lit = [&picture](int x, int y) { return picture[static_cast<size_t>(y * 133 + x)] == '#'; };
    // A glyph is stored by columns, bit r of a column byte being row r. The inverted letter must
    // light exactly the pixels whose bits are 0.
    for (int c = 0; c < glyph_columns; c++) {
        for (int r = 0; r < glyph_rows; r++) {
            EXPECT_EQ(lit(5 + c, r), ((text_font['A'][c] >> r) & 1) != 0);
            // Row 1 sits on pixel rows 9 to 16, inverted.
            EXPECT_EQ(lit(36 + c, 9 + r), ((text_font['B'][c] >> r) & 1) == 0);
        }
    }
    // The fonts differ only where the text records have glyphs of their own.
    int differing = 0;
    for (int code = 0; code < 256; code++)
        for (int c = 0; c < glyph_columns; c++)
            if (text_font[code][c] != char_code[code][c]) {
                // The break makes this a count of character codes, not of differing columns.
                differing++;
                break;
            }
    EXPECT_EQ(differing, 13);
}

// From the initial 32, 40 steps up would reach 72 but stop at 63. The single step down then gives
// 62, which shows that the surplus steps were not stored up. TLD::contrast() must agree with the
// controller at the lower end too.
TEST_F(display_record_test, contrast_steps_stay_within_the_register) {
    for (int i = 0; i < 40; i++) TLD::inc_contrast_drux_display(1);
    EXPECT_EQ(board_display_contrast(), 63);
    TLD::inc_contrast_drux_display(0);
    EXPECT_EQ(board_display_contrast(), 62);
    for (int i = 0; i < 70; i++) TLD::inc_contrast_drux_display(0);
    EXPECT_EQ(board_display_contrast(), 0);
    EXPECT_EQ(TLD::contrast(), 0);
}

}  // namespace
