// The board's display controller, driven by raw pin writes on the port
// device as the display link drives it, and the picture it publishes.
#include <fcntl.h>

#include <algorithm>

#include "board/board_requests.h"
#include "board_fixture.h"

namespace {

class display_test : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        port = board_open("/dev/inca-port", O_RDONLY);
        ASSERT_GE(port, 0);
        for (int pin : {display_chip_select_pin, display_write_pin, display_read_pin, display_reset_pin, display_select_pin})
            set(display_control_port, pin, 1);
    }
    void set(int p, int pin, int value) {
        port_record r {p, pin, value};
        ASSERT_EQ(board_ioctl(port, port_request_write, &r), 0);
    }
    void direction(int p, int pin, int value) {
        port_record r {p, pin, value};
        ASSERT_EQ(board_ioctl(port, port_request_direction, &r), 0);
    }
    // One write cycle: the byte on the bus, then the strobe within chip
    // select; the controller takes the byte on the strobe's rising edge.
    void cycle(unsigned char byte, int select) {
        for (int bit = 0; bit < 8; bit++) set(display_bus_port, display_bus_pins[bit], (byte >> bit) & 1);
        set(display_control_port, display_select_pin, select);
        set(display_control_port, display_chip_select_pin, 0);
        set(display_control_port, display_write_pin, 0);
        set(display_control_port, display_write_pin, 1);
        set(display_control_port, display_chip_select_pin, 1);
    }
    void command(unsigned char byte) { cycle(byte, 0); }
    void data(unsigned char byte) { cycle(byte, 1); }
    unsigned char status() {
        for (int pin : display_bus_pins) direction(display_bus_port, pin, 0);
        set(display_control_port, display_select_pin, 0);
        set(display_control_port, display_chip_select_pin, 0);
        set(display_control_port, display_read_pin, 0);
        unsigned char byte = 0;
        for (int bit = 0; bit < 8; bit++) {
            port_record r {display_bus_port, display_bus_pins[bit], 0};
            EXPECT_EQ(board_ioctl(port, port_request_read, &r), 0);
            if (r.value) byte |= static_cast<unsigned char>(1 << bit);
        }
        set(display_control_port, display_read_pin, 1);
        set(display_control_port, display_chip_select_pin, 1);
        for (int pin : display_bus_pins) direction(display_bus_port, pin, 1);
        return byte;
    }
    static std::string text_of(const str& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }
    static std::string text_of_picture() { return text_of(board_display_picture()); }
    static std::string command_reply(const char* line) { return text_of(board_control_command(line)); }
    static long lit_count() {
        const std::string picture = text_of_picture();
        return std::count(picture.begin(), picture.end(), '#');
    }
    // Lit dots of the picture, as "x,y" words.
    static std::string lit_dots() {
        const str picture = board_display_picture();
        std::string out;
        for (int i = 0; i < picture.length(); i++)
            if (picture[i] == '#') out += (out.empty() ? "" : " ") + std::to_string(i % 133) + "," + std::to_string(i / 133);
        return out;
    }
    int port = -1;
};

TEST_F(display_test, bus_cycles_write_pages_and_columns) {
    command(0xAF);  // on
    command(0xB1);
    command(0x05);  // column 0x25 = 37
    command(0x12);
    data(0x81);  // rows 8 and 15
    data(0x02);  // next column: row 9
    EXPECT_EQ(lit_dots(), "37,8 38,9 37,15");
    command(0xB2);
    command(0x03);
    command(0x18);  // column 131
    data(0x03);     // only row 16 of page 2 is on the display
    data(0xFF);     // column 132 is off the picture
    EXPECT_EQ(lit_dots(), "37,8 38,9 37,15 131,16");
    // A strobe without chip select, or a command byte as data: no change.
    for (int bit = 0; bit < 8; bit++) set(display_bus_port, display_bus_pins[bit], 1);
    set(display_control_port, display_write_pin, 0);
    set(display_control_port, display_write_pin, 1);
    EXPECT_EQ(lit_dots(), "37,8 38,9 37,15 131,16");
    EXPECT_EQ(board_display_commands(), 7);
    EXPECT_EQ(board_display_data_bytes(), 4);
}

TEST_F(display_test, display_modes_reset_and_status) {
    command(0xB0);
    command(0x00);
    command(0x10);
    data(0x01);
    EXPECT_EQ(lit_dots(), "");  // off after power-up
    EXPECT_EQ(status() & 0xC0, 0x40);  // not busy, off
    command(0xAF);
    EXPECT_EQ(status() & 0xC0, 0x00);
    EXPECT_EQ(lit_dots(), "0,0");
    command(0xA7);  // inverse
    EXPECT_EQ(board_display_picture().length(), 17 * 133);
    EXPECT_EQ(lit_count(), 132 * 17 - 1);
    command(0xA6);
    command(0x81);
    command(0x2A);
    EXPECT_EQ(board_display_contrast(), 0x2A);
    // The reset line resets the registers; the memory keeps its dots.
    set(display_control_port, display_reset_pin, 0);
    EXPECT_EQ(status() & 0x10, 0x10);
    set(display_control_port, display_reset_pin, 1);
    EXPECT_EQ(board_display_contrast(), 32);
    EXPECT_EQ(lit_dots(), "");
    command(0xAF);
    EXPECT_EQ(lit_dots(), "0,0");
    command(0xA5);  // every dot lit
    EXPECT_EQ(lit_count(), 132 * 17);
    command(0xE2);  // reset by command
    EXPECT_EQ(lit_dots(), "");
}

TEST_F(display_test, settling_publishes_a_changed_picture_once) {
    command(0xAF);
    command(0xB0);
    command(0x00);
    command(0x10);
    data(0x7F);
    board_display_settle();
    const std::string text = read_file("display.txt");
    EXPECT_EQ(text, text_of_picture());
    EXPECT_EQ(text.substr(0, 3), "#..");
    const std::string png = read_file("display.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // IHDR: 4 pixels a dot and a margin of 4 around.
    const auto word = [&png](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(word(16), 132 * 4 + 8);
    EXPECT_EQ(word(20), 17 * 4 + 8);
    // A dot in the first cell that is no glyph reads as '?'.
    EXPECT_EQ(log_lines("display.log"), (std::vector<std::string>{"|?                       |                        |"}));
    board_display_settle();
    data(0x00);  // a dark column stays dark: nothing new
    board_display_settle();
    EXPECT_EQ(log_lines("display.log").size(), 1u);
    EXPECT_EQ(command_reply("picture").substr(0, 133), text.substr(0, 133));
}

// The text entry's cursor and the volume bars are code 0xFF, a full block
// on the display: the log, the control socket's text and the terminal show
// the block, not the letter that text maps to that code.
TEST_F(display_test, full_block_reads_as_a_block) {
    command(0xAF);
    command(0xB0);
    command(0x0F);
    command(0x10);  // column 15: the fourth cell of line 0
    for (int c = 0; c < 5; c++) data(0xFF);
    board_display_settle();
    const std::string line0 = "|   \u2588                    |";
    EXPECT_EQ(log_lines("display.log"), (std::vector<std::string>{line0 + std::string(24, ' ') + "|"}));
    EXPECT_EQ(command_reply("display"), line0 + "\n|" + std::string(24, ' ') + "|\nok\n");
}

}  // namespace
