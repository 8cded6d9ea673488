// The phone's screens on the simulated board: the real lid and vant710,
// keys, hook and link through the board's control socket, settings handed
// over as lid hands them, and the screen read from the display requests
// the application sends (and from the board's display where lid draws
// them).
#include <time.h>

#include <string>
#include <vector>

#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;

class UiScreens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start_with_relay(lid, relay), "");
        // The application's log reaches the test through its syslog tunnel.
        inject(setting_parm("log_level", "9", next_cseq++));
        inject(setting_parm("syslog_server", "127.0.0.1", next_cseq++));
    }

    void TearDown() override {
        lid.expect_running_clean();
    }

    void inject(const std::string& request) { relay->send_to_application(request); }
    void skip(int ms) { inject(clock_skip(ms, next_cseq++)); }
    void setting(const std::string& name, const std::string& value) { inject(setting_parm(name, value, next_cseq++)); }

    template <class Predicate>
    display_grid screen(Predicate wanted) {
        return wait_for_screen(*relay, wanted, 10000ms);
    }

    // The application's requests of one command after the first `from`.
    std::vector<lpcp_message> requests_after(size_t from, const std::string& command) {
        std::vector<lpcp_message> out;
        const std::vector<lpcp_message> all = relay->from_application();
        for (size_t i = from; i < all.size(); i++)
            if (command.empty() || all[i].is_request(command)) out.push_back(all[i]);
        return out;
    }

    // Waits until the application has sent a request of the command whose
    // `header` holds `value` (after message `from`).
    bool sent_with(size_t from, const std::string& command, const std::string& header, const std::string& value) {
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            for (const lpcp_message& m : requests_after(from, command))
                if (m.header(header) == value) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits for a log line that contains `text`; empty when none comes.
    std::string logged(const std::string& text) { return wait_logged(*relay, text, 10s); }

    // The idle screen's soft keys.
    static bool idle(const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 90000;
};

// The UTC calendar of now plus `offset` seconds.
struct tm utc_in(int offset) {
    const time_t now = time(nullptr) + offset;
    struct tm t {};
    gmtime_r(&now, &t);
    return t;
}

TEST_F(UiScreens, StartUpReachesTheIdleScreenInTheChosenForms) {
    display_grid g = screen([](const display_grid& s) { return s.lines[1] == "Checking Configuration.."; });
    EXPECT_EQ(g.lines[0], "drux 710                ");
    EXPECT_EQ(g.lines[1], "Checking Configuration..");
    skip(6000);
    g = screen(idle);
    ASSERT_TRUE(idle(g)) << g.lines[0] << "|" << g.lines[1];
    // US date, no identity registered, 12-hour clock at the right.
    struct tm now = utc_in(0);
    const std::string us = std::to_string(now.tm_mon + 1) + "/" + std::to_string(now.tm_mday) + " NR";
    EXPECT_EQ(g.lines[0].substr(0, us.size()), us) << g.lines[0];
    const std::string suffix = g.lines[0].substr(22);
    EXPECT_TRUE(suffix == "AM" || suffix == "PM") << g.lines[0];

    // The European date and the 24-hour clock, once the settings change.
    setting("date_us_format", "off");
    setting("time_24_format", "on");
    now = utc_in(0);
    const std::string eu = std::to_string(now.tm_mday) + "." + std::to_string(now.tm_mon + 1) + ". NR";
    g = screen([&](const display_grid& s) { return s.lines[0].compare(0, eu.size(), eu) == 0; });
    EXPECT_EQ(g.lines[0].substr(0, eu.size()), eu) << g.lines[0];
    EXPECT_EQ(g.lines[0][18], ' ');
    EXPECT_TRUE(g.lines[0][21] == ':' || g.lines[0][21] == ' ') << g.lines[0];

    // lid draws the application's requests: the board's display, read off
    // its dots, shows the same soft keys.
    std::string board;
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        board = lid.control("display");
        if (board.find("|" + g.lines[1] + "|") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(board.find("|" + g.lines[1] + "|"), std::string::npos) << board;
}

TEST_F(UiScreens, TimeZoneMovesTheClockAndTheLogStamps) {
    skip(6000);
    ASSERT_TRUE(idle(screen(idle)));
    setting("time_24_format", "on");
    setting("timezone", "GER+1");
    ASSERT_TRUE(sent_with(0, "SETTINGS STORE", "Name", "dst"));
    // The window of this year is logged, month first.
    EXPECT_NE(logged("start DST: 03/"), "");
    EXPECT_NE(logged("end DST: 10/"), "");
    // Outside the window (the phone's clock is near the test's) the clock
    // shows UTC + 1, inside it UTC + 2: either way not UTC.
    const struct tm local = utc_in(3600);
    const struct tm summer = utc_in(7200);
    char hour[3], summer_hour[3];
    snprintf(hour, sizeof hour, "%02d", local.tm_hour);
    snprintf(summer_hour, sizeof summer_hour, "%02d", summer.tm_hour);
    display_grid g = screen([&](const display_grid& s) {
        const std::string h = s.lines[0].substr(19, 2);
        return h == hour || h == summer_hour;
    });
    const std::string shown = g.lines[0].substr(19, 2);
    EXPECT_TRUE(shown == hour || shown == summer_hour) << g.lines[0];
    // A log line written now carries the same local hour in its stamp.
    setting("stamp-probe", "1");
    const std::string line = logged("stamp-probe");
    ASSERT_NE(line, "");
    EXPECT_NE(line.find(" " + shown + ":"), std::string::npos) << line;
}

TEST_F(UiScreens, DisplayRequestsCarryOnlyChangesBetweenFullRefreshes) {
    skip(6000);
    ASSERT_TRUE(idle(screen(idle)));
    // A change of the minute: only the changed stretch of line 1.
    const size_t before = relay->from_application().size();
    skip(60000);
    std::this_thread::sleep_for(1500ms);
    std::vector<lpcp_message> displays = display_requests(requests_after(before, ""));
    ASSERT_FALSE(displays.empty());
    bool clear_seen = false;
    for (const lpcp_message& m : displays) {
        const std::string pos = m.header("Pos");
        // The header lines stand in the order position, CSeq, length.
        const std::string text = m.text();
        EXPECT_LT(text.find("\r\nPos: "), text.find("\r\nCSeq: "));
        EXPECT_LT(text.find("\r\nCSeq: "), text.find("\r\nContent-Length: "));
        EXPECT_EQ(m.header("Content-Length"), std::to_string(m.body.size()));
        if (m.body == "\f") {
            clear_seen = true;
            EXPECT_EQ(pos, "0 0");
        } else if (pos == "0 1") {
            EXPECT_EQ(m.body.size(), 24u);
        } else {
            EXPECT_LE(m.body.size(), 24u);
        }
    }
    // More than 10 s passed: the next draw cleared the display and sent both
    // lines whole.
    EXPECT_TRUE(clear_seen);
    // Within the next 10 s the ticks send only what changes: no clear, and
    // line 2 (unchanged) not at all.
    const size_t after_refresh = relay->from_application().size();
    std::this_thread::sleep_for(2500ms);
    for (const lpcp_message& m : display_requests(requests_after(after_refresh, ""))) {
        EXPECT_NE(m.body, "\f");
        EXPECT_NE(m.header("Pos"), "0 1");
        EXPECT_LT(m.body.size(), 24u) << m.body;
    }
}

TEST_F(UiScreens, LinkLossHookAndContrast) {
    skip(6000);
    ASSERT_TRUE(idle(screen(idle)));
    ASSERT_EQ(lid.control("link down"), "ok");
    display_grid g = screen([](const display_grid& s) { return s.lines[0] == "Ethernet Cable Unplugged"; });
    EXPECT_EQ(g.lines[0], "Ethernet Cable Unplugged");
    EXPECT_EQ(g.lines[1], std::string(24, ' '));
    ASSERT_EQ(lid.control("link up"), "ok");
    ASSERT_TRUE(idle(screen(idle)));

    // Lifting the handset: a dialling call, the handset path and the dial
    // tone of the tone scheme, in that order.
    setting("tone_scheme", "GER");
    setting("action_offhook_url", "http://127.0.0.1:9/offhook");
    std::this_thread::sleep_for(300ms);
    const size_t before = relay->from_application().size();
    ASSERT_EQ(lid.control("hook off"), "ok");
    ASSERT_TRUE(sent_with(before, "SPEAKER SYNTH", "Content-Length", "14"));
    std::vector<std::string> lines;
    for (const lpcp_message& m : requests_after(before, "")) {
        // The function-key lamps that follow the screen change are not
        // part of the audio path.
        if (m.is_request("DISPLAY ASCII") || m.is_reply() || m.is_request("RTP RESET") || m.is_request("DISPLAY LED"))
            continue;
        lines.push_back(m.start_line + (m.header("Value").empty() ? "" : " " + m.header("Value")) + m.body);
    }
    const std::vector<std::string> expected = {
        "SPEAKER DESTINATION LPCP/1.1 HANDSET", "SPEAKER VOLUME LPCP/1.1 12", "MIC SOURCE LPCP/1.1 HANDSET",
        "MIC GAIN LPCP/1.1 2",                  "SPEAKER MIXER LPCP/1.1 SYNTH", "SPEAKER SYNTH LPCP/1.1PLAY 0 40 425\n",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()), expected);
    // The SIP stack is told of the new call.
    EXPECT_NE(logged("sip::command: OFFHOOK"), "");
    // The action URL of "offhook" is requested of the web client.
    EXPECT_NE(logged("webclient: GET http://127.0.0.1:9/offhook"), "");

    // Contrast outside 18..26 is sent as 19.
    setting("contrast", "30");
    EXPECT_TRUE(sent_with(before, "DISPLAY CONTRAST", "Value", "19"));
    setting("contrast", "24");
    EXPECT_TRUE(sent_with(before, "DISPLAY CONTRAST", "Value", "24"));
}

}  // namespace
