// The connected call (mode 10).
#include "ui/core/gui_object.h"

int gui_object::key_connected(const str&) { return 0; }
void gui_object::draw_connected() {}
void gui_object::enter_connected() {}
void gui_object::leave_connected() {}
