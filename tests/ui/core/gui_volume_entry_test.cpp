// The volume, contrast and ringer screens, the on/off questions and the
// text entry screen.
#include <string>
#include <vector>

#include "ui/core/gui_fixture.h"
#include "ui/screens/ringer_table.h"

namespace {

using test_support::text;

// The request must contain the blank line that ends its header; what follows it is returned
// unchanged.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Each test starts on the menu with the earlier requests discarded by sent(), so what values()
// returns comes from the test's own keys and mode changes. The two open helpers write the fields
// of the user interface first and enter the mode last.
class GuiScreens : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        gui().set_mode(mode_menu);
        sent();
    }
    // The values of the requests of one command sent since the last call.
    std::vector<std::string> values(const char* command) {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            // With position 0, rfind matches only at the very start, so a command's words further
            // inside a request do not count.
            if (r.rfind(command, 0) != 0) continue;
            const size_t at = r.find("Value: ");
            // Volume and contrast requests carry their number in a Value line. A tone program has
            // no such line and travels in the body, so the body is taken instead. The 7 is the
            // length of "Value: ".
            out.push_back(at == std::string::npos ? body_of(r) : r.substr(at + 7, r.find("\r\n", at) - at - 7));
        }
        return out;
    }
    // Line 2 as the display shows it, without the blanks at its end.
    std::string line2() {
        std::string shown = text(gui().shown_line2);
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        return shown;
    }
    // Item 6 works on the contrast, and any other item here on the speaker volume. The stored
    // value and the item must be set before the mode is entered, because entering places the
    // cursor from them: a stored 14 gives cursor 14.
    void open_volume(int item, const char* stored) {
        settings().set(item == 6 ? setting_id::contrast : setting_id::vol_speaker, str(stored), true);
        gui().volume_item = item;
        gui().return_mode = mode_menu;
        gui().set_mode(mode_volume);
    }
    // Starts with an empty text and the cursor at 0, so a test that needs a given text must set it
    // after this call. The input mode is left as it was; tests that depend on digits or letters
    // set it themselves.
    void open_entry(const char* setting, int kind, const char* title = "Title:") {
        gui().edit_title = str(title);
        gui().edit_setting = str(setting);
        gui().edit_kind = kind;
        gui().edit_return_mode = mode_menu;
        gui().edit_text = str();
        gui().cursor = 0;
        gui().set_mode(mode_edit);
        sent();
    }
};

// The volume bar has one cell per step and runs from 1 to 15. Each change is sent to the speaker
// at once, while the setting stays at 14 until ENTER.
TEST_F(GuiScreens, VolumeFollowsTheBarLiveAndCancelRestoresIt) {
    open_volume(2, "14");
    EXPECT_EQ(gui().cursor, 14);
    sent();
    key("RIGHT");
    EXPECT_EQ(values("SPEAKER VOLUME"), std::vector<std::string>{"15"});
    key("VOLUME_UP");
    EXPECT_EQ(gui().cursor, 15);
    EXPECT_EQ(line2(), "    " + std::string(15, '\xff'));
    // More presses than there are steps, to show that the bar stops at 1 and never reaches 0.
    for (int i = 0; i < 20; i++) key("LEFT");
    EXPECT_EQ(gui().cursor, 1);
    sent();
    key("F_RIGHT");
    EXPECT_EQ(line2(), "    \xff\xff" + std::string(13, '_'));
    sent();
    // Since 2 is what the speaker plays by now, the stored 14 has to be sent again; the setting
    // itself was never touched.
    key("CANCEL");
    EXPECT_EQ(values("SPEAKER VOLUME"), std::vector<std::string>{"14"});
    EXPECT_EQ(gui().mode, mode_menu);
    EXPECT_EQ(text(settings().get(setting_id::vol_speaker)), "14");
    // ENTER stores the value.
    open_volume(2, "14");
    key("LEFT");
    key("ENTER");
    EXPECT_EQ(text(settings().get(setting_id::vol_speaker)), "13");
}

// The cursor holds half the contrast, so 18 opens at 9 and 26 at 13, which are also its limits.
// Each step fills three of the 15 cells: 9 shows 3, and 13 shows (13 - 9) * 3 + 3 = 15.
TEST_F(GuiScreens, ContrastBarAndStore) {
    open_volume(6, "18");
    EXPECT_EQ(gui().cursor, 9);
    sent();
    key("LEFT");
    EXPECT_EQ(gui().cursor, 9);
    EXPECT_EQ(line2(), "    \xff\xff\xff" + std::string(12, '_'));
    // Three steps from 9 reach 12, which is sent and stored as 24.
    for (int i = 0; i < 3; i++) key("RIGHT");
    EXPECT_EQ(values("DISPLAY CONTRAST").back(), "24");
    key("ENTER");
    EXPECT_EQ(text(settings().get(setting_id::contrast)), "24");
    open_volume(6, "26");
    EXPECT_EQ(gui().cursor, 13);
    key("RIGHT");
    EXPECT_EQ(gui().cursor, 13);
    EXPECT_EQ(line2(), "    " + std::string(15, '\xff'));
    // Leaving without ENTER puts the stored contrast back.
    key("LEFT");
    sent();
    key("CANCEL");
    EXPECT_EQ(values("DISPLAY CONTRAST"), std::vector<std::string>{"26"});
}

// The choice counts from 0 while the names count from 1, so "Ringer3" opens at 2. Moving plays a
// melody without storing it.
TEST_F(GuiScreens, RingerScreenPreviewsEachMelody) {
    settings().set(setting_id::ring_sound, str("Ringer3"), true);
    gui().ringer_kind = 1;
    gui().set_mode(mode_ringer);
    EXPECT_EQ(gui().wizard_choice, 2);
    sent();
    // Three steps left from 2 go 1, 0 and then round to 7, the last melody; one step right from
    // there comes back to "Ringer 1".
    key("LEFT");
    key("LEFT");
    key("LEFT");
    EXPECT_EQ(gui().wizard_choice, 7);
    const std::vector<std::string> programs = values("SPEAKER SYNTH");
    ASSERT_FALSE(programs.empty());
    EXPECT_EQ(programs.back(), text(ringer_program(7)));
    key("RIGHT");
    EXPECT_EQ(line2(), "\x1b       Ringer 1       \x1a");
    // The setting still names Ringer3, so the default ringer must again be program 2, not the
    // melody heard last.
    key("CANCEL");
    EXPECT_EQ(text(gui().default_ringer), text(ringer_program(2)));
    gui().set_mode(mode_ringer);
    key("RIGHT");
    key("ENTER");
    EXPECT_EQ(text(settings().get(setting_id::ring_sound)), "Ringer4");
    EXPECT_EQ(gui().mode, mode_menu);
}

TEST_F(GuiScreens, CentredChoice) {
    struct row {
        const char* text;
        // Always 24 characters: an arrow, 22 for the name, an arrow. "Ringer 1" leaves 14 blanks,
        // 7 on each side; "abc" leaves 19, and the odd one goes to the left. A longer name is cut
        // at 22. Where a name starts with a hex digit, the literal is split after \x1b, or the
        // letters would be read as part of the escape.
        std::string line;
    } rows[] = {
        {"Ringer 1", "\x1b       Ringer 1       \x1a"},
        {"", "\x1b" + std::string(22, ' ') + "\x1a"},
        {"abcdefghijklmnopqrstuv", "\x1b" "abcdefghijklmnopqrstuv\x1a"},
        {"abcdefghijklmnopqrstuvwxyz", "\x1b" "abcdefghijklmnopqrstuv\x1a"},
        {"abc", "\x1b          abc         \x1a"},
    };
    for (const row& r : rows) EXPECT_EQ(text(gui_object::centered_choice(str(r.text))), r.line) << r.text;
}

// Call waiting has more values than on and off, so switching it off and on again must bring back
// "beep" and not a plain "on".
TEST_F(GuiScreens, OnOffQuestionsRememberCallWaiting) {
    gui().onoff_kind = 1;
    settings().set(setting_id::call_waiting, str("beep"), true);
    gui().set_mode(mode_call_waiting_question);
    key("F_OFF");
    EXPECT_EQ(text(settings().get(setting_id::call_waiting)), "off");
    EXPECT_EQ(gui().mode, mode_idle);
    gui().set_mode(mode_call_waiting_question);
    key("F_ON");
    EXPECT_EQ(text(settings().get(setting_id::call_waiting)), "beep");
    gui().onoff_kind = 0;
    gui().set_mode(mode_dnd_question);
    key("KEY_F_OK");
    EXPECT_EQ(gui().dnd, 1);
    EXPECT_EQ(text(settings().get(setting_id::dnd_mode)), "on");
}

TEST_F(GuiScreens, EntryKindsAndStoring) {
    // Redirect time: four digits at most, "#" and "*" ignored.
    open_entry("redirect_time", 1);
    // Only 1, 2, 3 and 4 get in: the signs are dropped, and the 5 finds the four places taken.
    for (const char* k : {"1", "#", "2", "*", "3", "4", "5"}) key(k);
    EXPECT_EQ(text(gui().edit_text), "1234");
    key("CLEAR");  // opened from the menu: empties
    EXPECT_TRUE(gui().edit_text.is_empty());
    key("9");
    key("ENTER");
    EXPECT_EQ(text(settings().get(setting_id::redirect_time)), "9");
    EXPECT_EQ(gui().mode, mode_menu);

    // An intercom key gets the parameter before the closing ">".
    settings().set_indexed(setting_id::fkey, 1, str("icom old"), true);
    open_entry("fkey1", 4);
    // Mode 0 enters digits; in mode 1 the key 2 would give the letter "a".
    gui().input_mode = 0;
    for (const char* k : {"2", "0", "0"}) key(k);
    key("ENTER");
    const std::string stored = text(settings().get_indexed(setting_id::fkey, 1));
    EXPECT_EQ(stored.substr(0, 5), "icom ");
    // The suffix is exactly 15 characters long. Only the two ends of the value are checked, not
    // the address between them.
    EXPECT_EQ(stored.substr(stored.size() - 15), ";intercom=true>") << stored;

    // VLAN: an empty id becomes 0.
    settings().set(setting_id::vlan_id, str(""), true);
    // Storing the priority also rebuilds the combined vlan setting as id, blank, priority. Without
    // the 0 for the empty id, the 5 would stand in the place of the id.
    open_entry("vlan_qos", 0);
    key("5");
    key("ENTER");
    EXPECT_EQ(text(settings().get(setting_id::vlan_id)), "0");
    EXPECT_EQ(text(settings().get(setting_id::vlan)), "0 5");

    // A read-only value takes no key.
    open_entry("", 10);
    // Set after open_entry(), which empties the text.
    gui().edit_text = str("1.2.3");
    key("4");
    key("F_BACK");
    EXPECT_EQ(text(gui().edit_text), "1.2.3");
}

TEST_F(GuiScreens, PasswordShowsTheLastLetterForASecond) {
    open_entry("http_pass", 8, "Password:");
    gui().input_mode = 1;
    // In letter mode these keys give a, d, g and j. Waiting 1100 ms after each takes it past its
    // second in the clear, so only the next letter can still be readable.
    for (const char* k : {"2", "3", "4", "5"}) {
        key(k);
        test_support::advance_timers(1100);
    }
    sent();
    key("6");  // m
    EXPECT_EQ(line2().substr(0, 5), "****m");
    test_support::advance_timers(1000);
    EXPECT_EQ(line2().substr(0, 5), "*****");
    // In the digit mode every character is masked at once.
    gui().input_mode = 0;
    key("7");
    EXPECT_EQ(line2().substr(0, 6), "******");
    key("ENTER");
    // The asterisks exist on the display only; the real characters are stored.
    EXPECT_EQ(text(settings().get(setting_id::http_pass)), "adgjm7");
}

TEST_F(GuiScreens, LongTextScrollsWithTheCursor) {
    // The 19 characters of the title fill columns 0 to 18 and stay in place, leaving the rest of
    // the line to the text.
    open_entry("", 0, "1234567890123456789");
    gui().edit_text = str("012345678901234567890123456789");
    gui().cursor = 30;
    // The text and cursor were changed by hand after the screen was opened, so it is drawn again
    // here.
    gui().draw_edit();
    ASSERT_GE(line2().size(), 21u);
    EXPECT_EQ(line2().substr(0, 19), "1234567890123456789");
    // Column 19 holds a mark instead of the text's first character, as the cursor stands at the
    // end of 30 characters, more than fit beside the title.
    EXPECT_EQ(line2()[19], '\x0e');
}

}  // namespace
