// The STUN client of the SIP agent: NAT detection with two Binding Requests
// from the SIP port, the refresh that keeps the SIP port's binding alive, the
// measurement of how long an idle binding lives, and the public port of each
// RTP port a call is about to use. Every request leaves through a daemon
// tunnel; the answers come back through on_lpcp.
#include "app/dns_message.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/calls/sip_agent.h"
#include "sip/transport/stun_message.h"

namespace {

constexpr int default_stun_port = 3478;

void nat_event(const char* word) {
    phone* p = current_phone_or_null();
    if (p) p->gui.on_stack_command(str("NAT"), str(word));
}

// The binding request of a transaction whose id is drawn again while its
// last draw failed: empty, and nothing to send at this try, while the kernel
// gives no random bytes (the retry timers try again).
str transaction_request(str& id, uint32_t change, const str& response_address = str()) {
    if (id.is_empty()) id = stun_transaction_id();
    if (id.is_empty()) {
        debug_log(1, "STUN: no random transaction id, request not sent\n");
        return str();
    }
    stun_message request(stun_message::binding_request, id);
    request.set_attribute(stun_message::change_request, stun_u32(change));
    if (!response_address.is_empty()) request.set_attribute(stun_message::response_address, response_address);
    return request.encode();
}

// An address the phone may announce as its own: a dotted quad that is
// neither unspecified nor broadcast, with a port in 1..65535.
bool publishable(const str& address, int port) {
    return is_ip_address(address) && address != "0.0.0.0" && address != "255.255.255.255" && port >= 1 &&
           port <= 65535;
}

// Decodes an address attribute; a value that does not decode, or that
// names no usable address, leaves the outputs as they were.
bool decode_public_address(const str& value, str& address, int& port) {
    str a;
    int p = 0;
    if (!stun_decode_address(value, a, p)) return false;
    if (!publishable(a, p)) {
        debug_log(1, "STUN: Ignoring unusable address %s:%d\n", a.c_str(), p);
        return false;
    }
    address = a;
    port = p;
    return true;
}

}  // namespace

bool sip_agent::stun_server_address(str& host, int& port) const {
    host = stun_server.get_field(0, ':').strip_whitespace(str(" \t\r\n"));
    const str port_text = stun_server.get_field(1, ':').strip_whitespace(str(" \t\r\n"));
    const int value = port_text.value();
    if (port_text.is_empty() || value == 0) {
        port = default_stun_port;
    } else if (!port_text.is_number() || value < 1 || value > 65535 || port_text.length() > 5) {
        str text(stun_server);
        debug_log(1, "STUN: server %s has no usable port\n", text.c_str());
        host = str();
        return false;
    } else {
        port = value;
    }
    return !host.is_empty();
}

void sip_agent::stun_reset() {
    stun_first_answered = 0;
    stun_second_answered = 0;
    stun_changed_seen = 0;
    stun_first_id = stun_transaction_id();
    stun_second_id = stun_transaction_id();
    stun_timer.clear();
    stun_retries = 0;
}

void sip_agent::stun_start() {
    if (nat_mode != 1 && nat_mode != 5) return;
    str host;
    int port = 0;
    if (!stun_server_address(host, port)) {
        debug_log(5, "STUN: No STUN server available. Trying given address now.");
        open_tunnels();
        set_public_address(str(), str());
        command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
        nat_event("PRIVATE");
        return;
    }
    if (!stun_first_answered) {
        debug_log(7, "Send STUN pdu to %s:%d", host.c_str(), port);
        const str request = transaction_request(stun_first_id, 0);
        if (!request.is_empty()) send_packet(this, 0, request, str("udp"), host, port);
    }
    if (!stun_second_answered) {
        debug_log(7, "Send STUN pdu to %s:%d", host.c_str(), port);
        const str request = transaction_request(stun_second_id, stun_message::change_ip);
        if (!request.is_empty()) send_packet(this, 0, request, str("udp"), host, port);
    }
    if (stun_retries < 10) {
        stun_retries++;
        stun_timer.call<sip_agent, &sip_agent::stun_start>(stun_retries * 100, this);
    } else {
        stun_classify();
    }
}

void sip_agent::stun_receive(const str& data, const str& host, int port) {
    str from(host);
    debug_log(7, "Received STUN pdu from %s:%d", from.c_str(), port);
    const stun_message answer(data);
    if (!stun_first_id.is_empty() && answer.transaction_id.compare_sensitiv(stun_first_id)) {
        stun_first_answered = 1;
        const str mapped = answer.attribute(stun_message::mapped_address);
        if (!mapped.is_empty()) {
            const str old_address = mapped_address;
            const int old_port = mapped_port;
            if (decode_public_address(mapped, mapped_address, mapped_port)) {
                debug_log(5, "STUN: Found mapped addr %s:%d", mapped_address.c_str(), mapped_port);
                const bool same_address = old_address == mapped_address;
                if (same_address && old_port != mapped_port) debug_log(1, "Port binding has changed!");
                if (nat_mode == 5 && (!same_address || old_port != mapped_port)) {
                    debug_log(5, "Identity has changed to %s:%d", mapped_address.c_str(), mapped_port);
                    set_public_address(mapped_address, str(mapped_port, 0));
                    command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
                }
            }
        }
        if (!answer.attribute(stun_message::changed_address).is_empty()) stun_changed_seen = 1;
        if (nat_mode == 5) {
            stun_first_id = stun_transaction_id();
            stun_retries = 0;
            stun_timer.call<sip_agent, &sip_agent::stun_refresh>(binding_lifetime * 1000, this);
        }
    } else if (!stun_second_id.is_empty() && answer.transaction_id.compare_sensitiv(stun_second_id)) {
        stun_second_answered = 1;
    }
    if (nat_mode == 1 && stun_first_answered && stun_second_answered) stun_classify();
}

void sip_agent::stun_classify() {
    const settings_store* settings = current_settings();
    const str local = settings ? settings->get(setting_id::ip_adr) : str();
    str address;
    str port;
    const char* event = "STUN";
    stun_timer.clear();  // no further pass; STUN mode arms the refresh below
    if (!stun_first_answered || mapped_address.is_empty() || mapped_address == local) {
        nat_mode = 4;
        debug_log(0, "Automatic NAT detection: Using given IP address.");
        event = "PRIVATE";
    } else if (!stun_second_answered && stun_changed_seen) {
        nat_mode = 4;
        debug_log(0, "Automatic NAT detection: Symmetrical NAT, using given IP address.");
        if (use_mapped) {
            address = mapped_address;
            port = str(mapped_port, 0);
        }
        event = "NAT";
    } else {
        nat_mode = 5;
        if (stun_changed_seen)
            debug_log(0, "Automatic NAT detection: Found full cone NAT (%s:%d)", mapped_address.c_str(), mapped_port);
        else
            debug_log(0, "Automatic NAT detection: Found NAT (%s:%d)", mapped_address.c_str(), mapped_port);
        address = mapped_address;
        port = str(mapped_port, 0);
        stun_retries = 0;
        stun_timer.call<sip_agent, &sip_agent::stun_refresh>(binding_lifetime * 1000, this);
    }
    open_tunnels();
    set_public_address(address, port);
    command(str("REREGISTER"), str(), str(), str(), str(), str(), str());
    nat_event(event);
    if (nat_mode == 5) stun_measure_start();
}

void sip_agent::stun_refresh() {
    if (nat_mode != 5) return;
    // A configured name may have moved since it was looked up (its TTL
    // passed, or its server went silent): the check asks again when the
    // cache no longer holds its address, and the refresh goes on at the
    // address it finds (on_stun_server).
    check_stun_server(0);
    str host;
    int port = 0;
    if (stun_server_address(host, port)) {
        debug_log(7, "Send STUN pdu to %s:%d", host.c_str(), port);
        const str request = transaction_request(stun_first_id, 0);
        if (!request.is_empty()) send_packet(this, 0, request, str("udp"), host, port);
    }
    if (stun_retries < 5) {
        stun_retries++;
        stun_timer.call<sip_agent, &sip_agent::stun_refresh>(stun_retries * 1000, this);
    } else {
        debug_log(1, "No response to STUN refresh request");
        nat_mode = 1;
        stun_timer.call<sip_agent, &sip_agent::stun_start>(10000, this);
    }
}

void sip_agent::stun_measure_start() {
    second_port_id = str();
    const str request = transaction_request(second_port_id, 0);
    probe_timer.call<sip_agent, &sip_agent::stun_lifetime_probe>((binding_lifetime * 9 / 8 + 10) * 1000, this);
    str host;
    int port = 0;
    if (!request.is_empty() && stun_server_address(host, port)) send_sipm(request, host, port);
}

void sip_agent::stun_receive_measure(const str& data, const str& host, int port) {
    str from(host);
    debug_log(5, "Received STUN measure pdu from %s:%d", from.c_str(), port);
    const stun_message answer(data);
    if (!probe_id.is_empty() && answer.transaction_id.compare_sensitiv(probe_id)) {
        probe_id = str();  // one answer per probe
        binding_lifetime = binding_lifetime * 9 / 8;
        debug_log(5, "STUN: increase binding time to %d seconds", binding_lifetime);
        stun_measure_start();
    } else if (!second_port_id.is_empty() && answer.transaction_id.compare_sensitiv(second_port_id)) {
        const str mapped = answer.attribute(stun_message::mapped_address);
        if (!mapped.is_empty()) decode_public_address(mapped, second_port_address, second_port_port);
    }
}

void sip_agent::stun_lifetime_probe() {
    if (second_port_address.is_empty()) {
        debug_log(1, "STUN: Identity for second port is missing");
        return;
    }
    probe_id = str();
    const str request = transaction_request(probe_id, 0, stun_encode_address(second_port_address, second_port_port));
    str host;
    int port = 0;
    if (request.is_empty() || !stun_server_address(host, port)) return;
    send_packet(this, 0, request, str("udp"), host, port);
}

void sip_agent::stun_allocate_rtp() {
    debug_log(6, "Starting to allocate RTP port");
    rtp_id = stun_transaction_id();
    rtp_retries = 0;
    rtp_timer.call<sip_agent, &sip_agent::stun_rtp_request>(0, this);
}

void sip_agent::stun_rtp_request() {
    if (nat_mode != 5 && nat_mode != 1) {
        // STUN was given up meanwhile: the waiting command goes on without
        // a public port, and so do those that wait behind it.
        rtp_allocation_given_up();
        return;
    }
    str host;
    int port = 0;
    if (stun_server_address(host, port)) {
        debug_log(7, "Send STUN pdu to %s:%d", host.c_str(), port);
        const str request = transaction_request(rtp_id, 0);
        if (!request.is_empty()) send_stunrtp(request, host, port);
    }
    if (rtp_retries < 10) {
        rtp_retries++;
        rtp_timer.call<sip_agent, &sip_agent::stun_rtp_request>(rtp_retries * 100, this);
    } else {
        debug_log(1, "No response to STUN/TURN port RTP allocate request");
        rtp_allocation_given_up();
    }
}

void sip_agent::stun_receive_rtp(const str& data, const str& host, int port) {
    str from(host);
    debug_log(8, "Received STUN RTP pdu from %s:%d", from.c_str(), port);
    const stun_message answer(data);
    if (rtp_id.is_empty() || !answer.transaction_id.compare_sensitiv(rtp_id)) return;
    rtp_timer.clear();
    rtp_id = stun_transaction_id();  // late duplicates are ignored
    str address;
    int public_port = 0;
    const str mapped = answer.attribute(stun_message::mapped_address);
    if (!mapped.is_empty() && decode_public_address(mapped, address, public_port)) {
        debug_log(8, "STUN: Allocated RTP port on %s:%d", address.c_str(), public_port);
        if (address != mapped_address)
            debug_log(0, "STUN: Allocated port is not on the same host as the signalling port (%s != %s)",
                      address.c_str(), mapped_address.c_str());
    } else {
        // The waiting command goes on without a public port rather than
        // waiting for ever.
        debug_log(1, "STUN: RTP allocation answer without a usable mapped address");
        public_port = 0;
    }
    rtp_allocated(public_port);
}
