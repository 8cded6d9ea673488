// What the user agent's two stores of transaction records, the received
// packets (sip_transactions.cpp) and the pending packets (pending_records.h),
// share: what a record costs beside itself, the delay of the timer that
// ends the oldest record, and the order in which records give way when a
// store is full (record_owner): the strangers' first, then those of the
// users' calls, the phone's own last. Each store keeps its strangers' and
// its calls' records in an order of its own (record_order); the phone's own
// give way by the order of the store's list.
#ifndef SIP_AGENT_KEPT_RECORDS_H
#define SIP_AGENT_KEPT_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "foundation/clock.h"
#include "sip/agent/sip_bounds.h"
#include "sip/transport/record_owner.h"

// What a list element and its index entries cost beside the record itself,
// rounded up (the order among the strangers' or the calls' records is
// within the record).
constexpr size_t record_overhead = 128;

// The integer value of an ms count that may exceed an int.
inline int bounded_ms(long long ms) { return ms > 2147483647LL ? 2147483647 : static_cast<int>(ms); }

// The delay of a timer that ends a record at `due`: at least 1 ms.
inline int delay_until(int64_t due) {
    const int64_t left = due - clock_now_ms();
    return left < 1 ? 1 : bounded_ms(left);
}

// The order of the records of `owner`: `strangers` or `calls`; null for the
// phone's own, which give way by the list's own order.
template <class Order>
Order* order_for(record_owner owner, Order& strangers, Order& calls) {
    if (owner == record_owner::stranger) return &strangers;
    if (owner == record_owner::users_call) return &calls;
    return nullptr;
}

// The oldest record of `strangers` other than record `keep` (end() when
// there is none). Records of a call the user took since they were made join
// the calls' records on the way, at most max_records_passed_over of them;
// past that the oldest goes whatever its call. They join as the oldest of
// the calls' records, in the order they had: they are older than every
// stranger's record left, and finding their place by age among the calls'
// records would cost a walk through those.
template <class Order, class OfUsersCall>
typename Order::iterator oldest_stranger(Order& strangers, Order& calls, int keep, OfUsersCall of_users_call) {
    int joined = 0;
    typename Order::iterator last_joined;
    auto it = strangers.oldest();
    while (it != typename Order::iterator()) {
        const auto next = Order::after(it);
        if (it->id != keep) {
            if (joined >= max_records_passed_over || !of_users_call(*it)) return it;
            strangers.unlink(it);
            it->owner = record_owner::users_call;
            calls.insert_after(last_joined, it);
            last_joined = it;
            joined++;
        }
        it = next;
    }
    return it;
}

// The oldest record of `order` other than record `keep`, or end().
template <class Order>
typename Order::iterator oldest_but(const Order& order, int keep) {
    auto it = order.oldest();
    if (it != typename Order::iterator() && it->id == keep) it = Order::after(it);
    return it;
}

// What the list `records` runs through, oldest first, leaves for a
// newcomer of owner `comes` once the strangers' and the calls' records are
// gone: the oldest of the phone's own other than `keep`, or end().
template <class List, class Oldest, class Next>
typename List::iterator oldest_of_phone(List& records, record_owner comes, Oldest oldest, Next next, int keep) {
    if (comes != record_owner::phone) return records.end();
    auto it = oldest();
    if (it != records.end() && it->id == keep) it = next(it);
    return it;
}

#endif
