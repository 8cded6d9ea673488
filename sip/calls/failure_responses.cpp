// Failure answers to the phone's requests in a call: the call fails (BUSY
// or UNREACH to the owner), is redirected to the Contact of a 3xx or to an
// Error-Info address, or retries its INVITE with a longer session interval
// after 422. Also the ACK and the BYE the far end sends in a call.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/field_reader.h"
#include "sip/agent/dates.h"
#include "sip/agent/sip.h"
#include "sip/message/url_text.h"

namespace {

// Headers a target URI (3xx Contact, Refer-To) may hand on to the next
// INVITE: what describes the call to the new target. Routing, dialog,
// capability and credential headers never come from there.
const char* const forwardable_headers[] = {
    "Subject", "s", "Priority", "Replaces", "Organization", "In-Reply-To", "Reply-To", "Call-Info", "Alert-Info",
};

bool forwardable(const str& name) {
    for (const char* allowed : forwardable_headers)
        if (name == allowed) return true;
    return false;
}

// A header name is a token; a value holds no line break (it would end the
// header and start another).
bool clean_header(const str& name, const str& value) {
    if (name.is_empty()) return false;
    for (int i = 0; i < name.length(); i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '!' || c == '%' || c == '*' || c == '_' || c == '+' || c == '`' || c == '\'' || c == '~'))
            return false;
    }
    for (int i = 0; i < value.length(); i++)
        if (value[i] == '\r' || value[i] == '\n' || value[i] == 0) return false;
    return true;
}

}  // namespace

str forwardable_header_lines(const str& headers) {
    str lines;
    field_reader items(headers, '&');
    for (str item = items.next(); !item.is_empty(); item = items.next()) {
        const str name = url_unescape(item.get_field(0, '='));
        const str value = url_unescape(item.get_rest(1, '='));
        if (!forwardable(name) || !clean_header(name, value)) {
            str n(name);
            debug_log(4, "Header %s of a target URI not taken into the INVITE\n", n.c_str());
            continue;
        }
        lines += name + ": " + value + "\r\n";
    }
    return lines;
}

namespace {

// The user interface hears of the new target at once.
void report_new_target(sip_connection& call) {
    if (current_phone == list_phonep::iterator() || !*current_phone) return;
    (*current_phone)->gui.on_stack_command(str("CALLERID"), call.name, call.remote_target.print(), str(), str(), str(),
                                           str());
}

}  // namespace

str sip::error_info_value(const sip_packet& response) {
    const list_str values = response.get_headers(str("Error-Info"), str(), ',');
    if (!values.empty() && *values.begin() == "none") return *values.begin();
    return str();
}

void sip::call_failed(sip_connection& call, const char* word, int status, const str& reason, const str& error_info) {
    const str name = call.name;
    emit(str("STATE"), name, status_line(status, reason));
    emit(str(word), name, reason, error_info, str(status, 0));
}

void sip::response_failed(sip_connection& call, const char* word) {
    const sip_packet response = call.last_received;
    if (response.cseq_method != "INVITE" || !call.invite_open) return;
    call_failed(call, word, response.status, response.reason, error_info_value(response));
    finish_connection(call);
}

void sip::restart_invite(sip_connection& call) {
    // The answers of the new INVITE are the call's: its final one is to come.
    call.final_response = 0;
    call.route_set.clear();
    call.call_id = str();
    call.local_address = sip_address();
    call.remote_address = sip_address();
    call.invite_open = 1;
    call.no_session = 0;
    call.outgoing = 1;
    call.dialog_state = dialog_trying;
    rtp_receive_event(call, 1);
    next_sdp_version(call);
    send_invite(call);
}

void sip::response_redirect(sip_connection& call) {
    const sip_packet& response = call.last_received;
    if (response.cseq_method != "INVITE") return;
    // A call the user ended is not placed anew: the answer ends it.
    if (response.contact.empty() || call.cancelled) return response_failed(call, "UNREACH");
    if (call.redirections >= max_redirections) {
        str name(call.name);
        debug_log(3, "Call %s: redirected %d times, given up\n", name.c_str(), call.redirections);
        return response_failed(call, "UNREACH");
    }
    call.redirections++;
    str scheme, user, host, port, params, headers;
    const str contact = response.contact.begin()->uri;
    parse_url(contact, scheme, user, host, port, params, headers);
    sip_address target;
    if (!headers.is_empty()) {
        target.uri = build_url(scheme, user, host, port, params, str());
        call.extra_headers += forwardable_header_lines(headers);
    } else {
        target.uri = contact;
    }
    target.update_text();
    if (!callable_uri(target.uri)) {
        str text(contact);
        debug_log(3, "Redirection to %s: no address\n", text.c_str());
        return response_failed(call, "UNREACH");
    }
    call.remote_target = target;

    call.request_via.clear();
    call.request_reply = reply_route();
    call.invite_via.clear();
    call.invite_reply = reply_route();
    call.remote_cseq = call.local_cseq = call.invite_cseq = call.rseq = 0;
    call.error_info_followed = 0;
    call.peer_100rel = 0;
    call.supported_examined = call.answered = call.final_response = call.cancelled = 0;
    call.route_set_active = call.route_set_fixed = 0;
    call.record_route.clear();
    restart_invite(call);
    report_new_target(call);
}

void sip::response_300(sip_connection& call) { response_redirect(call); }
void sip::response_301(sip_connection& call) { response_redirect(call); }
void sip::response_305(sip_connection& call) { response_redirect(call); }
void sip::response_380(sip_connection& call) { response_redirect(call); }

str sip::error_info_uri(const sip_connection& call) const {
    for (const str& value : call.last_received.get_headers(str("Error-Info"), str(), ',')) {
        const sip_address address(value.strip_whitespace(str(" \t\r\n")));
        if (address.uri.substr(0, 4) == "sip:" && callable_uri(address.uri)) return address.uri;
    }
    return str();
}

void sip::follow_error_info(sip_connection& call, const str& uri) {
    if (call.error_info_followed || call.redirections >= max_redirections) {
        str text(uri);
        debug_log(5, "Nested Error-Info %s\n", text.c_str());
        // The answer is then taken for what it says.
        const call_handler handler = status_handler(call.last_received.status);
        if (handler) (this->*handler)(call);
        return;
    }
    call.error_info_followed = 1;
    call.redirections++;
    call.remote_target = sip_address(str("<") + uri + ">");
    restart_invite(call);
}

void sip::response_422(sip_connection& call) {
    const sip_packet& response = call.last_received;
    if (response.cseq_method != "INVITE") return;
    const str min_se = response.get_header(str("Min-SE"), str()).strip_whitespace(str(" \t\r\n"));
    bool digits = !min_se.is_empty();
    for (int i = 0; i < min_se.length(); i++) digits = digits && min_se[i] >= '0' && min_se[i] <= '9';
    bool raised = false;
    if (digits) {
        // The peer's minimum is held to the bound of every time from a peer.
        const int largest = static_cast<int>(max_peer_seconds);
        const int m = min_se.length() > 9 || min_se.value() > largest ? largest : min_se.value();
        if (m > call.min_se) call.min_se = m;
        if (call.session_expires.get_field(0, ';').value() < call.min_se) {
            const str parameters = call.session_expires.get_rest(1, ';').strip_whitespace(str(" \t\r\n"));
            call.session_expires = str(m, 0);
            if (!parameters.is_empty()) call.session_expires += str(";") + parameters;
            raised = true;
        }
    }
    // Only a raised interval is worth another try, and only a few times;
    // never for a call the user ended.
    if (!raised || call.session_retries >= max_session_retries || call.cancelled)
        return response_failed(call, "UNREACH");
    call.session_retries++;
    // A new INVITE transaction of the same attempt: the 422 ended only the
    // last one, and was no final answer of the call.
    call.final_response = 0;
    call.remote_address = sip_address();
    call.dialog_state = dialog_trying;
    send_invite(call);
}

#define FAILED(code, word) \
    void sip::response_##code(sip_connection& call) { response_failed(call, word); }
FAILED(400, "UNREACH")
FAILED(401, "UNREACH")
FAILED(402, "UNREACH")
FAILED(403, "UNREACH")
FAILED(404, "UNREACH")
FAILED(405, "UNREACH")
FAILED(406, "UNREACH")
FAILED(407, "UNREACH")
FAILED(408, "UNREACH")
FAILED(409, "UNREACH")
FAILED(410, "UNREACH")
FAILED(411, "UNREACH")
FAILED(413, "UNREACH")
FAILED(414, "UNREACH")
FAILED(415, "UNREACH")
FAILED(420, "UNREACH")
FAILED(480, "UNREACH")
FAILED(481, "UNREACH")
FAILED(482, "UNREACH")
FAILED(483, "UNREACH")
FAILED(484, "UNREACH")
FAILED(485, "UNREACH")
FAILED(486, "BUSY")
FAILED(487, "UNREACH")
FAILED(488, "UNREACH")
// 491 to a re-INVITE leaves the call as it is (the INVITE is no longer
// open); to the first INVITE it is a final answer like any other.
FAILED(491, "UNREACH")
FAILED(500, "UNREACH")
FAILED(501, "UNREACH")
FAILED(502, "UNREACH")
FAILED(503, "UNREACH")
FAILED(504, "UNREACH")
FAILED(505, "UNREACH")
FAILED(600, "UNREACH")
FAILED(603, "UNREACH")
FAILED(604, "UNREACH")
FAILED(606, "UNREACH")
#undef FAILED

void sip::receive_ack(sip_connection& call) {
    if (!call.no_media) {
        call.offer_received = 0;
        if (call.answered && !call.last_received.body.is_empty()) {
            // The answer to the offer of our 200.
            const str kept = call.remote_media;
            process_sdp(call);
            if (call.remote_media != kept || call.applied_payload_type != call.payload_type) rtp_receive_event(call, 1);
            const int direction = call.media_direction;
            apply_media(call, direction == 1 || direction == 3 || direction == 4 ? 1 : 0);
        }
    }
    call.invite_open = 0;
    call.no_session = 0;
}

void sip::receive_bye(sip_connection& call) {
    apply_media(call, 0);
    rtp_receive_event(call, 0);
    send_bye_ok(call);
    call.remote_media = str("0.0.0.0:0");
    call.codecs = str();
    if (call.report_closed) {
        emit(str("CLOSED"), call.name);
        call.report_closed = 0;
    }
    finish_connection(call);
}
