// The settings menu (mode 0). The settings screen (mode 20) has no handlers
// of its own.
#include "ui/core/gui_object.h"

int gui_object::key_menu(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_menu() {}
void gui_object::enter_menu() {}
void gui_object::leave_menu() {}
