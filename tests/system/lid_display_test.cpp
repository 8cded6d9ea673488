// The display of the real lid on the simulated board: the start screens
// with the real phone application, and every DISPLAY request of a test
// application, compared dot for dot with golden pictures; the LEDs blinking
// in the board's log and the hook switch on the display's port device.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_pictures.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr auto start_up = 60s;

// Pictures of 7 x 7 dots in bitmap text, one byte per row.
const std::string square("\xFE\x82\x82\x82\x82\x82\xFE", 7);
const std::string cross("\x82\x44\x28\x10\x28\x44\x82", 7);
const std::string plus("\x10\x10\x10\xFE\x10\x10\x10", 7);
// An arrow of 16 x 7 dots, two bytes per row.
const std::string arrow("\x00\x40\x00\x60\xFF\xF0\xFF\xF8\xFF\xF0\x00\x60\x00\x40", 14);

class LidDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(application.listening());
        ASSERT_TRUE(lid.start("/bin/true", application.port));
        connection = application.accept(start_up);
        ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
        ASSERT_FALSE(connection->until(is_request("SETTINGS END"), 20s).empty());
    }
    void TearDown() override { EXPECT_EQ(lid.sanitizer_reports(), ""); }

    // Sends a DISPLAY request and returns the status line of its reply.
    std::string display(const std::string& sub, const std::string& headers, const std::string& body = "") {
        const std::string cseq = std::to_string(++requests);
        const std::string text = "DISPLAY " + sub + " LPCP/1.1\r\nCSeq: " + cseq + "\r\n" + headers +
                                 (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                                 "\r\n" + body;
        if (!connection->send(text)) return "not sent";
        const auto reply = connection->until([&cseq](const lpcp_message& m) {
            return m.is_reply() && m.header("CSeq") == cseq;
        });
        return reply.empty() ? "no reply" : reply.back().start_line;
    }

    fake_application application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
    int requests = 0;
};

const std::string ok = "LPCP/1.1 200 Ok";
const std::string bad = "LPCP/1.1 500 Bad Request";

TEST_F(LidDisplay, EveryRequestGivesItsGoldenPicture) {
    // The start screens are over: lid leaves the display dark.
    EXPECT_TRUE(shows_golden(lid, "dark", false));

    ASSERT_EQ(display("ASCII", "Pos: 0 0\r\n", "Display test"), ok);
    ASSERT_EQ(display("ASCII", "Pos: 0 1\r\n", "\x0EInverse\x0F Gr\x81\xE1" "e \x1A\x1B"), ok);
    EXPECT_TRUE(shows_golden(lid, "ascii"));
    ASSERT_EQ(display("BITMAP", "Pos: 100 1\r\nSize: 16 7\r\n", arrow), ok);
    EXPECT_TRUE(shows_golden(lid, "bitmap"));

    ASSERT_EQ(display("STORE", "Number: 1\r\nSize: 7 7\r\n", square), ok);
    ASSERT_EQ(display("STORE", "Number: 2\r\nSize: 7 7\r\n", cross), ok);
    ASSERT_EQ(display("STORE", "Number: 3\r\nSize: 7 7\r\n", plus), ok);
    EXPECT_TRUE(shows_golden(lid, "bitmap", false));  // storing draws nothing

    // A sequence stays on its last picture; a repeating animation cycles.
    ASSERT_EQ(display("SEQUENCE", "Pos: 100 9\r\nDelay: 100\r\nPictures: 1 2 3\r\n"), ok);
    EXPECT_TRUE(shows_golden(lid, "sequence"));
    ASSERT_EQ(display("REPEAT", "Pos: 115 9\r\nDelay: 400\r\nPictures: 1 2\r\n"), ok);
    EXPECT_TRUE(shows_golden(lid, "repeat_1"));
    EXPECT_TRUE(shows_golden(lid, "repeat_2"));
    if (!std::getenv("UPDATE_DISPLAY_GOLDEN")) { EXPECT_TRUE(shows_golden(lid, "repeat_1")); }
    ASSERT_EQ(display("REPEAT", "Pos: 115 9\r\nDelay: 100\r\nPictures: 3\r\n"), ok);  // one runs there
    ASSERT_EQ(display("CLEAR", "AnimOnly: true\r\n"), ok);
    EXPECT_TRUE(shows_golden(lid, "animations_cleared"));

    // The four call-time events take digit pictures; none is shown while
    // no digit is current.
    ASSERT_EQ(display("LOOKUP", "Event: RTPSEC1\r\nPos: 40 9\r\n", "0 1\r\n1 2\r\n"), ok);
    ASSERT_EQ(display("LOOKUP", "Event: RTPSEC10\r\nPos: 32 9\r\n", "5 3\r\nlonely\r\n"), ok);
    ASSERT_EQ(display("LOOKUP", "Event: RTPMIN1\r\nPos: 20 9\r\n", "9 3\r\n"), ok);
    ASSERT_EQ(display("LOOKUP", "Event: RTPMIN10\r\nPos: 12 9\r\n", "0 1\r\n"), ok);
    ASSERT_EQ(display("LOOKUP", "Event: RTPSEC10\r\nPos: 32 9\r\n", "6 1\r\n"), bad);
    ASSERT_EQ(display("LOOKUP", "Event: RTPHOUR\r\nPos: 32 9\r\n", "1 1\r\n"), bad);
    ASSERT_EQ(display("CONTRAST", "Value: 25\r\n"), ok);
    ASSERT_EQ(display("LED", "Led: 1\r\nState: on\r\n"), ok);
    ASSERT_EQ(display("OFF", ""), ok);
    ASSERT_EQ(display("ON", ""), ok);
    EXPECT_TRUE(shows_golden(lid, "animations_cleared", false));

    // Refused requests draw nothing.
    ASSERT_EQ(display("BITMAP", "Pos: 120 1\r\nSize: 16 7\r\n", arrow), bad);
    ASSERT_EQ(display("ASCII", "Pos: 0 2\r\n", "x"), bad);
    ASSERT_EQ(display("SEQUENCE", "Pos: 0 0\r\nDelay: 100\r\nPictures: 4\r\n"), bad);
    ASSERT_EQ(display("BLINK", ""), bad);
    ASSERT_EQ(display("ON", ""), ok);
    EXPECT_TRUE(shows_golden(lid, "animations_cleared", false));

    // A full clear shows at the next flush.
    ASSERT_EQ(display("CLEAR", ""), ok);
    ASSERT_EQ(display("ON", ""), ok);
    EXPECT_TRUE(shows_golden(lid, "dark"));
    // The board reads the text back off the picture, inverse glyphs too.
    EXPECT_NE(lid.read("display.log")
                  .find("|Display test            |Inverse Gr\xC3\xBC\xC3\x9F" "e \xE2\x86\x92\xE2\x86\x90        |"),
              std::string::npos)
        << lid.read("display.log");
}

// The time of a board log line ("YYYY-MM-DD HH:MM:SS.mmm ...") in ms of
// the day.
long log_time_ms(const std::string& line) {
    if (line.size() < 23) return -1;
    return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 + std::stol(line.substr(17, 2))) *
               1000 +
           std::stol(line.substr(20, 3));
}

TEST_F(LidDisplay, LedsBlinkAtHalfTheirPeriodAndTheHookSharesThePortDevice) {
    ASSERT_EQ(display("LED", "Led: 3\r\nState: Blink\r\nFreq: 500\r\n"), ok);
    // Eight toggles of LED 3 (bit 0x20) in the board's log.
    std::vector<std::string> toggles;
    const auto deadline = clock_type::now() + 10s;
    while (toggles.size() < 8 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        toggles.clear();
        std::istringstream log(lid.read("led.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find(" 0x20,") != std::string::npos) toggles.push_back(line);
    }
    ASSERT_GE(toggles.size(), 8u) << lid.read("led.log");
    std::vector<long> gaps;
    for (size_t i = 0; i < toggles.size(); i++) {
        EXPECT_EQ(toggles[i].substr(24, 3), i % 2 == 0 ? "on " : "off") << toggles[i];
        if (i > 0) gaps.push_back((log_time_ms(toggles[i]) - log_time_ms(toggles[i - 1]) + 86400000) % 86400000);
    }
    // Every 250 ms: a timer never runs early, and the median shows the rate.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), 240) << "a toggle came early";
    EXPECT_LE(gaps[gaps.size() / 2], 400) << "blinking too slowly";
    ASSERT_EQ(display("LED", "Led: 3\r\nState: off\r\n"), ok);

    // The hook switch is read on the display's port device, between the
    // display's bus cycles, and neither disturbs the other.
    ASSERT_EQ(display("ASCII", "Pos: 3 0\r\n", "Hook test"), ok);
    EXPECT_TRUE(shows_golden(lid, "hook_test"));
    ASSERT_EQ(lid.control("hook off"), "ok");
    EXPECT_FALSE(connection->until(is_request("KEYS OFFHOOK")).empty());
    ASSERT_EQ(display("ASCII", "Pos: 3 1\r\n", "off hook"), ok);
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_FALSE(connection->until(is_request("KEYS ONHOOK")).empty());
    EXPECT_TRUE(shows_golden(lid, "hook_test_off_hook"));
    const std::string text = lid.control("display");
    EXPECT_EQ(text.substr(0, text.find('\n')), "|   Hook test            |");
}

// The real phone application behind lid: lid's start screens come first,
// then the display is the application's. lid runs in a network namespace
// of its own without an interface eth0, so that the address it shows does
// not depend on the host's network (none: the line stays empty).
TEST(LidDisplayWithVant710, StartScreensShowDotForDot) {
    network_namespace bare("display");
    ASSERT_TRUE(bare.ok()) << bare.error();
    lid_process lid;
    lid.run_in_namespace(bare.name());
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    ASSERT_TRUE(lid.start(wrapper, application_port));
    EXPECT_TRUE(shows_golden(lid, "start_address", true, start_up)) << lid.read("display.log");
    std::vector<std::string> texts;
    const auto deadline = clock_type::now() + start_up;
    while (texts.size() < 2 && clock_type::now() < deadline) {
        texts.clear();
        std::istringstream log(lid.read("display.log"));
        for (std::string line; std::getline(log, line) && texts.size() < 2;)
            texts.push_back(line.size() > 24 ? line.substr(24) : line);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"|IP-Adr:                 |MAC   : 025AC3000001    |",
                                               "|Check update            |                        |"}));
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
