// The identities (mode 2) and mailbox (mode 22) screens.
#include "app/translation.h"
#include "ui/core/gui_object.h"

int gui_object::key_identities(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_identities() {}
void gui_object::enter_identities() {}
void gui_object::leave_identities() {}

int gui_object::key_mailbox(const str& key) { return leave_on_cancel(key); }
void gui_object::draw_mailbox() {}
void gui_object::enter_mailbox() {}
void gui_object::leave_mailbox() {}

void gui_object::dial_mailbox() {}

str red_markup(const gui_object& gui, int identity, int language) {
    if (identity < 0 || identity >= gui_object::line_count) return str();
    const gui_line& line = gui.lines[identity];
    if (!line.registrar_text.is_empty()) return line.registrar_text;
    if (line.state == 1) return str("<FONT COLOR=\"#D20000\">") + translate_display(167, language) + str("</FONT>");
    if (line.state == 0) return translate_display(170, language);
    return str();
}
