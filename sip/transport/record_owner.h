#ifndef SIP_TRANSPORT_RECORD_OWNER_H
#define SIP_TRANSPORT_RECORD_OWNER_H

#include <cstdint>

// Whom a kept record of a transaction serves, set when the record is made from
// what the phone sends or from the host a message came from, never from text a
// peer wrote. When a list is full, records give way in this order: a
// stranger's first, then those that the other party of a call the user placed
// or answered drives (its requests and the answers to them), the phone's own
// transactions (its requests and the answers they draw from the host they went
// to) last. A record gives way only to one whose owner stands as high or
// higher.
enum class record_owner : uint8_t { stranger, users_call, phone };

// A log line about a record has a throttle (log_throttle) for each owner, so
// that a flood of strangers' records never holds back the line about one of
// the phone's own:
//
//     static log_throttle given_up[record_owners];
//     given_up[by_owner(p.owner)].write(1, "...");
constexpr int record_owners = 3;
constexpr int by_owner(record_owner owner) { return static_cast<int>(owner); }

#endif
