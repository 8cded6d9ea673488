#include "app/syslog_client.h"

#include <cstdio>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app/log_hooks.h"
#include "app/phone.h"
#include "foundation/debug_log.h"

namespace {

str first_address(const str& result) { return result.get_field(0, str(" \r\n")); }

// "Mmm dd hh:mm:ss" with the day padded by a blank; English month names
// whatever the C library's locale.
str time_stamp(const struct tm& when) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* month = when.tm_mon >= 0 && when.tm_mon < 12 ? months[when.tm_mon] : "Jan";
    char text[64];
    const int n = snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", month, when.tm_mday, when.tm_hour,
                           when.tm_min, when.tm_sec);
    return n > 0 ? str(text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1) : str();
}

}  // namespace

syslog_client::syslog_client() : prefix("<134>") {}

void syslog_client::set_server(const str& text) {
    server = text;
    resolved = str();
}

str syslog_client::build_message(const str& line, const struct tm& when) const {
    str message = prefix;
    message += time_stamp(when);
    message += ' ';
    const phone* p = current_phone_or_null();
    if (p) {
        const str& name = p->settings.get(setting_id::phone_name);
        message += name.is_empty() ? p->settings.get(setting_id::ip_adr) : name;
    }
    message += ' ';
    if (p) message += p->settings.get(setting_id::mac);
    message += ' ';
    message += line;
    if (message.length() > max_message) message = message.substr(0, max_message);
    return message;
}

void syslog_client::send(const str& line, const struct tm& when) {
    if (busy || line.is_empty()) return;
    phone* p = current_phone_or_null();
    if (!p) return;
    const str message = build_message(line, when);
    busy = 1;
    if (!server.is_empty()) {
        if (is_ip_address(server)) {
            resolved = server;
        } else {
            str name = server;
            if (!p->dns.lookup(str("SL"), name, dns_resolver::type_a, &syslog_client::resolved_callback, this, nullptr,
                               resolved)) {
                enqueue(message);
                return;  // busy until the answer is in
            }
            if (resolved.is_empty()) {
                debug_log(1, "SYSLOG: DNS resolution for %s failed\n", server.c_str());
                busy = 0;
                return;
            }
            server = name;
        }
    }
    if (!resolved.is_empty()) {
        resolved = first_address(resolved);
        phone::send_syslog(nullptr, resolved, message);
    }
    busy = 0;
}

void syslog_client::resolved_callback(void* client, void*) { static_cast<syslog_client*>(client)->on_resolved(); }

void syslog_client::on_resolved() {
    phone* p = current_phone_or_null();
    if (!p || server.is_empty()) {
        // No server any more: the messages wait for the next one.
        busy = 0;
        return;
    }
    if (is_ip_address(server)) {
        // The server was changed to an address while the lookup was out.
        resolved = server;
    } else {
        // The answer may have been an alias whose end is asked for now:
        // busy until that answer is in.
        str name = server;
        if (!p->dns.lookup(str("SL"), name, dns_resolver::type_a, &syslog_client::resolved_callback, this, nullptr,
                           resolved))
            return;
        if (!resolved.is_empty()) server = name;
    }
    if (resolved.is_empty()) {
        // busy is still set: this line is not forwarded.
        debug_log(0, "SYSLOG: Could not find host %s\n", server.c_str());
        busy = 0;
        return;
    }
    resolved = first_address(resolved);
    // busy stays set while the queue goes out, so that a failing send's log
    // line does not come back here.
    const list_str waiting(queue);
    queue.clear();
    for (const str& message : waiting) phone::send_syslog(nullptr, resolved, message);
    busy = 0;
}

void syslog_client::enqueue(const str& message) {
    if (queue.size() >= max_queue) {
        queue.pop_front();
        debug_log(1, "SYSLOG: %d messages wait for the server, the oldest is dropped\n", max_queue);
    }
    queue.push_back(message);
}
