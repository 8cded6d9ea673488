// Placing calls: the completion of typed targets and the dial screen from
// the first digit to the DIAL command.
#include "ui/core/gui_calls_fixture.h"

namespace {

using test_support::text;

class GuiPlacing : public test_support::gui_calls_fixture {};

// The target is built from what was typed plus the identity's host and port. A numeric user gets
// user=phone unless a user parameter is already there, and it is placed before other parameters
// such as transport. An address already in angle brackets is kept as it is. An empty result means
// the input was refused, while empty input still gives "<sip:>".
TEST_F(GuiPlacing, CompletionRules) {
    struct row {
        const char* typed;
        const char* target;
    } rows[] = {
        // A word without "@" is the user on the identity's host and port.
        {"123", "<sip:123@pbx.example.com:5070;user=phone>"},
        {"alice", "<sip:alice@pbx.example.com:5070>"},
        // A dotted address stands alone; 5060 and 5061 are never written.
        {"192.168.1.20", "<sip:192.168.1.20>"},
        {"192.168.1.20:5061", "<sip:192.168.1.20>"},
        {"192.168.1.20:5080", "<sip:192.168.1.20:5080>"},
        {"tel:+4930123", "<tel:+4930123>"},
        {"bob@example.org", "<sip:bob@example.org>"},
        {"201@example.org", "<sip:201@example.org;user=phone>"},
        {"201@example.org;user=ip", "<sip:201@example.org;user=ip>"},
        {"sip:201@example.org:5070;transport=tcp", "<sip:201@example.org:5070;user=phone;transport=tcp>"},
        {"sip:gw.example.org:5070", "<sip:gw.example.org:5070>"},
        {"\"Bob Smith\" <sip:bob@example.org>", "\"Bob Smith\" <sip:bob@example.org>"},
        {"", "<sip:>"},
        // Bytes outside the URI set are escaped where they stand.
        {"sip:a%20b@example.org", "<sip:a%20b@example.org>"},
        {"bob@example.org?subject=hi there", "<sip:bob@example.org?subject=hi%20there>"},
        {"bob@example.org;x=a>b", "<sip:bob@example.org;x=a%3Eb>"},
        // Control characters are refused, typed or escaped.
        {"bob\r\nX-Evil: 1@example.org", ""},
        {"sip:%0d%0aX:1@example.org", ""},
        {"bob@example.org?Subject=a%0d%0ab", ""},
    };
    for (const row& r : rows) EXPECT_EQ(text(gui().complete_uri(str(r.typed))), r.target) << r.typed;

    set(setting_id::user_phone, "false");
    // With the setting off, a numeric user loses the parameter but keeps host and port.
    EXPECT_EQ(text(gui().complete_uri(str("123"))), "<sip:123@pbx.example.com:5070>");

    // A matching dial-plan rule wins over everything, its result as it is.
    gui().lines[0].dial_plan.push_back(str("!^0(.*)$!\\1@\\d!"));
    // The rule strips the leading 0 and keeps "123" as \1, while \d becomes the domain without its
    // port. No "sip:" is added, since the rule's result is not completed further.
    EXPECT_EQ(text(gui().complete_uri(str("0123"))), "<123@pbx.example.com>");
    // "9" does not start with 0, so the usual completion applies, still without user=phone.
    EXPECT_EQ(text(gui().complete_uri(str("9"))), "<sip:9@pbx.example.com:5070>");
}

// Follows one call from the lifted handset to the end. Each commands() check covers what was sent
// since the previous one.
TEST_F(GuiPlacing, HookOffDigitsEnterDials) {
    set(setting_id::guess_number, "false");
    key("OFFHOOK");
    ASSERT_EQ(gui().mode, mode_dial);
    EXPECT_EQ(commands(), (std::vector<std::string>{"OFFHOOK [2]"}));
    keys({"1", "2", "3"});
    // The typed digits with the cursor (inverse blank) behind them.
    EXPECT_EQ(line1(), "\x05" "123\x0e \x0f");
    EXPECT_EQ(line2(), "   1" "\x1a" "a     C<-    Clear");
    key("ENTER");
    EXPECT_EQ(gui().mode, mode_calling);
    EXPECT_EQ(commands(), (std::vector<std::string>{"DIAL [2] [<sip:123@pbx.example.com:5070;user=phone>]"}));
    EXPECT_EQ(line1(), ">123");
    // The list keeps what was typed, not the completed address.
    EXPECT_EQ(text(gui().dialed_records.front().remote), "123");
    // Ringing at the far end: ringback; answered: the connected screen.
    event("FREE", "2", "LOCAL");
    EXPECT_EQ(gui().calls.front().state, 8);
    event("CONNECTED", "2");
    EXPECT_EQ(gui().mode, mode_connected);
    EXPECT_EQ(line1(), "123                 0:00");
    // (Within the time the unanswered look-up of the target's domain takes.)
    test_support::advance_timers(35000);
    EXPECT_EQ(line1(), "123                 0:35") << test_support::log_text();
    commands();
    key("ONHOOK");
    // The call is closed before the hook is reported.
    EXPECT_EQ(commands(), (std::vector<std::string>{"CLOSE [2]", "ONHOOK [2]"}));
    EXPECT_EQ(gui().mode, mode_idle);
}

TEST_F(GuiPlacing, WaysToDial) {
    struct row {
        std::vector<const char*> keys;
        const char* target;
    } rows[] = {
        {{"1", "9", "2", "*", "1", "6", "8", "*", "0", "0", "1", "*", "0", "1", "0", "ENTER"}, "<sip:192.168.1.10>"},
        {{"0", "*", "1", "*", "2", "*", "3", "ENTER"}, "<sip:0*1*2*3@pbx.example.com:5070;user=phone>"},
        {{"4", "5", "F_BACK", "6", "ENTER"}, "<sip:46@pbx.example.com:5070;user=phone>"},
        {{"7", "CLEAR", "8", "SPEAKER"}, "<sip:8@pbx.example.com:5070;user=phone>"},
    };
    int id = 2;
    for (const row& r : rows) {
        keys(r.keys);
        const std::vector<std::string> c = commands();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back(), "DIAL [" + std::to_string(id) + "] [" + r.target + "]");
        // Ends the call so that the next row starts afresh. Call numbers are not reused, so the
        // expected id grows by one per row.
        key("CANCEL");
        commands();
        id++;
    }
}

// The trailing "d" of the rule dials as soon as the whole text matches, without ENTER. "11" is
// still too short for 11[02]; "110" fits.
TEST_F(GuiPlacing, DialPlanWithTheDialFlagDialsAtOnce) {
    gui().lines[0].dial_plan.push_back(str("!^(11[02])$!sip:\\1@\\d;user=phone!d"));
    keys({"1", "1"});
    EXPECT_EQ(gui().mode, mode_dial);
    key("0");
    EXPECT_EQ(gui().mode, mode_calling);
    EXPECT_EQ(commands().back(), "DIAL [2] [<sip:110@pbx.example.com;user=phone>]");
}

// Typed text may match anywhere in an entry: "12" is found in "ab12xyz" after two characters,
// hence the offset 2. Candidates come from the call lists and the phone book.
TEST_F(GuiPlacing, CompletionFromTheListsAndTheBook) {
    set(setting_id::guess_number, "true");
    gui().add_call_record(gui().dialed_records, str("ab12xyz"), str(), str());
    add_book_entry("Ann", "5512", "");
    keys({"1"});
    EXPECT_EQ(text(gui().dial_text), "1");  // one character never completes
    key("2");
    EXPECT_EQ(text(gui().dial_text), "ab12xyz");
    EXPECT_EQ(gui().completion_offset, 2);
    EXPECT_EQ(line1(), "\x05" "ab12xyz");
    // "#" in a letter mode steps to the next candidate, then wraps.
    key("F_URLL");
    key("#");
    EXPECT_EQ(text(gui().dial_text), "Ann <5512>");
    key("#");
    EXPECT_EQ(text(gui().dial_text), "ab12xyz");
    key("RIGHT");
    EXPECT_EQ(text(gui().edit_text), "ab12xyz");
    // One past the end of the matched "12" (2 + 2 = 4), not at the end of the seven characters.
    EXPECT_EQ(gui().cursor, 5);
}

// Without auto-dial, five seconds bring up only a hint. The auto_dial setting is in seconds, so 3
// dials at 3000 ms. The target goes out as call 3, because the cancelled attempt had already used
// number 2.
TEST_F(GuiPlacing, AutoDialAndTheOkHint) {
    key("5");
    test_support::advance_timers(5000);
    EXPECT_EQ(line1(), "\x05" "5 [Ok?]\x0e \x0f");
    key("CANCEL");
    set(setting_id::auto_dial, "3");
    commands();
    keys({"5", "5"});
    test_support::advance_timers(2999);
    EXPECT_EQ(gui().mode, mode_dial);
    test_support::advance_timers(1);
    EXPECT_EQ(gui().mode, mode_calling);
    EXPECT_EQ(commands().back(), "DIAL [3] [<sip:55@pbx.example.com:5070;user=phone>]");
}

// Without escaping, an "&" in the user name or typed text would start a new parameter, and a "#"
// would cut off the rest of the query. "a&b" therefore goes out as a%26b.
TEST_F(GuiPlacing, DirectoryLookUpEscapesWhatItInserts) {
    settings().set_indexed(setting_id::user_name, 1, str("a&b"), true);
    gui().lookup_url = str("http://dir.example.com");
    gui().edit_text = str("1 2&lookup=x#");
    gui().lookup_tag = str("t=1");
    EXPECT_EQ(text(gui().directory_url(str("guess"))),
              "http://dir.example.com/post.htm?action=COMPLETE&user=a%26b&domain=pbx.example.com&"
              "1%202%26lookup%3Dx%23&lookup=guess&max-hits=10&tag=t%3D1");
    // In the address look-up, only %23 stands where the guess look-up carries the whole typed
    // text.
    EXPECT_EQ(text(gui().directory_url(str("address"))),
              "http://dir.example.com/post.htm?action=COMPLETE&user=a%26b&domain=pbx.example.com&%23&"
              "lookup=address&max-hits=10&tag=t%3D1");
}

}  // namespace
