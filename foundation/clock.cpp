/*
 * Serves the time either from the system clock plus a lead or, while stopped, from a fixed instant
 * that moves only when told. clock_skip adds to whichever is in use: a lead outlasts a stop, but
 * time skipped while stopped is gone after clock_run.
 */
#include "foundation/clock.h"

#include <sys/time.h>

namespace {
bool stopped;
clock_time stopped_at;
int64_t lead_us;  // added to the system clock by clock_skip
}  // namespace

clock_time clock_now() {
    if (stopped) return stopped_at;
    timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t us = static_cast<int64_t>(tv.tv_usec) + lead_us;
    return clock_time{static_cast<int64_t>(tv.tv_sec) + us / 1000000, static_cast<int32_t>(us % 1000000)};
}

int64_t clock_now_ms() {
    const clock_time now = clock_now();
    return now.seconds * 1000 + now.microseconds / 1000;
}

void clock_stop(int64_t seconds, int32_t microseconds) {
    stopped = true;
    stopped_at = clock_time{seconds, microseconds};
}

void clock_advance_us(int64_t microseconds) {
    if (!stopped) return;
    int64_t us = stopped_at.microseconds + microseconds;
    int64_t s = stopped_at.seconds + us / 1000000;
    us %= 1000000;
    // Division truncates toward zero, so a backward step can leave a negative rest: 200000 us
    // moved by -500000 gives -300000, which becomes 700000 in the second before.
    if (us < 0) {
        us += 1000000;
        s--;
    }
    stopped_at = clock_time{s, static_cast<int32_t>(us)};
}

void clock_advance(int64_t milliseconds) { clock_advance_us(milliseconds * 1000); }

void clock_run() { stopped = false; }

void clock_skip(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    if (stopped)
        clock_advance(milliseconds);
    else
        lead_us += milliseconds * 1000;
}
