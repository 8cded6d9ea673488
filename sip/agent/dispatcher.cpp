// The dispatcher of the messages of a call: requests out of order are
// dropped, what the call must remember of the message is stored, the peer's
// capabilities learnt, responses reported and 2xx answers to our INVITE
// acknowledged; then the handler of the method or of the status runs. Also
// the call timer, the receive-media event and the dialog state.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/calls/call_media.h"
#include "sip/calls/invite_transaction.h"

namespace {

struct method_entry {
    const char* method;
    call_handler handler;
};

const method_entry method_table[] = {
    {"ACK", &sip::receive_ack},          {"CANCEL", &sip::receive_cancel},     {"OPTIONS", &sip::answer_options},
    {"BYE", &sip::receive_bye},          {"REFER", &sip::receive_refer},       {"NOTIFY", &sip::receive_call_notify},
    {"PRACK", &sip::answer_prack},       {"INFO", &sip::receive_info},
};

struct status_entry {
    int status;
    call_handler handler;
};

const status_entry status_table[] = {
    {100, &sip::response_100}, {180, &sip::response_180}, {181, &sip::response_181}, {182, &sip::response_182},
    {183, &sip::response_183}, {200, &sip::response_ok_invite}, {202, &sip::response_202},
    {300, &sip::response_300}, {301, &sip::response_301}, {302, &sip::response_redirect},
    {305, &sip::response_305}, {380, &sip::response_380}, {400, &sip::response_400}, {401, &sip::response_401},
    {402, &sip::response_402}, {403, &sip::response_403}, {404, &sip::response_404}, {405, &sip::response_405},
    {406, &sip::response_406}, {407, &sip::response_407}, {408, &sip::response_408}, {409, &sip::response_409},
    {410, &sip::response_410}, {411, &sip::response_411}, {413, &sip::response_413}, {414, &sip::response_414},
    {415, &sip::response_415}, {420, &sip::response_420}, {422, &sip::response_422}, {480, &sip::response_480},
    {481, &sip::response_481}, {482, &sip::response_482}, {483, &sip::response_483}, {484, &sip::response_484},
    {485, &sip::response_485}, {486, &sip::response_486}, {487, &sip::response_487}, {488, &sip::response_488},
    {491, &sip::response_491}, {500, &sip::response_500}, {501, &sip::response_501}, {502, &sip::response_502},
    {503, &sip::response_503}, {504, &sip::response_504}, {505, &sip::response_505}, {600, &sip::response_600},
    {603, &sip::response_603}, {604, &sip::response_604}, {606, &sip::response_606},
};

// The first blank-separated word of the User-Agent or Server header names
// a gateway that understands SDP direction attributes.
bool direction_peer(const sip_packet& message) {
    static const str gateway("Audiocodes-Sip-Gateway-Mediant");
    return message.get_header(str("User-Agent"), str()).get_field(0, ' ') == gateway ||
           message.get_header(str("Server"), str()).get_field(0, ' ') == gateway;
}

}  // namespace

call_handler sip::method_handler(const str& method) {
    for (const method_entry& e : method_table)
        if (method == e.method) return e.handler;
    return nullptr;
}

call_handler sip::status_handler(int status) {
    if (status < 100 || status > 699) return nullptr;
    for (const status_entry& e : status_table)
        if (e.status == status) return e.handler;
    // A status the table does not list is the x00 of its class; a response
    // is never answered.
    return status_handler(status / 100 * 100);
}

void sip::receive_request(sip_connection& call, const sip_packet& message) {
    const unsigned n = message.cseq.uvalue();
    if (message.is_request && n < static_cast<unsigned>(call.remote_cseq) &&
        !((message.method == "ACK" || message.method == "CANCEL") && n == static_cast<unsigned>(call.invite_cseq))) {
        str number(message.cseq);
        debug_log(4, "Received outdated packet with CSeq %s (ignoring it)\n", number.c_str());
        return;
    }
    // An ACK acknowledges an answer to an INVITE the call received, whose
    // CSeq it repeats: one with another acknowledges at most the refusal of
    // an INVITE within the call (whose repetitions are stopped already), and
    // changes the call no more than that INVITE did; a call that received
    // no INVITE (one the phone placed) has nothing to acknowledge.
    if (message.is_request && message.method == "ACK" &&
        (call.invite_reply.is_empty() || n != static_cast<unsigned>(call.invite_cseq))) {
        str number(message.cseq);
        debug_log(4, "ACK with CSeq %s acknowledges no answer to the call's INVITE (ignoring it)\n", number.c_str());
        return;
    }
    // An INVITE within the call becomes its INVITE (what its answers carry,
    // what a CANCEL names) only when it is taken: one refused leaves the
    // call as it was once its refusal went out.
    const bool invite_within_call = message.is_request && message.method == "INVITE" && !call.call_id.is_empty();
    const invite_transaction kept = invite_within_call ? invite_transaction::of(call) : invite_transaction();
    call.last_received = message;
    if (message.is_request) {
        if (message.method == "INVITE") call.invite_cseq = static_cast<int>(n);
        call.remote_cseq = static_cast<int>(n);
    }
    if (!call.supported_examined) {
        const list_str supported = message.get_headers(str("Supported"), str("k"), ',');
        if (!supported.empty()) {
            call.supported_examined = 1;
            if (has_option_tag(supported, str("100rel"))) call.peer_100rel = 1;
            if (has_option_tag(supported, str("x-moh-stream"))) call.peer_moh_stream = 1;
        }
    }
    if (direction_peer(message)) call.peer_direction = 1;
    const str aoc = message.get_header(str("AOC"), str());
    if (!aoc.is_empty()) parse_charging_info(call, aoc);

    if (message.is_request) {
        call.record_route = message.record_route;
        call.request_via = message.via;
        call.request_reply = message.reply;
        if (!call.outgoing && message.method == "INVITE") set_route(call, 1, 1);
        const call_handler handler = method_handler(message.method);
        if (message.method == "INVITE") {
            if (!receive_invite(call) && invite_within_call) kept.restore(call);
        } else if (handler) {
            (this->*handler)(call);
        } else {
            send_response(call, str("501 Not Implemented"), call.remote_cseq, message.cseq_method);
        }
    } else {
        dispatch_response(call, message);
    }
    call.last_received = sip_packet();
}

void sip::dispatch_response(sip_connection& call, const sip_packet& message) {
    // How the call goes (STATE, what the party that asked for it is told)
    // is the answers to the INVITE of a call the phone placed, up to the
    // final one: not those of a PRACK, a BYE or a re-INVITE, nor a
    // repetition of the final one.
    const bool invite_answer = message.cseq_method == "INVITE";
    const bool reported = invite_answer && call.outgoing && !call.final_response;
    if (message.status >= 101 && message.status <= 299 && message.cseq_method != "CANCEL")
        set_route(call, 0, message.status >= 200 && message.cseq_method != "PRACK" ? 1 : 0);
    if (message.status >= 200 && invite_answer) call.final_response = 1;
    if (message.status >= 200 && message.status <= 299 && invite_answer && !message.local_answer)
        send_invite_ack(call);
    const str error_info = error_info_uri(call);
    if (!error_info.is_empty() && invite_answer && !call.cancelled) {
        follow_error_info(call, error_info);
        return;
    }
    // A failure is reported where the call fails (call_failed): a 3xx or a
    // 422 that the call follows with a new INVITE is no final answer.
    if (reported && message.status < 300)
        emit(str("STATE"), call.name, status_line(message.status, message.reason));
    // A REFER of ours that the far end refused, or that went unanswered:
    // no transfer is under way, the call stands as it was, and its owner
    // hears so (a 202 is TACCEPTED, from its status handler).
    if (message.cseq_method == "REFER" && message.status >= 300)
        emit(str("TREFUSED"), call.name, status_line(message.status, message.reason));
    const call_handler handler = status_handler(message.status);
    if (handler) (this->*handler)(call);
}

str status_line(int status, const str& reason) {
    const str line = str("SIP/2.0 ") + str(status, 0);
    return reason.is_empty() ? line : line + " " + reason;
}

void sip::connection_timeout(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const auto position = s.find_connection_by_id(static_cast<uint32_t>(pointer_id(id)));
    if (position == s.connections.end()) return;
    sip_connection& call = *position;
    if (call.finished) {
        s.remove_connection(position);
    } else if (call.session_interval <= 0) {
        s.send_bye(call, str());
        s.finish_connection(call);
        s.emit(str("CLOSED"), call.name);
    } else {
        s.send_invite(call);
    }
}

bool sip::rtp_receive_event(sip_connection& call, int on) {
    // A call the owner never gave a port (a call refused or cancelled while
    // it rang) has no stream: reporting one as stopped would stop the
    // stream of the call that talks on the same channel.
    if (call.no_media || call.name.is_empty() || call.local_media.is_empty()) return true;
    const str port(call.local_media.get_field(1, ':').value(), 0);
    if (!on) {
        emit(str("RTPR"), call.name, str("0"), port);
    } else if (!call.srtp) {
        emit(str("RTPR"), call.name, port, port);
    } else if (!srtp_key_unusable(call)) {
        emit(str("RTPR"), call.name, port, port, call.remote_sdp.key);
    } else {
        // The peer encrypts with a key we cannot use: what it sends would be
        // played as noise, also on a channel opened in the clear before its
        // answer came. The channel goes off.
        str name(call.name);
        debug_log(1, "Call %s: the peer's SRTP key (%d bytes) cannot be used, no media\n", name.c_str(),
                  call.remote_sdp.key.length());
        emit(str("RTPOFF"), call.name);
        return false;
    }
    return true;
}

void update_dialog_state(sip& agent, sip_connection& call, const sip_packet& message) {
    const bool bye_request = message.is_request && message.method == "BYE";
    if (message.cseq_method != "INVITE" && !bye_request) return;
    const int state = call.dialog_state;
    if (state >= dialog_terminated) return;
    int next = state;
    if (message.is_request) {
        if (state == 0)
            next = dialog_trying;
        else if (state == dialog_confirmed && bye_request)
            next = dialog_terminated;
    } else if (state >= dialog_trying && state <= dialog_early) {
        const int status = message.status;
        const bool tagged = !message.to.tag.is_empty() && status > 100;  // a 100 makes no dialog
        if (status >= 200 && status <= 299)
            next = dialog_confirmed;
        else if (status >= 300)
            next = dialog_terminated;
        else if (state == dialog_trying)
            next = tagged ? dialog_early : dialog_proceeding;
        else if (state == dialog_proceeding && tagged)
            next = dialog_early;
    }
    if (next != state) agent.dialog_state_change(call, next);
}
