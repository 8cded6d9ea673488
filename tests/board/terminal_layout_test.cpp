// The display's area at the top of a terminal: a pseudo-terminal of 80 x 24
// (down to 42 x 9) shows the two text lines with the LEDs, one of 160 x 50
// the picture; a smaller one shows no display and scrolls whole; the lines
// below scroll, and the end gives the whole screen back with the cursor on
// its last row.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "board/board_display.h"
#include "board/board_terminal_layout.h"

using namespace board_detail;

namespace {

// What a child with its stdout on a pseudo-terminal of that size writes
// while it lays the terminal out, draws the display and gives it back.
std::string terminal_output(int rows, int columns) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(slave, TIOCSWINSZ, &size);
    const pid_t child = fork();
    if (child == 0) {
        dup2(slave, STDOUT_FILENO);
        if (!terminal_layout_ready()) _exit(2);
        draw_display_on_terminal(0x04, str("Select Language:        "), str("          English       "));
        terminal_layout_end();
        _exit(0);
    }
    close(slave);
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child's end is closed
        out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
    return out;
}

}  // namespace

TEST(TerminalLayout, TheDisplayAreaFitsTheTerminal) {
    struct layout_case {
        int rows, columns;
        const char* region;    // the scroll region set first
        const char* shown;     // a piece of the display's area
        const char* missing;   // what must not be there
    };
    const char* const text_lines = "Select Language:        \u2502 LED 1 \u25CF 2 \u25CB 3 \u25CB";
    const char* const no_display = "\x1b[r";  // the whole screen scrolls
    const layout_case cases[] = {
        {24, 80, "\x1b[5;24r", text_lines, "LED 6"},
        {9, 42, "\x1b[5;9r", text_lines, "LED 6"},  // the smallest for the text lines
        {50, 160, "\x1b[12;50r", "\u2502 LED 1 \u25CF", "Select"},
        // Too low or too narrow for either: the layout is followed by its
        // end at once, with no frame, text or LED between them.
        {8, 80, no_display, "\x1b[2J\x1b[r\x1b[8;1H\x1b[r\x1b[8;1H", "\u2502"},
        {24, 41, no_display, "\x1b[2J\x1b[r\x1b[24;1H\x1b[r\x1b[24;1H", "\u2502"},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
        const std::string out = terminal_output(c.rows, c.columns);
        EXPECT_EQ(out.find(std::string("\x1b[2J") + c.region), 0u) << out;
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        EXPECT_EQ(out.find(c.missing), std::string::npos) << out;
        // Given back: no region, the cursor on the last row, a new line.
        const std::string end = "\x1b[r\x1b[" + std::to_string(c.rows) + ";1H";
        EXPECT_NE(out.rfind(end), std::string::npos) << out;
        EXPECT_GT(out.rfind(end), out.find(c.region) + 4) << out;
    }
}
