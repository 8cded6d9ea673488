// Placing calls: the function-key line of a new call and dialling a number.
#include "ui/core/gui_object.h"

int gui_object::line_for_call(const str&, const str&) { return -1; }

void gui_object::dial_number(const str&, const str&, const str&) {}
