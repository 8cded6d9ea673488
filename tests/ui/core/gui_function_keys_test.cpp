// Function keys: the lamp of each key type, the message lamp, the press
// lock, presses that place, deflect, answer and record calls, and the
// busy-lamp subscriptions.
#include <string>

#include "ui/core/gui_fixture.h"

namespace {

using test_support::log_lines_with;
using test_support::text;

class GuiFunctionKeys : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        set_log_level(9);  // the commands to the SIP stack are read from the log
    }
    void fkey(int index, const char* value) {
        settings().set_indexed(setting_id::fkey, index, str(value), true);
        sent();
        log_buffer_clear();  // the ring keeps only the latest lines
    }
    gui_call& add_call(int id, int line, int state, const char* remote = "<sip:carol@pbx.test>") {
        gui_call c;
        c.call_id = id;
        c.line = line;
        c.state = state;
        c.remote = str(remote);
        c.local_uri = str("<sip:me@pbx.test>");
        return *gui().calls.push_back(c);
    }
};

TEST_F(GuiFunctionKeys, LampOfEachTypeAndTheMessageLamp) {
    struct row {
        const char* setting;
        int watched;     // dialog state of the watched party
        int call_state;  // of the key's call; -1 none
        int lamp;
        bool ringing;    // the message lamp blinks as for a ringing call
    } rows[] = {
        {"line", 0, -1, 0, false},        {"line", 0, 0, 1, false},          {"line", 0, 1, 4, false},
        {"line", 0, 3, 3, true},          {"line", 0, 4, 0, false},          {"line", 0, 5, 0, false},
        {"line", 0, 7, 1, false},         {"line", 0, 8, 1, false},          {"dest bob", 1, -1, 4, true},
        {"dest bob", 2, -1, 1, false},    {"dest bob", 1, 0, 4, true},       {"dest bob", 0, 1, 4, false},
        {"mult 200", 2, -1, 4, false},    {"mult 200", 1, -1, 0, false},     {"mult 200", 1, 3, 3, true},
        {"orbit 700", 1, -1, 4, false},   {"orbit 700", 2, 0, 4, false},     {"orbit 700", 0, 0, 0, false},
        {"dtmf 123", 2, 0, 0, false},     {"icom bob", 1, 0, 0, false},      {"recorder 555", 2, 0, 0, false},
        {"speed 1", 0, 0, 0, false},
    };
    for (const row& r : rows) {
        gui().calls.clear();
        fkey(2, r.setting);
        gui().fkey_dialog_state[2] = r.watched;
        if (r.call_state >= 0) add_call(7, 2, r.call_state);
        gui().update_fkey_leds(0);
        const std::string where = std::string(r.setting) + " " + std::to_string(r.watched) + " " +
                                  std::to_string(r.call_state);
        EXPECT_EQ(gui().led_state[3], r.lamp) << where;
        // Key 4 is a plain line key without a call: the message lamp blinks
        // fast for a ringing phone, and is off without messages.
        EXPECT_EQ(gui().led_state[0], r.ringing ? 3 : 0) << where;
    }
    // The message lamp takes key 4's blinking while the phone rings.
    gui().calls.clear();
    fkey(2, "line");
    gui().fkey_dialog_state[2] = 0;
    fkey(4, "dest bob");
    gui().fkey_dialog_state[4] = 1;
    gui().update_fkey_leds(0);
    EXPECT_EQ(gui().led_state[0], 4);
    // Without a ringing call, waiting messages blink slowly.
    gui().fkey_dialog_state[4] = 0;
    gui().mwi.push_back(mwi_record{});
    gui().update_fkey_leds(0);
    EXPECT_EQ(gui().led_state[0], 4);
    gui().mwi.clear();
    gui().update_fkey_leds(0);
    EXPECT_EQ(gui().led_state[0], 0);
    // All off at start-up.
    gui().update_fkey_leds(1);
    for (int slot = 0; slot < gui_object::led_count; slot++) EXPECT_EQ(gui().led_state[slot], 0);
}

TEST_F(GuiFunctionKeys, LineKeyDialsAndASecondPressEnds) {
    fkey(0, "line");
    EXPECT_EQ(gui().fkey_pressed(str("P1")), 1);
    EXPECT_EQ(gui().mode, mode_dial);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().line, 0);
    EXPECT_EQ(gui().calls.front().state, 6);
    EXPECT_EQ(gui().fkey_pressed(str("P1")), 1);
    EXPECT_TRUE(gui().calls.empty());
}

TEST_F(GuiFunctionKeys, MultAndOrbitPressesAreLockedForFiveSeconds) {
    fkey(1, "mult 200");
    EXPECT_EQ(gui().fkey_pressed(str("P6")), 1);
    gui().hangup_all();
    gui().set_mode(mode_idle);
    EXPECT_EQ(gui().fkey_pressed(str("P6")), 0);
    test_support::advance_timers(5000);
    EXPECT_EQ(gui().fkey_pressed(str("P6")), 1);
}

TEST_F(GuiFunctionKeys, DestKeyOnARingingCallDeflectsOrAnswers) {
    fkey(0, "dest <sip:bob@pbx.test>");
    fkey(1, "dest carol");
    add_call(21, -1, 3, "\"Carol\" <sip:carol@pbx.test>");
    gui().set_mode(mode_incoming);
    log_buffer_clear();
    // Another party: the call goes there and counts as missed.
    EXPECT_EQ(gui().fkey_pressed(str("P1")), 1);
    EXPECT_TRUE(gui().calls.empty());
    EXPECT_EQ(gui().missed_count, 1);
    EXPECT_EQ(gui().missed_records.size(), 1);
    EXPECT_EQ(log_lines_with("sip::command: REDIRECT 21"), 1);
    // The caller's own key answers.
    add_call(22, -1, 3, "\"Carol\" <sip:carol@pbx.test>");
    gui().set_mode(mode_incoming);
    EXPECT_EQ(gui().fkey_pressed(str("P6")), 1);
    EXPECT_EQ(log_lines_with("sip::command: ACCEPT 22"), 1);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().state, 0);
    EXPECT_EQ(gui().received_records.size(), 1);
}

TEST_F(GuiFunctionKeys, DestKeyPicksUpWhenTheWatchedPhoneRings) {
    // The identity's domain completes "bob" into a target the stack takes.
    for (auto& line : gui().lines) line.uri = str("sip:me@pbx.test");
    fkey(3, "dest bob");
    gui().fkey_dialog_state[3] = 1;
    EXPECT_EQ(gui().fkey_pressed(str("P4")), 1);
    EXPECT_EQ(log_lines_with("sip::command: PICKUP"), 1);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().line, 3);
    EXPECT_EQ(gui().fkey_dialog_state[3], 0);
    // Without a ringing party the key calls bob.
    gui().calls.clear();
    gui().set_mode(mode_idle);
    EXPECT_EQ(gui().fkey_pressed(str("P4")), 1);
    EXPECT_EQ(log_lines_with("sip::command: DIAL"), 1);
    EXPECT_EQ(gui().mode, mode_calling) << test_support::log_text();
}

TEST_F(GuiFunctionKeys, OrbitParksOrRetrieves) {
    fkey(2, "orbit 700");
    add_call(30, -1, 0);
    log_buffer_clear();
    EXPECT_EQ(gui().fkey_pressed(str("P3")), 1);
    EXPECT_EQ(log_lines_with("sip::command: REFER 30"), 1);
    // An occupied orbit: the connected call ends and the parked one is taken.
    test_support::advance_timers(5000);
    gui().fkey_dialog_state[2] = 2;
    EXPECT_EQ(gui().fkey_pressed(str("P3")), 1);
    EXPECT_EQ(log_lines_with("sip::command: CLOSE 30"), 1);
    EXPECT_EQ(log_lines_with("sip::command: PICKUP"), 1);
}

// An orbit or mult press while a transfer or pick-up settles ends at once
// and leaves no dialling record on the key's line (nor an OFFHOOK).
TEST_F(GuiFunctionKeys, OrbitAndMultPressesWhileATransferSettlesLeaveNoCall) {
    struct row {
        const char* setting;
        int gui_object::*pending;
    } rows[] = {{"orbit 700", &gui_object::hangup_pending}, {"orbit 700", &gui_object::fkey_lamp_pending},
                {"mult 200", &gui_object::hangup_pending}, {"mult 200", &gui_object::fkey_lamp_pending}};
    for (const row& r : rows) {
        gui().calls.clear();
        fkey(2, r.setting);
        add_call(40, -1, 0);
        gui().*r.pending = 1;
        gui().fkey_timer_armed = 0;
        log_buffer_clear();
        EXPECT_EQ(gui().fkey_pressed(str("P3")), 1) << r.setting;
        EXPECT_EQ(gui().calls.size(), 1) << r.setting;
        EXPECT_EQ(log_lines_with("sip::command: OFFHOOK"), 0) << r.setting;
        EXPECT_EQ(log_lines_with("sip::command: REFER"), 0) << r.setting;
        gui().*r.pending = 0;
        test_support::advance_timers(5000);
    }
}

TEST_F(GuiFunctionKeys, RecorderKeyStartsAndStopsTheRecording) {
    fkey(4, "recorder 555");
    EXPECT_EQ(gui().fkey_pressed(str("P5")), 1);
    EXPECT_EQ(log_lines_with("sip::command: DIAL"), 1);
    EXPECT_EQ(log_lines_with("sip::command: INFO"), 1);
    EXPECT_EQ(gui().fkey_pressed(str("P5")), 1);
    EXPECT_EQ(log_lines_with("sip::command: INFO"), 2);
    EXPECT_TRUE(gui().calls.empty());
}

// A dtmf key sends one INFO per tone of its value into the connected call
// (other characters are left out); with no call connected it opens the
// dial screen on its line as a line key does.
TEST_F(GuiFunctionKeys, DtmfKeySendsItsTonesIntoTheConnectedCall) {
    struct row {
        const char* setting;
        int infos;
    } rows[] = {{"dtmf 1x2#", 3}, {"dtmf *0AbD", 5}, {"dtmf", 0}, {"dtmf ,;!", 0}};
    for (const row& r : rows) {
        gui().calls.clear();
        fkey(3, r.setting);
        add_call(31, -1, 0);
        gui().set_mode(mode_connected);
        log_buffer_clear();
        EXPECT_EQ(gui().fkey_pressed(str("P4")), 1) << r.setting;
        EXPECT_EQ(log_lines_with("sip::command: INFO 31"), r.infos) << r.setting;
        EXPECT_EQ(gui().calls.size(), 1) << r.setting;
        EXPECT_EQ(gui().mode, mode_connected) << r.setting;
    }
    gui().calls.clear();
    gui().set_mode(mode_idle);
    log_buffer_clear();
    EXPECT_EQ(gui().fkey_pressed(str("P4")), 1);
    EXPECT_EQ(log_lines_with("sip::command: INFO"), 0);
    EXPECT_EQ(gui().mode, mode_dial);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().line, 3);
}

TEST_F(GuiFunctionKeys, SubscriptionsFollowTheSetting) {
    struct row {
        const char* setting;
        int subscribe, unsubscribe;
    } rows[] = {
        {"dest bob", 1, 0},   {"icom bob", 0, 0},   {"line", 0, 1},      {"orbit 700", 1, 0},
        {"mult 200", 1, 0},   {"dest", 0, 1},       {"dtmf 12", 0, 1},   {"recorder 5", 0, 1},
    };
    for (const row& r : rows) {
        const int sub = log_lines_with("sip::command: DIALOG SUBSCRIBE");
        const int unsub = log_lines_with("sip::command: DIALOG UNSUBSCRIBE");
        settings().set_indexed(setting_id::fkey, 1, str(r.setting), true);
        EXPECT_EQ(log_lines_with("sip::command: DIALOG SUBSCRIBE") - sub, r.subscribe) << r.setting;
        EXPECT_EQ(log_lines_with("sip::command: DIALOG UNSUBSCRIBE") - unsub, r.unsubscribe) << r.setting;
    }
}

}  // namespace
