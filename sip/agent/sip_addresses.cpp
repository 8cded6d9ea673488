// The phone's own addresses and identity transports, from the settings of the
// current phone.
#include "sip/agent/sip.h"

#include "app/phone.h"
#include "app/tables/setting_ids.h"

namespace {

}  // namespace

// Builds every address from the current phone's settings at each call and stores nothing, so a
// changed setting shows at the next call. The contact address falls back to the local one when no
// public address is set.
str sip::local_address(int with_port) const {
    const settings_store* settings = current_settings();
    if (!settings) return str();
    const str address = settings->get(setting_id::ip_adr);
    if (address.is_empty() || !with_port) return address;
    int port = 5060;
    if (settings->is_true_setting(setting_id::use_nw_port)) {
        const int configured = settings->get(setting_id::network_id_port).value();
        if (configured != 0) port = configured;
    }
    return address + ":" + str(port, 0);
}

str sip::contact_address(int with_port) const {
    const settings_store* settings = current_settings();
    if (!settings) return str();
    const str public_address = settings->get(setting_id::ip_adr2);
    if (public_address.is_empty()) return local_address(with_port);
    if (!with_port) return public_address;
    return public_address + ":" + settings->get(setting_id::sip_port2);
}

str sip::line_transport(int line) const {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= line_count) return str();
    return settings->get_indexed(setting_id::user_transport, line + 1);
}
