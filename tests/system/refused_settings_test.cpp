// Changes that the real lid refuses to keep in its flash, made through the
// real vant710 as a user makes them: a settings form posted with curl, and
// the menu on the board's keys. lid refuses a value longer than a record of
// its log holds and a change that no longer fits a log filled almost to its
// end (the flash image the board starts with); the page or the display says
// that the change was not saved, and after a restart of both programs on
// the same flash the phone shows what the page or the display said (a
// change on the keys goes on acting until then). A change that fits is said
// to be saved and is kept.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/flash_images.h"
#include "support/peer_program.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The bytes a settings log still has for changes, as lid counts them when
// it decides whether a change fits: 65,533 less one record of every setting
// the log holds (its last record; none for a deleted setting).
long settings_room(const std::string& image) {
    std::vector<std::pair<std::string, std::string>> latest;  // name, record text
    for (const std::string& text : test_support::settings_log_texts(image)) {
        const std::string name = text.substr(0, text.find(':'));
        const bool deletion = text.compare(name.size(), 3, ":D:") == 0;
        size_t at = 0;
        while (at < latest.size() && latest[at].first != name) at++;
        if (at < latest.size()) latest.erase(latest.begin() + static_cast<long>(at));
        if (!deletion) latest.emplace_back(name, text);
    }
    long used = 0;
    for (const auto& entry : latest) used += static_cast<long>(test_support::settings_record(entry.second).size());
    return 65533 - used;
}

// Room the fillers leave in the log; the tests measure the exact room
// once the phone runs.
constexpr long room_left = 2400;
// The room a change that fits leaves: a redirect number of one more digit
// fits in it, one of fifty more does not.
constexpr long room_min = 30, room_max = 40;

class RefusedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        ASSERT_FALSE(lid.board().empty());
        http_port = free_port();
        ASSERT_GT(http_port, 0);
        records = complete_settings_records();
        records.insert(records.end(), {"http_port:RW:" + std::to_string(http_port), "edit_alpha_mode:RW:123",
                                       "redirect_event:RW:all", "redirect_number:RW:1"});
        // Fillers of names the phone does not know, up to room_left.
        long used = 0;
        for (const std::string& r : records) used += static_cast<long>(test_support::settings_record(r).size());
        for (int n = 1; used < 65533 - room_left; n++) {
            const std::string head = "filler" + std::to_string(n) + ":RW:";
            const long left = 65533 - room_left - used;
            const long value = std::min<long>(8000, left - static_cast<long>(head.size()) - 3);
            if (value <= 0) break;
            records.push_back(head + std::string(static_cast<size_t>(value), 'f'));
            used += static_cast<long>(test_support::settings_record(records.back()).size());
        }
    }

    void TearDown() override {
        if (relay) lid.expect_running_clean();
    }

    // Both programs on the board; `fresh` writes the flash image first,
    // else they start on the flash as the last run left it.
    void start(bool fresh) {
        relay.reset();
        ASSERT_EQ(start_with_relay(lid, relay, fresh ? records : std::vector<std::string>{},
                                   " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"),
                  "");
        const auto deadline = clock_type::now() + 60s;
        while (curl(url("style.css"), {}, 3000).status_line() != "HTTP/1.1 200 Ok") {
            ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << lid.read("stderr");
            std::this_thread::sleep_for(50ms);
        }
    }
    void restart() {
        lid.stop();
        start(false);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port) + "/" + path;
    }

    // A settings form of one field, posted as a browser posts it.
    curl_reply post(const std::string& page, const std::string& name, const std::string& value) {
        return curl(url(page), {"--data", "SETTINGS=Save&" + name + "=" + value});
    }

    // The room lid has for changes, once its log stops changing.
    long room() {
        long last = -1;
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const long now = settings_room(test_support::read_binary(lid.board() + "/mtd4"));
            if (now == last) return now;
            last = now;
            std::this_thread::sleep_for(500ms);
        }
        return last;
    }

    // Fills the log through the web page, with a change that lid keeps,
    // until between room_min and room_max bytes are left.
    void fill_to_the_last_bytes(const std::string& page, const std::string& name) {
        const long before = room();
        ASSERT_GT(before, room_max + 100);
        // A new record of n value bytes takes name, ":RW:", n, the length
        // word and a pad byte for an odd length.
        const long value = before - (room_min + room_max) / 2 - static_cast<long>(name.size()) - 6;
        filled = std::string(static_cast<size_t>(value), 'c');
        const curl_reply page_reply = post(page, name, filled);
        EXPECT_TRUE(page_reply.has("<p class=\"message\" id=\"settings-result\">Settings saved.</p>"))
            << page_reply.output.substr(0, 3000);
        EXPECT_TRUE(page_reply.has("value=\"" + filled + "\""));
        const long after = room();
        ASSERT_GE(after, room_min);
        ASSERT_LE(after, room_max);
    }

    // Fills what fill_to_the_last_bytes left with phone book search keys of
    // one byte (tk_10 on) until lid refuses one: then no record larger than
    // one of those fits, such as an empty administrator login.
    void fill_to_the_end(const std::string& page) {
        for (int n = 10; n < 100; n++) {
            const std::string name = "tk_" + std::to_string(n);
            const curl_reply reply = post(page, name, "f");
            if (reply.has("Not saved: " + name + " (settings memory full).")) return;
            ASSERT_TRUE(reply.has("id=\"settings-result\">Settings saved.</p>")) << reply.output.substr(0, 3000);
        }
        FAIL() << "the phone book ran out before the memory";
    }

    // The lines of the board's calls.log (with the part moved aside when
    // it grew too large) that hold `text`.
    size_t calls_logged(const std::string& text) {
        size_t n = 0;
        for (const char* name : {"calls.log.old", "calls.log"}) {
            std::istringstream log(lid.read(name));
            for (std::string line; std::getline(log, line);)
                if (line.find(text) != std::string::npos) n++;
        }
        return n;
    }

    // The idle screen, past the start screen: the application's clock is
    // moved on until it shows (the start screen may have ended by itself).
    void past_start_screen() {
        const std::string idle = "   DND   PhoneBk CallLog";
        for (const auto deadline = clock_type::now() + 30s; clock_type::now() < deadline;) {
            const display_grid g = wait_for_screen(*relay, [&](const display_grid& s) { return s.lines[1] == idle; }, 2s);
            if (g.lines[1] == idle) return;
            relay->send_to_application(clock_skip(6000, next_cseq++));
        }
        FAIL() << "no idle screen: |" << screen_of(relay->from_application()).lines[1] << "|";
    }
    void press(std::initializer_list<const char*> keys) {
        for (const char* k : keys) ASSERT_EQ(lid.control(std::string("key ") + k), "ok") << k;
    }
    bool shows(const std::string& text) {
        const display_grid g = wait_for_screen(
            *relay,
            [&](const display_grid& s) {
                return s.lines[0].find(text) != std::string::npos || s.lines[1].find(text) != std::string::npos;
            },
            10s);
        const bool found = g.lines[0].find(text) != std::string::npos || g.lines[1].find(text) != std::string::npos;
        if (!found) ADD_FAILURE() << "no \"" << text << "\" on |" << g.lines[0] << "|" << g.lines[1] << "|";
        return found;
    }
    // The redirect target as its entry shows it, reached from the idle
    // screen; the entry stays open.
    std::string redirect_target_shown() {
        press({"FUNCTION"});
        if (!shows("Call Forwarding")) return "(no menu)";
        press({"F3"});
        if (!shows("Redirect target:")) return "(no entry)";
        std::this_thread::sleep_for(300ms);
        const display_grid g = screen_of(relay->from_application());
        const std::string line = g.lines[1];
        return line.substr(0, line.find_last_not_of(' ') + 1);
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::vector<std::string> records;
    std::string filled;
    int http_port = -1;
    int next_cseq = 70000;
};

TEST_F(RefusedSettings, TheFormsPageSaysWhatLidDidNotKeepAndARestartShowsTheSame) {
    start(true);
    const long before = room();
    ASSERT_GT(before, 1000);
    ASSERT_LT(before, 7500);
    const std::string too_long(9000, 'a');                              // more than a record holds: 413
    const std::string too_large(static_cast<size_t>(before + 300), 'b');  // more than the log has left: 507
    struct row {
        const char* page;
        const char* name;
        const std::string& value;
        const char* message;
    } rows[] = {
        {"line7.htm", "user_realname7", too_long, "Not saved: user_realname7 (value too long)."},
        {"line6.htm", "user_realname6", too_large, "Not saved: user_realname6 (settings memory full)."},
    };
    for (const row& r : rows) {
        const curl_reply page = post(r.page, r.name, r.value);
        EXPECT_EQ(page.status_line(), "HTTP/1.1 200 Ok") << r.name;
        EXPECT_TRUE(page.has(std::string("<p class=\"message\" id=\"settings-result\">") + r.message +
                             " The phone keeps the former values.</p>"))
            << r.name << "\n" << page.output.substr(0, 3000);
        // The field shows the value the phone keeps, not the refused one.
        EXPECT_FALSE(page.has(r.value.substr(0, 500))) << r.name;
        EXPECT_TRUE(page.has("id=\"" + std::string(r.name) + "\" value=\"\"")) << r.name;
    }
    EXPECT_EQ(room(), before) << "nothing refused reached the flash";
    fill_to_the_last_bytes("line5.htm", "user_realname5");

    restart();
    for (const row& r : rows) {
        const curl_reply page = curl(url(r.page));
        EXPECT_TRUE(page.has("id=\"" + std::string(r.name) + "\" value=\"\"")) << r.name;
        EXPECT_EQ(test_support::stored_setting(lid.board(), r.name, "(none)"), "(none)") << r.name;
    }
    EXPECT_TRUE(curl(url("line5.htm")).has("value=\"" + filled + "\"")) << "the change said to be saved is kept";
}

TEST_F(RefusedSettings, TheDisplaySaysWhatLidDidNotKeepAndARestartShowsTheSame) {
    start(true);
    fill_to_the_last_bytes("line5.htm", "user_realname5");
    past_start_screen();

    // Fifty more digits do not fit into what the log has left.
    ASSERT_EQ(redirect_target_shown(), "1");
    for (int i = 0; i < 50; i++) press({"7"});
    press({"ENTER"});
    EXPECT_TRUE(shows("Not kept after restart"));
    EXPECT_TRUE(shows("Memory full"));
    // What the keys set goes on acting until a restart: the entry opens on
    // the number typed.
    press({"CANCEL"});
    ASSERT_TRUE(shows("   DND   PhoneBk CallLog"));
    const std::string typed = redirect_target_shown();
    EXPECT_NE(typed.find("7777777"), std::string::npos) << typed;
    press({"CANCEL"});

    restart();
    past_start_screen();
    EXPECT_EQ(redirect_target_shown(), "1") << "after the restart";

    // One more digit fits: no notice, and the value stays.
    press({"2", "ENTER"});
    ASSERT_TRUE(shows("Call Forwarding"));
    std::this_thread::sleep_for(1s);
    const display_grid after = screen_of(relay->from_application());
    EXPECT_EQ(after.lines[0].find("not saved"), std::string::npos) << after.lines[0];
    EXPECT_EQ(test_support::stored_setting(lid.board(), "redirect_number"), "12");
    press({"CANCEL"});
    restart();
    past_start_screen();
    EXPECT_EQ(redirect_target_shown(), "12") << "after the restart";
}

// With the settings memory full, a wrong password at the menu's reset
// prompt: the typed password is never sent to lid, and behind the menu the
// phone does not go on storing and being refused. In the ten seconds after
// ENTER lid logs at most one refusal naming the login, and neither program
// uses as much as a tenth of those seconds of CPU (each uses well under a
// tenth of a second; a loop of refusals took seconds in each, more than
// two even on a machine loaded by other tests).
TEST_F(RefusedSettings, AWrongPasswordAtTheResetPromptWithTheMemoryFullEndsAtOnce) {
    start(true);
    fill_to_the_last_bytes("line5.htm", "user_realname5");
    fill_to_the_end("line5.htm");
    if (HasFatalFailure() || HasFailure()) return;
    past_start_screen();

    press({"FUNCTION"});
    ASSERT_TRUE(shows("Call Forwarding"));
    press({"RIGHT", "RIGHT"});
    ASSERT_TRUE(shows("Configuration"));
    press({"F1"});
    ASSERT_TRUE(shows("Admin Mode Pwd"));
    press({"4", "7", "1", "1"});
    std::this_thread::sleep_for(500ms);

    const pid_t application = process_in_group(lid.process(), "vant710");
    ASSERT_GT(application, 0);
    const size_t logged_before = calls_logged("admin_mode_login");
    const size_t sent_before = relay->from_application().size();
    const auto lid_cpu = cpu_time_of(lid.process());
    const auto application_cpu = cpu_time_of(application);
    press({"ENTER"});
    ASSERT_TRUE(shows("Configuration")) << "the menu again";
    std::this_thread::sleep_for(10s);
    const auto lid_used = cpu_time_of(lid.process()) - lid_cpu;
    const auto application_used = cpu_time_of(application) - application_cpu;
    const size_t refusals = calls_logged("admin_mode_login") - logged_before;

    EXPECT_LE(refusals, 1u) << "lid refused the login again and again";
    size_t stores = 0;
    const std::vector<lpcp_message> sent = relay->from_application();
    for (size_t i = sent_before; i < sent.size(); i++) {
        if (!sent[i].is_request("SETTINGS STORE") || sent[i].header("Name") != "admin_mode_login") continue;
        stores++;
        EXPECT_EQ(sent[i].body.find("4711"), std::string::npos) << "the password typed was sent to be kept";
    }
    EXPECT_LE(stores, 1u);
    EXPECT_LT(lid_used.count(), 1000) << "ms of lid's CPU in the 10 s after ENTER";
    EXPECT_LT(application_used.count(), 1000) << "ms of vant710's CPU in the 10 s after ENTER";
}

}  // namespace
