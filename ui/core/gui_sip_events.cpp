// The SIP stack's reports to the user interface.
#include "ui/core/gui_object.h"

void gui_object::on_stack_command(const str& event, const str&) {
    // A change of address behind a NAT: the function-key lamps follow.
    if (event == "NAT") update_fkey_leds(0);
}
