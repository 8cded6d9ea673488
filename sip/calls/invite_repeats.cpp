// Repetitions of the INVITE of an incoming call that the store of received
// messages cannot answer: its record or the answer kept beside it was pushed
// out by a flood of strangers' requests, or its time ran out. A ringing call
// answers from its own state, which no stranger's record can push out; an
// answered or ended call gives its final answer again while that is kept,
// and an ended call leaves a small record of fixed size so that a late
// repetition of its INVITE starts no second call.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/text_hash.h"
#include "sip/agent/sip.h"
#include "sip/transport/send_path.h"

namespace {

// The INVITE that opened the call: received, not sent.
bool is_incoming(const sip_connection& call) { return !call.outgoing && call.invite_key != 0; }

// A call whose INVITE has no final answer yet.
bool is_ringing(const sip_connection& call) { return !call.answered && !call.finished; }

}  // namespace

bool sip::answer_repeated_invite(const sip_packet& invite) {
    // A repetition of the first INVITE names no dialog yet: no To tag.
    if (!invite.is_request || invite.method != "INVITE" || !invite.to.tag.is_empty() || invite.via.empty())
        return false;
    const size_t key = transaction_mark(invite).key();
    // The stream transports do not repeat a request, nor we our answers.
    const bool udp = invite.source_transport == "udp";
    str call_id(invite.call_id);
    for (const sip_connection& call : connections) {
        if (!is_incoming(call) || call.invite_key != key || call.call_id != invite.call_id ||
            call.remote_address.tag != invite.from.tag)
            continue;
        if (!is_ringing(call)) {
            if (udp)
                if (const pending_packet* p = kept_answer(transaction_mark(invite), invite.source_host))
                    resend_pending(*p);
            debug_log(4, "Repeated INVITE of call %s, which has its final answer\n", call_id.c_str());
            return true;
        }
        if (call.last_provisional.get().status == 0) {
            debug_log(4, "Repeated INVITE of call %s before its first answer, dropped\n", call_id.c_str());
            return true;
        }
        if (udp) {
            debug_log(4, "Repeated INVITE of ringing call %s, its last answer again\n", call_id.c_str());
            // A copy: what is sent may change the list the call is in.
            const sip_packet answer = call.last_provisional.get();
            send_packet(*this, answer);
        }
        return true;
    }
    if (!is_ended_invite(key)) return false;
    const pending_packet* p = udp ? kept_answer(transaction_mark(invite), invite.source_host) : nullptr;
    if (p) resend_pending(*p);
    debug_log(3, "Repeated INVITE of ended call %s%s\n", call_id.c_str(),
              p ? ", its final answer again" : " starts no call, dropped");
    return true;
}

namespace {

// The oldest record of the host that holds the most records of ended calls
// (of those that hold as many, the one whose oldest is the oldest): one
// that ends calls as fast as it can gives way before a caller with one.
// Configured servers' records are not counted: every real call comes from
// their address, so they would hold the most. None when only theirs are
// left.
std::deque<ended_invite>::iterator oldest_of_largest_host(std::deque<ended_invite>& records) {
    std::unordered_map<size_t, int> held;
    int most = 0;
    for (const ended_invite& e : records)
        if (!e.from_server) most = std::max(most, ++held[e.source]);
    for (auto it = records.begin(); it != records.end(); ++it)
        if (!it->from_server && held[it->source] == most) return it;
    return records.end();
}

}  // namespace

void sip::remember_ended_invite(const sip_connection& call) {
    if (!is_incoming(call) || is_ended_invite(call.invite_key)) return;
    const size_t source = text_hash(call.source_host);
    const bool from_server = from_configured_server(call.source_host);
    auto oldest_of_source = ended_invites.end();
    int of_source = 0;
    for (auto it = ended_invites.begin(); it != ended_invites.end(); ++it) {
        if (it->source != source) continue;
        if (oldest_of_source == ended_invites.end()) oldest_of_source = it;
        of_source++;
    }
    if (!from_server && of_source >= max_ended_invites_per_source) {
        static log_throttle at_share;
        at_share.write(3, "Ended calls of one host at their share, forgetting its oldest\n");
        ended_invites.erase(oldest_of_source);
    } else if (ended_invites.size() >= static_cast<size_t>(max_ended_invites)) {
        auto gives_way = oldest_of_largest_host(ended_invites);
        if (gives_way == ended_invites.end()) {
            // Only configured servers' records: they give way to their own
            // newer ones alone, and another host's ended call is not kept.
            if (!from_server) {
                static log_throttle full;
                full.write(3, "Ended calls at their bound, all of configured servers: not kept\n");
                return;
            }
            gives_way = ended_invites.begin();
        }
        static log_throttle at_bound;
        at_bound.write(3, "Ended calls at their bound, forgetting the oldest of the host that holds the most\n");
        ended_invites.erase(gives_way);
    }
    ended_invites.push_back({call.invite_key, source, from_server, clock_now_ms() + 64LL * t1()});
}

bool sip::is_ended_invite(size_t key) {
    const int64_t now = clock_now_ms();
    while (!ended_invites.empty() && ended_invites.front().expires_ms <= now) ended_invites.pop_front();
    for (const ended_invite& e : ended_invites)
        if (e.key == key && e.expires_ms > now) return true;
    return false;
}
