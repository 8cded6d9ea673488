// The terminal's layout: the display's area at the top, a scroll region
// below it.
#include "board/board_terminal_layout.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "lid/media/matrix_display.h"

namespace board_detail {

namespace {

// Lines left to scroll below the display's area at the least.
constexpr int scroll_rows = 5;
// The picture in its frame with " LED n ●" beside its rows.
constexpr int picture_columns = picture_width + 2 + 8;
constexpr int picture_area_rows = terminal_picture_rows + 2;
// The two text lines in their frame with " LED 1 ● 2 ○ 3 ○" beside each.
constexpr int text_columns = MatrixDisplay::columns + 2 + 16;
constexpr int text_area_rows = 4;

struct layout {
    bool active = false;
    int rows = 0;
    int columns = 0;
    terminal_area area = terminal_area::none;
};

layout current;
volatile sig_atomic_t size_changed = 0;
// What terminal_layout_end writes, made ready with each layout so that a
// signal handler only writes it.
char restore_text[32];
volatile sig_atomic_t restore_length = 0;

void on_window_change(int) { size_changed = 1; }

// The terminal's size; 80 x 24 when it cannot be read.
void terminal_size(int& rows, int& columns) {
    winsize size{};
    const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0;
    rows = known ? size.ws_row : 24;
    columns = known ? size.ws_col : 80;
}

terminal_area area_for(int rows, int columns) {
    if (columns >= picture_columns && rows >= picture_area_rows + scroll_rows) return terminal_area::picture;
    if (columns >= text_columns && rows >= text_area_rows + scroll_rows) return terminal_area::text;
    return terminal_area::none;
}

void write_bytes(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t done = write(STDOUT_FILENO, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void lay_out(int rows, int columns) {
    current.rows = rows;
    current.columns = columns;
    current.area = area_for(rows, columns);
    const int top = current.area == terminal_area::picture ? picture_area_rows
                    : current.area == terminal_area::text  ? text_area_rows
                                                           : 0;
    str out("\x1b[2J");
    out += top > 0 ? str("\x1b[") + str(top + 1, 1) + ";" + str(rows, 1) + "r" : str("\x1b[r");
    out += str("\x1b[") + str(rows, 1) + ";1H";
    terminal_write(out);
    // Resetting the region puts the cursor home: it goes to the last row,
    // and a new line there leaves the picture to scroll up with the rest.
    restore_length = 0;
    const int n = snprintf(restore_text, sizeof restore_text, "\x1b[r\x1b[%d;1H\n", rows);
    if (n > 0 && n < static_cast<int>(sizeof restore_text)) restore_length = n;
}

}  // namespace

bool terminal_layout_ready() {
    if (!isatty(STDOUT_FILENO)) return false;
    int rows = 0;
    int columns = 0;
    terminal_size(rows, columns);
    if (!current.active) {
        struct sigaction present {};
        if (sigaction(SIGWINCH, nullptr, &present) == 0 && present.sa_handler == SIG_DFL) {
            struct sigaction change {};
            change.sa_handler = on_window_change;
            sigemptyset(&change.sa_mask);
            change.sa_flags = SA_RESTART;
            sigaction(SIGWINCH, &change, nullptr);
        }
        current.active = true;
        lay_out(rows, columns);
    } else if (rows != current.rows || columns != current.columns) {
        lay_out(rows, columns);
    }
    return true;
}

terminal_area terminal_display_area() { return current.active ? current.area : terminal_area::none; }

bool terminal_resized() {
    if (!size_changed) return false;
    size_changed = 0;
    return current.active;
}

void terminal_write(const str& text) {
    std::fflush(stdout);
    write_bytes(text.data(), static_cast<size_t>(text.length()));
}

void terminal_layout_end() {
    if (!current.active) return;
    current.active = false;
    write_bytes(restore_text, static_cast<size_t>(restore_length));
}

}  // namespace board_detail
