// The seven identities as the user interface sees them: registration state
// and URI from the REGISTRATION events, the URI of the next call, and the
// temporary log-on that asks for a missing password.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

// The state an outcome gives: "REFUSED" and unknown outcomes 1,
// "CONFIRMED" 0, "CLOSED" 4.
int outcome_state(const str& outcome) {
    if (outcome == "CONFIRMED") return 0;
    if (outcome == "CLOSED") return 4;
    return 1;
}

}  // namespace

// Applies one registration event to the identity it names. An index outside 0 to 6 is logged and
// dropped before the array is touched, and a kind other than the three known ones changes nothing.
void gui_object::on_registration(const str& kind, const str& outcome, const str& line_text, const str& uri,
                                 const str& text) {
    const int i = line_text.value();
    if (i < 0 || i >= line_count) {
        debug_log(0, "Illegal line\n");
        return;
    }
    const bool registrar = kind == "REGISTRAR";
    if (!registrar && kind != "GATEKEEPER" && kind != "GATEWAY") return;
    gui_line& line = lines[i];
    line.state = outcome_state(outcome);
    // Closing keeps the URI, so a closed line can still supply one; outgoing_uri therefore checks
    // the state of its fallback lines.
    if (line.state == 4) {
        line.registrar_text = str();
        line.dial_plan.clear();
        line.dial_plan_exp = str();
    } else {
        line.uri = uri;
        // GATEKEEPER and GATEWAY events update state and URI but leave the registrar's text as it
        // was.
        if (registrar) line.registrar_text = text;
    }
    draw();
}

bool gui_object::any_line_registered() const {
    for (const gui_line& line : lines)
        if (line.state == 0) return true;
    return false;
}

str gui_object::outgoing_uri() const {
    const gui_line& chosen = lines[current_line()];
    // The current line wins whatever its state, even closed or refused; only the fallback below
    // insists on a registered line, taking the lowest index.
    if (!chosen.uri.is_empty()) return chosen.uri;
    for (const gui_line& line : lines)
        if (!line.name.is_empty() && !line.uri.is_empty() && line.state == 0) return line.uri;
    return str();
}

str gui_object::line_uri(int index) const {
    if (index < 0 || index >= line_count || lines[index].name.is_empty()) return str();
    return lines[index].uri;
}

int gui_object::find_line(const str& text) const {
    const int v = text.value();
    if (v >= 0 && v < line_count) return v;
    str t(text);
    debug_log(2, "Line %s not found\n", t.c_str());
    return current_line();
}

// Names are matched as text against the "0" to "6" set by the constructor; an identity without a
// match opens no entry.
void gui_object::prompt_logon_password(const str& identity, const str& realm) {
    for (int i = 0; i < line_count; i++)
        if (lines[i].name == identity) open_password_entry(i, realm);
}

void gui_object::open_password_entry(int index, const str& realm) {
    settings_store* s = current_settings();
    if (index < 0 || index >= line_count || !s) return;
    // Remembers which identity is being asked, since store_logon_password reads the index back
    // from this setting.
    s->set(setting_id::auth_tmp_line, str(index, 0), false);
    edit_text = str();
    edit_title = translate_display(125, language) + str(" (") + realm + str(")");
    edit_setting = str("auth_tmp_pass");
    edit_kind = 8;
    cursor = edit_text.length();
    // Must be saved before set_mode, which overwrites mode.
    edit_return_mode = mode;
    set_mode(mode_edit);
}

void gui_object::store_logon_password() {
    settings_store* s = current_settings();
    if (!s) return;
    // Taken before the temporary setting is emptied below.
    const str password = get_setting(setting_id::auth_tmp_pass);
    const int n = get_setting(setting_id::auth_tmp_line).value();
    if (n < 0 || n >= line_count) return;
    s->set(setting_id::auth_tmp_pass, str(), false);
    // The indexed setting counts from 1: identity 0 writes entry 1, identity 6 entry 7.
    s->set_indexed(setting_id::user_pass, n + 1, password, false);
}
