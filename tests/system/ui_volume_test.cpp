// The volume screen with the real lid and vant710, driven by the board's
// keys: from the dial screen the arrow keys open the handset volume, its bar
// of 15 cells moves with them and the speaker volume follows at once;
// CANCEL puts the stored volume back, ENTER stores the new one.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class UiVolume : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_with_relay(lid, relay), ""); }

    void TearDown() override {
        lid.expect_running_clean();
    }

    void press(const char* key) { ASSERT_EQ(lid.control(std::string("key ") + key), "ok"); }

    // The screen once line 1 is `title` and line 2 holds a bar of `cells`
    // full cells.
    display_grid volume_screen(const std::string& title, int cells) {
        const std::string bar = "    " + std::string(static_cast<size_t>(cells), '\xff') +
                                std::string(static_cast<size_t>(15 - cells), '_');
        return wait_for_screen(*relay,
                               [&](const display_grid& g) { return g.lines[0].rfind(title, 0) == 0 && g.lines[1].rfind(bar, 0) == 0; },
                               10000ms);
    }
    // The value of the last request of the command that the application sent.
    std::string last_value(const std::string& command) {
        std::string value;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request(command)) value = command == "SETTINGS STORE" ? m.header("Name") + "=" + m.body : m.header("Value");
        return value;
    }
    bool waits_for(const std::string& command, const std::string& value) {
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            if (last_value(command) == value) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 97000;
};

TEST_F(UiVolume, TheBarMovesAndTheVolumeFollowsLive) {
    relay->send_to_application(clock_skip(6000, next_cseq++));
    wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                    10000ms);
    ASSERT_EQ(lid.control("hook off"), "ok");
    std::this_thread::sleep_for(300ms);
    // The stored handset volume is 12.
    press("RIGHT");
    display_grid g = volume_screen("Handset Volume:", 12);
    ASSERT_EQ(g.lines[0].rfind("Handset Volume:", 0), 0u) << g.lines[0] << "|" << g.lines[1];
    press("RIGHT");
    g = volume_screen("Handset Volume:", 13);
    EXPECT_EQ(g.lines[1].substr(0, 19), "    " + std::string(13, '\xff') + "__") << g.lines[1];
    EXPECT_TRUE(waits_for("SPEAKER VOLUME", "13"));
    press("RIGHT");
    press("RIGHT");
    press("RIGHT");
    volume_screen("Handset Volume:", 15);
    EXPECT_TRUE(waits_for("SPEAKER VOLUME", "15"));  // and no further
    // CANCEL: the stored volume again.
    press("CANCEL");
    EXPECT_TRUE(waits_for("SPEAKER VOLUME", "12"));
    // ENTER stores the volume shown.
    press("LEFT");
    volume_screen("Handset Volume:", 12);
    press("LEFT");
    volume_screen("Handset Volume:", 11);
    press("ENTER");
    EXPECT_TRUE(waits_for("SETTINGS STORE", "vol_handset=11"));
    ASSERT_EQ(lid.control("hook on"), "ok");
}

}  // namespace
