#include "app/ntp_client.h"

#include "app/address_lookup.h"
#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"

const unsigned char ntp_client::request_template[ntp_client::request_length] = {
    0x1B, 0, 0, 0,                                   // leap 0, version 3, mode 3; stratum, poll, precision
    0,    0, 0, 0,                                   // root delay
    0,    0, 0, 0,                                   // root dispersion
    0,    0, 0, 0,                                   // reference identifier
    0,    0, 0, 0,    0,    0,    0,    0,           // reference timestamp
    0,    0, 0, 0,    0,    0,    0,    0,           // originate timestamp
    0,    0, 0, 0,    0,    0,    0,    0,           // receive timestamp
    0,    0, 0, 0,    0,    0,    0,    0,           // transmit timestamp: random, per cycle
};

namespace {

constexpr int64_t era_length = int64_t(1) << 32;
constexpr int64_t half_era = int64_t(1) << 31;

// A port is up to five digits and at most 65535.
bool is_port(const str& text) {
    if (text.is_empty() || text.length() > 5) return false;
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return text.value() <= 65535;
}

}  // namespace

int64_t ntp_client::place_in_era(uint32_t transmit_seconds, int64_t system_seconds_since_1970) {
    const int64_t now = system_seconds_since_1970 + seconds_1900_to_1970;
    const int64_t earliest = now - half_era > half_era ? now - half_era : half_era;
    int64_t offset = (static_cast<int64_t>(transmit_seconds) - earliest) % era_length;
    if (offset < 0) offset += era_length;
    return earliest + offset;
}

void ntp_client::start() {
    phone* p = current_phone_or_null();
    if (!p) return;
    p->settings.add_observer(setting_id::ntp_server, &ntp_client::on_setting, this, nullptr);
}

void ntp_client::on_setting(int, const str& value, void* context, void*) {
    static_cast<ntp_client*>(context)->set_server(value);
}

void ntp_client::set_server(const str& text) {
    if (text == server) return;
    server = text;
    if (text.is_empty()) {
        retry_timer.clear();
        resync_timer.clear();
        // A lookup still under way must not start a cycle afterwards.
        host = str();
        port = str();
        resolving = false;
        return;
    }
    // The old server's address goes with its setting.
    host = text.get_field(0, ':');
    port = text.get_field(1, ':');
    resolving = false;
    if (!is_port(port)) port = str("123");
    if (dns_resolver::query_name(host).is_empty()) {
        // Nothing to look up, nowhere to send.
        retry_timer.clear();
        resync_timer.clear();
        debug_log(1, "NTP: server %s names no host, no request sent\n", str(text).c_str());
        return;
    }
    if (is_ip_address(host)) {
        start_cycles();
        return;
    }
    resolve();
}

void ntp_client::start_cycles() {
    // Without a reply in this first cycle the client tries again later.
    resync_timer.call<ntp_client, &ntp_client::resync>(first_resync_ms, this);
    tries = 0;
    query();
}

void ntp_client::resolve() {
    phone* p = current_phone_or_null();
    if (!p) return;
    // The name as the setting gives it: `host` becomes its address.
    str name = server.get_field(0, ':');
    str address;
    const address_lookup found =
        lookup_address(p->dns, str("NTP"), name, &ntp_client::resolved_callback, this, address);
    resolving = found == address_lookup::waiting;
    if (resolving) return;
    if (found == address_lookup::found) {
        host = address;
        start_cycles();
        return;
    }
    // The next cycle looks the name up again: a DNS server that was
    // silent, or a lookup that other lookups pushed out, does not leave
    // the clock unset until the setting changes. The resolver's negative
    // entry answers lookups meanwhile without a question. The address the
    // name had is asked meanwhile: a failed lookup says nothing of the
    // time server.
    debug_log(3, "NTP: Host %s could not be resolved\n", name.c_str());
    if (is_ip_address(host)) {
        start_cycles();
        return;
    }
    resync_timer.call<ntp_client, &ntp_client::resync>(first_resync_ms, this);
}

void ntp_client::resolved_callback(void* client, void*) { static_cast<ntp_client*>(client)->on_resolved(); }

void ntp_client::on_resolved() {
    // Only a lookup still awaited goes on: the setting may have been emptied
    // or changed to an address meanwhile, or the name (a new one) may have
    // been resolved already.
    if (!resolving) return;
    resolve();
}

void ntp_client::query() {
    // The wait for an answer to the cycle's last request is over: the cycle
    // ends unanswered, and the resync starts the next one.
    if (tries > max_retries) {
        stamp = str();
        // A server that did not answer once (down, or its reply lost) is
        // asked again later: without a resync still armed, the resync's own
        // cycle would end in silence for good and leave the clock unset.
        if (!resync_timer.armed()) resync_timer.call<ntp_client, &ntp_client::resync>(first_resync_ms, this);
        return;
    }
    // Only an address is sent to. A cycle without one (the name could not be
    // resolved, or the setting named a new host) sends nothing and looks the
    // name up again; its answer starts the requests.
    if (!is_ip_address(host)) {
        str shown = server;
        debug_log(3, "NTP: No address for %s, no request sent\n", shown.c_str());
        stamp = str();
        retry_timer.clear();
        resolve();
        return;
    }
    // Each cycle draws its own stamp, so that a reply to an earlier cycle is
    // not taken in this one.
    if (tries == 0 || stamp.is_empty()) stamp = random_bytes(8);
    if (stamp.length() != 8) {
        // The try passes as one whose request was lost: its wait runs, and
        // the next try draws again, so that a cycle (a resync's as well,
        // which nothing else would start again) still asks the server once
        // the kernel gives random bytes again.
        stamp = str();
        debug_log(1, "NTP: no random transmit timestamp, no request sent\n");
    } else {
        str request(reinterpret_cast<const char*>(request_template), transmit_at);
        request += stamp;
        send(request, host + str(":") + port);
    }
    // Every request, the last one included, is answered within the wait; its
    // end sends the next request, or after the last ends the cycle.
    retry_timer.call<ntp_client, &ntp_client::query>(retry_ms, this);
    tries++;
}

void ntp_client::resync() {
    // A server given by name is looked up again before each new cycle: its
    // address may have moved since. The resolver answers from its cache
    // while the answer's TTL runs, so a question goes out only once that
    // is over (or, for a name that failed, once its negative entry is).
    // The address in use stays until an answer names another one.
    if (!is_ip_address(server.get_field(0, ':'))) {
        resolve();
        return;
    }
    tries = 0;
    query();
}

void ntp_client::send(const str& request, const str& remote) {
    lpcp_request("TUNNEL UDP PDU").header("Name", str("NTP")).header("Remote", remote).body(request).send();
}

str ntp_client::refusal(const str& body, const str& address, int from_port) const {
    if (!same_host(address, host) || from_port != port.value()) return str("not from the server asked");
    // Byte for byte: the stamp is binary.
    if (stamp.is_empty() || !body.substr(originate_at, 8).compare_sensitiv(stamp))
        return str("not an answer to the request out");
    const int leap = static_cast<unsigned char>(body[0]) >> 6;
    const int mode = body[0] & 0x07;
    const int stratum = static_cast<unsigned char>(body[1]);
    if (mode != 4) return str("not a server's (mode ") + str(mode, 0) + str(")");
    // Stratum 0 is a kiss-o'-death message; 16 and above, unsynchronised.
    if (stratum < 1 || stratum > 15) return str("of stratum ") + str(stratum, 0);
    if (leap == 3) return str("from an unsynchronised clock");
    return str();
}

void ntp_client::receive(const str& body, const str& address, int from_port) {
    // A reply counts only while a request is awaited; one that comes after
    // the wait for the cycle's last request is not taken.
    if (!retry_timer.armed()) {
        debug_log(5, "ntp_client: reply of %d bytes while no request is out, ignored\n", body.length());
        return;
    }
    if (body.length() < request_length) {
        debug_log(2, "ntp_client: reply of %d bytes is too short, ignored\n", body.length());
        return;
    }
    const str why = refusal(body, address, from_port);
    if (!why.is_empty()) {
        debug_log(2, "ntp_client: reply from %s:%d %s, ignored\n", str(address).c_str(), from_port, str(why).c_str());
        return;
    }
    uint32_t transmit = 0;
    for (int i = transmit_at; i < transmit_at + 4; i++) transmit = (transmit << 8) | static_cast<unsigned char>(body[i]);
    // RFC 4330: a server that does not know the time sends zero.
    if (transmit == 0) {
        debug_log(2, "ntp_client: reply without transmit time, ignored\n");
        return;
    }
    // One answer per cycle: a copy of it finds no request out.
    stamp = str();
    resync_timer.call<ntp_client, &ntp_client::resync>(resync_ms, this);
    retry_timer.clear();

    const int64_t now = clock_now().seconds;
    const int64_t since_1900 = place_in_era(transmit, now);
    // The correction is kept in 32 bits: a board clock more than 68 years
    // away from the server's time cannot be corrected.
    const int64_t correction = since_1900 - seconds_1900_to_1970 - now;
    if (correction > INT32_MAX || correction < INT32_MIN) {
        debug_log(1, "NTP: Correction of %lld seconds is out of range, clock not set\n",
                  static_cast<long long>(correction));
        return;
    }
    phone* p = current_phone_or_null();
    if (!p) return;
    p->settings.set_clock(since_1900);
    debug_log(4, "NTP: Clock set from %s, correction %lld s\n", host.c_str(), static_cast<long long>(correction));
}
