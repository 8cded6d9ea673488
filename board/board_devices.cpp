// The simulated devices: each open device is a real descriptor (a socket, or
// a file for flash) that the daemon selects on, and a set of requests that
// the board answers from its state.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "board/board_display.h"
#include "board/board_internal.h"
#include "board/board_requests.h"
#include "board/board_voice.h"
#include "foundation/debug_log.h"

namespace board_detail {

namespace {

// The keypad's keys by scan code: the character that a plain read of the
// keypad delivers for a press ('.' where there is no key).
constexpr char key_characters[] = "#psvduh*0963jc7852ibg41ga.ket.mo.r";
// The subtraction drops the string's terminating zero, leaving 34 positions, 0 to 33. Scan code 8,
// for example, is '0'.
constexpr int key_positions = sizeof key_characters - 1;

// Reads the current flags first so that the others survive the change. If they cannot be read, the
// descriptor is left as it was.
void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A connected loopback TCP pair: the keypad needs urgent data, whose pending
// byte select reports as an exceptional condition. Falls back to a Unix
// stream pair, which carries urgent data too on current kernels.
bool make_urgent_pair(int& daemon_end, int& board_end) {
    // The listener exists only to form the pair and is closed on each path. Any failed step on the
    // TCP route falls through to the Unix pair below.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener >= 0) {
        // The port stays zero, so bind lets the kernel choose a free one. getsockname then writes
        // the chosen port back into this same address, which connect needs.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // One thread can play both sides: the kernel completes the connection through the
            // listen backlog, so connect returns before accept4 is called.
            if (a >= 0 && connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (b >= 0) {
                    close(listener);
                    const int one = 1;
                    // Without this, the single-byte sends from the board's end could be held back
                    // until earlier ones are acknowledged.
                    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    daemon_end = b;
                    board_end = a;
                    return true;
                }
            }
            if (a >= 0) close(a);
        }
        close(listener);
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    daemon_end = pair[0];
    board_end = pair[1];
    return true;
}

// The serial port: a pseudo-terminal pair in raw mode. The daemon gets the
// master side (non-blocking); the board holds the other side open, so that
// the line stays up while no test station is connected, and links it as
// "station" in the state directory for the test station to open.
bool make_serial_line(int& daemon_end, int& board_end) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    // grantpt and unlockpt must both succeed before the other side can be opened. The name points
    // to ptsname's own static storage, so another ptsname call would overwrite it.
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int line = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (line < 0) {
        close(master);
        return false;
    }
    // Raw mode stops the terminal layer from echoing input, translating line ends or waiting for
    // whole lines, any of which would alter the bytes exchanged.
    termios raw {};
    if (tcgetattr(line, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(line, TCSANOW, &raw);
    }
    set_nonblocking(master);
    str link = board().dir + "/station";
    // symlink fails if the name already exists, so a link left by an earlier open has to go first.
    // A failure to link is only logged; the line itself still works.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) debug_log(2, "board: cannot link %s to %s", link.c_str(), name);
    daemon_end = master;
    board_end = line;
    return true;
}

// Makes the plain pair for the devices that need neither urgent data, a terminal nor a file. Only
// the board's end becomes non-blocking here; reads this code makes on the daemon's end ask for
// that per call.
bool make_pair(int& daemon_end, int& board_end) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    daemon_end = pair[0];
    board_end = pair[1];
    set_nonblocking(board_end);
    return true;
}

// One row ties a path to its kind. The index tells devices of the same kind apart, as with the two
// voice channels, and is copied into the opened device.
struct device_name {
    const char* path;
    device_kind kind;
    int index;
};

constexpr device_name device_names[] = {
    {"/dev/keypad", device_kind::keypad, 0},
    {"/dev/inca-switch-lan", device_kind::ethernet_switch, 0},
    {"/dev/oakcmd", device_kind::dsp_command, 0},
    {"/dev/oakvoice0", device_kind::voice, 0},
    {"/dev/oakvoice1", device_kind::voice, 1},
    {"/dev/inca-port", device_kind::port, 0},
    {"/dev/ledmatrix", device_kind::leds, 0},
    {"/dev/ttyS0", device_kind::serial, 0},
    {"/dev/mtd0", device_kind::flash, 0},
    {"/dev/mtd1", device_kind::flash, 1},
    {"/dev/mtd2", device_kind::flash, 2},
    {"/dev/mtd3", device_kind::flash, 3},
    {"/dev/mtd4", device_kind::flash, 4},
    {"/dev/mtd5", device_kind::flash, 5},
};

// Returns a pointer into the board's own table, or null for a descriptor that is not a board
// device. It must not be kept past the closing of that device.
device* find_device(int fd) {
    auto it = board().devices.find(fd);
    return it == board().devices.end() ? nullptr : &it->second;
}

// Raises the exceptional condition on the daemon's end. The byte's value carries nothing; its
// being urgent does. The flags keep a full socket from blocking the board and a closed one from
// raising SIGPIPE.
void signal_key(const device& d) {
    const char mark = 0;
    send(d.peer, &mark, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Takes whatever plain bytes wait on the daemon's end.
void drain(int fd) {
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

// Hands out one queued event per call, oldest first, and fails with EAGAIN when none waits. The
// queue is the real source of events; the socket only announces them.
int keypad_get_event(device& d, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (d.events.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const key_event event = d.events.front();
    d.events.pop_front();
    // The record holds the scan code in byte 0 and the pressed flag as a 32-bit integer at offset
    // 4. The bytes between stay zero.
    unsigned char record[keypad_event_size] = {};
    record[0] = event.scan;
    const int32_t pressed = event.pressed ? 1 : 0;
    memcpy(record + 4, &pressed, sizeof pressed);
    memcpy(arg, record, sizeof record);
    // Clear the condition of this event; the next one waiting raises it anew.
    char mark;
    recv(d.fd, &mark, 1, MSG_OOB | MSG_DONTWAIT);
    // This also discards the plain characters of events still queued. Those events are not lost,
    // since they stay in the queue and are signalled again below.
    drain(d.fd);
    if (!d.events.empty()) signal_key(d);
    return 0;
}

const char* const led_names[8] = {"5", "6", "1", "8", "2", "3", "4", "7"};  // by bit 0 .. 7

// Lists the lit LEDs in the order of their numbers rather than of their bits. Mask 0x05 has bits 0
// and 2 set, which are LEDs 5 and 1, and so reads "1 5".
str lit_leds(unsigned mask) {
    str out;
    static const int order[8] = {2, 4, 5, 6, 0, 1, 7, 3};  // bits of LEDs 1 to 8
    for (int led = 0; led < 8; led++) {
        if (mask & (1u << order[led])) {
            if (!out.is_empty()) out += " ";
            out += led_names[order[led]];
        }
    }
    return out.is_empty() ? str("none") : out;
}

// The value is the mask itself, not a pointer, and only its low eight bits count. LEDs outside the
// mask keep their state: with 0x05 lit, switching off 0x01 leaves 0x04, logged as "off 0x01, lit:
// 1".
int leds_request(unsigned long request, unsigned long value) {
    state& s = board();
    const unsigned mask = static_cast<unsigned>(value & 0xFF);
    if (request == led_request_on) {
        s.led_mask |= mask;
    } else if (request == led_request_off) {
        s.led_mask &= ~mask;
    } else {
        errno = ENOTTY;
        return -1;
    }
    char text[64];
    snprintf(text, sizeof text, "%s 0x%02X, lit: ", request == led_request_on ? "on" : "off", mask);
    write_log(log_file::led, str(text) + lit_leds(s.led_mask));
    // This only sets a flag; the terminal is redrawn when board_display_settle next runs.
    display_leds_changed();
    return 0;
}

int port_request(unsigned long request, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    port_record record {};
    memcpy(&record, arg, sizeof record);
    // Counted before the request is judged, so requests refused further down are included.
    display_count_port_request();
    if (request == port_request_read_port || request == port_request_write_port) {
        // Whole-port requests: known to the driver, not used by the daemon.
        if (request == port_request_read_port) {
            record.value = 0;
            memcpy(arg, &record, sizeof record);
        }
        return 0;
    }
    // Must stay ahead of the pin lookup, as these numbers come straight from the caller and index
    // the board's pin table.
    if (record.port < 0 || record.port >= port_count || record.pin < 0 || record.pin >= pins_per_port) {
        errno = EINVAL;
        return -1;
    }
    state& s = board();
    board_pin& pin = s.pins[record.port][record.pin];
    // Any non-zero value becomes 1, because the display code compares levels with exactly 0 and 1
    // to find edges.
    const int value = record.value != 0 ? 1 : 0;
    switch (request) {
        case port_request_open_drain: pin.open_drain = value; return 0;
        case port_request_pull_up: pin.pull_up = value; return 0;
        case port_request_pull_enable: pin.pull_enable = value; return 0;
        case port_request_alternate: return 0;
        case port_request_direction: pin.output = value; return 0;
        case port_request_write:
            // The hook switch's pin follows the handset, whatever is driven.
            if (!(record.port == 2 && record.pin == 11)) pin.level = value;
            // Has to follow the store above: the display reads the new level from the pin table
            // and compares it with the one it remembered.
            display_pin_written(record.port, record.pin);
            return 0;
        case port_request_read:
            // An input's level may have been set by the display: driving its read line low puts
            // the status on the bus pins, which are then read here.
            record.value = pin.level;
            memcpy(arg, &record, sizeof record);
            return 0;
        default: errno = ENOTTY; return -1;
    }
}

int dsp_request(unsigned long request, void* arg) {
    state& s = board();
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (request == dsp_request_load_firmware) {
        dsp_firmware_record record {};
        memcpy(&record, arg, sizeof record);
        // Counts attempts, including those that fail below.
        s.dsp_loads++;
        if (!record.image || record.length == 0) {
            errno = EINVAL;
            return -1;
        }
        // A countdown of loads to refuse: set to 2, it makes the next two well-formed loads fail
        // with EIO and lets the third succeed.
        if (s.dsp_load_failures > 0) {
            s.dsp_load_failures--;
            errno = EIO;
            return -1;
        }
        s.dsp_loaded = true;
        write_log(log_file::calls, str("DSP firmware loaded, ") + str(static_cast<int>(record.length), 1) + " bytes");
        return 0;
    }
    if (request == dsp_request_command) {
        dsp_command_record record {};
        memcpy(&record, arg, sizeof record);
        // At most 32 packed words; every command has an even number of
        // 16-bit words.
        if (!record.words || record.length == 0 || record.length > 128 || record.length % 4 != 0) {
            errno = EINVAL;
            return -1;
        }
        const uint32_t* packed = static_cast<const uint32_t*>(record.words);
        str bytes;
        for (unsigned long i = 0; i < record.length / 4; i++) {
            // Unpacks from the high byte down, so 0x12345678 becomes the bytes 12 34 56 78
            // whatever the host's byte order.
            const uint32_t w = packed[i];
            bytes += static_cast<char>(w >> 24);
            bytes += static_cast<char>(w >> 16);
            bytes += static_cast<char>(w >> 8);
            bytes += static_cast<char>(w);
        }
        s.dsp_commands.push_back(bytes);
        // Only the newest commands are kept; the total below goes on counting those dropped.
        if (s.dsp_commands.size() > max_dsp_commands) s.dsp_commands.pop_front();
        s.dsp_command_total++;
        voice_command(bytes);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int voice_request(device& d, unsigned long request, void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    voice_frame_record record {};
    memcpy(&record, arg, sizeof record);
    if (request == voice_request_read) {
        if (!record.buffer) {
            errno = EFAULT;
            return -1;
        }
        if (d.frames.empty()) {
            errno = EAGAIN;
            return -1;
        }
        const str frame = d.frames.front();
        d.frames.pop_front();
        // Each queued frame has a one-byte token in the socket, which makes the descriptor
        // readable. Taking one token with each frame keeps select in step with the queue.
        char token;
        recv(d.fd, &token, 1, MSG_DONTWAIT);
        unsigned long n = static_cast<unsigned long>(frame.length());
        // A frame longer than the caller's buffer is cut, and the rest is gone because the frame
        // has already left the queue. The length written back tells how much was copied.
        if (n > record.length) n = record.length;
        if (n > 0) memcpy(record.buffer, frame.data(), n);
        record.length = n;
        memcpy(arg, &record, sizeof record);
        return 0;
    }
    if (request == voice_request_write) {
        if (!record.buffer || record.first >= 256) {
            errno = EINVAL;
            return -1;
        }
        board().voice_decoded[d.index]++;
        voice_decode(d.index, record.buffer, record.first);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace

void close_all_devices() {
    for (auto& entry : board().devices) {
        close(entry.second.fd);
        // A flash device is a single file descriptor without a board end, hence the test.
        if (entry.second.peer >= 0) close(entry.second.peer);
    }
    board().devices.clear();
}

// Raises the urgent condition again for a keypad that has events queued but no longer shows it.
// The poll has a zero timeout, so it only looks and never waits; a condition still pending is left
// alone.
void keypad_keep_signalled() {
    for (auto& entry : board().devices) {
        device& d = entry.second;
        if (d.kind != device_kind::keypad || d.events.empty()) continue;
        pollfd p {d.fd, POLLPRI, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLPRI)) continue;
        signal_key(d);
    }
}

// Printable ASCII is logged as it stands and other bytes as hex escapes, so "OK" with a carriage
// return and line feed becomes OK\x0D\x0A on one log line.
void log_serial_output(const void* data, size_t n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    str text;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    write_log(log_file::serial, text);
}

}  // namespace board_detail

using namespace board_detail;

int board_open(const char* path, int flags) {
    state& s = board();
    if (!s.open || !path) {
        errno = ENOENT;
        return -1;
    }
    for (const device_name& name : device_names) {
        if (strcmp(name.path, path) != 0) continue;
        device d;
        d.kind = name.kind;
        d.index = name.index;
        bool ok;
        if (name.kind == device_kind::flash) {
            d.fd = flash_open(name.index, flags);
            ok = d.fd >= 0;
        } else if (name.kind == device_kind::serial) {
            ok = make_serial_line(d.fd, d.peer);
        } else if (name.kind == device_kind::keypad) {
            ok = make_urgent_pair(d.fd, d.peer);
            // The urgent pair is made blocking, unlike the serial line, whose maker sets this
            // itself.
            if (ok) set_nonblocking(d.fd);
        } else {
            ok = make_pair(d.fd, d.peer);
        }
        if (!ok) {
            debug_log(1, "board: cannot make the device %s", path);
            errno = EIO;
            return -1;
        }
        // Copied out first because the number is needed both as the key and as the result, while
        // the device itself is moved into the table.
        const int fd = d.fd;
        s.devices[fd] = std::move(d);
        return fd;
    }
    errno = ENOENT;
    return -1;
}

int board_ioctl(int fd, unsigned long request, void* arg) {
    device* d = find_device(fd);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    switch (d->kind) {
        case device_kind::keypad:
            if (request == keypad_request_get_event) return keypad_get_event(*d, arg);
            break;
        case device_kind::ethernet_switch:
            // The link state is the return value itself; the argument is not touched.
            if (request == switch_request_link) return board().link_up ? 1 : 0;
            break;
        case device_kind::dsp_command: return dsp_request(request, arg);
        case device_kind::voice: return voice_request(*d, request, arg);
        case device_kind::port: return port_request(request, arg);
        case device_kind::leds: return leds_request(request, reinterpret_cast<unsigned long>(arg));
        case device_kind::flash: return flash_ioctl(*d, request, arg);
        case device_kind::serial: break;
    }
    errno = ENOTTY;
    return -1;
}

// For LEDs the value is passed on as a mask. For other kinds it is turned back into a pointer, so
// there it must be the address of the request's record.
int board_ioctl_value(int fd, unsigned long request, unsigned long value) {
    device* d = find_device(fd);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    if (d->kind == device_kind::leds) return leds_request(request, value);
    return board_ioctl(fd, request, reinterpret_cast<void*>(value));
}

ssize_t board_write(int fd, const void* data, size_t n) {
    device* d = find_device(fd);
    if (!d) return write(fd, data, n);
    if (d->kind == device_kind::flash) return flash_write(*d, data, n);
    if (d->kind == device_kind::serial) {
        const ssize_t written = write(fd, data, n);
        // Logs only the part the line accepted, so a caller that retries the remainder after a
        // short write does not get bytes logged twice.
        if (written > 0) log_serial_output(data, static_cast<size_t>(written));
        return written;
    }
    return static_cast<ssize_t>(n);  // other devices take no plain data
}

void board_close(int fd) {
    state& s = board();
    auto it = s.devices.find(fd);
    // Descriptors that are not board devices are closed as ordinary ones, and negative numbers are
    // ignored.
    if (it == s.devices.end()) {
        if (fd >= 0) close(fd);
        return;
    }
    close(it->second.fd);
    if (it->second.peer >= 0) close(it->second.peer);
    s.devices.erase(it);
}

// Queues the key event on each open keypad and returns false if there is none or the scan code
// does not fit in a byte.
bool board_key_scan(int scan, bool pressed) {
    if (scan < 0 || scan > 255) return false;
    bool any = false;
    for (auto& entry : board().devices) {
        device& d = entry.second;
        if (d.kind != device_kind::keypad) continue;
        any = true;
        if (d.events.size() >= max_key_events) {
            d.events.pop_front();
            debug_log(2, "board: keypad queue full, oldest event dropped");
        }
        // Taken after any drop and before the push. Only the first event of an empty queue raises
        // the condition here; for later ones keypad_get_event does so as it works through the
        // queue.
        const bool was_empty = d.events.empty();
        d.events.push_back({static_cast<unsigned char>(scan), pressed});
        // Only the low six bits choose the character, so scan code 72 gives position 8, '0'. The
        // queued event keeps the full code.
        const int position = scan & 63;
        char c = position < key_positions ? key_characters[position] : '.';
        // A release is the same character with its top bit set: '0' is 0x30 when pressed and 0xB0
        // when released.
        if (!pressed) c = static_cast<char>(c | 0x80);
        send(d.peer, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (was_empty) signal_key(d);
    }
    return any;
}

bool board_voice_frame(int channel, const str& frame) {
    if (channel < 0 || channel > 1) return false;
    bool any = false;
    for (auto& entry : board().devices) {
        device& d = entry.second;
        if (d.kind != device_kind::voice || d.index != channel) continue;
        any = true;
        // When the queue is full the oldest frame goes together with its token, so that the count
        // of waiting bytes still matches the frames.
        if (d.frames.size() >= max_voice_frames) {
            d.frames.pop_front();
            char token;
            recv(d.fd, &token, 1, MSG_DONTWAIT);
        }
        d.frames.push_back(frame);
        const char token = 1;
        send(d.peer, &token, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return any;
}
