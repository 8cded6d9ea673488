// The user interface's entry points for the daemon's events: start-up, keys,
// hook, Ethernet link, and the SIP stack's reports.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

// Takes the daemon's events with very little state: a key is logged and answered with 0, the
// update, stack and dialog entry points do nothing, and a link change is stored and can end in a
// scheduled quit.
void gui_object::start() { mode = 0; }

int gui_object::key(const str& name, int pressed) {
    str k(name);
    debug_log(6, "gui_object::key: %s %s\n", k.c_str(), pressed ? "pressed" : "released");
    if (!pressed) return 0;
    return 0;
}

void gui_object::link_state(int up) {
    link_up = up;
    // The link state is already stored here, so it is kept even when there is no phone object to
    // read the setting from.
    phone* p = current_phone_or_null();
    if (!up || !p) return;
    if (p->settings.get(setting_id::ethernet_replug) == "reboot") p->schedule_quit(0);
}

void gui_object::check_for_update() {}

void gui_object::on_stack_command(const str&, const str&) {}

void gui_object::subscribe_dialog(int, int, const str&, void*, void*) {}

str gui_object::print_statistics() const {
    static const char* const names[] = {"gui.mwi: ", "gui.dialed_records: ", "gui.missed_records: ",
                                        "gui.received_records: ", "gui.tbook_records: ", "gui.lines: "};
    str s;
    // No counter is read: each name gets a literal 0, so the text begins "gui.mwi: 0" and ends
    // after six lines.
    for (const char* name : names) {
        s += name;
        s += "0\r\n";
    }
    return s;
}
