// The simulated board: stands in for the phone's devices (voice chip, keypad,
// hook switch, Ethernet switch, display port, LED matrix, serial test port,
// flash partitions) so that the daemon runs unprivileged on a Linux host.
//
// The daemon keeps the device names and requests of the real board and calls
// board_open, board_ioctl, board_write and board_close in place of the system
// calls; the request codes and records are in board/board_requests.h.
//
// Every simulated device has a real file descriptor, so the daemon's one
// select loop serves it as on the board:
//   /dev/keypad           a pending key event is an exceptional condition of
//                         the descriptor (one urgent byte on a loopback TCP
//                         pair while events wait); each event also puts one
//                         plain byte in the stream, the key's character (bit
//                         7 set for a release), for loops that read the keypad
//                         byte by byte (0x67 is CANCEL)
//   /dev/oakvoice0/1      readable while a coded frame waits
//   /dev/ttyS0            a pseudo-terminal pair in raw mode: the daemon
//                         has one side, the test station opens the other
//                         through the link "station" in the state
//                         directory; what the daemon writes also goes to
//                         "serial.log"
//   /dev/mtd0../dev/mtd5  files of the state directory with the behaviour of
//                         NOR flash: an erase sets every byte to 0xFF, a write
//                         (board_write) can only clear bits, so a write
//                         without erase shows in the data
//   the others            socket pairs that are never readable
//
// Flash partitions (size, erase block): mtd0 boot loader 256 KiB / 64 KiB,
// mtd1 boot loader environment 64 KiB / 64 KiB, mtd2 kernel 1 MiB / 64 KiB,
// mtd3 ramdisk 2 MiB / 64 KiB, mtd4 settings log 64 KiB / 64 KiB, mtd5
// applications 4 MiB / 64 KiB. A missing partition is made erased (0xFF),
// except mtd1, which is made with a boot loader environment that holds a
// hardware address (ethaddr=02:5A:C3:00:00:01), so that a new board starts
// like a programmed phone instead of waiting for the factory test.
//
// Board state lives in one directory, which one process holds at a time
// (an flock on the file "lock" in it, whose text is the holder's process
// id): the partitions, the control socket "control" (a Unix stream socket), the display's picture "display.txt" and
// "display.png", and the logs "display.log", "led.log",
// "hook.log", "net.log", "calls.log" and "serial.log" (one time-stamped line
// per event; a log that passes 1 MiB is moved to NAME.old and started anew).
//
// Control protocol: one command per line (LF or CR LF; at most 200 bytes;
// names of keys and words compared ignoring case; empty lines ignored). The
// reply is zero or more lines of data followed by one line "ok" or
// "error <reason>"; every line ends with LF.
//   key <name>          press and release (names: 0-9 * # F1 F2 F3 P1 P3 P4
//                       P5 P6 FUNCTION CANCEL ENTER RECALL BREAK SPEAKER LEFT
//                       RIGHT REDIAL CLEAR; P2 has no key on this keypad)
//   key <name> down     press only
//   key <name> up       release only
//   hook off | hook on  the handset lifted or put down
//   link down | link up the Ethernet link
//   display             the two text lines of the display, each between '|'
//                       signs, as UTF-8
//   picture             the display's 17 dot rows, '#' lit and '.' dark
//   leds                one line: "1:on 2:off 3:off 4:off 5:off 6:off"
//   help                the list of commands
//   clock skip <ms>     moves the daemon's clock forward (its timers of
//                       seconds and minutes run now); taken only when the
//                       environment has LID_TEST_HOOKS=1
//   mic ..., voice, frames
//                       the voice chip's microphones, state and the frames
//                       written for decoding
//                       (board/board_voice.h, which also says where the
//                       handset, headset and speaker WAV files appear)
// For example: printf 'key 5\nhook off\ndisplay\n' | socat - UNIX-CONNECT:board-state/control
//
// Terminal keys (when lid runs in a terminal and keyboard input is on):
// digits, * and #, Enter = ENTER, Backspace/Escape = CANCEL, arrows =
// LEFT/RIGHT, F1-F3, 'h' toggles the hook, 's' = SPEAKER, 'l' toggles the
// link, 'q' ends lid. The display is drawn on the terminal when it changes.
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include "foundation/str.h"

// Exit status of a simulated reboot; ./phone starts lid again on it.
constexpr int board_reboot_status = 75;
// Exit status of a daemon whose board directory another process holds;
// ./phone says so and stops instead of starting lid again.
constexpr int board_held_status = 73;

// ---- the daemon's side ---------------------------------------------------

// Opens (creating when missing) the board state directory: partitions,
// control socket, logs. The directory is held first, for as long as the
// board stays open or the process runs. A board opened before is shut down
// first. False when another process holds the directory (nothing in it is
// touched then) and when the directory or a partition cannot be made; a
// control socket that cannot be opened is reported on standard error and the
// board runs without it.
bool board_init(const str& state_dir);
// Whether the last board_init failed because another process holds the
// state directory; `pid` is then that process's id (0 when unreadable).
bool board_held_elsewhere(long& pid);
// Closes every simulated device, the control socket and its clients, gives
// the terminal its settings back and lets go of the state directory.
void board_shutdown();
// The state directory of the open board; empty when none is open.
str board_state_dir();

// Maps "/dev/keypad", "/dev/inca-switch-lan", "/dev/oakcmd",
// "/dev/oakvoice0", "/dev/oakvoice1", "/dev/inca-port", "/dev/ledmatrix",
// "/dev/ttyS0", "/dev/mtd0".."/dev/mtd5" to simulated devices; -1 (errno
// ENOENT) for an unknown device or when no board is open. Of the flags only
// the access mode counts (a partition is never created or truncated).
int board_open(const char* device, int flags);
// The board's driver requests (and MEMGETINFO / MEMERASE on flash); -1 with
// errno ENOTTY for a request that the device does not know, EBADF for a
// descriptor that is no simulated device.
int board_ioctl(int fd, unsigned long request, void* arg);
// Requests whose argument is a value, not a pointer (the LED mask).
int board_ioctl_value(int fd, unsigned long request, unsigned long value);
// A write to a simulated device; on flash, new bytes = old bytes & data, at
// the descriptor's position, which then advances; a write past the end of
// the partition is cut short (ENOSPC at the very end). Other devices take
// the bytes as write(2) does.
ssize_t board_write(int fd, const void* data, size_t n);
// Closes a simulated device (any other descriptor is simply closed).
void board_close(int fd);

// Privileged calls, recorded and simulated.
// Logs, ends the processes that the daemon started, syncs and ends the
// process at once with board_reboot_status.
[[noreturn]] void board_reboot(int command);
// The daemon's end on the application's QUIT. On the device the daemon ends
// with status 1 and the system then restarts the board; the simulated board
// restarts as by board_reboot (logged, the processes the daemon started
// ended, board_reboot_status), so that ./phone starts the daemon again.
[[noreturn]] void board_restart_after_quit();
int board_settimeofday(const timeval* tv);  // recorded, not applied; 0
int board_nice(int increment);              // recorded; 0
void board_set_interface(const str& device, const str& address, const str& netmask, const str& gateway);
// The network interface. In a named network namespace (one of /run/netns,
// as "ip netns" makes them) that holds an interface "eth0" (a system test's
// veth pair) packet sockets and interface requests are real; on the host's network the board changes nothing:
// board_set_interface records the set-up in "net.log", packet sockets are
// refused (errno EPERM, recorded), and of the interface requests SIOCGIFADDR
// answers with the address of the host interface that holds the default
// route while the others are recorded. VLAN requests (SIOCSIFVLAN) are
// always recorded and never made: this kernel has no 802.1Q support.
bool board_network_real();
int board_packet_socket(int type, int protocol);
int board_interface_ioctl(int fd, unsigned long request, void* arg);
// A write to a kernel switch of the host (a file under /proc/sys): recorded
// in "calls.log" as "write <path> <text> (not applied)", never done; true.
bool board_write_proc_file(const str& path, const str& text);
// Any other simulated call, one line of text, recorded in "calls.log".
void board_log_call(const str& text);

// "/mnt/vant710" -> the built vant710 (LID_BOARD_APP, else "vant710" beside
// the lid binary); other paths unchanged.
str board_exec_path(const str& path);

// The control socket, its clients and the terminal, served by the main loop
// (and by every loop of the daemon that waits for keys). Also keeps a
// keypad that has events waiting in its exceptional condition.
void board_prepare_select(fd_set& read_set, int& highest);
void board_after_select(const fd_set& read_set);
// Keys typed on the terminal drive the phone (on by default; only when
// standard input is a terminal).
void board_set_keyboard_input(bool on);

// The display's controller turns the daemon's pin writes into a picture of
// 132 x 17 dots. Settling shows a picture that changed since it was last
// shown: "display.txt" in the state directory (a line per dot row, '#' lit,
// '.' dark), "display.png", the text read off it in "display.log" (when the
// text changed) and, when standard output is a terminal, the picture with
// the LEDs beside it, two dot rows per character cell. The board settles
// before every wait of the daemon; the daemon's display driver also settles
// at the end of a flush, so that a picture shown while the daemon blocks is
// seen at once.
void board_display_settle();
// Whether settling writes the files and draws on the terminal (on by
// default); benchmarks turn it off to time the display link alone.
void board_display_publishing(bool on);

// ---- the simulation's side (control protocol, terminal, tests) -----------

// Executes one control command; the reply lines, each ending with LF.
str board_control_command(const str& line);
// Queues a key event with a raw scan code on every open keypad; false when
// no keypad is open or the scan code is outside 0 to 255.
bool board_key_scan(int scan, bool pressed);
// The handset: off hook makes the hook pin (port 2 pin 11) read 0.
void board_set_hook(bool off_hook);
bool board_hook_off();
// The Ethernet link as the switch reports it.
void board_set_link(bool up);
bool board_link_up();
// The LED bits that are on (LED 1 0x04, 2 0x10, 3 0x20, 4 0x40, 5 0x01,
// 6 0x02).
unsigned board_led_mask();
// The display's two text lines as read off the picture (each cell of the
// 24 x 2 grid matched against the daemon's glyphs, '?' for a cell that is no
// glyph), as UTF-8, each between '|' signs, LF after each.
str board_display_text();
// The picture as "display.txt" holds it.
str board_display_picture();
// The controller's contrast register (0 to 63).
int board_display_contrast();
// Requests on the port device so far (the display link's cost), and the
// commands and data bytes that the display controller took.
long long board_port_requests();
long long board_display_commands();
long long board_display_data_bytes();

// A port pin as the daemon left it.
struct board_pin {
    int output;       // 1 when the pin drives its level
    int level;        // the level read from it
    int open_drain;
    int pull_up;
    int pull_enable;
};
// False for a port or pin outside 0 to 3 and 0 to 31.
bool board_port_pin(int port, int pin, board_pin& out);

// The voice DSP: the next n firmware downloads fail; the number of
// downloads asked for; the commands received (each as its 16-bit words,
// big-endian, as bytes), the newest last, at most the last 256.
void board_fail_dsp_loads(int n);
int board_dsp_load_count();
bool board_dsp_firmware_loaded();
int board_dsp_command_count();
str board_dsp_command(int n);
// Queues a coded frame on voice channel 0 or 1 (makes the device readable);
// the frames the daemon handed to the decoder so far.
bool board_voice_frame(int channel, const str& frame);
int board_voice_frames_decoded(int channel);

// Size and erase block of partition 0 to 5; 0 for other numbers.
int board_flash_size(int partition);
int board_flash_erase_size(int partition);

#endif
