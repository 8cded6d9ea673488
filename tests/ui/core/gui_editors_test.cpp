// The editing rules: key tests, multi-tap within one second, UTF-8 lengths,
// the cursor mark and the IP address editor with its checks.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

// The index alone does not identify a function key. Keys of two characters that name none, such as
// "10", "P2" or "P7", yield 4, which is also the index of "P5", while single characters and the
// empty key yield 999. Callers need is_fkey as well. The indexes do not follow the key numbers: P6
// is 1 and P3 is 2.
TEST(GuiEditorKeys, DialAndFunctionKeys) {
    struct row {
        const char* key;
        bool dial, fkey;
        int index;
    } rows[] = {
        {"5", true, false, 999}, {".", true, false, 999}, {"#", true, false, 999}, {"10", false, false, 4},
        {"P1", false, true, 0},  {"p3", false, true, 2},  {"P2", false, false, 4}, {"P7", false, false, 4},
        {"P6", false, true, 1},  {"P4", false, true, 3},  {"P5", false, true, 4},  {"", false, false, 999},
    };
    for (const row& r : rows) {
        EXPECT_EQ(gui_object::is_dial_key(str(r.key)), r.dial) << r.key;
        EXPECT_EQ(gui_object::is_fkey(str(r.key)), r.fkey) << r.key;
        EXPECT_EQ(gui_object::fkey_index(str(r.key)), r.index) << r.key;
    }
}

TEST(GuiEditorText, Utf8AndCursorMark) {
    // The result is the number of bytes to remove for one character, so the two-byte letter at the
    // end counts 2 and empty text gives 0.
    EXPECT_EQ(gui_object::utf8_backspace(str("ab\xc3\xa4")), 2);
    EXPECT_EQ(gui_object::utf8_backspace(str("a")), 1);
    EXPECT_EQ(gui_object::utf8_backspace(str()), 0);
    EXPECT_EQ(utf8_sequence_length(str("\xe2\x82\xac")), 3);
    // A continuation byte without its lead byte counts as one, so a scan over broken text still
    // moves forward.
    EXPECT_EQ(utf8_sequence_length(str("\x80")), 1);
    EXPECT_EQ(text(gui_object::mark_cursor(str("123"), 3)), "123\x0e \x0f");
    // The literal is split because a hex escape takes every hex digit that follows: "\x0e2" would
    // be read as a single escape. A cursor inside the text marks the character it stands on, while
    // one at the end marks an added blank.
    EXPECT_EQ(text(gui_object::mark_cursor(str("123"), 1)), "1\x0e" "2\x0f" "3");
    EXPECT_EQ(text(gui_object::multitap(str("0"), 0, true)), " ");
    EXPECT_EQ(text(gui_object::multitap(str("0"), 1, true)), "_");
    EXPECT_EQ(text(gui_object::multitap(str("2"), 1, true)), "B");
    EXPECT_EQ(text(gui_object::multitap(str("x"), 2, false)), "0");
}

class GuiMultitap : public test_support::gui_fixture {
protected:
    // Presses a key on the text entry, `ms` after the previous one.
    void tap(const char* k, int ms) {
        clock_advance(ms);
        const clock_time now = clock_now();
        gui().edit_insert(static_cast<int>(now.seconds), now.microseconds, str(k), 0);
        // The key and its time are stored only after edit_insert, which compares the new press
        // with the previous one. Stored earlier, every press would look like an immediate repeat.
        gui().last_key = str(k);
        gui().last_key_sec = static_cast<int>(now.seconds);
        gui().last_key_usec = now.microseconds;
    }
};

TEST_F(GuiMultitap, PressesWithinOneSecondCycleTheKeysLetters) {
    to_idle();
    gui().set_mode(mode_settings);  // the editor's "F_BACK" goes to a screen that ignores it
    gui().input_mode = 1;
    // Each press inside the window asks the screen to take the previous
    // letter back ("F_BACK") and inserts the next one.
    const char* const expected[] = {"p", "q", "r", "s", "7", "$", "p"};
    // Because this screen ignores "F_BACK", the earlier letters stay and the text grows to "pq",
    // "pqr" and so on.
    std::string typed;
    for (int i = 0; i < 7; i++) {
        tap("7", i == 0 ? 5000 : 999);
        typed += expected[i];
        // The count runs on past the six characters of the key and only the choice wraps: count 6
        // gives "p" again.
        EXPECT_EQ(gui().tap_count, i % 6 == 0 && i > 0 ? 6 : i) << i;
        EXPECT_EQ(text(gui().edit_text), typed) << i;
    }
    tap("7", 1000);  // a second later: a new letter
    EXPECT_EQ(gui().tap_count, 0);
    tap("8", 10);  // another key: a new letter
    EXPECT_EQ(gui().tap_count, 0);
    EXPECT_EQ(text(gui().edit_text), typed + "pt");
}

TEST_F(GuiMultitap, DialPlanRuleWithDDialsAtOnce) {
    // Two rules separated by a space: the one for 110 carries the d flag, the one for 1 does not.
    // So "1" matches but stays in the entry, and "110" dials.
    settings().set_indexed(setting_id::user_dp_str, 1, str("!^(110)$!\\1!d! !^(1)$!\\1!!"), true);
    gui().input_mode = 0;
    tap("1", 0);
    EXPECT_EQ(text(gui().dial_text), "1");
    tap("1", 0);
    const clock_time now = clock_now();
    // Called directly instead of through tap because the return value matters: 1 reports that the
    // number was dialled.
    EXPECT_EQ(gui().edit_insert(static_cast<int>(now.seconds), now.microseconds, str("0"), 0), 1);
    EXPECT_EQ(text(gui().dial_text), "110");
}

TEST(GuiIpEditor, TypingMovingAndDeleting) {
    // Each part has three cells, padded on the right, so the parts start at 0, 4, 8 and 12 with
    // dots between. The steps below share one form and cursor, so each row depends on those before
    // it. A third digit moves the cursor over the dot, from 2 to 4, and LEFT goes back the same
    // way.
    str form = gui_object::ip_edit_text(str(""));
    EXPECT_EQ(text(form), "0  .0  .0  .0  ");
    int cursor = 0;
    struct step {
        const char* key;
        const char* form;
        int cursor;
    } steps[] = {
        {"0", "0  .0  .0  .0  ", 0},   // the first part may not be 0
        {"1", "1  .0  .0  .0  ", 1},
        {"9", "19 .0  .0  .0  ", 2},
        {"2", "192.0  .0  .0  ", 4},
        {"3", "192.3  .0  .0  ", 5},
        {"LEFT", "192.3  .0  .0  ", 4},
        {"LEFT", "192.3  .0  .0  ", 2},
        {"RIGHT", "192.3  .0  .0  ", 4},
        {"#", "192.3  .0  .0  ", 8},
        {"2", "192.3  .2  .0  ", 9},
        {"5", "192.3  .25 .0  ", 10},
        {"6", "", 0},  // 256 is refused (checked below)
    };
    for (const step& s : steps) {
        str before = form;
        gui_object::edit_ip_key(str(s.key), form, cursor);
        // This branch is chosen by the key, so the form and cursor in the table row of any "6"
        // step are not compared.
        if (std::string(s.key) == "6") {
            // 256 is not an address part: nothing changes.
            EXPECT_EQ(text(form), text(before));
            EXPECT_EQ(cursor, 10);
            continue;
        }
        EXPECT_EQ(text(form), s.form) << s.key;
        EXPECT_EQ(cursor, s.cursor) << s.key;
    }
    // The cursor stands just behind the 3. Deleting the only digit of a part leaves 0 there, and
    // the later parts keep their place.
    cursor = 5;
    gui_object::edit_ip_key(str("F_BACK"), form, cursor);
    EXPECT_EQ(text(form), "192.0  .25 .0  ");
    EXPECT_EQ(cursor, 4);
    gui_object::edit_ip_key(str("CLEAR"), form, cursor);
    EXPECT_EQ(text(form), "0  .0  .0  .0  ");
    EXPECT_EQ(text(gui_object::ip_from_edit_text(str("10 .1  .02 .3  "))), "10.1.2.3");
    // Filling the form adds the missing fourth part as 0 but does not check ranges, so 300 is
    // kept.
    EXPECT_EQ(text(gui_object::ip_edit_text(str("10.1.300"))), "10 .1  .300.0  ");
}

TEST(GuiIpEditor, ValidAddresses) {
    struct row {
        const char* text;
        bool valid;
    } rows[] = {{"192.168.1.1", true}, {"0.1.2.3", false},   {"1.2.3", false},       {"1.2.3.256", false},
                {"1.2.3.4.5", false},  {"0.0.0.0", false},   {"1 .2  .3  .4  ", true}, {"1.x.3.4", false},
                {"1..2.3.4", true},    {"255.255.255.255", true}};
    // Empty parts are skipped, which is why "1..2.3.4" still counts four, and the padded form of
    // the editor is accepted as it stands.
    for (const row& r : rows) EXPECT_EQ(gui_object::is_valid_ip(str(r.text)), r.valid) << r.text;
}

class GuiIpChecks : public test_support::gui_fixture {};

TEST_F(GuiIpChecks, AddressAndMaskPlausibility) {
    set(setting_id::netmask, "255.255.255.0");
    struct row {
        const char* text;
        bool ok;
    } addresses[] = {{"127.0.0.1", false},   {"224.0.0.1", false},    {"255.255.255.255", false},
                     {"192.168.1.255", false}, {"192.168.1.0", false}, {"192.168.1.20", true}};
    // These checks go beyond is_valid_ip, which accepts 255.255.255.255. Under the stored mask the
    // last part is the host: 255 has all its bits set and 0 has none, so both are refused, while
    // 20 passes.
    for (const row& r : addresses) EXPECT_EQ(gui().check_address_entry(str(r.text)), r.ok) << r.text;
    set(setting_id::ip_adr, "10.1.2.3");
    const row masks[] = {{"255.255.255.254", false}, {"0.255.255.0", false}, {"255.255.255.0", true},
                         {"255.255.0.0", true}};
    for (const row& r : masks) EXPECT_EQ(gui().check_mask_entry(str(r.text)), r.ok) << r.text;
}

}  // namespace
