// The settings observers that keep the user interface in step with the
// settings store: tone scheme, party naming, languages, contrast,
// administrator mode, mute, default ringer, the action URLs of do-not-disturb
// and redirection, the log-on wizard, the time zone, and the identities'
// user names and dial plans. The daylight-saving observer is in
// gui_daylight_saving.cpp.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/field_reader.h"
#include "ui/core/gui_object.h"
#include "ui/screens/ringer_table.h"
#include "ui/screens/wizard_tables.h"

namespace {

// Carries changes in the settings store over into the gui_object. register_observers hands the
// object itself to the store as the context pointer, and gui_of turns that pointer back into the
// object inside a callback, so the context must be a gui_object. Most values end in fields of the
// object, while do-not-disturb and redirection raise action URLs instead. A time zone takes a
// detour: set_timezone writes the offset and the daylight-saving rule back to the store, and these
// have observers of their own. The language, log-on wizard and user name callbacks also move the
// wizard, through wizard_step and set_mode.
gui_object& gui_of(void* context) { return *static_cast<gui_object*>(context); }

// Takes all four tones and the flag from one row, so that the phone never mixes two schemes.
void copy_scheme(gui_object& gui, const tone_scheme_row& row) {
    gui.dial_tone = str(row.dial_tone);
    gui.stutter_tone = str(row.stutter_tone);
    gui.ringback_tone = str(row.ringback_tone);
    gui.busy_tone = str(row.busy_tone);
    gui.tone_flag = row.flag;
}

// The settings whose observer is `on_display_setting`.
const int display_settings[] = {
    setting_id::tone_scheme, setting_id::display_method, setting_id::language, setting_id::web_language,
    setting_id::contrast,    setting_id::admin_mode,     setting_id::mute,     setting_id::ring_sound,
    setting_id::dnd_mode,    setting_id::redirect_event, setting_id::logon_wizard,
};

}  // namespace

// Runs its body once per object. The flag is set after the store has been found, so a call made
// without a store leaves registration open for a later one.
void gui_object::register_observers() {
    settings_store* s = current_settings();
    if (!s || observers_registered) return;
    observers_registered = 1;
    // An id added to display_settings also needs a case in on_display_setting; without one it
    // lands in the default branch and is ignored.
    for (const int id : display_settings) s->add_observer(id, &gui_object::on_display_setting, this, nullptr);
    s->add_observer(setting_id::utc_offset, &gui_object::set_utc_offset, this, nullptr);
    s->add_observer(setting_id::timezone, &gui_object::set_timezone, this, nullptr);
    s->add_observer(setting_id::dst, &gui_object::update_dst, this, nullptr);
    s->add_array_observer(setting_id::user_name, &gui_object::on_user_name, this, nullptr);
    s->add_array_observer(setting_id::user_dp_str, &gui_object::on_dial_plan_setting, this, nullptr);
    s->add_array_observer(setting_id::user_dp_exp, &gui_object::on_dial_plan_setting, this, nullptr);
}

void gui_object::on_display_setting(int id, const str& value, void* context, void*) {
    gui_object& gui = gui_of(context);
    switch (id) {
    case setting_id::tone_scheme:
        for (int i = 0; i < tone_scheme_count; i++)
            if (value == tone_scheme_table[i].code) copy_scheme(gui, tone_scheme_table[i]);
        // An unknown code leaves the tones in use alone. If no scheme has been loaded yet, row 0
        // fills in, so there is a dial tone to play.
        if (gui.dial_tone.is_empty()) copy_scheme(gui, tone_scheme_table[0]);
        break;
    case setting_id::display_method:
        gui.display_method = value == "display_name"          ? 1
                             : value == "display_number"      ? 2
                             : value == "display_name_number" ? 3
                                                              : 0;
        break;
    case setting_id::language:
        gui.language = find_display_language(value);
        // Step 6 waits for a language, so a valid one arriving from anywhere completes it. When
        // key_wizard stores the choice itself, the wizard may already have moved on here before
        // that store call returns, and key_wizard checks for this.
        if (gui.language > 0 && gui.mode == mode_wizard && gui.wizard_step == 6) {
            gui.wizard_step = gui.next_wizard_step();
            if (gui.wizard_step)
                gui.draw_wizard();
            else
                gui.set_mode(mode_idle);
        }
        break;
    case setting_id::web_language: {
        phone* p = current_phone_or_null();
        if (p) p->web.language = find_web_language(value);
        break;
    }
    case setting_id::contrast:
        gui.set_contrast(value.value());
        break;
    case setting_id::admin_mode:
        gui.admin_mode_on = is_true(value);
        break;
    case setting_id::mute:
        gui.mic_muted = is_true(value);
        break;
    case setting_id::ring_sound: {
        int row = 0;
        // Searches from the last row down, so the highest of several equal names wins. An unknown
        // name leaves row 0.
        for (int i = ringer_count() - 1; i >= 0; i--) {
            if (ringer_name(i) == value) {
                row = i;
                break;
            }
        }
        gui.default_ringer = ringer_program(row);
        break;
    }
    case setting_id::dnd_mode:
        gui.action_url(str(is_true(value) ? "dnd_on" : "dnd_off"));
        break;
    case setting_id::redirect_event: {
        bool on = value == "all";
        // A timed redirection counts as on here only with a redirect_time of 0: "time" with 0
        // reports redirection_on, "time" with 20 reports redirection_off.
        if (value == "time") on = gui.get_setting(setting_id::redirect_time).value() == 0;
        gui.action_url(str(on ? "redirection_on" : "redirection_off"));
        break;
    }
    case setting_id::logon_wizard:
        gui.wizard_flag = is_true(value);
        // Steps 17 and 9 belong to the log-on, so switching the flag off while one of them is
        // current ends in the idle screen.
        if (!gui.wizard_flag && (gui.wizard_step == 17 || gui.wizard_step == 9)) gui.set_mode(mode_idle);
        break;
    default:
        break;
    }
}

// The first row with the code is used. An unknown code changes neither the offset nor the
// daylight-saving rule.
void gui_object::set_timezone(int, const str& value, void*, void*) {
    settings_store* s = current_settings();
    if (!s) return;
    for (int i = 0; i < time_zone_count; i++) {
        const time_zone_row& row = time_zone_table[i];
        if (value != row.code) continue;
        // The offset first: the daylight-saving window is worked out with it.
        s->set(setting_id::utc_offset, str(row.utc_offset, 0), false);
        s->set(setting_id::dst, str(row.dst), false);
        return;
    }
}

void gui_object::set_utc_offset(int, const str& value, void* context, void*) {
    gui_object& gui = gui_of(context);
    gui.utc_offset = value.value();
    gui.draw();
}

// Whichever identity changed, the first one decides: while it has a name nothing happens. Once it
// is empty the wizard opens, at step 17 with the log-on flag set and at the account step 9 without
// it.
void gui_object::on_user_name(int, int, const str&, void* context, void*) {
    gui_object& gui = gui_of(context);
    if (!gui.get_indexed_setting(setting_id::user_name, 1).is_empty()) return;
    gui.wizard_step = gui.wizard_flag ? 17 : 9;
    gui.set_mode(mode_wizard);
}

void gui_object::on_dial_plan_setting(int id, int index, const str& value, void* context, void*) {
    gui_object& gui = gui_of(context);
    // Identities count from 1 and lines from 0, so index 1 belongs to lines[0]. Indexes outside 1
    // to line_count are dropped before they can reach the array.
    if (index < 1 || index > line_count) return;
    gui_line& line = gui.lines[index - 1];
    if (id == setting_id::user_dp_exp) {
        line.dial_plan_exp = value;
        return;
    }
    // The old rules are cleared first because the new value replaces the whole list. Reading stops
    // at the first empty field, so "a b" gives two rules and an empty value leaves none.
    line.dial_plan.clear();
    field_reader rules(value, ' ');
    for (str rule = rules.next(); !rule.is_empty(); rule = rules.next()) line.dial_plan.push_back(rule);
}
