// The user agent's memory of its transactions: the received packets, the
// matching of received answers to the pending packets that the transport
// keeps (pending_records.h), their final time-out with the local failure
// answer, and the destinations that failed recently.
#include <cstdint>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/kept_records.h"
#include "sip/agent/sip.h"
#include "sip/message/param_text.h"
#include "sip/transport/route_resolution.h"

namespace {

// Ids of dirty-host records, shared by every phone of the process.
int next_dirty_host_id = 1;

// Ids of received-packet records, shared by every phone of the process.
int next_received_id = 1;

// Removes the index entry of `key` that points at `record`.
void erase_entry(std::unordered_multimap<size_t, received_packet*>& index, size_t key,
                 const received_packet* record) {
    const auto range = index.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == record) {
            index.erase(it);
            return;
        }
    }
}

// The bounds of the list as they are set now.
store_limits received_limits() {
    return {static_cast<size_t>(max_received_packets < 0 ? 0 : max_received_packets), max_received_bytes};
}

// What a received record is charged: its mark's buffer and the record.
size_t received_bytes(const transaction_mark& mark) {
    return sizeof(received_packet) + record_overhead + mark.text_bytes();
}

}  // namespace

bool sip::of_users_call(const str& call_id) const {
    // Only a call the user placed or answered counts: a ringing call is a
    // stranger's to make, and its dialog would shield whatever that
    // stranger sends in it.
    for (const sip_connection& call : connections)
        if (!call.finished && (call.outgoing || call.answered) && call.call_id.length() == call_id.length() &&
            call.call_id == call_id)
            return true;
    return false;
}

record_owner sip::owner_of_sent(const sip_packet& message) const {
    if (!message.is_request)
        return of_users_call(message.call_id) ? record_owner::users_call : record_owner::stranger;
    // What the other party of a call makes the phone send is as many as it
    // likes: it ranks with that call's records.
    if (message.drawn_by_peer) return record_owner::users_call;
    if (message.method != "NOTIFY") return record_owner::phone;
    for (const dialog_watcher& w : dialog_subscriptions)
        if (w.call_id == message.call_id) return record_owner::stranger;
    for (const www_control_watcher& w : www_control_watchers)
        if (w.call_id == message.call_id) return record_owner::stranger;
    return record_owner::phone;
}

void sip::note_request_destination(const sip_packet& request, const str& host) {
    if (host.is_empty() || request.to.tag.is_empty()) return;
    for (sip_connection& call : connections)
        if (call.call_id == request.call_id && call.local_address.tag == request.from.tag &&
            call.remote_address.tag == request.to.tag) {
            call.request_host = host;
            return;
        }
}

sip::received_order* sip::order_of(const received_packet& record) {
    return order_for(record.owner, strangers_received, calls_received);
}

bool sip::push_out_received(record_owner comes) {
    const auto stranger = oldest_stranger(strangers_received, calls_received, 0, [this](const received_packet& r) {
        return of_users_call(r.mark.call_id());
    });
    if (stranger != received_packets.end()) {
        static log_throttle pushed_out;
        pushed_out.write(3, "Received packets at their bound, forgetting one\n");
        forget_received(stranger);
        return true;
    }
    const auto call = oldest_but(calls_received, 0);
    if (comes != record_owner::stranger && call != received_packets.end()) {
        static log_throttle pushed_out;
        pushed_out.write(2, "Received packets of the calls fill their bound, forgetting one\n");
        forget_received(call);
        return true;
    }
    // Only the phone's own records are left (a call's record, when a
    // stranger's asks): a record never makes one of a higher owner go.
    const auto own = oldest_of_phone(
        received_packets, comes, [this] { return received_packets.begin(); },
        [](list_received_packet::iterator it) { return ++it; }, 0);
    if (own == received_packets.end()) return false;
    str call_id(own->mark.call_id());
    static log_throttle pushed_out;
    pushed_out.write(1, "The phone's own received packets fill their bound, forgetting the oldest, of Call-ID %s\n",
                     call_id.c_str());
    forget_received(own);
    return true;
}

int sip::check_received_packet(const sip_packet& message, const str& transport, sip_packet& out,
                              answer_match* match) {
    out = sip_packet();
    if (match) *match = answer_match();
    // A message without Via is of no transaction: it is never a repetition,
    // and is not kept, so that identical ones, which all fall under one key,
    // are not compared with each other.
    if (message.via.empty()) {
        debug_log(2, "Message without via!\n");
        match_pending(message, out, match);
        return 0;
    }
    // Whenever it comes while its call stands, on any transport: the
    // peer's 2xx repetitions go end to end.
    if (acknowledge_repeated_success(message)) return 1;
    const bool udp = transport == "udp";
    const bool repeatable_request = udp && message.is_request && message.method != "ACK";
    const bool repeatable_final =
        udp && !message.is_request && message.status >= 200 && message.cseq_method == "INVITE";
    transaction_mark mark(message);
    const size_t key = mark.key();

    // The oldest stored message of the transaction, as the list runs.
    const received_packet* stored = nullptr;
    const auto range = received_index.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->mark.same_transaction(mark) && (!stored || it->second->id < stored->id)) stored = it->second;
    if (stored) {
        if (!repeatable_request && !repeatable_final) return 1;
        // The newest of our answers to the request (our ACK to the failure
        // answer, which carries its branch): the last one met.
        const transaction_mark& old = stored->mark;
        pending_packet* newest = nullptr;
        if (repeatable_request) {
            newest = kept_answer(old, message.source_host);
        } else {
            for (pending_packet* p : pending_with_call(old.call_id())) {
                const pending_mark& sent = p->mark;
                if (sent.vias() != old.vias() || sent.branch() != old.branch()) continue;
                if (!sent.is_request() || sent.cseq_method() != "ACK" || sent.cseq() != old.cseq()) continue;
                newest = p;
            }
        }
        if (newest) {
            resend_pending(*newest);
        } else if (message.method == "INVITE") {
            // Our answer was pushed out while the record of the INVITE
            // stayed: a call still has what it last answered.
            answer_repeated_invite(message);
        }
        return 1;
    }

    // Older records give way when the list is full. A mark larger than the
    // whole budget is not kept: a repetition of its message is taken as new.
    const size_t bytes = received_bytes(mark);
    const record_owner owner = owner_of_received(message);
    if (!make_room(received_held, received_limits(), bytes, [this, owner] { return push_out_received(owner); })) {
        static log_throttle past_budget;
        past_budget.write(2, "Received message of %zu bytes past the budget of the list, not remembered\n", bytes);
        match_pending(message, out, match);
        return 0;
    }
    received_packet record;
    record.id = next_received_id++;
    const int lifetime_ms = 64 * t1();
    record.expires_ms = clock_now_ms() + lifetime_ms;
    record.mark = std::move(mark);
    record.key = key;
    record.charged = bytes;
    record.owner = owner;
    received_held.add(bytes);
    const auto position = received_packets.push_back(std::move(record));
    received_index.emplace(key, &*position);
    if (received_order* order = order_of(*position)) order->push_back(position);
    if (!received_expiry.armed())
        received_expiry.callback(lifetime_ms, &sip::expire_received_packets, this, nullptr);
    match_pending(message, out, match);
    return 0;
}

pending_packet* sip::kept_answer(const transaction_mark& request, const str& host) {
    pending_packet* newest = nullptr;
    for (pending_packet* p : pending_with_call(request.call_id())) {
        const pending_mark& sent = p->mark;
        if (sent.is_request() || sent.vias() != request.vias() || sent.branch() != request.branch() ||
            sent.cseq() != request.cseq())
            continue;
        // Only what went to the host the repetition came from.
        if (p->host != host) continue;
        newest = p;
    }
    return newest;
}

void sip::resend_pending(const pending_packet& p) {
    if (p.transport != "udp") return;
    const str text = p.last_text;
    const str remote = p.transport + ":" + p.host + ":" + str(p.port, 0);
    send_text(p.id, text, p.transport, p.host, p.port);
    trace_add(text, remote, 0);
}

namespace {

// Whether a received ACK or PRACK acknowledges an answer of ours, and so
// stops its repetitions: it names the answer's dialog by both tags (an ACK
// of a 2xx and a PRACK go end to end, so they may come from another host
// than the one the answer went to: the caller past a proxy that does not
// record its route), or it comes from the host the answer went to (an ACK
// of an error answer comes hop by hop). A host that merely learnt the
// Call-ID cannot keep an answer from its caller.
bool acknowledges(const pending_packet& answer, const sip_packet& request) {
    const pending_mark& sent = answer.mark;
    if (!request.to.tag.is_empty() && request.to.tag == sent.to_tag() && request.from.tag == sent.from_tag())
        return true;
    return !request.source_host.is_empty() && answer.host == request.source_host;
}

// Whether a received response is to the request `sent`, or a received ACK
// (method "INVITE") to the response `sent`, by its CSeq.
bool of_sent_transaction(const pending_mark& sent, const sip_packet& message, const str& method) {
    return sent.is_request() != (message.is_request != 0) && sent.cseq() == message.cseq &&
           sent.cseq_method() == method;
}

}  // namespace

record_owner sip::owner_of_received(const sip_packet& message) {
    // Whatever the other party of a user's call sends, requests and answers
    // alike, it drives how many: those records stand below the phone's own.
    if (of_users_call(message.call_id)) return record_owner::users_call;
    if (message.is_request) return record_owner::stranger;
    // An answer is the phone's only from the host its request went to: a
    // host that learnt the Call-ID cannot file answers of its own making
    // among the phone's.
    for (const pending_packet* p : pending_with_call(message.call_id))
        if (p->owner == record_owner::phone && p->went_to(message.source_host) &&
            of_sent_transaction(p->mark, message, message.cseq_method))
            return record_owner::phone;
    return record_owner::stranger;
}

void sip::match_pending(const sip_packet& message, sip_packet& out, answer_match* match) {
    if (message.is_request && message.method == "PRACK") {
        for (pending_packet* p : pending_with_call(message.call_id)) {
            if (p->mark.is_request() || !acknowledges(*p, message)) continue;
            if (!message.to.tag.is_empty() && message.to.tag != p->mark.to_tag()) continue;
            p->retransmit_timer.clear();
            // It reached its destination: a report about it changes nothing now.
            pending.leave_quote(*p);
        }
    }
    if (message.is_request && message.method != "ACK") return;
    const str method = message.is_request ? str("INVITE") : message.cseq_method;
    // An answer counts for a request of ours only from a host the request
    // went to, whatever its method: a host that learnt the Call-ID (it
    // stays across a registration's renewals, the dialog package tells a
    // call's) can neither end the request nor mark it answered, so the
    // server's challenge that follows is still answered. The stack's own
    // answers (a request that timed out or found no route) come from no
    // transport.
    const bool from_anywhere = message.is_request || message.is_local_answer();
    // A request acts on its first final answer: a challenge after one
    // (another To tag of a forking proxy, a challenge after the 2xx, the
    // answer to a CANCEL resent under the same CSeq) finds the mark.
    const bool final_answer = !message.is_request && message.status >= 200;
    const bool provisional = !message.is_request && message.status >= 100 && message.status < 200;
    const bool challenge = message.status == 401 || message.status == 407;
    bool of_ours = false;
    // Every match stops; `out` is the oldest match, the first one met.
    const pending_packet* oldest = nullptr;
    for (pending_packet* p : pending_with_call(message.call_id)) {
        // A response answers a request of ours, an ACK one of our responses.
        if (!of_sent_transaction(p->mark, message, method)) continue;
        of_ours = true;
        if (!from_anywhere && !p->went_to(message.source_host)) continue;
        if (message.is_request && !acknowledges(*p, message)) continue;
        if (!message.is_request && message.status >= 100) p->answered = 1;
        // A provisional answer leaves a request other than INVITE to be
        // sent again until its final answer comes (the retransmission step
        // does it every T2 from now on): that answer may be lost as any
        // datagram may. An INVITE waits for its final answer as the call
        // decides.
        if (!provisional || p->finally_answered || p->mark.cseq_method() == "INVITE") p->retransmit_timer.clear();
        // It reached its destination: a report about it changes nothing now.
        pending.leave_quote(*p);
        if (final_answer) {
            if (challenge && p->finally_answered && match) match->answered_before = true;
            p->finally_answered = true;
        }
        if (!oldest) oldest = p;
    }
    if (oldest) {
        if (const sip_packet* given = oldest->given()) out = *given;
        out.route_plan = route_plan_to(*oldest);
    } else if (of_ours && !message.is_request && match) {
        match->from_stranger = true;
    }
}

int sip::is_looped_request(const sip_packet& request) const {
    for (const pending_packet* p : pending.with_call(request.call_id)) {
        const pending_mark& sent = p->mark;
        if (!sent.is_request()) continue;
        if (sent.cseq() == request.cseq && sent.cseq_method() == request.cseq_method &&
            !sent.from_tag().is_empty() && sent.from_tag() == request.from.tag)
            return 1;
    }
    return 0;
}

void sip::forget_received(list_received_packet::iterator position) {
    erase_entry(received_index, position->key, &*position);
    if (received_order* order = order_of(*position)) order->unlink(position);
    received_held.release(position->charged);
    received_packets.erase(position);
}

void sip::forget_oldest_received() { forget_received(received_packets.begin()); }

void sip::expire_received_packets(void* agent, void*) {
    sip& s = *static_cast<sip*>(agent);
    const int64_t now = clock_now_ms();
    while (!s.received_packets.empty() && s.received_packets.front().expires_ms <= now) s.forget_oldest_received();
    if (!s.received_packets.empty())
        s.received_expiry.callback(delay_until(s.received_packets.front().expires_ms), &sip::expire_received_packets,
                                   agent, nullptr);
}

void sip::destination_failed(int id, bool mark_unreachable) {
    pending_packet* p = find_pending(id);
    if (!p) return;
    if (mark_unreachable) add_dirty_host(p->transport, p->host, p->port);
    if (p->transport == "udp") p->factor = pending_packet::last_factor;
    // The move arms what the next destination needs; a timer left from the
    // failed one would run the step again later.
    p->retransmit_timer.clear();
    failing_destinations.push_back({p->transport, p->host, p->port});
    retransmit_timer(this, id_pointer(id));
    failing_destinations.pop_back();
}

void sip::pending_packet_timeout(int id) {
    const auto it = pending.position_of(id);
    if (it == pending_packets.end()) return;
    {
        pending_packet& p = *it;
        if (!p.is_request()) return;
        if (p.answered) {
            // A request that had its final answer is over, and an INVITE
            // with a provisional one waits as its call decides. Any other
            // had a provisional answer only: its destination took it, but
            // its final answer never came in its transaction's time.
            if (p.finally_answered || p.mark.cseq_method() == "INVITE") {
                erase_pending(it);
                return;
            }
            p.set_failure(408, str("Request Timeout"));
        }
        const sip_packet& sent = *p.sent;
        sip_packet answer(0, sent.from, sent.to, sent.call_id, sent.cseq, sent.cseq_method);
        answer.status = p.failure_code;
        answer.reason = p.failure_reason.is_empty() ? str("Not Found") : p.failure_reason;
        answer.via = sent.via;
        erase_pending(it);
        receive(answer, str(), str(), 0);
        return;
    }
}

void sip::pending_packet_remove(int id) {
    const auto found = pending.position_of(id);
    if (found != pending_packets.end()) {
        erase_pending(found);
        return;
    }
    debug_log(0, "sip::pending_packet_remove: Could not find packet\n");
}

void sip::add_dirty_host(const str& transport, const str& host, int port) {
    str t(transport), h(host);
    debug_log(5, "Add dirty host: %s/%s/%d\n", t.c_str(), h.c_str(), port);
    const int ms = bounded_ms(static_cast<long long>(dirty_host_ttl() < 0 ? 0 : dirty_host_ttl()) * 1000);
    const int64_t until = clock_now_ms() + ms;
    for (dirty_host& d : dirty_hosts) {
        if (d.transport == transport && d.host == host && d.port == port) {
            d.until_ms = until;
            d.mark_timer.callback(ms, &sip::dirty_host_timeout, this, id_pointer(d.id));
            return;
        }
    }
    dirty_host record;
    record.id = next_dirty_host_id++;
    record.transport = transport;
    record.host = host;
    record.port = port;
    record.until_ms = until;
    dirty_host& d = *dirty_hosts.push_front(record);
    d.mark_timer.callback(ms, &sip::dirty_host_timeout, this, id_pointer(d.id));
}

void sip::remove_dirty_host(const str& transport, const str& host, int port) {
    for (auto it = dirty_hosts.begin(); it != dirty_hosts.end(); ++it) {
        if (it->transport == transport && it->host == host && it->port == port) {
            dirty_hosts.erase(it);
            return;
        }
    }
}

bool sip::is_dirty_host(const str& transport, const str& host, int port) const {
    for (const failing_destination& f : failing_destinations)
        if (f.transport == transport && f.host == host && f.port == port) return true;
    for (const dirty_host& d : dirty_hosts)
        if (d.transport == transport && d.host == host && d.port == port) return clock_now_ms() < d.until_ms;
    return false;
}

void sip::dirty_host_timeout(void* agent, void* id) {
    sip* s = static_cast<sip*>(agent);
    const int wanted = pointer_id(id);
    for (auto it = s->dirty_hosts.begin(); it != s->dirty_hosts.end(); ++it) {
        if (it->id == wanted) {
            s->dirty_hosts.erase(it);
            return;
        }
    }
}
