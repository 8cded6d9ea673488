// The screens of calls driven by keys: incoming, connected, transfer, held,
// closed and call completion; the web's remote keys and the display bitmap.
#include "ui/core/display_bitmap.h"
#include "ui/core/gui_calls_fixture.h"

namespace {

using test_support::text;

class GuiCallScreens : public test_support::gui_calls_fixture {
protected:
    // An outgoing call to 201 answered by the far end: id 2, mode 10.
    void connected_call() {
        keys({"2", "0", "1", "ENTER"});
        event("CONNECTED", "2");
        ASSERT_EQ(gui().mode, mode_connected);
        commands();
    }
};

TEST_F(GuiCallScreens, IncomingCallShowsTheCallerAndIsAnsweredByEnter) {
    struct row {
        const char* method;
        const char* caller;
        const char* shown;
    } rows[] = {
        {"display_name", "\"Bob\" <sip:bob@example.org>", "Bob"},
        {"display_number", "\"Bob\" <sip:201@pbx.example.com>", "201"},
        {"display_number", "\"Bob\" <sip:bob@example.org>", "bob@example.org"},
        {"display_name_number", "\"Bob\" <sip:201@pbx.example.com>", "Bob 201"},
        {"display_name_number", "<sip:+493@example.org;user=phone>", "+493"},
        {"display_name", "\"4711\" <sip:4711@example.org>", "Eve"},
        {"display_name", "<sip:carol@example.org>", "<sip:carol@example.org>"},
        // The book holds +4930: a caller 030 is found without "+" and "0".
        {"display_name", "<sip:030@example.org>", "Ann"},
        {"display_name_number", "<sip:030@pbx.example.com>", "Ann 030"},
        // A lone "0" is no part of every number.
        {"display_name", "<sip:0@example.org>", "<sip:0@example.org>"},
    };
    add_book_entry("Eve", "4711@example.org", "");
    add_book_entry("Ann", "+4930", "");
    int id = 10;
    for (const row& r : rows) {
        set(setting_id::display_method, r.method);
        gui().calls.clear();
        gui().set_mode(mode_idle);
        const std::string i = std::to_string(id++);
        ring(i.c_str(), r.caller);
        ASSERT_EQ(gui().mode, mode_incoming) << r.caller;
        EXPECT_EQ(line1(), r.shown) << r.method << " " << r.caller;
    }
    EXPECT_EQ(line2(), "                  Deny");
    // The ringer chosen for this call is not the next call's.
    gui().alert_info_host = str("ringers.example.org");
    gui().ringer_url_host = str("ringers.example.org");
    commands();
    key("ENTER");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ACCEPT [19]"}));
    EXPECT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(text(gui().alert_info_host), "");
    EXPECT_EQ(text(gui().ringer_url_host), "");
    EXPECT_EQ(gui().received_records.size(), 1);
}

TEST_F(GuiCallScreens, RingingEndsAfterTheRingingTime) {
    set(setting_id::ringing_time, "20");
    ring("7");
    commands();
    test_support::advance_timers(19999);
    EXPECT_EQ(gui().mode, mode_incoming);
    test_support::advance_timers(1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"DENY [7]", "ONHOOK [7]"}));
    EXPECT_EQ(gui().mode, mode_idle);
    EXPECT_EQ(gui().missed_count, 1);
}

TEST_F(GuiCallScreens, SecondCallWaitsWithBeepsAndCancelRejectsIt) {
    connected_call();
    ring("9");
    EXPECT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(line2(), "Bob");
    EXPECT_EQ(gui().synth_kind, 9);
    commands();
    key("CANCEL");
    EXPECT_EQ(commands(), (std::vector<std::string>{"DENY [9]", "ONHOOK [9]"}));
    EXPECT_EQ(gui().mode, mode_connected);
}

TEST_F(GuiCallScreens, ConnectedSoftKeysMuteAndHeldByTheRemote) {
    connected_call();
    EXPECT_EQ(line2(), "  Xfer    Mute   Cancel");
    key("F2");
    EXPECT_EQ(gui().mic_muted, 1);
    EXPECT_EQ(line2(), "  Xfer   Unmute  Cancel");
    // The next output carries the muted microphone.
    EXPECT_NE(sent().find("MIC GAIN LPCP/1.1\r\nValue: 0\r\n"), std::string::npos);
    event("HOLD", "2");
    test_support::advance_timers(1000);  // the next tick shows it
    EXPECT_EQ(line1().substr(0, 9), "Held by: ");
    EXPECT_EQ(line2().substr(0, 9), "         ");  // no "Xfer" while held
}

TEST_F(GuiCallScreens, HoldAndResume) {
    connected_call();
    key("RECALL");
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [2]"}));
    event("CONTINUED", "2");
    EXPECT_EQ(gui().mode, mode_held);
    EXPECT_EQ(line1(), "Calls on Hold: 1");
    EXPECT_EQ(line2(), "201");
    key("ENTER");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [2]"}));
    EXPECT_EQ(gui().mode, mode_connected);
}

TEST_F(GuiCallScreens, TransferToATypedTarget) {
    connected_call();
    key("F1");
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [2]"}));
    EXPECT_EQ(gui().mode, mode_transfer);
    keys({"4", "5", "6", "ENTER"});
    EXPECT_EQ(commands(), (std::vector<std::string>{"REFER [2] [<sip:456@pbx.example.com:5070;user=phone>]"}));
    EXPECT_EQ(gui().mode, mode_held);
}

// "F_BACK" takes back a whole character, however many bytes it has, on the
// transfer screen as on the dial screen.
TEST_F(GuiCallScreens, BackRemovesWholeCharacters) {
    for (const screen_mode screen : {mode_transfer, mode_dial}) {
        SCOPED_TRACE(screen == mode_transfer ? "transfer" : "dial");
        if (screen == mode_transfer) {
            connected_call();
            key("F1");
        } else {
            gui().calls.clear();
            gui().set_mode(mode_idle);
            key("4");
        }
        ASSERT_EQ(gui().mode, screen);
        gui().edit_text = str("a\xC3\xA9\xE2\x82\xAC");  // a, e acute, euro sign
        gui().dial_text = gui().edit_text;
        gui().cursor = gui().edit_text.length();
        key("F_BACK");
        EXPECT_EQ(text(gui().edit_text), "a\xC3\xA9");
        EXPECT_EQ(gui().cursor, 3);
        key("F_BACK");
        EXPECT_EQ(text(gui().edit_text), "a");
        EXPECT_EQ(text(gui().dial_text), "a");
        EXPECT_EQ(gui().cursor, 1);
    }
}

TEST_F(GuiCallScreens, AttendedTransferOfTheHeldCall) {
    connected_call();
    key("RECALL");
    event("CONTINUED", "2");
    key("3");  // a second call from the held screen
    keys({"0", "2", "ENTER"});
    event("CONNECTED", "3");
    ASSERT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(line2(), "  Xfer    Mute   Cnf.On");
    commands();
    key("F1");
    EXPECT_EQ(gui().mode, mode_transfer);
    EXPECT_EQ(line1(), "Number: 201");
    key("F1");
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [3]", "TRANSFER [2] [3]"}));
}

// The call being transferred ends while its target is typed: the far end
// hangs up, an earlier REFER of it was taken, or it fails. The transfer
// screen gives way to the closed screen (then the idle one), as a call that
// ends elsewhere does; an event that leaves the call up leaves the screen.
TEST_F(GuiCallScreens, TheTransferScreenFollowsTheEndOfItsCall) {
    const struct {
        const char* event;
        const char* a2;
        screen_mode after;
        const char* shown;
        int ends_after_ms;  // the idle screen comes then (0: not looked at)
    } rows[] = {
        {"CLOSED", "", mode_closed, "Closed: 201", 5000},
        {"TACCEPTED", "", mode_closed, "Closed: 201", 5000},
        {"UNREACH", "Not Found", mode_closed, "Not Found: 201", 0},
        {"CONTINUED", "", mode_transfer, "\x05" "45", 0},
        {"HOLD", "", mode_transfer, "\x05" "45", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.event);
        gui().calls.clear();
        gui().set_mode(mode_idle);
        keys({"2", "0", "1", "ENTER"});
        const std::string id = std::to_string(gui().next_call_id);
        event("CONNECTED", id.c_str());
        key("F1");
        keys({"4", "5"});
        ASSERT_EQ(gui().mode, mode_transfer);
        event(r.event, id.c_str(), r.a2);
        EXPECT_EQ(gui().mode, r.after);
        EXPECT_EQ(line1().substr(0, std::string(r.shown).size()), r.shown);
        if (r.ends_after_ms == 0) continue;
        test_support::advance_timers(r.ends_after_ms);
        EXPECT_EQ(gui().mode, mode_idle);
        EXPECT_TRUE(gui().calls.empty());
    }
}

// The far end refuses the REFER (or it goes unanswered): the transfer did
// not happen and the call stands. The call the transfer key held is taken
// back and shown, for a blind transfer as for an attended one; a call the
// user holds stays held.
TEST_F(GuiCallScreens, ARefusedTransferTakesTheCallBack) {
    connected_call();
    key("F1");
    keys({"4", "5", "6", "ENTER"});
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [2]", "REFER [2] [<sip:456@pbx.example.com:5070;user=phone>]"}));
    EXPECT_EQ(gui().mode, mode_held);
    event("TREFUSED", "2", "SIP/2.0 403 Forbidden");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [2]"}));
    EXPECT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(line2(), "  Xfer    Mute   Cancel");
    // Taken back once.
    event("TREFUSED", "2", "SIP/2.0 408 Request Timeout");
    EXPECT_TRUE(commands().empty());

    // Attended: the held call is referred to the consultation call, which
    // the transfer key held.
    key("RECALL");
    event("CONTINUED", "2");
    keys({"3", "0", "2", "ENTER"});
    event("CONNECTED", "3");
    EXPECT_EQ(commands().front(), "HOLD [2]");
    key("F1");
    key("F1");
    EXPECT_EQ(commands(), (std::vector<std::string>{"HOLD [3]", "TRANSFER [2] [3]"}));
    event("TREFUSED", "2", "SIP/2.0 501 Not Implemented");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [3]"}));
    EXPECT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(gui().find_call(1)->call_id, 2);
}

TEST_F(GuiCallScreens, LocalConference) {
    connected_call();
    key("RECALL");
    event("CONTINUED", "2");
    keys({"3", "0", "2", "ENTER"});
    event("CONNECTED", "3");
    commands();
    key("F3");
    EXPECT_EQ(gui().conference, 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [2] [conference]"}));
    EXPECT_EQ(line2(), "  Xfer    Mute   Cnf.Off");
}

TEST_F(GuiCallScreens, AudioPathRotation) {
    connected_call();
    set(setting_id::headset_device, "headset_rj");
    gui().audio_path = 2;
    gui().off_hook = 1;
    const int expected[] = {1, 0, 2, 1};
    for (int path : expected) {
        key("SPEAKER");
        EXPECT_EQ(gui().audio_path, path);
    }
}

TEST_F(GuiCallScreens, BusyShowsTheReasonWithTheBusyToneForThirtySeconds) {
    keys({"2", "0", "1", "ENTER"});
    event("BUSY", "2", "", "busy");
    EXPECT_EQ(gui().mode, mode_closed);
    EXPECT_EQ(line1(), "Busy: 201");
    EXPECT_EQ(gui().synth_kind, 7);
    commands();
    test_support::advance_timers(29999);
    EXPECT_EQ(gui().mode, mode_closed);
    test_support::advance_timers(1);
    EXPECT_EQ(gui().mode, mode_idle);
    EXPECT_EQ(commands(), (std::vector<std::string>{"ONHOOK [2]"}));
}

TEST_F(GuiCallScreens, CallCompletion) {
    set(setting_id::call_completion, "on");
    keys({"2", "0", "1", "ENTER"});
    const std::string callee = "<sip:201@pbx.example.com:5070;user=phone>";
    EXPECT_EQ(commands().back(), "DIALOG [SUBSCRIBE] [1001] [" + callee + "] [call-completion]");
    // The first notification offers completion on the outgoing screen.
    event("DIALOG", "", "1001", "confirmed");
    EXPECT_EQ(line2(), "           CC    Cancel");
    key("F2");
    EXPECT_EQ(gui().mode, mode_completion_wait);
    EXPECT_EQ(line1(), "Waiting: 201");
    event("DIALOG", "", "1001", "idle");
    EXPECT_EQ(line1(), "Dial: 201?");
    EXPECT_EQ(gui().synth_kind, 14);
    commands();
    key("ENTER");
    EXPECT_EQ(commands(), (std::vector<std::string>{"DIALOG [UNSUBSCRIBE] [1001] [" + callee + "] [call-completion]",
                                                    "OFFHOOK [3]", "DIAL [3] [" + callee + "]",
                                                    "DIALOG [SUBSCRIBE] [1002] [" + callee + "] [call-completion]"}));
    EXPECT_EQ(gui().mode, mode_calling);
}

TEST_F(GuiCallScreens, RemoteKeys) {
    gui().remote_key(str("DIAL"), str());
    EXPECT_TRUE(commands().empty());
    gui().remote_key(str("DIAL"), str("201"));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"OFFHOOK [2]", "DIAL [2] [<sip:201@pbx.example.com:5070;user=phone>]"}));
    EXPECT_EQ(gui().mode, mode_calling);
    gui().remote_key(str("HANGUP"), str());
    EXPECT_EQ(commands(), (std::vector<std::string>{}));  // a call still calling stays
    event("FREE", "2");
    gui().remote_key(str("HANGUP"), str());
    EXPECT_EQ(commands(), (std::vector<std::string>{"CANCEL [2]", "ONHOOK [2]"}));
    EXPECT_EQ(gui().mode, mode_idle);
    ring("9");
    commands();
    gui().remote_key(str("ACCEPT"), str());
    EXPECT_EQ(commands(), (std::vector<std::string>{"ACCEPT [9]"}));
    EXPECT_EQ(gui().mode, mode_connected);
}

// ---- display bitmap -------------------------------------------------------------

bool pixel(const str& bmp, int column, int row) {
    const int at = 62 + (18 - row) * 20 + column / 8;
    return !((static_cast<unsigned char>(bmp[at]) >> (7 - column % 8)) & 1);
}

TEST_F(GuiCallScreens, DisplayBitmap) {
    gui().shown_line1 = str();
    gui().shown_line2 = str();
    str bmp = display_bitmap(gui());
    ASSERT_EQ(bmp.length(), display_bitmap_size);
    const unsigned char header[] = {'B', 'M', 0xBA, 1, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, 40, 0, 0, 0, 145, 0, 0, 0, 19};
    for (size_t i = 0; i < sizeof header; i++) EXPECT_EQ(static_cast<unsigned char>(bmp[i]), header[i]) << i;
    for (int i = 62; i < bmp.length(); i++) ASSERT_EQ(static_cast<unsigned char>(bmp[i]), 0xFF) << i;

    // "AB": A in columns 1 to 5, B in 7 to 11, column 6 clear.
    gui().shown_line1 = str("AB");
    bmp = display_bitmap(gui());
    EXPECT_TRUE(pixel(bmp, 1, 2));   // A's left stroke
    EXPECT_FALSE(pixel(bmp, 1, 1));  // A's rounded top
    EXPECT_TRUE(pixel(bmp, 2, 1));
    for (int row = 0; row < 19; row++) EXPECT_FALSE(pixel(bmp, 6, row)) << row;
    EXPECT_TRUE(pixel(bmp, 7, 1));  // B's stem
    for (int column = 0; column < 145; column++) {
        EXPECT_FALSE(pixel(bmp, column, 0));
        EXPECT_FALSE(pixel(bmp, column, 9));
        EXPECT_FALSE(pixel(bmp, column, 18));
    }
    // Inverse video from byte 14 carries over into line 2.
    gui().shown_line1 = str("\x0e" "A");
    gui().shown_line2 = str(" ");
    bmp = display_bitmap(gui());
    EXPECT_FALSE(pixel(bmp, 1, 2));  // the letter is clear in its dark cell
    EXPECT_TRUE(pixel(bmp, 1, 1));
    for (int row = 10; row < 18; row++)
        for (int column = 1; column < 6; column++) EXPECT_TRUE(pixel(bmp, column, row));
    // 30 characters: still 442 bytes; nothing past column 159.
    gui().shown_line1 = str('\xff', 30);
    EXPECT_EQ(display_bitmap(gui()).length(), display_bitmap_size);
}

}  // namespace

namespace {

class GuiFollowingScreens : public test_support::gui_calls_fixture {};

TEST_F(GuiFollowingScreens, HeldCallsAreChosenWithTheArrowsAndWrap) {
    add_call(4, 1, "sip:ann@example.org");
    add_call(5, 1, "sip:bob@example.org");
    gui().set_mode(mode_held);
    EXPECT_EQ(line2(), "sip:bob@example.org");  // the last held call
    key("RIGHT");
    EXPECT_EQ(line2(), "sip:ann@example.org");
    key("RIGHT");  // off the head: from the last call again
    EXPECT_EQ(line2(), "sip:bob@example.org");
    key("LEFT");  // off the tail: from the first
    EXPECT_EQ(line2(), "sip:ann@example.org");
    // ENTER resumes the chosen call, unless a hold is still outstanding.
    gui().hold_pending = 1;
    commands();
    key("ENTER");
    EXPECT_TRUE(commands().empty());
    gui().hold_pending = 0;
    key("ENTER");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TALKAGAIN [4]"}));
    EXPECT_EQ(gui().mode, mode_connected);
}

TEST_F(GuiFollowingScreens, ClosedCallShowsItsChargeRightAligned) {
    add_call(4, 5, "201@pbx.example.com").billing = str("1.20");
    set(setting_id::display_method, "display_number");
    gui().set_mode(mode_closed);
    EXPECT_EQ(text(gui().shown_line1), "Closed: 201         1.20");
    // It lives 5 s, then the idle screen.
    test_support::advance_timers(5000);
    EXPECT_EQ(gui().mode, mode_idle);
    EXPECT_TRUE(gui().calls.empty());
}

TEST_F(GuiFollowingScreens, RingingTimeTable) {
    struct row {
        const char* setting;
        int ms;
    } rows[] = {{"0", 60000}, {"86400", 60000}, {"abc", 60000}, {"", 60000}, {"20", 20000}, {"86399", 86399000}};
    // Up to a day of the phone's clock: what the phone sends meanwhile (the
    // time client's lookups among it) is read hour by hour, as the daemon
    // does, so that the phone never waits on a full socket.
    const auto advance = [this](int64_t ms) {
        for (; ms > 3600000; ms -= 3600000) {
            test_support::advance_timers(3600000);
            sent();
        }
        test_support::advance_timers(ms);
    };
    int id = 20;
    for (const row& r : rows) {
        set(setting_id::ringing_time, r.setting);
        const std::string i = std::to_string(id++);
        ring(i.c_str());
        ASSERT_EQ(gui().mode, mode_incoming) << r.setting;
        advance(r.ms - 1);
        EXPECT_EQ(gui().mode, mode_incoming) << r.setting;
        test_support::advance_timers(1);
        EXPECT_EQ(gui().mode, mode_idle) << r.setting;
    }
}

TEST_F(GuiFollowingScreens, TransferEnterWithoutATargetJoinsTheHeldCall) {
    add_call(4, 1, "sip:ann@example.org");
    add_call(5, 0, "sip:bob@example.org");
    gui().set_mode(mode_transfer);
    EXPECT_EQ(line1(), "Number: sip:ann@example.");  // the address as it is, cut at 24
    EXPECT_EQ(line2(), "  Xfer           Cancel");
    commands();
    key("ENTER");
    EXPECT_EQ(commands(), (std::vector<std::string>{"TRANSFER [4] [5]"}));
    // Typing a number turns the screen into a blind transfer of the
    // connected call; with auto-dial "5" it goes after 5 s.
    set(setting_id::auto_dial, "5");
    gui().set_mode(mode_idle);
    gui().set_mode(mode_transfer);
    keys({"7", "0"});
    EXPECT_EQ(gui().transfer_typing, 1);
    commands();
    test_support::advance_timers(5000);
    EXPECT_EQ(commands(), (std::vector<std::string>{"REFER [5] [<sip:70@pbx.example.com:5070;user=phone>]"}));
    EXPECT_EQ(gui().mode, mode_held);
}

}  // namespace
