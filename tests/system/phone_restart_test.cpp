// The phone under ./phone's own supervision (scripts/supervise_lid.sh): the
// real lid and vant710 on the simulated board, lid's terminal a
// pseudo-terminal as under ./phone. A restart the application asks for (the
// set-up wizard's "DHCP on", the web page's Reboot) brings the phone back to
// its start screen; 'q' typed on the terminal ends the phone with status 0.
#include <string>
#include <vector>

#include "support/peer_program.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;

constexpr const char* start_screen = "Checking Configuration..";

class PhoneSupervision : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        ASSERT_FALSE(lid.board().empty());
        http_port = test_support::free_port();
        ASSERT_GT(http_port, 0);
    }

    // Both programs under the supervisor. Without a gateway the wizard asks
    // for the network first: "Are you using DHCP?".
    void start() {
        std::vector<std::string> records;
        for (const std::string& r : complete_settings_records())
            if (r.compare(0, 8, "gateway:") != 0) records.push_back(r);
        records.push_back("http_port:RW:" + std::to_string(http_port));
        lid.supervised_by(std::string(PHONE_SOURCE_DIR) + "/scripts/supervise_lid.sh");
        lid.on_terminal(true);
        ASSERT_EQ(start_with_relay(lid, relay, records, " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"),
                  "");
    }

    std::string display_log() const { return lid.read("display.log"); }

    // Waits until the board's display log, after its first `from` bytes,
    // shows `first` and later `then` (as the user saw them, one after the
    // other); false when it does not within the time or the phone ended.
    bool shown_in_order(size_t from, const std::string& first, const std::string& then,
                        std::chrono::milliseconds within = 30s) {
        for (const auto deadline = clock_type::now() + within; clock_type::now() < deadline;) {
            const std::string log = display_log();
            const size_t at = from < log.size() ? log.find(first, from) : std::string::npos;
            if (at != std::string::npos && (then.empty() || log.find(then, at + first.size()) != std::string::npos))
                return true;
            if (ended()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Whether the supervisor has ended; its status is kept.
    bool ended() {
        if (!status) status = lid.exit_status(0ms);
        return status.has_value();
    }

    // Times the terminal shows `text`.
    size_t terminal_count(const std::string& text) const {
        const std::string shown = lid.terminal_text();
        size_t n = 0;
        for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + text.size())) n++;
        return n;
    }

    std::string diagnostics() {
        return "supervisor " + (ended() ? "ended with status " + std::to_string(*status) : std::string("runs")) +
               "\n--- terminal:\n" + lid.terminal_text() + "\n--- display.log:\n" + display_log() +
               "--- stderr:\n" + lid.read("stderr");
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port) + "/" + path;
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::optional<int> status;
    int http_port = -1;
};

TEST_F(PhoneSupervision, TheWizardsDhcpOnAndTheWebPagesRebootRestartThePhoneAndQEndsIt) {
    start();
    ASSERT_TRUE(shown_in_order(0, start_screen, "")) << diagnostics();
    ASSERT_TRUE(skip_clock(*relay, 6000, 9000, 10s));
    ASSERT_TRUE(shown_in_order(0, "Are you using DHCP?", "")) << diagnostics();

    // "On" (F1): the phone says it reboots and comes back to its start
    // screen; the supervisor goes on.
    size_t from = display_log().rfind("Are you using DHCP?");
    ASSERT_EQ(lid.control("key F1"), "ok");
    EXPECT_TRUE(shown_in_order(from, "Rebooting...", start_screen)) << diagnostics();
    ASSERT_FALSE(ended()) << diagnostics();
    EXPECT_EQ(terminal_count("phone: the board restarts"), 1u) << diagnostics();

    // The web page's Reboot, once the new application serves its pages.
    for (const auto deadline = clock_type::now() + 60s;
         curl(url("style.css"), {}, 3000).status_line() != "HTTP/1.1 200 Ok";) {
        ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << diagnostics();
        ASSERT_FALSE(ended()) << diagnostics();
        std::this_thread::sleep_for(50ms);
    }
    from = display_log().size();
    const curl_reply reboot = curl(url("index.htm"), {"--data", "REBOOT=1"});
    EXPECT_EQ(reboot.status_line(), "HTTP/1.1 200 Ok") << reboot.output;
    EXPECT_TRUE(shown_in_order(from, "Rebooting...", start_screen)) << diagnostics();
    ASSERT_FALSE(ended()) << diagnostics();
    EXPECT_EQ(terminal_count("phone: the board restarts"), 2u) << diagnostics();

    // 'q' on the terminal, once the third lid reads its keyboard, ends the
    // phone with status 0.
    for (const auto deadline = clock_type::now() + 30s; terminal_count("Keys: ") < 3;) {
        ASSERT_LT(clock_type::now(), deadline) << "the keyboard was never read\n" << diagnostics();
        ASSERT_FALSE(ended()) << diagnostics();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(lid.type("q"));
    status = lid.exit_status(10s);
    ASSERT_TRUE(status.has_value()) << "q did not end the phone\n" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
    EXPECT_EQ(terminal_count("phone: the board restarts"), 2u) << diagnostics();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
