// The one entry through which the phone commands its SIP stack. Most words
// go to the stack unchanged; the front gives new and answered calls their
// local RTP port first (and behind a NAT the public port for it), holds and
// resumes calls itself (the daemon's media, music on hold, the re-INVITE),
// and ends a call's music-on-hold and replacement calls with it.
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/calls/call_media.h"
#include "sip/calls/sip_agent.h"
#include "sip/message/url_text.h"

namespace {

const str none;

str identity_setting(int id, int line) {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= sip::line_count) return str();
    return settings->get_indexed(id, line + 1);
}

// The music-on-hold URI of a held call as a URI: a value without host part
// gets the identity's registrar host.
str moh_target(const str& uri, int line) {
    str m(uri);
    const int at = m.find(str("@"));
    if (at < 0 || at + 1 >= m.length()) {
        if (at >= 0) m = m.substr(0, at);
        m += str("@") + identity_setting(setting_id::user_host, line);
    }
    str display, url, params;
    parse_contact(m, display, url, params, 0);
    str scheme, user, host, port, url_params, headers;
    parse_url(url, scheme, user, host, port, url_params, headers);
    return build_url(scheme, user, host, port, url_params, headers);
}

}  // namespace

int sip_agent::command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                       const str& a6) {
    if (word == "DIAL") {
        if (current_phone != list_phonep::iterator() && *current_phone)
            (*current_phone)->gui.action_url(str("outgoing_call"));
        allocate_rtp(str("DIAL"), a1, a2, none, none, none, none, none);
    } else if (word == "REDIRECT") {
        sip::command(word, a1, a2, a3, none, none, none);
    } else if (word == "REFER") {
        sip::command(word, a1, a2, none, none, none, none);
    } else if (word == "ACCEPT" || word == "PROGRESS") {
        // Early media gets its port like the answer; a call that has its
        // port (from its early media or its intercom announcement) keeps
        // it, so that the 183 and the 200 describe the same stream.
        const auto position = find_connection(a1);
        if (position != connections.end() && !position->local_media.is_empty())
            sip::command(word, a1, a2, a3, a4, none, none);
        else
            allocate_rtp(str("STACK"), a1, word, a1, a2, a3, a4, none);
    } else if (word == "HOLD") {
        hold_call(a1, a2);
    } else if (word == "TALKAGAIN") {
        sip::command(str("CLOSE"), str("moh:") + a1, none, none, none, none, none);
        resume_call(a1, a2);
    } else if (word == "CLOSE") {
        sip::command(str("CLOSE"), str("moh:") + a1, none, none, none, none, none);
        sip::command(str("CANCEL"), str("transfer:") + a1, none, none, none, none, none);
        sip::command(word, a1, a2, a3, a4, none, none);
    } else {
        sip::command(word, a1, a2, a3, a4, a5, a6);
    }
    return 1;
}

void sip_agent::hold_call(const str& name, const str& moh_uri) {
    auto position = find_connection(name);
    if (position == connections.end()) return;
    str m = moh_uri;
    if (position->peer_moh_stream && !identity_setting(setting_id::user_stream, position->line).is_empty())
        m = str();
    if (!m.is_empty())
        sip::command(str("MOH"), str("moh:") + name, name, moh_target(m, position->line), none, none, none);
    to_user_interface(str("CONTINUED"), name);
    // The music-on-hold call may have changed the list: look again.
    position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    if (nat_mode == 5) remove_rtp_mapping(name);
    const int channel = call.conference ? 1 : 0;
    send_rtp_end(channel, str("SEND"));
    send_rtp_end(channel, str("RECV"));
    call.media_direction = call.media_direction == 1 || call.media_direction == 3 || call.media_direction == 4 ? 1 : 0;
    next_sdp_version(call);
    send_invite(call);
    call.no_media = 1;
}

void sip_agent::resume_call(const str& name, const str& mode) {
    auto position = find_connection(name);
    if (position == connections.end()) return;
    to_user_interface(str("CONTINUED"), name);
    position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    call.no_media = 0;
    int port = call.local_media.get_rest(1, ':').value();
    const str first = call.remote_media.get_field(0, ' ');
    const str host = first.get_field(0, ':');
    const str remote_port = first.get_field(1, ':');
    const int frame = call.packet_size < 1 ? default_frame_length : call.packet_size;
    for (const rtp_port_mapping& m : rtp_mappings)
        if (nat_mode == 5 && m.call_id == name) {
            port = m.local_rtp_port;
            break;
        }
    call.conference = mode == "conference" ? 1 : 0;
    const int channel = call.conference;
    // The streams start again as the call had them, an SRTP call's under its
    // keys; one whose peer's key cannot be used stays without media.
    if (srtp_key_unusable(call)) {
        send_rtp_end(channel, str());
    } else {
        send_rtp_receive(channel, port, call.srtp ? call.remote_sdp.key : str());
        if (host != "0.0.0.0") {
            media_send_request request;
            request.channel = channel;
            request.remote = host + ":" + remote_port;
            request.media_list = call.remote_media;
            request.frame_length = frame;
            request.payload_type = str(call.payload_type, 0);
            request.ssrc = str(call.ssrc, 0);
            if (call.srtp) request.key = call.local_sdp.key;
            send_rtp_send(request);
        }
    }
    if (call.dtmf_mode != 2) {
        lpcp_request dtmf("SPEAKER DTMF");
        dtmf.header("Channel", str("RTP0"));
        if (call.dtmf_payload_type > 0) dtmf.header("Payload", call.dtmf_payload_type);
        dtmf.header("In-Band", str(call.dtmf_mode == 0 ? "on" : "off"));
        dtmf.header("Out-Of-Band", str(call.dtmf_mode == 1 ? "on" : "off"));
        dtmf.send();
    }
    call.media_direction = 3;
    next_sdp_version(call);
    send_invite(call);
}

int sip_agent::next_local_rtp_port() {
    next_rtp_port += 2;
    // With UPnP the calls take turns on the two mapped pairs.
    if (nat_mode == 6) {
        if (upnp.pairs[1].rtp.internal_port < next_rtp_port) next_rtp_port = upnp.pairs[0].rtp.internal_port;
    } else if (next_rtp_port >= rtp_port_end) {
        next_rtp_port = rtp_port_start;
    }
    return next_rtp_port;
}

void sip_agent::allocate_rtp(const str& kind, const str& a1, const str& a2, const str& a3, const str& a4,
                             const str& a5, const str& a6, const str& a7) {
    const std::array<str, 8> command_words = {kind, a1, a2, a3, a4, a5, a6, a7};
    // One allocation asks STUN at a time; later ones wait their turn in
    // order instead of taking the place of the one that waits.
    if (!deferred_command[0].is_empty()) {
        if (waiting_allocations.size() >= max_waiting_allocations) {
            str k(kind), id(a1);
            debug_log(1, "Allocate RTP: too many commands waiting, %s for %s dropped\n", k.c_str(), id.c_str());
            return;
        }
        waiting_allocations.push_back(command_words);
        return;
    }
    const int local_port = next_local_rtp_port();
    if (nat_mode == 5) {
        lpcp_request("TUNNEL UDP SETUP").header("Name", str("STUNRTP")).header("Port", local_port).send();
        deferred_command = command_words;
        deferred_port = local_port;
        stun_allocate_rtp();
        return;
    }
    const int public_port = nat_mode == 6 ? upnp_public_port(local_port) : local_port;
    run_allocated(command_words, local_port, public_port);
}

void sip_agent::rtp_allocated(int public_port) { finish_rtp_allocation(public_port, nat_mode != 5 && nat_mode != 1); }

void sip_agent::rtp_allocation_given_up() { finish_rtp_allocation(0, true); }

void sip_agent::finish_rtp_allocation(int public_port, bool given_up) {
    if (deferred_command[0].is_empty()) return;
    lpcp_request("TUNNEL UDP CLOSE").header("Name", str("STUNRTP")).send();
    add_rtp_mapping(deferred_command[1], deferred_port, public_port);
    const std::array<str, 8> done = deferred_command;
    deferred_command = std::array<str, 8>();
    run_allocated(done, deferred_port, public_port);
    // The commands that waited behind it: with STUN given up each goes on
    // at once with its own port and no public port; otherwise the next one
    // asks STUN in its turn.
    while (!waiting_allocations.empty() && deferred_command[0].is_empty()) {
        const std::array<str, 8> next = waiting_allocations.front();
        waiting_allocations.pop_front();
        if (!given_up) {
            allocate_rtp(next[0], next[1], next[2], next[3], next[4], next[5], next[6], next[7]);
            continue;
        }
        const int local_port = next_local_rtp_port();
        add_rtp_mapping(next[1], local_port, 0);
        run_allocated(next, local_port, 0);
    }
}

void sip_agent::add_rtp_mapping(const str& call_id, int local_port, int public_port) {
    rtp_port_mapping mapping;
    mapping.call_id = call_id;
    mapping.local_rtp_port = local_port;
    mapping.public_rtp_port = public_port;
    rtp_mappings.push_back(mapping);
    // Entries leave when their call's media stops; a bound keeps calls
    // whose end was never reported from piling up.
    while (rtp_mappings.size() > max_rtp_mappings) rtp_mappings.pop_front();
}

void sip_agent::remove_rtp_mapping(const str& call_id) {
    for (auto it = rtp_mappings.begin(); it != rtp_mappings.end(); ++it)
        if (it->call_id == call_id) {
            rtp_mappings.erase(it);
            return;
        }
}

void sip_agent::run_allocated(const std::array<str, 8>& c, int local_port, int public_port) {
    const str l(local_port, 0);
    const str g(public_port, 0);
    const str& kind = c[0];
    if (kind == "DIAL") {
        sip::command(str("DIAL"), c[1], c[2], l + ":" + g, c[3], c[4], c[5]);
    } else if (kind == "GUI") {
        sip::command(str("RTP"), c[1], l, g, none, none, none);
        to_user_interface(c[2], c[3], c[4], c[5], c[6], c[7]);
    } else if (kind == "STACK") {
        sip::command(str("RTP"), c[1], l, g, none, none, none);
        sip::command(c[2], c[3], c[4], c[5], c[6], c[7], none);
    } else {
        str k(kind);
        debug_log(0, "Allocate RTP: Command %s ignored", k.c_str());
    }
}
