// The text display: printing into the grid and flushing it to the board.
#include "lid/media/matrix_display.h"

#include "foundation/clock.h"
#include "foundation/timeout.h"
#include "media_fixture.h"

namespace {

class matrix_display_test : public media_fixture {
protected:
    std::string line(const MatrixDisplay& d, int n) {
        const str text = d.Line(n);
        return std::string(text.data(), static_cast<size_t>(text.length()));
    }
};

TEST_F(matrix_display_test, print_fills_the_grid) {
    struct print_case {
        int column, line;
        const char* text;
        const char* line0;
        const char* line1;
    };
    const print_case cases[] = {
        {0, 0, "IP-Adr: 10.0.0.5", "IP-Adr: 10.0.0.5        ", "                        "},
        {20, 1, "ABCDEFG", "                        ", "                    ABCD"},  // past column 23: dropped
        {0, 0, "\x0E" "A\x0F" "B", "AB                      ", "                        "},  // inverse codes take no column
        {3, 1, "x\x0By\x0Cz", "                        ", "   xyz                  "},
        {0, 2, "lost", "                        ", "                        "},  // no third line
        {-2, 0, "abcd", "cd                      ", "                        "},
        {24, 0, "z", "                        ", "                        "},
    };
    for (const print_case& c : cases) {
        SCOPED_TRACE(c.text);
        MatrixDisplay d;
        d.Print(c.column, c.line, c.text);
        EXPECT_EQ(line(d, 0), c.line0);
        EXPECT_EQ(line(d, 1), c.line1);
    }
}

TEST_F(matrix_display_test, flush_shows_the_text_and_logs_changes) {
    MatrixDisplay d;
    d.SetDevice("/dev/inca-port");
    d.SetLedDevice("/dev/ledmatrix");
    EXPECT_GE(d.LedHandle(), 0);
    EXPECT_EQ(d.ContrastSteps(), 38);
    d.Print(0, 0, "IP-Adr: 10.0.0.5");
    d.Print(0, 1, "MAC   : 025AC3000001");
    EXPECT_EQ(board_control_command("display"),
              str("|                        |\n|                        |\nok\n"));  // nothing before the flush
    d.Flush();
    d.Flush();  // unchanged: no second log line
    EXPECT_EQ(board_control_command("display"),
              str("|IP-Adr: 10.0.0.5        |\n|MAC   : 025AC3000001    |\nok\n"));
    d.Clear();
    d.Print(0, 0, "Rebooting...");
    d.Flush(true);
    EXPECT_EQ(log_lines("display.log"),
              (std::vector<std::string>{"|IP-Adr: 10.0.0.5        |MAC   : 025AC3000001    |",
                                        "|Rebooting...            |                        |"}));
}

TEST_F(matrix_display_test, the_display_device_carries_the_hook_switch) {
    theDisplay.SetDevice("/dev/inca-port");
    TLD::hook_init();
    board_set_hook(true);
    EXPECT_EQ(TLD::keyb_get_hook(), 'z');
    board_set_hook(false);
    EXPECT_EQ(TLD::keyb_get_hook(), 'y');
}

}  // namespace

namespace {

class led_state_test : public matrix_display_test {
protected:
    void SetUp() override {
        matrix_display_test::SetUp();
        clock_stop(1000, 0);
        display.SetLedDevice("/dev/ledmatrix");
    }
    void TearDown() override {
        clock_run();
        matrix_display_test::TearDown();
    }
    static bool lit(int led) {
        static const unsigned bits[7] = {0, 0x04, 0x10, 0x20, 0x40, 0x01, 0x02};
        return (board_led_mask() & bits[led]) != 0;
    }
    MatrixDisplay display;
};

TEST_F(led_state_test, on_off_and_unknown_leds) {
    display.SetLedState("2", "on", 0);
    EXPECT_TRUE(lit(2));
    display.SetLedState("2", "OFF", 0);
    EXPECT_FALSE(lit(2));
    display.SetLedState("7", "on", 0);
    display.SetLedState("0", "on", 0);
    display.SetLedState("1", "dim", 0);
    EXPECT_EQ(board_led_mask(), 0u);
    EXPECT_TRUE(timeout::empty());
}

TEST_F(led_state_test, blinking_toggles_every_half_period) {
    struct blink_case {
        int freq;
        int half_period;  // 0: toggles once and stays
    };
    for (const blink_case& c : {blink_case{600, 300}, blink_case{0, 125}, blink_case{12000, 0}}) {
        SCOPED_TRACE(c.freq);
        display.SetLedState("3", "blink", c.freq);
        EXPECT_TRUE(lit(3));  // the first toggle runs at once
        if (c.half_period == 0) {
            EXPECT_TRUE(timeout::empty());
        } else {
            ASSERT_FALSE(timeout::empty());
            EXPECT_EQ((*timeout::timeouts.begin())->remaining_ms(), c.half_period);
            timeout::next();
            EXPECT_FALSE(lit(3));
            timeout::next();
            EXPECT_TRUE(lit(3));
        }
        display.SetLedState("3", "off", 0);
        EXPECT_FALSE(lit(3));
        EXPECT_TRUE(timeout::empty());
    }
}

}  // namespace
