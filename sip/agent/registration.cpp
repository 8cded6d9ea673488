// The identities of the phone as the intake sees them: which line a
// Request-URI names, and the answers to the lines' REGISTER requests.
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

int sip::find_line(const str& uri) const {
    const settings_store* settings = current_settings();
    if (!settings) return -1;
    sip_uri target(uri);
    target.parse();
    if (target.user.is_empty()) return -1;
    for (int line = 0; line < line_count; line++)
        if (settings->get_indexed(setting_id::user_name, line + 1) == target.user) return line;
    return -1;
}

void sip::receive_register_response(const sip_packet& response, const str&, const str&, int) {
    debug_log(5, "REGISTER answer %d for line %d\n", response.status, response.line);
}
