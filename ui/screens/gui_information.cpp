// The confirmation question (mode 4), the deny list (mode 21) and the
// system information (mode 23).
#include "ui/core/gui_object.h"

int gui_object::key_confirm(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_confirm() {}
void gui_object::enter_confirm() {}
void gui_object::leave_confirm() {}

int gui_object::key_deny_list(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_deny_list() {}
void gui_object::enter_deny_list() {}
void gui_object::leave_deny_list() {}

int gui_object::key_sysinfo(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_sysinfo() {}
void gui_object::enter_sysinfo() {}
void gui_object::leave_sysinfo() {}
