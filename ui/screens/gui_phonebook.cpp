// The phone book (mode 3).
#include "ui/core/gui_object.h"

int gui_object::key_phonebook(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_phonebook() {}
void gui_object::enter_phonebook() {}
void gui_object::leave_phonebook() {}

void gui_object::add_phonebook_entry(const str&, const str&, const str&, const str&) {}

void gui_object::delete_phonebook_entry(int) {}

void gui_object::clear_phonebook() { tbook_records.clear(); }

void gui_object::edit_phonebook(const str&) {}
