// The set-up wizard (mode 5). At every start of a phone it shows the start
// screen for 5.5 s, then asks one step at a time for what the phone still
// lacks (language, network, tone scheme, time zone, account) and gives way
// to the idle screen. The settings menu reuses single steps of it (language,
// dial tone, time zone, DHCP, web server type, function keys), which return
// to the menu. Its first entry registers the settings observers.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/network_settings.h"
#include "ui/core/gui_object.h"
#include "ui/screens/wizard_tables.h"

namespace {

// Runs the wizard as a state machine on wizard_step, where 0 means that nothing is left to ask.
// next_wizard_step reads the settings store and picks the first gap, so an answer has to be stored
// before it is called. enter_wizard puts the highlight on the stored value, draw_wizard paints the
// step, and key_wizard edits, stores and moves on. Steps 1 to 9 and 17 belong to the set-up run,
// and 10 to 16 are opened from the menu and mostly return there. wizard_choice is shared by the
// list steps, so it is reset or reloaded when the step changes.
constexpr int check_screen_ms = 5500;
constexpr int language_count = 14;

struct labelled_value {
    int label_text;
    const char* value;
};

// The web server types: label text and the value of `webserver_type`.
const labelled_value webserver_types[] = {
    {722, "off"},
    {723, "http"},
    {724, "https"},
    {725, "http_https"},
};
constexpr int webserver_type_count = 4;

// The function-key types: label text and the key's type word.
const labelled_value fkey_types[] = {
    {726, "line"}, {727, "dest"}, {728, "icom"}, {729, "orbit"}, {730, "recorder"},
};

// Without a settings store the value is dropped silently, and next_wizard_step will go by whatever
// get_setting then returns.
void store(int id, const str& value) {
    settings_store* s = current_settings();
    if (s) s->set(id, value, false);
}

void store_indexed(int id, int index, const str& value) {
    settings_store* s = current_settings();
    if (s) s->set_indexed(id, index, value, false);
}

// Also false when there is no store, so the function-key steps then treat the key as locked.
bool fkey_writable(int index) {
    const settings_store* s = current_settings();
    return s && s->is_indexed_writable(setting_id::fkey, index);
}

// An address setting that the wizard counts as missing.
bool unset(const str& address) { return address.is_empty() || address == "0.0.0.0"; }

// Steps whose arrows move a highlighted row, and the rows they offer.
int choice_rows(int step) {
    switch (step) {
    case 7:
    case 11:
        return tone_scheme_count;
    case 8:
    case 12:
        return time_zone_count;
    case 14:
        return webserver_type_count;
    // Step 15 lists the keys and step 16 their types, yet both use fkey_count. fkey_types
    // therefore needs a row for every index below that count.
    case 15:
    case 16:
        return gui_object::fkey_count;
    // Zero marks a step without a list. Callers test for it before they take a remainder by the
    // row count.
    default:
        return 0;
    }
}

// Steps 2 to 5 are the address, the netmask, the gateway and the first DNS server, in that order.
bool is_ip_step(int step) { return step >= 2 && step <= 5; }

// The offset is in seconds and the division drops the fraction, so 19800 (5.5 hours) falls under
// hour 5 and -12600 under hour -3.
int hour_of(int row) { return time_zone_table[row].utc_offset / 3600; }

void send_reboot(const char* milliseconds) {
    phone* p = current_phone_or_null();
    if (p) p->agent.command(str("REBOOT"), str(milliseconds), str(), str(), str(), str(), str());
}

}  // namespace

// Builds a line of 24 characters with an arrow code at either end and the text, cut to 22, centred
// between them. For "English" (7 letters) start is 9: one arrow, 8 spaces, the text, 7 spaces to
// reach 23, then the last arrow.
str choice_line(const str& text) {
    const str shown = text.substr(0, 22);
    const int start = 12 - shown.length() / 2;
    str line = str(static_cast<char>(27), 1) + str(' ', start - 1) + shown;
    line += str(' ', 23 - line.length());
    return line + str(static_cast<char>(26), 1);
}

// Fills in the fields of the text entry before switching to mode_edit, so that the new screen
// finds them ready. The cursor goes behind the last character.
void gui_object::open_text_entry(const str& text, const str& title, const str& setting, int kind,
                                 screen_mode return_to) {
    edit_text = text;
    edit_title = title;
    edit_setting = setting;
    edit_kind = kind;
    cursor = text.length();
    edit_return_mode = return_to;
    set_mode(mode_edit);
}

// ---- entering and leaving ---------------------------------------------------

void gui_object::enter_wizard() {
    // First entry only. wizard_done is set before the action URL and the observers, so entering
    // the wizard again cannot repeat this block or go back to the start screen.
    if (!wizard_done) {
        wizard_step = 0;
        wizard_done = 1;
        action_url(str("setip_finished"));
        register_observers();
        wizard_timer.call<gui_object, &gui_object::wizard_timeout>(check_screen_ms, this);
    }
    switch (wizard_step) {
    case 6:
    case 10:
        wizard_language = language;
        return;
    case 7:
    case 11: {
        wizard_choice = 0;
        const str code = get_setting(setting_id::tone_scheme);
        // A code that is not in the table leaves row 0 highlighted.
        for (int i = 0; i < tone_scheme_count; i++)
            if (code == tone_scheme_table[i].code) wizard_choice = i;
        return;
    }
    case 8:
    case 12: {
        wizard_choice = 0;
        const str code = get_setting(setting_id::timezone);
        // Counting down without a break leaves the lowest matching row, which is also the one
        // set_timezone picks.
        for (int i = time_zone_count - 1; i >= 0; i--)
            if (code == time_zone_table[i].code) wizard_choice = i;
        return;
    }
    case 14: {
        wizard_choice = 0;
        const str value = get_setting(setting_id::webserver_type);
        for (int i = 0; i < webserver_type_count; i++)
            if (value == webserver_types[i].value) wizard_choice = i;
        return;
    }
    // Highlights the present type of the key chosen at step 15; an unknown type gives row 0.
    case 16: {
        wizard_choice = 0;
        const str type = fkey_type(wizard_fkey);
        for (int i = 0; i < fkey_count; i++)
            if (type == fkey_types[i].value) wizard_choice = i;
        return;
    }
    case 9: {
        // The account typed at the prompt: user@host, or "@..." to go on
        // without an identity.
        const int at = edit_text.find(str("@"));
        if (at == 0) {
            wizard_step = 0;
            set_mode(mode_idle);
            return;
        }
        // "10@pbx" becomes user name "10" and host "pbx", and anything after a second "@" is cut
        // off. Text without an "@" stores nothing, so next_wizard_step finds the account still
        // missing.
        if (at > 0) {
            const str host = edit_text.substr(at + 1, -1);
            store_indexed(setting_id::user_name, 1, edit_text.substr(0, at));
            store_indexed(setting_id::user_host, 1, host.get_field(0, '@'));
        } else {
            wizard_choice = 0;
        }
        wizard_step = next_wizard_step();
        if (!wizard_step) set_mode(mode_idle);
        return;
    }
    default:
        wizard_choice = 0;
        return;
    }
}

// Stops the start-screen timer, which could otherwise fire after the wizard is left and change the
// step or the mode. The phone book is loaded only while it is empty, because menu steps pass
// through here too.
void gui_object::leave_wizard() {
    wizard_timer.clear();
    if (tbook_records.empty()) load_phonebook();
    start_dialog_subscriptions();
}

// Ends the start screen. If nothing is missing the phone goes straight to idle.
void gui_object::wizard_timeout() {
    wizard_step = next_wizard_step();
    if (wizard_step)
        draw();
    else
        set_mode(mode_idle);
}

// ---- the next missing piece -------------------------------------------------

int gui_object::next_wizard_step() {
    // The checks run in a fixed order and the first gap wins; 0 means the set-up is complete. This
    // is more than a query: it resets the highlight, may store a default for redirect_event, and
    // opens the text entry itself before returning 9.
    if (get_setting(setting_id::language).is_empty()) {
        wizard_choice = 0;
        wizard_language = 0;
        return 6;
    }
    // Address, netmask and gateway are all required, but one of the two DNS servers is enough.
    if (unset(get_setting(setting_id::ip_adr)) || unset(get_setting(setting_id::netmask)) ||
        unset(get_setting(setting_id::gateway)) ||
        (unset(get_setting(setting_id::dns_server1)) && unset(get_setting(setting_id::dns_server2))))
        return 1;
    if (get_setting(setting_id::tone_scheme).is_empty()) {
        wizard_choice = 0;
        return 7;
    }
    if (get_setting(setting_id::timezone).is_empty()) {
        wizard_choice = 0;
        return 8;
    }
    if (get_setting(setting_id::redirect_event).is_empty()) store(setting_id::redirect_event, str("none"));
    // A single identity with both a user name and a host completes the account, whichever line it
    // is on.
    for (int i = 1; i <= line_count; i++)
        if (!get_indexed_setting(setting_id::user_name, i).is_empty() &&
            !get_indexed_setting(setting_id::user_host, i).is_empty())
            return 0;
    // The test for 17 prevents a loop: when called from step 17 itself, the function falls through
    // to the account prompt instead of returning 17 again.
    if (wizard_step != 17 && wizard_flag) return 17;
    // The account prompt, offering the proxy's or the domain's name.
    wizard_step = 9;
    str domain = get_setting(setting_id::sip_proxy);
    if (domain.is_empty()) domain = get_setting(setting_id::dns_domain);
    // The prompt starts as "@" plus the name, with the cursor in front for typing the user.
    // Confirmed unchanged, it still begins with "@", which enter_wizard takes as going on without
    // an identity.
    edit_text = domain.is_empty() ? str() : str("@") + domain;
    edit_title = translate_display(164, language);
    cursor = 0;
    edit_kind = 4;
    // Has to be read before set_mode below changes the mode.
    edit_return_mode = mode;
    edit_setting = str();
    set_mode(mode_edit);
    wizard_choice = 0;
    return 9;
}

// ---- drawing ------------------------------------------------------------------

// The highlighted rows inside their tables (the ringer screen shares the
// choice field).
void gui_object::clamp_wizard_choice() {
    // Drawing and key handling both call this first, because they index the tables with these
    // fields unchecked.
    const int rows = choice_rows(wizard_step);
    if (rows && (wizard_choice < 0 || wizard_choice >= rows)) wizard_choice = 0;
    if (wizard_language < 0 || wizard_language >= language_count) wizard_language = 0;
}

void gui_object::draw_wizard() {
    clamp_wizard_choice();
    const int step = wizard_step;
    // The text entry owns the display during the account step.
    if (step == 9) return;
    // Step 17 has no picture of its own; drawing it moves straight on to the next gap.
    if (step == 17) {
        wizard_step = next_wizard_step();
        if (!wizard_step) set_mode(mode_idle);
        return;
    }
    if (step == 0) {
        display(str("drux 710"), str("Checking Configuration.."));
        return;
    }
    if (step == 1 || step == 13) {
        // The choice in force as the daemon reads it: an unset dhcp, or
        // "yes", is DHCP on.
        if (dhcp_setting_on(get_setting(setting_id::dhcp)))
            show_screen(translate_display(132, language), 41, 0, 40, str());
        else
            show_screen(translate_display(132, language), 39, 0, 42, str());
        return;
    }
    set_softkeys(3, 0, 4);
    str title, line;
    switch (step) {
    case 2:
    case 3:
    case 4:
    case 5: {
        // Indexed from step 2, so step 2 takes 133 and step 5 takes 138.
        static const int titles[] = {133, 136, 137, 138};
        title = translate_display(titles[step - 2], language);
        line = mark_cursor(edit_text, cursor);
        break;
    }
    case 6:
    case 10:
        title = str("Select Language:");
        line = choice_line(language_name(wizard_language));
        break;
    case 7:
    case 11:
        title = translate_display(139, language);
        line = choice_line(translate_display(tone_scheme_table[wizard_choice].country_text, language));
        break;
    case 8:
    case 12: {
        const time_zone_row& row = time_zone_table[wizard_choice];
        title = translate_display(140, language);
        // The label starts at the fourth character of the zone code, followed by the translated
        // country and the row's own label.
        line = choice_line(str(row.code).substr(3, -1) + str(": ") + translate_display(row.country_text, language) +
                           str(row.label));
        break;
    }
    case 14:
        title = translate_display(141, language);
        line = choice_line(translate_display(webserver_types[wizard_choice].label_text, language));
        break;
    case 15:
        title = translate_display(142, language);
        // Rows count from 0 but keys are shown from 1, so row 0 appears as 1.
        line = choice_line(translate_display(732, language) + str(" ") + str(wizard_choice + 1, 0));
        break;
    case 16:
        title = translate_display(143, language);
        line = choice_line(translate_display(fkey_types[wizard_choice].label_text, language));
        break;
    default:
        return;
    }
    display(title, line);
}

// ---- keys -----------------------------------------------------------------------

int gui_object::wizard_choice_key(const str& key) {
    const int step = wizard_step;
    const bool forward = key == "RIGHT" || key == "F_RIGHT" || key == "F_DRIGHT";
    // Any key that is not a forward arrow counts as backward, so the caller must pass arrows only,
    // as key_wizard does.
    const int delta = forward ? 1 : -1;
    if (step == 6 || step == 10) {
        // Adding the count keeps the left side from going negative: from row 0 backward, (0 - 1 +
        // 14) % 14 gives 13.
        wizard_language = (wizard_language + delta + language_count) % language_count;
        return 1;
    }
    const int rows = choice_rows(step);
    if (!rows) return 0;
    // The type of a locked function key can be seen but not changed.
    if (step == 16 && !fkey_writable(wizard_fkey)) return 0;
    if ((step == 8 || step == 12) && key != "RIGHT" && key != "LEFT") {
        // The soft arrows jump to the next zone hour: forward to its first
        // row, backward to the last row of the hour before.
        const int start = wizard_choice;
        // With hours 1, 1, 2 in rows 0 to 2, a forward jump from row 0 passes row 1 and stops at
        // row 2. The comparison with start ends the loop after one full round if all rows share an
        // hour.
        do {
            wizard_choice = (wizard_choice + delta + rows) % rows;
        } while (hour_of(wizard_choice) == hour_of(start) && wizard_choice != start);
        return 1;
    }
    wizard_choice = (wizard_choice + delta + rows) % rows;
    return 1;
}

int gui_object::key_wizard(const str& key) {
    clamp_wizard_choice();
    const int step = wizard_step;
    // Moves on to the next missing piece; the idle screen when none is.
    const auto advance = [this]() {
        wizard_step = next_wizard_step();
        if (wizard_step) return 1;
        set_mode(mode_idle);
        return 0;
    };
    // Whatever the key, step 17 only moves on.
    if (step == 17) return advance();

    if (is_fkey(key)) {
        screen_timer.clear();
        return fkey_pressed(key);
    }
    // The setting is stored before the reboot is requested, so the restarted phone finds it. The
    // wizard stays on this step meanwhile.
    if ((step == 1 || step == 13) && (key == "F_ON" || key == "F_DEF_ON" || key == "KEY_F_OK")) {
        store(setting_id::dhcp, str("on"));
        send_reboot("0");
        return 1;
    }
    // Leads into the address steps from the set-up and from the menu alike. The plain CANCEL key
    // is not in this list: further down it leaves step 1 for the idle screen and step 13 for the
    // menu.
    if ((step == 1 || step == 13) && (key == "F_OFF" || key == "F_DEF_OFF" || key == "F_CANCEL")) {
        store(setting_id::dhcp, str("off"));
        wizard_step = 2;
        edit_text = ip_edit_text(get_setting(setting_id::ip_adr));
        cursor = 0;
        return 1;
    }
    str k = key;
    // Folds the soft keys into ENTER and CANCEL so that the code below tests one name for each.
    // The DHCP steps come earlier because there these keys mean on and off.
    if (k == "F_ON" || k == "F_DEF_ON" || k == "KEY_F_OK") k = str("ENTER");
    if (k == "F_OFF" || k == "F_DEF_OFF" || k == "F_CANCEL") k = str("CANCEL");
    // Must stay ahead of the general CANCEL, CLEAR and arrow handling: in an address step these
    // keys edit the text and do not leave the wizard.
    if (is_ip_step(step) && (k == "CANCEL" || k == "CLEAR" || k == "F_CLEAR" || k == "F_BACK" || k == "RIGHT" ||
                             k == "F_RIGHT" || k == "F_DRIGHT" || k == "LEFT" || k == "F_LEFT" || k == "F_DLEFT" ||
                             is_dial_key(k))) {
        edit_ip_key(k, edit_text, cursor);
        return 1;
    }

    if (k == "CANCEL") {
        switch (step) {
        case 6:
            language = 0;
            return 1;
        case 16:
            // Goes back to the list of keys with the same key highlighted.
            wizard_step = 15;
            wizard_choice = wizard_fkey;
            return 1;
        // The set-up still needs these values, so CANCEL only returns to the first row.
        case 7:
        case 8:
            wizard_choice = 0;
            return 1;
        case 0:
        case 1:
        case 9:
            set_mode(mode_idle);
            return 0;
        default:
            // Steps opened from the menu go back to it; step 16 has been dealt with above.
            if (step >= 10 && step <= 15) set_mode(mode_menu);
            return 0;
        }
    }
    if (k == "CLEAR" || k == "F_CLEAR") {
        if (step == 6 || step == 10) {
            wizard_language = 0;
            return 1;
        }
        if (step == 13) {
            set_mode(mode_menu);
            return 0;
        }
        if (step == 16 && !fkey_writable(wizard_fkey)) return 0;
        if (choice_rows(step)) {
            wizard_choice = 0;
            return 1;
        }
        return 0;
    }
    if (k == "OFFHOOK") {
        answer_ringing(k);
        return 0;
    }
    if (k == "RIGHT" || k == "F_RIGHT" || k == "F_DRIGHT" || k == "LEFT" || k == "F_LEFT" || k == "F_DLEFT")
        return wizard_choice_key(k);
    if (k != "ENTER") return 0;

    // A ringing call takes ENTER first, and then nothing of the step is stored.
    if (answer_ringing(k)) return 0;
    switch (step) {
    case 6:
    case 10:
        store(setting_id::language, language_name(wizard_language));
        // The language observer acts on step 6 only, so step 10 is still current here and returns
        // to the menu.
        if (step == 10) {
            set_mode(mode_menu);
            return 0;
        }
        // The language observer may have moved the wizard on already.
        if (mode != mode_wizard) return 0;
        // Calling advance after the observer has already moved on would run next_wizard_step a
        // second time. It is needed only while step 6 is still current.
        if (wizard_step != 6) return 1;
        return advance();
    case 2:
        // A rejected entry leaves the step and the typed text as they are. The address steps share
        // this pattern: check, store, load the next value, put the cursor at the start.
        if (!check_address_entry(edit_text)) return 0;
        store(setting_id::ip_adr, ip_from_edit_text(edit_text));
        {
            const str mask = get_setting(setting_id::netmask);
            // Offers a common netmask when none is stored, so that it can simply be confirmed.
            edit_text = ip_edit_text(mask.is_empty() ? str("255.255.255.0") : mask);
        }
        cursor = 0;
        wizard_step = 3;
        return 1;
    case 3:
        if (!check_mask_entry(edit_text)) return 0;
        store(setting_id::netmask, ip_from_edit_text(edit_text));
        edit_text = ip_edit_text(get_setting(setting_id::gateway));
        cursor = 0;
        wizard_step = 4;
        return 1;
    case 4:
        if (!is_valid_ip(ip_from_edit_text(edit_text))) return 0;
        store(setting_id::gateway, ip_from_edit_text(edit_text));
        edit_text = ip_edit_text(get_setting(setting_id::dns_server1));
        cursor = 0;
        wizard_step = 5;
        return 1;
    case 5:
        if (!is_valid_ip(ip_from_edit_text(edit_text))) return 0;
        store(setting_id::dns_server1, ip_from_edit_text(edit_text));
        // Only the first DNS server is asked for, which is enough for next_wizard_step. This path
        // ends with the next gap or the idle screen, even when it began in the menu.
        return advance();
    case 7:
    case 11:
        // The row must be stored before wizard_choice is reset, since the choice is the index into
        // the table.
        store(setting_id::tone_scheme, str(tone_scheme_table[wizard_choice].code));
        wizard_choice = 0;
        if (step == 11) {
            set_mode(mode_menu);
            return 0;
        }
        return advance();
    case 8:
    case 12: {
        // Refers to the table row itself, so resetting wizard_choice below does not affect it.
        const time_zone_row& row = time_zone_table[wizard_choice];
        store(setting_id::timezone, str(row.code));
        store(setting_id::utc_offset, str(row.utc_offset, 0));
        store(setting_id::dst, str(row.dst));
        wizard_choice = 0;
        if (step == 12) {
            set_mode(mode_menu);
            return 0;
        }
        return advance();
    }
    case 14:
        store(setting_id::webserver_type, str(webserver_types[wizard_choice].value));
        wizard_choice = 0;
        set_mode(mode_menu);
        return 0;
    case 15:
        // Keeps the chosen key before wizard_choice is reused for its type. The mode does not
        // change here, so enter_wizard is called directly to highlight the present type.
        wizard_fkey = wizard_choice;
        wizard_step = 16;
        wizard_choice = 0;
        enter_wizard();
        return 1;
    case 16: {
        // The old value is read before the new type is stored and is written back behind it: type
        // "dest" with value "200" gives "dest 200". The text entry then opens on that value.
        edit_text = fkey_value(wizard_fkey);
        if (fkey_writable(wizard_fkey)) {
            store_indexed(setting_id::fkey, wizard_fkey, str(fkey_types[wizard_choice].value) + str(" ") + edit_text);
            edit_kind = 4;
        } else {
            // A locked key stores nothing and opens the entry with a different kind.
            edit_kind = 10;
        }
        wizard_choice = 0;
        edit_title = translate_display(144, language);
        cursor = 0;
        edit_return_mode = mode_menu;
        const settings_store* s = current_settings();
        // Names the one array element that the text entry is about; without a store the name stays
        // empty.
        edit_setting = s ? s->element_name(setting_id::fkey, wizard_fkey) : str();
        set_mode(mode_edit);
        return 0;
    }
    // Covers steps 0, 1 and 13, among others, where the plain ENTER key has no effect.
    default:
        return 0;
    }
}
