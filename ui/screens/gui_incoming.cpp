// The incoming call (mode 9) and the texts that name a party.
#include "ui/core/gui_object.h"

int gui_object::key_incoming(const str&) { return 0; }
void gui_object::draw_incoming() {}
void gui_object::enter_incoming() {}
void gui_object::leave_incoming() {}

// The party as the display names it: for now its user part (or host).
str gui_object::party_text(const str& address) { return address_user(address); }
