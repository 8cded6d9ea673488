// Placing calls: the function-key line of a new call and dialling a number.
#include "app/phone.h"
#include "ui/core/gui_object.h"

int gui_object::line_for_call(const str&, const str&) { return -1; }

void gui_object::dial_number(const str&, const str&, const str&) {}

// For now the target as typed, in the current identity's domain when it
// names none.
str gui_object::complete_uri(const str& text) const {
    str target = text;
    if (target.substr(0, 4) == "sip:") target = target.substr(4, -1);
    if (target.find(str("@")) < 0) {
        const str domain = get_indexed_setting(setting_id::user_host, current_line() + 1);
        if (!domain.is_empty()) target += str("@") + domain;
    }
    return str("<sip:") + target + str(">");
}

// Least form: the call goes out to the completed target.
void gui_object::call_number(list_gui_call::iterator call, const str& number, const str&) {
    phone* p = current_phone_or_null();
    if (call == calls.end() || !p) return;
    const str target = complete_uri(number);
    call->remote = target;
    call->state = 7;
    p->agent.command(str("DIAL"), str(call->call_id, 0), target, str(), str(), str(), str());
}

// Least forms: the directory look-ups of the dial and phone-book screens.
void gui_object::directory_lookup_guess() {}
void gui_object::directory_lookup_address() {}
