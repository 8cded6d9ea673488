#include "lid/media/display_link.h"

#include <fcntl.h>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/media/ports.h"

int TLD::fd = -1;

int TLD::open_device(const char* path) {
    fd = board_open(path, O_RDONLY);
    return fd;
}

void TLD::hook_init() {
    port_write(fd, speaker_amplifier_port, speaker_amplifier_pin, 1);
    port_dir(fd, speaker_amplifier_port, speaker_amplifier_pin, 1);
    port_dir(fd, hook_port, hook_pin, 0);
}

int TLD::keyb_get_hook() { return port_read(fd, hook_port, hook_pin) == 0 ? 'z' : 'y'; }

void TLD::put_led_drux_display(int handle, int n) {
    static const unsigned long bits[9] = {0, 0x04, 0x10, 0x20, 0x40, 0x01, 0x02, 0x80, 0x08};
    const int led = n < 0 ? -n : n;
    const unsigned long mask = (led >= 1 && led <= 8) ? bits[led] : 0;
    board_ioctl_value(handle, n >= 0 ? led_request_on : led_request_off, mask);
}
