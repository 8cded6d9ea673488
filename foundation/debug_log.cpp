/*
 * Filters messages by level, formats them into a fixed buffer, puts a tag and a time before them
 * and keeps the line in a ring. The bare message then goes to the syslog hook, if one is set, with
 * the time as a separate argument. The three log functions differ in where that time comes from.
 * Level, ring and hooks are shared by the whole program and have no lock here.
 */
#include "foundation/debug_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int ring_slots = 200;
constexpr int message_size = 8192;

int level_limit;
str ring[ring_slots];
int ring_head;
int ring_count;
log_phone_hooks hooks;

// Formats into the caller's buffer of message_size bytes; longer output is
// cut. The result of vsnprintf: negative when formatting failed.
int format_message(char* message, const char* format, va_list args) {
    message[0] = '\0';  // a formatter that fails early leaves the text empty
    return vsnprintf(message, message_size, format, args);
}

void store(const str& line) {
    ring[ring_head] = line;
    ring_head = (ring_head + 1) % ring_slots;
    // The count stops at 199, one below the slots, so the oldest text still in the ring is not
    // reachable.
    if (ring_count < ring_slots - 1) ring_count++;
}

void hand_to_syslog(const char* message, long long local_seconds) {
    if (!hooks.syslog) return;
    struct tm when {};
    const time_t t = static_cast<time_t>(local_seconds);
    // The seconds already carry any zone shift, so gmtime_r only splits them; localtime_r would
    // shift them again.
    gmtime_r(&t, &when);
    hooks.syslog(str(message), when);
}

str level_tag(int level) {
    str s("[");
    s += str(level, 0);
    s += ']';
    return s;
}

}  // namespace

void set_log_level(int level) { level_limit = level; }

int log_level() { return level_limit; }

void set_log_phone_hooks(const log_phone_hooks& h) { hooks = h; }

void debug_log(int level, const char* format, ...) {
    if (level > level_limit) return;
    char message[message_size];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);

    phone_clock clock;
    // The hook may have filled part of the clock before returning false, so it is reset to the
    // defaults.
    if (!hooks.clock || !hooks.clock(clock)) clock = phone_clock{};
    long long seconds = 0;
    int milliseconds = 0;
    local_time(seconds, milliseconds, clock);

    str line = level_tag(level);
    line += date_time_text(seconds, 2, 70);
    line += ": ";
    line += message;
    store(line);
    hand_to_syslog(message, seconds);
}

void debug_log_at_time(long long when, int level, const char* format, ...) {
    if (level > level_limit) return;
    char message[message_size];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);

    str line = level_tag(level);
    line += date_time_text(when, 0, 70);
    line += " GMT:";
    line += message;
    store(line);
    hand_to_syslog(message, when);
}

void debug_log_at_tm(const struct tm& when, int level, const char* format, ...) {
    if (level > level_limit) return;
    char message[message_size];
    va_list args;
    va_start(args, format);
    const int n = format_message(message, format, args);
    va_end(args);
    // Unlike the two functions above, this one drops the line when formatting fails.
    if (n < 0) return;

    char date[32];
    char clock_text[32];
    if (strftime(date, sizeof date, "%m/%d/%Y", &when) == 0) date[0] = '\0';
    if (strftime(clock_text, sizeof clock_text, "%H:%M:%S", &when) == 0) clock_text[0] = '\0';
    str line = level_tag(level);
    line += date;
    line += ' ';
    line += clock_text;
    line += " GMT:";
    line += message;
    store(line);
    if (hooks.syslog) hooks.syslog(str(message), when);
}

void log_buffer_clear() {
    ring_head = 0;
    ring_count = 0;
}

str log_buffer_line(int n) {
    if (n < 0 || n >= ring_count) return str();
    return ring[(ring_head - ring_count + n + ring_slots) % ring_slots];
}
