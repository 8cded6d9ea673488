// The SIP stack's reports to the user interface.
#include "ui/core/gui_object.h"

void gui_object::on_stack_command(const str& event, const str& word) {
    on_line_event(event, word, str(), str(), str(), str(), str(), str());
}
