// The configuration screens driven by their key words: the set-up wizard
// and its tables, the settings menu with its page ring and the guarded
// factory reset, the phone book, the ENUM dial plans, the call-list screen,
// and the registration text of the web pages.
#include <cstring>
#include <set>

#include "support/network_setting_rows.h"
#include "ui/core/gui_fixture.h"
#include "ui/screens/wizard_tables.h"

namespace {

using test_support::text;

// Drives the interface object by key words and direct mode changes, then reads back the display
// lines, the stored settings and the requests sent out. Where typing is not the point, a test
// writes edit_text itself and presses only the last key. Many tests set the step, page or position
// first and call set_mode afterwards, since entering the mode draws from those fields. Identity
// settings are indexed from 1 while gui().lines starts at 0, so index 1 belongs to lines[0].
// Several expectations are row numbers of the time-zone table and depend on its order.
class GuiConfiguration : public test_support::gui_fixture {
protected:
    // The two display lines as the phone last sent them.
    std::string line1() { return text(gui().shown_line1); }
    std::string line2() { return text(gui().shown_line2); }
    std::string setting(int id) { return text(settings().get(id)); }
    std::string indexed(int id, int index) { return text(settings().get_indexed(id, index)); }
    // Stores the value and then calls sent(), so that the requests a test looks at later are not
    // those of its own preparation.
    void set_indexed(int id, int index, const char* value) {
        settings().set_indexed(id, index, str(value), true);
        sent();
    }
    // The SETTINGS RESET requests among those sent since the last look.
    int resets() {
        // The 23 compared characters are the whole text "SETTINGS RESET LPCP/1.1". Looking also
        // uses the requests up, so a second call counts only what came after the first.
        int n = 0;
        for (const std::string& r : requests())
            if (r.compare(0, 23, "SETTINGS RESET LPCP/1.1") == 0) n++;
        return n;
    }
    // One text per entry in list order, as name=number@slot. The slot is the index of the entry's
    // settings and is independent of its place in the list: "Alice=456@2" comes first but lives in
    // slot 2.
    std::vector<std::string> phone_book() {
        std::vector<std::string> out;
        for (const phonebook_entry& e : gui().tbook_records)
            out.push_back(text(e.name) + "=" + text(e.number) + "@" + std::to_string(e.index));
        return out;
    }
};

// ---- the wizard -------------------------------------------------------------

TEST_F(GuiConfiguration, WizardAsksForEachMissingPieceInTurn) {
    // A new phone: after the start screen the language comes first.
    test_support::advance_timers(5500);
    EXPECT_EQ(gui().mode, mode_wizard);
    EXPECT_EQ(line1(), "Select Language:        ");
    EXPECT_EQ(line2(), "\x1b" "        English       \x1a");
    // Thirteen steps reach the last language and the fourteenth wraps round to English, so ENTER
    // stores the language the screen began with.
    for (int i = 0; i < 13; i++) key("RIGHT");
    EXPECT_EQ(line2(), "\x1b" "         Dansk        \x1a");
    key("RIGHT");
    key("ENTER");
    EXPECT_EQ(setting(setting_id::language), "English");
    // No address yet: the DHCP question; "Off" opens the address editor.
    EXPECT_EQ(gui().wizard_step, 1);
    EXPECT_EQ(line1().substr(0, 19), "Are you using DHCP?");
    key("F_OFF");
    EXPECT_EQ(gui().wizard_step, 2);
    // "#" closes one number of the address and goes on to the next, which allows numbers of fewer
    // than three digits.
    for (const char* k : {"1", "0", "#", "0", "#", "0", "#", "2", "ENTER"}) key(k);
    EXPECT_EQ(setting(setting_id::ip_adr), "10.0.0.2");
    EXPECT_EQ(gui().wizard_step, 3);  // the netmask starts from 255.255.255.0
    key("ENTER");
    EXPECT_EQ(setting(setting_id::netmask), "255.255.255.0");
    for (const char* k : {"1", "0", "#", "0", "#", "0", "#", "1", "ENTER"}) key(k);
    EXPECT_EQ(setting(setting_id::gateway), "10.0.0.1");
    for (const char* k : {"1", "0", "#", "0", "#", "0", "#", "1", "ENTER"}) key(k);
    EXPECT_EQ(setting(setting_id::dns_server1), "10.0.0.1");
    // Tone scheme, then time zone.
    EXPECT_EQ(gui().wizard_step, 7);
    // ENTER without an arrow key takes the first row of the tone table.
    key("ENTER");
    EXPECT_EQ(setting(setting_id::tone_scheme), "AUS");
    EXPECT_EQ(gui().wizard_step, 8);
    EXPECT_EQ(line2(), "\x1b" "  -10: USA (Honolulu) \x1a");
    while (text(str(time_zone_table[gui().wizard_choice].code)) != "GER+1") key("RIGHT");
    set(setting_id::sip_proxy, "10.0.0.1");
    // The proxy had to be set before this key, because the account prompt that follows is filled
    // from it.
    key("ENTER");
    EXPECT_EQ(setting(setting_id::timezone), "GER+1");
    // The user chose only the zone; its offset and daylight-saving rule are copied into settings
    // of their own from the same table row.
    EXPECT_EQ(setting(setting_id::utc_offset), "3600");
    EXPECT_EQ(setting(setting_id::dst), "3600 03.05.07 02:00:00 10.05.07 03:00:00");
    EXPECT_EQ(setting(setting_id::redirect_event), "none");
    // The account prompt opens on "@proxy" at the next drawing.
    EXPECT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(text(gui().edit_text), "@10.0.0.1");
    gui().edit_text = str("alice@10.0.0.1");
    key("ENTER");
    // The entry is split at the "@" into the user and the host of identity 1.
    EXPECT_EQ(indexed(setting_id::user_name, 1), "alice");
    EXPECT_EQ(indexed(setting_id::user_host, 1), "10.0.0.1");
    EXPECT_EQ(gui().mode, mode_idle);
}

// The address entry keeps three places per number: an address typed in
// full carries leading zeros ("198.051.100.020"), which the phone's Contact,
// the pages' links and the daemon's sockets would read as octal. Each
// address is stored, and sent to the daemon, in its plain form.
TEST_F(GuiConfiguration, WizardStoresTypedAddressesWithoutLeadingZeros) {
    test_support::advance_timers(5500);
    key("ENTER");  // the language
    ASSERT_EQ(gui().wizard_step, 1);
    key("F_OFF");
    const struct {
        int id;
        const char* typed;
        const char* stored;
    } rows[] = {{setting_id::ip_adr, "198051100020", "198.51.100.20"},
                {setting_id::netmask, "255255255000", "255.255.255.0"},
                {setting_id::gateway, "198051100001", "198.51.100.1"},
                {setting_id::dns_server1, "198051100053", "198.51.100.53"}};
    // The rows stand in the order of the wizard's steps, since each ENTER opens the editor for the
    // next address.
    for (const auto& r : rows) {
        sent();
        // Twelve digits without "#": after three places the entry moves to the next number by
        // itself, so 198051100020 is read as 198.051.100.020.
        for (const char* d = r.typed; *d; d++) key(std::string(1, *d).c_str());
        key("ENTER");
        EXPECT_EQ(setting(r.id), r.stored) << r.typed;
        // A store request must end in a blank line and exactly the plain address. Including the
        // blank line in the comparison keeps a longer value with the same ending from matching,
        // and the size test keeps the subtraction from going below zero.
        bool stored = false;
        for (const std::string& request : requests())
            stored |= request.compare(0, 14, "SETTINGS STORE") == 0 &&
                      request.size() >= strlen(r.stored) + 4 &&
                      request.compare(request.size() - strlen(r.stored) - 4, std::string::npos,
                                      "\r\n\r\n" + std::string(r.stored)) == 0;
        EXPECT_TRUE(stored) << r.typed << " reached the daemon as " << r.stored;
    }
    // Blanks left in the three places are dropped too, and a number made up of zeros keeps one of
    // them.
    EXPECT_EQ(text(gui_object::ip_from_edit_text(str("10 .1  .02 .000"))), "10.1.2.0");
}

// The DHCP question marks as in force the choice the daemon acts on, for
// every value the pages, the menu or a provisioning file may have stored.
TEST_F(GuiConfiguration, WizardMarksTheDhcpChoiceTheDaemonActsOn) {
    test_support::advance_timers(5500);
    key("ENTER");  // the language
    ASSERT_EQ(gui().wizard_step, 1);
    // The wizard stays on the same question throughout; each value is set from outside and needs a
    // draw() before the mark can be read.
    for (const test_support::dhcp_row& r : test_support::dhcp_rows) {
        set(setting_id::dhcp, r.value);
        gui().draw();
        EXPECT_EQ(line1().substr(0, 19), "Are you using DHCP?") << r.value;
        EXPECT_NE(line2().find(r.on ? "*On" : "*Off"), std::string::npos) << "'" << r.value << "': " << line2();
    }
}

TEST_F(GuiConfiguration, TimeZoneArrowsMoveByRowOrByHour) {
    complete_settings();
    // Step 12 is the time-zone question as opened from the menu, whereas the first set-up asks it
    // as step 8. CANCEL at the end of this test relies on the difference.
    gui().wizard_step = 12;
    gui().set_mode(mode_wizard);
    struct row {
        int from;
        const char* key;
        int to;
    } rows[] = {
        {0, "F_RIGHT", 1},  {20, "F_RIGHT", 21}, {21, "F_RIGHT", 23}, {23, "F_LEFT", 22},
        {0, "LEFT", 99},    {99, "RIGHT", 0},    {99, "F_RIGHT", 0},  {0, "F_LEFT", 99},
    };
    // LEFT and RIGHT move one row and wrap between 0 and 99. The F_ keys jump by hour: F_RIGHT
    // goes from 21 to 23, but F_LEFT from 23 stops at 22, so the two are not exact opposites.
    for (const row& r : rows) {
        gui().wizard_choice = r.from;
        key(r.key);
        EXPECT_EQ(gui().wizard_choice, r.to) << r.from << " " << r.key;
    }
    // CANCEL on a menu step goes back to the menu.
    key("CANCEL");
    EXPECT_EQ(gui().mode, mode_menu);
}

TEST_F(GuiConfiguration, ChoiceLineCentresBetweenArrows) {
    // Between the arrows there are 22 places. "USA" leaves 19 blanks, and the odd one goes to the
    // left: 10 before the text and 9 after it.
    EXPECT_EQ(text(choice_line(str("USA"))), "\x1b          USA         \x1a");
    // Longer text is cut at 22 characters. The literal is split after \x1b because the letter "a"
    // that follows would otherwise be read as another hex digit.
    EXPECT_EQ(text(choice_line(str("a text that is far longer than the line"))),
              "\x1b" "a text that is far lon\x1a");
}

// Rows whose rule gives no daylight-saving window: the empty rules and the
// rules of another shape.
TEST_F(GuiConfiguration, TimeZonesWithoutDaylightSaving) {
    // A window depends on the current year, so the clock is fixed to get the same result on any
    // day.
    clock_stop(1782907200, 0);  // 1 July 2026
    std::set<int> none;
    // The zone is emptied after each row, so every row is set as a change from nothing and not
    // from its neighbour.
    for (int i = 0; i < time_zone_count; i++) {
        set(setting_id::timezone, time_zone_table[i].code);
        EXPECT_EQ(setting(setting_id::utc_offset), std::to_string(time_zone_table[i].utc_offset));
        if (gui().dst_start == 0 && gui().dst_end == 0) none.insert(i);
        set(setting_id::timezone, "");
    }
    // These are row numbers: a row inserted into the table shifts all later ones here, in the
    // arrow test above and in the label check below.
    const std::set<int> expected = {14, 20, 24, 26, 27, 59, 62, 68, 71, 73, 81, 83, 87, 88, 89, 90, 93};
    EXPECT_EQ(none, expected);
    EXPECT_EQ(time_zone_count, 100);
    EXPECT_EQ(tone_scheme_count, 11);
    // The label holds the letter as the single Latin-1 byte e7, not as the two bytes of UTF-8.
    EXPECT_EQ(std::string(time_zone_table[18].label), " (Asunci\xe7n)");
}

TEST_F(GuiConfiguration, LeavingTheWizardLoadsThePhoneBookInNameOrder) {
    complete_settings();
    // The higher slot is filled first and holds the later name, so neither the order of storing
    // nor a lucky slot number explains the expected list by itself.
    set_indexed(setting_id::tu_, 5, "123");
    set_indexed(setting_id::tn_, 5, "bob");
    set_indexed(setting_id::tu_, 2, "456");
    set_indexed(setting_id::tn_, 2, "Alice");
    // With the settings complete the wizard has nothing to ask, and leaving it is what fills the
    // list from the settings.
    test_support::advance_timers(5500);
    EXPECT_EQ(phone_book(), (std::vector<std::string>{"Alice=456@2", "bob=123@5"}));
}

// ---- the settings menu --------------------------------------------------------

TEST_F(GuiConfiguration, MenuPageRingDiffersByMode) {
    to_idle();
    struct row {
        const char* admin;
        std::vector<int> ring;
    } rows[] = {
        {"true", {0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 11, 7, 13, 0}},
        {"false", {0, 1, 2, 3, 4, 5, 11, 7, 13, 0}},
    };
    for (const row& r : rows) {
        set(setting_id::admin_mode, r.admin);
        gui().menu_page = 0;
        gui().set_mode(mode_menu);
        for (size_t i = 1; i < r.ring.size(); i++) {
            key("RIGHT");
            EXPECT_EQ(gui().menu_page, r.ring[i]) << r.admin;
        }
        // The same ring backwards, starting from the page 0 that the walk to the right ended on.
        for (size_t i = r.ring.size() - 1; i > 0; i--) {
            key("LEFT");
            EXPECT_EQ(gui().menu_page, r.ring[i - 1]) << r.admin;
        }
        gui().set_mode(mode_idle);
    }
}

TEST_F(GuiConfiguration, ForwardingKeysMarkTheChoiceInForce) {
    to_idle();
    struct row {
        const char* event;
        const char* keys[3];
    } rows[] = {
        {"time", {" Off", "*Time", " Always"}},
        {"none", {"*Off", " Time", " Always"}},
        {"busy", {" Off", " Time", " Always"}},
        {"all", {" Off", " Time", "*Always"}},
    };
    for (const row& r : rows) {
        set(setting_id::redirect_event, r.event);
        gui().menu_page = 0;
        gui().set_mode(mode_menu);
        EXPECT_EQ(line1(), "\x1b    Call Forwarding   \x1a");
        for (const char* label : r.keys) EXPECT_NE(line2().find(label), std::string::npos) << r.event << label;
        gui().set_mode(mode_idle);
    }
    // "Time" asks for the target, then for the time.
    gui().menu_page = 0;
    gui().set_mode(mode_menu);
    key("F_RED_TIME");
    EXPECT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(text(gui().edit_setting), "redirect_number");
    gui().edit_text = str("200");
    // One key press starts a chain: storing the number opens the editor for the time, and only
    // storing the time returns to the menu.
    key("ENTER");
    EXPECT_EQ(setting(setting_id::redirect_number), "200");
    EXPECT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(text(gui().edit_setting), "redirect_time");
    gui().edit_text = str("20");
    key("ENTER");
    EXPECT_EQ(setting(setting_id::redirect_time), "20");
    EXPECT_EQ(gui().mode, mode_menu);
    EXPECT_NE(line2().find("*Time"), std::string::npos);
}

// The factory reset only follows a confirmed, non-empty entry of the right
// administrator password, once.
TEST_F(GuiConfiguration, ResetNeedsTheConfirmedAdministratorPassword) {
    to_idle();
    struct row {
        const char* password;  // the setting
        const char* typed;
        const char* last_key;
        int reset;
    } rows[] = {
        {"5172", "5172", "ENTER", 1}, {"5172", "5173", "ENTER", 0}, {"5172", "", "ENTER", 0},
        {"", "", "CANCEL", 0},        {"", "", "ENTER", 0},         {"secret", "SECRET", "ENTER", 1},
        {"5172", "5172", "CANCEL", 0},
    };
    for (const row& r : rows) {
        set(setting_id::admin_mode_password, r.password);
        gui().menu_page = 2;
        gui().set_mode(mode_menu);
        // Called before the key so that resets() counts only what this entry causes.
        sent();
        key("F_CONFIRM_RESET");
        ASSERT_EQ(gui().mode, mode_edit) << r.typed;
        EXPECT_EQ(text(gui().edit_title), "Admin Mode Pwd");
        gui().edit_text = str(r.typed);
        // The text was not typed, so the cursor has to be moved to its end by hand.
        gui().cursor = gui().edit_text.length();
        key(r.last_key);
        EXPECT_EQ(resets(), r.reset) << r.password << "/" << r.typed << "/" << r.last_key;
        // A successful reset goes on to the reboot question; anything else falls back to the menu.
        EXPECT_EQ(gui().mode, r.reset ? mode_confirm : mode_menu);
        if (r.reset) {
            EXPECT_EQ(line1().substr(0, 7), "Reboot?");
        }
        // A later entry of the same text is no confirmation.
        gui().set_mode(mode_idle);
        // The matching text is put back and the menu entered without the password prompt, so the
        // text alone must not trigger a reset.
        gui().edit_text = str(r.typed);
        gui().set_mode(mode_menu);
        EXPECT_EQ(resets(), 0);
        gui().set_mode(mode_idle);
    }
}

// ---- the phone book ---------------------------------------------------------------

TEST_F(GuiConfiguration, PhoneBookSlotsRenamesAndBound) {
    to_idle();
    gui().add_phonebook_entry(str("Bob"), str("sip:200"), str(), str("none"));
    // The scheme is removed whatever its case, which makes this the same number as Bob's. The
    // entry is renamed in slot 0 and no second one is added.
    gui().add_phonebook_entry(str("Robert"), str("SIP:200"), str(), str("none"));
    EXPECT_EQ(phone_book(), (std::vector<std::string>{"Robert=200@0"}));
    EXPECT_EQ(indexed(setting_id::tn_, 0), "Robert");
    gui().add_phonebook_entry(str("Carl"), str("201"), str(), str("none"));
    gui().add_phonebook_entry(str("Dora"), str("203"), str(), str("none"));
    // The argument is the slot, not the place in the list: sorted by name, place 1 would be Dora,
    // but it is Carl in slot 1 who goes. A repeated call finds nothing and returns 0.
    EXPECT_EQ(gui().delete_phonebook_entry(1), 1);
    EXPECT_EQ(gui().delete_phonebook_entry(1), 0);
    EXPECT_EQ(indexed(setting_id::tu_, 1), "");
    EXPECT_EQ(indexed(setting_id::tc_, 1), "none");
    // A new entry takes the lowest free slot, here the one Carl left, and is then sorted in by
    // name.
    gui().add_phonebook_entry(str("Anna"), str("204"), str(), str("none"));
    EXPECT_EQ(phone_book(), (std::vector<std::string>{"Anna=204@1", "Dora=203@2", "Robert=200@0"}));
    // An entry without a number is refused.
    EXPECT_FALSE(gui().add_phonebook_entry(str("Nobody"), str(), str(), str("none")));
    // A full phone book refuses a new number and keeps every entry.
    for (int i = 3; i < 100; i++)
        EXPECT_TRUE(gui().add_phonebook_entry(str("x"), str(1000 + i, 0), str(), str("none")));
    EXPECT_FALSE(gui().add_phonebook_entry(str("Aaron"), str("999"), str(), str("none")));
    EXPECT_EQ(gui().tbook_records.size(), 100);
    // "Aaron" would sort to the front, so an unchanged first entry shows that the refused one left
    // no trace in the list.
    EXPECT_EQ(phone_book().front(), "Anna=204@1");
    // A known number is still renamed.
    EXPECT_TRUE(gui().add_phonebook_entry(str("Ann"), str("204"), str(), str("none")));
}

// The screen says so when a new entry does not fit.
TEST_F(GuiConfiguration, FullPhoneBookRefusesANewEntryOnTheScreen) {
    to_idle();
    for (int i = 0; i < 100; i++) gui().add_phonebook_entry(str("x"), str(1000 + i, 0), str(), str("none"));
    key("F_ADR_BOOK");
    // From the first entry, LEFT wraps round to the item for a new entry.
    key("LEFT");
    EXPECT_EQ(line1().substr(0, 10), "<New Item>");
    key("F_EDIT");
    ASSERT_EQ(gui().mode, mode_edit);
    gui().edit_text = str("zoe");
    key("ENTER");
    ASSERT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(text(gui().edit_title), "Edit Number:");
    gui().edit_text = str("555");
    key("ENTER");
    EXPECT_EQ(gui().mode, mode_phonebook);
    EXPECT_EQ(line1().substr(0, 15), "Phone book full");
    EXPECT_EQ(gui().tbook_records.size(), 100);
    // Slot 0 still has its old number, so the refused entry did not overwrite a stored one.
    EXPECT_EQ(indexed(setting_id::tu_, 0), "1000");
}

TEST_F(GuiConfiguration, PhoneBookNameLookUp) {
    to_idle();
    gui().add_phonebook_entry(str("Berlin"), str("+493"), str(), str("none"));
    gui().add_phonebook_entry(str("Office"), str("4930123"), str(), str("none"));
    gui().add_phonebook_entry(str("Zero"), str("0"), str(), str("none"));  // names no other number
    struct row {
        const char* number;
        const char* name;
    } rows[] = {{"+493", "Berlin"}, {"00493", "Berlin"}, {"030123", "Office"}, {"777", ""},
                {"", ""},         {"0", "Zero"},       {"+", ""}};
    // "00" counts as "+", so 00493 finds +493. A single leading 0 stands in for the country code:
    // 030123 and 4930123 share 30123. A bare "+" or an empty number must find nobody, although
    // nothing is left of it to differ.
    for (const row& r : rows) EXPECT_EQ(text(gui().phonebook_lookup(str(r.number))), r.name) << r.number;
}

TEST_F(GuiConfiguration, PhoneBookImportJoinsColumns) {
    to_idle();
    list_str a, b;
    for (const char* cell : {"Anna", "Berg", "100"}) a.push_back(str(cell));
    for (const char* cell : {"Carl", "Dahl"}) b.push_back(str(cell));
    gui().phonebook_import.push_back(a);
    gui().phonebook_import.push_back(b);
    gui().add_phonebook_entry(str("Old"), str("1"), str(), str("none"));
    // The name columns are joined with a blank. The second row has only two cells and thus no
    // number, so it gives no entry. The old entry is deleted before the import, which is why Anna
    // gets slot 0.
    gui().edit_phonebook(str("field0: name\nfield1: name\nfield2: number\ndelete: on\n"));
    EXPECT_EQ(phone_book(), (std::vector<std::string>{"Anna Berg=100@0"}));
}

// A key pressed twice within a second searches by its second letter.
TEST_F(GuiConfiguration, PhoneBookLetterSearch) {
    to_idle();
    gui().add_phonebook_entry(str("adam"), str("101"), str(), str("none"));
    gui().add_phonebook_entry(str("ben"), str("102"), str(), str("none"));
    set(setting_id::edit_alpha_mode, "abc");
    key("F_ADR_BOOK");
    EXPECT_EQ(gui().mode, mode_phonebook);
    // The first press searches for "a" and finds adam; the second, in time, changes the letter to
    // "b" and finds ben.
    key("2");
    key("2");
    EXPECT_EQ(line1().substr(0, 3), "ben");
}

// The directory's answer to a letter is shown in place of the entry until
// the next key: CLEAR takes it away without deleting the entry behind it,
// ENTER dials it.
TEST_F(GuiConfiguration, PhoneBookShowsTheDirectoryAnswer) {
    to_idle();
    gui().add_phonebook_entry(str("adam"), str("101"), str(), str("none"));
    // Leftover dial text is planted here so that the ENTER at the end has to prefer the
    // directory's number to it.
    gui().dial_text = str("left over");
    set(setting_id::edit_alpha_mode, "abc");
    key("F_ADR_BOOK");
    EXPECT_EQ(line1().substr(0, 4), "adam");
    gui_object::directory_reply_guess(&gui(), str(), str(), 200, str("tag: t1\n4711,Bauer\n,Meier 5000\n"));
    // The first field of the answer's first line follows the \x05 sign. The literal is split
    // because the digits of 4711 would otherwise be read as part of the hex escape.
    EXPECT_EQ(line1().substr(0, 5), "\x05" "4711");
    // "#" in a letter mode takes the next line; without a first field, the
    // rest of the line.
    key("#");
    EXPECT_EQ(line1().substr(0, 11), "\x05" "Meier 5000");
    key("CLEAR");
    EXPECT_EQ(line1().substr(0, 4), "adam");
    // CLEAR removes an entry when no answer covers it, so the list is checked as well as the
    // display.
    EXPECT_EQ(phone_book(), std::vector<std::string>({"adam=101@0"}));
    // A failed look-up shows nothing.
    gui_object::directory_reply_guess(&gui(), str(), str(), 404, str("tag: t2\n999,X\n"));
    EXPECT_EQ(line1().substr(0, 4), "adam");
    gui_object::directory_reply_guess(&gui(), str(), str(), 200, str("tag: t2\n4711,Bauer\n"));
    key("ENTER");
    ASSERT_EQ(gui().calls.size(), 1u);
    EXPECT_EQ(text(gui().calls.front().remote), "4711");
}

// ---- ENUM and the registration text -------------------------------------------------

TEST_F(GuiConfiguration, DefaultDialPlans) {
    struct row {
        const char* country;
        const char* area;
        const char* rules;
    } rows[] = {
        {"49", "30",
         "|^00([0-9]*)$|sip:+\\1@\\d;phone=yes| |^0([0-9]*)$|sip:+49\\1@\\d;phone=yes| "
         "|^([0-9]*)$|sip:+4930\\1@\\d;phone=yes| |^([a-zA-Z]+:.*)$|\\1\\2| "
         "|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]+@.+)|sip:\\1| |^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]*)$|sip:\\1@\\d|"},
        {"1", "212",
         "|^011([0-9]*)$|sip:+\\1@\\d;phone=yes| |^1([0-9]{10})$|sip:+1\\1@\\d;phone=yes|d "
         "|^([2-9][0-9]{6})$|sip:+1212\\1@\\d;phone=yes|d |^([a-zA-Z]+:.*)$|\\1\\2| "
         "|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]+@.+)|sip:\\1| |^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]*)$|sip:\\1@\\d|"},
        {"0", "30",
         "|^([a-zA-Z]+:.*)$|\\1\\2| |^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]+@.+)|sip:\\1| "
         "|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]*)$|sip:\\1@\\d|"},
    };
    // With 49 and 30, a number such as 0301234 becomes sip:+49301234 and 1234 becomes
    // sip:+49301234 too. Numbers with 00 also fit the pattern for a single 0, so the order of the
    // rules is part of the comparison. Country 0 gets none of the number rules, only the three
    // that all plans share.
    for (const row& r : rows) EXPECT_EQ(text(default_dial_plan(str(r.country), str(r.area))), r.rules) << r.country;
}

TEST_F(GuiConfiguration, EnumScreenStoresThePlanOfTheIdentity) {
    to_idle();
    gui().identity_line = 0;
    // State 4 is the dial-plan page of the identity, from which F_EDIT leads to the ENUM question.
    gui().identity_state = 4;
    gui().set_mode(mode_identities);
    key("F_EDIT");
    EXPECT_EQ(gui().mode, mode_enum);
    EXPECT_EQ(line1().substr(0, 9), "Use ENUM?");
    key("F_ON");
    EXPECT_EQ(text(gui().edit_title), "Country Code:");
    gui().edit_text = str("49");
    key("ENTER");
    EXPECT_EQ(text(gui().edit_title), "Area Code:");
    gui().edit_text = str("30");
    key("ENTER");
    EXPECT_EQ(indexed(setting_id::user_dp_exp, 1), "ENUM 49 30");
    EXPECT_EQ(indexed(setting_id::user_dp_str, 1), text(default_dial_plan(str("49"), str("30"))));
    // The stored text is also parsed into the line at once: the plan for 49 and 30 has six rules.
    EXPECT_EQ(gui().lines[0].dial_plan.size(), 6);
    EXPECT_EQ(gui().mode, mode_identities);
    EXPECT_EQ(line1(), "1* ENUM 49 30          \x1a");
    // Again: the numbers are offered; "Off" removes the plan.
    key("F_EDIT");
    key("F_ON");
    EXPECT_EQ(text(gui().edit_text), "49");
    // CANCEL does not leave the dialogue here but moves on to the next prompt, which offers the
    // stored area code.
    key("CANCEL");
    EXPECT_EQ(text(gui().edit_text), "30");
    key("CANCEL");
    // The dialogue is put back to its first question by hand, since "Off" is a choice only there.
    gui().enum_state = 0;
    gui().set_mode(mode_enum);
    key("F_OFF");
    EXPECT_EQ(indexed(setting_id::user_dp_exp, 1), "");
    EXPECT_EQ(line1(), "1* No Dialplan         \x1a");
}

TEST_F(GuiConfiguration, RegistrationTextForTheWebIsEscaped) {
    gui().lines[0].registrar_text = str("<script>x</script>");
    gui().lines[1].state = 1;
    gui().lines[2].state = 0;
    gui().lines[3].state = 4;
    // Text from the registrar takes precedence over the state and is escaped. The markup in the
    // failure text below is the phone's own and stays as it is.
    EXPECT_EQ(text(red_markup(gui(), 0, 0)), "&lt;script&gt;x&lt;/script&gt;");
    EXPECT_EQ(text(red_markup(gui(), 1, 0)), "<FONT COLOR=\"#D20000\">Registration failed</FONT>");
    EXPECT_EQ(text(red_markup(gui(), 2, 0)), "Registered");
    EXPECT_EQ(text(red_markup(gui(), 3, 0)), "");
    EXPECT_EQ(text(red_markup(gui(), -1, 0)), "");
    EXPECT_EQ(text(red_markup(gui(), 7, 0)), "");
}

// ---- the mailbox ------------------------------------------------------------------

TEST_F(GuiConfiguration, MailboxShowsAMessageOrDialsTheVoicemail) {
    to_idle();
    mwi_record message;
    message.account = str("sip:bob@pbx");
    message.line = str("0");
    message.text = str("see you");
    gui().mwi.push_back(message);
    key("F_MESSAGE");
    EXPECT_EQ(gui().mode, mode_mailbox);
    EXPECT_EQ(line1(), "bob: see you            ");
    EXPECT_NE(line2().find("Cancel"), std::string::npos);
    // Reading is enough: ENTER removes the message and returns to the idle screen.
    key("ENTER");
    EXPECT_TRUE(gui().mwi.empty());
    EXPECT_EQ(gui().mode, mode_idle);
    // Notifications without text dial their account, else the identity's
    // mailbox number.
    set_indexed(setting_id::user_mailbox, 1, "800");
    struct row {
        const char* account;
        const char* dialled;
    } rows[] = {{"sip:mbox@pbx", "sip:mbox@pbx"}, {"", "800"}};
    for (const row& r : rows) {
        // The call dialled by the previous row must be gone before the next F_MESSAGE.
        gui().calls.clear();
        gui().set_mode(mode_idle);
        mwi_record waiting;
        waiting.account = str(r.account);
        waiting.line = str("0");
        gui().mwi.push_back(waiting);
        key("F_MESSAGE");
        EXPECT_TRUE(gui().mwi.empty()) << r.account;
        ASSERT_FALSE(gui().dialed_records.empty());
        // The newest dialled call stands at the front, so the second row is not satisfied by the
        // record of the first.
        EXPECT_EQ(text(gui().dialed_records.front().remote), r.dialled);
    }
}

// ---- the call-list screen -------------------------------------------------------

TEST_F(GuiConfiguration, CallListMovesDeletesAndSaves) {
    to_idle();
    for (const char* remote : {"\"Carl\" <sip:300@pbx>", "sip:200@pbx", "sip:100@pbx"}) {
        call_list_entry e;
        e.remote = str(remote);
        e.local_uri = str("sip:me@pbx");
        gui().format_date(e.time, e.date);
        gui().dialed_records.push_back(e);
    }
    gui().lists_list = 1;
    gui().lists_view = 0;
    // A position at the end means that nothing is selected; entering the screen then moves it to
    // the first entry.
    gui().dialed_pos = gui().dialed_records.end();
    gui().set_mode(mode_lists);
    EXPECT_EQ(text(gui().dialed_pos->remote), "\"Carl\" <sip:300@pbx>");
    // LEFT from the first entry wraps to the last, and RIGHT wraps back.
    key("LEFT");
    EXPECT_EQ(text(gui().dialed_pos->remote), "sip:100@pbx");
    key("RIGHT");
    key("F_DETAILS");
    EXPECT_EQ(line1().substr(0, 4), "To: ");
    // F_DETAILS opens page 1, and RIGHT goes round the four pages.
    for (int page : {2, 3, 4, 1}) {
        key("RIGHT");
        EXPECT_EQ(gui().lists_view, page);
    }
    key("F_ADD_PHONEBOOK");
    // The display name and the address are taken apart. The number keeps its own "@pbx"; the final
    // "@0" is the slot that phone_book() appends.
    EXPECT_EQ(phone_book(), (std::vector<std::string>{"Carl=300@pbx@0"}));
    gui().set_mode(mode_lists);
    gui().lists_view = 0;
    gui().dialed_pos = gui().dialed_records.last();
    key("CLEAR");  // the last entry: the first follows
    EXPECT_EQ(text(gui().dialed_pos->remote), "\"Carl\" <sip:300@pbx>");
    key("CLEAR");
    key("CLEAR");
    EXPECT_TRUE(gui().dialed_records.empty());
    gui().draw();
    EXPECT_EQ(line1().substr(0, 19), "(No data available)");
    // What CLEAR does depends on what is left: it deletes an entry while there is one, goes from
    // an empty list to the choice of lists, and from there to the idle screen.
    key("CLEAR");
    EXPECT_EQ(gui().lists_list, 0);
    EXPECT_EQ(line1().substr(0, 12), "Select List:");
    key("CLEAR");
    EXPECT_EQ(gui().mode, mode_idle);
}

}  // namespace
