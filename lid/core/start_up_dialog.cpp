/*
 * Provides the timed waits and keypad reads for dialogs that run their own select loop. A caller
 * fills its sets with dialog_watch and passes them to dialog_select, which adds the board's share
 * before and after the system call. Longer waits fix a deadline once and ask for the time left on
 * each turn, so that wake-ups in between do not prolong them.
 */
#include "lid/core/start_up_dialog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "board/board.h"
#include "lid/media/device_handles.h"
#include "lid/media/keypad.h"

bool download_canceled = false;

void dialog_watch(int fd, fd_set& set, int& highest) {
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &set);
    if (fd > highest) highest = fd;
}

int dialog_select(int highest, fd_set& read_set, fd_set* write_set, fd_set* except_set, int wait_ms) {
    board_prepare_select(read_set, highest);
    timeval wait{};
    timeval* bound = nullptr;
    if (wait_ms >= 0) {
        wait.tv_sec = wait_ms / 1000;
        wait.tv_usec = (wait_ms % 1000) * 1000;
        bound = &wait;
    }
    const int result = select(highest + 1, &read_set, write_set, except_set, bound);
    if (result < 0) {
        // The sets are not valid after an interruption, so callers must not test them on 0, nor
        // take 0 as proof that the time ran out.
        if (errno == EINTR) return 0;
        std::exit(-1);
    }
    if (result > 0) board_after_select(read_set);
    return result;
}

clock_time dialog_deadline(int ms) {
    clock_time t = clock_now();
    // Carries whole seconds over: 1500 ms from 10.7 s gives 1,200,000 microseconds, hence 12 s and
    // 200,000.
    const int64_t us = static_cast<int64_t>(t.microseconds) + static_cast<int64_t>(ms % 1000) * 1000;
    t.seconds += ms / 1000 + us / 1000000;
    t.microseconds = static_cast<int32_t>(us % 1000000);
    return t;
}

int dialog_ms_left(const clock_time& deadline) {
    const clock_time now = clock_now();
    const int64_t us = (deadline.seconds - now.seconds) * 1000000 + (deadline.microseconds - now.microseconds);
    if (us <= 0) return 0;
    // Rounded up, so that a wait of the time left reaches the deadline.
    const int64_t ms = (us + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

bool dialog_cancel_event() {
    key_event_t event{};
    char key = 0;
    return inca_get_key(event, key) == 1 && event.state == 1 && key == 'g';
}

void dialog_drop_keys() {
    key_event_t event{};
    char key = 0;
    while (inca_get_key(event, key) == 1) {
    }
}

bool dialog_wait_key_press(int seconds, char& key) {
    const clock_time deadline = dialog_deadline(seconds * 1000);
    for (;;) {
        const int left = dialog_ms_left(deadline);
        if (left == 0) return false;
        fd_set read_set, except_set;
        FD_ZERO(&read_set);
        FD_ZERO(&except_set);
        int highest = -1;
        dialog_watch(kbd_fd, except_set, highest);
        // Key events show up as an exceptional condition, hence the except set. A positive result
        // may come from the board's sockets alone, so the keypad is tested separately.
        if (dialog_select(highest, read_set, nullptr, &except_set, left) <= 0) continue;
        if (kbd_fd < 0 || !FD_ISSET(kbd_fd, &except_set)) continue;
        key_event_t event{};
        char pressed = 0;
        // Releases are used up on the way to the first press; events behind that press stay queued
        // for the next reader.
        while (inca_get_key(event, pressed) == 1) {
            if (event.state == 1) {
                key = pressed;
                return true;
            }
        }
    }
}

bool dialog_cancel_key() {
    unsigned char c = 0;
    return kbd_fd >= 0 && read(kbd_fd, &c, 1) == 1 && c == 0x67;
}
