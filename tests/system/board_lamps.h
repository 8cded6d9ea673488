// The board's six lamps as a user who watches them for a few seconds sees
// them, for the system tests: read from the board's LED log ("led.log", a
// time-stamped line per switch with the LEDs lit after it), each lamp is
// "off", "on", or blinking with the period of one on and one off in ms,
// rounded to the periods the phone uses ("blink500", "blink1000",
// "blink2000"). The six together read "1:off 2:blink2000 3:on 4:off 5:off
// 6:off".
#ifndef TESTS_SYSTEM_BOARD_LAMPS_H
#define TESTS_SYSTEM_BOARD_LAMPS_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/lid_process.h"

namespace system_test {

// The time of a board log line ("YYYY-MM-DD HH:MM:SS.mmm ...") in ms of the
// day; -1 for a line without one.
inline long board_log_time_ms(const std::string& line) {
    if (line.size() < 23 || line[10] != ' ' || line[19] != '.') return -1;
    return ((std::atol(line.substr(11, 2).c_str()) * 60 + std::atol(line.substr(14, 2).c_str())) * 60 +
            std::atol(line.substr(17, 2).c_str())) *
               1000 +
           std::atol(line.substr(20, 3).c_str());
}

// The LEDs lit after a line of the LED log ("... on 0x20, lit: 2 3" or
// "lit: none"), as a bit per LED 1 to 6 (bit 0 for LED 1).
inline unsigned board_lit_leds(const std::string& line) {
    const size_t at = line.find("lit: ");
    unsigned lit = 0;
    if (at == std::string::npos) return lit;
    std::istringstream numbers(line.substr(at + 5));
    for (std::string n; numbers >> n;) {
        const int led = std::atoi(n.c_str());
        if (led >= 1 && led <= 6) lit |= 1u << (led - 1);
    }
    return lit;
}

// One lamp over the lines of a watch: its state before them, and the times
// at which it changed.
inline std::string lamp_seen(bool lit_before, const std::vector<std::pair<long, unsigned>>& changes, int led) {
    const unsigned bit = 1u << (led - 1);
    bool lit = lit_before;
    std::vector<long> switched;
    for (const auto& change : changes) {
        const bool now = (change.second & bit) != 0;
        if (now != lit) switched.push_back(change.first);
        lit = now;
    }
    if (switched.empty()) return lit ? "on" : "off";
    // A lamp switched once in the watch has not settled yet.
    if (switched.size() < 2) return "switching";
    std::vector<long> gaps;
    for (size_t i = 1; i < switched.size(); i++) gaps.push_back((switched[i] - switched[i - 1] + 86400000) % 86400000);
    std::sort(gaps.begin(), gaps.end());
    const long period = 2 * gaps[gaps.size() / 2];
    // Timers never run early; under load they run late.
    for (const long known : {500L, 1000L, 2000L})
        if (period >= known * 9 / 10 && period <= known * 3 / 2) return "blink" + std::to_string(known);
    return "blink~" + std::to_string(period);
}

// The six lamps as they are seen while watched for `window` (long enough for
// a slow blink to switch three times).
inline std::string watched_lamps(lid_process& lid,
                                 std::chrono::milliseconds window = std::chrono::milliseconds(3500)) {
    // Whole lines only: the board may be writing the last one.
    const auto whole_lines = [](const std::string& log) { return log.substr(0, log.rfind('\n') + 1); };
    const std::string before = whole_lines(lid.read("led.log"));
    unsigned lit_before = 0;
    if (!before.empty()) {
        const size_t last = before.rfind('\n', before.size() - 2);
        lit_before = board_lit_leds(before.substr(last == std::string::npos ? 0 : last + 1));
    }
    std::this_thread::sleep_for(window);
    const std::string after = whole_lines(lid.read("led.log"));
    // A log moved aside at its size bound starts anew: all of it is new.
    std::vector<std::pair<long, unsigned>> changes;
    std::istringstream lines(after.size() >= before.size() ? after.substr(before.size()) : after);
    for (std::string line; std::getline(lines, line);)
        if (board_log_time_ms(line) >= 0) changes.emplace_back(board_log_time_ms(line), board_lit_leds(line));
    std::string out;
    for (int led = 1; led <= 6; led++)
        out += (led > 1 ? " " : "") + std::to_string(led) + ":" +
               lamp_seen(((lit_before >> (led - 1)) & 1u) != 0, changes, led);
    return out;
}

// Watches the lamps until they are seen as `wanted` or the time is over;
// what was seen last.
inline std::string wait_for_lamps(lid_process& lid, const std::string& wanted,
                                  std::chrono::milliseconds within = std::chrono::seconds(15)) {
    const auto deadline = clock_type::now() + within;
    std::string seen;
    do {
        seen = watched_lamps(lid);
    } while (seen != wanted && clock_type::now() < deadline);
    return seen;
}

}  // namespace system_test

#endif
