#include "lid/core/dialog_wait.h"

#include <cerrno>
#include <cstdlib>

#include "board/board.h"
#include "foundation/timeout.h"
#include "lid/core/lid_startup.h"

bool dialog_wait(std::initializer_list<int> readable, bool watch_keypad, fd_set& read_set, fd_set& except_set) {
    FD_ZERO(&read_set);
    FD_ZERO(&except_set);
    int highest = -1;
    for (const int fd : readable) {
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, &read_set);
        if (fd > highest) highest = fd;
    }
    if (watch_keypad && kbd_fd >= 0 && kbd_fd < FD_SETSIZE) {
        FD_SET(kbd_fd, &except_set);
        if (kbd_fd > highest) highest = kbd_fd;
    }
    fd_set board_set;
    FD_ZERO(&board_set);
    int board_highest = -1;
    board_prepare_select(board_set, board_highest);
    for (int fd = 0; fd <= board_highest; fd++) {
        if (FD_ISSET(fd, &board_set)) FD_SET(fd, &read_set);
    }
    if (board_highest > highest) highest = board_highest;

    int result;
    if (timeout::empty()) {
        result = select(highest + 1, &read_set, nullptr, &except_set, nullptr);
    } else {
        timeval wait;
        timeout::delay(wait);
        if (wait.tv_sec == 0 && wait.tv_usec == 0) {
            timeout::next();
            return false;
        }
        result = select(highest + 1, &read_set, nullptr, &except_set, &wait);
    }
    if (result < 0) {
        if (errno == EINTR) return false;
        std::exit(-1);
    }
    if (result == 0) {
        if (!timeout::empty()) timeout::next();
        return false;
    }
    board_after_select(read_set);
    for (const int fd : readable) {
        if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &read_set)) return true;
    }
    return watch_keypad && kbd_fd >= 0 && kbd_fd < FD_SETSIZE && FD_ISSET(kbd_fd, &except_set);
}
