// A started phone whose user interface the tests drive directly, with the
// stopped test clock and the LPCP requests it sends read back one by one.
#ifndef TESTS_UI_CORE_GUI_FIXTURE_H
#define TESTS_UI_CORE_GUI_FIXTURE_H

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "foundation/clock.h"
#include "support/timers.h"

namespace test_support {

// 14 December 2026 15:04:06 UTC, a Monday.
constexpr int64_t test_now = 1797260646;

class gui_fixture : public phone_fixture {
protected:
    void SetUp() override {
        clock_stop(test_now, 0);
        phone_fixture::SetUp();
        start();
        feed(end_of_settings(1));
        sent();
    }
    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    gui_object& gui() { return the_phone->gui; }
    settings_store& settings() { return the_phone->settings; }

    // The requests sent since the last call, each one whole.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::string bytes = sent();
        while (!bytes.empty()) {
            const size_t head_end = bytes.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                out.push_back(bytes);
                break;
            }
            size_t length = 0;
            const size_t cl = bytes.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end) length = std::stoul(bytes.substr(cl + 16));
            const size_t end = head_end + 4 + length;
            out.push_back(bytes.substr(0, end));
            bytes.erase(0, end);
        }
        return out;
    }

    // The requests with their CSeq lines taken out, so that a table can
    // give them as text.
    std::vector<std::string> requests_without_cseq() {
        std::vector<std::string> out = requests();
        for (std::string& r : out) {
            const size_t at = r.find("CSeq: ");
            if (at == std::string::npos) continue;
            r.erase(at, r.find("\r\n", at) + 2 - at);
        }
        return out;
    }

    // The phone as shown after the start screen: the idle screen.
    void to_idle() {
        complete_settings();
        advance_timers(5500);
        sent();
    }

    // What the set-up wizard asks for (language, a fixed address, tone
    // scheme, time zone, an identity on the last line, out of the way of the
    // tests' own), stored without running observers, so
    // that the start screen gives way to the idle screen.
    void complete_settings() {
        settings_store& s = settings();
        s.enable_notify(false);
        const char* const values[][2] = {
            {"language", "English"},  {"ip_adr", "10.0.0.2"},      {"netmask", "255.255.255.0"},
            {"gateway", "10.0.0.1"},  {"dns_server1", "10.0.0.1"}, {"tone_scheme", "USA"},
            {"timezone", "UTC"},   {"user_name7", "ui"},        {"user_host7", "pbx.test"},
        };
        for (const auto& v : values)
            if (s.get_by_name(str(v[0])).is_empty()) s.set_by_name(str(v[0]), str(v[1]), str());
        s.enable_notify(true);
        sent();
    }

    // Sets a setting as the web pages would (its observers run); what that
    // sends to the daemon is dropped.
    void set(int id, const char* value) {
        settings().set(id, str(value), true);
        sent();
    }

    int key(const char* word, int pressed = 1) {
        const int redraw = gui().key(str(word), pressed);
        if (redraw) gui().draw();
        return redraw;
    }
};

inline std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

}  // namespace test_support

#endif
