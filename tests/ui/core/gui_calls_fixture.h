// A started phone on the idle screen whose identity 1 is alice on
// pbx.example.com (its URI on port 5070), with the commands that the user
// interface hands to the SIP stack read back from the log, one text each:
// the word and its texts in brackets, empty trailing texts left out
// ("DIAL [3] [<sip:123@pbx.example.com:5070;user=phone>]").
#ifndef TESTS_UI_CORE_GUI_CALLS_FIXTURE_H
#define TESTS_UI_CORE_GUI_CALLS_FIXTURE_H

#include <string>
#include <vector>

#include "ui/core/gui_fixture.h"

namespace test_support {

class gui_calls_fixture : public gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        settings().set_indexed(setting_id::user_host, 1, str("pbx.example.com"), true);
        settings().set_indexed(setting_id::user_name, 1, str("alice"), true);
        gui().lines[0].uri = str("sip:alice@pbx.example.com:5070");
        set(setting_id::tone_scheme, "GER");
        sent();
        commands();
    }

    // The commands reach the log at level 6; the phone applies its own
    // level when its settings arrive.
    void read_every_line() { set_log_level(9); }
    void set(int id, const char* value) {
        gui_fixture::set(id, value);
        read_every_line();
    }

    // The commands since the last call.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        const std::string mark = "gui command ";
        for (int i = 0;; i++) {
            const str line = log_buffer_line(i);
            if (line.is_empty()) break;
            std::string t(line.data(), static_cast<size_t>(line.length()));
            const size_t at = t.find(mark);
            if (at == std::string::npos) continue;
            t = t.substr(at + mark.size());
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
            while (t.size() >= 3 && t.compare(t.size() - 3, 3, " []") == 0) t.erase(t.size() - 3);
            out.push_back(t);
        }
        log_buffer_clear();
        read_every_line();
        return out;
    }

    // A SIP event as the stack reports it.
    void event(const char* word, const char* a1, const char* a2 = "", const char* a3 = "", const char* a4 = "",
               const char* a5 = "", const char* a6 = "", const char* a7 = "") {
        gui().on_stack_command(str(word), str(a1), str(a2), str(a3), str(a4), str(a5), str(a6), str(a7));
    }

    // A new incoming call of the SIP side's id from the caller.
    void ring(const char* id, const char* caller = "\"Bob\" <sip:bob@example.org>") {
        event("RING", id, caller, "sip:bob@example.org", "<sip:alice@pbx.example.com>", "sip:alice@pbx.example.com",
              "", "0");
    }

    // A call record in the given state, as the stack would have left it.
    gui_call& add_call(int id, int state, const char* remote = "sip:carol@example.org") {
        gui_call c;
        c.call_id = id;
        c.state = state;
        c.remote = str(remote);
        return *gui().calls.push_back(c);
    }

    void add_book_entry(const char* name, const char* number, const char* type) {
        phonebook_entry e;
        e.name = str(name);
        e.number = str(number);
        e.contact_type = str(type);
        gui().tbook_records.push_back(e);
    }

    // Types the keys one after the other.
    void keys(const std::vector<const char*>& words) {
        for (const char* w : words) key(w);
    }

    // The lines without the blanks that fill them to 24 characters.
    static std::string trimmed(const str& line) {
        std::string t = text(line);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    }
    std::string line1() { return trimmed(gui().shown_line1); }
    std::string line2() { return trimmed(gui().shown_line2); }
};

}  // namespace test_support

#endif
