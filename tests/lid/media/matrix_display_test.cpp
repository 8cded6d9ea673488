// The matrix display: text in the grid of 24 x 2, stored pictures and
// animations, contrast steps and LEDs, as the board's controller shows them.
#include "lid/media/matrix_display.h"

#include "foundation/clock.h"
#include "foundation/timeout.h"
#include "lid/core/flash_settings.h"
#include "lid/media/fonts.h"
#include "media_fixture.h"
#include "support/timers.h"

namespace {

// Prints text, shows pictures and animations, and sets contrast and LEDs through a MatrixDisplay,
// then checks the result on the simulated board and not in the object's own picture. Print and the
// plain Show need a Flush before the board changes, while animations, contrast and LED states take
// effect without one. The derived fixtures add what their tests share: stored pictures, a stopped
// clock that moves only by advance_timers, and the clean-up of timers and settings.
class matrix_display_test : public media_fixture {
protected:
    void SetUp() override {
        media_fixture::SetUp();
        display.SetDevice("/dev/inca-port");
        display.SetLedDevice("/dev/ledmatrix");
    }
    // The display's text as the board reads it off the picture.
    static std::string shown() { return text_of(board_display_text()); }
    // Whether the dot of the picture is lit on the board.
    static bool lit(int x, int y) { return board_picture()[static_cast<size_t>(y * 133 + x)] == '#'; }
    MatrixDisplay display;
};

TEST_F(matrix_display_test, text_goes_into_the_grid_of_24_by_2) {
    struct print_case {
        int column, line;
        const char* text;
        const char* shown;
    };
    // A start left of the grid drops only the characters outside it: from column -2, "abcd" loses
    // a and b, and c lands in column 0. The last text is split before its e because the hex escape
    // would otherwise take that letter in as a digit.
    const print_case cases[] = {
        {0, 0, "IP-Adr: 10.0.0.5", "|IP-Adr: 10.0.0.5        |\n|                        |\n"},
        {20, 1, "ABCDEFG", "|                        |\n|                    ABCD|\n"},  // past column 23: dropped
        {3, 1, "x\x0By\x0Cz", "|                        |\n|   xyz                  |\n"},  // 11, 12 take no column
        {0, 2, "lost", "|                        |\n|                        |\n"},  // no third line
        {-2, 0, "abcd", "|cd                      |\n|                        |\n"},
        {24, 0, "z", "|                        |\n|                        |\n"},
        {0, 1, "Gr\x81\xE1" "e", "|                        |\n|Grüße                   |\n"},
    };
    for (const print_case& c : cases) {
        SCOPED_TRACE(c.text);
        display.Clear();
        display.Print(c.column, c.line, c.text);
        display.Flush();
        EXPECT_EQ(shown(), c.shown);
    }
    // Nothing reaches the display before the flush.
    display.Clear();
    display.Print(0, 0, "later");
    // Clear and Print have both run, yet the board still shows the last case of the table.
    EXPECT_EQ(shown(), "|                        |\n|Grüße                   |\n");
}

TEST_F(matrix_display_test, columns_sit_at_their_pixel_positions) {
    // Cells are five dots wide. The steps are 5 dots up to column 6, 6 dots from there to column
    // 17 and 5 again after it: 6 x 5 + 11 x 6 + 6 x 5 = 126, so the last cell ends at dot 130 of 0
    // to 131.
    const int expected[24] = {0, 5, 10, 15, 20, 25, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96, 101, 106, 111, 116, 121, 126};
    // '|' lights the middle column of its cell, rows 0 to 6.
    display.Print(0, 0, std::string(24, '|').c_str());
    display.Print(0, 1, std::string(24, '|').c_str());
    display.Flush();
    for (int column = 0; column < 24; column++) {
        SCOPED_TRACE(column);
        EXPECT_EQ(MatrixDisplay::column_x[column], expected[column]);
        EXPECT_TRUE(lit(expected[column] + 2, 0));
        EXPECT_FALSE(lit(expected[column] + 1, 0));
        EXPECT_TRUE(lit(expected[column] + 2, 9));  // line 1 starts at row 9
        EXPECT_TRUE(lit(expected[column] + 2, 15));
        EXPECT_FALSE(lit(expected[column] + 2, 16));
    }
}

TEST_F(matrix_display_test, inverse_codes_invert_the_glyphs_between_them) {
    // 0x0E starts the inversion and 0x0F ends it; neither takes a column, so B stands in column 1,
    // at dot 5. The literals are split because A and B are hex digits too.
    display.Print(0, 0, "\x0E" "A\x0F" "B");
    display.Flush();
    EXPECT_EQ(shown(), "|AB                      |\n|                        |\n");
    // 'A' is dark at its top left corner and lit inverted; 'B' lit there.
    EXPECT_TRUE(lit(0, 0));
    EXPECT_TRUE(lit(0, 7));
    EXPECT_TRUE(lit(5, 0));
    EXPECT_FALSE(lit(5, 7));
    // The mark stays set between calls.
    display.Print(0, 1, "\x0E");
    EXPECT_TRUE(display.Inverse());
    display.Print(0, 1, "C");
    display.Flush();
    // Row 7 of the C's cell is lit only by the inversion, which the earlier call switched on.
    EXPECT_TRUE(lit(0, 9 + 7));
}

TEST_F(matrix_display_test, glyphs_come_from_the_character_font) {
    display.Print(0, 0, "A");
    display.Flush();
    for (int c = 0; c < glyph_columns; c++)
        for (int r = 0; r < glyph_rows; r++) EXPECT_EQ(lit(c, r), ((char_code['A'][c] >> r) & 1) != 0) << c << " " << r;
    // Bit r of a column's byte is row r: 0x7E lights rows 1 to 6, and 0x11 lights rows 0 and 4.
    EXPECT_EQ(char_code['A'][0], 0x7E);
    EXPECT_EQ(char_code['A'][1], 0x11);
}

TEST_F(matrix_display_test, stored_pictures_are_replaced_deleted_and_shown) {
    display.SetStoredPicture(3, 2, 2, "\xC0\xC0");
    display.SetStoredPicture(4, 1, 1, "\x80");
    display.SetStoredPicture(3, 1, 2, "\x80\x80");  // replaces 3
    EXPECT_EQ(display.GetStoredPicture(3)->Width(), 1);
    display.Show(10, 5, 3);
    display.Show(20, 5, 9);  // missing: the empty image
    display.Flush();
    // Only the two dots of the replacement, one column by two rows, are lit; the missing picture 9
    // adds none.
    EXPECT_EQ(board_picture(), dark_picture_with({{10, 5}, {10, 6}}));
    display.DeleteStoredPicture(3);
    EXPECT_FALSE(display.HasStoredPicture(3));
    EXPECT_TRUE(display.HasStoredPicture(4));
    display.SetStoredPicture(0, 1, 1, "\x80");  // 0 removes every picture first
    EXPECT_FALSE(display.HasStoredPicture(4));
    EXPECT_TRUE(display.HasStoredPicture(0));
    // -1 is no picture's number here but removes what is stored, picture 0 included.
    display.DeleteStoredPicture(-1);
    EXPECT_FALSE(display.HasStoredPicture(0));
    // A missing number gives the shared empty image and not a null pointer, so a caller can draw
    // the result without a check.
    EXPECT_EQ(display.GetStoredPicture(0), &RasterImage::Empty);
}

// Runs animations on a stopped clock, so that a frame changes only when a test advances the time.
// The three pictures differ only in the column of their dot, which tells which one is showing.
class animation_test : public matrix_display_test {
protected:
    void SetUp() override {
        matrix_display_test::SetUp();
        clock_stop(1000, 0);
        // Pictures 4, 5, 6: a dot in column 0, 1 or 2 (each 3 x 1).
        display.SetStoredPicture(4, 3, 1, "\x80");
        display.SetStoredPicture(5, 3, 1, "\x40");
        display.SetStoredPicture(6, 3, 1, "\x20");
    }
    void TearDown() override {
        // Timers are disarmed while the clock still stands, so none armed against the stopped time
        // is left when it runs again.
        timeout::disarm_all();
        clock_run();
        matrix_display_test::TearDown();
    }
    // The column of the lit dot at (40..42, 3); -1 for none.
    static int frame() {
        for (int c = 0; c < 3; c++)
            if (lit(40 + c, 3)) return c;
        return -1;
    }
    const int numbers[3] = {4, 5, 6};
};

TEST_F(animation_test, a_sequence_shows_each_picture_once_and_stays_on_the_last) {
    display.Show(40, 3, 200, 3, numbers, false);
    EXPECT_EQ(frame(), 0);  // the first at once
    // The second picture is due at 200: at 199 the first must still show, and one step more
    // changes it.
    test_support::advance_timers(199);
    EXPECT_EQ(frame(), 0);
    test_support::advance_timers(1);
    EXPECT_EQ(frame(), 1);
    test_support::advance_timers(200);
    EXPECT_EQ(frame(), 2);
    test_support::advance_timers(1000);
    EXPECT_EQ(frame(), 2);
    EXPECT_EQ(display.Animations(), 1);  // ended, still listed
}

TEST_F(animation_test, a_repeating_animation_cycles_until_cleared) {
    display.Show(40, 3, 100, 3, numbers, true);
    const int five[1] = {5};
    display.Show(40, 3, 50, 1, five, true);  // the same position: nothing
    EXPECT_EQ(display.Animations(), 1);
    std::vector<int> frames;
    for (int i = 0; i < 7; i++) {
        frames.push_back(frame());
        test_support::advance_timers(100);
    }
    // Picture 5 alone would give column 1 each time; the full cycle, back at column 0 after 300,
    // shows that the second Show changed nothing.
    EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
    display.Print(0, 1, "keep");
    // No Flush follows the Print: clearing the animations sends the picture to the board itself,
    // and the text outside the cleared area goes with it.
    display.ClearAnimations();
    EXPECT_EQ(frame(), -1);  // the largest area drawn is dark again
    EXPECT_EQ(display.Animations(), 0);
    EXPECT_TRUE(timeout::empty());
    EXPECT_EQ(shown(), "|                        |\n|keep                    |\n");
}

class contrast_test : public matrix_display_test {
protected:
    void TearDown() override {
        // The settings are shared, so a stored mac would otherwise change the contrast in later
        // tests.
        settings.clear();
        matrix_display_test::TearDown();
    }
};

TEST_F(contrast_test, two_steps_per_value_and_two_values_less_on_some_addresses) {
    struct contrast_case {
        const char* mac;
        int value;
        int steps;
    };
    // Steps are twice the value, so 20 gives 40. In the address range the value first loses 2, so
    // 20 gives 36. By the last three bytes, 22 00 73 and 22 13 68 are still inside the range and
    // 22 13 69 is outside.
    const contrast_case cases[] = {
        {"025AC3000001", 20, 40},
        {"025AC3220100", 20, 36},  // 22 01 00 lies in the range
        {"025AC3220073", 20, 36},
        {"025AC3221368", 20, 36},
        {"025AC3221369", 20, 40},
        {"025AC3000001", 31, 62},
        {"025AC3000001", 0, 0},
        {"", 19, 38},
    };
    for (const contrast_case& c : cases) {
        SCOPED_TRACE(std::string(c.mac) + " " + std::to_string(c.value));
        // A new display for each case starts again from 38 steps, so no case depends on the one
        // before.
        MatrixDisplay fresh;
        fresh.SetDevice("/dev/inca-port");  // steps 38, controller register 32
        settings.clear();
        if (*c.mac) StoreSetting("mac", c.mac, "R");
        fresh.SetContrast(c.value);
        EXPECT_EQ(fresh.ContrastSteps(), c.steps);
        // The controller's register moves with every step, within 0 to 63.
        const int expected_register = std::min(63, std::max(0, 32 + c.steps - 38));
        EXPECT_EQ(board_display_contrast(), expected_register);
        EXPECT_EQ(TLD::contrast(), expected_register);
    }
}

class led_state_test : public matrix_display_test {
protected:
    void SetUp() override {
        matrix_display_test::SetUp();
        clock_stop(1000, 0);
    }
    void TearDown() override {
        timeout::disarm_all();
        clock_run();
        matrix_display_test::TearDown();
    }
    static bool led_lit(int led) {
        // Indexed by LED number from 1 to 6, with entry 0 for no LED. The bits do not follow the
        // numbers: LED 1 is 0x04, LED 5 is 0x01.
        static const unsigned bits[7] = {0, 0x04, 0x10, 0x20, 0x40, 0x01, 0x02};
        return (board_led_mask() & bits[led]) != 0;
    }
};

TEST_F(led_state_test, on_off_and_unknown_leds) {
    display.SetLedState("2", "on", 0);
    EXPECT_TRUE(led_lit(2));
    // The state's name is matched without regard to case.
    display.SetLedState("2", "OFF", 0);
    EXPECT_FALSE(led_lit(2));
    display.SetLedState("7", "on", 0);
    display.SetLedState("0", "on", 0);
    display.SetLedState("1", "dim", 0);
    // Numbers outside 1 to 6 and an unknown state light nothing and arm no timer.
    EXPECT_EQ(board_led_mask(), 0u);
    EXPECT_TRUE(timeout::empty());
}

TEST_F(led_state_test, blinking_toggles_every_half_period) {
    struct blink_case {
        int freq;
        int half_period;  // 0: toggles once and stays
    };
    // The half period is half of freq, so 600 gives 300; 0 falls back to 125. With 12000 no second
    // toggle comes, even after 20000.
    for (const blink_case& c : {blink_case{600, 300}, blink_case{0, 125}, blink_case{1000, 500}, blink_case{12000, 0}}) {
        SCOPED_TRACE(c.freq);
        display.SetLedState("3", "blink", c.freq);
        EXPECT_TRUE(led_lit(3));  // the first toggle runs at once
        if (c.half_period == 0) {
            EXPECT_TRUE(timeout::empty());
            test_support::advance_timers(20000);
            EXPECT_TRUE(led_lit(3));
        } else {
            for (int i = 0; i < 4; i++) {
                test_support::advance_timers(c.half_period - 1);
                // The LED is lit from the start, so it is lit before the even toggles and dark
                // after them. Checking one step before and at the due time pins the period
                // exactly.
                EXPECT_EQ(led_lit(3), i % 2 == 0) << "before toggle " << i;
                test_support::advance_timers(1);
                EXPECT_EQ(led_lit(3), i % 2 != 0) << "after toggle " << i;
            }
        }
        // Off must also end the blinking; a timer left armed would light the LED again in the next
        // case.
        display.SetLedState("3", "off", 0);
        EXPECT_FALSE(led_lit(3));
        EXPECT_TRUE(timeout::empty());
    }
}

}  // namespace
