// Runs the process's timers on the stopped clock of a test, as the main loop
// would run them on the real one.
#ifndef TESTS_SUPPORT_TIMERS_H
#define TESTS_SUPPORT_TIMERS_H

#include <sys/time.h>

#include <cstdint>

#include "foundation/clock.h"
#include "foundation/timeout.h"

namespace test_support {

// Runs every timer that is due now, those that fall due meanwhile included.
inline void run_due_timers() {
    while (!timeout::empty()) {
        timeval wait;
        timeout::delay(wait);
        if (wait.tv_sec != 0 || wait.tv_usec != 0) return;
        timeout::next();
    }
}

// Moves the stopped clock forward by `ms`, stopping at each timer on the way
// to run it when it falls due.
inline void advance_timers(int64_t ms) {
    for (;;) {
        run_due_timers();
        if (timeout::empty()) break;
        timeval wait;
        timeout::delay(wait);
        const int64_t until = static_cast<int64_t>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
        if (until > ms) break;
        clock_advance(until);
        ms -= until;
    }
    clock_advance(ms);
    run_due_timers();
}

}  // namespace test_support

#endif
