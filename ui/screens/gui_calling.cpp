// The outgoing call (mode 7) and the wait for call completion (mode 8).
#include "ui/core/gui_object.h"

int gui_object::key_calling(const str&) { return 0; }
void gui_object::draw_calling() {}
void gui_object::enter_calling() {}
void gui_object::leave_calling() {}

int gui_object::key_completion_wait(const str&) { return 0; }
void gui_object::draw_completion_wait() {}
void gui_object::enter_completion_wait() {}
void gui_object::leave_completion_wait() {}

void gui_object::unsubscribe_call_completion() { completion_subscription = str(); }
