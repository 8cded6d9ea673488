// The identities (mode 2) and mailbox (mode 22) screens.
#include "ui/core/gui_object.h"

int gui_object::key_identities(const str&) { return 0; }
void gui_object::draw_identities() {}
void gui_object::enter_identities() {}
void gui_object::leave_identities() {}

int gui_object::key_mailbox(const str&) { return 0; }
void gui_object::draw_mailbox() {}
void gui_object::enter_mailbox() {}
void gui_object::leave_mailbox() {}

void gui_object::dial_mailbox() {}
