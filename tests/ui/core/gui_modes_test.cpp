// The mode table, the change of mode, start-up and the choice of the mode
// that fits the calls.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

// Pastes one name into the four handler pointers, so a row can only be written this way if the
// mode has all four functions.
#define ROW(name) \
    {&gui_object::key_##name, &gui_object::draw_##name, &gui_object::enter_##name, &gui_object::leave_##name}

// A row's position is its mode number, so a mode added in the middle shifts all rows after it.
// Modes 14 and 15 share the onoff handlers. Settings is written out by hand because it has no draw
// handler. A row left out at the end would be null here and fail the comparisons.
TEST(GuiModeTable, EveryModeHasItsFourHandlers) {
    const gui_mode_handlers expected[gui_object::mode_count] = {
        ROW(menu),     ROW(lists),    ROW(identities), ROW(phonebook), ROW(confirm),   ROW(wizard),
        ROW(dial),     ROW(calling),  ROW(completion_wait), ROW(incoming), ROW(connected), ROW(transfer),
        ROW(held),     ROW(closed),   ROW(onoff),      ROW(onoff),     ROW(edit),      ROW(enum),
        ROW(volume),   ROW(ringer),
        {&gui_object::key_settings, nullptr, &gui_object::enter_settings, &gui_object::leave_settings},
        ROW(deny_list), ROW(mailbox), ROW(sysinfo),    ROW(unplugged), ROW(idle),
    };
    for (int m = 0; m < gui_object::mode_count; m++) {
        const gui_mode_handlers& h = gui_object::handlers(m);
        EXPECT_TRUE(h.key != nullptr) << "mode " << m << " would swallow every key";
        EXPECT_TRUE(h.key == expected[m].key) << "mode " << m;
        EXPECT_TRUE(h.draw == expected[m].draw) << "mode " << m;
        EXPECT_TRUE(h.enter == expected[m].enter) << "mode " << m;
        EXPECT_TRUE(h.leave == expected[m].leave) << "mode " << m;
    }
    // Numbers outside the table yield an entry without handlers instead of reading past its ends;
    // 26 is the first one too many.
    for (int m : {-1, 26, 1000}) EXPECT_TRUE(gui_object::handlers(m).key == nullptr) << m;
}

#undef ROW

// The loop goes one below the first mode and two past the last, so numbers that are no mode must
// answer false.
TEST(GuiModeTable, SettingModes) {
    gui_object gui;
    for (int m = -1; m <= 27; m++) {
        const bool expected = (m >= mode_menu && m <= mode_wizard) || m == mode_dnd_question ||
                              m == mode_call_waiting_question || m == mode_edit || m == mode_enum || m == mode_volume ||
                              m == mode_ringer || m == mode_settings || m == mode_deny_list || m == mode_sysinfo;
        EXPECT_EQ(gui.is_setting_mode(m), expected) << m;
    }
    // The volume screen counts as a setting only for some items: 0 to 2 and 6 do, 3 to 5 do not.
    for (int item = 0; item <= 6; item++) {
        gui.volume_item = item;
        EXPECT_EQ(gui.is_setting_mode(mode_volume), item < 3 || item > 5) << item;
    }
}

class GuiModes : public test_support::gui_fixture {};

TEST_F(GuiModes, StartShowsTheCheckScreenThenTheIdleScreen) {
    complete_settings();
    EXPECT_EQ(gui().mode, mode_wizard);
    // Both lines are compared at their full width of 24 characters, padding included.
    EXPECT_EQ(text(gui().shown_line1), "drux 710                ");
    EXPECT_EQ(text(gui().shown_line2), "Checking Configuration..");
    // The check screen lasts 5500 ms; 5499 plus 1 tests both sides of that limit.
    test_support::advance_timers(5499);
    EXPECT_EQ(gui().mode, mode_wizard);
    test_support::advance_timers(1);
    EXPECT_EQ(gui().mode, mode_idle);
    // Entering the idle screen resets the RTP channels.
    EXPECT_NE(sent().find("RTP RESET LPCP/1.1\r\nChannel: RTP\r\nPort: \r\nCSeq: "), std::string::npos);
}

// Entering the idle screen sends an RTP RESET, so empty output shows that neither the enter step
// nor a redraw ran again.
TEST_F(GuiModes, SettingTheCurrentModeDoesNothing) {
    to_idle();
    gui().set_mode(mode_idle);
    EXPECT_EQ(sent(), "");
}

TEST_F(GuiModes, SettingsScreenKeepsTheMenuPageAndGivesItsKeysBackToTheMenu) {
    to_idle();
    key("MENU");
    ASSERT_EQ(gui().mode, mode_menu);
    key("F_SETTINGS");
    ASSERT_EQ(gui().mode, mode_settings);
    const std::string page = text(gui().shown_line1);
    // Reading the output empties it, so the check below sees only what draw() sends.
    sent();
    // This mode has no draw handler, so the call must leave the display untouched.
    gui().draw();
    EXPECT_EQ(sent(), "") << "the menu's page stays on the display";
    EXPECT_EQ(text(gui().shown_line1), page);

    key("RIGHT");  // back in the menu, which turns the page
    EXPECT_EQ(gui().mode, mode_menu);
    EXPECT_NE(text(gui().shown_line1), page);

    key("F_SETTINGS");
    // One CANCEL leaves both the settings screen and the menu beneath it.
    key("CANCEL");
    EXPECT_EQ(gui().mode, mode_idle);

    // A call that rings meanwhile is answered by the hook.
    key("MENU");
    key("F_SETTINGS");
    gui_call ringing;
    ringing.state = 3;
    ringing.call_id = 3;
    ringing.remote = str("sip:carol@example.org");
    gui().calls.push_back(ringing);
    // Adding a call to the list does not change the screen by itself; the hook key below has to
    // find the call.
    ASSERT_EQ(gui().mode, mode_settings);
    key("OFFHOOK");
    EXPECT_EQ(gui().mode, mode_connected);

    // Without a key it gives way after the menu's minute.
    gui().calls.clear();
    gui().off_hook = 0;
    // The settings screen is opened through the menu again, as its time limit is the menu's.
    gui().set_mode(mode_menu);
    key("F_SETTINGS");
    ASSERT_EQ(gui().mode, mode_settings);
    test_support::advance_timers(60000);
    EXPECT_EQ(gui().mode, mode_idle);
}

// No screen keeps the phone: from every mode CANCEL or the hook (lifted,
// then laid down) leads to another screen. The unplugged screen alone
// waits for the link, as it should.
TEST_F(GuiModes, CancelOrTheHookLeavesEveryMode) {
    // Each round tries CANCEL, then the lifted hook, then the hook laid down, and ends at the
    // first key that changes the screen. Only a mode that withstands all three reaches the final
    // check and fails.
    for (int m = 0; m < gui_object::mode_count; m++) {
        if (m == mode_unplugged) continue;
        SCOPED_TRACE("mode " + std::to_string(m));
        to_idle();
        gui().set_mode(static_cast<screen_mode>(m));
        if (gui().mode != m) continue;  // a screen with nothing to show gives way by itself
        key("CANCEL");
        if (gui().mode != m) continue;
        key("OFFHOOK");
        if (gui().mode != m) continue;
        key("ONHOOK");
        EXPECT_NE(gui().mode, m);
    }
}

// Each row builds a list of calls and checks which screen update_mode picks and how many calls
// remain. A failed or closed call is dropped when another call can be shown, so {4, 0} keeps one;
// alone it stays, and gets the closed screen unless the phone is idle. A ringing call outranks a
// held one wherever it stands in the list.
TEST_F(GuiModes, UpdateModeFollowsTheCalls) {
    struct row {
        std::vector<int> states;  // calls in list order
        int off_hook;
        int completion_ready;
        screen_mode mode_before;
        int force;
        screen_mode expected_mode;
        size_t calls_after;
    } rows[] = {
        {{}, 0, 0, mode_idle, 0, mode_idle, 0},
        {{}, 1, 0, mode_idle, 0, mode_dial, 0},             // the lifted handset gets a dial screen
        {{}, 0, 1, mode_idle, 0, mode_completion_wait, 0},  // call completion waits
        {{6}, 0, 0, mode_idle, 0, mode_dial, 1},
        {{7}, 0, 0, mode_idle, 0, mode_calling, 1},
        {{8}, 0, 0, mode_idle, 0, mode_calling, 1},
        {{0}, 0, 0, mode_idle, 0, mode_connected, 1},
        {{2}, 0, 0, mode_idle, 0, mode_connected, 1},
        {{4, 0}, 0, 0, mode_idle, 0, mode_connected, 1},  // the failed call goes
        {{3}, 0, 0, mode_idle, 0, mode_incoming, 1},
        {{4}, 0, 0, mode_idle, 0, mode_closed, 1},
        {{1, 5}, 0, 0, mode_idle, 0, mode_held, 1},  // the closed call goes
        {{5}, 0, 0, mode_connected, 0, mode_closed, 1},
        {{5}, 0, 0, mode_idle, 0, mode_idle, 1},            // on the idle screen a closed call stays there
        {{1, 3}, 0, 0, mode_idle, 0, mode_incoming, 2},     // the first rule that matches decides
        {{3}, 0, 0, mode_menu, 0, mode_menu, 1},            // the menu stays...
        {{3}, 0, 0, mode_menu, 1, mode_incoming, 1},        // ...unless forced
        {{3}, 0, 0, mode_unplugged, 0, mode_unplugged, 1},  // so does the unplugged screen
    };
    for (const row& r : rows) {
        gui().calls.clear();
        // Set directly, because set_mode would run the enter and leave handlers, and these could
        // alter the state the row prepares.
        gui().mode = r.mode_before;
        gui().off_hook = r.off_hook;
        gui().completion_ready = r.completion_ready;
        int id = 100;
        for (int state : r.states) {
            gui_call call;
            call.state = state;
            call.call_id = id++;
            gui().calls.push_back(call);
        }
        gui().update_mode(r.force);
        EXPECT_EQ(gui().mode, r.expected_mode) << "first state " << (r.states.empty() ? -1 : r.states[0]);
        EXPECT_EQ(static_cast<size_t>(gui().calls.size()), r.calls_after);
    }
}

// Not all screens return to idle: the identities screen goes back to the menu, though it was
// opened from idle. REDIAL closes the list that it opened.
TEST_F(GuiModes, IdleKeysOpenTheirScreensAndCancelComesBack) {
    to_idle();
    struct row {
        const char* key;
        screen_mode mode;
        const char* back;
        screen_mode back_mode;
    } rows[] = {
        {"MENU", mode_menu, "CANCEL", mode_idle},
        {"LEFT", mode_menu, "F_CANCEL", mode_idle},
        {"REDIAL", mode_lists, "REDIAL", mode_idle},
        {"F_DND", mode_dnd_question, "CANCEL", mode_idle},
        {"F_ADR_BOOK", mode_phonebook, "CANCEL", mode_idle},
        {"F_REGS", mode_identities, "CANCEL", mode_menu},
        {"F_CALL_LIST", mode_lists, "CANCEL", mode_idle},
    };
    for (const row& r : rows) {
        // Needed because the row for F_REGS ends in the menu, and the next key is meant for the
        // idle screen.
        gui().set_mode(mode_idle);
        key(r.key);
        EXPECT_EQ(gui().mode, r.mode) << r.key;
        key(r.back);
        EXPECT_EQ(gui().mode, r.back_mode) << r.key;
    }
}

TEST_F(GuiModes, UnpluggedScreenHoldsUntilTheLinkReturns) {
    to_idle();
    feed("ETHERNET OFF LPCP/1.1\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(gui().mode, mode_unplugged);
    EXPECT_EQ(text(gui().shown_line1), "Ethernet Cable Unplugged");
    // The key returns 0 and the screen stays, yet the hook state is still recorded: that is why
    // the returning link leads to the dial screen and not to idle.
    EXPECT_EQ(key("OFFHOOK"), 0);
    EXPECT_EQ(gui().mode, mode_unplugged);
    feed("ETHERNET ON LPCP/1.1\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(gui().mode, mode_dial);  // the handset was lifted meanwhile
}

}  // namespace
