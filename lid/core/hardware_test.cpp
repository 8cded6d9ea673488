/*
 * Lets a test station drive the phone over the serial port. HrdTst() waits for the start command
 * and then hands over to test(), which reads the port one character at a time, collects the
 * characters in a command_window and passes each complete code to test_loop::execute(), whose
 * table picks the member to run. Answers go back through send_ok(), send_ack() and send_nak(). The
 * keyboard test flag, the LED state and the last hook value are file-wide variables, because the
 * hook timer and the key handler use them beside the commands. Key events are served only while
 * test() runs.
 */
#include "lid/core/hardware_test.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "board/board.h"
#include "foundation/debug_log.h"
#include "foundation/timeout.h"
#include "lid/core/boot_environment.h"
#include "lid/core/dialog_wait.h"
#include "lid/core/flash_settings.h"
#include "lid/core/lid_startup.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dsp.h"
#include "lid/media/display_link.h"
#include "lid/media/keypad.h"
#include "lid/media/matrix_display.h"

// HrdTst() compares this with its whole four-character window, so a longer text could never match.
const char* const hardware_test_start_command = "tsrn";

namespace {

constexpr char block = static_cast<char>(0xFF);
constexpr int hook_poll_ms = 100;
// Characters a serial number is collected in, its "rn" included.
constexpr int serial_number_window = 11;

// Set by command 10 and cleared by the next command, whatever its code; echo() sends nothing while
// it is 0.
int kb_test = 0;
int led_state = 0;
// Starts at a value no accepted hook reading has, since hook_test() drops negative ones, so the
// first reading always counts as a change.
int test_hook_state = -1;
timeout hook_timer;

// The last four characters received; a command is complete when they end
// with the letters r and n.
struct command_window {
    str chars;
    // Dropping the oldest character makes the window find its place again after stray input: x10rn
    // ends as 10rn, code 10. It needs no clearing after a command, because the next character
    // turns 10rn into 0rn1, which is not complete.
    void shift(char c) {
        chars += c;
        if (chars.length() > 4) chars = chars.substr(chars.length() - 4, 4);
    }
    bool complete() const { return chars.length() == 4 && chars[2] == 'r' && chars[3] == 'n'; }
    str code() const { return chars.substr(0, 2); }
};

// Descriptor 0 counts as not open.
bool serial_open() { return serial_fd > 0; }

bool write_char(char c) { return serial_open() && board_write(serial_fd, &c, 1) == 1; }

// The result of each write is ignored here, so an answer that cannot be sent goes unnoticed by the
// command; echo() is the caller that checks write_char().
void write_text(const str& text) {
    for (int i = 0; i < text.length(); i++) write_char(text[i]);
}

void send_ok() { write_text(str("OKrn")); }
void send_ack(const str& text) { write_text(str("ACK") + text + "rn"); }
void send_nak(const str& code) { write_text(str("NAK") + code + "rn"); }

void show(const str& line0) {
    theDisplay.Clear();
    theDisplay.Print(0, 0, line0);
    theDisplay.Flush();
}

void error_msg() {
    theDisplay.Clear();
    theDisplay.Print(0, 0, str("Error!"));
    theDisplay.Print(0, 1, str("udp write"));
    theDisplay.Flush();
}

// Echoes a key or hook character while the keyboard test is on.
void echo(char c) {
    if (kb_test && !write_char(c)) error_msg();
}

// One character from the serial port, waiting as long as it takes; false
// when the port fails.
bool read_serial(char& c) {
    // Reads first and waits in select() only when nothing is there. This wait watches the serial
    // port alone, so neither keys nor hook changes are served until a character arrives. A failing
    // select() other than an interrupted one ends the whole process.
    for (;;) {
        const ssize_t n = read(serial_fd, &c, 1);
        if (n == 1) return true;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(serial_fd, &read_set);
        if (select(serial_fd + 1, &read_set, nullptr, nullptr, nullptr) < 0 && errno != EINTR) std::exit(-1);
    }
}

void led() {
    // The state survives between commands, so command 11 alternates: the first one switches the
    // LEDs on, the second one off. LED names count from 1.
    led_state = !led_state;
    for (int n = 1; n <= MatrixDisplay::led_count; n++)
        theDisplay.SetLedState(str(n, 1), str(led_state ? "on" : "off"), 250);
}

// One call of the audio front end, logged and made: the quiet
// state and the five test paths as tables of calls.
enum class front_end { casing_speaker, afe, afeacr, afearcr };
// The arguments are kept as plain numbers for each kind of call; entries a table row leaves out
// are 0. The count bounds only what is logged, as run() passes on the fixed number of arguments
// that the kind of call takes.
struct front_end_call {
    front_end call;
    int arguments[8];
    int count;
};

void run(const front_end_call& c) {
    // Indexed by the value of front_end, so the order here must follow the enumerators.
    static const char* const names[] = {"casing_speaker_ctrl", "set_afe", "set_afeacr", "set_afearcr"};
    str text = str("audio test: ") + names[static_cast<int>(c.call)] + "(";
    for (int i = 0; i < c.count; i++) {
        if (i > 0) text += ", ";
        text += str(c.arguments[i], 1);
    }
    board_log_call(text + ")");
    const int* a = c.arguments;
    switch (c.call) {
    case front_end::casing_speaker:
        casing_speaker_ctrl(a[0]);
        break;
    case front_end::afe:
        set_afe(a[0], a[1], a[2]);
        break;
    case front_end::afeacr:
        set_afeacr(a[0] != 0, a[1] != 0, a[2] != 0, a[3], a[4], a[5], a[6], a[7]);
        break;
    case front_end::afearcr:
        set_afearcr(a[0], a[1], a[2], a[3]);
        break;
    }
}

// acustic() runs these in order before any path. The first call takes back the casing speaker call
// that only the path "casing speaker" makes.
const front_end_call quiet_state[] = {
    {front_end::casing_speaker, {0}, 1},
    {front_end::afe, {0, 0, 0}, 3},
    {front_end::afeacr, {1, 0, 0, 0, 0, 0, 7, 0}, 8},
    {front_end::afearcr, {1, 1, 1, 0}, 4},
};

struct audio_path {
    const char* title;
    front_end_call calls[4];
    int count;
};

// A row's position is the mode that test_loop passes to audio(): 0 for the casing microphone up to
// 4 for off. Moving a row therefore changes what commands 24 to 28 do. A row has room for four
// calls.
const audio_path audio_paths[] = {
    {"casing MIC",
     {{front_end::afe, {1, 0, 0}, 3}, {front_end::afeacr, {1, 0, 0, 1, 0, 0, 7, 2}, 8},
      {front_end::afearcr, {1, 1, 1, 0}, 4}},
     3},
    {"casing speaker",
     {{front_end::afe, {1, 0, 0}, 3}, {front_end::afeacr, {1, 0, 0, 0, 0, 1, 4, 0}, 8},
      {front_end::afearcr, {7, 7, 7, 0}, 4}, {front_end::casing_speaker, {1}, 1}},
     4},
    {"headset speaker",
     {{front_end::afe, {1, 0, 0}, 3}, {front_end::afeacr, {1, 0, 0, 0, 1, 0, 7, 1}, 8},
      {front_end::afearcr, {1, 1, 1, 0}, 4}},
     3},
    {"handset speaker",
     {{front_end::afe, {1, 0, 0}, 3}, {front_end::afeacr, {1, 0, 0, 1, 0, 0, 7, 0}, 8},
      {front_end::afearcr, {1, 1, 1, 0}, 4}},
     3},
    {"audio test off",
     {{front_end::afe, {1, 0, 0}, 3}, {front_end::afeacr, {1, 0, 0, 0, 0, 0, 7, 0}, 8},
      {front_end::afearcr, {1, 1, 1, 0}, 4}},
     3},
};
constexpr int audio_path_count = sizeof audio_paths / sizeof audio_paths[0];

void acustic(int, int mode) {
    // Going through the quiet state first keeps settings of the previous path from mixing with the
    // new one. A mode outside the table leaves the phone quiet and is still acknowledged.
    for (const front_end_call& c : quiet_state) run(c);
    if (mode >= 0 && mode < audio_path_count)
        for (int i = 0; i < audio_paths[mode].count; i++) run(audio_paths[mode].calls[i]);
    send_ack(str());
}

void write_mac(const str& serial) {
    // An empty address means the serial number was refused, and the boot environment is then not
    // touched. The station gets code 03 for this as well as for not_set; 01 and 02 tell an
    // unreadable environment from a failed write.
    const str address = mac_from_serial(serial);
    if (address.is_empty()) {
        debug_log(1, "hardware test: serial number refused, no hardware address written\n");
        send_nak(str("03"));
        show(str("FAILED!!!"));
        return;
    }
    switch (WriteBootEnv(str("ethaddr="), address)) {
        case boot_env_write::written: send_ack(str()); break;
        case boot_env_write::unreadable: send_nak(str("01")); break;
        case boot_env_write::not_written: send_nak(str("02")); break;
        case boot_env_write::not_set:
            send_nak(str("03"));
            show(str("FAILED!!!"));
            break;
    }
}

void set_mac_addr() {
    show(str("set_mac_addr"));
    str collected;
    char c;
    while (read_serial(c)) {
        // The window leaves nine characters in front of the closing letters, one more than
        // mac_from_serial() accepts. An overlong number is thus refused rather than cut to a valid
        // one: 123456789012rn leaves 456789012, nine digits, which is answered with NAK 03.
        collected += c;
        if (collected.length() > serial_number_window)
            collected = collected.substr(collected.length() - serial_number_window, serial_number_window);
        const int n = collected.length();
        // Tested after every character, as the serial number has no fixed length. The two letters
        // alone give an empty number, which write_mac() refuses.
        if (n >= 2 && collected[n - 2] == 'r' && collected[n - 1] == 'n') {
            write_mac(collected.substr(0, n - 2));
            break;
        }
    }
    show(str("Inside TEST"));
}

void hook_test(void*, void*) {
    const int hook = TLD::keyb_get_hook();
    if (hook >= 0 && hook != test_hook_state) {
        // Recorded even while the keyboard test is off, so a change made before command 10 is not
        // echoed later. The hook value goes out as one raw byte, not as a digit.
        test_hook_state = hook;
        echo(static_cast<char>(hook));
    }
    // Re-arms itself on every run, so the single call in test() keeps the poll going.
    hook_timer.callback(hook_poll_ms, hook_test, nullptr, nullptr);
}

// The command loop's state and its commands.
struct test_loop {
    bool display_test = false;
    int pattern = 0;
    bool done = false;

    void execute(const str& code) {
        // Every code ends the keyboard test, even one the table does not hold, and every code but
        // 13 ends the display test. Command 10 sets the flag again afterwards, so this must come
        // before the table is searched.
        kb_test = 0;
        if (code != "13") display_test = false;
        struct command {
            const char* code;
            void (test_loop::*run)();
        };
        // Codes bound to plain_ack are acknowledged without doing anything. A code that is not
        // listed gets no answer at all.
        static const command commands[] = {
            {"10", &test_loop::keyboard_test}, {"11", &test_loop::led_test},  {"12", &test_loop::display_start},
            {"13", &test_loop::display_next},  {"14", &test_loop::plain_ack}, {"15", &test_loop::plain_ack},
            {"16", &test_loop::version},       {"17", &test_loop::plain_ack}, {"18", &test_loop::plain_ack},
            {"19", &test_loop::plain_ack},     {"20", &test_loop::program_mac}, {"21", &test_loop::hardware_address},
            {"22", &test_loop::plain_ack},     {"23", &test_loop::plain_ack}, {"24", &test_loop::casing_mic},
            {"25", &test_loop::casing_speaker}, {"26", &test_loop::headset},  {"27", &test_loop::handset},
            {"28", &test_loop::audio_off},     {"xx", &test_loop::leave},
        };
        for (const command& c : commands) {
            if (code.compare_sensitiv(c.code)) {
                (this->*c.run)();
                return;
            }
        }
    }

    void keyboard_test() {
        kb_test = 1;
        send_ack(str());
    }
    void led_test() {
        led();
        send_ack(str());
    }
    void display_start() {
        display_test = true;
        pattern = 0;
        next_pattern(0);
        send_ack(str());
    }
    void display_next() {
        // Without a preceding command 12 the step is dropped and the station gets no ACK.
        if (!display_test) return;
        // Command 12 shows pattern 0, so seven commands 13 reach pattern 7 and the eighth returns
        // to 0.
        pattern = pattern == 7 ? 0 : pattern + 1;
        next_pattern(pattern);
        send_ack(str());
    }
    void plain_ack() { send_ack(str()); }
    void version() { send_ack(ReadSetting("version")); }
    void program_mac() { set_mac_addr(); }
    void hardware_address() { send_ack(ReadSetting("mac")); }
    void audio(int mode) {
        // acustic() sends the ACK before the title is shown. The title is read without a range
        // check, so the mode must be a row of audio_paths.
        acustic(0, mode);
        show(str(audio_paths[mode].title));
    }
    void casing_mic() { audio(0); }
    void casing_speaker() { audio(1); }
    void headset() { audio(2); }
    void handset() { audio(3); }
    void audio_off() { audio(4); }
    void leave() {
        send_ack(str());
        show(str("test exited"));
        done = true;
    }
};

// A key event: echoed while the keyboard test is on, dropped otherwise (so
// that the keypad does not stay ready).
void serve_key() {
    key_event_t event {};
    char key = 0;
    if (inca_get_key(event, key) != 1) return;
    // The cast matters where char is signed: a key code of 128 or more would be negative there and
    // pass the comparison.
    if (event.state == 1 && static_cast<unsigned char>(key) < 128) echo(key);
}

void test() {
    send_ok();
    show(str("Inside TEST"));
    kb_test = 0;
    // Called directly once, which takes the first hook reading and starts the timer. The keyboard
    // test is off at this point, so that reading is not echoed.
    hook_test(nullptr, nullptr);
    test_loop loop;
    command_window window;
    while (!loop.done) {
        fd_set read_set, except_set;
        // The descriptor sets are looked at only after a wait that reports success; -1 stands in
        // for a port that is not open.
        if (!dialog_wait({serial_open() ? serial_fd : -1}, true, read_set, except_set)) continue;
        if (serial_open() && FD_ISSET(serial_fd, &read_set)) {
            char c;
            const ssize_t n = read(serial_fd, &c, 1);
            if (n == 1) {
                window.shift(c);
                if (window.complete()) loop.execute(window.code());
            }
        }
        if (kbd_fd >= 0 && kbd_fd < FD_SETSIZE && FD_ISSET(kbd_fd, &except_set)) serve_key();
    }
}

}  // namespace

str mac_from_serial(const str& serial) {
    if (serial.is_empty() || serial.length() > 8 || !serial.is_number()) return str();
    // Base 10 is given so that leading zeros do not matter: 00000010 is ten. Eight digits can
    // exceed three bytes, hence the check that follows; 16777215 is the highest number taken.
    const long value = std::strtol(str(serial).c_str(), nullptr, 10);
    if (value < 0 || value > 0xFFFFFF) return str();
    static const char digits[] = "0123456789ABCDEF";
    str address("02:5A:C3");
    // Takes the bytes from the highest down, two hexadecimal digits each: 1234567 is 0x12D687 and
    // gives 12, D6, 87.
    for (int shift = 16; shift >= 0; shift -= 8) {
        const int b = static_cast<int>((value >> shift) & 0xFF);
        address += ':';
        address += digits[b >> 4];
        address += digits[b & 15];
    }
    return address;
}

void next_pattern(int n) {
    if (n < 0 || n > 7) return;
    theDisplay.Clear();
    const str cell(block, 1);
    if (n == 0) {
        // Flushing after each column makes the cells fill one column after the other; the other
        // patterns are flushed once, when complete.
        for (int column = 0; column < MatrixDisplay::columns; column++) {
            theDisplay.Print(column, 0, cell);
            theDisplay.Print(column, 1, cell);
            theDisplay.Flush();
        }
        return;
    }
    for (int column = 0; column < MatrixDisplay::columns; column++) {
        const bool even = column % 2 == 0;
        bool line0 = false;
        bool line1 = false;
        // Pattern 1 matches no case and stays blank. Patterns 2 and 3 fill one line, 4 and 5 the
        // even or odd columns of both, and 6 and 7 are checkerboards that complement each other,
        // so 2 to 7 light each cell in three patterns.
        switch (n) {
            case 2: line1 = true; break;
            case 3: line0 = true; break;
            case 4: line0 = line1 = even; break;
            case 5: line0 = line1 = !even; break;
            case 6: line0 = even; line1 = !even; break;
            case 7: line0 = !even; line1 = even; break;
            default: break;
        }
        if (line0) theDisplay.Print(column, 0, cell);
        if (line1) theDisplay.Print(column, 1, cell);
    }
    theDisplay.Flush();
}

int HrdTst() {
    if (!serial_open()) return 0;
    show(str("READY...SERIAL"));
    command_window window;
    for (;;) {
        // Only the serial port (and the board's control socket) is watched
        // here; no timers run.
        fd_set read_set;
        FD_ZERO(&read_set);
        int highest = serial_fd < FD_SETSIZE ? serial_fd : -1;
        if (highest >= 0) FD_SET(serial_fd, &read_set);
        board_prepare_select(read_set, highest);
        if (select(highest + 1, &read_set, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            std::exit(-1);
        }
        board_after_select(read_set);
        if (serial_fd >= FD_SETSIZE || !FD_ISSET(serial_fd, &read_set)) continue;
        char c;
        if (read(serial_fd, &c, 1) != 1) continue;
        window.shift(c);
        if (window.chars.compare_sensitiv(hardware_test_start_command)) {
            test();
            // test() read its characters into a window of its own, so this one still holds the
            // start command.
            window.chars = str();
            continue;
        }
        // The xx that ended test() was consumed there, so it takes another one to get here.
        if (window.complete() && window.code().compare_sensitiv("xx")) return 0;
    }
}
