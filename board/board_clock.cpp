// The control command that moves the daemon's clock: system tests use it to
// run the daemon's schedules of seconds and minutes (DHCP retransmissions and
// renewals) at once. Refused unless the daemon was started with
// LID_TEST_HOOKS=1.
#include <cstdlib>

#include "board/board_internal.h"
#include "foundation/clock.h"

namespace board_detail {

namespace {

bool test_hooks_enabled() {
    const char* value = getenv("LID_TEST_HOOKS");
    return value && value[0] == '1' && value[1] == 0;
}

// Up to a day at once.
constexpr int max_skip_ms = 86400 * 1000;

}  // namespace

str clock_command(const str& first, const str& second) {
    if (!test_hooks_enabled()) return str("error clock: test hooks are off\n");
    if (first != "skip" || !second.is_number() || second.length() > 9 || second.value() <= 0 ||
        second.value() > max_skip_ms)
        return str("error usage: clock skip <ms>\n");
    clock_skip(second.value());
    write_log(log_file::calls, str("clock skip ") + second + " ms");
    return str("ok\n");
}

}  // namespace board_detail
