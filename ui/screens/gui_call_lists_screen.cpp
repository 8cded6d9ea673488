// The call-list screen (mode 1).
#include "ui/core/gui_object.h"

int gui_object::key_lists(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_lists() {}
void gui_object::enter_lists() {}
void gui_object::leave_lists() {}
