// The SIP call events: which new calls ring, and what the actions on calls
// send to the stack.
#include "ui/core/gui_calls_fixture.h"

namespace {

using test_support::text;

class GuiEvents : public test_support::gui_calls_fixture {};

TEST_F(GuiEvents, AdmissionOfARing) {
    struct row {
        const char* name;
        std::vector<std::pair<int, const char*>> settings;
        const char* book_type;  // the caller's phone-book entry, "" none
        bool dnd;
        bool connected;  // a call is up on the connected screen
        std::vector<std::string> commands;
        screen_mode mode;
    } rows[] = {
        {"rings", {}, "", false, false, {"OFFHOOK [7]", "ACKS [7] [7]"}, mode_incoming},
        {"deny list", {}, "deny", false, false, {"DENY [7]"}, mode_idle},
        {"deny list before a redirection",
         {{setting_id::redirect_event, "busy"}, {setting_id::redirect_busy_number, "600"}}, "deny", false, false,
         {"REDIRECT [7] [<sip:600@pbx.example.com:5070;user=phone>] [user-busy]"}, mode_idle},
        {"do not disturb", {}, "", true, false, {"REJECT [7] [480 Temporarily Unavailable]"}, mode_idle},
        {"do not disturb lets a VIP ring", {}, "vip", true, false, {"OFFHOOK [7]", "ACKS [7] [7]"}, mode_incoming},
        {"forwarding always",
         {{setting_id::redirect_event, "all"}, {setting_id::redirect_number, "555"}},
         "", false, false, {"REDIRECT [7] [<sip:555@pbx.example.com:5070;user=phone>] [unconditional]"}, mode_idle},
        {"forwarding at once by time",
         {{setting_id::redirect_event, "time"}, {setting_id::redirect_time, "0"}, {setting_id::redirect_number, "5"}},
         "", false, false, {"REDIRECT [7] [<sip:5@pbx.example.com:5070;user=phone>] [unconditional]"}, mode_idle},
        {"forwarding later by time",
         {{setting_id::redirect_event, "time"}, {setting_id::redirect_time, "15"}},
         "", false, false, {"OFFHOOK [7]", "ACKS [7] [7]"}, mode_incoming},
        {"busy without call waiting", {{setting_id::call_waiting, "off"}}, "", false, true, {"DENY [7]"},
         mode_connected},
        {"busy forwarding",
         {{setting_id::call_waiting, "off"},
          {setting_id::redirect_event, "busy"},
          {setting_id::redirect_busy_number, "777"}},
         "", false, true, {"REDIRECT [7] [<sip:777@pbx.example.com:5070;user=phone>] [user-busy]"}, mode_connected},
        {"call waiting", {{setting_id::call_waiting, "on"}}, "", false, true, {"OFFHOOK [7]", "ACKS [7] [7]"},
         mode_connected},
        {"auto answer", {{setting_id::auto_connect, "on"}}, "", false, false,
         {"OFFHOOK [7]", "ACKS [7] [7]", "ACCEPT [7]"}, mode_connected},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gui().calls.clear();
        gui().tbook_records.clear();
        gui().dnd = r.dnd;
        gui().set_mode(mode_idle);
        for (const auto& s : r.settings) set(s.first, s.second);
        if (*r.book_type) add_book_entry("Bob", "bob@example.org", r.book_type);
        if (r.connected) {
            add_call(3, 0);
            gui().set_mode(mode_connected);
        }
        sent();
        commands();
        ring("7");
        EXPECT_EQ(commands(), r.commands);
        EXPECT_EQ(gui().mode, r.mode);
        const bool made = r.commands.size() > 1;
        EXPECT_EQ(gui().find_call_by_id(7) != gui().calls.end(), made);
        for (const auto& s : r.settings) set(s.first, "");
        set(setting_id::call_waiting, "on");
    }
}

TEST_F(GuiEvents, NoAnswerRedirectsOnceThenEndsTheCall) {
    set(setting_id::redirect_event, "time");
    set(setting_id::redirect_time, "15");
    set(setting_id::redirect_number, "555");
    ring("7");
    commands();
    test_support::advance_timers(14999);
    EXPECT_TRUE(commands().empty());
    test_support::advance_timers(1);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "REDIRECT [7] [<sip:555@pbx.example.com:5070;user=phone>] [no-answer]", "ONHOOK [7]"}));
    EXPECT_TRUE(gui().calls.empty());
    EXPECT_EQ(gui().missed_count, 1);
    EXPECT_EQ(text(gui().missed_records.front().remote), "\"Bob\" <sip:bob@example.org>");
}

TEST_F(GuiEvents, TheNoAnswerTimeIsTheSettingInWholeSeconds) {
    // Leading zeros do not count; a time longer than a timer holds waits
    // the longest it holds; anything but digits arms no timer.
    const struct {
        const char* seconds;
        int ms;  // -1: no timer
    } rows[] = {{"15", 15000},           {"000015", 15000}, {"2147483", 2147483000}, {"3000000", 2147483000},
                {"99999999999", 2147483000}, {"15s", -1},      {"", -1}};
    set(setting_id::redirect_event, "time");
    for (const auto& r : rows) {
        gui().calls.clear();
        gui().set_mode(mode_idle);
        set(setting_id::redirect_time, r.seconds);
        ring("7");
        const auto call = gui().find_call_by_id(7);
        ASSERT_TRUE(call != gui().calls.end()) << r.seconds;
        EXPECT_EQ(call->timer.armed() ? call->timer.remaining_ms() : -1, r.ms) << r.seconds;
    }
}

TEST_F(GuiEvents, RefusedIntrusionLeavesNoRecord) {
    add_call(3, 1);  // a call on hold
    gui().set_mode(mode_held);
    commands();
    event("INTRUDE", "9", "<sip:boss@example.org>", "", "<sip:alice@pbx.example.com>");
    EXPECT_EQ(commands(), (std::vector<std::string>{"DENY [9]"}));
    EXPECT_TRUE(gui().find_call_by_id(9) == gui().calls.end());
    EXPECT_EQ(gui().calls.size(), 1);
    // On an idle phone it is answered at once.
    gui().calls.clear();
    gui().set_mode(mode_idle);
    commands();
    event("INTRUDE", "9", "<sip:boss@example.org>", "", "<sip:alice@pbx.example.com>");
    EXPECT_EQ(commands(), (std::vector<std::string>{"OFFHOOK [9]", "ACKS [9] [9]", "ACCEPT [9]"}));
    EXPECT_EQ(gui().mode, mode_connected);
}

TEST_F(GuiEvents, HangupByState) {
    struct row {
        int state;
        std::vector<std::string> commands;
    } rows[] = {
        {0, {"CLOSE [4]", "ONHOOK [4]"}},  {1, {"CLOSE [4]", "ONHOOK [4]"}},  {2, {"CLOSE [4]", "ONHOOK [4]"}},
        {3, {"DENY [4]", "ONHOOK [4]"}},   {4, {"ONHOOK [4]"}},               {5, {"ONHOOK [4]"}},
        {6, {"ONHOOK [4]"}},               {7, {"CANCEL [4]", "ONHOOK [4]"}}, {8, {"CANCEL [4]", "ONHOOK [4]"}},
    };
    for (const row& r : rows) {
        gui().calls.clear();
        add_call(4, r.state).hold_requested = 1;
        gui().hangup(gui().calls.begin());
        EXPECT_EQ(commands(), r.commands) << r.state;
        EXPECT_EQ(gui().calls.size(), 1);  // hangup alone keeps the record
        EXPECT_EQ(gui().calls.front().hold_requested, r.state > 2);
    }
    // A blind transfer: REFER, then only ONHOOK, the call already closed.
    gui().calls.clear();
    add_call(4, 0);
    gui().refer_and_hangup(gui().calls.begin(), str("201"));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"REFER [4] [<sip:201@pbx.example.com:5070;user=phone>]", "ONHOOK [4]"}));
    EXPECT_EQ(gui().hangup_pending, 1);
}

TEST_F(GuiEvents, HoldResumeAndConference) {
    add_call(4, 2);  // held by the remote side
    settings().set_indexed(setting_id::user_moh, 1, str("sip:music@example.org"), true);
    gui().hold(gui().calls.begin());
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [4] [sip:music@example.org]"}));
    EXPECT_EQ(gui().calls.front().hold_requested, 1);
    // A conference while the HOLD is outstanding does nothing.
    gui().conference_call(gui().calls.begin());
    EXPECT_TRUE(commands().empty());
    event("CONTINUED", "4");
    EXPECT_EQ(gui().hold_pending, 0);
    gui().conference = 1;
    gui().conference_call(gui().calls.begin());
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [4] [conference]"}));
}

TEST_F(GuiEvents, PickupMarksOnlyTheFiveKeys) {
    for (int i = 0; i < 5; i++) gui().fkey_dialog_state[i] = 1;
    const char* indexes[] = {"5", "-1", "99999999999", "x", "2"};
    for (const char* index : indexes) gui().mark_pickup(str(index));
    EXPECT_EQ(gui().fkey_dialog_state[2], 0);
    EXPECT_EQ(gui().fkey_dialog_state[0] + gui().fkey_dialog_state[1] + gui().fkey_dialog_state[3] +
                  gui().fkey_dialog_state[4],
              4);
    EXPECT_EQ(gui().fkey_lamp_pending, 1);
    test_support::advance_timers(5000);
    EXPECT_EQ(gui().fkey_lamp_pending, 0);
}

TEST_F(GuiEvents, CallEventsMoveTheRecord) {
    add_call(4, 7);
    event("FREE", "4", "REMOTE", "http://example.org/icon.png");
    EXPECT_EQ(gui().calls.front().state, 8);
    EXPECT_EQ(gui().calls.front().local_tone, 0);
    event("BUSY", "4", "", "busy");
    EXPECT_EQ(gui().calls.front().state, 4);
    EXPECT_EQ(text(gui().calls.front().status), "Busy");
    EXPECT_EQ(gui().mode, mode_closed);
    // An event for a call id that names no record changes only the lamps.
    event("CONNECTED", "77");
    EXPECT_EQ(gui().calls.front().state, 4);
    // A ringing call that closes is a missed call.
    add_call(5, 3);
    event("CLOSED", "5");
    EXPECT_EQ(gui().missed_count, 1);
    // A key map: the soft keys of slot 2 (name F2), F4 skipped.
    gui().calls.clear();
    add_call(6, 0);
    event("KEYMAP", "6",
          "<key_mapping><key name=\"F2\" type=\"image\" encoding=\"base64\" map=\"x2\">SG9sZA==</key>"
          "<key name=\"F4\" type=\"image\" encoding=\"base64\" map=\"x4\">QQ==</key></key_mapping>");
    EXPECT_EQ(text(gui().calls.front().keymap_labels[1]), "Hold");
    EXPECT_EQ(gui().remote_softkeys[1], 97);
    EXPECT_EQ(gui().remote_softkeys[0], 10);
    EXPECT_EQ(text(gui().remote_softkey_urls[1]), "x2");
}

// Calls that ring and are cancelled while the menu stays on the display:
// each one is a missed call, but the records of the closed calls do not
// pile up behind the menu. Leaving it shows the last one on the closed
// screen for its usual time.
TEST_F(GuiEvents, ClosedCallsDoNotPileUpBehindAScreenThatStays) {
    key("MENU");
    ASSERT_EQ(gui().mode, mode_menu);
    commands();
    int ended = 0;
    for (int i = 1; i <= 50; i++) {
        const std::string id = std::to_string(100 + i);
        ring(id.c_str());
        event("CLOSED", id.c_str());
        ASSERT_LE(gui().calls.size(), 2) << i;
        for (const std::string& c : commands()) ended += c.rfind("ONHOOK [", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(gui().mode, mode_menu);
    // The older closed calls were ended towards the stack as the closed
    // screen ends them; the last one waits for that screen.
    EXPECT_EQ(ended, 49);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().call_id, 150);
    EXPECT_EQ(gui().calls.front().state, 5);
    EXPECT_EQ(gui().missed_count, 50);
    ASSERT_EQ(gui().missed_records.size(), 1);
    EXPECT_EQ(gui().missed_records.front().count, 50);

    key("CANCEL");
    EXPECT_EQ(gui().mode, mode_closed);
    test_support::advance_timers(4999);
    EXPECT_EQ(gui().calls.size(), 1);
    test_support::advance_timers(1);
    EXPECT_TRUE(gui().calls.empty());
    EXPECT_EQ(gui().mode, mode_idle);
    EXPECT_EQ(gui().missed_count, 50);
}

// The call control asks to answer a ringing call after some seconds
// (Call-Info answer-after): the call is answered at that time if it still
// rings. A time longer than a timer holds waits the longest it holds.
TEST_F(GuiEvents, AnswerAfterAnswersTheRingingCallAtItsTime) {
    set(setting_id::broadsoft_call_control, "on");
    const struct {
        const char* seconds;
        int ms;
    } longest[] = {{"2147483", 2147483000}, {"99999999", 2147483000}};
    for (const auto& r : longest) {
        event("CALL-INFO", "-7", r.seconds);
        ring("-7");
        ASSERT_TRUE(gui().auto_answer_timer.armed()) << r.seconds;
        EXPECT_EQ(gui().auto_answer_timer.remaining_ms(), r.ms) << r.seconds;
        gui().reject_incoming();
        EXPECT_FALSE(gui().auto_answer_timer.armed()) << r.seconds;
    }
    gui().hangup_all();
    gui().set_mode(mode_idle);
    commands();
    event("CALL-INFO", "-1", "5");
    ring("-1");
    EXPECT_EQ(gui().mode, mode_incoming);
    test_support::advance_timers(4999);
    EXPECT_EQ(gui().find_call_by_id(-1)->state, 3);
    test_support::advance_timers(1);
    EXPECT_EQ(gui().find_call_by_id(-1)->state, 0);
    EXPECT_EQ(gui().mode, mode_connected);
    bool accepted = false;
    for (const std::string& c : commands()) accepted = accepted || c == "ACCEPT [-1]";
    EXPECT_TRUE(accepted);
}

// A call with an answer-after time is cancelled by its caller and its record
// leaves the list; the next call to ring takes the freed element of that
// record. It rings on: the call control never asked to answer it.
TEST_F(GuiEvents, AnswerAfterOfACallThatEndedAnswersNoOtherCall) {
    set(setting_id::broadsoft_call_control, "on");
    const struct {
        const char* name;
        bool behind_menu;  // else beside a connected call
    } rows[] = {{"behind the menu", true}, {"beside a connected call", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gui().hangup_all();
        gui().set_mode(mode_idle);
        if (r.behind_menu) {
            key("MENU");
            ASSERT_EQ(gui().mode, mode_menu);
        } else {
            add_call(-9, 0);
            gui().set_mode(mode_connected);
        }
        commands();
        event("CALL-INFO", "-1", "5");
        ring("-1");
        const gui_call* first = &*gui().find_call_by_id(-1);
        ASSERT_EQ(first->state, 3);
        event("CLOSED", "-1");
        if (r.behind_menu) {
            // The next closed call ends the older closed ones.
            ring("-2");
            event("CLOSED", "-2");
        }
        ASSERT_TRUE(gui().find_call_by_id(-1) == gui().calls.end());
        ring("-3");
        const auto second = gui().find_call_by_id(-3);
        ASSERT_TRUE(second != gui().calls.end());
        ASSERT_EQ(&*second, first);  // the record took the ended call's element
        commands();
        test_support::advance_timers(6000);
        EXPECT_EQ(second->state, 3);
        for (const std::string& c : commands()) EXPECT_NE(c, "ACCEPT [-3]");
        EXPECT_EQ(gui().mode, r.behind_menu ? mode_menu : mode_connected);
    }
}

TEST_F(GuiEvents, StartCallFromOutside) {
    add_call(3, 0);
    gui().set_mode(mode_connected);
    commands();
    event("START_CALL", "40", "<sip:x@example.org>", "", "<sip:alice@pbx.example.com>", "201");
    EXPECT_EQ(commands(), (std::vector<std::string>{"START_CALL_RESULT [40] [486 Busy]"}));
    gui().calls.clear();
    gui().set_mode(mode_idle);
    commands();
    const int before = gui().next_call_id;
    event("START_CALL", "40", "<sip:x@example.org>", "", "<sip:alice@pbx.example.com>", "201");
    // The call has an id of its own; the request's record (40) hears of
    // its progress. The dial screen asks the proxy for completions of the
    // number.
    const std::string id = std::to_string(before + 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"OFFHOOK [" + id + "]", "START_CALL_RESULT [40] [202 Accepted]",
                                                    "PROXY-CONFIG [0]"}));
    EXPECT_EQ(gui().mode, mode_dial);
    EXPECT_EQ(text(gui().edit_text), "201");
    key("ENTER");
    bool dialled = false;
    for (const std::string& c : commands()) dialled = dialled || c.rfind("DIAL [" + id + "]", 0) == 0;
    EXPECT_TRUE(dialled);
    event("STATE", id.c_str(), "SIP/2.0 180 Ringing");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TRANSFER_RESPONSE [40] [SIP/2.0 180 Ringing\r\n] "
                                                    "[active;expires=60]"}));
    // The final answer ends the request's record, not the call.
    event("STATE", id.c_str(), "SIP/2.0 200 OK");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TRANSFER_RESPONSE [40] [SIP/2.0 200 OK\r\n] "
                                                    "[terminated;reason=noresource]",
                                                    "CLOSE [40]"}));
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.begin()->call_id, before + 1);
}

// However the call ends, the request's record hears one final report, the
// one that ends its subscription, and is closed once: the target's answer
// or refusal as it came; the user's hang-up while it rings, or before the
// number went out, as 487; a target the dial completion refuses, at once,
// as 400. Nothing more follows when the user clears the screen of a call
// already reported.
TEST_F(GuiEvents, ACallStartedFromOutsideEndsTheRequestWithOneFinalReport) {
    const std::string terminated = "] [terminated;reason=noresource]";
    const struct {
        const char* name;
        std::vector<const char*> states;  // the call's STATE events before the user's key
        bool placed;                       // ENTER went before
        std::string final_report;
        const char* number = "201";        // what the request asks to call
    } rows[] = {
        {"answered", {"SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}, true, "SIP/2.0 200 OK"},
        {"refused", {"SIP/2.0 180 Ringing", "SIP/2.0 486 Busy Here"}, true, "SIP/2.0 486 Busy Here"},
        {"hung up while it rings", {"SIP/2.0 180 Ringing"}, true, "SIP/2.0 487 Request Terminated"},
        {"hung up before any answer", {}, true, "SIP/2.0 487 Request Terminated"},
        {"never placed", {}, false, "SIP/2.0 487 Request Terminated"},
        {"refused by the completion", {}, true, "SIP/2.0 400 Bad Request", "sip:a%0Ab@example.org"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gui().calls.clear();
        gui().set_mode(mode_idle);
        const std::string id = std::to_string(gui().next_call_id + 1);
        event("START_CALL", "40", "<sip:x@example.org>", "", "<sip:alice@pbx.example.com>", r.number);
        ASSERT_EQ(gui().mode, mode_dial);
        if (r.placed) key("ENTER");
        for (const char* state : r.states) event("STATE", id.c_str(), state);
        key("CANCEL");
        // Whatever else comes after: the answer of the ended INVITE.
        event("STATE", id.c_str(), "SIP/2.0 487 Request Terminated");
        std::vector<std::string> finals;
        int closes = 0;
        for (const std::string& c : commands()) {
            if (c.rfind("TRANSFER_RESPONSE [40] ", 0) == 0 && c.find(terminated) != std::string::npos)
                finals.push_back(c);
            closes += c == "CLOSE [40]";
        }
        EXPECT_EQ(finals, std::vector<std::string>{"TRANSFER_RESPONSE [40] [" + r.final_report + "\r\n" + terminated});
        EXPECT_EQ(closes, 1);
    }
}

}  // namespace
