// The application's clear of the display through both real programs: every
// ten seconds the phone application clears the display and draws both of
// its lines anew, and what the display held before is gone from the board's
// picture.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// A row of the board's picture (display.txt: 17 rows of 132 dots, '#' lit).
std::string picture_row(lid_process& lid, int row) {
    std::istringstream rows(lid.read("display.txt"));
    std::string line;
    for (int r = 0; r <= row && std::getline(rows, line); r++) {
    }
    return line;
}

// The application's clears among its display requests.
size_t clears(recording_relay& relay) {
    size_t n = 0;
    for (const lpcp_message& m : display_requests(relay.from_application())) n += m.body == "\f";
    return n;
}

template <class Predicate>
bool within(std::chrono::milliseconds time, Predicate done) {
    const auto deadline = clock_type::now() + time;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(DisplayClear, TheApplicationsFullRedrawLeavesNothingOfWhatTheDisplayHeld) {
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay), "");
    int cseq = 9800;
    relay->send_to_application(clock_skip(6000, cseq++));
    const std::string idle_keys = "   DND   PhoneBk CallLog";
    ASSERT_TRUE(within(20s, [&] { return lid.control("display").find("|" + idle_keys + "|") != std::string::npos; }))
        << lid.control("display");

    // A line across the display between its two text lines, where no text
    // is ever drawn (as a picture of another program could leave it).
    const std::string dots(17, '\xFF');
    relay->send_to_lid("DISPLAY BITMAP LPCP/1.1\r\nPos: 0 8\r\nSize: 132 1\r\nContent-Length: 17\r\nCSeq: 1\r\n\r\n" +
                       dots);
    const std::string lit_row(132, '#');
    ASSERT_TRUE(within(10s, [&] { return picture_row(lid, 8) == lit_row; })) << lid.read("display.txt");

    // Ten seconds on, the application's next draw is a full one: it clears
    // the display, then sends both lines.
    const size_t before = clears(*relay);
    relay->send_to_application(clock_skip(10000, cseq++));
    ASSERT_TRUE(within(10s, [&] { return clears(*relay) > before; })) << "the application sent no clear";
    const std::string dark_row(132, '.');
    EXPECT_TRUE(within(5s, [&] { return picture_row(lid, 8) == dark_row; })) << lid.read("display.txt");
    // The lines came back after the clear: the display is not left dark.
    const std::string shown = lid.control("display");
    EXPECT_NE(shown.find("|" + idle_keys + "|"), std::string::npos) << shown;
    EXPECT_NE(shown.substr(0, 26), "|" + std::string(24, ' ') + "|") << shown;
    lid.expect_running_clean();
}

}  // namespace
