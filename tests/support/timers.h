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

// True when the timer list is sound: every timer in it is armed and is in
// it once, in the order of their due times. A timer left in the list
// unarmed would be run again and again by the main loop.
inline bool timer_list_sound() {
    const timeout* previous = nullptr;
    for (const timeout* t : timeout::timeouts) {
        if (!t->armed()) return false;
        int seen = 0;
        for (const timeout* u : timeout::timeouts) seen += u == t;
        if (seen != 1) return false;
        if (previous && previous->remaining_ms() > t->remaining_ms()) return false;
        previous = t;
    }
    return true;
}

// Milliseconds until the next armed timer falls due (0 when one is due).
inline int64_t ms_to_next_timer() {
    timeval wait;
    timeout::delay(wait);
    return static_cast<int64_t>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
}

// Runs the timers that fall due within `ms` on the stopped clock, as
// advance_timers does, but gives up after `most` runs: false when the
// timers due never run out (the main loop would spin).
inline bool advance_timers_bounded(int64_t ms, int most = 100000) {
    for (int ran = 0;; ran++) {
        if (ran > most) return false;
        if (timeout::empty()) break;
        const int64_t until = ms_to_next_timer();
        if (until > ms) break;
        clock_advance(until);
        ms -= until;
        timeout::next();
    }
    clock_advance(ms);
    return true;
}

// Moves the stopped clock forward by `ms`, stopping at each timer on the way
// to run it when it falls due.
inline void advance_timers(int64_t ms) {
    for (;;) {
        run_due_timers();
        if (timeout::empty()) break;
        const int64_t until = ms_to_next_timer();
        if (until > ms) break;
        clock_advance(until);
        ms -= until;
    }
    clock_advance(ms);
    run_due_timers();
}

}  // namespace test_support

#endif
