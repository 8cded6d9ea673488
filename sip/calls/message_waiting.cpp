// The message-waiting subscription of each identity follows its mailbox
// setting: a mailbox number alone is taken at the identity's registrar.
#include "sip/calls/sip_agent.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/url_text.h"

void sip_agent::on_mailbox_changed(int, int index, const str& value, void* context, void*) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    if (index < 1 || index > line_count) return;
    const int line = index - 1;
    const str line_text(line, 0);
    const str key = str("mwi") + line_text;
    // An identity without mailbox that never had one has nothing to end:
    // the end of the settings load reports every identity, and a phone
    // without mailboxes stays silent.
    bool known = false;
    for (const subscription& record : agent.subscriptions) known = known || record.key == key;
    if (value.is_empty() && !known) return;
    agent.open_tunnels();
    if (value.is_empty()) {
        agent.command(str("MWI_SUBSCRIBE"), line_text, key, str(), str(), str(), str());
        return;
    }
    str display, url, params;
    parse_contact(value, display, url, params, 0);
    str scheme, user, host, port, uri_params, headers;
    parse_url(url, scheme, user, host, port, uri_params, headers);
    if (scheme.is_empty()) scheme = "sip";
    if (user.is_empty()) {
        // "1234": a mailbox number at the identity's registrar.
        user = host;
        const str host_port = line_setting(setting_id::user_host, line);
        host = host_port.get_field(0, ':');
        port = host_port.get_field(1, ':');
    }
    const str uri = build_url(scheme, user, host, port, uri_params, headers);
    agent.command(str("MWI_SUBSCRIBE"), line_text, key, uri, str(), str(), str());
}
