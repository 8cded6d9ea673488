// The board's test entry for the daemon's clock: "clock skip <ms>" moves the clock
// only when the process runs with LID_TEST_HOOKS=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "board/board.h"
#include "foundation/clock.h"

namespace {

// Sends clock commands to the board and checks the reply against the stopped clock, switching the
// environment variable between commands to show that each command obeys its current value.
std::string reply(const char* line) {
    const str r = board_control_command(line);
    return r.is_empty() ? std::string() : std::string(r.data(), r.length());
}

TEST(BoardClockCommand, MovesTheClockOnlyUnderTheTestSwitch) {
    // A clock stopped at a known second allows exact comparisons; clock_run at the end lets it go
    // on for later tests.
    clock_stop(1009152000, 0);
    unsetenv("LID_TEST_HOOKS");
    EXPECT_EQ(reply("clock skip 5000"), "error clock: test hooks are off\n");
    // A variable that is set but not 1 must count as off.
    setenv("LID_TEST_HOOKS", "0", 1);
    EXPECT_EQ(reply("clock skip 5000"), "error clock: test hooks are off\n");
    EXPECT_EQ(clock_now().seconds, 1009152000);

    setenv("LID_TEST_HOOKS", "1", 1);
    for (const char* bad : {"clock", "clock 5000", "clock skip", "clock skip -5", "clock skip 0", "clock skip soon", "clock skip 99999999999", "clock skip 1 2"})
        EXPECT_EQ(reply(bad).compare(0, 6, "error "), 0) << bad;
    EXPECT_EQ(clock_now().seconds, 1009152000);
    // 20000 ms are 20 seconds, so 1009152000 becomes 1009152020 only if the refused lines added
    // nothing.
    EXPECT_EQ(reply("clock skip 20000"), "ok\n");
    EXPECT_EQ(clock_now().seconds, 1009152020);
    unsetenv("LID_TEST_HOOKS");
    clock_run();
}

}  // namespace
