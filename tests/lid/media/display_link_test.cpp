// The hook switch and the LED switching of the display link.
#include "lid/media/display_link.h"

#include "board/board_requests.h"
#include "lid/media/ports.h"
#include "media_fixture.h"

namespace {

using display_link_test = media_fixture;

TEST_F(display_link_test, hook_switch_reads_through_the_port_device) {
    // Before the port device is open the read fails, which counts as on hook.
    EXPECT_EQ(TLD::keyb_get_hook(), 'y');
    ASSERT_GE(TLD::open_device("/dev/inca-port"), 0);
    TLD::hook_init();
    board_pin pin {};
    ASSERT_TRUE(board_port_pin(2, 12, pin));
    EXPECT_EQ(pin.output, 1);
    EXPECT_EQ(pin.level, 1);
    ASSERT_TRUE(board_port_pin(2, 11, pin));
    EXPECT_EQ(pin.output, 0);

    const std::pair<const char*, int> steps[] = {{"hook on", 'y'}, {"hook off", 'z'}, {"hook off", 'z'}, {"hook on", 'y'}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        ASSERT_EQ(board_control_command(step.first), str("ok\n"));
        EXPECT_EQ(TLD::keyb_get_hook(), step.second);
    }
}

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
    EXPECT_EQ(pin.open_drain + pin.pull_up + pin.pull_enable, 3);
    EXPECT_EQ(port_read(port, 9, 0), -1);
    EXPECT_EQ(port_read(-1, 1, 13), -1);
    EXPECT_NE(port_write(-1, 1, 13, 1), 0);
}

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

}  // namespace
