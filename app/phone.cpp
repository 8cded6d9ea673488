// The phone object: start-up, its own settings observer, the provisioning
// subscription, the QUIT sequence and the statistics text.
#include "app/phone.h"

#include <unistd.h>

#include <cstdlib>

#include "app/lpcp_request.h"
#include "foundation/constant_time.h"
#include "foundation/debug_log.h"

list_phonep phones;

phone* current_phone_or_null() {
    return current_phone == list_phonep::iterator() ? nullptr : *current_phone;
}

settings_store* current_settings() {
    phone* p = current_phone_or_null();
    return p ? &p->settings : nullptr;
}
str html_root("html/");

phone::phone(const tcp& listener) : connection(listener) {}

void phone::start() {
    settings.load_defaults(str());
    agent.init();
    gui.start();
    web.start();
    static const int own_settings[] = {setting_id::log_level, setting_id::syslog_server, setting_id::admin_mode_login,
                                       setting_id::admin_mode_password_confirm};
    for (const int id : own_settings) {
        settings.add_observer(id, &phone::on_setting, this, nullptr);
        on_setting(id, settings.get(id), this, nullptr);
    }
    dns.set_sender(&phone::send_dns, &phone::dns_tunnel, nullptr);
    dns.start();
    static const char* const tunnels[] = {"SYSLOG", "NTP"};
    for (const char* name : tunnels) lpcp_request("TUNNEL UDP SETUP").header("Name", str(name)).header("Port", 0).send();
    ntp.start();
}

void phone::on_setting(int id, const str& value, void* context, void*) {
    phone& p = *static_cast<phone*>(context);
    settings_store& s = p.settings;
    switch (id) {
    case setting_id::log_level:
        set_log_level(value.value());
        break;
    case setting_id::syslog_server:
        p.syslog.set_server(value);
        break;
    case setting_id::admin_mode_password_confirm: {
        // Restoring writes the confirmation again, which comes back here;
        // when the password itself cannot be written (the daemon marked it
        // read-only) the two would never agree and the writes would recurse
        // without end.
        static bool restoring = false;
        if (restoring) break;
        const str& password = s.get(setting_id::admin_mode_password);
        if (!value.is_empty() && constant_time_equal(value, password)) {
            p.confirmed_password = password;
            break;
        }
        // A confirmation that does not match keeps the password that was
        // last confirmed.
        debug_log(2, "Administrator password not changed: the confirmation does not match\n");
        restoring = true;
        s.set(setting_id::admin_mode_password, p.confirmed_password, false);
        s.set(setting_id::admin_mode_password_confirm, p.confirmed_password, false);
        restoring = false;
        break;
    }
    case setting_id::admin_mode_login:
        if (value.is_empty()) break;
        if (constant_time_equal(value, s.get(setting_id::admin_mode_password)) && !s.is_true_setting(setting_id::admin_mode))
            s.set_bool(setting_id::admin_mode, true, false);
        s.set(setting_id::admin_mode_login, str(), false);
        break;
    default:
        break;
    }
}

void phone::adopt_stored_password() {
    // The password was stored by the phone itself, so it stands; falling
    // back to the well-known default here would open the administration to
    // anyone. The default applies only when no password is stored at all.
    if (settings.is_default(setting_id::admin_mode_password)) return;
    const str password = settings.get(setting_id::admin_mode_password);
    confirmed_password = password;
    if (constant_time_equal(settings.get(setting_id::admin_mode_password_confirm), password)) return;
    debug_log(2, "Administrator password stored without its confirmation: confirming it\n");
    settings.set(setting_id::admin_mode_password_confirm, password, true);
}

int phone::config_subscribe() {
    const str user = settings.get_indexed(setting_id::user_name, 1);
    const str host = settings.get_indexed(setting_id::user_host, 1);
    const str& proxy = settings.get(setting_id::sip_proxy);
    const str& domain = settings.get(setting_id::dns_domain);
    const str& mac = settings.get(setting_id::mac);
    str address;
    if (!user.is_empty() && !host.is_empty()) {
        address = str("<sip:") + user + str("@") + host + str(";type=user;vendor=drux;product=drux710>");
    } else if (!proxy.is_empty()) {
        address = str("<sip:") + mac + str("@") + proxy + str(";type=mac;vendor=drux;product=drux710>");
    } else if (!domain.is_empty()) {
        address = str("<sip:") + mac + str("@") + domain + str(";type=mac;vendor=drux;product=drux710;alt=sip>");
    } else {
        return 0;
    }
    agent.command(str("CONFIG_SUBSCRIBE"), address, str(), str(), str(), str(), str());
    return 1;
}

void phone::schedule_quit(int ms) { quit_timer.callback(ms, &phone::send_quit, this, nullptr); }

void phone::send_quit(void*, void*) {
    lpcp_request("QUIT").send();
    sleep(1);
    sync();
    exit(1);
}

str phone::print_statistics() const {
    str s("phones: ");
    s += str(phones.size(), 0);
    s += str::crlf;
    s += gui.print_statistics();
    s += web.print_statistics();
    s += "dns.cache_entries: ";
    s += str(dns.cache_entries(), 0);
    s += "\r\ndns.requests: ";
    s += str(dns.waiting_requests(), 0);
    s += "\r\ntimeouts: ";
    s += str(timeout::timeouts.size(), 0);
    s += str::crlf;
    return s;
}
