#include "foundation/log_throttle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/clock.h"

namespace {

// The longest line a throttle writes, as debug_log cuts its lines, and the
// room kept at its end for the count: a line cut short still carries it.
constexpr size_t line_size = 8192;
constexpr size_t count_room = 64;

}  // namespace

void log_throttle::write(int level, const char* format, ...) {
    if (level > log_level()) return;
    const int64_t now = clock_now_ms();
    if (written && now >= last_ms && now - last_ms < interval_ms) {
        held++;
        return;
    }
    char line[line_size];
    line[0] = '\0';
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line - count_room, format, args);
    va_end(args);
    if (held > 0) {
        // The count goes before the line end, which the line keeps.
        size_t end = strlen(line);
        const bool newline = end > 0 && line[end - 1] == '\n';
        if (newline) end--;
        snprintf(line + end, sizeof line - end, " (and %lld more like it since the last one)%s", held,
                 newline ? "\n" : "");
    }
    debug_log(level, "%s", line);
    written = true;
    last_ms = now;
    held = 0;
}
