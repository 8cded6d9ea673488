// The pending packets' list, its lookups, its bounds and the end of its
// records' lifetimes.
#include "sip/agent/pending_records.h"

#include <algorithm>
#include <cstdint>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/text_hash.h"
#include "sip/agent/kept_records.h"
#include "sip/agent/sip_bounds.h"

namespace {

// The bounds of the list as they are set now.
store_limits pending_limits() {
    return {static_cast<size_t>(max_pending_packets < 0 ? 0 : max_pending_packets), max_pending_bytes};
}

// What a pending packet is charged before its first send.
constexpr size_t pending_bytes = sizeof(pending_packet) + record_overhead;

// The records of `by_call` that have that Call-ID, oldest first.
template <class Record, class Index>
std::vector<Record*> filed_with_call(Index& by_call, const str& call_id) {
    std::vector<Record*> out;
    const auto found = by_call.find(text_hash(call_id));
    if (found == by_call.end()) return out;
    for (pending_packet* p : found->second)
        if (p->call_id == call_id) out.push_back(p);
    return out;
}

// The record of one Call-ID's records (oldest first) that gives way to a
// newcomer of owner `comes`: the oldest of the lowest owner among them,
// when that owner stands no higher than `comes`; else none (end()).
std::vector<pending_packet*>::const_iterator gives_way_in_call(const std::vector<pending_packet*>& records,
                                                                record_owner comes) {
    auto lowest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
        if (lowest == records.end() || (*it)->owner < (*lowest)->owner) lowest = it;
    return lowest != records.end() && (*lowest)->owner <= comes ? lowest : records.end();
}

}  // namespace

pending_packet* pending_records::find(int id) {
    const auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : &*found->second;
}

list_pending_packet::iterator pending_records::position_of(int id) {
    const auto found = by_id.find(id);
    return found == by_id.end() ? packets.end() : found->second;
}

std::vector<pending_packet*> pending_records::with_call(const str& call_id) {
    return filed_with_call<pending_packet>(by_call, call_id);
}

std::vector<const pending_packet*> pending_records::with_call(const str& call_id) const {
    return filed_with_call<const pending_packet>(by_call, call_id);
}

pending_records::order* pending_records::order_of(const pending_packet& record) {
    return order_for(record.owner, strangers, calls);
}

bool pending_records::push_out(int keep, record_owner comes) {
    const auto stranger = oldest_stranger(strangers, calls, keep, [this](const pending_packet& p) {
        return agent.of_users_call(agent.context, p.call_id);
    });
    if (stranger != packets.end()) {
        static log_throttle pushed_out;
        pushed_out.write(3, "Pending packets at their bound, dropping one\n");
        erase(stranger);
        return true;
    }
    const auto call = oldest_but(calls, keep);
    if (comes != record_owner::stranger && call != packets.end()) {
        static log_throttle pushed_out;
        pushed_out.write(2, "Pending packets of the calls fill their bound, dropping one\n");
        erase(call);
        return true;
    }
    // Only the phone's own records are left (a call's record, when a
    // stranger's asks), and `keep`: a record never makes one of a higher
    // owner go. The list runs newest first: its oldest is its last.
    const auto own = oldest_of_phone(
        packets, comes, [this] { return packets.last(); }, [](list_pending_packet::iterator it) { return --it; },
        keep);
    if (own == packets.end()) return false;
    str call_id(own->call_id);
    static log_throttle pushed_out;
    pushed_out.write(1,
                     "The phone's own pending packets fill their bound, dropping the oldest, packet %d of Call-ID %s\n",
                     own->id, call_id.c_str());
    erase(own);
    return true;
}

void pending_records::charge(pending_packet& record, size_t bytes) {
    // What a request keeps apart from its record counts with it.
    const size_t charge = pending_bytes + record.request.heap_bytes() + bytes;
    held.resize(record.charged, charge);
    record.charged = charge;
    const int keep = record.id;
    const record_owner owner = record.owner;
    if (!settle(held, pending_limits(), [this, keep, owner] { return push_out(keep, owner); })) {
        static log_throttle past_budget[record_owners];
        past_budget[by_owner(owner)].write(
            1, "Pending packet %d of %zu bytes: the list is past its budget with nothing left to give way\n", keep, bytes);
    }
}

void pending_records::make_room_in_call(const str& call_id, int newcomer, record_owner comes) {
    std::vector<pending_packet*> same_call = with_call(call_id);
    while (same_call.size() >= static_cast<size_t>(max_pending_per_call)) {
        const auto victim = gives_way_in_call(same_call, comes);
        str call(call_id);
        if (victim == same_call.end()) {
            // As with the byte budget: the newcomer is kept past the bound,
            // and the next record of the Call-ID that asks pushes it out.
            static log_throttle kept_past[record_owners];
            kept_past[by_owner(comes)].write(
                3, "Pending packets of Call-ID %s at their bound are all above packet %d, kept past it\n", call.c_str(),
                newcomer);
            return;
        }
        static log_throttle pushed_out[record_owners];
        pushed_out[by_owner((*victim)->owner)].write(3, "Too many pending packets of Call-ID %s, dropping the oldest\n",
                                                     call.c_str());
        const int id = (*victim)->id;
        same_call.erase(victim);
        erase(by_id.at(id));
    }
}

pending_packet& pending_records::add(pending_packet&& record, const str& call_id) {
    // One Call-ID cannot hold more than a dialog ever needs: its oldest
    // packet of the lowest owner gives way, so that what is compared with
    // each of its messages stays short. Its records are looked at only when
    // the Call-ID's hash holds that many.
    const size_t key = text_hash(call_id);
    const auto bucket = by_call.find(key);
    if (bucket != by_call.end() && bucket->second.size() >= static_cast<size_t>(max_pending_per_call))
        make_room_in_call(call_id, record.id, record.owner);
    // Older packets give way: a flood of requests cannot make the phone keep
    // any number of answers, nor any size.
    // A record never makes one of a higher owner go: when only those are
    // left, it is kept past the budget, and the next record that asks for
    // room pushes it out first.
    const record_owner owner = record.owner;
    make_room(held, pending_limits(), pending_bytes, [this, owner] { return push_out(0, owner); });
    record.call_id = call_id;
    record.expires_ms = clock_now_ms() + pending_lifetime_ms;
    record.charged = pending_bytes;
    held.add(record.charged);
    const auto position = packets.push_front(std::move(record));
    by_id[position->id] = position;
    by_call[key].push_back(&*position);
    if (order* o = order_of(*position)) o->push_back(position);
    if (!expiry.armed()) expiry.callback(pending_lifetime_ms, &pending_records::expire, this, nullptr);
    return *position;
}

list_pending_packet::iterator pending_records::erase(list_pending_packet::iterator position) {
    by_id.erase(position->id);
    by_quote.leave(*position);
    const auto found = by_call.find(text_hash(position->call_id));
    if (found != by_call.end()) {
        std::vector<pending_packet*>& records = found->second;
        const auto entry = std::find(records.begin(), records.end(), &*position);
        if (entry != records.end()) {
            records.erase(entry);
            if (records.empty()) by_call.erase(found);
        } else {
            // Erasing the end would take another record's entry with it.
            debug_log(0, "sip::erase_pending: packet %d is not under its Call-ID\n", position->id);
        }
    }
    if (order* o = order_of(*position)) o->unlink(position);
    held.release(position->charged);
    return packets.erase(position);
}

namespace {

// How long after the end of its transaction a record kept past its
// lifetime is looked at again: by then the timer of its transaction ran.
constexpr int64_t kept_grace_ms = 1000;

// What the end of its lifetime does to a record.
enum class at_lifetime_end { erase, keep, time_out };

// A request whose transaction is still open, with the timer that ends it
// armed, is not dropped without a word to its owner: one of the phone's own
// stays until its transaction ends it (the phone's own requests are as many
// as its own activity makes, and give way to no stranger's), any other
// fails as timed out now, so that no stranger's exchange holds a record
// longer than the lifetime. What awaits no more (answers kept for
// repetitions, ACKs, requests finally answered or whose timer was stopped,
// as that of a cancelled INVITE) goes.
at_lifetime_end lifetime_end(const pending_packet& p) {
    if (!p.awaits_transaction_end()) return at_lifetime_end::erase;
    // Its retransmission or transaction timer, or the deadline of the lookup
    // of its next server.
    if (!p.retransmit_timer.armed() && !p.request.get().lookup_deadline.armed()) return at_lifetime_end::erase;
    return p.owner == record_owner::phone ? at_lifetime_end::keep : at_lifetime_end::time_out;
}

}  // namespace

void pending_records::expire(void* records, void*) {
    pending_records& s = *static_cast<pending_records*>(records);
    const int64_t now = clock_now_ms();
    // Records end in the order they were made, the oldest at the back;
    // those kept past their lifetime stay there and are passed over.
    std::vector<int> timed_out;
    for (auto it = s.packets.last(); it != s.packets.end() && it->expires_ms <= now;) {
        const auto here = it--;
        const at_lifetime_end end = lifetime_end(*here);
        if (end == at_lifetime_end::erase) s.erase(here);
        else if (end == at_lifetime_end::time_out) timed_out.push_back(here->id);
    }
    // Each owner acts on its time-out as on any other: it may send anew.
    for (const int id : timed_out) s.agent.time_out(s.agent.context, id);
    // The next record's lifetime end, or the end of a kept one's
    // transaction, whichever comes first; never later than a lifetime from
    // now, so that a record made meanwhile ends in time.
    int64_t next = now + pending_lifetime_ms;
    for (auto it = s.packets.last(); it != s.packets.end(); --it) {
        if (it->expires_ms > now) {
            next = std::min(next, it->expires_ms);
            break;
        }
        next = std::min(next, std::max(it->transaction_end_ms, now) + kept_grace_ms);
    }
    if (!s.packets.empty()) s.expiry.callback(delay_until(next), &pending_records::expire, records, nullptr);
}
