// What the display requests carry: only the changed stretch of line 1, line
// 2 whole, everything every 10 s, and the soft-key line of show_screen.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

class GuiDisplay : public test_support::gui_fixture {
protected:
    void SetUp() override {
        gui_fixture::SetUp();
        // Mode 20 draws nothing of its own, so only the test writes.
        to_idle();
        gui().set_mode(mode_settings);
        test_support::advance_timers(10000);
        // A refresh just happened: the next calls send only changes.
        gui().display(str("Hello"), str("second"));
        sent();
    }

    static std::string ascii(const std::string& pos, const std::string& body) {
        return "DISPLAY ASCII LPCP/1.1\r\nPos: " + pos + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
};

TEST_F(GuiDisplay, OnlyTheChangedStretchOfLineOneIsSent) {
    gui().display(str("Help"), str("second"));
    const auto sent_now = requests();
    ASSERT_EQ(sent_now.size(), 1u);
    // Position, then CSeq, then the length: the order of this request.
    EXPECT_EQ(sent_now[0].rfind("DISPLAY ASCII LPCP/1.1\r\nPos: 3 0\r\nCSeq: ", 0), 0u) << sent_now[0];
    EXPECT_NE(sent_now[0].find("\r\nContent-Length: 2\r\n\r\np "), std::string::npos) << sent_now[0];
    EXPECT_EQ(sent_now[0].substr(sent_now[0].size() - 2), "p ");
}

TEST_F(GuiDisplay, RedrawsAndMarksAndLineTwo) {
    struct row {
        const char* line1;
        const char* line2;
        std::vector<std::string> expected;
    } rows[] = {
        // Nothing changed: nothing sent.
        {"Hello", "second", {}},
        // One cell of line 2: the whole line at "Pos: 0 1".
        {"Hello", "secOnd", {ascii("0 1", "secOnd                  ")}},
        // A line with an inverse mark is sent whole, 24 cells and the mark...
        {"Hel\x0elo\x0f", "secOnd", {ascii("0 0", "Hel\x0elo\x0f                   ")}},
        // ...and a mark left open at the end of the line is closed.
        {"Hel\x0elo", "secOnd", {ascii("0 0", "Hel\x0elo                   \x0f")}},
        // After a line with marks the bytes no longer stand for the same
        // cells: the next line is sent whole.
        {"Hel lo", "secOnd", {ascii("0 0", "Hel lo                  ")}},
        {"Hxl lo", "secOnd", {ascii("1 0", "x")}},
    };
    for (const row& r : rows) {
        gui().display(str(r.line1), str(r.line2));
        EXPECT_EQ(requests_without_cseq(), r.expected) << r.line1;
    }
}

TEST_F(GuiDisplay, TenSecondsAfterTheLastRefreshEverythingIsSentAgain) {
    // Only the display requests count (the identity's name look-ups go on).
    const auto display_requests = [this]() {
        std::vector<std::string> out;
        for (const std::string& r : requests_without_cseq())
            if (r.compare(0, 8, "DISPLAY ") == 0) out.push_back(r);
        return out;
    };
    test_support::advance_timers(9999);
    gui().display(str("Hello"), str("second"));
    EXPECT_TRUE(display_requests().empty());
    test_support::advance_timers(1);
    gui().display(str("Hello"), str("second"));
    EXPECT_EQ(display_requests(),
              (std::vector<std::string>{ascii("0 0", "\f"), ascii("0 0", "Hello                   "),
                                        ascii("0 1", "second                  ")}));
}

TEST_F(GuiDisplay, ShowScreenCentresTheSoftKeyLabels) {
    struct row {
        int k1, k2, k3;
        const char* line2;
    } rows[] = {
        {1, 2, 4, "   Ok    Cancel    -->  "},  // columns 3, 9 and 19
        {43, 22, 21, "   DND   PhoneBk CallLog"},
        // A middle label of 8 and outer ones of 7: the left one moves out.
        {45, 64, 45, "Details Contrast Details"},
        {0, 0, 0, "                        "},
    };
    for (const row& r : rows) {
        gui().show_screen(str("Title"), r.k1, r.k2, r.k3, str());
        EXPECT_EQ(text(gui().shown_line2), r.line2);
        EXPECT_EQ(gui().softkey1, r.k1);
        EXPECT_EQ(gui().softkey3, r.k3);
    }
    // With a second line the soft keys keep their functions.
    gui().show_screen(str("Title"), 7, 8, 9, str("text"));
    EXPECT_EQ(gui().softkey1, 0);
    EXPECT_EQ(text(gui().shown_line2), "text                    ");
}

TEST_F(GuiDisplay, SoftKeyNamesAndLabels) {
    struct row {
        int code;
        const char* name;
        const char* label;
    } rows[] = {
        {0, "", ""},          {1, "KEY_F_OK", "Ok"},          {2, "F_CANCEL", "Cancel"},
        {24, "F_MESSAGE", "VMail"}, {107, "F_MESSAGE", "SMS"}, {108, "F_CWI", "CWI"},
        {109, "", ""},        {-1, "", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(text(gui_object::key_name(r.code)), r.name) << r.code;
        EXPECT_EQ(text(gui().softkey_label(r.code)), r.label) << r.code;
    }
}

TEST_F(GuiDisplay, InputModeCyclesAndIsStored) {
    const char* const shown[] = {"abc", "ABC", "123", "abc"};
    for (const char* expected : shown) {
        gui().toggle_input_mode();
        EXPECT_EQ(text(settings().get(setting_id::edit_alpha_mode)), expected);
    }
    set(setting_id::edit_alpha_mode, "ABC");
    gui().init_input_mode();
    EXPECT_EQ(gui().input_mode, 2);
    set(setting_id::block_url_dialing, "on");
    gui().init_input_mode();
    EXPECT_EQ(gui().input_mode, 0);
}

}  // namespace
