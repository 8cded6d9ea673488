// Provisioning with the real lid and vant710 on the simulated board: a
// local HTTP server that notes every path asked for serves the file for all phones, the file named after the board's
// hardware address, the firmware description and the list of updates. The
// values reach the settings and the daemon's flash; a newer firmware under
// "auto_update" leaves the update settings and has the phone quit for the
// reboot, and the daemon started again fetches the image from the same
// server.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/path_logging_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class UiProvisioning : public ::testing::Test {
protected:
    void TearDown() override {
        if (!relay) return;
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream out(lid.board() + "/served/" + name);
        out << text;
    }

    // Starts the server; the file named after the board's hardware address
    // is "mac.htm".
    bool serve() {
        return mkdir((lid.board() + "/served").c_str(), 0700) == 0 &&
               server.start(lid.board() + "/served", "drux710-[0-9a-fA-F]{12}\\.htm", "mac.htm");
    }

    std::string base() const { return server.base(); }

    // Starts lid and the application with the settings in flash, SIP on a
    // free port of its own, off the host's 5060.
    void start(std::vector<std::string> settings) {
        settings.push_back("use_nw_port:RW:on");
        settings.push_back("network_id_port:RW:" + std::to_string(free_sip_port()));
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    }

    bool asked_for(const std::string& pattern, std::chrono::milliseconds within = 10s) {
        return server.asked(pattern, 1, within) > 0;
    }

    // The value of the last SETTINGS STORE of the setting that the
    // application sent to the daemon, once it is `expected` or the time is
    // up; "(none)" when there was none.
    std::string stored(const std::string& name, const std::string& expected, std::chrono::milliseconds within = 10s) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            std::string value = "(none)";
            for (const lpcp_message& m : relay->from_application())
                if (m.is_request("SETTINGS STORE") && m.header("Name") == name) value = m.body;
            if (value == expected || clock_type::now() >= deadline) return value;
            std::this_thread::sleep_for(50ms);
        }
    }

    // True once the phone's log (its syslog datagrams) holds the text.
    bool logged(const std::string& text, std::chrono::milliseconds within = 10s) {
        return !wait_logged(*relay, text, within).empty();
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    path_logging_server server;
    int next_cseq = 95000;
};

TEST_F(UiProvisioning, GenericAndOwnFilesThenANewerFirmwareRestartsIntoTheUpdate) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(serve());
    write("drux710.htm",
          "# settings for every phone\r\n"
          "redirect_number: 4711\r\n"
          "user_name1!: alice\r\n"
          "firmware_status: " + base() + "/fw.htm\r\n"
          "updates_url: " + base() + "/updates.xml\r\n");
    write("mac.htm", "vol_speaker: 5\r\nredirect_busy_number#: 99\r\nredirect_number: 4712\r\n");
    write("fw.htm", "firmware: " + base() + "/images/fw-2.bin\r\n");
    // The list of updates: one whole entry and one without its annotation,
    // which the reader names in the log and leaves out.
    write("updates.xml", "<updates><update><url>" + base() +
                             "/images/fw-2.bin</url><description>2.0</description><annotation>new</annotation>"
                             "</update><update><url>" + base() +
                             "/images/fw-3.bin</url><description>3.0</description></update></updates>");
    start({"setting_server:RW:" + base() + "/", "update_policy:RW:auto_update", "ip_adr:RW:127.0.0.1",
           "syslog_server:RW:" + own_address(64), "log_level:RW:2"});

    // The file for all phones, then the one named after this board.
    ASSERT_TRUE(asked_for("/drux710\\.htm")) << server.output();
    ASSERT_TRUE(asked_for("/drux710-[0-9A-Fa-f]{12}\\.htm")) << server.output();
    const std::vector<std::string> paths = server.paths();
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/drux710.htm");
    // The values went to the daemon's flash, the board's own file last.
    EXPECT_EQ(stored("redirect_number", "4712"), "4712");
    EXPECT_EQ(stored("user_name1", "alice"), "alice");
    EXPECT_EQ(stored("vol_speaker", "5"), "5");
    EXPECT_EQ(stored("redirect_busy_number", "99"), "99");
    // Then the firmware description and the list of updates.
    ASSERT_TRUE(asked_for("/fw\\.htm")) << server.output();
    EXPECT_TRUE(asked_for("/updates\\.xml")) << server.output();
    EXPECT_TRUE(logged("Received incomplete update description url=" + base() + "/images/fw-3.bin description=3.0"));
    // A newer firmware under "auto_update": where to fetch it is left for
    // the daemon, and the phone quits for the reboot 5 s later.
    EXPECT_EQ(stored("firmware", base() + "/images/fw-2.bin"), base() + "/images/fw-2.bin");
    EXPECT_EQ(stored("update_host_f", "127.0.0.1:" + std::to_string(server.port)), "127.0.0.1:" + std::to_string(server.port));
    relay->send_to_application(clock_skip(6000, next_cseq++));
    const std::optional<int> status = lid.exit_status(20s);
    ASSERT_TRUE(status.has_value()) << "the phone did not quit for the reboot";
    bool quit = false;
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("QUIT")) quit = true;
    EXPECT_TRUE(quit);

    // The daemon started again runs the update against the same server.
    relay.reset();
    ASSERT_TRUE(lid.start("/bin/true", 1));
    EXPECT_TRUE(asked_for("/images/fw-2\\.bin", 30s)) << server.output() << lid.read("display.log");
    lid.stop();
}

// Two settings files that name each other as the settings server: the
// check starts over three times, says so in the log, and asks neither
// again.
TEST_F(UiProvisioning, ServersThatNameEachOtherAreAskedOnlyUntilTheStartOverBound) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(serve());
    write("a.htm", "setting_server: " + base() + "/b.htm\r\n");
    write("b.htm", "setting_server: " + base() + "/a.htm\r\n");
    start({"setting_server:RW:" + base() + "/a.htm", "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
           "log_level:RW:2"});
    EXPECT_TRUE(logged("Provisioning: 3 start-overs for a new settings server in one check")) << server.output();
    // Nothing more is fetched: a, b, a, b and no fifth file.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.asked("/[ab]\\.htm", 5, 1s), 4) << server.output();
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/a.htm", "/b.htm", "/a.htm", "/b.htm"}));
}

}  // namespace
