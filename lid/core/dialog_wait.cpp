#include "lid/core/dialog_wait.h"

#include "foundation/timeout.h"
#include "lid/core/lid_startup.h"
#include "lid/core/start_up_dialog.h"

namespace {

// True when the first timer is due now.
bool timer_due() {
    if (timeout::empty()) return false;
    timeval wait;
    timeout::delay(wait);
    return wait.tv_sec == 0 && wait.tv_usec == 0;
}

}  // namespace

bool dialog_wait(std::initializer_list<int> readable, bool watch_keypad, fd_set& read_set, fd_set& except_set) {
    FD_ZERO(&read_set);
    FD_ZERO(&except_set);
    int highest = -1;
    for (const int fd : readable) dialog_watch(fd, read_set, highest);
    if (watch_keypad) dialog_watch(kbd_fd, except_set, highest);

    int wait_ms = -1;
    if (!timeout::empty()) {
        if (timer_due()) {
            timeout::next();
            return false;
        }
        timeval wait;
        timeout::delay(wait);
        // Rounded up, so that the wait reaches the timer.
        wait_ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    }
    // Nothing ready: a timer's time has come, a signal interrupted the wait,
    // or only the board's own sockets were served.
    if (dialog_select(highest, read_set, nullptr, &except_set, wait_ms) <= 0) {
        if (timer_due()) timeout::next();
        return false;
    }
    for (const int fd : readable) {
        if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &read_set)) return true;
    }
    return watch_keypad && kbd_fd >= 0 && kbd_fd < FD_SETSIZE && FD_ISSET(kbd_fd, &except_set);
}
