// The log: level filter, stamp, the ring of recent lines and the hand-over
// to the phone's syslog client. The clock is stopped for every stamp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/debug_log.h"

namespace {

// Drives the log through its public calls and reads the outcome back with log_buffer_line, where
// index 0 is the oldest line still held. The two phone hooks are replaced by functions that record
// into the variables below, so a test can tell whether a hook ran and what it was given. Level,
// hooks, ring and clock are shared by the whole process, so the fixture sets them up before a test
// and restores or clears them after it.
constexpr int64_t new_year_2027_plus_5s = 1798761605;  // 1 January 2027 00:00:05 UTC

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// What the hooks saw.
int clock_calls;
phone_clock hook_clock;
bool hook_has_phone;
struct syslog_call {
    std::string message;
    struct tm when;
};
std::vector<syslog_call> syslog_calls;

bool counting_clock(phone_clock& out) {
    clock_calls++;
    if (!hook_has_phone) {
        // If the log used this value in spite of the false result, the stamp would be off by 27 h
        // 46 min 39 s and the comparison would fail.
        out.offset_utc = 99999;  // a hook that fails may leave anything behind
        return false;
    }
    out = hook_clock;
    return true;
}

void recording_syslog(const str& message, const struct tm& when) { syslog_calls.push_back({text(message), when}); }

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be read before the next line overwrites the level, or TearDown would restore 8
        // instead of the level found.
        saved_level = log_level();
        set_log_level(8);
        set_log_phone_hooks(log_phone_hooks{nullptr, nullptr});
        log_buffer_clear();
        clock_stop(new_year_2027_plus_5s, 250000);
        clock_calls = 0;
        hook_clock = phone_clock{};
        hook_has_phone = true;
        syslog_calls.clear();
    }
    void TearDown() override {
        set_log_phone_hooks(log_phone_hooks{nullptr, nullptr});
        set_log_level(saved_level);
        log_buffer_clear();
        clock_run();
    }
    int saved_level = 0;
};

TEST_F(DebugLogTest, LevelFilterComesBeforeAnyFormatting) {
    set_log_phone_hooks(log_phone_hooks{&counting_clock, &recording_syslog});
    set_log_level(3);
    debug_log(3, "kept %d\n", 3);
    EXPECT_EQ(text(log_buffer_line(0)), "[3]1/1/2027 00:00:05: kept 3\n");
    EXPECT_EQ(clock_calls, 1);
    EXPECT_EQ(syslog_calls.size(), 1u);

    // Not a C string: reading it as one would run past the allocation, which
    // the address sanitizer reports. A filtered line must not touch it.
    auto unterminated = std::make_unique<char[]>(4);
    std::memset(unterminated.get(), 'x', 4);
    debug_log(4, "dropped %s\n", unterminated.get());
    EXPECT_EQ(clock_calls, 1);
    EXPECT_EQ(syslog_calls.size(), 1u);
    EXPECT_TRUE(log_buffer_line(1).is_empty());

    // The filter drops a line whose level is greater than the set one; 0 > -1, so even level 0 is
    // silenced.
    set_log_level(-1);
    debug_log(0, "dropped\n");
    EXPECT_TRUE(log_buffer_line(1).is_empty());
    EXPECT_EQ(clock_calls, 1);
}

TEST_F(DebugLogTest, StampUsesThePhonesLocalTime) {
    set_log_phone_hooks(log_phone_hooks{&counting_clock, nullptr});
    // The phone_clock values stand in the order DST start, DST end, DST offset, zone offset, clock
    // correction, all in seconds. Inside DST both offsets add up: 12:00 UTC + 3600 + 3600 gives
    // 14:00. The end is exclusive: at exactly 1792890000 (01:00 UTC) just the zone counts, giving
    // 02:00. In the last row 10 - 3600 is negative, and the stamp stays at the start of 1970 with
    // the year written as 70.
    const struct {
        const char* name;
        int64_t utc;
        phone_clock clock;
        int level;
        const char* stamp;
    } cases[] = {
        {"no corrections", new_year_2027_plus_5s, {}, 0, "[0]1/1/2027 00:00:05: "},
        {"zone ahead of UTC", 1772716029, {0, 0, 0, 3600, 0}, 3, "[3]5/3/2026 14:07:09: "},
        {"inside DST", 1782907200, {1774746000, 1792890000, 3600, 3600, 0}, 2, "[2]1/7/2026 14:00:00: "},
        {"at DST end", 1792890000, {1774746000, 1792890000, 3600, 3600, 0}, 2, "[2]25/10/2026 02:00:00: "},
        {"clock correction", 1772716029, {0, 0, 0, 0, -3600 * 14}, 1, "[1]4/3/2026 23:07:09: "},
        {"before 1970", 10, {0, 0, 0, -3600, 0}, 1, "[1]1/1/70 00:00:00: "},
    };
    for (const auto& c : cases) {
        // Emptying the ring keeps the line of the current case at index 0.
        log_buffer_clear();
        clock_stop(c.utc, 0);
        hook_clock = c.clock;
        debug_log(c.level, "message\n");
        EXPECT_EQ(text(log_buffer_line(0)), std::string(c.stamp) + "message\n") << c.name;
    }
}

TEST_F(DebugLogTest, WithoutPhoneTheUncorrectedUtcClockStamps) {
    debug_log(0, "no hooks\n");
    set_log_phone_hooks(log_phone_hooks{&counting_clock, nullptr});
    hook_has_phone = false;
    debug_log(0, "no phone\n");
    EXPECT_EQ(text(log_buffer_line(0)), "[0]1/1/2027 00:00:05: no hooks\n");
    EXPECT_EQ(text(log_buffer_line(1)), "[0]1/1/2027 00:00:05: no phone\n");
    // The first line was logged with no hook set, so the one call comes from the second line,
    // whose hook failed.
    EXPECT_EQ(clock_calls, 1);
}

TEST_F(DebugLogTest, RingKeepsTheLast199Lines) {
    for (int i = 1; i <= 250; i++) debug_log(1, "line %d\n", i);
    // Cuts the stamp off at the first colon followed by a blank; the colons inside the time are
    // followed by digits and don't match.
    const auto message = [](int n) {
        const std::string line = text(log_buffer_line(n));
        const size_t colon = line.find(": ");
        return colon == std::string::npos ? line : line.substr(colon + 2);
    };
    EXPECT_EQ(message(0), "line 52\n");
    EXPECT_EQ(message(100), "line 152\n");
    EXPECT_EQ(message(198), "line 250\n");
    EXPECT_TRUE(log_buffer_line(199).is_empty());
    EXPECT_TRUE(log_buffer_line(200).is_empty());
    EXPECT_TRUE(log_buffer_line(-1).is_empty());

    log_buffer_clear();
    EXPECT_TRUE(log_buffer_line(0).is_empty());
    debug_log(1, "after clear\n");
    EXPECT_EQ(message(0), "after clear\n");
    EXPECT_TRUE(log_buffer_line(1).is_empty());
}

TEST_F(DebugLogTest, FewLinesAreReadOldestFirst) {
    debug_log(1, "one\n");
    debug_log(2, "two\n");
    EXPECT_EQ(text(log_buffer_line(0)), "[1]1/1/2027 00:00:05: one\n");
    EXPECT_EQ(text(log_buffer_line(1)), "[2]1/1/2027 00:00:05: two\n");
    EXPECT_TRUE(log_buffer_line(2).is_empty());
}

TEST_F(DebugLogTest, LongMessageIsCutTo8191Characters) {
    const std::string stamp = "[1]1/1/2027 00:00:05: ";
    const std::string exact(8191, 'a');
    // The limit applies to the formatted message alone: all 8191 characters survive although the
    // stamp comes on top.
    debug_log(1, "%s", exact.c_str());
    EXPECT_EQ(text(log_buffer_line(0)), stamp + exact);

    const std::string longer = std::string(8191, 'b') + "cut off";
    debug_log(1, "%s", longer.c_str());
    EXPECT_EQ(text(log_buffer_line(1)), stamp + std::string(8191, 'b'));
}

TEST_F(DebugLogTest, SyslogGetsTheMessageWithoutStampOnlyWhenSet) {
    debug_log(1, "before any hook\n");  // nothing to hand to: no crash, kept in the ring
    EXPECT_FALSE(log_buffer_line(0).is_empty());

    set_log_phone_hooks(log_phone_hooks{&counting_clock, &recording_syslog});
    hook_clock.offset_utc = 3600;
    debug_log(2, "to syslog %s\n", "x");
    ASSERT_EQ(syslog_calls.size(), 1u);
    EXPECT_EQ(syslog_calls[0].message, "to syslog x\n");
    // The broken-down local time of the line.
    EXPECT_EQ(syslog_calls[0].when.tm_year, 127);
    EXPECT_EQ(syslog_calls[0].when.tm_mon, 0);
    EXPECT_EQ(syslog_calls[0].when.tm_mday, 1);
    EXPECT_EQ(syslog_calls[0].when.tm_hour, 1);
    EXPECT_EQ(syslog_calls[0].when.tm_sec, 5);
}

TEST_F(DebugLogTest, VariantsWithGivenTime) {
    set_log_phone_hooks(log_phone_hooks{&counting_clock, &recording_syslog});
    hook_clock.offset_utc = 3600;  // not used by the variants
    // The two variants write different stamps: this one day first and without padding (0:0:5),
    // debug_log_at_tm month first with two digits (03/05/2026 is 5 March). Both end in "GMT:" with
    // no blank, so splitting at a colon and a blank would not work on them.
    debug_log_at_time(new_year_2027_plus_5s, 1, "at %s\n", "time");
    struct tm when {};
    when.tm_year = 126;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 4;
    when.tm_min = 7;
    when.tm_sec = 9;
    debug_log_at_tm(when, 2, "at %s\n", "tm");
    // Level 9 lies above the 8 set by the fixture, so neither variant skips the filter.
    debug_log_at_time(new_year_2027_plus_5s, 9, "filtered\n");
    debug_log_at_tm(when, 9, "filtered\n");

    EXPECT_EQ(text(log_buffer_line(0)), "[1]1/1/2027 0:0:5 GMT:at time\n");
    EXPECT_EQ(text(log_buffer_line(1)), "[2]03/05/2026 04:07:09 GMT:at tm\n");
    EXPECT_TRUE(log_buffer_line(2).is_empty());
    // The time comes from the caller, so the clock hook is not asked, while the syslog hook still
    // gets both lines.
    EXPECT_EQ(clock_calls, 0);
    ASSERT_EQ(syslog_calls.size(), 2u);
    EXPECT_EQ(syslog_calls[0].message, "at time\n");
    EXPECT_EQ(syslog_calls[0].when.tm_hour, 0);
    EXPECT_EQ(syslog_calls[1].message, "at tm\n");
    EXPECT_EQ(syslog_calls[1].when.tm_mday, 5);
}

}  // namespace
