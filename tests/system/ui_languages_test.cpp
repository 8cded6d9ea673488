// The display texts in other languages, as the phone shows them: the real
// lid and vant710 on the simulated board with the setting `language` in
// flash, two screens compared dot for dot with golden pictures (the
// unplugged screen whole, and the idle screen's soft-key line, whose first
// line carries the date and clock). UPDATE_DISPLAY_GOLDEN=1 writes the
// pictures seen as the new golden files.
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/display_pictures.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr auto start_up = 60s;

// The dot rows of the display's second text line.
std::string second_line(const std::string& picture) {
    std::istringstream rows(picture);
    std::string out, row;
    for (int n = 0; std::getline(rows, row); n++)
        if (n >= 9) out += row + "\n";
    return out;
}

// Waits until the second text line shows the golden picture of that name.
bool second_line_shows(lid_process& lid, const std::string& name, std::chrono::milliseconds within) {
    const auto deadline = clock_type::now() + within;
    const std::string wanted = golden_picture(name);
    std::string seen;
    for (;;) {
        seen = second_line(lid.read("display.txt"));
        // The idle screen: no identity registered, " NR" beside the date.
        if (std::getenv("UPDATE_DISPLAY_GOLDEN") && lid.control("display").find(" NR") != std::string::npos) {
            std::this_thread::sleep_for(500ms);
            std::ofstream(golden_path(name)) << second_line(lid.read("display.txt"));
            return true;
        }
        if (!wanted.empty() && seen == wanted) return true;
        if (clock_type::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the soft-key line does not show " << name << ":\n" << picture_difference(seen, wanted) << seen;
    return false;
}

class UiLanguages : public ::testing::TestWithParam<const char*> {};

TEST_P(UiLanguages, IdleAndUnpluggedScreensInTheLanguage) {
    const std::string language = GetParam();
    network_namespace bare("languages");
    ASSERT_TRUE(bare.ok()) << bare.error();
    lid_process lid;
    lid.run_in_namespace(bare.name());
    std::vector<std::string> records = complete_settings_records();
    records.front() = "language:RW:" + language;
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), records));
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    ASSERT_TRUE(lid.start(wrapper, application_port));

    // The idle screen comes once the check screen has gone (5.5 s).
    EXPECT_TRUE(second_line_shows(lid, "idle_keys_" + language, start_up)) << lid.control("display");
    // The link is polled every 4 seconds; the idle screen (" NR" beside
    // the date) gives way to the unplugged screen.
    ASSERT_EQ(lid.control("link down"), "ok");
    for (const auto deadline = clock_type::now() + 20s;
         lid.control("display").find(" NR") != std::string::npos && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shows_golden(lid, "unplugged_" + language, false, 10s)) << lid.control("display");
    ASSERT_EQ(lid.control("link up"), "ok");
    EXPECT_TRUE(second_line_shows(lid, "idle_keys_" + language, 20s)) << lid.control("display");
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

INSTANTIATE_TEST_SUITE_P(Languages, UiLanguages, ::testing::Values("English", "Deutsch", "Francais"));

}  // namespace
