// The phone book (mode 3).
#include "ui/core/gui_object.h"

int gui_object::key_phonebook(const str&) { return 0; }
void gui_object::draw_phonebook() {}
void gui_object::enter_phonebook() {}
void gui_object::leave_phonebook() {}
