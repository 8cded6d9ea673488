// The ENUM screen (mode 17).
#include "ui/core/gui_object.h"

int gui_object::key_enum(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_enum() {}
void gui_object::enter_enum() {}
void gui_object::leave_enum() {}
