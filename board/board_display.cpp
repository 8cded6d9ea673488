// The display controller of the simulated board, built from the pin writes
// of the display link, and the picture it shows: kept in the state
// directory as text ("display.txt", one character per dot) and as a PNG
// ("display.png"), its text logged to "display.log" and drawn on the
// terminal with the LEDs.
#include "board/board_display.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

#include "board/board_internal.h"
#include "board/board_requests.h"
#include "board/board_terminal_layout.h"
#include "foundation/debug_log.h"
#include "foundation/display_charset.h"
#include "lid/media/fonts.h"
#include "lid/media/matrix_display.h"

namespace board_detail {

namespace {

constexpr int pages = 4;
constexpr int memory_columns = 133;

struct controller {
    unsigned char memory[pages][memory_columns] = {};
    int page = 0;
    int column = 0;
    bool on = false;
    bool inverse = false;
    bool all_lit = false;
    bool in_reset = false;
    bool awaiting_contrast = false;
    int contrast = 32;
    // The control lines as last driven, for their edges.
    int write_level = 1;
    int reset_level = 1;
};

controller chip;
long long port_requests = 0;
long long commands_taken = 0;
long long data_taken = 0;
bool changed = false;
bool leds_changed = false;
bool published = false;
bool publishing = true;
str published_picture;
str logged_text;
unsigned published_leds = 0;

int level(int port, int pin) { return board().pins[port][pin].level; }

void reset_registers() {
    chip.page = 0;
    chip.column = 0;
    chip.on = false;
    chip.inverse = false;
    chip.all_lit = false;
    chip.awaiting_contrast = false;
    chip.contrast = 32;
    changed = true;
}

void command(unsigned char byte) {
    commands_taken++;
    if (chip.awaiting_contrast) {
        chip.awaiting_contrast = false;
        chip.contrast = byte & 0x3F;
        changed = true;
        return;
    }
    if (byte >= 0xB0 && byte <= 0xB0 + pages - 1) chip.page = byte - 0xB0;
    else if (byte <= 0x0F) chip.column = (chip.column & 0xF0) | byte;
    else if (byte >= 0x10 && byte <= 0x1F) chip.column = (chip.column & 0x0F) | ((byte & 0x0F) << 4);
    else if (byte == 0xAE || byte == 0xAF) chip.on = byte == 0xAF;
    else if (byte == 0xA6 || byte == 0xA7) chip.inverse = byte == 0xA7;
    else if (byte == 0xA4 || byte == 0xA5) chip.all_lit = byte == 0xA5;
    else if (byte == 0x81) chip.awaiting_contrast = true;
    else if (byte == 0xE2) reset_registers();
    else return;  // bias, power, scan direction and the like
    changed = true;
}

void data(unsigned char byte) {
    data_taken++;
    if (chip.column < memory_columns) {
        if (chip.memory[chip.page][chip.column] != byte) changed = true;
        chip.memory[chip.page][chip.column] = byte;
        chip.column++;
    }
}

unsigned char bus_byte() {
    unsigned char byte = 0;
    for (int bit = 0; bit < 8; bit++)
        if (level(display_bus_port, display_bus_pins[bit])) byte |= static_cast<unsigned char>(1 << bit);
    return byte;
}

// The status goes onto the bus pins that the daemon reads (its inputs).
void put_status() {
    const unsigned char status = static_cast<unsigned char>((chip.on ? 0 : 0x40) | (chip.in_reset ? 0x10 : 0));
    for (int bit = 0; bit < 8; bit++) {
        board_pin& pin = board().pins[display_bus_port][display_bus_pins[bit]];
        if (!pin.output) pin.level = (status >> bit) & 1;
    }
}

// The glyph images of the daemon's font, each as 40 bits (5 columns of 8
// rows), to the display code they show; the first code of a shape wins,
// printable ASCII before the rest.
const std::map<unsigned long long, unsigned char>& glyph_shapes() {
    static std::map<unsigned long long, unsigned char> shapes;
    if (shapes.empty()) {
        const auto add = [](int code) {
            unsigned long long shape = 0;
            for (int c = 0; c < glyph_columns; c++) shape |= static_cast<unsigned long long>(char_code[code][c]) << (8 * c);
            shapes.emplace(shape, static_cast<unsigned char>(code));
        };
        for (int code = 0x20; code < 0x7F; code++) add(code);
        for (int code = 0; code < 256; code++) add(code);
    }
    return shapes;
}

// UTF-8 of each display character code ('?' where the display's character
// set has none that prints).
const str& display_character(unsigned char code) {
    static str table[256];
    static bool built = false;
    if (!built) {
        for (int i = 0; i < 256; i++) table[i] = str("?");
        for (unsigned c = 0x20; c < 0x180; c++) {
            unsigned char byte = 0;
            if (c == 0x7F || !display_code_of(c, byte)) continue;
            if (c < 0x80) {
                table[byte] = str(static_cast<char>(c), 1);
            } else {
                const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
                table[byte] = str(utf8, 2);
            }
        }
        // The arrows of two display control codes.
        table[0x1A] = str("\xE2\x86\x92");
        table[0x1B] = str("\xE2\x86\x90");
        // Code 0xFF, where text maps the letter y with diaeresis, is drawn
        // as a full block (the text entry's cursor, the volume bars): the
        // block is what the display shows.
        table[0xFF] = str("\xE2\x96\x88");
        built = true;
    }
    return table[code];
}

str utf8_line(const str& line) {
    str out;
    for (int i = 0; i < line.length(); i++) out += display_character(static_cast<unsigned char>(line[i]));
    return out;
}

// Writes a file of the state directory whole: readers never see half of it.
bool write_state_file(const char* name, const str& content) {
    const str path = board().dir + "/" + name;
    str temporary = path + ".new";
    FILE* f = fopen(temporary.c_str(), "w");
    if (!f) return false;
    const bool written = fwrite(content.data(), 1, static_cast<size_t>(content.length()), f) ==
                         static_cast<size_t>(content.length());
    if (fclose(f) != 0 || !written) return false;
    str final_path = path;
    return rename(temporary.c_str(), final_path.c_str()) == 0;
}

}  // namespace

void display_pin_written(int port, int pin) {
    if (port != display_control_port) return;
    const int cs = level(display_control_port, display_chip_select_pin);
    if (pin == display_reset_pin) {
        const int now = level(display_control_port, display_reset_pin);
        if (now == 0 && chip.reset_level != 0) reset_registers();
        chip.in_reset = now == 0;
        chip.reset_level = now;
    } else if (pin == display_write_pin) {
        const int now = level(display_control_port, display_write_pin);
        if (now == 1 && chip.write_level == 0 && cs == 0 && !chip.in_reset) {
            if (level(display_control_port, display_select_pin)) data(bus_byte());
            else command(bus_byte());
        }
        chip.write_level = now;
    } else if (pin == display_read_pin) {
        if (level(display_control_port, display_read_pin) == 0 && cs == 0 && level(display_control_port, display_select_pin) == 0) put_status();
    }
}

void display_count_port_request() { port_requests++; }

void display_leds_changed() { leds_changed = true; }

void display_board_reset() {
    chip = controller{};
    port_requests = 0;
    commands_taken = 0;
    data_taken = 0;
    changed = true;
    leds_changed = false;
    published = false;
    published_picture = str();
    // A dark display at start is no news for the log.
    logged_text = str("|") + str(' ', MatrixDisplay::columns) + "|" + str(' ', MatrixDisplay::columns) + "|";
    published_leds = 0;
}

bool display_dot(int x, int y) {
    if (x < 0 || y < 0 || x >= picture_width || y >= picture_height || !chip.on) return false;
    if (chip.all_lit) return true;
    const bool lit = (chip.memory[y / 8][x] >> (y % 8)) & 1;
    return lit != chip.inverse;
}

str display_read_line(int line) {
    const auto& shapes = glyph_shapes();
    str out;
    for (int column = 0; column < MatrixDisplay::columns; column++) {
        unsigned long long shape = 0;
        for (int c = 0; c < glyph_columns; c++)
            for (int r = 0; r < glyph_rows; r++)
                if (display_dot(MatrixDisplay::column_x[column] + c, MatrixDisplay::line_height * line + r))
                    shape |= 1ull << (8 * c + r);
        auto it = shapes.find(shape);
        if (it == shapes.end()) it = shapes.find(~shape & 0xFFFFFFFFFFull);
        out += it == shapes.end() ? '?' : static_cast<char>(it->second == 0 ? ' ' : it->second);
    }
    return out;
}

}  // namespace board_detail

using namespace board_detail;

str board_display_picture() {
    str out;
    for (int y = 0; y < picture_height; y++) {
        str row('.', picture_width);
        for (int x = 0; x < picture_width; x++)
            if (display_dot(x, y)) row.set_character(x, '#');
        out += row;
        out += '\n';
    }
    return out;
}

str board_display_text() {
    return str("|") + utf8_line(display_read_line(0)) + "|\n|" + utf8_line(display_read_line(1)) + "|\n";
}

long long board_port_requests() { return port_requests; }

long long board_display_commands() { return commands_taken; }

long long board_display_data_bytes() { return data_taken; }

int board_display_contrast() { return chip.contrast; }

void board_display_publishing(bool on) { publishing = on; }

void board_display_settle() {
    state& s = board();
    if (!s.open || !publishing) return;
    const bool resized = terminal_resized();
    if (!changed && !leds_changed && !resized) return;
    const bool picture_changed = changed;
    changed = false;
    leds_changed = false;
    const str picture = board_display_picture();
    const bool new_picture = picture_changed && (!published || !picture.compare_sensitiv(published_picture));
    if (!new_picture && published && s.led_mask == published_leds && !resized) return;
    // The two text lines as read off the picture, for the log and the terminal.
    const str line0 = utf8_line(display_read_line(0));
    const str line1 = utf8_line(display_read_line(1));
    if (new_picture) {
        published_picture = picture;
        if (!write_state_file("display.txt", picture)) debug_log(2, "board: cannot write display.txt");
        if (!write_display_png(s.dir + "/display.png")) debug_log(2, "board: cannot write display.png");
        const str text = str("|") + line0 + "|" + line1 + "|";
        if (!text.compare_sensitiv(logged_text)) {
            logged_text = text;
            write_log(log_file::display, text);
        }
    }
    published = true;
    published_leds = s.led_mask;
    draw_display_on_terminal(s.led_mask, line0, line1);
}
