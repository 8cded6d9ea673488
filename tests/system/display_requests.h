// The application's display requests ("DISPLAY ASCII") as a daemon would
// apply them: a two-line, 24-cell text grid built from what the recording
// relay saw the application send, with the marks of inverse video taking no
// cell. System tests read the screen from it.
#ifndef TESTS_SYSTEM_DISPLAY_REQUESTS_H
#define TESTS_SYSTEM_DISPLAY_REQUESTS_H

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/flash_images.h"
#include "system/lid_process.h"

namespace system_test {

struct display_grid {
    std::string lines[2] = {std::string(24, ' '), std::string(24, ' ')};

    // Applies one DISPLAY ASCII request; false when it is malformed.
    bool apply(const lpcp_message& m) {
        const std::string pos = m.header("Pos");
        int column = -1, row = -1;
        if (sscanf(pos.c_str(), "%d %d", &column, &row) != 2 || row < 0 || row > 1) return false;
        if (m.body == "\f") {
            lines[0] = lines[1] = std::string(24, ' ');
            return true;
        }
        for (char c : m.body) {
            if (c == 14 || c == 15) continue;
            if (column >= 0 && column < 24) lines[row][static_cast<size_t>(column)] = c;
            column++;
        }
        return true;
    }
};

// The display requests among the application's messages.
inline std::vector<lpcp_message> display_requests(const std::vector<lpcp_message>& from_application) {
    std::vector<lpcp_message> out;
    for (const lpcp_message& m : from_application)
        if (m.is_request("DISPLAY ASCII")) out.push_back(m);
    return out;
}

// The screen after all the application's display requests so far.
inline display_grid screen_of(const std::vector<lpcp_message>& from_application) {
    display_grid grid;
    for (const lpcp_message& m : display_requests(from_application)) grid.apply(m);
    return grid;
}

// Waits until the screen satisfies `wanted`; the last screen either way.
template <class Predicate>
display_grid wait_for_screen(recording_relay& relay, Predicate wanted, std::chrono::milliseconds within) {
    const auto deadline = clock_type::now() + within;
    display_grid grid = screen_of(relay.from_application());
    while (!wanted(grid) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        grid = screen_of(relay.from_application());
    }
    return grid;
}

// A setting handed to the application as lid hands it over at start-up.
inline std::string setting_parm(const std::string& name, const std::string& value, int cseq) {
    return "SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nPermission: RW\r\nContent-Length: " +
           std::to_string(value.size()) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + value;
}

// The settings records ("name:RW:value") of a phone that the set-up wizard
// finds complete (language, a fixed address with DNS server, tone scheme,
// time zone, one identity), so that its start screen gives way to the idle
// screen. The identity's registrar is a closed port on loopback; SIP uses a
// free port of its own, so that tests side by side do not meet.
inline std::vector<std::string> complete_settings_records() {
    return {"language:RW:English",      "ip_adr:RW:127.0.0.1",
            "netmask:RW:255.0.0.0",     "gateway:RW:127.0.0.1",  "dns_server1:RW:127.0.0.1",
            "tone_scheme:RW:USA",       "timezone:RW:UTC",       "user_name1:RW:tester",
            "user_host1:RW:127.0.0.1:9", "use_nw_port:RW:on",
            "network_id_port:RW:" + std::to_string(free_sip_port())};
}

// The wizard's answers but the address and the identity, for fixtures that
// give those themselves (records later in the log take precedence).
inline std::vector<std::string> wizard_answer_records() {
    return {"language:RW:English", "netmask:RW:255.0.0.0", "gateway:RW:127.0.0.1", "dns_server1:RW:127.0.0.1",
            "tone_scheme:RW:USA",  "timezone:RW:UTC"};
}

// Starts lid on the board with the application behind a recording relay,
// its test entries on, and waits until the daemon has handed over the
// settings. The board's flash holds `records` (by default the settings of
// a complete phone; an empty list leaves it empty, as on a new phone);
// `extra` goes on the application's command line (" --html-dir '...'"),
// `asan_extra` after its sanitizer options (":quarantine_size_mb=0"). An
// empty text when all went well, else what went wrong.
inline std::string start_with_relay(lid_process& lid, std::unique_ptr<recording_relay>& relay,
                                    const std::vector<std::string>& records = complete_settings_records(),
                                    const std::string& extra = std::string(),
                                    const std::string& asan_extra = std::string()) {
    if (!records.empty() && !test_support::write_settings_log(lid.board(), records)) return "no settings log";
    const int application_port = free_port();
    if (application_port <= 0) return "no free port";
    const std::string wrapper = lid.application_wrapper(application_port, true, extra, asan_extra);
    if (wrapper.empty()) return "no application wrapper";
    relay = std::make_unique<recording_relay>(application_port);
    if (relay->port <= 0) return "no relay port";
    if (!lid.start(wrapper, relay->port)) return "lid did not start";
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (!relay->settings_loaded() && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (relay->settings_loaded()) return std::string();
    std::string processes;
    if (FILE* ps = popen(("ps -eo pid,pgid,etimes,stat,args | awk '$2 == " + std::to_string(lid.process()) + "'").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, ps)) processes += line;
        pclose(ps);
    }
    return "no settings load (lid reached the application " + std::to_string(relay->connections()) + " times)\n" +
           processes + lid.read("stderr") + lid.read("stdout");
}

// Moves the application's clock forward (its test entry).
inline std::string clock_skip(int ms, int cseq) {
    return "TEST CLOCK LPCP/1.1\r\nSkip: " + std::to_string(ms) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// Moves the application's clock forward by `ms` and waits up to `within`
// until it answered the skip, which it takes before any message that comes
// after it; false when it did not answer.
inline bool skip_clock(recording_relay& relay, int ms, int cseq, std::chrono::milliseconds within) {
    relay.send_to_application(clock_skip(ms, cseq));
    const auto skipped = [&] {
        for (const lpcp_message& m : relay.from_application())
            if (m.is_reply() && m.header("CSeq") == std::to_string(cseq)) return true;
        return false;
    };
    for (const auto deadline = clock_type::now() + within; !skipped();) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace system_test

#endif
