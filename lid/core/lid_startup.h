// The device daemon's start-up: the command line, the board's devices, the
// settings, the network interface and the start screen, then the main loop
// (lid_main_loop.h) for the rest of the daemon's life. Also here: the start
// of the phone application and the choice of the host to connect to, and the
// two polls that run from timers (hook switch and Ethernet switch).
#ifndef LID_CORE_LID_STARTUP_H
#define LID_CORE_LID_STARTUP_H

#include <sys/types.h>

#include "foundation/str.h"

// Descriptors of the board's devices opened at start; -1 when not open.
extern int kbd_fd;        // keypad (option "--keyboard")
extern int sw_fd;         // Ethernet switch
extern int fd_inca_cmd;   // DSP commands
extern int fd_inca_rtp0;  // DSP voice channel 0
extern int fd_inca_rtp1;  // DSP voice channel 1
extern int serial_fd;     // serial test port

// TCP port of the application's LPCP listener (option "--port").
extern int lpcp_port;
// The parameter word of the Ethernet switch's link request.
extern int switch_parm;
// The application process last started; 0 when none was started.
extern pid_t application_pid;

// Device names and values taken from the command line.
struct lid_options {
    str keyboard = "/dev/keypad";
    str display = "/dev/inca-port";
    int port = 1298;
    // "--host": the application's host, stored as the setting vantserver1.
    str host;
    // "--board": the simulated board's state directory; empty when not given.
    str board;
};

// Reads the options; false for an unknown argument, an option without a
// value, an empty value or a port that reads as 0 (the caller then prints
// the usage text and ends with status 1).
bool parse_lid_options(int argc, const char* const* argv, lid_options& options);

// The usage text: six lines on standard error.
extern const char* const lid_usage_text;
void usage();

// The board's state directory: the option, else the environment variable
// LID_BOARD, else "board-state" under the working directory.
str board_directory(const lid_options& options);

// Opens the serial test port into serial_fd and returns the descriptor.
int openHardTestPort();

// Starts the phone application and connects thePort to it: 1 when a
// connection was started (the registration is then queued), 0 otherwise.
int open_vant_port();

// Queues the registration (SETTINGS INFO, one SETTINGS PARM per setting,
// SETTINGS END) on thePort.
void register_with_application();

// The host for the next connection attempt: the settings vantserver1 and
// vantserver2 in turn, then "127.0.0.1".
str ChooseApplicationHost();
// The choice itself, for a given count of earlier counted calls; the count
// is increased when the call counts (when either setting is set).
str choose_host(const str& server1, const str& server2, int& counted_calls);

// Timer callback every 100 ms: reports hook changes.
void get_hook_state(void*, void*);
// Every 4 s while the switch device is open: reports the Ethernet link.
void PollEthernetSwitch();

// The daemon: start-up, then the main loop; never returns.
[[noreturn]] void lid_main(int argc, const char* const* argv);

#endif
