// A log line that a peer can make the phone write as fast as it sends
// packets: a record pushed out of a full store, a message refused for a
// bound. The log goes to the ring and to the phone's syslog server over the
// network, so each such line goes through a throttle of its own, a static
// object beside it:
//
//     static log_throttle pushed_out;
//     pushed_out.write(3, "Pending packets at their bound, dropping one\n");
//
// A throttle lets its line through at most once a second (interval_ms on
// the clock of clock_now, which tests stop and move). The lines it held back
// in between are counted, and the next line it lets through carries their
// count before its line end: "... dropping one (and 1234 more like it since
// the last one)". A count waits for that next line: when none comes, it is
// never written. A line above the log level is neither written nor counted,
// and a clock set back lets the next line through. The state is the
// process's: every phone of the process shares the throttles.
#ifndef FOUNDATION_LOG_THROTTLE_H
#define FOUNDATION_LOG_THROTTLE_H

#include <cstdint>

#include "foundation/debug_log.h"

class log_throttle {
public:
    static constexpr int64_t interval_ms = 1000;

    // debug_log's line, when the last one this throttle let through is at
    // least interval_ms old; else the line is only counted.
    void write(int level, const char* format, ...) PHONE_PRINTF(3, 4);

private:
    bool written = false;  // a line went through: last_ms holds its time
    int64_t last_ms = 0;
    long long held = 0;    // lines held back since that one
};

#endif
