// Drawing of the current screen.
#include "ui/core/gui_object.h"

void gui_object::draw() {
    // The screens are not drawn yet: the phone has no display output so far.
}
