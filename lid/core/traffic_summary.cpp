/*
 * Prints the traffic lines while standard output is a terminal. A received message is reduced to
 * its printable first line; a sent one is printed as its caller worded it, unless it repeats the
 * previous one within the same second.
 */
#include "lid/core/traffic_summary.h"

#include "foundation/clock.h"
#include "lid/core/daemon_sockets.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int longest_line = 200;

bool on_terminal() {
    // Asked once, at the first call; redirecting standard output later changes nothing.
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    return terminal;
}

void print(const char* direction, const str& line) {
    std::fputs(direction, stdout);
    std::fwrite(line.data(), 1, static_cast<size_t>(line.length()), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

str traffic_first_line(const str& message) {
    int end = 0;
    while (end < message.length() && end < longest_line && message[end] != '\r' && message[end] != '\n') end++;
    str line = message.substr(0, end);
    for (int i = 0; i < line.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // An ESC byte thus cannot drive the terminal, and a two-byte UTF-8 character shows as two
        // dots.
        if (c < 0x20 || c >= 0x7f) line.set_character(i, '.');
    }
    return line;
}

void traffic_received(const str& message) {
    if (!on_terminal()) return;
    print("vant710 > lid ", traffic_first_line(message));
    std::fflush(stdout);
}

void traffic_sent(const str& summary) {
    // Messages queued without a connection are dropped, not sent.
    if (!on_terminal() || thePort.descriptor() < 0) return;
    // While the application does not answer, the daemon reconnects and
    // registers again and again: one line a second tells it.
    static str last_summary;
    static int64_t last_seconds = 0;
    const int64_t now = clock_now().seconds;
    // Just the last line printed is remembered: A, A, B, A within one second prints A, B, A.
    if (summary.compare_sensitiv(last_summary) && now == last_seconds) return;
    last_summary = summary;
    last_seconds = now;
    print("lid > vant710 ", summary);
    std::fflush(stdout);
}
