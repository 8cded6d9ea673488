// Action URLs (a configured URL fetched when the user does something), the
// short texts that name a SIP address, and the headset test.
#include "app/phone.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

struct action_event {
    const char* name;
    int setting;
};

const action_event action_events[] = {
    {"dnd_on", setting_id::action_dnd_on_url},
    {"dnd_off", setting_id::action_dnd_off_url},
    {"redirection_on", setting_id::action_redirection_on_url},
    {"redirection_off", setting_id::action_redirection_off_url},
    {"incoming_call", setting_id::action_incoming_url},
    {"outgoing_call", setting_id::action_outgoing_url},
    {"setip_finished", setting_id::action_setup_url},
    {"offhook", setting_id::action_offhook_url},
    {"onhook", setting_id::action_onhook_url},
};

void ignore_reply(void*, const str&, const str&, int, const str&) {}

// The incoming-call URL fires for every INVITE, so any caller drives it. It
// has a handler of its own: the web client bounds requests in flight per
// handler, and a flood of calls then fills only this event's room, never
// that of the URLs the user's own actions fire.
void ignore_ringing_reply(void*, const str&, const str&, int, const str&) {}

void split_address(const str& address, str& user, str& host) {
    str display, url, params, scheme, port, uri_params, headers;
    parse_contact(address, display, url, params, 0);
    parse_url(url, scheme, user, host, port, uri_params, headers);
}

}  // namespace

void gui_object::action_url(const str& event) {
    phone* p = current_phone_or_null();
    if (!p) return;
    str url;
    for (const action_event& e : action_events) {
        if (event == e.name) {
            url = get_setting(e.setting);
            break;
        }
    }
    if (url.is_empty()) return;
    str host, path;
    const int tls = webclient::split_url(url, host, path);
    const webclient::reply_handler handler = event == "incoming_call" ? &ignore_ringing_reply : &ignore_reply;
    p->web_client.get(host, path, str("GET"), str(), str("Accept: */*\r\n"), handler, nullptr, tls);
}

str gui_object::address_text(const str& address) {
    str user, host;
    split_address(address, user, host);
    if (!host.is_empty()) return user + str("@") + host;
    return user;
}

str gui_object::address_user(const str& address) {
    str user, host;
    split_address(address, user, host);
    return user.is_empty() ? host : user;
}

bool gui_object::use_headset() const {
    if (off_hook) return false;
    const str device = get_setting(setting_id::headset_device);
    return device == "headset_rj" || device == "external" || headset_present;
}
