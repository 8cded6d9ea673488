// The requests the phone sends inside a call (INVITE, ACK, BYE, CANCEL,
// PRACK, INFO), the tag generator and the fixed header values shared by
// every message of the stack.
#include <cstdlib>
#include <cstring>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/agent/dates.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"
#include "sip/transport/route_resolution.h"
#include "sip/transport/send_path.h"

namespace {

// A request of the call: From the local address, To the remote one, the
// call's Call-ID, the CSeq, the remote target as Request-URI, the route set,
// the Contact and the call's line.
sip_packet call_request(sip& agent, sip_connection& call, const str& method, int number) {
    sip_packet request(1, call.local_address, call.remote_address, call.call_id, str(number, 0), method);
    request.uri = call.remote_target.uri;
    agent.apply_route(call, request);
    request.contact.push_back(contact_uri(agent, static_cast<unsigned>(call.line), 1));
    request.line = call.line;
    request.drawn_by_peer = call.drawn_by_peer;
    return request;
}

// A request that travels the path of an earlier one of its transaction
// (ACK of a failure, CANCEL): Request-URI, Route list, next hop, Contact,
// line and branch.
void take_path(sip_packet& request, const sip_packet& earlier) {
    request.uri = earlier.uri;
    request.route = earlier.route;
    request.hop_by_request_uri = earlier.hop_by_request_uri;
    request.contact = earlier.contact;
    request.line = earlier.line;
    request.branch = earlier.branch;
}

}  // namespace

str make_tag() { return utils::random_text(10, "0123456789abcdefghijklmnopqrstuvxwyz"); }

str make_call_id(const sip& agent) {
    const str address = agent.contact_address(0);
    if (address.is_empty()) return str();
    const str drawn = utils::random_text(12, "0123456789abcdefghijklmnopqrstuvwxyz");
    if (drawn.is_empty()) return str();
    return utils::time_id() + "-" + drawn + "@" + address.get_field(0, '.') + "-" + address.get_field(1, '.') +
           "-" + address.get_field(2, '.') + "-" + address.get_field(3, '.');
}

str user_agent_string() { return str("drux710-3.56y"); }

void sip::add_supported(sip_packet& packet) const {
    const settings_store* settings = current_settings();
    const bool long_form = settings && packet.line >= 0 && packet.line < line_count &&
                           !settings->get_indexed(setting_id::user_stream, packet.line + 1).is_empty();
    packet.set_header(str("Supported"), str("k"),
                      str(long_form ? "timer, 100rel, replaces, x-moh-stream" : "timer, 100rel, replaces"));
}

void sip::add_call_info(sip_packet& packet, int line) const {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= line_count) return;
    const str picture = settings->get_indexed(setting_id::user_pic, line + 1);
    if (!picture.is_empty()) packet.set_header(str("Call-Info"), str(), str("icon=\"") + picture + "\"");
}

void sip::add_alert_info(sip_packet& packet, int line) const {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= line_count) return;
    const str alert = settings->get_indexed(setting_id::user_alert_info, line + 1);
    if (!alert.is_empty()) packet.set_header(str("Alert-Info"), str(), str("<") + alert + ">");
}

void sip::send_invite(sip_connection& call) {
    if (static_cast<unsigned>(call.line) >= static_cast<unsigned>(line_count)) {
        debug_log(0, "sip::send_invite: No line selected\n");
        return;
    }
    const settings_store* settings = current_settings();
    if (call.call_id.is_empty()) call.call_id = make_call_id(*this);
    if (call.packet_size == 0 && settings) call.packet_size = settings->get_indexed(setting_id::codec_size, call.line + 1).value();
    if (call.packet_size >= 80) call.packet_size = 20;
    if (call.media_direction >= 2 && call.codecs.is_empty()) call.codecs = codec_list(call.line);
    if (!call.no_media && !build_sdp(call)) {
        // An offer without its random key or ICE credentials is not sent:
        // the call fails as one whose INVITE cannot be sent does.
        call_failed(call, "UNREACH", 503, str("No Random Bytes"), str());
        finish_connection(call);
        return;
    }
    const str body = call.local_sdp.print();

    if (call.local_address.uri.is_empty()) call.local_address = identity_uri(*this, static_cast<unsigned>(call.line), 1);
    if (call.invite_open && call.local_address.tag.is_empty()) {
        call.local_address.tag = make_tag();
        call.local_address.update_text();
    }
    if (call.remote_address.uri.is_empty()) call.remote_address = call.remote_target;
    const bool anonymous = settings && settings->is_true_setting(setting_id::privacy_out);
    if (anonymous) {
        const str tag = call.local_address.tag;
        call.local_address = sip_address(str("\"Anonymous\" <sip:anonymous@anonymous.invalid>"));
        call.local_address.tag = tag;
        call.local_address.update_text();
    }

    sip_packet invite(1, call.local_address, call.remote_address, call.call_id, str(++call.local_cseq, 0),
                      str("INVITE"));
    invite.uri = call.remote_target.uri;
    invite.branch = new_branch();
    // Header lines the owner or a redirection left for this INVITE come
    // first; a header set below replaces one of the same name.
    invite.add_header_lines(call.extra_headers);
    call.extra_headers = str();
    if (anonymous) invite.set_header(str("Privacy"), str(), str("user;critical"));
    if (!call.moh_call_id.is_empty()) invite.set_header(str("X-MOH-CallID"), str(), call.moh_call_id);
    invite.set_header(str("P-Key-Flags"), str(), str("keys=\"3\""));
    // A Route among the extra lines leads this INVITE instead of the
    // call's route set.
    if (invite.route.empty())
        apply_route(call, invite);
    else
        invite.hop_by_request_uri = 0;
    invite.line = call.line;
    invite.contact.push_back(contact_uri(*this, static_cast<unsigned>(call.line), 1));
    if (!call.referred_by.is_empty()) invite.set_header(str("Referred-By"), str(), call.referred_by);
    for (const str& diversion : call.last_received.get_headers(str("Diversion"), str(), ','))
        invite.append_header(str("Diversion"), str(), diversion);
    invite.set_header(str("User-Agent"), str(), user_agent_string());
    invite.set_header(str("Accept-Language"), str(), str("en"));
    invite.set_header(str("Accept"), str(), str("application/sdp"));
    add_call_info(invite, call.line);
    add_alert_info(invite, call.line);
    invite.set_header(str("Allow"), str(), str(allow_value));
    invite.set_header(str("Allow-Events"), str(), str(allow_events_value));
    add_supported(invite);
    const int interval = session_expires();
    if (interval > 0 && call.session_expires.is_empty()) call.session_expires = str(interval > max_session_seconds ? max_session_seconds : interval, 0);
    if (!call.session_expires.is_empty()) {
        if (call.timer_required) invite.set_header(str("Require"), str(), str("timer"));
        invite.set_header(str("Session-Expires"), str("x"), call.session_expires);
        if (call.min_se > 0) invite.set_header(str("Min-SE"), str(), str(call.min_se, 0));
    }
    invite.content_type = str("application/sdp");
    invite.body = body;
    invite.drawn_by_peer = call.drawn_by_peer;
    invite.of_call = 1;
    // Each INVITE starts its own order of the peer's reliable answers.
    call.peer_rseq = 0;
    call.own_invite = invite;
    send_packet(*this, invite);
    update_dialog_state(*this, call, invite);
}

void sip::send_invite_ack(sip_connection& call) {
    call.invite_open = 0;
    sip_packet ack = call_request(*this, call, str("ACK"), call.last_received.cseq.value());
    // The 2xx may come again (this ACK lost on the way): kept, with its
    // branch, it is sent again the same.
    ack.branch = new_branch();
    success_ack& kept = call.last_ack.edit();
    // The ACK of an older INVITE gives way; where that INVITE's 2xx came
    // from is kept beside its CSeq.
    if (!kept.ack.cseq.is_empty() && ack.cseq.uvalue() > kept.ack.cseq.uvalue()) {
        for (int i = success_ack::older_answers_kept - 1; i > 0; i--) kept.older[i] = kept.older[i - 1];
        kept.older[0] = {kept.ack.cseq.uvalue(), kept.answer_host};
    }
    kept.ack = ack;
    kept.answer_host = call.last_received.source_host;
    kept.packet_id = 0;
    kept.sent_ms = clock_now_ms();
    const int id = send_packet(*this, ack);
    call.last_ack.edit().packet_id = id;
}

void sip::send_failure_ack(const sip_packet& response, const sip_packet& request) {
    sip_packet ack(1, request.from, response.to, request.call_id, response.cseq, str("ACK"));
    ack.route_plan = request.route_plan;
    // The other party sends failure answers as it likes: the ACKs they
    // draw rank with its call's records, below the phone's own.
    ack.drawn_by_peer = 1;
    take_path(ack, request);
    send_packet(*this, ack);
}

void sip::send_bye(sip_connection& call, const str& also) {
    sip_packet bye = call_request(*this, call, str("BYE"), ++call.local_cseq);
    bye.set_header(str("User-Agent"), str(), user_agent_string());
    if (!also.is_empty()) bye.set_header(str("Also"), str(), also);
    if (!call.rtp_rx_stat.is_empty()) bye.set_header(str("RTP-RxStat"), str(), call.rtp_rx_stat);
    if (!call.rtp_tx_stat.is_empty()) bye.set_header(str("RTP-TxStat"), str(), call.rtp_tx_stat);
    send_packet(*this, bye);
    update_dialog_state(*this, call, bye);
}

void sip::send_info(sip_connection& call, const str& name, const str& value) {
    sip_packet info = call_request(*this, call, str("INFO"), ++call.local_cseq);
    info.set_header(str("User-Agent"), str(), user_agent_string());
    if (name == "CMC") {
        info.set_header(str("X-ClientCode"), str(), value);
    } else if (name == "Record") {
        info.set_header(str("Record"), str(), value);
    } else {
        info.content_type = name;
        info.body = value;
    }
    send_packet(*this, info);
}

void sip::send_prack(sip_connection& call) {
    if (call.remote_target.uri.is_empty()) {
        debug_log(3, "PRACK: No contact available\n");
        return;
    }
    const sip_packet& response = call.last_received;
    sip_packet prack(1, response.from, response.to, call.call_id, str(++call.local_cseq, 0), str("PRACK"));
    prack.uri = call.remote_target.uri;
    prack.line = call.line;
    prack.set_header(str("RAck"), str(),
                     response.get_header(str("RSeq"), str()) + " " + str(response.cseq.value(), 0) + " " +
                         response.cseq_method);
    apply_route(call, prack);
    prack.set_header(str("Allow"), str(), str(allow_value));
    prack.set_header(str("Allow-Events"), str(), str(allow_events_value));
    prack.contact.push_back(contact_uri(*this, static_cast<unsigned>(call.line), 1));
    // The peer decides how many reliable answers it sends.
    prack.drawn_by_peer = 1;
    send_packet(*this, prack);
}

void sip::send_cancel(sip_connection& call) {
    if (!call.outgoing) return;
    const sip_packet& invite = call.own_invite;
    sip_packet cancel(1, invite.from, invite.to, call.call_id, str(invite.cseq.value(), 0), str("CANCEL"));
    take_path(cancel, invite);
    // The CANCEL goes where the INVITE went (its newest record, the last
    // one met), and the INVITE is no longer repeated: the answer to the
    // CANCEL and the 487 end it.
    pending_packet* sent_invite = nullptr;
    for (pending_packet* p : pending_with_call(call.call_id))
        if (p->is_request() && p->sent->cseq.value() == invite.cseq.value() && p->sent->cseq_method == "INVITE")
            sent_invite = p;
    if (sent_invite) {
        cancel.route_plan = route_plan_to(*sent_invite);
        sent_invite->retransmit_timer.clear();
    }
    send_packet(*this, cancel);
    update_dialog_state(*this, call, cancel);
}
