// The transfer (mode 11), held calls (mode 12) and ended call (mode 13)
// screens.
#include "ui/core/gui_object.h"

int gui_object::key_transfer(const str&) { return 0; }
void gui_object::draw_transfer() {}
void gui_object::enter_transfer() {}
void gui_object::leave_transfer() {}

int gui_object::key_held(const str&) { return 0; }
void gui_object::draw_held() {}
void gui_object::enter_held() {}
void gui_object::leave_held() {}

int gui_object::key_closed(const str&) { return 0; }
void gui_object::draw_closed() {}
void gui_object::enter_closed() {}
void gui_object::leave_closed() {}
