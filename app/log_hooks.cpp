// What the log needs of the phone being served: its clock and its syslog
// client.
#include "app/log_hooks.h"

#include "app/phone.h"
#include "foundation/debug_log.h"

namespace {

bool phone_clock_of_current(phone_clock& out) {
    const phone* p = current_phone_or_null();
    if (!p) return false;
    out = p->gui.clock();
    return true;
}

void syslog_of_current(const str& message, const struct tm& when) {
    phone* p = current_phone_or_null();
    if (!p) return;
    syslog_client& client = p->syslog;
    if (!client.server.is_empty()) client.send(message, when);
}

}  // namespace

void install_log_hooks() {
    log_phone_hooks hooks;
    hooks.clock = &phone_clock_of_current;
    hooks.syslog = &syslog_of_current;
    set_log_phone_hooks(hooks);
}
