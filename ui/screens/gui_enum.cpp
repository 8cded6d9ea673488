// The ENUM screen (mode 17): "Use ENUM?" for one identity; "On" asks for the
// country and the area code and stores the expression "ENUM country area"
// with the default dial-plan rules made from them, "Off" removes the
// identity's dial plan. The identities screen opens it and gets it back.
#include "app/phone.h"
#include "app/translation.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int screen_ms = 120000;

void store_plan(int identity, const str& expression, const str& rules) {
    settings_store* s = current_settings();
    if (!s) return;
    s->set_indexed(setting_id::user_dp_exp, identity + 1, expression, false);
    s->set_indexed(setting_id::user_dp_str, identity + 1, rules, false);
}

// Word n of an "ENUM country area" expression; empty for other plans.
str enum_word(const str& expression, int n) {
    if (expression.get_field(0, ' ') != "ENUM") return str();
    return expression.get_field(n, ' ');
}

}  // namespace

str default_dial_plan(const str& c, const str& a) {
    const int n = c.value();
    str rules;
    if (n == 1) {
        rules += str("|^011([0-9]*)$|sip:+\\1@\\d;phone=yes| ");
        rules += str("|^1([0-9]{10})$|sip:+1\\1@\\d;phone=yes|d ");
        rules += str("|^([2-9][0-9]{6})$|sip:+1") + a + str("\\1@\\d;phone=yes|d ");
    } else if (n > 1) {
        rules += str("|^00([0-9]*)$|sip:+\\1@\\d;phone=yes| ");
        rules += str("|^0([0-9]*)$|sip:+") + c + str("\\1@\\d;phone=yes| ");
        rules += str("|^([0-9]*)$|sip:+") + c + a + str("\\1@\\d;phone=yes| ");
    }
    rules += str("|^([a-zA-Z]+:.*)$|\\1\\2| ");
    rules += str("|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]+@.+)|sip:\\1| ");
    rules += str("|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]*)$|sip:\\1@\\d|");
    return rules;
}

void gui_object::draw_enum() {
    if (enum_state == 0) show_screen(translate_display(129, language), 39, 0, 40, str());
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::enter_enum() {
    const int i = identity_line >= 0 && identity_line < line_count ? identity_line : 0;
    gui_line& line = lines[i];
    if (enum_state == 1) {
        // The country code has just been typed; the area code comes next.
        const str area = enum_word(line.dial_plan_exp, 2);
        line.dial_plan_exp = str("ENUM ") + edit_text + str(" ") + area;
        input_mode = 0;
        enum_state = 2;
        open_text_entry(area, translate_display(130, language), str(), 0, mode_enum);
    } else if (enum_state == 2) {
        const str country = line.dial_plan_exp.get_field(1, ' ');
        const str area = edit_text;
        store_plan(i, str("ENUM ") + country + str(" ") + area, default_dial_plan(country, area));
        set_mode(enum_return_mode);
    }
}

void gui_object::leave_enum() {}

int gui_object::key_enum(const str& key) {
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    const int i = identity_line >= 0 && identity_line < line_count ? identity_line : 0;
    if (key == "CANCEL") {
        set_mode(mode_idle);
        return 0;
    }
    if (key == "OFFHOOK" || key == "SPEAKER") {
        answer_ringing(key);
        return 0;
    }
    if (key == "ENTER" && answer_ringing(key)) return 0;
    if (key == "ENTER" || key == "KEY_F_OK" || key == "F_ON" || key == "F_DEF_ON") {
        input_mode = 0;
        enum_state = 1;
        open_text_entry(enum_word(lines[i].dial_plan_exp, 1), translate_display(131, language), str(), 0, mode_enum);
        return 0;
    }
    if ((key == "F_OFF" || key == "F_DEF_OFF") && enum_state == 0) {
        store_plan(i, str(), str());
        set_mode(enum_return_mode);
    }
    return 0;
}
