// The SIP stack's reports about messages, shared lines, idle texts, watched
// dialogs and challenges, and the password entry a challenge opens.
#include <string>

#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

class GuiLineEvents : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
    }
    // An event as the SIP stack reports it.
    void event(const char* word, const std::string& a1 = "", const std::string& a2 = "", const std::string& a3 = "",
               const std::string& a4 = "", const std::string& a5 = "") {
        auto s = [](const std::string& t) { return str(t.data(), static_cast<int>(t.size())); };
        gui().on_stack_command(str(word), s(a1), s(a2), s(a3), s(a4), s(a5));
        sent();
    }
};

TEST_F(GuiLineEvents, MessageSummaries) {
    struct row {
        const char* account;  // a2
        const char* body;
        int records;
        int mwi_new;
        int new_count;  // of the first record
    } rows[] = {
        {"sip:100@pbx.test", "Messages-Waiting: yes\r\nMessage-Account: sip:100@pbx.test\r\n", 1, 1, 1},
        // The same account again: no new message as far as the flag goes.
        {"sip:100@pbx.test", "Messages-Waiting: yes\r\n", 1, 1, 1},
        // Another spelling of the record; no account in the body files it under a2.
        {"sip:200@pbx.test", "Message-Waiting: yes\r\n", 2, 1, 1},
        // Capitals are neither yes nor no: the account's record goes.
        {"sip:200@pbx.test", "Messages-Waiting: YES\r\n", 1, 0, 1},
        {"sip:100@pbx.test", "Messages-Waiting: no\r\n\r\nVoice-Message: 0/0\r\n", 0, 0, -1},
    };
    for (const row& r : rows) {
        gui().mwi_new = 1;
        event("MWI", "0", r.account, r.body);
        EXPECT_EQ(gui().mwi.size(), r.records) << r.body;
        if (r.records == 1 || r.records == 2) {
            EXPECT_EQ(gui().mwi.front().new_count, r.new_count) << r.body;
        }
        if (r.mwi_new >= 0 && r.records) {
            EXPECT_EQ(gui().mwi_new, r.mwi_new) << r.body;
        }
        // The message lamp blinks while a message waits.
        EXPECT_EQ(gui().led_state[0], r.records ? 4 : 0) << r.body;
    }
    // A full list takes no more accounts.
    for (int i = 0; i < gui_object::list_limit; i++) event("SMS", "0", "x", "me", "sip:" + std::to_string(i) + "@a", "hi");
    EXPECT_EQ(gui().mwi.size(), gui_object::list_limit);
    event("MWI", "0", "sip:300@pbx.test", "Messages-Waiting: yes\r\n");
    EXPECT_EQ(gui().mwi.size(), gui_object::list_limit);
}

TEST_F(GuiLineEvents, SharedLinesIdleTextsAndOtherWords) {
    event("SCA", "*", "alerting");
    for (int slot = 0; slot < gui_object::led_count; slot++) EXPECT_EQ(gui().led_state[slot], 3);
    event("SCA", "0", "held");
    EXPECT_EQ(gui().led_state[1], 4);
    event("SCA", "9", "active");  // no such lamp
    event("SCA", "99999999999999", "active");
    event("SCA", "x", "active");
    EXPECT_EQ(gui().led_state[1], 4);

    event("DESKTOP", "2", "image/bmp", "base64", "aGVsbG8=");
    EXPECT_EQ(text(gui().lines[2].desktop), "hello");
    EXPECT_EQ(text(gui().lines[2].desktop_type), "image/bmp");
    event("DESKTOP", "2", "text/plain", "", "CLEAR");
    EXPECT_TRUE(gui().lines[2].desktop.is_empty());
    EXPECT_TRUE(gui().lines[2].desktop_type.is_empty());
    event("DESKTOP", "7", "text/plain", "", "Hello");

    event("DIALOG", "STATE", "2", "ringing");
    EXPECT_EQ(gui().fkey_dialog_state[2], 1);
    event("DIALOG", "STATE", "2", "talking");
    EXPECT_EQ(gui().fkey_dialog_state[2], 2);
    event("DIALOG", "STATE", "5", "ringing");
    event("DIALOG", "STATE", "2", "terminated");
    EXPECT_EQ(gui().fkey_dialog_state[2], 0);

    settings().set(setting_id::callpickup_dialoginfo, str("on"), true);
    event("PICKUP", "1", "alice@pbx", "bob@pbx", "d1");
    EXPECT_EQ(text(gui().pickup_from), "alice@pbx");
    event("PICKUP", "1", "ab", "bob@pbx", "d1");
    EXPECT_TRUE(gui().pickup_from.is_empty());

}

TEST_F(GuiLineEvents, ChallengeAsksForTheMaskedPasswordAndStoresIt) {
    settings().set_indexed(setting_id::user_pass, 1, str("old"), true);
    sent();
    event("CHALLENGE", "0", "pbx.test", "alice");
    ASSERT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(gui().edit_kind, 8);
    const std::string title = text(gui().edit_title);
    EXPECT_NE(title.find("(pbx.test)"), std::string::npos) << title;
    // Typed in the small-letter mode, the password never shows in clear.
    set_log_level(9);
    gui().input_mode = 1;
    for (const char* k : {"7", "7", "7"}) key(k);  // r
    test_support::advance_timers(1100);
    key("2");  // a
    std::string shown;
    for (const std::string& r : requests())
        if (r.rfind("DISPLAY ASCII", 0) == 0) shown += r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(shown.find('r'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('a', shown.find("**")), std::string::npos) << shown;
    EXPECT_NE(shown.find("**"), std::string::npos) << shown;
    key("ENTER");
    EXPECT_EQ(text(settings().get_indexed(setting_id::user_pass, 1)), "ra");
    EXPECT_TRUE(gui().edit_text.is_empty());
    EXPECT_TRUE(settings().get(setting_id::auth_tmp_pass).is_empty());
    // Neither the log nor the settings dump nor the daemon's flash saw it.
    EXPECT_EQ(test_support::log_lines_with("ra\n"), 0);
    EXPECT_EQ(test_support::log_lines_with("gui_object::key: 7"), 0);
    EXPECT_EQ(test_support::log_lines_with("gui_object::key: 2"), 0);
    EXPECT_EQ(test_support::log_lines_with("gui_object::key: * pressed"), 4);
    EXPECT_EQ(text(settings().dump()).find(": ra"), std::string::npos);
    // The daemon keeps the empty temporary value it had: only the
    // identity's password is stored.
    int stores = 0;
    for (const std::string& r : requests()) {
        EXPECT_EQ(r.find("Name: auth_tmp_pass\r\n"), std::string::npos) << r;
        if (r.find("Name: user_pass1\r\n") != std::string::npos) stores++;
    }
    EXPECT_EQ(stores, 1);
    EXPECT_NE(gui().mode, mode_edit);

    // With the setting off, or on another screen, nothing is asked.
    settings().set(setting_id::challenge_response, str("off"), true);
    event("CHALLENGE", "0", "pbx.test", "alice");
    EXPECT_NE(gui().mode, mode_edit);
}

}  // namespace
