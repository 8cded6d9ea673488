// The phone's clock and calendar: local time with the phone's corrections,
// calendar fields, texts and the daylight-saving rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/clock.h"
#include "foundation/time_format.h"
#include "support/python.h"

namespace {

// An empty str takes its own branch, so neither its data pointer nor its length is used to build
// the result.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// 1 July of the year at noon UTC.
int64_t mid_year(int year) {
    // The middle term counts the leap days of earlier years only: 1972 gives (1972 - 1969) / 4 = 0
    // and 1973 gives 1. The 181 days are January to June of a common year, so in a leap year the
    // result is noon on 30 June, still safely inside the year. Counting every fourth year as leap
    // holds through 2100, which is not a leap year, and is a day off from 2101.
    return (static_cast<int64_t>(year) - 1970) * 365 * 86400 + static_cast<int64_t>((year - 1969) / 4) * 86400 +
           181 * 86400 + 12 * 3600;
}

class TimeFormatTest : public ::testing::Test {
protected:
    // The tests stop the process-wide clock at chosen instants; without this, a later test in the
    // same process would start with it still stopped.
    void TearDown() override { clock_run(); }
};

TEST_F(TimeFormatTest, MidYearHelperIsInTheRightYear) {
    for (int year = 1971; year <= 2099; year++) {
        int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
        ASSERT_TRUE(split_time(mid_year(year), y, m, d, h, mi, s));
        EXPECT_EQ(y, year);
        // Months from split_time count from 0, so 5 is June and 6 is July.
        EXPECT_EQ(m, year % 4 == 0 ? 5 : 6);  // 30 June in leap years, else 1 July
    }
}

TEST_F(TimeFormatTest, DstTransitionRules) {
    const struct {
        const char* name;
        int64_t clock;
        int offset_clock;
        // Months count from 1 here, unlike those of split_time, and weekdays run from Monday as 1
        // to Sunday as 7.
        int month, week, weekday, hour, minute, second;
        long long expected;
    } cases[] = {
        {"last Sunday of March 2026", mid_year(2026), 0, 3, 5, 7, 2, 0, 0, 1774749600},
        {"last Sunday of October 2026", mid_year(2026), 0, 10, 5, 7, 3, 0, 0, 1792897200},
        {"first Sunday of April 2026", mid_year(2026), 0, 4, 1, 7, 2, 0, 0, 1775354400},
        {"week above 5 is the last", mid_year(2026), 0, 3, 9, 7, 2, 0, 0, 1774749600},
        {"month + 12 is next year", mid_year(2026), 0, 15, 5, 7, 2, 0, 0, 1806199200},
        {"weekday 0 is Sunday, week 0 the first", mid_year(2026), 0, 2, 0, 0, 0, 0, 0, 1769904000},
        {"fourth Monday of February 2026", mid_year(2026), 0, 2, 4, 1, 0, 0, 0, 1771804800},
        {"February 2027 has four Mondays", mid_year(2027), 0, 2, 5, 1, 2, 0, 0, 1803261600},
        {"leap February 2028 has five Tuesdays", mid_year(2028), 0, 2, 5, 2, 2, 0, 0, 1835402400},
        {"seconds of the time of day", mid_year(2026), 0, 10, 5, 7, 3, 4, 5, 1792897200 + 245},
        // 31 December 2026 23:00 UTC, corrected by two hours, is in 2027.
        {"year of the corrected clock", 1798758000, 7200, 3, 5, 7, 2, 0, 0, 1806199200},
        {"a correction back into the old year", 1798761605, -7200, 3, 5, 7, 2, 0, 0, 1774749600},
    };
    for (const auto& c : cases) {
        // dst_transition_time is given no year, so it takes it from the stopped clock plus
        // offset_clock. At 1798758000 with 7200 added it is 01:00 on 1 January 2027, and the rule
        // for March gives 28 March 2027 instead of 29 March 2026.
        clock_stop(c.clock, 0);
        // No case expects -1, so a call that leaves t unwritten fails the comparison.
        long long t = -1;
        dst_transition_time(c.month, c.week, c.weekday, c.hour, c.minute, c.second, c.offset_clock, t);
        EXPECT_EQ(t, c.expected) << c.name;
    }
}

// Every rule of every month in the years 2000 to 2040 against Python's
// calendar module.
TEST_F(TimeFormatTest, DstTransitionAgreesWithPythonCalendar) {
    // The script lists the days of the month that fall on the weekday and takes the last one when
    // the week exceeds their number. In February 2027 the Mondays are 1, 8, 15 and 22, so week 5
    // gives the 22nd. Python counts Monday as 0, hence the weekday - 1.
    const std::string program = R"(
import calendar
out = []
for year in range(2000, 2041):
    for month in range(1, 13):
        first, days = calendar.monthrange(year, month)
        for weekday in range(1, 8):
            hits = [d for d in range(1, days + 1) if (first + d - 1) % 7 == weekday - 1]
            for week in range(1, 6):
                day = hits[min(week, len(hits)) - 1]
                out.append("%d %d %d %d %d" % (year, month, week, weekday,
                           calendar.timegm((year, month, day, 1, 30, 15, 0, 0, 0))))
print("\n".join(out))
)";
    const std::string output = test_support::run_python(program);
    if (output.empty()) GTEST_SKIP() << "python3 is not available";
    std::istringstream in(output);
    int year, month, week, weekday;
    long long expected;
    int checked = 0;
    while (in >> year >> month >> week >> weekday >> expected) {
        // Any instant inside the year will do, since only the year is taken from the clock; the
        // middle keeps well away from both ends.
        clock_stop(mid_year(year), 0);
        long long t = 0;
        dst_transition_time(month, week, weekday, 1, 30, 15, 0, t);
        ASSERT_EQ(t, expected) << year << "-" << month << " week " << week << " weekday " << weekday;
        // This variant is handed the year, and must agree with the one that reads the clock.
        EXPECT_EQ(dst_transition_in_year(year, month, week, weekday, 1, 30, 15), expected);
        checked++;
    }
    // The loop also ends quietly at a malformed or truncated line, so the count proves that all
    // 17220 rules were compared.
    EXPECT_EQ(checked, 41 * 12 * 7 * 5);
}

TEST_F(TimeFormatTest, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_FALSE(is_leap_year(1900));
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_FALSE(is_leap_year(2023));

    const int common[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 0; m < 12; m++) {
        EXPECT_EQ(days_in_month(m, false), common[m]) << m;
        EXPECT_EQ(days_in_month(m, true), m == 1 ? 29 : common[m]) << m;
    }
    // Months count from 0 here, so 12 is already past December; an index outside 0 to 11 gives 0
    // days.
    EXPECT_EQ(days_in_month(12, false), 0);
    EXPECT_EQ(days_in_month(-1, true), 0);
}

TEST_F(TimeFormatTest, LocalTimeAddsDstInsideTheWindowOnly) {
    const struct {
        int64_t clock;
        int offset_clock;
        long long expected;
    } cases[] = {
        {99, 0, 99 + 3600},             // before the window
        {100, 0, 100 + 3600 + 1800},    // its first second
        {199, 0, 199 + 3600 + 1800},    // its last second
        {200, 0, 200 + 3600},           // the end is outside
        {150, 60, 210 + 3600},          // the corrected clock decides
        {250, -60, 190 + 3600 + 1800},
    };
    for (const auto& c : cases) {
        clock_stop(c.clock, 0);
        long long seconds = 0;
        int ms = -1;
        // The window from 100 to 200 is compared with the clock plus offset_clock, before the 3600
        // of the UTC offset is added. Clock 250 with -60 becomes 190, which is inside, so the
        // result is 190 + 3600 + 1800 = 5590.
        local_time(seconds, ms, 100, 200, 1800, 3600, c.offset_clock);
        EXPECT_EQ(seconds, c.expected) << c.clock << " " << c.offset_clock;
        EXPECT_EQ(ms, 0);
    }
    // The start belongs to the window and the end does not, so equal bounds hold no instant at
    // all.
    EXPECT_FALSE(in_dst_window(0, 0, 0));
    EXPECT_TRUE(in_dst_window(-5, -5, 0));

    phone_clock clock;
    // Only the UTC offset is set, five hours behind; the other fields keep their defaults, which
    // must add nothing.
    clock.offset_utc = -18000;
    clock_stop(1000000, 0);
    long long seconds = 0;
    int ms = 0;
    local_time(seconds, ms, clock);
    EXPECT_EQ(seconds, 1000000 - 18000);
}

TEST_F(TimeFormatTest, LocalTimeMillisecondsRoundUpAndStayBelow1000) {
    // A started millisecond counts as a whole one, so 1001 microseconds give 2. From 999001 on
    // that would make 1000, so the value is held at 999 and the seconds do not carry.
    const struct {
        int32_t microseconds;
        int milliseconds;
    } cases[] = {{0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {250000, 250}, {998001, 999}, {999000, 999}, {999999, 999}};
    for (const auto& c : cases) {
        clock_stop(5000, c.microseconds);
        long long seconds = 0;
        int ms = -1;
        local_time(seconds, ms, 0, 0, 0, 0, 0);
        EXPECT_EQ(seconds, 5000);
        EXPECT_EQ(ms, c.milliseconds) << c.microseconds;
    }
}

TEST_F(TimeFormatTest, SplitTime) {
    // The -7 is a value no field can take, which shows that a refused negative time leaves all six
    // outputs untouched.
    int y = -7, m = -7, d = -7, h = -7, mi = -7, s = -7;
    EXPECT_FALSE(split_time(-1, y, m, d, h, mi, s));
    EXPECT_EQ(y, -7);
    EXPECT_EQ(m, -7);
    EXPECT_EQ(d, -7);
    EXPECT_EQ(h, -7);
    EXPECT_EQ(mi, -7);
    EXPECT_EQ(s, -7);

    ASSERT_TRUE(split_time(0, y, m, d, h, mi, s));
    EXPECT_EQ(y, 1970);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(mi, 0);
    EXPECT_EQ(s, 0);

    // Past the 32-bit limit of 2038.
    ASSERT_TRUE(split_time(4102444799LL, y, m, d, h, mi, s));  // 31 December 2099 23:59:59
    EXPECT_EQ(y, 2099);
    EXPECT_EQ(m, 11);
    EXPECT_EQ(d, 31);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(mi, 59);
    EXPECT_EQ(s, 59);

    // The variables still hold 23:59:59 from the call before, so each of the three must be written
    // anew.
    split_time_of_day(1784120709, h, mi, s);  // 15 July 2026 13:05:09
    EXPECT_EQ(h, 13);
    EXPECT_EQ(mi, 5);
    EXPECT_EQ(s, 9);
}

TEST_F(TimeFormatTest, TimeAndDateTexts) {
    const long long afternoon = 1784120709;  // 15 July 2026 13:05:09
    const long long after_midnight = 1784074509;  // 15 July 2026 00:15:09
    EXPECT_EQ(text(format_time(afternoon, false, false)), "13:05");
    EXPECT_EQ(text(format_time(afternoon, true, false)), "13:05:09");
    // The last flag selects the 12-hour clock: 13 becomes 01PM, and hour 0 below becomes 12AM, not
    // 00AM.
    EXPECT_EQ(text(format_time(afternoon, false, true)), "01:05PM");
    EXPECT_EQ(text(format_time(afternoon, true, true)), "01:05:09PM");
    EXPECT_EQ(text(format_time(after_midnight, false, true)), "12:15AM");
    EXPECT_EQ(text(format_time(after_midnight, true, false)), "00:15:09");
    EXPECT_EQ(text(format_date(afternoon, false)), "15.07.2026");
    // The flag puts the month first and changes the separator from dots to slashes.
    EXPECT_EQ(text(format_date(afternoon, true)), "07/15/2026");
    EXPECT_EQ(text(format_date(0, false)), "01.01.1970");
}

}  // namespace
