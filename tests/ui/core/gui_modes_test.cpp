// The mode table, the change of mode, start-up and the choice of the mode
// that fits the calls.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

#define ROW(name) \
    {&gui_object::key_##name, &gui_object::draw_##name, &gui_object::enter_##name, &gui_object::leave_##name}

TEST(GuiModeTable, EveryModeHasItsFourHandlers) {
    const gui_mode_handlers expected[gui_object::mode_count] = {
        ROW(menu),     ROW(lists),    ROW(identities), ROW(phonebook), ROW(confirm),   ROW(wizard),
        ROW(dial),     ROW(calling),  ROW(completion_wait), ROW(incoming), ROW(connected), ROW(transfer),
        ROW(held),     ROW(closed),   ROW(onoff),      ROW(onoff),     ROW(edit),      ROW(enum),
        ROW(volume),   ROW(ringer),   {nullptr, nullptr, nullptr, nullptr},
        ROW(deny_list), ROW(mailbox), ROW(sysinfo),    ROW(unplugged), ROW(idle),
    };
    for (int m = 0; m < gui_object::mode_count; m++) {
        const gui_mode_handlers& h = gui_object::handlers(m);
        EXPECT_TRUE(h.key == expected[m].key) << "mode " << m;
        EXPECT_TRUE(h.draw == expected[m].draw) << "mode " << m;
        EXPECT_TRUE(h.enter == expected[m].enter) << "mode " << m;
        EXPECT_TRUE(h.leave == expected[m].leave) << "mode " << m;
    }
    for (int m : {-1, 26, 1000}) EXPECT_TRUE(gui_object::handlers(m).key == nullptr) << m;
}

#undef ROW

TEST(GuiModeTable, SettingModes) {
    gui_object gui;
    for (int m = -1; m <= 27; m++) {
        const bool expected = (m >= 0 && m <= 5) || m == 14 || m == 15 || m == 16 || m == 17 || m == 18 ||
                              m == 19 || m == 20 || m == 21 || m == 23;
        EXPECT_EQ(gui.is_setting_mode(m), expected) << m;
    }
    for (int item = 0; item <= 6; item++) {
        gui.volume_item = item;
        EXPECT_EQ(gui.is_setting_mode(18), item < 3 || item > 5) << item;
    }
}

class GuiModes : public test_support::gui_fixture {};

TEST_F(GuiModes, StartShowsTheCheckScreenThenTheIdleScreen) {
    complete_settings();
    EXPECT_EQ(gui().mode, 5);
    EXPECT_EQ(text(gui().shown_line1), "drux 710                ");
    EXPECT_EQ(text(gui().shown_line2), "Checking Configuration..");
    test_support::advance_timers(5499);
    EXPECT_EQ(gui().mode, 5);
    test_support::advance_timers(1);
    EXPECT_EQ(gui().mode, 25);
    // Entering the idle screen resets the RTP channels.
    EXPECT_NE(sent().find("RTP RESET LPCP/1.1\r\nChannel: RTP\r\nPort: \r\nCSeq: "), std::string::npos);
}

TEST_F(GuiModes, SettingTheCurrentModeDoesNothing) {
    to_idle();
    gui().set_mode(25);
    EXPECT_EQ(sent(), "");
}

TEST_F(GuiModes, ModeTwentyDrawsNothingAndTakesNoKey) {
    to_idle();
    gui().set_mode(20);
    sent();
    EXPECT_EQ(key("5"), 0);
    gui().draw();
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(gui().calls.empty());
}

TEST_F(GuiModes, UpdateModeFollowsTheCalls) {
    struct row {
        std::vector<int> states;  // calls in list order
        int off_hook;
        int completion_ready;
        int mode_before;
        int force;
        int expected_mode;
        size_t calls_after;
    } rows[] = {
        {{}, 0, 0, 25, 0, 25, 0},
        {{}, 1, 0, 25, 0, 6, 0},           // the lifted handset gets a dial screen
        {{}, 0, 1, 25, 0, 8, 0},           // call completion waits
        {{6}, 0, 0, 25, 0, 6, 1},
        {{7}, 0, 0, 25, 0, 7, 1},
        {{8}, 0, 0, 25, 0, 7, 1},
        {{0}, 0, 0, 25, 0, 10, 1},
        {{2}, 0, 0, 25, 0, 10, 1},
        {{4, 0}, 0, 0, 25, 0, 10, 1},      // the failed call goes
        {{3}, 0, 0, 25, 0, 9, 1},
        {{4}, 0, 0, 25, 0, 13, 1},
        {{1, 5}, 0, 0, 25, 0, 12, 1},      // the closed call goes
        {{5}, 0, 0, 10, 0, 13, 1},
        {{5}, 0, 0, 25, 0, 25, 1},         // on the idle screen a closed call stays there
        {{1, 3}, 0, 0, 25, 0, 9, 2},       // the first rule that matches decides
        {{3}, 0, 0, 0, 0, 0, 1},           // the menu stays...
        {{3}, 0, 0, 0, 1, 9, 1},           // ...unless forced
        {{3}, 0, 0, 24, 0, 24, 1},         // so does the unplugged screen
    };
    for (const row& r : rows) {
        gui().calls.clear();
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

TEST_F(GuiModes, IdleKeysOpenTheirScreensAndCancelComesBack) {
    to_idle();
    struct row {
        const char* key;
        int mode;
        const char* back;
        int back_mode;
    } rows[] = {
        {"MENU", 0, "CANCEL", 25},       {"LEFT", 0, "F_CANCEL", 25},      {"REDIAL", 1, "REDIAL", 25},
        {"F_DND", 14, "CANCEL", 25},     {"F_ADR_BOOK", 3, "CANCEL", 25},  {"F_REGS", 2, "CANCEL", 0},
        {"F_CALL_LIST", 1, "CANCEL", 25},
    };
    for (const row& r : rows) {
        gui().set_mode(25);
        key(r.key);
        EXPECT_EQ(gui().mode, r.mode) << r.key;
        key(r.back);
        EXPECT_EQ(gui().mode, r.back_mode) << r.key;
    }
}

TEST_F(GuiModes, UnpluggedScreenHoldsUntilTheLinkReturns) {
    to_idle();
    feed("ETHERNET OFF LPCP/1.1\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(gui().mode, 24);
    EXPECT_EQ(text(gui().shown_line1), "Ethernet Cable Unplugged");
    EXPECT_EQ(key("OFFHOOK"), 0);
    EXPECT_EQ(gui().mode, 24);
    feed("ETHERNET ON LPCP/1.1\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(gui().mode, 6);  // the handset was lifted meanwhile
}

}  // namespace
