// The phone's clock and calendar: local time from the system clock and the
// phone's corrections, calendar fields, texts and daylight-saving rules. All
// calendar work is done in UTC; time values are seconds since 1970 in 64 bits.
#ifndef FOUNDATION_TIME_FORMAT_H
#define FOUNDATION_TIME_FORMAT_H

#include "foundation/str.h"

// The five clock values of a phone.
struct phone_clock {
    long long start_dst = 0;  // UTC second at which DST begins; 0 without DST
    long long end_dst = 0;    // UTC second at which DST ends; 0 without DST
    int offset_dst = 0;       // seconds added while DST is in force
    int offset_utc = 0;       // seconds by which the zone is ahead of UTC
    int offset_clock = 0;     // correction added to the system clock
};

// Local seconds since 1970 and the system clock's milliseconds.
void local_time(long long& seconds, int& milliseconds, long long start_dst, long long end_dst,
                int offset_dst, int offset_utc, int offset_clock);
void local_time(long long& seconds, int& milliseconds, const phone_clock& clock);

bool in_dst_window(long long time, long long start, long long end);

// Year in full, month 0 to 11, day 1 to 31. False (outputs untouched) for a
// negative time.
bool split_time(long long time, int& year, int& month, int& day, int& hour, int& minute, int& second);
void split_time_of_day(long long time, int& hour, int& minute, int& second);

// "day/month/year hour:minute:second" (day and month without leading zeros,
// the year in full), the clock fields with at least `clock_digits` digits.
// A negative time reads as the first of January of `year_before_start`
// at midnight.
str date_time_text(long long seconds, int clock_digits, int year_before_start = 1970);

// The UTC-counted second at which a rule (month 1 to 12, or 13 to 24 for the
// next year; week 1 to 4, 5 for the last; weekday 1 Monday to 7 Sunday, 0
// Sunday) falls in the current year of the corrected clock.
void dst_transition_time(int month, int week, int weekday, int hour, int minute, int second,
                         int offset_clock, long long& time);

// The same rule in the given year (month 1 to 12).
long long dst_transition_in_year(int year, int month, int week, int weekday, int hour, int minute, int second);

// The calendar year (UTC) of the system clock plus the correction.
int corrected_year(int offset_clock);

bool is_leap_year(int year);
int days_in_month(int month, bool leap);

str format_time(long long time, bool with_seconds, bool twelve_hour);
str format_date(long long time, bool month_first);

#endif
