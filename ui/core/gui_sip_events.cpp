// The SIP stack's reports to the user interface.
#include "ui/core/gui_object.h"

void gui_object::on_stack_command(const str& event, const str& a1, const str& a2, const str& a3, const str& a4,
                                  const str& a5, const str& a6, const str& a7) {
    on_line_event(event, a1, a2, a3, a4, a5, a6, a7);
}
