// The user agent's pending packets (pending_packet) and their bookkeeping:
// the list, newest first; its lookups by id, by Call-ID and by the start of
// the datagram an ICMP report may quote; its bounds by count and bytes, for
// the whole list and for one Call-ID (sip_bounds.h); the orders in which the
// strangers' and the calls' records give way (kept_records.h); and the one
// timer that ends records as their lifetimes run out, oldest first. Lookups
// go through indexes, so that the cost of a message does not grow with the
// number kept.
//
// The user agent (sip) owns it. Records enter through add and leave
// through erase, which keep the lookups, the orders and the budget in step.
// Two things only the user agent knows the records ask through its hooks:
// whether a Call-ID is that of a call the user placed or answered, and what
// becomes of a request whose lifetime ended while its transaction is still
// open.
#ifndef SIP_AGENT_PENDING_RECORDS_H
#define SIP_AGENT_PENDING_RECORDS_H

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "foundation/store_budget.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/quote_index.h"
#include "sip/transport/record_order.h"
#include "sip/transport/record_owner.h"

class pending_records {
public:
    // What the records ask of the user agent that owns them.
    struct hooks {
        void* context = nullptr;
        // Whether a call the user placed or answered, not yet finished, has
        // that Call-ID: a stranger's record of it joins the calls' records
        // as it would give way.
        bool (*of_users_call)(void* context, const str& call_id) = nullptr;
        // The lifetime of request `id`, not one of the phone's own, ended
        // while its transaction is still open: it fails as timed out.
        void (*time_out)(void* context, int id) = nullptr;
    };

    explicit pending_records(const hooks& agent_hooks) : agent(agent_hooks) {}
    pending_records(const pending_records&) = delete;
    pending_records& operator=(const pending_records&) = delete;

    pending_packet* find(int id);
    // The place of packet `id` in `packets`, or packets.end().
    list_pending_packet::iterator position_of(int id);
    // The pending packets of a Call-ID, oldest first; at most
    // max_pending_per_call.
    std::vector<pending_packet*> with_call(const str& call_id);
    std::vector<const pending_packet*> with_call(const str& call_id) const;
    // A new pending packet at the front of `packets`, entered in the
    // lookups by id and by the Call-ID given; the oldest packet gives way
    // past max_pending_packets, the oldest of the lowest owner of the
    // Call-ID past max_pending_per_call (make_room_in_call); a record never
    // makes one of a higher owner go. Arms the lifetime timer when it is
    // not armed.
    pending_packet& add(pending_packet&& record, const str& call_id);
    list_pending_packet::iterator erase(list_pending_packet::iterator position);
    // A kept pending packet is charged its record and `bytes` from now on
    // (its text as sent, and its message while it keeps one); older packets
    // give way while the list holds more than its byte budget.
    void charge(pending_packet& record, size_t bytes);
    // Files a pending packet under the start of the datagram it just sent
    // (quote_index), or takes it out when that start cannot stand for it.
    void file_quote(pending_packet& record) { by_quote.enter(record); }
    // Takes it out of that index: it reached its destination, and a report
    // about it changes nothing now.
    void leave_quote(pending_packet& record) { by_quote.leave(record); }
    // What the quote of an ICMP report about host:port stands for among
    // the pending packets filed so (quote_index::find).
    quote_finding find_quoted(const str& host, int port, const str& quote) const {
        return by_quote.find(host, port, quote);
    }
    // What the list holds against its bounds.
    const store_budget& budget() const { return held; }

    list_pending_packet packets;  // newest first

private:
    using order = record_order<pending_packet, &pending_packet::rank_link>;

    // Makes room among the pending packets of a Call-ID that holds
    // max_pending_per_call for packet `newcomer` of owner `comes`: the
    // oldest of the lowest owner gives way, as long as that owner stands no
    // higher than `comes`. When only higher ones are left, nothing goes and
    // the newcomer is kept past the bound.
    void make_room_in_call(const str& call_id, int newcomer, record_owner comes);
    // Removes the record that gives way first when the list is full for a
    // record of owner `comes`, other than packet `keep`: the oldest of a
    // stranger; when none is left, the oldest of the users' calls, if
    // `comes` stands as high; when none is left either and `comes` is the
    // phone, the oldest of the phone's own, with a log line. False when the
    // list holds nothing it may remove.
    bool push_out(int keep, record_owner comes);
    // The order a record of that owner is in; null for the phone's own.
    order* order_of(const pending_packet& record);
    // Timer callback that ends the records whose lifetime is over, oldest
    // first, and waits for the next one. A pending request whose
    // transaction is still open is never dropped without a word to its
    // owner: one of the phone's own stays until its transaction ends, any
    // other fails as timed out (hooks::time_out).
    static void expire(void* records, void*);

    hooks agent;
    std::unordered_map<int, list_pending_packet::iterator> by_id;
    // Under each keyed hash of a Call-ID (text_hash) its records, oldest
    // first; a lookup compares the records it finds.
    std::unordered_map<size_t, std::vector<pending_packet*>> by_call;
    // The packets an ICMP report may fail, by the start of their datagrams.
    quote_index by_quote;
    store_budget held;
    timeout expiry;  // ends the oldest pending packets
    // The strangers' records, oldest first: the order in which they give
    // way, apart from the phone's own records. Threaded through the records
    // (record_order), so that a flood of them costs nothing beside them.
    order strangers;
    // The same for the records of the users' calls, which give way next.
    order calls;
};

#endif
