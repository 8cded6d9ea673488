// Provisional and success answers to the phone's requests in a call: PRACK
// for reliable provisional answers, ringing and early media, the answer to
// our INVITE with its session timer, the acceptance of a REFER; and the
// route set of a dialog, learnt from Record-Route and applied to requests.
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/dates.h"
#include "sip/agent/sip.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"

namespace {

// The "icon" parameter of the answer's Call-Info header.
str call_info_icon(const sip_packet& response) {
    return get_param(response.get_header(str("Call-Info"), str()), str("icon"), ';');
}

// Provisional answers that only ring (181, 182): local ringback while no
// SDP has come.
void ring_locally(sip& agent, sip_connection& call) {
    agent.check_100rel(call);
    if (call.remote_sdp.defaults_only) agent.emit(str("FREE"), call.name, str("LOCAL"), call_info_icon(call.last_received));
}

// The RSeq of a reliable provisional answer: a number from 1 to 2^31 - 1;
// 0 for a missing or unreadable one.
uint32_t answer_rseq(const sip_packet& response) {
    const str text = response.get_header(str("RSeq"), str()).strip_whitespace(str::lws);
    if (text.is_empty() || !text.is_number() || text.at(0) == '-' || text.value_overflows()) return 0;
    const uint32_t number = text.uvalue();
    return number <= 2147483647u ? number : 0;
}

}  // namespace

void sip::check_100rel(sip_connection& call) {
    const sip_packet& response = call.last_received;
    if (!has_option_tag(response.get_headers(str("Require"), str(), ','), str("100rel"))) return;
    // Only the next reliable answer of the dialog is acknowledged: the first
    // one, then each whose RSeq is one above the last. A repetition, one out
    // of order or one without its number draws nothing, so that a peer gets
    // one PRACK per reliable answer of a dialog the phone keeps, however
    // many it sends.
    const uint32_t rseq = answer_rseq(response);
    if (rseq == 0 || (call.peer_rseq != 0 && rseq != call.peer_rseq + 1)) {
        str name(call.name);
        static log_throttle not_next;
        not_next.write(3, "Call %s: a reliable answer with RSeq \"%s\" is not the next one, no PRACK\n", name.c_str(),
                  rseq == 0 ? "?" : str(static_cast<int>(rseq), 0).c_str());
        return;
    }
    call.peer_rseq = rseq;
    send_prack(call);
}

void sip::response_100(sip_connection& call) { check_100rel(call); }

void sip::response_180(sip_connection& call) {
    check_100rel(call);
    // After early media a further 180 changes nothing.
    if (!call.remote_sdp.defaults_only) return;
    const str icon = call_info_icon(call.last_received);
    const str kept = call.remote_media;
    process_sdp(call);
    if (!call.remote_sdp.defaults_only) {
        if (call.remote_media != kept) {
            rtp_receive_event(call, 1);
            apply_media(call, 1);
        }
        emit(str("FREE"), call.name, str("REMOTE"), icon);
    } else {
        emit(str("FREE"), call.name, str("LOCAL"), icon);
    }
}

void sip::response_181(sip_connection& call) { ring_locally(*this, call); }
void sip::response_182(sip_connection& call) { ring_locally(*this, call); }

void sip::response_183(sip_connection& call) {
    check_100rel(call);
    if (call.no_media) return;
    const str icon = call_info_icon(call.last_received);
    const str kept = call.remote_media;
    call.offer_received = 0;
    process_sdp(call);
    if (call.remote_media != kept) {
        rtp_receive_event(call, 1);
        apply_media(call, 1);
    }
    emit(str("FREE"), call.name, str("REMOTE"), icon);
}

void sip::response_ok_invite(sip_connection& call) {
    const sip_packet& response = call.last_received;
    if (response.cseq_method == "BYE") {
        const str aoc = response.get_header(str("AOC"), str());
        if (!aoc.is_empty()) parse_charging_info(call, aoc);
        finish_connection(call);
        return;
    }
    if (response.cseq_method != "INVITE") return;
    if (call.answer_host.is_empty()) call.answer_host = response.source_host;
    // An answer that crossed our CANCEL: the intake ends that dialog.
    if (call.cancelled) return;
    const str kept = call.remote_media;
    session_timer(call);
    if (call.no_media) {
        emit(str("CONTINUED"), call.name);
        return;
    }
    // Answered, a call a REFER asked for is the user's: what the phone
    // sends in it from now on is its own.
    call.drawn_by_peer = 0;
    call.offer_received = 0;
    process_sdp(call);
    if (call.remote_media != kept || call.applied_payload_type != call.payload_type) {
        rtp_receive_event(call, 1);
        apply_media(call, 1);
    }
    emit(str("CONNECTED"), call.name);
}

void sip::session_timer(sip_connection& call) {
    const sip_packet& response = call.last_received;
    const str expires = response.get_header(str("Session-Expires"), str("x"));
    if (expires.is_empty()) {
        call.call_timer.clear();
        return;
    }
    if (!has_option_tag(response.get_headers(str("Require"), str(), ','), str("timer")))
        debug_log(2, "SIP: Process timer without requiring timer\n");
    const str number = expires.get_field(0, ';').strip_whitespace(str(" \t\r\n"));
    // A number too long for an int counts as the largest interval, which
    // is the longest one whose milliseconds fit the call timer.
    const int largest = max_session_seconds;
    int interval = number.value_overflows() ? largest + 1 : number.value();
    const str refresher = get_param(expires, str("refresher"), ';');
    if (interval < 10) {
        debug_log(2, "SIP: Session timer %ds, correcting this to 10s\n", interval);
        interval = 10;
    } else if (interval > largest) {
        debug_log(2, "SIP: Session timer %ds, correctin this to %ds\n", interval, largest);
        interval = largest;
    }
    int ms;
    if (refresher == "uas") {
        ms = interval * 1000;
        call.session_interval = 0;
    } else {
        ms = interval * 500;
        call.session_interval = interval;
    }
    call.finished = 0;
    call.call_timer.callback(ms, &sip::connection_timeout, this, id_pointer(static_cast<int>(call.id)));
}

void sip::response_202(sip_connection& call) {
    if (call.last_received.cseq_method == "REFER") emit(str("TACCEPTED"), call.name);
}

void sip::set_route(sip_connection& call, int in_order, int fix) {
    if (call.route_set_fixed) return;
    const sip_packet& message = call.last_received;
    call.route_set.clear();
    if (fix) call.route_set_fixed = 1;
    call.route_set_active = 1;
    // A request's Record-Route list is the route set as it stands; an
    // answer's is read from the far end.
    for (const sip_address& entry : message.record_route) {
        if (in_order)
            call.route_set.push_back(entry);
        else
            call.route_set.push_front(entry);
    }
    if (message.contact.empty()) {
        if (message.is_request || message.status >= 200) debug_log(2, "No contact in route!\n");
        return;
    }
    call.remote_target = *message.contact.begin();
}

void sip::apply_route(sip_connection& call, sip_packet& packet) {
    if (!call.route_set_active || call.route_set.empty()) return;
    str scheme, user, host, port, params, headers;
    parse_url(call.route_set.begin()->uri, scheme, user, host, port, params, headers);
    if (has_param(params, str("lr"))) {
        // Loose routing: the route set as Route, the target stays the
        // Request-URI.
        list_sip_address route = call.route_set;
        for (const sip_address& entry : packet.route) route.push_back(entry);
        packet.route = route;
        packet.hop_by_request_uri = 0;
    } else {
        // Strict routing: the first route is the Request-URI and the next
        // hop, the target goes last in the Route list.
        std::vector<const sip_address*> entries;
        for (const sip_address& entry : call.route_set) entries.push_back(&entry);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            packet.route.push_front(sip_address(str("<") + packet.uri + ">"));
            packet.uri = (*it)->uri;
        }
        packet.hop_by_request_uri = 1;
    }
}
