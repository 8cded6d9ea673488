// The idle screen: title (date, status, " NR", idle text, missed calls),
// clock, soft keys and alarm.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

// Checks the idle screen by its text: each display test stops the clock at a chosen second,
// redraws and compares the two 24-character lines. The phone, its settings and its call list are
// shared within a test, so later checks build on what earlier ones left set. Key presses are
// judged by the mode, edit text and call records they leave behind.
class GuiIdle : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        // Needs the phone already started by the base SetUp, as it fills in settings and runs the
        // timers past the start screen.
        to_idle();
    }

    // The two lines at the given UTC time (the phone's zone is UTC).
    std::pair<std::string, std::string> at(int64_t utc) {
        // The clock is set before the draw, which takes its time from it; requests sent meanwhile
        // are dropped.
        clock_stop(utc, 0);
        gui().draw();
        sent();
        return {text(gui().shown_line1), text(gui().shown_line2)};
    }

    // Lines count from 0 here but from 1 in the settings: the title test registers 0 and sees the
    // user name stored under index 1.
    void register_line(int i) { gui().on_registration(str("REGISTRAR"), str("CONFIRMED"), str(i, 0), str("sip:a@b"), str()); }
};

constexpr int64_t july_31_0905_07 = 1785488707;  // 31 July 2026 09:05:07 UTC (odd second)

// The colon shows on even seconds only: 09:05:07 gives "09 05", one second later "09:05". In
// 12-hour form hour 0 reads 12 AM, and the clock stays flush right.
TEST_F(GuiIdle, DateAndClockForms) {
    struct row {
        const char* us;
        const char* h24;
        int64_t utc;
        const char* line1;
    } rows[] = {
        {"on", "on", july_31_0905_07, "7/31 NR            09 05"},
        {"on", "on", july_31_0905_07 + 1, "7/31 NR            09:05"},
        {"off", "on", july_31_0905_07 + 1, "31.7. NR           09:05"},
        {"on", "off", july_31_0905_07 + 1, "7/31 NR           9:05AM"},
        {"on", "off", 1785457800, "7/31 NR          12:30AM"},  // 00:30:00
        {"on", "off", 1785502800, "7/31 NR           1:00PM"},  // 13:00:00
        {"on", "on", 86400 * 365, "--/-- NR           00:00"},  // clock not set
    };
    for (const row& r : rows) {
        set(setting_id::date_us_format, r.us);
        set(setting_id::time_24_format, r.h24);
        EXPECT_EQ(at(r.utc).first, r.line1);
    }
}

TEST_F(GuiIdle, TitleShowsStatusOrIdleText) {
    set(setting_id::time_24_format, "on");
    EXPECT_EQ(at(july_31_0905_07 + 1).second, "   DND   PhoneBk CallLog");
    register_line(0);
    // Registered, no status, no idle text: the user name.
    settings().set_indexed(setting_id::user_name, 1, str("alice"), true);
    EXPECT_EQ(at(july_31_0905_07 + 1).first, "7/31 (alice)       09:05");
    settings().set_indexed(setting_id::user_idle_text, 1, str("Reception desk"), true);
    // The idle text replaces the user name and is cut to eight characters.
    EXPECT_EQ(at(july_31_0905_07 + 1).first, "7/31 (Receptio)    09:05");
    // Statuses, by priority.
    set(setting_id::redirect_event, "all");
    // Nothing is cleared between these steps, so each new status must outrank the one before:
    // forwarding, then DND, then missed calls, which also push out the date.
    EXPECT_EQ(at(july_31_0905_07 + 1).first, "7/31 CFwd          09:05");
    gui().dnd = 1;
    EXPECT_EQ(at(july_31_0905_07 + 1).first, "7/31 DND           09:05");
    gui().missed_count = 3;
    EXPECT_EQ(at(july_31_0905_07 + 1).first, "Missed: 3          09:05");
    key("9");  // any key clears the count
    EXPECT_EQ(gui().missed_count, 0);
}

TEST_F(GuiIdle, DndSoftKeyFollowsNoDnd) {
    set(setting_id::no_dnd, "on");
    EXPECT_EQ(at(july_31_0905_07).second, "         PhoneBk CallLog");
    EXPECT_EQ(gui().softkey1, 0);
    key("F_DND");
    EXPECT_EQ(gui().mode, mode_idle);
    gui().dnd = 1;
    // With DND already on, the soft key returns despite no_dnd.
    EXPECT_EQ(at(july_31_0905_07).second, "   DND   PhoneBk CallLog");
    key("F1");
    EXPECT_EQ(gui().mode, mode_dnd_question);
}

TEST_F(GuiIdle, AlarmMatchesWithoutTheLeadingBlank) {
    set(setting_id::time_24_format, "on");
    set(setting_id::alarm, "09:05");
    // On this odd second the clock shows no colon, yet "09:05" still matches.
    const auto lines = at(july_31_0905_07);
    EXPECT_EQ(lines.second, "          Alarm         ");
    EXPECT_EQ(gui().softkey2, 69);
    // The minute after: the normal soft keys again.
    EXPECT_EQ(at(july_31_0905_07 + 60).second, "   DND   PhoneBk CallLog");
}

TEST_F(GuiIdle, DialKeyStartsADialledNumber) {
    set(setting_id::edit_alpha_mode, "abc");
    key("5");
    EXPECT_EQ(gui().mode, mode_dial);
    EXPECT_EQ(text(gui().edit_text), "j");
    EXPECT_EQ(gui().cursor, 1);
    ASSERT_EQ(gui().calls.size(), 1);
    EXPECT_EQ(gui().calls.front().state, 6);
}

TEST_F(GuiIdle, CallRecordSearches) {
    const int states[] = {1, 3, 1, 5};
    for (int i = 0; i < 4; i++) {
        gui_call c;
        c.state = states[i];
        c.call_id = 10 + i;
        c.line = i;
        gui().calls.push_back(c);
    }
    EXPECT_EQ(gui().find_call(1)->call_id, 10);
    EXPECT_EQ(gui().find_last_call(1)->call_id, 12);
    // List order decides, not argument order: state 3 (id 11) comes before state 5 (id 13).
    EXPECT_EQ(gui().find_call2(5, 3)->call_id, 11);
    EXPECT_EQ(gui().find_call3(7, 8, 5)->call_id, 13);
    EXPECT_TRUE(gui().find_call(0) == gui().calls.end());
    EXPECT_EQ(gui().find_call_by_id(12)->line, 2);
    EXPECT_EQ(gui().count_calls(1), 2);
    // A new call on line 2 ends the call there first.
    gui().new_call(50, 2, str(), str());
    EXPECT_TRUE(gui().find_call_by_id(12) == gui().calls.end());
    // Still four: id 12 went and id 50 was added at the end.
    EXPECT_EQ(gui().calls.size(), 4);
    EXPECT_EQ(gui().calls.last()->call_id, 50);
    EXPECT_EQ(gui().calls.last()->state, 6);
}

}  // namespace
