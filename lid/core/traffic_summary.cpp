#include "lid/core/traffic_summary.h"

#include "foundation/clock.h"
#include "lid/core/daemon_sockets.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int longest_pending = 256;

bool on_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    return terminal;
}

void print(const char* direction, const str& line) {
    std::fputs(direction, stdout);
    std::fwrite(line.data(), 1, static_cast<size_t>(line.length()), stdout);
    std::fputc('\n', stdout);
}

// A request line ends with the protocol name; a status line starts with it.
bool is_first_line(const str& line) {
    const int n = line.length();
    return (n > 9 && line.substr(n - 9, 9) == " LPCP/1.1") || (n > 9 && line.substr(0, 9) == "LPCP/1.1 ");
}

str pending_received;

}  // namespace

str traffic_lines(str& pending, const str& block) {
    str text = pending + block;
    str lines;
    int start = 0;
    for (int i = 0; i < text.length(); i++) {
        if (text[i] != '\n') continue;
        str line = text.substr(start, i - start);
        if (!line.is_empty() && line[line.length() - 1] == '\r') line = line.substr(0, line.length() - 1);
        if (is_first_line(line)) lines += line + "\n";
        start = i + 1;
    }
    pending = text.substr(start, longest_pending);
    return lines;
}

void traffic_received(const str& block) {
    if (!on_terminal()) return;
    const str lines = traffic_lines(pending_received, block);
    for (int n = 0;; n++) {
        const str line = lines.get_line(n, false);
        if (line.is_empty()) break;
        print("vant710 > lid ", line);
    }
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
    if (summary.compare_sensitiv(last_summary) && now == last_seconds) return;
    last_summary = summary;
    last_seconds = now;
    print("lid > vant710 ", summary);
    std::fflush(stdout);
}
