// Answers to the requests of a call that are neither INVITE, ACK, BYE nor
// REFER (OPTIONS, CANCEL, INFO, PRACK, NOTIFY), the OPTIONS answer outside
// any call, and the advice-of-charge header a peer may add to any message.
#include <cstdint>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/answers.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"
#include "sip/message/param_text.h"
#include "sip/transport/send_path.h"

namespace {

// The capability headers of an OPTIONS answer.
void set_capabilities(const sip& agent, sip_packet& answer) {
    answer.set_header(str("User-Agent"), str(), user_agent_string());
    answer.set_header(str("Accept-Language"), str(), str("en"));
    answer.set_header(str("Accept"), str(), str("application/sdp"));
    answer.set_header(str("Allow"), str(), str(allow_value));
    answer.set_header(str("Allow-Events"), str(), str(allow_events_value));
    agent.add_supported(answer);
}

str setting_text(int id) {
    // Without a settings store the text is empty, which `aoc_multiply` takes as no multiplier and
    // so returns the count unchanged.
    const settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

// The unsigned decimal value of a digit text, in 64 bits (digits past 19
// are not read).
uint64_t digits_value(const str& text) {
    uint64_t v = 0;
    // Nineteen digits are at most 9999999999999999999, which still fits 64 unsigned bits; a
    // twentieth might not. Leading zeros count among them.
    for (int i = 0, n = 0; i < text.length() && n < 19; i++) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            // Spaces and plus signs are skipped only before the first digit; after it, any other
            // character ends the number, so "12 units" gives 12.
            if (n > 0 || (c != ' ' && c != '+')) break;
            continue;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        n++;
    }
    return v;
}

str decimal(uint64_t v) {
    char buffer[24];
    int n = 0;
    // The body runs at least once, so that 0 prints as "0" and not as an empty text. Digits come
    // out lowest first and are reversed below.
    do {
        buffer[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    str out;
    while (n) out += buffer[--n];
    return out;
}

}  // namespace

// Works in thousandths with integers only: the multiplier's fraction is padded to three digits,
// and the last three digits of the product become the fraction of the result. A multiplier with
// more than three digits after the point would break that scale.
str aoc_multiply(const str& count, const str& multiplier) {
    if (count.is_empty()) return str();
    if (multiplier.is_empty()) return count;
    const uint64_t n = digits_value(count);
    const int point = multiplier.find(str("."));
    const str after = point < 0 ? str() : multiplier.substr(point + 1, -1);
    uint64_t product;
    bool fraction_part = multiplier < str("1");
    if (fraction_part) {
        // For "250" and "0.01", `t` grows from "101" to "1010" and the product is 252500. The
        // leading 1 has added the count once, which is taken off the whole part again below: 252 -
        // 250 leaves 2, and the fraction "500" shortens to "5", giving "2.5".
        str t = str("1") + after;
        while (t.length() < 4) t += '0';
        product = n * digits_value(t);
    } else {
        if (after.is_empty()) return decimal(n * digits_value(multiplier));
        str f = after;
        while (f.length() < 3) f += '0';
        // Dropping the point scales the multiplier: "2.5" becomes "2500", so a count of 3 gives
        // 7500, printed as "7.5".
        product = n * digits_value(multiplier.substr(0, point) + f);
    }
    // The split below needs a digit before the last three. A count of 0 gives "0", which becomes
    // "0000" and ends as plain "0".
    str p = decimal(product);
    while (p.length() < 4) p = str("0") + p;
    uint64_t whole = digits_value(p.substr(0, p.length() - 3));
    if (fraction_part) whole -= n;
    str fraction = p.substr(p.length() - 3, 3);
    while (fraction.length() > 1 && fraction.at(fraction.length() - 1) == '0')
        fraction = fraction.substr(0, fraction.length() - 1);
    if (fraction == "0") return decimal(whole);
    return decimal(whole) + "." + fraction;
}

// Within a call the answer describes the call itself: its body is the session description in use
// on our side, and its CSeq is the last one kept for the peer. The peer's address goes first, as
// From, because the peer sent the request.
void sip::answer_options(sip_connection& call) {
    sip_packet answer(0, call.remote_address, call.local_address, call.call_id, str(call.remote_cseq, 0),
                      str("OPTIONS"));
    answer.status = 200;
    answer.reason = "Ok";
    set_capabilities(*this, answer);
    answer.record_route = call.record_route;
    answer.contact.push_back(contact_uri(*this, static_cast<unsigned>(call.line), 1));
    address_answer(answer, call, false);
    answer.content_type = "application/sdp";
    answer.body = call.local_sdp.print();
    send_packet(*this, answer);
}

// There is no connection to take anything from, so addresses, CSeq, Via and the reply data are
// copied from the request itself. It carries no session description.
void sip::answer_options_outside_call(const sip_packet& request) {
    sip_packet answer(0, request.from, request.to, request.call_id, request.cseq, request.cseq_method);
    answer.status = 200;
    answer.reason = "OK";
    set_capabilities(*this, answer);
    answer.record_route = request.record_route;
    answer.contact.push_back(contact_uri(*this, static_cast<unsigned>(outgoing_line()), 1));
    answer.via = request.via;
    answer.reply = request.reply;
    send_packet(*this, answer);
}

void sip::receive_cancel(sip_connection& call) {
    // Once the INVITE it names has its final answer (an answered call, a
    // re-INVITE, which is answered at once, or a call we placed, which only
    // a re-INVITE of its peer brings here), the CANCEL changes nothing.
    if (call.answered || call.outgoing || call.dialog_state >= dialog_confirmed) {
        send_cancel_ok(call);
        return;
    }
    // The call is reported closed and both answers are sent while its record is still intact;
    // `finish_connection` has to stay last.
    emit(str("CLOSED"), call.name);
    send_cancel_ok(call);
    send_request_terminated(call);
    call.remote_media = "0.0.0.0:0";
    call.codecs = str();
    finish_connection(call);
}

// Only a key mapping is passed on. An INFO with an empty body is accepted without further effect,
// and any other content gets a 501.
void sip::receive_info(sip_connection& call) {
    const sip_packet& request = call.last_received;
    if (request.content_type == "application/x-drux-key-mapping") {
        emit(str("KEYMAP"), call.name, request.body);
        send_response(call, str("200 Ok"), call.remote_cseq, request.cseq_method);
    } else if (request.body.is_empty()) {
        send_response(call, str("200 Ok"), call.remote_cseq, request.cseq_method);
    } else {
        send_response(call, str("501 Not Implemented"), call.remote_cseq, request.cseq_method);
    }
}

void sip::answer_prack(sip_connection& call) {
    const sip_packet& request = call.last_received;
    // A request without a To tag is let through; only a tag that differs from ours shows that it
    // belongs to another dialog.
    if (!request.to.tag.is_empty() && request.to.tag != call.local_address.tag) {
        send_response(call, str("481 Call/Transaction Does No Exist"), call.remote_cseq, request.cseq_method);
        return;
    }
    sip_packet answer(0, call.remote_address, call.local_address, call.call_id, request.cseq, request.cseq_method);
    answer.status = 200;
    answer.reason = "Ok";
    address_answer(answer, call, false);
    answer.record_route = request.record_route;
    answer.contact.push_back(contact_uri(*this, static_cast<unsigned>(call.line), 1));
    send_packet(*this, answer);
    update_dialog_state(*this, call, answer);
}

void sip::receive_call_notify(sip_connection& call) {
    const sip_packet& request = call.last_received;
    const str package =
        request.get_header(str("Event"), str("o")).get_field(0, ';').strip_whitespace(str::lws);
    if (package == "refer") {
        // The body of a transfer report starts with a status line such as "SIP/2.0 200 OK", whose
        // second word, "200", is the result handed on.
        const str code = request.body.get_field(1, ' ');
        send_notify_ok(call);
        emit(str("TRESULT"), call.name, code);
    } else if (package == "talk" || package == "hold") {
        send_notify_ok(call);
        emit(str("RCONTROL"), call.name, package);
    } else {
        // Unknown packages are refused, and nothing is emitted for them.
        send_response(call, str("489 Bad Event"), call.remote_cseq, request.cseq_method);
    }
}

void sip::parse_charging_info(sip_connection& call, const str& text) {
    const str kind = get_param(text, str("charging-info"), ';');
    if (kind == "currency") {
        const str multiplier = get_param(text, str("multiplier"), ';');
        const str remaining = get_param(text, str("remaining"), ';');
        // The balance is shown only when the peer sent one and the setting asks for it; otherwise
        // the amount of the charge is used. Both are scaled by the same multiplier.
        const bool balance = !remaining.is_empty() && setting_text(setting_id::aoc_amount_display) == "balance";
        const str amount = aoc_multiply(balance ? remaining : get_param(text, str("amount"), ';'), multiplier);
        emit(str("AOC"), call.name, str("currency"), get_param(text, str("currency"), ';'), amount);
    } else if (kind == "pulse") {
        // Pulses carry no price of their own, so cost and currency come from the phone's settings.
        // Any other kind of charging information is ignored.
        const str amount = aoc_multiply(get_param(text, str("recorded-units"), ';'), setting_text(setting_id::aoc_cost_pulse));
        emit(str("AOC"), call.name, str("pulse"), setting_text(setting_id::aoc_pulse_currency), amount);
    }
}
