// The application's log: level-filtered lines, stamped with the phone's local
// time, kept in a ring of recent lines and handed to the phone's syslog
// client. Nothing is written to the console.
#ifndef FOUNDATION_DEBUG_LOG_H
#define FOUNDATION_DEBUG_LOG_H

#include <ctime>

#include "foundation/str.h"
#include "foundation/time_format.h"

#define PHONE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void debug_log(int level, const char* format, ...) PHONE_PRINTF(2, 3);
// Stamped with `when` as it is (seconds since 1970, no zone).
void debug_log_at_time(long long when, int level, const char* format, ...) PHONE_PRINTF(3, 4);
// Stamped with a broken-down time as it is.
void debug_log_at_tm(const struct tm& when, int level, const char* format, ...) PHONE_PRINTF(3, 4);

void set_log_level(int level);
int log_level();

// The ring of recent lines: line 0 is the oldest; the empty string past the
// newest.
void log_buffer_clear();
str log_buffer_line(int n);

// What the log needs of the phone whose work is being done. The application
// sets these; without them lines are stamped with the uncorrected UTC clock
// and go nowhere but the ring.
struct log_phone_hooks {
    // Fills the clock of the current phone; false when there is none.
    bool (*clock)(phone_clock& out);
    // Hands a message (without stamp) to the current phone's syslog client
    // when that phone has a syslog server set.
    void (*syslog)(const str& message, const struct tm& when);
};
void set_log_phone_hooks(const log_phone_hooks& hooks);

#endif
