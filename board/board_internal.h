// The simulated board's own state, shared by its files (not for the daemon).
#ifndef BOARD_BOARD_INTERNAL_H
#define BOARD_BOARD_INTERNAL_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "board/board.h"
#include "foundation/str.h"

namespace board_detail {

enum class device_kind { keypad, ethernet_switch, dsp_command, voice, port, leds, serial, flash };

struct key_event {
    unsigned char scan;
    bool pressed;
};

// One open simulated device. `fd` is the daemon's descriptor; `peer` the
// board's end of the socket pair behind it (-1 for flash).
struct device {
    device_kind kind = device_kind::serial;
    int fd = -1;
    int peer = -1;
    int index = 0;                  // voice channel or flash partition
    std::deque<key_event> events;   // keypad: events not yet taken
    std::deque<str> frames;         // voice: coded frames not yet read
};

// Most key events a keypad holds; older ones are dropped beyond it.
constexpr size_t max_key_events = 256;
// Most voice frames a channel holds; older ones are dropped beyond it.
constexpr size_t max_voice_frames = 64;
// Most DSP commands remembered.
constexpr size_t max_dsp_commands = 256;

constexpr int port_count = 4;
constexpr int pins_per_port = 32;

struct control_client {
    int fd = -1;
    str input;
    bool discarding = false;  // the current line is too long: drop it
};

enum class log_file { display, led, hook, net, calls, serial };

struct state {
    str dir;
    bool open = false;
    std::map<int, device> devices;

    // Inputs of the board.
    bool off_hook = false;
    bool link_up = true;

    // Outputs of the board.
    board_pin pins[port_count][pins_per_port] = {};
    unsigned led_mask = 0;

    // The voice chip.
    int dsp_load_failures = 0;
    int dsp_loads = 0;
    bool dsp_loaded = false;
    std::deque<str> dsp_commands;
    int dsp_command_total = 0;
    int voice_decoded[2] = {0, 0};

    // The network interface: real in a namespace of its own with eth0
    // (board_network.cpp).
    bool network_real = false;

    // The control socket and the terminal.
    int listener = -1;
    str control_path;
    std::vector<control_client> clients;
    bool keyboard_input = true;
};

state& board();

// Appends one time-stamped line to a log of the state directory.
void write_log(log_file which, const str& line);
// Text from outside (settings, names) as it may stand in a one-line log:
// control characters become '?'.
str printable(const str& text);

// Network (board_network.cpp): whether this process runs in a network
// namespace of its own that has an interface eth0.
bool network_is_real();
// The control command "clock" (board_clock.cpp).
str clock_command(const str& first, const str& second);
// The same for a log named by its file name.
void write_named_log(const char* name, const str& line);

// Devices (board_devices.cpp).
void close_all_devices();
void keypad_keep_signalled();  // re-signals keypads whose condition was lost
// What the daemon wrote to the serial port, into "serial.log".
void log_serial_output(const void* data, size_t n);

// Flash (board_flash.cpp).
bool flash_prepare(const str& dir);
int flash_open(int partition, int flags);
int flash_ioctl(device& d, unsigned long request, void* arg);
ssize_t flash_write(device& d, const void* data, size_t n);

// Control and terminal (board_control.cpp).
void control_open(const str& dir);
void control_close();
void terminal_restore();
// The terminal as it was before the board: its settings, and the whole
// screen to scroll, with the cursor below the last picture.
void terminal_give_back();

// The hold on the state directory (board_lock.cpp). False when another
// process holds it (board_held_elsewhere then names it) or its lock file
// cannot be opened; a hold taken before is given up first.
bool hold_directory(const str& dir);
void release_directory();

// Ends every process that this process started (a reboot stops them all).
void end_children();

}  // namespace board_detail

#endif
