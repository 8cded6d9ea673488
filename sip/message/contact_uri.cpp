// Identity and Contact addresses of the phone's lines, from the identity
// settings of the current phone and the line's registration record.
#include "sip/message/contact_uri.h"

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "sip/agent/sip.h"
#include "sip/message/url_text.h"

namespace {

// An indexed identity setting of the line; empty for a line beyond the
// seven identities or without a current phone.
str identity_setting(int id, unsigned line) {
    if (line >= static_cast<unsigned>(sip::line_count)) return str();
    const settings_store* settings = current_settings();
    return settings ? settings->get_indexed(id, static_cast<int>(line) + 1) : str();
}

// A name-address with nothing but a URI (and a display name).
sip_address name_address(const str& uri, const str& display) {
    sip_address a;
    a.uri = uri;
    a.display = display;
    a.name_addr = 1;
    a.update_text();
    return a;
}

}  // namespace

sip_address identity_uri(const sip& agent, unsigned line, int with_display) {
    const str user = identity_setting(setting_id::user_name, line);
    const str host_port = identity_setting(setting_id::user_host, line);
    const str host = host_port.get_field(0, ':');
    const str port = host_port.get_field(1, ':');
    if (!user.is_empty() && !host.is_empty()) {
        const str display = with_display ? identity_setting(setting_id::user_realname, line) : str();
        return name_address(build_url("sip", user, host, port, str(), str()), display);
    }
    return name_address(str("sip:") + agent.contact_address(1), str());
}

sip_address contact_uri(const sip& agent, unsigned line, int use_gruu) {
    const bool known_line = line < static_cast<unsigned>(sip::line_count);
    const str user_transport = identity_setting(setting_id::user_transport, line);

    if (use_gruu && known_line && !agent.registrations[line].gruu.is_empty()) {
        str uri = agent.registrations[line].gruu;
        if (!user_transport.is_empty() && user_transport != "auto") uri += str(";transport=") + user_transport;
        return name_address(uri, str());
    }

    const str transport = agent.line_transport(static_cast<int>(line));
    str tp;
    if (transport == "udp")
        tp = ";transport=udp";
    else if (transport == "tcp")
        tp = ";transport=tcp";
    else if (transport == "tls")
        tp = ";transport=tls";

    const str user = identity_setting(setting_id::user_name, line);
    const str host = identity_setting(setting_id::user_host, line).get_field(0, ':');

    str first;
    str second;
    if (user_transport == "tls") {
        first = agent.local_address(0) + ":5061";
        second = first;
    } else {
        first = agent.local_address(1);
        second = agent.contact_address(1);
    }
    const str placeholder = str("{x-drux-if ") + first + " " + second + "}";

    if (!user.is_empty() && !host.is_empty()) {
        str uri = str("sip:") + url_escape(user) + "@" + placeholder + tp;
        // A line that has not registered yet has no id: no empty parameter.
        const str& line_id = agent.registrations[line].line_id;
        if (!line_id.is_empty()) uri += str(";line=") + line_id;
        return name_address(uri, str());
    }
    return name_address(str("sip:") + placeholder + tp, str());
}
