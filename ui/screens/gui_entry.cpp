// The on/off questions (modes 14 and 15) and the text entry screen (mode 16).
#include "ui/core/gui_object.h"

int gui_object::key_onoff(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_onoff() {}
void gui_object::enter_onoff() {}
void gui_object::leave_onoff() {}

int gui_object::key_edit(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_edit() {}
void gui_object::enter_edit() {}
void gui_object::leave_edit() {}
