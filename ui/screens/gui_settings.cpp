// The user interface's observers of the display language and time zone.
#include "app/phone.h"
#include "app/translation.h"
#include "ui/core/gui_object.h"

void gui_object::on_display_setting(int id, const str& value, void* context, void*) {
    gui_object& gui = *static_cast<gui_object*>(context);
    if (id == setting_id::language) {
        gui.language = find_display_language(value);
    } else if (id == setting_id::web_language) {
        if (current_phone != list_phonep::iterator()) (*current_phone)->web.language = find_web_language(value);
    }
}

void gui_object::set_timezone(int, const str&, void*, void*) {}
