// The simulated board: its state directory, its logs, and the privileged
// calls that it records in place of doing them.
#include "board/board.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_display.h"
#include "board/board_internal.h"
#include "board/board_terminal_layout.h"
#include "board/board_voice.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"

namespace board_detail {

// Keeps the one state object that the simulated board's functions share, created at the first
// call, and brings the board up and down around it. board_init holds the state directory before it
// resets the state and opens the control socket and the voice chip; board_shutdown closes them and
// lets go of the directory last. Calls that would change the host become log lines, which pass
// through write_log to write_named_log and are dropped while no board is open. The hook and link
// setters log changes only, and the getters beside them read the same state. A restart ends the
// process with a status instead of returning.
state& board() {
    static state s;
    return s;
}

namespace {

// A log that passes this size is moved aside and started anew.
constexpr off_t max_log_size = 1024 * 1024;

const char* log_name(log_file which) {
    switch (which) {
        case log_file::display: return "display.log";
        case log_file::led: return "led.log";
        case log_file::hook: return "hook.log";
        case log_file::net: return "net.log";
        case log_file::calls: return "calls.log";
        case log_file::serial: return "serial.log";
    }
    return "board.log";
}

str time_stamp() {
    const clock_time now = clock_now();
    const time_t seconds = static_cast<time_t>(now.seconds);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime returns the length it wrote, 19 here, so the milliseconds land right behind the
    // seconds: 45678 microseconds give ".045 ", with the blank that parts the stamp from the text.
    snprintf(text + n, sizeof text - n, ".%03d ", static_cast<int>(now.microseconds / 1000));
    return str(text);
}

// Makes the directory and its missing parents, private to the owner: the
// flash partitions in it hold the phone's passwords.
bool make_directories(const str& path) {
    str copy = path;
    const char* p = copy.c_str();
    const int length = copy.length();
    // Starting at 1 skips a leading '/', which would otherwise give an empty first part. For "a/b"
    // the loop makes "a" at i = 1 and "a/b" at i = 3, where i equals the length.
    for (int i = 1; i <= length; i++) {
        if (i < length && p[i] != '/') continue;
        const str part(p, i);
        str part_copy = part;
        if (mkdir(part_copy.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    str check = path;
    // mkdir also reports EEXIST when a plain file has the name, so only this check proves that the
    // path ends in a directory.
    return stat(check.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes group's and others' rights from the state directory and from the
// files in it that an earlier run made with wider modes. Links and other
// kinds of entries are left as they are.
void narrow_state_directory(const str& path) {
    str dir = path;
    if (chmod(dir.c_str(), 0700) != 0) debug_log(1, "board: cannot make %s private", dir.c_str());
    DIR* entries = opendir(dir.c_str());
    if (!entries) return;
    while (const dirent* entry = readdir(entries)) {
        struct stat info {};
        // Only regular files with some right for group or others go on to the change;
        // AT_SYMLINK_NOFOLLOW makes a link show as a link, so it is passed over.
        if (fstatat(dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            (info.st_mode & 077) == 0)
            continue;
        // The mask keeps the owner's and the special bits: 0644 becomes 0600. A failure is logged
        // and the next entry is tried.
        if (fchmodat(dirfd(entries), entry->d_name, info.st_mode & 07700, 0) != 0)
            debug_log(1, "board: cannot make %s/%s private", dir.c_str(), entry->d_name);
    }
    closedir(entries);
}

// Outlives board_init's reset of the state, because atexit registrations last as long as the
// process and would pile up with each new init.
bool exit_hook_installed = false;

}  // namespace

str printable(const str& text) {
    str out = text;
    for (int i = 0; i < out.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // Line feeds become '?' too, so text from a caller cannot split a log record in two. Bytes
        // from 0x80 up stay, which leaves UTF-8 readable.
        if (c < 0x20 || c == 0x7F) out.set_character(i, '?');
    }
    return out;
}

void write_log(log_file which, const str& line) { write_named_log(log_name(which), line); }

void write_named_log(const char* name, const str& line) {
    state& s = board();
    if (!s.open) return;
    str path = s.dir + "/" + name;
    struct stat info {};
    // The size is checked before the append, so a log can pass the limit by its last line. The
    // rename replaces an earlier .old, so one older log is kept at most.
    if (stat(path.c_str(), &info) == 0 && info.st_size > max_log_size) {
        str old = path + ".old";
        rename(path.c_str(), old.c_str());
    }
    // The file is opened anew for each line, so a log that was moved or deleted meanwhile is
    // simply created again.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        debug_log(2, "board: cannot write %s", path.c_str());
        return;
    }
    str text = time_stamp() + line + "\n";
    const ssize_t written = write(fd, text.data(), static_cast<size_t>(text.length()));
    // A failed write returns -1, which also differs from the length and is reported here.
    if (written != text.length()) debug_log(2, "board: short write to %s", path.c_str());
    close(fd);
}

// Kills direct children only, found by comparing the parent id of each process in /proc with our
// own. A process that ends during the scan fails to open or read and is skipped.
void end_children() {
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Names such as "self" give 0, and a name with anything behind its digits leaves end short
        // of the terminator; neither is a process.
        if (pid <= 0 || *end != 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = fopen(path, "re");
        if (!f) continue;
        char line[512];
        const bool read = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (!read) continue;
        // pid (name) state ppid ...: the name may hold blanks and brackets.
        const char* close_bracket = strrchr(line, ')');
        // Searching for the last bracket copes with a name that holds one: "812 (a) b) S 700"
        // still gives state S and parent 700.
        if (!close_bracket) continue;
        char state_letter = 0;
        long parent = 0;
        if (sscanf(close_bracket + 1, " %c %ld", &state_letter, &parent) != 2) continue;
        if (parent == self) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(proc);
}

}  // namespace board_detail

using namespace board_detail;

bool board_init(const str& state_dir) {
    state& s = board();
    // Shutting down first also releases the directory, so the same one can be held again below. If
    // a later step fails, the board stays closed.
    if (s.open) board_shutdown();
    if (state_dir.is_empty() || !make_directories(state_dir)) {
        str copy = state_dir;
        debug_log(1, "board: cannot make the state directory %s", copy.c_str());
        return false;
    }
    // Nothing in the directory is touched before it is held: another
    // process on it would share the partitions being prepared here.
    if (!hold_directory(state_dir)) return false;
    narrow_state_directory(state_dir);
    if (!flash_prepare(state_dir)) {
        release_directory();
        return false;
    }

    // The keyboard setting may be chosen before init, so it is carried over the reset that clears
    // everything else.
    const bool keyboard = s.keyboard_input;
    s = state{};
    s.keyboard_input = keyboard;
    s.dir = state_dir;
    s.open = true;
    s.network_real = network_is_real();
    s.pins[2][11].level = 1;  // the hook switch: on hook
    display_board_reset();
    if (!exit_hook_installed) {
        atexit(terminal_give_back);
        exit_hook_installed = true;
    }
    // The display's area and the scroll region below it are in place
    // before the first line is printed.
    terminal_layout_ready();
    control_open(state_dir);
    voice_open();
    return true;
}

void board_shutdown() {
    state& s = board();
    // The board still counts as open during these steps, so what they log can be written. The
    // directory goes after control_close, which removes the socket by its path: released earlier,
    // a new holder's socket could be removed instead.
    close_all_devices();
    control_close();
    voice_close();
    terminal_give_back();
    release_directory();
    s.open = false;
    s.dir = str();
}

str board_state_dir() { return board().dir; }

namespace {

// _exit runs no atexit handlers and flushes no stdio buffers, so the terminal and the buffers are
// dealt with by hand. The control socket's file stays behind, and control_open takes it over in
// the next run.
[[noreturn]] void restart_now(const char* why) {
    write_log(log_file::calls, why);
    terminal_give_back();
    end_children();
    sync();
    fflush(nullptr);
    _exit(board_reboot_status);
}

}  // namespace

void board_reboot(int command) {
    char text[48];
    snprintf(text, sizeof text, "reboot 0x%X", static_cast<unsigned>(command));
    restart_now(text);
}

void board_restart_after_quit() { restart_now("quit: the system restarts the board"); }

int board_settimeofday(const timeval* tv) {
    if (!tv) {
        write_log(log_file::calls, "settimeofday without time (not applied)");
        return 0;
    }
    char text[96];
    // The microseconds are padded to six digits, so 5 s and 42 us read "5.000042".
    snprintf(text, sizeof text, "settimeofday %lld.%06ld (not applied)", static_cast<long long>(tv->tv_sec),
             static_cast<long>(tv->tv_usec));
    write_log(log_file::calls, text);
    return 0;
}

int board_nice(int increment) {
    write_log(log_file::calls, str("nice ") + str(increment, 1));
    return 0;
}

void board_set_interface(const str& device, const str& address, const str& netmask, const str& gateway) {
    write_log(log_file::net, str("interface ") + printable(device) + " address " + printable(address) + " netmask " +
                                 printable(netmask) + " gateway " + printable(gateway));
}

bool board_write_proc_file(const str& path, const str& text) {
    write_log(log_file::calls, str("write ") + printable(path) + " " + printable(text) + " (not applied)");
    return true;
}

void board_log_call(const str& text) { write_log(log_file::calls, printable(text)); }

str board_exec_path(const str& path) {
    // compare_sensitiv is true for equal strings, so every other path leaves here unchanged.
    if (!path.compare_sensitiv("/mnt/vant710")) return path;
    const char* chosen = getenv("LID_BOARD_APP");
    if (chosen && *chosen) return str(chosen);
    char self[4096];
    // readlink adds no terminator; the size less one leaves room for the zero set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return str("vant710");
    self[n] = 0;
    char* slash = strrchr(self, '/');
    if (!slash) return str("vant710");
    // Cuts behind the slash: "/opt/phone/lid" becomes "/opt/phone/", to which the program's name
    // is added.
    slash[1] = 0;
    return str(self) + "vant710";
}

void board_set_hook(bool off_hook) {
    state& s = board();
    // The pin is active low and is set even when the handset has not moved, so it agrees with
    // off_hook after every call; the log gets changes only.
    s.pins[2][11].level = off_hook ? 0 : 1;
    if (s.off_hook == off_hook) return;
    s.off_hook = off_hook;
    write_log(log_file::hook, off_hook ? "hook off" : "hook on");
}

bool board_hook_off() { return board().off_hook; }

void board_set_link(bool up) {
    state& s = board();
    if (s.link_up == up) return;
    s.link_up = up;
    write_log(log_file::net, up ? "link up" : "link down");
}

bool board_link_up() { return board().link_up; }

unsigned board_led_mask() { return board().led_mask; }

bool board_port_pin(int port, int pin, board_pin& out) {
    // On false, out is left as the caller had it.
    if (port < 0 || port >= port_count || pin < 0 || pin >= pins_per_port) return false;
    out = board().pins[port][pin];
    return true;
}

void board_fail_dsp_loads(int n) { board().dsp_load_failures = n > 0 ? n : 0; }
int board_dsp_load_count() { return board().dsp_loads; }
bool board_dsp_firmware_loaded() { return board().dsp_loaded; }
int board_dsp_command_count() { return board().dsp_command_total; }

str board_dsp_command(int n) {
    const state& s = board();
    // n counts from the oldest command still kept; outside that range the result is an empty
    // string.
    if (n < 0 || static_cast<size_t>(n) >= s.dsp_commands.size()) return str();
    return s.dsp_commands[static_cast<size_t>(n)];
}

int board_voice_frames_decoded(int channel) {
    if (channel < 0 || channel > 1) return 0;
    return board().voice_decoded[channel];
}
