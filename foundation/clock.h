// The one place where the programs read the time of day. Tests can stop the
// clock and move it by hand, so that schedules of seconds run at once.
#ifndef FOUNDATION_CLOCK_H
#define FOUNDATION_CLOCK_H

#include <cstdint>

struct clock_time {
    int64_t seconds;       // since 1970-01-01 00:00 UTC
    int32_t microseconds;  // 0 to 999999
};

// The time of day: the system's, or the test clock's while it is stopped.
clock_time clock_now();
// The same in milliseconds.
int64_t clock_now_ms();

// Test seam: stops the clock at the given instant; clock_advance moves a
// stopped clock forward; clock_run lets it follow the system clock again.
void clock_stop(int64_t seconds, int32_t microseconds);
void clock_advance(int64_t milliseconds);
void clock_advance_us(int64_t microseconds);
void clock_run();
// Test seam of whole-program tests: moves the clock forward by the given
// time, stopped or running (a running clock keeps the lead from then on).
void clock_skip(int64_t milliseconds);

#endif
