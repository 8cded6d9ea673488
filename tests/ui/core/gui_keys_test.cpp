// Key entry: the long "#", hook and loudspeaker keys, soft keys; the
// identity of new actions and the speed-dial entries.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

class GuiKeys : public test_support::gui_fixture {};

// Lifting the handset creates a call in state 6 and opens the dial screen. Laying it down removes
// that call and leaves audio_path at 2.
TEST_F(GuiKeys, HookWordsChangeTheStateBeforeTheScreenSeesThem) {
    to_idle();
    key("OFFHOOK");
    EXPECT_EQ(gui().off_hook, 1);
    EXPECT_EQ(gui().audio_path, 2);
    EXPECT_EQ(gui().mode, mode_dial);
    // Asserted, because the next two lines read front(), which an empty list does not have.
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().state, 6);
    EXPECT_EQ(gui().calls.front().call_id, 2);
    key("ONHOOK");
    EXPECT_EQ(gui().off_hook, 0);
    EXPECT_EQ(gui().audio_path, 2);
    EXPECT_EQ(gui().mode, mode_idle);
    EXPECT_TRUE(gui().calls.empty());
}

TEST_F(GuiKeys, SpeakerTogglesOnlyWhenPressed) {
    to_idle();
    gui().set_mode(mode_settings);
    // Read first, so the test holds for either default; comparing with !before later also requires
    // handsfree to be 0 or 1.
    const int before = gui().handsfree;
    key("SPEAKER", 0);
    EXPECT_EQ(gui().handsfree, before);
    key("SPEAKER", 1);
    EXPECT_EQ(gui().handsfree, !before);
}

TEST_F(GuiKeys, LongHashBecomesADot) {
    to_idle();
    key("1");
    ASSERT_EQ(gui().mode, mode_dial);
    key("#");
    key("#", 0);  // released in time: no dot
    // 600 ms is past the 500 ms limit, so a timer that survived the release would show up here as
    // a dot.
    test_support::advance_timers(600);
    EXPECT_EQ(text(gui().edit_text), "1#");
    key("#");
    test_support::advance_timers(499);
    EXPECT_EQ(text(gui().edit_text), "1##");
    test_support::advance_timers(1);
    // "F_BACK" takes the "#" back, then "." is typed.
    EXPECT_EQ(text(gui().edit_text), "1#.");
}

TEST_F(GuiKeys, SoftKeysBecomeTheirFunctionNames) {
    to_idle();
    EXPECT_EQ(gui().softkey3, 21);
    key("F3");
    EXPECT_EQ(gui().mode, mode_lists);  // "F_CALL_LIST"
    EXPECT_EQ(gui().lists_list, 0);
}

// A valid outgoing identity wins and turns from one-based to zero-based: "3" gives 2. A filled but
// unusable one ("9", "x") gives 0 and does not fall back to the active line; only an empty one
// does, so "5" gives 4.
TEST_F(GuiKeys, CurrentLine) {
    struct row {
        const char* outgoing;
        const char* active;
        int expected;
    } rows[] = {{"3", "1", 2}, {"9", "1", 0}, {"x", "5", 0}, {"", "5", 4}, {"", "", 0}, {"7", "1", 6}};
    for (const row& r : rows) {
        set(setting_id::outgoing_identity, r.outgoing);
        set(setting_id::active_line, r.active);
        EXPECT_EQ(gui().current_line(), r.expected) << r.outgoing << " " << r.active;
    }
}

// One digit selects its own entry, "#" 10 and "*" 11, and a two-digit number n selects n + 2, so
// "12" reads entry 14. "30" would point to 32 and stays as typed.
TEST_F(GuiKeys, SpeedDial) {
    for (int i = 0; i <= 32; i++)
        settings().set_indexed(setting_id::speed, i, str("sip:") + str(i, 0) + str("@pbx"), true);
    // An entry of blanks counts as unset, so "7" comes back unchanged.
    settings().set_indexed(setting_id::speed, 7, str(" \t"), true);
    struct row {
        const char* key;
        const char* expected;
    } rows[] = {{"5", "sip:5@pbx"},   {"#", "sip:10@pbx"}, {"*", "sip:11@pbx"}, {"12", "sip:14@pbx"},
                {"29", "sip:31@pbx"}, {"30", "30"},        {"1234", "1234"},    {"7", "7"},
                {"x", "x"}};
    for (const row& r : rows) {
        str k(r.key);
        gui().speed_dial(k);
        EXPECT_EQ(text(k), r.expected) << r.key;
    }
}

TEST_F(GuiKeys, PresenceWithoutTimeoutStaysClosed) {
    set(setting_id::presence_timeout, "0");
    to_idle();
    gui().set_mode(mode_menu);
    EXPECT_EQ(text(gui().presence_state), "closed");
    set(setting_id::presence_timeout, "15");
    gui().set_mode(mode_idle);
    EXPECT_EQ(text(gui().presence_state), "open");
    // The setting is in minutes: 15 * 60000 ms.
    test_support::advance_timers(15 * 60000);
    EXPECT_EQ(text(gui().presence_state), "closed");
}

}  // namespace
