// The display link's cost: the daemon draws on the matrix display and
// flushes, and the changed 32 x 8 blocks travel to the board's display
// controller pin by pin. For a full redraw (both text lines new) and for one
// changed character, the time per flush and the port requests it takes
// ("port_requests"), with the records ("blocks") and data bytes behind them.
// The board's picture files are not written, so that the figures are the
// link's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "lid/media/display_link.h"
#include "lid/media/matrix_display.h"

namespace {

// A board in a scratch directory with the display set up, for the life of
// the program.
struct bench_board {
    bench_board() {
        char pattern[] = "/tmp/bench-display-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::fprintf(stderr, "cannot make a board directory\n");
            std::exit(1);
        }
        dir = pattern;
        board_set_keyboard_input(false);
        if (!board_init(dir.c_str())) std::exit(1);
        board_display_publishing(false);
        theDisplay.SetDevice("/dev/inca-port");
    }
    ~bench_board() {
        board_shutdown();
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir;
};

bench_board& the_board() {
    static bench_board b;
    return b;
}

void report(benchmark::State& state, long long requests, long long commands, long long data, long long flushes) {
    const double n = static_cast<double>(flushes);
    state.counters["port_requests"] = static_cast<double>(requests) / n;
    state.counters["blocks"] = static_cast<double>(commands) / 4 / n;  // four commands open a block
    state.counters["data_bytes"] = static_cast<double>(data) / n;
}

void BM_FullRedraw(benchmark::State& state) {
    the_board();
    const char* const screens[2][2] = {{"Anna Schmidt      12:04", "Call  Redial  Menu     "},
                                       {"Line 1: 0301234567     ", "Hold  Xfer  Conf  End  "}};
    long long flushes = 0;
    const long long requests = board_port_requests(), commands = board_display_commands(),
                    data = board_display_data_bytes();
    for (auto _ : state) {
        const int s = static_cast<int>(flushes % 2);
        theDisplay.Clear();
        theDisplay.Print(0, 0, screens[s][0]);
        theDisplay.Print(0, 1, screens[s][1]);
        theDisplay.Flush();
        flushes++;
    }
    report(state, board_port_requests() - requests, board_display_commands() - commands,
           board_display_data_bytes() - data, flushes);
}
BENCHMARK(BM_FullRedraw);

void BM_OneChangedCharacter(benchmark::State& state) {
    the_board();
    theDisplay.Clear();
    theDisplay.Print(0, 0, "Anna Schmidt      12:04");
    theDisplay.Print(0, 1, "Call  Redial  Menu     ");
    theDisplay.Flush();
    long long flushes = 0;
    const long long requests = board_port_requests(), commands = board_display_commands(),
                    data = board_display_data_bytes();
    for (auto _ : state) {
        // The last minute digit of the clock: column 22 of line 0.
        const char digit[2] = {static_cast<char>('0' + flushes % 10), 0};
        theDisplay.Print(22, 0, digit);
        theDisplay.Flush();
        flushes++;
    }
    report(state, board_port_requests() - requests, board_display_commands() - commands,
           board_display_data_bytes() - data, flushes);
}
BENCHMARK(BM_OneChangedCharacter);

}  // namespace

BENCHMARK_MAIN();
