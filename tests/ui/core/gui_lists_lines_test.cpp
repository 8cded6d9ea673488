// The identities' registration states and the call lists.
#include "app/translation.h"
#include "ui/core/gui_fixture.h"

namespace {

using test_support::text;

class GuiLines : public test_support::gui_fixture {};

// The rows run in order on the same lines, so later rows see what earlier ones stored. CONFIRMED
// gives state 0, CLOSED gives 4, and REFUSED, TRYING and the unknown ODD give 1. The kind is
// matched without regard to case, and an unknown kind leaves its line alone.
TEST_F(GuiLines, RegistrationStates) {
    struct row {
        const char* kind;
        const char* outcome;
        const char* line;
        int state;
        const char* uri;
        // An input, not a result: any text here makes the loop pass "ok" as the last argument.
        const char* registrar_text;
    } rows[] = {
        {"REGISTRAR", "CONFIRMED", "3", 0, "sip:3@pbx", "ok"},
        {"registrar", "REFUSED", "3", 1, "sip:3@pbx", "ok"},
        {"REGISTRAR", "TRYING", "3", 1, "sip:3@pbx", "ok"},
        {"REGISTRAR", "CLOSED", "3", 4, "sip:old@pbx", ""},  // the URI stays
        {"GATEWAY", "ODD", "4", 1, "sip:3@pbx", ""},         // no text for gateways
        {"GATEKEEPER", "CONFIRMED", "5", 0, "sip:3@pbx", ""},
        {"OTHER", "CONFIRMED", "6", 4, "", ""},
        {"REGISTRAR", "CONFIRMED", "7", -1, "", ""},  // no such line
        {"REGISTRAR", "CONFIRMED", "-1", -1, "", ""},
    };
    // The first row replaces this value, so by the time of the CLOSED row the line holds
    // "sip:3@pbx".
    gui().lines[3].uri = str("sip:old@pbx");
    for (const row& r : rows) {
        // The CLOSED row passes a URI that must not be stored, which shows that closing keeps the
        // one from the registration.
        const str uri = str(r.outcome) == "CLOSED" ? str("ignored") : str("sip:3@pbx");
        gui().on_registration(str(r.kind), str(r.outcome), str(r.line), uri, str(r.registrar_text[0] ? "ok" : ""));
        // A state of -1 marks a line number that does not exist; skipping here keeps 7 and -1 from
        // being used as an index into lines.
        if (r.state < 0) continue;
        const gui_line& l = gui().lines[str(r.line).value()];
        EXPECT_EQ(l.state, r.state) << r.kind << " " << r.outcome;
        if (r.uri[0]) {
            EXPECT_EQ(text(l.uri), str(r.outcome) == "CLOSED" ? "sip:3@pbx" : r.uri) << r.outcome;
        }
    }
    // One entry for each of the two rows with a line out of range, "7" and "-1".
    EXPECT_EQ(test_support::log_lines_with("Illegal line"), 2);
}

TEST_F(GuiLines, OutgoingUriAndFindLine) {
    EXPECT_TRUE(gui().outgoing_uri().is_empty());
    EXPECT_FALSE(gui().any_line_registered());
    gui().on_registration(str("REGISTRAR"), str("CONFIRMED"), str("2"), str("sip:two@pbx"), str());
    EXPECT_TRUE(gui().any_line_registered());
    EXPECT_EQ(text(gui().outgoing_uri()), "sip:two@pbx");
    EXPECT_EQ(gui().find_line(str("6")), 6);
    EXPECT_EQ(gui().find_line(str("7")), 0);
    EXPECT_EQ(test_support::log_lines_with("Line 7 not found"), 1);
}

// A refused line gets its text in red. A confirmed one shows the registrar's own words if there
// are any, otherwise the standard text. An unregistered line and a line out of range both give an
// empty string.
TEST_F(GuiLines, RegistrationTextForTheWebPages) {
    gui().on_registration(str("REGISTRAR"), str("REFUSED"), str("1"), str("sip:1@pbx"), str());
    gui().on_registration(str("REGISTRAR"), str("CONFIRMED"), str("2"), str("sip:2@pbx"), str());
    gui().on_registration(str("REGISTRAR"), str("CONFIRMED"), str("3"), str("sip:3@pbx"), str("200 OK from pbx"));
    // The expected words are taken from the translation table, so rewording them does not break
    // the test.
    EXPECT_EQ(text(red_markup(gui(), 1, 0)), "<FONT COLOR=\"#D20000\">" + text(translate_display(167, 0)) + "</FONT>");
    EXPECT_EQ(text(red_markup(gui(), 2, 0)), text(translate_display(170, 0)));
    EXPECT_EQ(text(red_markup(gui(), 3, 0)), "200 OK from pbx");
    EXPECT_EQ(text(red_markup(gui(), 4, 0)), "");
    EXPECT_EQ(text(red_markup(gui(), 7, 0)), "");
}

// Of the states 0, 6, 8, 1 and 3, the hangup removes 0 (connected) and 8 (ringing at the far end).
// That leaves 6, 1 and 3, in their old order.
TEST_F(GuiLines, RemoteHangupEndsConnectedAndRemoteRingingCallsOnly) {
    to_idle();
    for (int state : {0, 6, 8, 1, 3}) {
        gui_call c;
        c.state = state;
        c.call_id = 10 + state;
        gui().calls.push_back(c);
    }
    // Written to the field directly, so no change of mode runs before the hangup.
    gui().mode = mode_connected;
    gui().remote_key(str("hangup"), str());
    ASSERT_EQ(gui().calls.size(), 3);
    EXPECT_EQ(gui().calls.front().state, 6);
    EXPECT_EQ(gui().mode, mode_dial);  // the call being dialled is shown
    // A word that is not known leaves the calls alone, even with an argument.
    gui().remote_key(str("other"), str("123"));
    EXPECT_EQ(gui().calls.size(), 3);
}

// The prompt takes a zero-based identity while the stored passwords are indexed from one, so
// identity "2" ends up in user_pass 3. Storing also empties the temporary setting, so the password
// does not remain there.
TEST_F(GuiLines, LogonPasswordGoesToTheIdentity) {
    to_idle();
    gui().prompt_logon_password(str("2"), str("pbx.example"));
    EXPECT_EQ(gui().mode, mode_edit);
    EXPECT_EQ(text(gui().edit_title), "Password (pbx.example)");
    EXPECT_EQ(gui().edit_kind, 8);
    EXPECT_EQ(gui().edit_return_mode, mode_idle);
    set(setting_id::auth_tmp_pass, "secret");
    gui().store_logon_password();
    EXPECT_EQ(text(settings().get_indexed(setting_id::user_pass, 3)), "secret");
    EXPECT_TRUE(settings().get(setting_id::auth_tmp_pass).is_empty());
}

class GuiCallLists : public test_support::gui_fixture {};

// A repeated caller moves to the front and its count rises: bob, carol, bob, dave, bob ends as bob
// (3), dave, carol. Entries merge only if both the caller and the local identity match.
TEST_F(GuiCallLists, MissedCallsMergeWithACount) {
    const str me("sip:me@pbx"), other("sip:other@pbx");
    const char* const callers[] = {"bob", "carol", "bob", "dave", "bob"};
    for (const char* c : callers) gui().add_call_record(gui().missed_records, str(c), me, str());
    ASSERT_EQ(gui().missed_records.size(), 3);
    EXPECT_EQ(text(gui().missed_records.front().remote), "bob");
    EXPECT_EQ(gui().missed_records.front().count, 3);
    EXPECT_EQ(text(gui().missed_records.at(1)->remote), "dave");
    EXPECT_EQ(text(gui().missed_records.at(2)->remote), "carol");
    // Another identity is another entry.
    gui().add_call_record(gui().missed_records, str("bob"), other, str());
    EXPECT_EQ(gui().missed_records.size(), 4);
    EXPECT_EQ(gui().missed_records.front().count, 1);
    // Dialled: the same number twice in a row leaves one entry, count 1.
    gui().add_call_record(gui().dialed_records, str("100"), me, str());
    gui().add_call_record(gui().dialed_records, str("100"), me, str());
    EXPECT_EQ(gui().dialed_records.size(), 1);
    EXPECT_EQ(gui().dialed_records.front().count, 1);
    // A new entry starts at zero; the duration is filled in later by find_call_record, which looks
    // the entry up by number and identity and writes to it.
    EXPECT_EQ(text(gui().dialed_records.front().duration), " 0:00");
    gui().find_call_record(str("100"), me, 0, str(" 1:05"));
    EXPECT_EQ(text(gui().dialed_records.front().duration), " 1:05");
}

// Numbers 0 to 104 go in, and the five oldest drop off the back, leaving 104 in front and 5 last.
TEST_F(GuiCallLists, AListKeepsItsNewestHundred) {
    for (int i = 0; i < 105; i++) gui().add_call_record(gui().received_records, str(i, 0), str("me"), str());
    EXPECT_EQ(gui().received_records.size(), 100);
    EXPECT_EQ(text(gui().received_records.front().remote), "104");
    EXPECT_EQ(text(gui().received_records.back().remote), "5");
    EXPECT_NE(text(gui().print_statistics()).find("gui.received_records: 100\r\n"), std::string::npos);
}

TEST_F(GuiCallLists, CallersWithAddressesAsLongAsADatagramKeepAListWithinItsBytes) {
    // 100 callers of some 31 KB each would hold 3 MB; the oldest give way.
    for (int i = 0; i < 100; i++) {
        // The fixed parts add 13 bytes and the number one or two, so each address has 31,014 or
        // 31,015 bytes.
        const std::string remote = "<sip:" + std::to_string(i) + std::string(31000, 'x') + "@caller>";
        gui().add_call_record(gui().missed_records, str(remote.c_str()), str("me"), str());
    }
    size_t bytes = 0;
    for (const call_list_entry& e : gui().missed_records) bytes += e.remote.length() + e.local_uri.length();
    EXPECT_LE(bytes, gui_object::list_bytes_limit);
    EXPECT_GT(gui().missed_records.size(), 1);
    // Far below the limit of 100 entries, so here it is the byte budget that removed the older
    // ones.
    EXPECT_LT(gui().missed_records.size(), 10);
    EXPECT_EQ(text(gui().missed_records.front().remote).substr(0, 7), "<sip:99");
    // One entry larger than the whole budget still stands, alone.
    gui().add_call_record(gui().missed_records, str(std::string(300000, 'y').c_str()), str("me"), str());
    EXPECT_EQ(gui().missed_records.size(), 1);
    // Entries of usual size are held by the count alone.
    for (int i = 0; i < 105; i++) gui().add_call_record(gui().missed_records, str(i, 0), str("me"), str());
    // The list is full of short entries again, so the oversized one has been pushed out as well.
    EXPECT_EQ(gui().missed_records.size(), 100);
}

// The expected times equal UTC, with no zone offset. Midnight reads 12 on the 12-hour clock, and
// the hour is not padded. At 600 seconds after the epoch the date is shown as dashes, while the
// time still reads 00:10.
TEST_F(GuiCallLists, DateAndTimeTexts) {
    struct row {
        int64_t utc;
        const char* us;
        const char* h24;
        const char* time;
        const char* date;
    } rows[] = {
        {1796429220, "on", "off", " 12:07AM", "12/5/2026"},  // 5 Dec 2026 00:07
        {1796475900, "off", "off", " 1:05PM", "5.12.2026"},  // 13:05
        {1796429220, "on", "on", " 00:07", "12/5/2026"},
        {1796475900, "on", "on", " 13:05", "12/5/2026"},
        {600, "on", "on", " 00:10", "--/--/----"},
    };
    for (const row& r : rows) {
        clock_stop(r.utc, 0);
        set(setting_id::date_us_format, r.us);
        set(setting_id::time_24_format, r.h24);
        str t, d;
        // The time comes back in the first argument and the date in the second.
        gui().format_date(t, d);
        EXPECT_EQ(text(t), r.time) << r.utc;
        EXPECT_EQ(text(d), r.date) << r.utc;
    }
}

}  // namespace
