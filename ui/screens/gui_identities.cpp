// The identities (mode 2) and mailbox (mode 22) screens. The identities
// screen pages through one identity at a time (account, display name,
// registration state, dial plan), edits them and chooses the identity of
// outgoing calls; the mailbox screen shows a short message or dials the
// voicemail of a message-waiting notification. `red_markup` gives the web
// pages an identity's registration state.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/xml_escape.h"
#include "ui/core/gui_object.h"

namespace {

// Pages through the identities and edits or activates one, and shows or dials the first entry of
// the mwi list. identity_line counts from 0 and identity_state is the page, while the settings
// count identities from 1, hence the + 1 throughout. An edit fills edit_setting, edit_text and
// cursor, names the mode to return to and switches to mode_edit. On the mailbox side everything
// turns on whether the front entry has text: text is shown and dismissed, an entry without text is
// dialed.
constexpr int screen_ms = 60000;

// Without a settings store the name is empty, so callers need no null check of their own.
str element_name(int id, int index) {
    const settings_store* s = current_settings();
    return s ? s->element_name(id, index) : str();
}

// The text goes into the markup unescaped, so a caller must pass text that is already fit for
// HTML.
str in_red(const str& text) { return str("<FONT COLOR=\"#D20000\">") + text + str("</FONT>"); }

}  // namespace

// ---- identities (mode 2) ----------------------------------------------------

void gui_object::enter_identities() { screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this); }

void gui_object::leave_identities() { screen_timer.clear(); }

// Second step of an account edit. F_EDIT on the account page opens the user name and leaves
// identity_state at 1; when the identities screen is next drawn, draw_identities calls this to
// edit the host.
void gui_object::edit_registrar() {
    const int index = identity_line + 1;
    edit_title = translate_display(165, language);
    edit_setting = element_name(setting_id::user_host, index);
    edit_text = get_indexed_setting(setting_id::user_host, index);
    // Must be reset before leaving: with 1 still set, the next draw would open this edit again
    // instead of showing the screen.
    identity_state = 0;
    edit_kind = 4;
    cursor = edit_text.length();
    edit_return_mode = mode;
    set_mode(mode_edit);
}

void gui_object::draw_identities() {
    // Keeps the index into lines valid; a value out of range falls back to the first identity.
    if (identity_line < 0 || identity_line >= line_count) identity_line = 0;
    const int i = identity_line;
    const gui_line& line = lines[i];
    const str user = get_indexed_setting(setting_id::user_name, i + 1);
    const str host = get_indexed_setting(setting_id::user_host, i + 1);
    const str account = (user.is_empty() && host.is_empty()) ? str() : user + str("@") + host;
    str name = get_indexed_setting(setting_id::user_realname, i + 1);
    if (name.is_empty()) name = user;
    // The registrar's own text wins. Without it the state chooses the message: 0 gives 170, 1
    // gives 167, any other value 171.
    str status = line.registrar_text;
    if (status.is_empty()) status = translate_display(line.state == 0 ? 170 : line.state == 1 ? 167 : 171, language);
    str plan = line.dial_plan_exp;
    if (plan.is_empty()) plan = translate_display(128, language);
    const bool active = get_setting(setting_id::active_line).value() == i + 1;
    const str prefix = str(i + 1, 0) + str(active ? "* " : ": ");

    // State 1 is not a page but the pending host edit, so nothing is drawn here.
    if (identity_state == 1) {
        edit_registrar();
        return;
    }
    const int page = identity_state;
    const str& shown = page == 0 ? account : page == 2 ? name : page == 3 ? status : plan;
    // Padding before the cut makes the title 24 characters for any text: "1* anna" has 7, is
    // filled to 22, then a blank and character 26 follow.
    const str title = (prefix + shown + str(' ', 24)).substr(0, 22) + str(" ") + str(static_cast<char>(26), 1);
    // The status page offers no edit key, and the dial plan page offers it only in admin mode.
    const int edit_key = (page == 0 || page == 2 || (page == 4 && admin_mode_on)) ? 9 : 0;
    show_screen(title, 32, (!active && !account.is_empty()) ? 75 : 0, edit_key, str());
    // On the name page F_EDIT starts from this text, so a missing real name is edited starting
    // from the user name. On the account page F_EDIT loads the user name alone instead.
    if (page == 0) edit_text = account;
    if (page == 2) edit_text = name;
    synthesizer(0, handsfree, headset_present, audio_path);
}

int gui_object::key_identities(const str& key) {
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    const int i = identity_line;
    if (key == "CANCEL") {
        set_mode(mode_menu);
        return 0;
    }
    if (key == "ENTER" || key == "OFFHOOK" || key == "SPEAKER") {
        answer_ringing(key);
        return 0;
    }
    if (key == "RIGHT" || key == "F_NEXT_WIN" || key == "LEFT") {
        // Indexed by the current page: RIGHT goes 0, 2, 3, 4, 0 and LEFT the reverse. Entry 1 maps
        // to itself because 1 is the pending host edit, not a page.
        static const int next[5] = {2, 1, 3, 4, 0};
        static const int previous[5] = {4, 1, 0, 2, 3};
        if (identity_state >= 0 && identity_state < 5)
            identity_state = key == "LEFT" ? previous[identity_state] : next[identity_state];
        return 1;
    }
    if (key == "F_DRIGHT") {
        identity_line = (identity_line + 1) % line_count;
        identity_state = 0;
        return 1;
    }
    if (key == "F_REG_ACTIVATE") {
        settings_store* s = current_settings();
        if (s) s->set(setting_id::active_line, str(i + 1, 0), false);
        set_mode(mode_idle);
        return 0;
    }
    if (key == "F_EDIT") {
        if (identity_state == 0) {
            edit_text = get_indexed_setting(setting_id::user_name, i + 1);
            edit_title = translate_display(164, language);
            edit_setting = element_name(setting_id::user_name, i + 1);
            identity_state = 1;
        } else if (identity_state == 2) {
            edit_title = translate_display(166, language);
            edit_setting = element_name(setting_id::user_realname, i + 1);
        } else if (identity_state == 4) {
            // The dial plan goes to mode_enum and so returns before the text edit setup shared by
            // the other pages.
            enum_state = 0;
            enum_return_mode = mode_identities;
            set_mode(mode_enum);
            return 0;
        } else {
            return 0;
        }
        edit_kind = 4;
        cursor = edit_text.length();
        edit_return_mode = mode_identities;
        set_mode(mode_edit);
        return 0;
    }
    if (is_fkey(key)) {
        // Undoes the restart at the top, so this screen's timeout does not fire after the key's
        // function has run.
        screen_timer.clear();
        return fkey_pressed(key);
    }
    return 0;
}

// ---- mailbox (mode 22) -----------------------------------------------------------

void gui_object::enter_mailbox() {}
void gui_object::leave_mailbox() {}

void gui_object::draw_mailbox() {
    if (!mwi.empty() && !mwi.front().text.is_empty()) {
        const mwi_record& r = mwi.front();
        const str t = address_user(r.account) + str(": ") + r.text;
        // Up to 24 characters fit the title line. Longer text is split after the 24th and shown
        // without soft keys; a front entry without text displays nothing here.
        if (t.length() >= 25)
            display(t.substr(0, 24), t.substr(24, -1));
        else
            show_screen(t, 0, 0, 2, str());
    }
    synthesizer(0, handsfree, headset_present, audio_path);
}

int gui_object::key_mailbox(const str& key) {
    const bool waiting = !mwi.empty() && mwi.front().text.is_empty();
    const auto dismiss = [this]() {
        // Only an entry with text is dropped. A notification still to be dialed stays in the list
        // when the user cancels.
        if (!mwi.empty() && !mwi.front().text.is_empty()) mwi.pop_front();
        update_mode(1);
    };
    if (key == "CANCEL" || key == "CLEAR" || key == "F_CANCEL") {
        dismiss();
        return 0;
    }
    if (key == "ENTER" || key == "KEY_F_OK") {
        if (waiting)
            dial_mailbox(key);
        else
            dismiss();
        return 1;
    }
    if (key == "OFFHOOK" || key == "SPEAKER") {
        if (waiting) dial_mailbox(key);
        return 1;
    }
    return 0;
}

// Calls the entry's account or, if that is empty, the mailbox number set for its line. The entry
// is removed before dialing, so it is gone whether or not the call succeeds.
void gui_object::dial_mailbox(const str& key) {
    if (mwi.empty()) return;
    const mwi_record r = mwi.front();
    const int line = find_line(r.line);
    const str uri = line_uri(line);
    const str number = r.account.is_empty() ? get_indexed_setting(setting_id::user_mailbox, line + 1) : r.account;
    mwi.pop_front();
    dial_number(key, number, uri);
}

// Gives an empty string for an identity out of range and for states other than 0 and 1, where the
// phone's own screen would show message 171. Registrar text takes precedence over the state, as it
// does there.
str red_markup(const gui_object& gui, int identity, int language) {
    if (identity < 0 || identity >= gui_object::line_count) return str();
    const gui_line& line = gui.lines[identity];
    // The registrar's text comes from the network: it reaches the page as
    // text, never as markup.
    if (!line.registrar_text.is_empty()) return xml_escape(line.registrar_text, false);
    if (line.state == 1) return in_red(translate_display(167, language));
    if (line.state == 0) return translate_display(170, language);
    return str();
}
