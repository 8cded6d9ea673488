// The phone's daylight-saving window, computed from the `dst` setting, and
// checked against the real transitions of Python's zoneinfo.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "support/python.h"
#include "ui/core/gui_object.h"

namespace {

// Stops the clock at a chosen moment, hands a rule text to gui_object::update_dst and compares the
// window it leaves in dst_start, dst_end and dst_offset. The start and end are UTC seconds, while
// the rule's times are local. Most tests go through with_dst, which also sets the zone and the
// clock correction that the calculation reads from the object. The stopped clock, the log level
// and the log buffer are shared by the whole process, so the fixture resets them around each test.
// The last test takes its expected values from a Python program instead of constants.
constexpr const char* europe = "3600 03.05.07 02:00:00 10.05.07 03:00:00";
// A southern rule: it starts in October and ends in April, so the window crosses New Year. The
// first field is the shift in seconds, followed by month.week.weekday and local time for the start
// and then for the end.
constexpr const char* sydney = "3600 10.01.07 02:00:00 04.01.07 03:00:00";

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

class GuiClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level = log_level();
        set_log_level(0);
        log_buffer_clear();
    }
    void TearDown() override {
        set_log_level(saved_level);
        log_buffer_clear();
        // with_dst and the tests stop the clock, so it has to run again for whatever follows in
        // the same process.
        clock_run();
    }

    // A phone's interface object in the given zone with the given `dst`
    // setting, while the (stopped) clock reads `utc`.
    static gui_object with_dst(const char* value, int offset_utc, int64_t utc, int offset_clock = 0) {
        clock_stop(utc, 0);
        gui_object gui;
        // Both offsets must be in the object before update_dst runs, because it gets nothing but
        // the rule text and the object to work from.
        gui.utc_offset = offset_utc;
        gui.clock_offset = offset_clock;
        gui_object::update_dst(0, str(value), &gui, nullptr);
        return gui;
    }

    int saved_level = 0;
};

constexpr int64_t july_2026 = 1782907200;     // 1 July 2026 12:00 UTC
constexpr int64_t february_2026 = 1769947200;  // 1 February 2026 12:00 UTC

TEST_F(GuiClockTest, EuropeanRule) {
    const gui_object gui = with_dst(europe, 3600, july_2026);
    EXPECT_EQ(gui.dst_offset, 3600);
    // The rule's 02:00 is winter time, one hour ahead of UTC, which gives 01:00 UTC. The end at
    // 03:00 is summer time, two hours ahead, and gives 01:00 UTC as well.
    EXPECT_EQ(gui.dst_start, 1774746000);  // 29 March 2026 01:00 UTC
    EXPECT_EQ(gui.dst_end, 1792890000);    // 25 October 2026 01:00 UTC

    // The same window before it begins and after it ended.
    EXPECT_EQ(with_dst(europe, 3600, february_2026).dst_start, 1774746000);
    // A northern window that is over stays in place until the year changes; the southern rule
    // below moves on at once.
    EXPECT_EQ(with_dst(europe, 3600, 1798675200).dst_end, 1792890000);  // 31 December 2026
}

TEST_F(GuiClockTest, ClockCorrectionChoosesTheYear) {
    // 31 December 2026 23:00 UTC, two hours fast: 2027.
    const gui_object gui = with_dst(europe, 3600, 1798758000, 7200);
    // The correction of 7200 seconds turns 23:00 on 31 December into 01:00 on 1 January 2027, so
    // the window runs from 28 March to 31 October 2027.
    EXPECT_EQ(gui.dst_start, 1806195600);
    EXPECT_EQ(gui.dst_end, 1824944400);
}

TEST_F(GuiClockTest, ZeroOffsetOrInvalidRuleClearsTheWindow) {
    // Beginning with a zero shift, then texts that break off early, then one field out of range at
    // a time (month, week, weekday, hour, minute, second), so that a failing line names the check
    // that let it through.
    const char* cases[] = {
        "0 03.05.07 02:00:00 10.05.07 03:00:00",
        "",
        "3600",
        "3600 03.05.07 02:00:00",
        "3600 13.05.07 02:00:00 10.05.07 03:00:00",
        "3600 00.05.07 02:00:00 10.05.07 03:00:00",
        "3600 03.00.07 02:00:00 10.05.07 03:00:00",
        "3600 03.05.00 02:00:00 10.05.07 03:00:00",
        "3600 03.05.08 02:00:00 10.05.07 03:00:00",
        "3600 03.05.07 24:00:00 10.05.07 03:00:00",
        "3600 03.05.07 02:60:00 10.05.07 03:00:00",
        "3600 03.05.07 02:00:60 10.05.07 03:00:00",
        "3600 03.05.07 02:00:00 10.05.07 03:00:-1",
        "3600 03.05.07 02:00:00 10.05.07 -1:00:00",
        "3600 garbage here and there",
    };
    for (const char* value : cases) {
        clock_stop(july_2026, 0);
        gui_object gui;
        // Values other than zero show that update_dst really clears the window and does not just
        // leave a new object untouched.
        gui.dst_start = 1;
        gui.dst_end = 2;
        gui.dst_offset = 3;
        gui.utc_offset = 3600;
        gui_object::update_dst(0, str(value), &gui, nullptr);
        EXPECT_EQ(gui.dst_offset, 0) << value;
        EXPECT_EQ(gui.dst_start, 0) << value;
        EXPECT_EQ(gui.dst_end, 0) << value;
        // A bad rule costs the phone its summer time but not its standard offset.
        EXPECT_EQ(gui.utc_offset, 3600) << value;
    }
}

TEST_F(GuiClockTest, WindowThatCannotEndIsCleared) {
    // A zone so far behind UTC that even next year's end is not after the start.
    const gui_object gui = with_dst(europe, -60000000, july_2026);
    EXPECT_EQ(gui.dst_offset, 0);
    EXPECT_EQ(gui.dst_start, 0);
    EXPECT_EQ(gui.dst_end, 0);
}

TEST_F(GuiClockTest, SouthernRuleRunsOverNewYear) {
    // In July the coming window: October 2026 to April 2027.
    gui_object gui = with_dst(sydney, 36000, july_2026);
    // 3 October 2026 16:00 UTC, which is 02:00 on Sunday the 4th at ten hours ahead. The end, 3
    // April 2027 16:00 UTC, is 03:00 on the 4th at eleven hours ahead.
    EXPECT_EQ(gui.dst_start, 1791043200);
    EXPECT_EQ(gui.dst_end, 1806768000);

    // In February the window that began in October 2025 is still running.
    const gui_object february = with_dst(sydney, 36000, february_2026);
    EXPECT_EQ(february.dst_start, 1759593600);
    EXPECT_EQ(february.dst_end, 1775318400);
    long long local = 0;
    int ms = 0;
    local_time(local, ms, february.clock());
    // Inside the window the local time carries both the zone's ten hours and the extra hour.
    EXPECT_EQ(local, february_2026 + 36000 + 3600);

    // The second it ends, the next one is chosen.
    const gui_object next = with_dst(sydney, 36000, 1775318400);
    EXPECT_EQ(next.dst_start, 1791043200);
    EXPECT_EQ(next.dst_end, 1806768000);
}

TEST_F(GuiClockTest, WindowIsLoggedAtLevelTwo) {
    set_log_level(2);
    with_dst(europe, 3600, july_2026);
    EXPECT_EQ(text(log_buffer_line(0)),
              "[2]1/7/2026 12:00:00: start_dst(1774746000) end_dst(1792890000) offset_dst(3600) offset_utc(3600)\n");
    EXPECT_EQ(text(log_buffer_line(1)), "[2]1/7/2026 12:00:00: start DST: 03/29/2026 01:00:00 (1774746000)\n");
    EXPECT_EQ(text(log_buffer_line(2)), "[2]1/7/2026 12:00:00: end DST: 10/25/2026 01:00:00 (1792890000)\n");
    // An empty line marks the end of the log, so exactly three lines were written.
    EXPECT_TRUE(log_buffer_line(3).is_empty());
}

// The rules of the phone's time-zone table for a few real zones, against the
// transitions that zoneinfo knows for them.
TEST_F(GuiClockTest, AgreesWithZoneinfo) {
    // The flag tells whether the window crosses New Year; it decides below which calendar year
    // each end is taken from.
    const std::map<std::string, std::pair<const char*, bool>> zones = {
        {"Europe/Berlin", {europe, false}},
        {"Europe/London", {"3600 03.05.07 01:00:00 10.05.07 02:00:00", false}},
        {"America/New_York", {"3600 03.02.07 02:00:00 11.01.07 02:00:00", false}},
        {"America/Los_Angeles", {"3600 03.02.07 02:00:00 11.01.07 02:00:00", false}},
        {"Australia/Sydney", {sydney, true}},
        {"Pacific/Auckland", {"3600 09.05.07 02:00:00 04.01.07 03:00:00", true}},
    };
    std::string names;
    // Every name is quoted and followed by a comma; Python accepts the trailing one in a list.
    for (const auto& z : zones) names += "\"" + z.first + "\", ";
    // For every zone and year: the standard offset and the UTC seconds at
    // which DST begins and ends within that calendar year.
    const std::string program = "zones = [" + names + R"(]
try:
    from datetime import datetime, timezone
    from zoneinfo import ZoneInfo
    for name in zones:
        ZoneInfo(name)
except Exception:
    raise SystemExit(0)
def in_dst(z, t):
    return datetime.fromtimestamp(t, z).dst().total_seconds() != 0
for name in zones:
    z = ZoneInfo(name)
    for year in range(2023, 2033):
        begin = int(datetime(year, 1, 1, tzinfo=timezone.utc).timestamp())
        end = int(datetime(year + 1, 1, 1, tzinfo=timezone.utc).timestamp())
        into = out = 0
        t = begin  # transitions are months apart: weekly steps find them all
        state = in_dst(z, t)
        while t < end:
            n = min(t + 7 * 86400, end)
            if in_dst(z, n) != state:
                lo, hi = t, n
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if in_dst(z, mid) == state:
                        lo = mid
                    else:
                        hi = mid
                state = not state
                if state:
                    into = hi
                else:
                    out = hi
            t = n
        winter = datetime.fromtimestamp(begin + 86400 * 180, z)
        if winter.dst().total_seconds() != 0:
            winter = datetime.fromtimestamp(begin, z)
        std = int((winter.utcoffset() - winter.dst()).total_seconds())
        print(name, year, std, into, out)
)";
    const std::string output = test_support::run_python(program);
    // The program exits without printing when a zone cannot be loaded, so empty output means a
    // skip and not a failure.
    if (output.empty()) GTEST_SKIP() << "python3 with zoneinfo and its zone data is not available";

    // An into or out of 0 means that the year had no such transition.
    struct year_data {
        int offset_utc;
        long long into, out;
    };
    std::map<std::pair<std::string, int>, year_data> data;
    std::istringstream in(output);
    std::string name;
    int year;
    year_data d;
    while (in >> name >> year >> d.offset_utc >> d.into >> d.out) data[{name, year}] = d;
    // Ten years, 2023 to 2032, for each zone; a line that failed to parse would end the reading
    // early and show up here.
    ASSERT_EQ(data.size(), zones.size() * 10);

    int checked = 0;
    for (const auto& z : zones) {
        const bool southern = z.second.second;
        // One year less at either end than the program printed, because a southern window needs
        // the year before or after.
        for (int y = 2024; y <= 2031; y++) {
            const year_data& now = data.at({z.first, y});
            ASSERT_NE(now.into, 0) << z.first << " " << y;
            ASSERT_NE(now.out, 0) << z.first << " " << y;
            const year_data& previous = data.at({z.first, y - 1});
            const year_data& following = data.at({z.first, y + 1});
            // With the clock in February and in July of the year.
            const struct {
                // The mean Gregorian year of 31556952 seconds is close enough to land between
                // transitions: for 2026 the first clock reads 31 January 13:55 UTC. In a southern
                // zone that clock falls in the window begun the year before, and the July clock
                // looks ahead to the one ending the year after.
                int64_t clock;
                long long start, end;
            } moments[] = {
                {(y - 1970) * 31556952LL + 31 * 86400, southern ? previous.into : now.into, now.out},
                {(y - 1970) * 31556952LL + 182 * 86400, now.into, southern ? following.out : now.out},
            };
            for (const auto& m : moments) {
                const gui_object gui = with_dst(z.second.first, now.offset_utc, m.clock);
                EXPECT_EQ(gui.dst_offset, 3600) << z.first << " " << y;
                EXPECT_EQ(gui.dst_start, m.start) << z.first << " " << y << " clock " << m.clock;
                EXPECT_EQ(gui.dst_end, m.end) << z.first << " " << y << " clock " << m.clock;
                checked++;
            }
        }
    }
    // Six zones, eight years and two moments make 96, which guards against loops that silently
    // check nothing.
    EXPECT_EQ(checked, static_cast<int>(zones.size()) * 8 * 2);
}

}  // namespace
