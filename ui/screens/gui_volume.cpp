// The volume and contrast (mode 18) and ringer melody (mode 19) screens.
#include "ui/core/gui_object.h"

int gui_object::key_volume(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_volume() {}
void gui_object::enter_volume() {}
void gui_object::leave_volume() {}

int gui_object::key_ringer(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_ringer() {}
void gui_object::enter_ringer() {}
void gui_object::leave_ringer() {}
