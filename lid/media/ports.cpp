/*
 * Wraps the port device's pin requests: the setters differ only in the request code they hand to
 * port_set, while port_read gets its answer back in the record it passes.
 */
#include "lid/media/ports.h"

#include "board/board.h"
#include "board/board_requests.h"

namespace {

// The record lives on the stack, so it is valid only for the duration of the request.
int port_set(int handle, unsigned long request, int port, int pin, int value) {
    port_record parm {port, pin, value};
    return board_ioctl(handle, request, &parm);
}

}  // namespace

int port_dir(int handle, int port, int pin, int value) {
    return port_set(handle, port_request_direction, port, pin, value);
}

int port_write(int handle, int port, int pin, int value) {
    return port_set(handle, port_request_write, port, pin, value);
}

int port_open_drain(int handle, int port, int pin, int value) {
    return port_set(handle, port_request_open_drain, port, pin, value);
}

int port_pull_up(int handle, int port, int pin, int value) {
    return port_set(handle, port_request_pull_up, port, pin, value);
}

int port_pull_enable(int handle, int port, int pin, int value) {
    return port_set(handle, port_request_pull_enable, port, pin, value);
}

int port_read(int handle, int port, int pin) {
    port_record parm {port, pin, 0};
    // The value is used only after a successful request; otherwise the initial 0 would pass for a
    // low level.
    if (board_ioctl(handle, port_request_read, &parm) != 0) return -1;
    return parm.value;
}
