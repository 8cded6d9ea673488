#include "app/syslog_client.h"

#include <cstdio>

#include "app/address_lookup.h"
#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app/log_hooks.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"

namespace {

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
    held_address = str();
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
    if (sending || line.is_empty()) return;
    if (!current_phone_or_null()) return;
    const str message = build_message(line, when);
    if (!busy && !waiting && queue.empty() && is_ip_address(server)) {
        transmit(server, message);
        return;
    }
    busy++;
    enqueue(message);
    // A line from outside the client's work starts the next batch, from the
    // timer: the lookup never runs inside a log call. Lines logged by the
    // client's own work, or while it waits, go out with the batch under way.
    if (busy == 1 && !waiting && !flush_timer.armed()) {
        // Arming a timer of no delay is itself a log line: it is not
        // forwarded, or every batch would carry one.
        sending = true;
        flush_timer.call<syslog_client, &syslog_client::flush>(0, this);
        sending = false;
    }
    busy--;
}

void syslog_client::flush() { send_queue(false); }

void syslog_client::resolved_callback(void* client, void*) { static_cast<syslog_client*>(client)->on_resolved(); }

void syslog_client::on_resolved() {
    waiting = false;
    send_queue(true);
}

void syslog_client::send_queue(bool after_lookup) {
    phone* p = current_phone_or_null();
    // No server any more: the messages wait for the next one.
    if (!p || waiting || server.is_empty() || queue.empty()) return;
    busy++;
    str address = server;
    if (!is_ip_address(server)) {
        const int64_t now_ms = clock_now_ms();
        if (held_address.is_empty() || now_ms >= held_until_ms) {
            // From the configured name: the resolver's cache keeps its
            // aliases and address as long as their TTLs allow, and an alias
            // that moves is followed.
            str found;
            if (lookup_address(p->dns, str("SL"), server, &syslog_client::resolved_callback, this, found) ==
                address_lookup::waiting) {
                waiting = true;
                busy--;
                return;
            }
            held_address = found;
            held_until_ms = now_ms + hold_ms;
        }
        address = held_address;
    }
    if (address.is_empty()) {
        // The lines wait (the oldest dropped past the bound) for the next
        // lookup, which a later line starts.
        if (after_lookup)
            debug_log(0, "SYSLOG: Could not find host %s\n", server.c_str());
        else
            debug_log(1, "SYSLOG: DNS resolution for %s failed\n", server.c_str());
        busy--;
        return;
    }
    const list_str batch(queue);
    queue.clear();
    dropped = false;
    for (const str& message : batch) transmit(address, message);
    busy--;
}

void syslog_client::transmit(const str& address, const str& message) {
    sending = true;
    phone::send_syslog(nullptr, address, message);
    sending = false;
}

void syslog_client::enqueue(const str& message) {
    // The queue is whole before the line about it is logged: that line is
    // queued itself.
    queue.push_back(message);
    if (queue.size() <= max_queue) return;
    while (queue.size() > max_queue) queue.pop_front();
    if (dropped) return;
    // Once until the queue goes out.
    dropped = true;
    debug_log(1, "SYSLOG: %d messages wait for the server, the oldest is dropped\n", max_queue);
}
