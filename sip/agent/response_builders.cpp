// Every answer the phone gives to a request inside a call, built from the
// call record (addresses, Via lists, Record-Route list and CSeq numbers
// stored when the request came), not from the request.
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"
#include "sip/transport/send_path.h"

namespace {

// From the remote address, To the local one, the call's Call-ID, the CSeq,
// the status parsed from "code reason", and the Via list and reply route of
// the call's INVITE (invite true) or of its last request.
sip_packet base_answer(const sip_connection& call, const str& status_text, int number, const str& method,
                       bool invite) {
    sip_packet answer(0, call.remote_address, call.local_address, call.call_id, str(number, 0), method);
    // "183 Session Progress" splits at the first space: field 0 gives the status 183, and the rest
    // from field 1 on gives the reason "Session Progress", inner spaces kept.
    answer.status = status_text.get_field(0, ' ').value();
    answer.reason = status_text.get_rest(1, ' ').strip_whitespace(str::lws);
    address_answer(answer, call, invite);
    return answer;
}

// Gives the peer the address of the call's line for its later requests in the dialog. It appends,
// so a builder calls it once per answer; send_redirect leaves it out because its Contact is the
// new target.
void add_contact(const sip& agent, const sip_connection& call, sip_packet& answer) {
    answer.contact.push_back(contact_uri(agent, static_cast<unsigned>(call.line), 1));
}

// Require and RSeq of a reliable provisional answer.
void add_reliable(sip_connection& call, sip_packet& answer) {
    // All three conditions must hold: settings present, require_prack "on", and a peer that
    // announced 100rel. Otherwise the answer goes out as an ordinary provisional one and the RSeq
    // counter stays put.
    const settings_store* settings = current_settings();
    if (!settings || settings->get(setting_id::require_prack) != "on" || !call.peer_100rel) return;
    answer.set_header(str("Require"), str(), str("100rel"));
    // The counter is raised before it is printed: an rseq of 4 sends 5 and stays at 5. 180 and 183
    // answers draw on the same counter, so no two reliable answers of a call share a number.
    answer.append_header(str("RSeq"), str(), str(++call.rseq, 0));
}

void add_allow(sip_packet& answer) {
    answer.set_header(str("Allow"), str(), str(allow_value));
    answer.set_header(str("Allow-Events"), str(), str(allow_events_value));
}

// The CSeq method of the request being answered, and its number.
str answered_method(const sip_connection& call) { return call.last_received.cseq_method; }
// An answer must carry the CSeq of its own request. The INVITE's number is kept apart from
// remote_cseq, so the pair of answered_number and answered_method stays consistent for either
// kind.
int answered_number(const sip_connection& call) {
    return answered_method(call) == "INVITE" ? call.invite_cseq : call.remote_cseq;
}

}  // namespace

void sip::send_ringing(sip_connection& call) {
    sip_packet answer = base_answer(call, str("180 Ringing"), call.invite_cseq, str("INVITE"), true);
    add_reliable(call, answer);
    answer.record_route = call.record_route;
    add_contact(*this, call, answer);
    add_call_info(answer, call.line);
    add_allow(answer);
    // Kept only once every header is in, so that a repeated INVITE can draw the same answer with
    // the same RSeq rather than a newly numbered one.
    call.last_provisional.edit() = answer;
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
}

bool sip::send_session_progress(sip_connection& call) {
    // Comes before add_reliable, so a description that fails uses up no RSeq number and sends no
    // 183.
    if (!prepare_local_sdp(call)) return refuse_without_description(call);
    sip_packet answer =
        base_answer(call, str("183 Session Progress"), call.invite_cseq, str("INVITE"), true);
    add_reliable(call, answer);
    send_sdp_answer(call, answer);
    return true;
}

bool sip::send_ok_invite(sip_connection& call) {
    if (!prepare_local_sdp(call)) return refuse_without_description(call);
    // Set only after the description is ready: a call refused with 500 is not marked as answered
    // by this method.
    call.answered = 1;
    sip_packet answer = base_answer(call, str("200 Ok"), call.invite_cseq, str("INVITE"), true);
    // Without a session interval neither header is sent. Require: timer goes out only together
    // with Session-Expires, when the call asks for it.
    if (!call.session_expires.is_empty()) {
        if (call.timer_required) answer.set_header(str("Require"), str(), str("timer"));
        answer.set_header(str("Session-Expires"), str(), call.session_expires);
    }
    send_sdp_answer(call, answer);
    return true;
}

// Expects an answer from base_answer and a local SDP that prepare_local_sdp has accepted; it
// prints the SDP without checking it again.
void sip::send_sdp_answer(sip_connection& call, sip_packet& answer) {
    answer.set_header(str("User-Agent"), str(), user_agent_string());
    answer.content_type = "application/sdp";
    answer.line = call.line;
    add_call_info(answer, call.line);
    add_allow(answer);
    add_supported(answer);
    answer.record_route = call.record_route;
    add_contact(*this, call, answer);
    answer.body = call.local_sdp.print();
    // A 183 is kept with its SDP body for repetition; a 200 is final and must not replace the last
    // provisional answer.
    if (answer.status < 200) call.last_provisional.edit() = answer;
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
}

// The number and method must belong to the same request, since the method also picks the Via list:
// the INVITE's for "INVITE", the last request's for anything else.
void sip::send_response(sip_connection& call, const str& status_text, int number, const str& method) {
    sip_packet answer =
        base_answer(call, status_text, number, method, method == "INVITE");
    if (answer.status == 415) answer.set_header(str("Accept"), str(), str("application/sdp"));
    // The text of local_media before its first colon, the host of "host:port", names the sender of
    // the warning.
    if (answer.status == 488)
        answer.set_header(str("Warning"), str(),
                          str("304 ") + call.local_media.get_field(0, ':') + " \"No supported media type found\"");
    add_contact(*this, call, answer);
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
}

// Answers the INVITE by its stored number even when another request, such as a CANCEL, has arrived
// since. The media fields are cleared after the answer is sent and the dialog updated.
void sip::reject_call(sip_connection& call, const str& status_text) {
    send_response(call, status_text, call.invite_cseq, str("INVITE"));
    call.remote_media = "0.0.0.0:0";
    call.codecs = str();
}

bool sip::refuse_without_description(sip_connection& call) {
    const str status("500 Server Internal Error");
    // In a confirmed dialog the failed INVITE is a re-INVITE, so reject_call is avoided: it would
    // wipe the remote media and codecs the running call still uses.
    if (call.dialog_state == dialog_confirmed)
        send_response(call, status, call.invite_cseq, str("INVITE"));
    else
        reject_call(call, status);
    return false;
}

// This is the final answer to the INVITE itself; the CANCEL that ended it gets its own 200 from
// send_cancel_ok.
void sip::send_request_terminated(sip_connection& call) { reject_call(call, str("487 Request Terminated")); }

void sip::send_notify_ok(sip_connection& call) {
    sip_packet answer = base_answer(call, str("200 Ok"), call.remote_cseq, str("NOTIFY"), false);
    answer.record_route = call.record_route;
    add_contact(*this, call, answer);
    send_packet(*this, answer);
}

// A CANCEL repeats the number of the INVITE it cancels but has its own Via: INVITE 7 is cancelled
// by "7 CANCEL". Hence invite_cseq together with the last request's Via list, which requires the
// CANCEL to be the last request stored.
void sip::send_cancel_ok(sip_connection& call) {
    send_packet(*this, base_answer(call, str("200 OK"), call.invite_cseq, str("CANCEL"), false));
}

void sip::send_bye_ok(sip_connection& call) {
    sip_packet answer = base_answer(call, str("200 OK"), call.remote_cseq, str("BYE"), false);
    answer.set_header(str("User-Agent"), str(), user_agent_string());
    answer.record_route = call.record_route;
    add_contact(*this, call, answer);
    // Each statistics header is sent only when the call holds a value for it, so the peer never
    // gets an empty one.
    if (!call.rtp_rx_stat.is_empty()) answer.set_header(str("RTP-RxStat"), str(), call.rtp_rx_stat);
    if (!call.rtp_tx_stat.is_empty()) answer.set_header(str("RTP-TxStat"), str(), call.rtp_tx_stat);
    send_packet(*this, answer);
}

void sip::send_redirect(sip_connection& call, const str& target) {
    sip_packet answer =
        base_answer(call, str("302 Moved Temporarily"), call.invite_cseq, str("INVITE"), true);
    // In a 302 the Contact tells the caller where to try next, so it holds the target instead of
    // the phone's own address.
    answer.contact.push_back(sip_address(target));
    answer.record_route = call.record_route;
    // Appended one by one, so several diversions stay separate headers in list order; set_header
    // is used elsewhere for single values.
    for (const str& value : call.diversion) answer.append_header(str("Diversion"), str(), value);
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
    call.remote_media = "0.0.0.0:0";
    call.codecs = str();
}

// 202 says only that the REFER was taken; how the transfer goes is reported later by NOTIFY.
void sip::send_refer_accepted(sip_connection& call) {
    sip_packet answer = base_answer(call, str("202 Accepted"), call.remote_cseq, str("REFER"), false);
    answer.record_route = call.record_route;
    add_contact(*this, call, answer);
    send_packet(*this, answer);
}

// Like the other refusals built on answered_number and answered_method, this answers whatever the
// call received last, INVITE or not, so it must run while the refused request is still
// last_received.
void sip::send_unsupported_media(sip_connection& call) {
    send_response(call, str("415 Media Type Not Supported"), answered_number(call), answered_method(call));
}

void sip::send_not_acceptable(sip_connection& call) {
    send_response(call, str("488 Not Acceptable Here"), answered_number(call), answered_method(call));
}

void sip::send_service_unavailable(sip_connection& call) {
    send_response(call, str("503 Service Unavailable"), answered_number(call), answered_method(call));
}

void sip::send_call_does_not_exist(sip_connection& call) {
    send_response(call, str("481 Call Leg/Transaction Does Not Exist"), answered_number(call),
                  answered_method(call));
}

// Built here rather than through send_response, which has no way to pass an extra header; the Via
// choice follows the same INVITE test.
void sip::send_bad_extension(sip_connection& call, const str& tags) {
    // The tags the phone does not know go in an Unsupported header, as RFC
    // 3261 asks of a 420 answer.
    sip_packet answer = base_answer(call, str("420 Bad Extension"), answered_number(call), answered_method(call),
                                    answered_method(call) == "INVITE");
    if (!tags.is_empty()) answer.set_header(str("Unsupported"), str(), tags);
    add_contact(*this, call, answer);
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
}

void sip::send_bad_request(sip_connection& call) {
    send_response(call, str("400 Bad Request"), answered_number(call), answered_method(call));
}

// Peers act on the code 486, which means busy; the wording after it is only a reason text for
// people to read.
void sip::send_anonymous_rejected(sip_connection& call) {
    send_response(call, str("486 Anonymous Call Rejected"), answered_number(call), answered_method(call));
}
