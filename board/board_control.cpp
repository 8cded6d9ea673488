// How a person or a test drives the simulated board: the control socket with
// its line protocol (described in board.h), the terminal's keys, and the
// display text that the board reads back.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "board/board_internal.h"
#include "board/board_terminal_layout.h"
#include "board/board_voice.h"
#include "foundation/debug_log.h"

namespace board_detail {

namespace {

// Lets a person or a test drive the board through a Unix socket or the terminal's keys. The
// daemon's loop calls board_prepare_select before its select and board_after_select behind it with
// the same set; in between, the descriptors of the listener, the clients and standard input wait
// there. Socket bytes are gathered into lines per client and run by board_control_command, while
// terminal bytes are turned into keys by terminal_input; both end in the same key, hook and link
// functions. Terminal settings are saved on entry and must be given back on every way out, so
// exit, signals and shutdown each have a path to that.
constexpr int max_line = 200;
constexpr size_t max_clients = 8;

struct key_name {
    const char* name;
    int scan;  // -1: the key does not exist on this keypad
};

// P2 is listed with -1 so that its reply says the key is not on this keypad instead of calling the
// name unknown.
constexpr key_name key_names[] = {
    {"0", 8},         {"1", 22},       {"2", 17},       {"3", 11},      {"4", 21},     {"5", 16},
    {"6", 10},        {"7", 14},       {"8", 15},       {"9", 9},       {"*", 7},      {"#", 0},
    {"F1", 24},       {"F2", 19},      {"F3", 13},      {"P1", 4},      {"P2", -1},    {"P3", 2},
    {"P4", 1},        {"P5", 28},      {"P6", 3},       {"FUNCTION", 27}, {"CANCEL", 20}, {"ENTER", 6},
    {"RECALL", 33},   {"BREAK", 30},   {"SPEAKER", 26}, {"LEFT", 18},   {"RIGHT", 12}, {"REDIAL", 31},
    {"CLEAR", 5},
};

// Each line ends with LF because the reply's "ok" line is appended directly. A new command has to
// be added here as well as in board_control_command.
const char help_text[] =
    "key <name> [down|up]   names: 0-9 * # F1 F2 F3 P1 P3 P4 P5 P6 FUNCTION CANCEL ENTER\n"
    "                       RECALL BREAK SPEAKER LEFT RIGHT REDIAL CLEAR\n"
    "hook off|on            the handset\n"
    "link down|up           the Ethernet link\n"
    "display                the text of the display\n"
    "picture                the dots of the display\n"
    "leds                   the LEDs\n"
    "mic <input> tone <hz>|file <wav>|off   the microphone of handset, headset or speaker\n"
    "voice                  the voice chip's state\n"
    "frames 0|1             timestamps of the last frames written for decoding on a channel\n"
    "clock skip <ms>        moves the daemon's clock forward (tests only: LID_TEST_HOOKS=1)\n";

// A word from outside as it may be echoed in a reply.
str echo(const str& word) {
    // Unlike printable, this also replaces bytes from 0x80 up: the cut at 32 bytes could split a
    // UTF-8 character.
    str out = word.substr(0, 32);
    for (int i = 0; i < out.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c >= 0x7F) out.set_character(i, '?');
    }
    return out;
}

// The scan code of a key name; -1 for a key the keypad lacks, -2 for an
// unknown name.
int scan_of(const str& name) {
    for (const key_name& k : key_names) {
        // The == of str ignores case, which the protocol promises for key names; compare_sensitiv
        // is the exact comparison.
        if (name == k.name) return k.scan;
    }
    return -2;
}

str press(const str& name, bool down, bool up) {
    const int scan = scan_of(name);
    if (scan == -2) return str("error unknown key ") + echo(name) + "\n";
    if (scan == -1) return str("error the key ") + echo(name) + " is not on this keypad\n";
    // The press is queued before the release, and a press that fails returns at once, so no
    // release goes out alone. "key 5" queues scan code 16 twice, down and then up.
    if (down && !board_key_scan(scan, true)) return str("error the keypad is not open\n");
    if (up && !board_key_scan(scan, false)) return str("error the keypad is not open\n");
    return str("ok\n");
}

str led_state_line() {
    // Indexed by LED number less one; the bits do not rise with the numbers. A mask of 0x14 gives
    // "1:on 2:on" and off for the rest.
    static const unsigned bits[6] = {0x04, 0x10, 0x20, 0x40, 0x01, 0x02};
    str out;
    for (int led = 0; led < 6; led++) {
        if (led > 0) out += " ";
        out += str(led + 1, 1) + ":" + ((board().led_mask & bits[led]) ? "on" : "off");
    }
    return out + "\n";
}

// ---- the terminal ----------------------------------------------------------

struct termios saved_terminal;
// True exactly while saved_terminal holds settings that still have to be given back.
bool terminal_raw = false;
// Set when the terminal cannot be switched or reaches its end, and not cleared again: the keyboard
// stays unused for the rest of the process, even after a new board_init.
bool terminal_closed = false;

// Death by a signal runs no atexit handlers, so the terminal is given back here. The default
// action is then put back and the signal raised again, so that the parent sees the process ended
// by that signal.
void restore_on_signal(int number) {
    if (terminal_raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_layout_end();
    signal(number, SIG_DFL);
    raise(number);
}

bool terminal_wanted() {
    const state& s = board();
    // Only in the terminal's foreground: a background process that changes
    // the terminal's settings or reads from it is stopped.
    return s.open && s.keyboard_input && !terminal_closed && isatty(STDIN_FILENO) &&
           tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void terminal_enter() {
    // Called before every wait, so the settings are saved only on a real entry; saving them again
    // while raw would lose the originals.
    if (terminal_raw) return;
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        terminal_closed = true;
        return;
    }
    struct termios raw = saved_terminal;
    // Without ICANON a key arrives without waiting for Enter, and without ECHO it does not print
    // over the display. ISIG is left alone, so Ctrl-C still sends SIGINT.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        terminal_closed = true;
        return;
    }
    terminal_raw = true;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int number : signals) {
        struct sigaction current {};
        // Only signals at their default action are taken. A handler that the daemon installed
        // stays, as does an ignored signal, such as SIGHUP under nohup.
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            signal(number, restore_on_signal);
        }
    }
    printf("Keys: digits * # Enter=ENTER Backspace/Esc=CANCEL arrows=LEFT/RIGHT F1-F3, "
           "h=hook s=SPEAKER l=link q=quit\n");
    fflush(stdout);
}

void note(const char* text) {
    if (!isatty(STDOUT_FILENO)) return;
    printf("[%s]\n", text);
    fflush(stdout);
}

void terminal_key(const char* name) {
    const str reply = press(name, true, true);
    // The names passed here all have scan codes in the table, so a closed keypad is the one cause
    // left for a reply other than ok.
    if (!reply.compare_sensitiv("ok\n")) note("the keypad is not open");
}

// Status 0 differs from board_reboot_status, on which ./phone would start lid again. The log line
// comes first, while the board is open.
[[noreturn]] void terminal_quit() {
    write_log(log_file::calls, "quit from the terminal");
    terminal_give_back();
    end_children();
    control_close();
    exit(0);
}

// One chunk of terminal input.
void terminal_input(const unsigned char* in, int n) {
    for (int i = 0; i < n; i++) {
        const unsigned char c = in[i];
        if (c == 0x1B) {
            // An escape byte that ends the chunk is taken as the Escape key itself, since a
            // terminal normally sends a whole sequence at once.
            if (i + 1 >= n) {
                terminal_key("CANCEL");
                continue;
            }
            const unsigned char kind = in[i + 1];
            if (kind != '[' && kind != 'O') {
                // Only the escape byte is used up here; the next byte is read as a key of its own,
                // so Escape and '5' in one chunk give CANCEL and then 5.
                terminal_key("CANCEL");
                continue;
            }
            // A control sequence: parameters, then a final byte.
            int j = i + 2;
            // The Linux console sends ESC [ [ A for F1. The second '[' lies in the range of final
            // bytes and would end the sequence too early if it were not stepped over.
            if (kind == '[' && j < n && in[j] == '[') j++;  // console F-keys
            while (j < n && (in[j] < 0x40 || in[j] > 0x7E)) j++;
            // A sequence cut off by the end of the chunk is dropped, as nothing is carried over to
            // the next read.
            if (j >= n) return;
            // Taken without the escape byte: for ESC [ 1 1 ~ at i = 0, j stops at 4 and the four
            // bytes "[11~" are compared.
            const str sequence(reinterpret_cast<const char*>(in + i + 1), j - i);
            // The loop's own step then moves past the final byte.
            i = j;
            if (sequence.compare_sensitiv("[D") || sequence.compare_sensitiv("OD")) terminal_key("LEFT");
            else if (sequence.compare_sensitiv("[C") || sequence.compare_sensitiv("OC")) terminal_key("RIGHT");
            else if (sequence.compare_sensitiv("OP") || sequence.compare_sensitiv("[11~") ||
                     sequence.compare_sensitiv("[[A")) terminal_key("F1");
            else if (sequence.compare_sensitiv("OQ") || sequence.compare_sensitiv("[12~") ||
                     sequence.compare_sensitiv("[[B")) terminal_key("F2");
            else if (sequence.compare_sensitiv("OR") || sequence.compare_sensitiv("[13~") ||
                     sequence.compare_sensitiv("[[C")) terminal_key("F3");
            // An unknown sequence, such as "[A" for the up arrow, is swallowed whole, so that its
            // bytes do not act as keys.
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
            const char name[2] = {static_cast<char>(c), 0};
            terminal_key(name);
        } else if (c == '\r' || c == '\n') {
            terminal_key("ENTER");
        } else if (c == 0x7F || c == 0x08) {
            // Terminals differ in which of these two bytes Backspace sends.
            terminal_key("CANCEL");
        } else if (c == 'h') {
            // Toggles from the board's state, not from a copy, so it stays in step with hook
            // commands from the socket.
            board_set_hook(!board().off_hook);
            note(board().off_hook ? "hook off" : "hook on");
        } else if (c == 's') {
            terminal_key("SPEAKER");
        } else if (c == 'l') {
            board_set_link(!board().link_up);
            note(board().link_up ? "link up" : "link down");
        } else if (c == 'q') {
            terminal_quit();
        }
    }
}

// ---- the control socket ------------------------------------------------------

void close_client(size_t index) {
    close(board().clients[index].fd);
    board().clients.erase(board().clients.begin() + static_cast<long>(index));
}

// False when the reply could not be written whole: the client is dropped.
bool reply(const control_client& client, const str& text) {
    if (text.is_empty()) return true;
    // The daemon's only loop runs this, so it must not wait for a slow reader; MSG_NOSIGNAL keeps
    // a client that has gone from ending the daemon with SIGPIPE. A failure gives -1, which also
    // counts as not whole.
    const ssize_t n = send(client.fd, text.data(), static_cast<size_t>(text.length()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == text.length();
}

// Reads what a client sent and answers every complete line; false when the
// client is gone.
bool serve_client(control_client& client) {
    char buffer[512];
    // One read per round; whatever remains keeps the descriptor readable for the next select.
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // The client has closed its side; a last line without LF is not run.
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    for (ssize_t i = 0; i < n; i++) {
        const char c = buffer[i];
        if (c == '\n') {
            str answer;
            // The error waits for the LF that ends the long line, so a line of any length gets one
            // reply and the next line starts afresh.
            if (client.discarding) {
                answer = "error line too long\n";
            } else {
                answer = board_control_command(client.input);
            }
            client.input = str();
            client.discarding = false;
            if (!reply(client, answer)) return false;
        } else if (!client.discarding) {
            client.input += c;
            // 200 bytes still pass and the 201st starts the discarding. A CR before the LF counts
            // too, as it is stripped only later.
            if (client.input.length() > max_line) {
                client.input = str();
                client.discarding = true;
            }
        }
    }
    return true;
}

void accept_client() {
    state& s = board();
    const int fd = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The connection is accepted even when it is refused, so the client gets a reason instead of
    // hanging in the backlog. A descriptor of FD_SETSIZE or more must not reach FD_SET, which
    // would write outside the set.
    if (s.clients.size() >= max_clients || fd >= FD_SETSIZE) {
        const char busy[] = "error too many control connections\n";
        send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    control_client client;
    client.fd = fd;
    s.clients.push_back(client);
}

}  // namespace

void control_open(const str& dir) {
    state& s = board();
    str path = dir + "/control";
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves a zero behind the longest
    // one; the address was zeroed above.
    if (static_cast<size_t>(path.length()) >= sizeof address.sun_path) {
        fprintf(stderr, "board: the control socket path %s is too long; no control socket\n", path.c_str());
        return;
    }
    memcpy(address.sun_path, path.data(), static_cast<size_t>(path.length()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // A socket left by an earlier run is taken over; one that answers belongs
    // to a board that runs and is left alone.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        // Connecting succeeds only while some process listens; a file left by a process that ended
        // refuses.
        const bool live = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (live) {
            fprintf(stderr, "board: %s is in use by another board; no control socket\n", path.c_str());
            close(fd);
            return;
        }
    }
    // bind fails on a path that exists, even when nobody listens on it.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "board: cannot open the control socket %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return;
    }
    // On Linux connecting needs write permission on the socket's file, so this mode denies it to
    // group and others.
    chmod(path.c_str(), 0600);
    // Set only after everything succeeded, so control_close removes the file only when this board
    // made it.
    s.listener = fd;
    s.control_path = path;
}

void control_close() {
    state& s = board();
    for (const control_client& client : s.clients) close(client.fd);
    s.clients.clear();
    if (s.listener >= 0) {
        close(s.listener);
        s.listener = -1;
        unlink(s.control_path.c_str());
    }
    s.control_path = str();
}

// May be called repeatedly: without raw mode it does nothing. The keyboard can be entered again
// later, unlike after terminal_closed is set.
void terminal_restore() {
    if (!terminal_raw) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_raw = false;
}

void terminal_give_back() {
    terminal_restore();
    terminal_layout_end();
}

}  // namespace board_detail

using namespace board_detail;

str board_control_command(const str& line) {
    const str blanks(" \t\r\n");
    // This also removes the CR of a CR LF ending. A blank line gives an empty answer, for which
    // reply sends nothing, not even "ok".
    const str text = line.strip_whitespace(blanks);
    if (text.is_empty()) return str();
    const str command = text.get_field(0, blanks);
    const str first = text.get_field(1, blanks);
    const str second = text.get_field(2, blanks);
    // A fourth word is an error for key and clock, which take at most two arguments; hook and link
    // already refuse a second one.
    const bool extra = !text.get_field(3, blanks).is_empty();

    if (command == "key") {
        if (first.is_empty() || extra) return str("error usage: key <name> [down|up]\n");
        if (second.is_empty()) return press(first, true, true);
        if (second == "down") return press(first, true, false);
        if (second == "up") return press(first, false, true);
        return str("error usage: key <name> [down|up]\n");
    }
    if (command == "hook") {
        if (!second.is_empty()) return str("error usage: hook off|on\n");
        if (first == "off") board_set_hook(true);
        else if (first == "on") board_set_hook(false);
        else return str("error usage: hook off|on\n");
        return str("ok\n");
    }
    if (command == "link") {
        if (!second.is_empty()) return str("error usage: link down|up\n");
        if (first == "down") board_set_link(false);
        else if (first == "up") board_set_link(true);
        else return str("error usage: link down|up\n");
        return str("ok\n");
    }
    if (command == "clock") return extra ? str("error usage: clock skip <ms>\n") : clock_command(first, second);
    // These get the whole line, because the voice side splits its arguments itself.
    if (command == "mic" || command == "voice" || command == "frames") return board_voice_control(text);
    if (command == "display" && first.is_empty()) return board_display_text() + "ok\n";
    if (command == "picture" && first.is_empty()) return board_display_picture() + "ok\n";
    if (command == "leds" && first.is_empty()) return led_state_line() + "ok\n";
    if (command == "help" && first.is_empty()) return str(help_text) + "ok\n";
    // Reached only when one of these commands came with an argument, since the plain forms have
    // returned above.
    if (command == "display" || command == "picture" || command == "leds" || command == "help") {
        return str("error usage: ") + command + "\n";
    }
    return str("error unknown command ") + echo(command) + "\n";
}

void board_set_keyboard_input(bool on) {
    board().keyboard_input = on;
    // Switching off gives the terminal back at once; switching on takes effect at the next
    // board_prepare_select.
    if (!on) terminal_restore();
}

void board_prepare_select(fd_set& read_set, int& highest) {
    state& s = board();
    if (!s.open) return;
    // Settled before the wait, so that the last picture is shown while the daemon sleeps.
    board_display_settle();
    keypad_keep_signalled();
    if (s.listener >= 0 && s.listener < FD_SETSIZE) {
        FD_SET(s.listener, &read_set);
        if (s.listener > highest) highest = s.listener;
    }
    for (const control_client& client : s.clients) {
        // Needs no range check, because accept_client turns away descriptors that are too large
        // for the set.
        FD_SET(client.fd, &read_set);
        if (client.fd > highest) highest = client.fd;
    }
    voice_prepare_select(read_set, highest);
    if (terminal_wanted()) {
        terminal_enter();
        // terminal_enter can fail, and then standard input must stay out of the set.
        if (terminal_raw) {
            FD_SET(STDIN_FILENO, &read_set);
            if (STDIN_FILENO > highest) highest = STDIN_FILENO;
        }
    }
}

void board_after_select(const fd_set& read_set) {
    state& s = board();
    if (!s.open) return;
    voice_after_select(read_set);
    // Clients first: a client accepted now was not in the set.
    for (size_t i = 0; i < s.clients.size();) {
        if (FD_ISSET(s.clients[i].fd, &read_set) && !serve_client(s.clients[i])) {
            close_client(i);
            // The erase moved the next client to index i, so i must not advance or that client
            // would be passed over in this round.
            continue;
        }
        i++;
    }
    if (s.listener >= 0 && FD_ISSET(s.listener, &read_set)) accept_client();
    // terminal_raw is asked again because the keyboard may have been switched off since the set
    // was filled.
    if (terminal_raw && FD_ISSET(STDIN_FILENO, &read_set)) {
        unsigned char buffer[64];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            terminal_input(buffer, static_cast<int>(n));
        } else if (n == 0) {
            terminal_restore();
            // At its end standard input stays readable, so left in the set it would make every
            // select return at once.
            terminal_closed = true;
        }
    }
}
