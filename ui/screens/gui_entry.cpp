// The on/off questions (modes 14 and 15) and the text entry screen (mode
// 16).
//
// Modes 14 and 15 ask "Do not disturb?" and "Call Waiting Indication?" and
// store the answer. Mode 16 shows a title and the text being typed: digits,
// multi-tap letters, a masked password or a read-only value; on ENTER it
// stores the text into the setting the opening screen named and goes back
// to that screen. A password typed for a temporary log-on is never shown
// in clear, and the typed text is emptied once it is stored.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

// Two minutes without a key. enter_edit starts this wait and key_edit restarts it, even for a key
// that has no effect.
constexpr int entry_timeout_ms = 120000;
constexpr int tap_pause_ms = 1000;
// Soft key numbers for show_screen. The "def" variant marks the answer now in force: while the
// setting is on, the pair shown is 41 and 40; while it is off, 39 and 42.
constexpr int f_on = 39, f_off = 40, f_def_on = 41, f_def_off = 42;

// The value of `call_waiting` that the question last switched off, for all
// phones of the program together.
str saved_call_waiting;

bool starts_with(const str& text, const char* prefix) {
    const str p(prefix);
    return text.substr(0, p.length()) == p;
}

// True for the temporary log-on, whose password is never shown.
bool is_logon_entry(const gui_object& gui) { return starts_with(gui.edit_setting, "auth_tmp"); }

// Does nothing without a settings store. The dnd field is changed by the caller beforehand, so it
// takes effect either way.
void set_setting(int id, const str& value) {
    settings_store* s = current_settings();
    if (s) s->set(id, value, false);
}

// The step of the cursor over the UTF-8 character after it.
int next_character(const str& text, int at) { return utf8_sequence_length(text.substr(at, -1)); }

}  // namespace

// ---- on/off questions -----------------------------------------------------

void gui_object::draw_onoff() {
    bool on;
    int title;
    if (onoff_kind == 0) {
        title = 172;
        on = dnd != 0;
    } else {
        title = 733;
        // Only the exact text "off" counts as off; an empty or unusual value is shown as on.
        on = get_setting(setting_id::call_waiting) != "off";
    }
    show_screen(translate_display(title, language), on ? f_def_on : f_on, 0, on ? f_off : f_def_off, str());
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::enter_onoff() {}
void gui_object::leave_onoff() {}

int gui_object::key_onoff(const str& key) {
    if (key == "CANCEL" || key == "CLEAR") {
        set_mode(mode_idle);
        return 0;
    }
    // Swallowed on purpose: ENTER neither stores an answer nor picks up a ringing call here. The
    // answer has to come from a soft key or KEY_F_OK.
    if (key == "ENTER" || key == "ONHOOK" || key == "RIGHT" || key == "LEFT" || key == "MENU" || key == "REDIAL")
        return 0;
    if (key == "OFFHOOK" || key == "SPEAKER") {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing == calls.end()) return 0;
        if (key == "OFFHOOK")
            answer(ringing, 2);
        else
            answer(ringing, 0);
        return 0;
    }
    if (key == "KEY_F_OK" || key == "F_ON" || key == "F_DEF_ON") {
        if (onoff_kind == 0) {
            dnd = 1;
            set_setting(setting_id::dnd_mode, str("on"));
        } else {
            // Call waiting can hold values other than "on", so the saved one is written back. If
            // "x" was in force when the question switched it off, "x" returns; with nothing saved,
            // "on" is used.
            set_setting(setting_id::call_waiting, saved_call_waiting.is_empty() ? str("on") : saved_call_waiting);
        }
        set_mode(mode_idle);
        return 0;
    }
    if (key == "F_OFF" || key == "F_DEF_OFF" || key == "F_CANCEL") {
        if (onoff_kind == 0) {
            dnd = 0;
            set_setting(setting_id::dnd_mode, str("off"));
        } else {
            // Read before the next line overwrites the setting, or the earlier value would be
            // lost.
            saved_call_waiting = get_setting(setting_id::call_waiting);
            set_setting(setting_id::call_waiting, str("off"));
        }
        set_mode(mode_idle);
        return 0;
    }
    if (is_fkey(key)) return fkey_on_timed_screen(key);
    return 0;
}

// ---- text entry -----------------------------------------------------------

void gui_object::enter_edit() {
    tap_count = 0;
    screen_timer.call<gui_object, &gui_object::screen_timeout>(entry_timeout_ms, this);
}

void gui_object::leave_edit() {
    // Both timers call back into this object, so one left running would fire while another screen
    // is up.
    screen_timer.clear();
    edit_timer.clear();
}

void gui_object::draw_edit() {
    str title = edit_title;
    if (edit_kind == 4 || edit_kind == 8) {
        // Pads or cuts the title to 20 characters so that the four-character mode tag ends at
        // column 24. "Name" gets 16 blanks and then " abc".
        title = (title + str(' ', 20)).substr(0, 20);
        title += input_mode == 2 ? str(" ABC") : input_mode == 1 ? str(" abc") : str(" 123");
    }
    str text = edit_text;
    if (edit_kind == 8) {
        str masked('*', edit_text.length());
        // The newest character stays readable only in the letter modes, where repeated taps change
        // it. With "ab7" the display is "**7"; in digit mode, or for a log-on, it is "***".
        const bool last_in_clear = input_mode != 0 && show_last_char && !is_logon_entry(*this);
        if (last_in_clear && !edit_text.is_empty()) {
            const int last = edit_text.length() - 1;
            masked = masked.substr(0, last) + edit_text.substr(last, 1);
        } else {
            // Re-arms the flag, so a cleared show_last_char hides the character for one drawing
            // only.
            show_last_char = 1;
        }
        text = masked;
    }
    const int w = edit_title.length();
    int from = 0, mark = cursor;
    // Long text scrolls once the cursor reaches 24. The window starts one title length before the
    // cursor: with a title of 12 and the cursor at 30, it starts at 18 and the mark is at 12.
    if (cursor >= 24) {
        from = cursor - w;
        mark = w;
    }
    text = text.substr(from, -1);
    const str line2 = edit_kind == 10 ? text : mark_cursor(text, mark);
    display(title, line2);
    synthesizer(0, handsfree, headset_present, audio_path);
}

// Handles one key and returns 1 when the screen must be redrawn. Branches that leave the screen
// return directly and so skip the last_key bookkeeping at the end, which the multi-tap input
// depends on.
int gui_object::key_edit(const str& key) {
    const clock_time now = clock_now();
    const int key_sec = static_cast<int>(now.seconds);
    const int key_usec = now.microseconds;
    screen_timer.call<gui_object, &gui_object::screen_timeout>(entry_timeout_ms, this);
    int result = 0;
    if (key == "CANCEL" || key == "F_CANCEL") {
        // Emptied before the mode changes, so an abandoned password does not stay in memory shared
        // with other screens.
        edit_text = str();
        if (is_logon_entry(*this)) {
            update_mode(1);
            return 1;
        }
        if (edit_setting == "cmc_code") cmc_dtmf(false);
        set_mode(edit_return_mode);
        return 0;
    }
    if (key == "ENTER" || key == "KEY_F_OK") return store_edit();
    const bool back = key == "F_BACK";
    const bool clear = key == "CLEAR" || key == "F_CLEAR";
    // CLEAR wipes the whole text only when none of these cases applies. Otherwise it falls through
    // to the next branch and works like F_BACK: a password "1234" with the cursor at its end
    // becomes "123".
    if (clear && !(edit_return_mode == mode_identities || edit_return_mode == mode_idle ||
                   edit_return_mode == mode_phonebook || wizard_step == 9 || edit_kind == 8 || is_logon_entry(*this) ||
                   edit_kind == 4 || starts_with(edit_setting, "fkey"))) {
        if (edit_kind != 10) {
            edit_text = str();
            cursor = 0;
            result = 1;
        }
    } else if (back || clear) {
        if (edit_kind != 10 && erase_before_cursor()) {
            result = 1;
        } else {
            // CLEAR asks for a redraw even when there was nothing to erase; F_BACK does not.
            result = clear ? 1 : 0;
        }
    } else if (key == "F_URLL" || key == "F_URLU" || key == "F_KANA" || key == "F_123") {
        // Ends the running tap sequence, so the next key starts a fresh character in the new mode.
        tap_count = 0;
        toggle_input_mode();
        result = 1;
    } else if (key == "OFFHOOK") {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing != calls.end()) {
            // A ringing call comes first. Without one, lifting the handset matters only for
            // "cmc_code", where it moves the audio to the handset.
            answer(ringing, 2);
        } else if (edit_setting == "cmc_code") {
            audio_path = 2;
            handsfree = 0;
            result = 1;
        }
    } else if (key == "SPEAKER") {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing != calls.end()) answer(ringing, 0);
    } else if (key == "ONHOOK") {
    } else if (key == "RIGHT" || key == "F_RIGHT") {
        if (edit_kind != 10 && cursor < edit_text.length()) {
            // The cursor counts bytes but must stand between whole UTF-8 characters: before a
            // two-byte letter it moves from 0 to 2.
            cursor += next_character(edit_text, cursor);
            result = 1;
        }
    } else if (key == "LEFT" || key == "F_LEFT") {
        if (edit_kind != 10 && cursor > 0) {
            cursor -= utf8_backspace(edit_text.substr(0, cursor));
            result = 1;
        }
    } else if (is_dial_key(key)) {
        const bool digit = key.length() == 1 && key[0] >= '0' && key[0] <= '9';
        // Kinds 0 and 1 take digits only, and kind 1 stops at four characters.
        if (edit_kind == 0 || (edit_kind == 1 && edit_text.length() < 4)) {
            if (digit) {
                edit_text = edit_text.substr(0, cursor) + key + edit_text.substr(cursor, -1);
                cursor++;
                result = 1;
            }
        } else if (edit_kind == 4 || edit_kind == 8) {
            int complete = 0;
            // In these kinds the star key switches the input mode, so it never reaches
            // edit_insert.
            if (key == "*")
                toggle_input_mode();
            else
                complete = edit_insert(key_sec, key_usec, key, 0);
            if (input_mode != 0) edit_timer.call<gui_object, &gui_object::edit_timer_expired>(tap_pause_ms, this);
            result = 1;
            if (complete) {
                // Noted here because the return skips the common code below. It keeps the key
                // really pressed, not the "ENTER" passed on.
                last_key = key;
                last_key_sec = key_sec;
                last_key_usec = key_usec;
                return key_edit(str("ENTER"));
            }
        }
    } else if (is_fkey(key)) {
        return fkey_on_timed_screen(key);
    }
    last_key = key;
    const clock_time after = clock_now();
    last_key_sec = static_cast<int>(after.seconds);
    last_key_usec = after.microseconds;
    return result;
}

// Stores edit_text by the name in edit_setting, then leaves the screen. With no name nothing is
// stored and the text stays in edit_text, where the opening screen can fetch it, as enter_enum
// does.
int gui_object::store_edit() {
    settings_store* s = current_settings();
    if (edit_setting.is_empty() || !s) {
        set_mode(edit_return_mode);
        return 0;
    }
    if (edit_setting == "cmc_code") {
        cmc_code(edit_text);
        cmc_dtmf(false);
        edit_text = str();
        set_mode(edit_return_mode);
        return 0;
    }
    // A read-only value is never written; ENTER answers a ringing call or just goes back.
    if (edit_kind == 10) {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing != calls.end())
            answer(ringing, -1);
        else
            set_mode(edit_return_mode);
        return 0;
    }
    // "fkey3" means key 3. Only the target is replaced; the key's type, the first word of its
    // setting, is kept.
    if (starts_with(edit_setting, "fkey")) {
        const int n = edit_setting.substr(4, -1).value();
        const str type = s->get_indexed(setting_id::fkey, n).get_field(0, ' ');
        str target = edit_text.is_empty() ? str() : complete_uri(edit_text);
        if (!target.is_empty() && type == "icom") {
            str display, url, params, scheme, user, host, port, url_params, headers;
            parse_contact(target, display, url, params, 0);
            parse_url(url, scheme, user, host, port, url_params, headers);
            // An intercom target carries the parameter inside the angle brackets, so the closing
            // one is cut off and put back: "<sip:20@host>" becomes "<sip:20@host;intercom=true>".
            // A parameter already present is not doubled.
            if (get_param(url_params, str("intercom"), ';').is_empty())
                target = target.substr(0, target.length() - 1) + str(";intercom=true>");
        }
        s->set_indexed(setting_id::fkey, n, type + str(" ") + target, false);
    } else {
        const int id = s->find(edit_setting);
        // Ids below scalar_count are plain settings. Other names are split into base and index;
        // without an index, or with an unknown base, the array test below fails and nothing is
        // stored.
        if (id < settings_store::scalar_count) {
            s->set(id, edit_text, false);
        } else {
            str base, index_text;
            settings_store::split_name(edit_setting, base, index_text);
            const int array = index_text.is_empty() ? settings_store::indexed_count : s->find_array(base);
            if (array < settings_store::indexed_count) s->set_indexed(array, index_text.value(), edit_text, false);
        }
    }
    if (starts_with(edit_setting, "vlan")) {
        // The combined setting is "id qos", so an empty id needs a placeholder to keep the fields
        // in place: priority 5 alone gives "0 5".
        if (s->get(setting_id::vlan_id).is_empty() && !s->get(setting_id::vlan_qos).is_empty())
            s->set(setting_id::vlan_id, str("0"), false);
        s->set(setting_id::vlan, s->get(setting_id::vlan_id) + str(" ") + s->get(setting_id::vlan_qos), false);
    }
    if (edit_setting == "auth_tmp_pass") {
        // The password now lives in the identity's setting only.
        edit_text = str();
        cursor = 0;
        store_logon_password();
        update_mode(1);
        return 1;
    }
    set_mode(edit_return_mode);
    return 0;
}
