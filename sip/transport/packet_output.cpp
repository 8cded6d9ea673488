#include "sip/transport/packet_output.h"

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "sip/transport/route_resolution.h"

namespace {

const str placeholder_start("{x-drux-");

bool replaces_body(const sip_packet& message) {
    const str type = message.content_type.get_field(0, ';').strip_whitespace(str::lws);
    return type == "application/sdp" || type == "application/xpidf+xml";
}

// The first word of a text, words split at blanks, tabs, CR and LF.
str first_word(const str& text) { return text.get_field(0, str::lws); }

// A request other than INVITE over UDP that had a provisional answer and
// waits for its final one: its destination works on it, and the final
// answer may be lost on the way as any datagram may.
bool awaits_final_answer(const pending_packet& p) {
    return p.answered && !p.finally_answered && p.retransmit && p.transport == "udp" && p.is_request() &&
           p.sent->method != "INVITE";
}

// Such a request goes on being sent to its destination every T2 until its
// final answer stops it or its transaction ends; then it fails as timed
// out (RFC 3261, section 17.1.2.2). It does not move to another route
// candidate: its destination answered.
void repeat_until_final_answer(sip& agent, pending_packet& p) {
    const int id = p.id;
    const int64_t left = p.transaction_end_ms - clock_now_ms();
    if (left <= 0) {
        agent.pending_packet_timeout(id);
        return;
    }
    send_a_packet(agent, p);
    pending_packet* after = agent.find_pending(id);
    if (!after) return;
    const int64_t next = left < pending_packet::t2_ms ? left : pending_packet::t2_ms;
    after->retransmit_timer.callback(static_cast<int>(next), &sip::retransmit_timer, &agent, id_pointer(id));
}

// The transaction of a request over TCP or TLS ends 64 x T1 after its
// first send (RFC 3261, timers B and F; the connection carries it, so it
// is never sent again). One that had a provisional answer fails as timed
// out; one without any answer moves on to its next route candidate or
// fails, as one over UDP whose retransmissions ran out.
void end_stream_transaction(void* agent_pointer, void* id_value) {
    sip& agent = *static_cast<sip*>(agent_pointer);
    const int id = pointer_id(id_value);
    const pending_packet* p = agent.find_pending(id);
    if (!p || !p->awaits_transaction_end()) return;
    if (p->answered) {
        agent.pending_packet_timeout(id);
        return;
    }
    sip::retransmit_timer(agent_pointer, id_value);
}

}  // namespace

void send_first(sip& agent, pending_packet& record) {
    const int id = record.id;
    send_a_packet(agent, record);
    // The send callback may have reported the destination failed and moved
    // the record on, or ended it: look it up again.
    pending_packet* after = agent.find_pending(id);
    if (!after || !after->retransmit || (!after->is_request() && after->transport != "udp")) return;
    after->transaction_end_ms = clock_now_ms() + 64LL * agent.t1();
    if (after->transport == "udp") {
        after->factor = 1;
        after->retransmit_timer.callback(agent.t1(), &sip::retransmit_timer, &agent, id_pointer(id));
    } else {
        after->retransmit_timer.callback(64 * agent.t1(), &end_stream_transaction, &agent, id_pointer(id));
    }
}

bool is_private_address(const str& host) {
    const int first = host.get_field(0, '.').value();
    const int second = host.get_field(1, '.').value();
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

void replace_placeholders(str& text, int tcp, const str& host) {
    int position = 0;
    for (;;) {
        const str rest = text.substr(position, -1);
        const int found = rest.find(placeholder_start);
        if (found < 0) return;
        const int start = position + found;
        const int close = text.substr(start, -1).find(str("}"));
        if (close < 0) return;
        const str inner = text.substr(start + 1, close - 1);
        const str word = inner.get_field(0, ' ');
        str replacement;
        if (word == "x-drux-trans")
            replacement = tcp ? "TCP" : "UDP";
        else if (word == "x-drux-if")
            replacement = inner.get_field(is_private_address(host) ? 1 : 2, ' ');
        else
            return;
        text = text.substr(0, start) + replacement + text.substr(start + close + 1, -1);
        position = start + replacement.length();
    }
}

sip_packet sip::resolve_placeholders(const sip_packet& message, int tcp, const str& host) const {
    sip_packet copy = message;
    str from_uri = copy.from.uri;
    replace_placeholders(from_uri, tcp, host);
    if (!from_uri.compare_sensitiv(copy.from.uri)) {
        copy.from.uri = from_uri;
        copy.from.update_text();
    }
    // Only the top Via of a request is the phone's; a response carries the
    // peer's Vias as the request had them.
    if (copy.is_request && !copy.via.empty()) replace_placeholders(*copy.via.begin(), tcp, host);
    for (sip_address& contact : copy.contact) {
        str uri = contact.uri;
        replace_placeholders(uri, tcp, host);
        if (!uri.compare_sensitiv(contact.uri)) {
            contact.uri = uri;
            contact.update_text();
        }
    }
    if (replaces_body(copy)) replace_placeholders(copy.body, tcp, host);
    return copy;
}

namespace {

// A response sent to its last destination, over any transport, keeps only
// its text, in a buffer of its own size, and no parsed message: its
// repetitions resend the text, and what compares it reads its mark. Its
// Call-ID and the parts of its mark become pieces of that text, so that the
// record holds no part of the request it answers (whose headers the answer
// does not echo may be most of a 64 KiB message) and no second copy of them.
void keep_text_only(pending_packet& record) {
    record.last_text = record.last_text.exact_copy();
    const int at = record.call_id.is_empty() ? -1 : record.last_text.find(record.call_id);
    if (at >= 0) record.call_id = record.last_text.substr(at, record.call_id.length());
    record.mark.share(record.last_text);
    record.sent.reset();
}

}  // namespace

void send_a_packet(sip& agent, pending_packet& record) {
    if (!record.sent) {
        // The same destination: the same text again.
        debug_log(8, "Send Packet %d\n", record.mark.status());
        const str text = record.last_text;
        agent.trace_add(text, record.transport + ":" + record.host + ":" + str(record.port, 0), 0);
        agent.send_text(record.id, text, record.transport, record.host, record.port);
        return;
    }
    sip_packet& sent = *record.sent;
    if (sent.is_request) {
        str method(sent.method);
        debug_log(8, "Send Packet %s\n", method.c_str());
        if (record.note_destination()) agent.note_request_destination(sent, record.host);
        if (sent.method == "REGISTER" && static_cast<unsigned>(sent.line) < sip::line_count) {
            registration& r = agent.registrations[sent.line];
            r.register_destination = record.host;
            r.destination_call_id = sent.call_id;
        }
    } else {
        debug_log(8, "Send Packet %d\n", sent.status);
    }
    const str& transport = record.transport;  // lower case (transport_name)
    str protocol;
    if (transport == "udp") protocol = "SIP/2.0/UDP ";
    else if (transport == "tcp") protocol = "SIP/2.0/TCP ";
    else if (transport == "tls") protocol = "SIP/2.0/TLS ";
    else {
        str t(record.transport);
        debug_log(0, "send_a_packet: Transport %s not supported\n", t.c_str());
        return;
    }
    if (sent.is_request && !sent.via.empty()) {
        str& top = *sent.via.begin();
        const str rest = top.get_rest(1, str::lws);
        top = protocol + rest;
    }
    const int tcp = transport == "udp" ? 0 : 1;
    str text = agent.resolve_placeholders(sent, tcp, record.host).print();
    const bool traced =
        !(transport == "tcp" && sent.is_request && (sent.method == "REGISTER" || sent.method == "SUBSCRIBE"));
    if (!tcp || !sent.is_request) record.last_text = text;
    if (!sent.is_request && record.candidates.empty()) {
        // `sent` is gone from here on.
        keep_text_only(record);
        text = record.last_text;
    }
    // What an ICMP report about this datagram may fail.
    agent.pending.file_quote(record);
    // The record is charged what it holds now: the text kept for UDP, and
    // the message while it keeps one (its parts, about the printed size, may
    // also hold on to the request it answers). Older records give way
    // should the list be past its byte budget.
    const size_t kept = static_cast<size_t>(record.last_text.length()) +
                        (record.sent ? 2 * static_cast<size_t>(text.length()) : 0);
    agent.pending.charge(record, kept);
    const str remote = record.transport + ":" + record.host + ":" + str(record.port, 0);
    // The trace entry is written first: the send callback may report the
    // destination failed and move the record on (or end it) before it
    // returns.
    if (traced) agent.trace_add(text, remote, 0);
    agent.send_text(record.id, text, record.transport, record.host, record.port);
}

void sip::send_text(int packet_id, const str& text, const str& transport, const str& host, int port) {
    if (!send_callback) {
        debug_log(1, "sip: no send callback, packet %d dropped\n", packet_id);
        return;
    }
    send_callback(send_context, packet_id, text, transport, host, port);
}

void sip::retransmit_timer(void* agent_pointer, void* id_value) {
    sip& agent = *static_cast<sip*>(agent_pointer);
    const int id = pointer_id(id_value);
    pending_packet* p = agent.find_pending(id);
    if (!p) return;
    if (awaits_final_answer(*p)) return repeat_until_final_answer(agent, *p);
    if (p->retransmit && !p->host.is_empty() && p->transport == "udp" &&
        !agent.is_dirty_host(p->transport, p->host, p->port)) {
        send_a_packet(agent, *p);
        p = agent.find_pending(id);
        if (!p) return;
        p->factor *= 2;
        const bool invite_moves_on = p->is_request() && p->sent->method == "INVITE" && !p->candidates.empty();
        const int limit = invite_moves_on ? 8 : pending_packet::last_factor;
        if (p->factor < limit) {
            p->retransmit_timer.callback(p->factor * agent.t1(), &sip::retransmit_timer, &agent, id_pointer(id));
            return;
        }
    }
    for (;;) {
        if (p->candidates.empty()) {
            agent.pending_packet_timeout(id);
            return;
        }
        const str head = *p->candidates.begin();
        const str kind = first_word(head);
        if (kind != "udp" && kind != "tcp") {
            route_pending_packet(agent, id);
            return;
        }
        p->candidates.pop_front();
        p->transport = transport_name(kind);
        p->host = head.get_field(1, ' ');
        p->port = head.get_field(2, ' ').value();
        if (!is_usable_host(p->host) || p->port < 0 || p->port > 65535) {
            str c(head);
            debug_log(1, "route_pending_packet %d: unusable destination %s\n", id, c.c_str());
            continue;
        }
        if (!agent.is_dirty_host(p->transport, p->host, p->port)) break;
    }
    p->retransmit_timer.clear();
    send_first(agent, *p);
}
