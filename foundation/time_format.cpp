/*
 * Turns counts of seconds since 1970 into calendar fields and short texts, and computes when
 * daylight saving time changes. Fields come from `gmtime_r`, which applies no time zone, so the
 * offsets must already be in the seconds, as `local_time` puts them there. The opposite direction
 * goes through `days_from_civil`, on which `dst_transition_in_year` builds. Months count from 0 in
 * `split_time` and `days_in_month`, but from 1 in the transition functions.
 */
#include "foundation/time_format.h"

#include <ctime>

#include "foundation/clock.h"

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (month 1 to 12).
long long days_from_civil(long long y, int m, int d) {
    // Counts years from March, so that the leap day is the last day of the year and does not shift
    // the months after it.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year counts as 1969: era 4, year 369 of the era, day 306 of the year.
    // That makes 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool utc_fields(long long time, struct tm& out) {
    const time_t t = static_cast<time_t>(time);
    return gmtime_r(&t, &out) != nullptr;
}

str formatted(long long time, const char* format) {
    struct tm fields {};
    if (!utc_fields(time, fields)) return str();
    // Holds the longest format used here, ten characters and the NUL. `strftime` returns 0 for a
    // result that does not fit, which would give an empty text.
    char text[15];
    const size_t n = strftime(text, sizeof text, format, &fields);
    return str(text, static_cast<int>(n));
}

}  // namespace

void local_time(long long& seconds, int& milliseconds, long long start_dst, long long end_dst,
                int offset_dst, int offset_utc, int offset_clock) {
    const clock_time now = clock_now();
    // Rounds up: 1 microsecond gives 1 millisecond. From 999001 on the result would be 1000, so it
    // is capped at 999 instead of carrying into the seconds.
    milliseconds = (now.microseconds + 999) / 1000;
    if (milliseconds > 999) milliseconds = 999;
    const long long t = now.seconds + offset_clock;
    seconds = t + offset_utc;
    // The window is compared with the corrected clock before `offset_utc` is added, so its start
    // and end must be on that same scale.
    if (in_dst_window(t, start_dst, end_dst)) seconds += offset_dst;
}

void local_time(long long& seconds, int& milliseconds, const phone_clock& clock) {
    local_time(seconds, milliseconds, clock.start_dst, clock.end_dst, clock.offset_dst, clock.offset_utc,
               clock.offset_clock);
}

bool in_dst_window(long long time, long long start, long long end) { return start <= time && time < end; }

// On failure the output arguments stay untouched; `date_time_text` relies on this for its
// defaults.
bool split_time(long long time, int& year, int& month, int& day, int& hour, int& minute, int& second) {
    struct tm fields {};
    if (time < 0 || !utc_fields(time, fields)) return false;
    year = fields.tm_year + 1900;
    month = fields.tm_mon;
    day = fields.tm_mday;
    hour = fields.tm_hour;
    minute = fields.tm_min;
    second = fields.tm_sec;
    return true;
}

void split_time_of_day(long long time, int& hour, int& minute, int& second) {
    struct tm fields {};
    utc_fields(time, fields);
    hour = fields.tm_hour;
    minute = fields.tm_min;
    second = fields.tm_sec;
}

bool is_leap_year(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

int days_in_month(int month, bool leap) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11) return 0;
    return (month == 1 && leap) ? 29 : days[month];
}

int corrected_year(int offset_clock) {
    struct tm now {};
    utc_fields(clock_now().seconds + offset_clock, now);
    return now.tm_year + 1900;
}

long long dst_transition_in_year(int year, int month, int week, int weekday, int hour, int minute, int second) {
    // Sunday may come as 0 or 7; the arithmetic below counts from Monday = 1 to Sunday = 7.
    if (weekday == 0) weekday = 7;
    if (week < 1) week = 1;
    const long long first = days_from_civil(year, month, 1);
    // 1970-01-01 was a Thursday: weekday 4 counted from Monday = 1.
    const int first_weekday = static_cast<int>(((first % 7) + 7 + 3) % 7) + 1;
    // Finds the first such weekday of the month. March 2024 began on a Friday (5), so for Sunday
    // (7) the day is 1 + 2 = 3. With week 5, 3 + 28 = 31 still fits, giving March 31.
    int day = 1 + (((weekday - first_weekday) % 7) + 7) % 7;
    if (week <= 4) {
        day += 7 * (week - 1);
    } else {
        // The last occurrence: the fifth when the month has one, else the fourth.
        const int last = days_in_month(month - 1, is_leap_year(year));
        day += (day + 28 <= last) ? 28 : 21;
    }
    return days_from_civil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second;
}

void dst_transition_time(int month, int week, int weekday, int hour, int minute, int second, int offset_clock,
                         long long& time) {
    int year = corrected_year(offset_clock);
    // Months from 13 on mean the following year: 15 becomes March of the next one.
    if (month >= 13) {
        month -= 12;
        year++;
    }
    time = dst_transition_in_year(year, month, week, weekday, hour, minute, second);
}

str format_time(long long time, bool with_seconds, bool twelve_hour) {
    if (twelve_hour) return formatted(time, with_seconds ? "%I:%M:%S%p" : "%I:%M%p");
    return formatted(time, with_seconds ? "%H:%M:%S" : "%H:%M");
}

str format_date(long long time, bool month_first) {
    return formatted(time, month_first ? "%m/%d/%Y" : "%d.%m.%Y");
}

str date_time_text(long long seconds, int clock_digits, int year_before_start) {
    // These values are what is printed when `split_time` refuses a negative time: January 1 of the
    // given year, at midnight.
    int year = year_before_start, month = 0, day = 1, hour = 0, minute = 0, second = 0;
    split_time(seconds, year, month, day, hour, minute, second);
    str s(day, 0);
    s += '/';
    s += str(month + 1, 0);
    s += '/';
    s += str(year, 0);
    s += ' ';
    s += str(hour, clock_digits);
    s += ':';
    s += str(minute, clock_digits);
    s += ':';
    s += str(second, clock_digits);
    return s;
}
