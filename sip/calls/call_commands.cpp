// The commands that place and end the phone's own calls: DIAL, DIAL2 and
// DIAL3 make (or start over) an outgoing call and send its INVITE; CANCEL,
// CLOSE and RESET end the signalling or the record.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/message/url_text.h"

namespace {

// The call of that id, or a new one at the front of the list.
sip_connection& find_or_make(sip& agent, const str& name) {
    const auto position = agent.find_connection(name);
    if (position != agent.connections.end()) return *position;
    sip_connection fresh;
    return *agent.connections.push_front(fresh);
}

// What every dial command sets: the owner's name for the call, the line,
// the media addresses from "port:mapped port", and a clean start. A call
// started over loses its pending removal; a record that had no media (the
// one made for a REFER outside a dialog, a cancelled call) places a normal
// call with the identity's offer.
void start_outgoing(sip& agent, sip_connection& call, const str& name, const str& ports) {
    call.name = name;
    call.line = agent.outgoing_line();
    call.outgoing = 1;
    call.dtmf_payload_type = agent.dtmf_payload_type();
    call.local_media = agent.local_address(0) + ":" + ports.get_field(0, ':');
    call.public_media = agent.contact_address(0) + ":" + ports.get_field(1, ':');
    call.session_interval = 0;
    call.finished = 0;
    call.call_timer.clear();
    call.invite_open = 1;
    call.no_session = 0;
    call.no_media = 0;
}

// A target that cannot be called: the owner hears at once, as of a call
// no destination was found for, and the record goes.
bool unusable_target(sip& agent, sip_connection& call) {
    if (callable_uri(call.remote_target.uri)) return false;
    str name(call.name), uri(call.remote_target.uri);
    debug_log(2, "Call %s: no address in the target \"%s\"\n", name.c_str(), uri.c_str());
    agent.call_failed(call, "UNREACH", 404, str("Not Found"), str());
    agent.finish_connection(call);
    return true;
}

// The owner's CANCEL (or hang-up of a call that rings) counts for every
// dialog of the call's INVITE: a 2xx of any of its forks that crosses it is
// acknowledged and ended, never connected.
void mark_cancelled(sip& agent, const sip_connection& call) {
    if (call.call_id.is_empty()) return;
    for (sip_connection& c : agent.connections)
        if (c.outgoing && c.call_id == call.call_id && c.local_address.tag == call.local_address.tag) c.cancelled = 1;
}

}  // namespace

bool callable_uri(const str& uri) {
    str scheme, user, host, port, params, headers;
    parse_url(uri, scheme, user, host, port, params, headers);
    return !host.is_empty() && (is_host_name(host) || host.at(0) == '[');
}

void sip::dial(const str& name, const str& target, const str& ports, const str& referrer, const str& extra,
               const str& route) {
    sip_connection& call = find_or_make(*this, name);
    start_outgoing(*this, call, name, ports);
    if (!route.is_empty()) {
        call.route_set_active = 1;
        call.route_set.clear();
        parse_address_list(call.route_set, route);
    }
    call.remote_address = sip_address(target);
    call.remote_target = sip_address(target);
    call.local_address = sip_address();
    if (!referrer.is_empty()) {
        str display, url, params;
        parse_contact(referrer, display, url, params, 0);
        call.referred_by = str("<") + url + ">";
    }
    // A call with a referrer is one a REFER asked for.
    call.drawn_by_peer = referrer.is_empty() ? 0 : 1;
    call.extra_headers = extra;
    rtp_receive_event(call, 1);
    if (unusable_target(*this, call)) return;
    send_invite(call);
}

void sip::dial3(const str& name, const str& remote, const str& local, const str& target, const str& ports,
                const str& referred_by, const str& extra) {
    sip_connection& call = find_or_make(*this, name);
    start_outgoing(*this, call, name, ports);
    call.extra_headers = extra;
    call.referred_by = referred_by;
    call.drawn_by_peer = referred_by.is_empty() ? 0 : 1;
    call.remote_address = sip_address(remote);
    call.remote_address.remove_tag();
    call.remote_target = sip_address(str("<") + target + ">");
    call.local_address = sip_address(local);
    call.local_address.remove_tag();
    rtp_receive_event(call, 1);
    if (unusable_target(*this, call)) return;
    send_invite(call);
}

void sip::cancel(const str& name) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    apply_media(call, 0);
    rtp_receive_event(call, 0);
    call.no_media = 1;
    call.cancelled = 1;
    mark_cancelled(*this, call);
    emit(str("CONTINUED"), call.name);
    send_cancel(call);
}

void sip::close(const str& name, const str& rx_stat, const str& tx_stat) {
    if (find_connection(name) == connections.end()) return;
    // A transfer the call took ends with it, before its BYE: the target
    // stops ringing and the referrer hears the end in the REFER's dialog.
    abandon_transfer(name);
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    call.rtp_rx_stat = rx_stat;
    call.rtp_tx_stat = tx_stat;
    if (!call.no_session) {
        apply_media(call, 0);
        rtp_receive_event(call, 0);
        // The call ends with the answer to the BYE, or with the answer to
        // the INVITE that the CANCEL ends.
        if (call.final_response || call.answered) {
            send_bye(call, str());
        } else if (call.outgoing) {
            // As the owner's CANCEL: an answer that crosses it is ended.
            call.cancelled = 1;
            mark_cancelled(*this, call);
            send_cancel(call);
        } else if (!call.finished) {
            // An incoming call the owner ends before answering it is
            // refused, so that the caller stops ringing and the record goes.
            reject_call(call, str("486 Busy Here"));
            finish_connection(call);
        }
    }
    emit(str("FINISHED"), call.name);
}

void sip::reset(const str& name) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    apply_media(*position, 0);
    rtp_receive_event(*position, 0);
    remove_connection(position);
}
