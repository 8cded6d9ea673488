// The factory hardware test on the board's serial line: a board whose boot
// environment holds no hardware address starts the test; the test station
// (the test, on the line's other side) runs the commands: keyboard echo,
// LEDs, the eight display patterns (read from the board's log of what the
// display showed), version and address, the audio test paths (the board's
// record of the calls), and programs a hardware address from a serial
// number, refusing a malformed one. The address is then in mtd1 with a valid
// CRC, beside every other variable, and a restarted lid reads it. The test
// also starts from the main loop by the start command.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/lid_process.h"
#include "system/test_station.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The last picture of the display log: "|line 0|line 1|".
std::string last_picture(lid_process& lid) {
    const std::string log = lid.read("display.log");
    const size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos) return std::string();
    const size_t start = log.rfind('\n', end);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
    const size_t bar = line.find('|');
    return bar == std::string::npos ? std::string() : line.substr(bar);
}

bool display_shows(lid_process& lid, const std::string& text, std::chrono::milliseconds within = 10s) {
    const auto deadline = clock_type::now() + within;
    while (clock_type::now() < deadline) {
        if (lid.read("display.log").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The expected picture of pattern n: `cell` where a cell is set.
std::string pattern_picture(int n, const std::string& cell) {
    std::string lines[2];
    for (int line = 0; line < 2; line++) {
        for (int column = 0; column < 24; column++) {
            const bool even = column % 2 == 0;
            bool set = false;
            switch (n) {
                case 0: set = true; break;
                case 2: set = line == 1; break;
                case 3: set = line == 0; break;
                case 4: set = even; break;
                case 5: set = !even; break;
                case 6: set = line == 0 ? even : !even; break;
                case 7: set = line == 0 ? !even : even; break;
                default: break;
            }
            lines[line] += set ? cell : " ";
        }
    }
    return "|" + lines[0] + "|" + lines[1] + "|";
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at++) n++;
    return n;
}

TEST(LidFactoryTest, TheStationRunsTheTestAndProgramsTheHardwareAddress) {
    lid_process lid;
    fake_application application;
    ASSERT_TRUE(application.listening());
    ASSERT_TRUE(test_support::write_boot_environment(
        lid.board(), {"bootcmd=bootm 0xb0040000", "ethaddr=FF:FF:FF:FF:FF:FF", "serial#=factory"}));
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"version:R:2.1.7"}));
    ASSERT_TRUE(lid.start("/bin/true", application.port));
    test_station station;
    ASSERT_TRUE(station.open_line(lid.board()));
    ASSERT_TRUE(display_shows(lid, "READY...SERIAL")) << lid.read("display.log") << lid.read("stderr");

    EXPECT_EQ(station.command("tsrn"), "OKrn");
    EXPECT_TRUE(display_shows(lid, "Inside TEST"));
    EXPECT_EQ(station.send("99rn") ? station.silence() : "unsent", "") << "an unknown command";
    EXPECT_EQ(station.send("13rn") ? station.silence() : "unsent", "") << "13 without the display test";

    // Keyboard test: key presses and the hook are echoed.
    EXPECT_EQ(station.command("10rn"), "ACKrn");
    ASSERT_EQ(lid.control("key 5"), "ok");
    EXPECT_EQ(station.read_until("5", 5s), "5");
    ASSERT_EQ(lid.control("hook off"), "ok");
    EXPECT_EQ(station.read_until("z", 5s), "z");
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_EQ(station.read_until("y", 5s), "y");

    // LEDs toggle together.
    EXPECT_EQ(station.command("11rn"), "ACKrn");
    EXPECT_EQ(lid.control("leds"), "1:on 2:on 3:on 4:on 5:on 6:on\nok");
    ASSERT_EQ(lid.control("hook off"), "ok");  // not echoed: the keyboard test is off
    EXPECT_EQ(station.command("11rn"), "ACKrn");
    EXPECT_EQ(lid.control("leds"), "1:off 2:off 3:off 4:off 5:off 6:off\nok");

    // Display patterns 0 to 7, then 0 again.
    EXPECT_EQ(station.command("12rn"), "ACKrn");
    const std::string first = last_picture(lid);
    ASSERT_GE(first.size(), 3u);
    const std::string cell = first.substr(1, first.find('|', 1) / 24);
    EXPECT_EQ(first, pattern_picture(0, cell)) << "cell " << cell;
    for (int n = 1; n <= 8; n++) {
        EXPECT_EQ(station.command("13rn"), "ACKrn");
        EXPECT_EQ(last_picture(lid), pattern_picture(n % 8, cell)) << "pattern " << n % 8;
    }

    EXPECT_EQ(station.command("16rn"), "ACK2.1.7rn");
    EXPECT_EQ(station.command("21rn"), "ACKFFFFFFFFFFFFrn");
    for (const char* code : {"14", "15", "17", "18", "19", "22", "23"})
        EXPECT_EQ(station.command(std::string(code) + "rn"), "ACKrn") << code;

    // The audio test paths.
    const struct {
        const char* code;
        const char* title;
        const char* call;
    } paths[] = {
        {"24", "casing MIC", "set_afeacr(1, 0, 0, 1, 0, 0, 7, 2)"},
        {"25", "casing speaker", "casing_speaker_ctrl(1)"},
        {"26", "headset speaker", "set_afeacr(1, 0, 0, 0, 1, 0, 7, 1)"},
        {"27", "handset speaker", "set_afeacr(1, 0, 0, 1, 0, 0, 7, 0)"},
        {"28", "audio test off", "set_afeacr(1, 0, 0, 0, 0, 0, 7, 0)"},
    };
    for (const auto& p : paths) {
        EXPECT_EQ(station.command(std::string(p.code) + "rn"), "ACKrn") << p.code;
        // The title follows the acknowledgement.
        const std::string title = std::string("|") + p.title;
        const auto deadline = clock_type::now() + 10s;
        while (last_picture(lid).compare(0, title.size(), title) != 0 && clock_type::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(last_picture(lid).substr(0, title.size()), title);
        EXPECT_NE(lid.read("calls.log").find(std::string("audio test: ") + p.call), std::string::npos) << p.code;
    }
    EXPECT_EQ(count_of(lid.read("calls.log"), "audio test: set_afe(0, 0, 0)"), 5u) << "each starts quiet";

    // A serial number that is no number is refused; 123456 programs
    // 02:5A:C3:01:E2:40.
    station.send("20rn");
    EXPECT_TRUE(display_shows(lid, "set_mac_addr"));
    EXPECT_EQ(station.command("12ab56rn"), "NAK03rn");
    const std::string before = lid.read("mtd1");
    station.send("20rn");
    EXPECT_EQ(station.command("123456rn"), "ACKrn");
    const std::string environment = lid.read("mtd1");
    ASSERT_EQ(environment.size(), 65536u);
    EXPECT_TRUE(test_support::crc_matches(environment));
    // The FF address does not count; the new one is added to the list.
    const char list[] = "bootcmd=bootm 0xb0040000\0ethaddr=FF:FF:FF:FF:FF:FF\0serial#=factory\0"
                        "ethaddr=02:5A:C3:01:E2:40\0\0";
    EXPECT_EQ(environment.substr(4, sizeof list - 1), std::string(list, sizeof list - 1));
    EXPECT_NE(before, environment);

    EXPECT_EQ(station.command("xxrn"), "ACKrn");
    EXPECT_TRUE(display_shows(lid, "test exited"));
    station.send("xxrn");
    // The start goes on; the address in memory is still the old one.
    auto connection = application.accept(60s);
    ASSERT_TRUE(connection) << lid.read("display.log") << lid.read("stderr");
    auto registration = connection->until(is_request("SETTINGS INFO"), 20s);
    ASSERT_FALSE(registration.empty());
    EXPECT_EQ(registration.back().header("MAC"), "FFFFFFFFFFFF");

    // After a restart the programmed address is read.
    lid.stop();  // before the connection closes, which lid would make anew
    connection.reset();
    ASSERT_TRUE(lid.start("/bin/true", application.port));
    connection = application.accept(60s);
    ASSERT_TRUE(connection) << lid.read("stderr");
    registration = connection->until(is_request("SETTINGS END"), 20s);
    ASSERT_FALSE(registration.empty());
    EXPECT_EQ(registration.front().header("MAC"), "025AC301E240");
    EXPECT_TRUE(display_shows(lid, "MAC   : 025AC301E240"));

    // From the main loop, the start command enters the test (once to wait,
    // once to start the command loop); two "xx" end it and the loop goes on.
    ASSERT_TRUE(station.open_line(lid.board()));
    station.send("tsrn");
    EXPECT_TRUE(display_shows(lid, "READY...SERIAL"));
    EXPECT_EQ(station.command("tsrn"), "OKrn");
    EXPECT_EQ(station.command("21rn"), "ACK025AC301E240rn");
    EXPECT_EQ(station.command("xxrn"), "ACKrn");
    station.send("xxrn");
    ASSERT_EQ(lid.control("key 1"), "ok");
    EXPECT_FALSE(connection->until(is_request("KEYS DOWN"), 10s).empty()) << "the main loop runs again";
    EXPECT_FALSE(lid.exit_status(0ms)) << lid.read("stderr");
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
