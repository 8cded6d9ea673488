// The throttle of a log line that a peer can make the phone write at
// packet rate: at most one line a second, the next one written carrying the
// count of those held back, on the test clock.
#include "foundation/log_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/clock.h"
#include "foundation/debug_log.h"

namespace {

constexpr int64_t start_s = 1798761605;  // 1 January 2027 00:00:05 UTC

// The message of a ring line, without its level and stamp.
std::string message(const str& line) {
    const std::string text = line.is_empty() ? std::string() : std::string(line.data(), line.length());
    const size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

class LogThrottle : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level = log_level();
        set_log_level(3);
        set_log_phone_hooks(log_phone_hooks{nullptr, nullptr});
        clock_stop(start_s, 0);
    }
    void TearDown() override {
        set_log_level(saved_level);
        log_buffer_clear();
        clock_run();
    }
    int saved_level = 0;
};

}  // namespace

TEST_F(LogThrottle, OneLineASecondTheNextCarryingTheCountOfThoseHeldBack) {
    const struct {
        int64_t at_ms;  // on the test clock, from the start
        int level;
        const char* written;  // "" when the line is held back or filtered
    } rows[] = {
        {0, 3, "pushed out 0\n"},
        {0, 3, ""},
        {10, 2, ""},
        {999, 3, ""},
        {1000, 3, "pushed out 4 (and 3 more like it since the last one)\n"},
        {1500, 3, ""},
        // Above the log level: neither written nor counted.
        {1600, 4, ""},
        {9000, 3, "pushed out 7 (and 1 more like it since the last one)\n"},
        {10000, 1, "pushed out 8\n"},
        // A clock set back lets the next line through.
        {5000, 3, "pushed out 9\n"},
        {5001, 3, ""},
    };
    log_throttle throttle;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE("line " + std::to_string(n));
        clock_stop(start_s + r.at_ms / 1000, static_cast<int32_t>(r.at_ms % 1000) * 1000);
        log_buffer_clear();
        throttle.write(r.level, "pushed out %d\n", n++);
        EXPECT_EQ(message(log_buffer_line(0)), r.written);
        EXPECT_TRUE(log_buffer_line(1).is_empty());
    }
}

// Each throttle counts its own line; a line without a line end gets the
// count at its end.
TEST_F(LogThrottle, EachThrottleHoldsBackItsOwnLine) {
    log_throttle first;
    log_throttle second;
    first.write(3, "first\n");
    second.write(3, "second");
    first.write(3, "first\n");
    second.write(3, "second");
    second.write(3, "second");
    clock_advance(1000);
    first.write(3, "first\n");
    second.write(3, "second");
    const char* const expected[] = {
        "first\n",
        "second",
        "first (and 1 more like it since the last one)\n",
        "second (and 2 more like it since the last one)",
    };
    for (int i = 0; i < 4; i++) EXPECT_EQ(message(log_buffer_line(i)), expected[i]) << i;
    EXPECT_TRUE(log_buffer_line(4).is_empty());
}
