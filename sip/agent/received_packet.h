#ifndef SIP_AGENT_RECEIVED_PACKET_H
#define SIP_AGENT_RECEIVED_PACKET_H

#include <cstddef>
#include <cstdint>

#include "foundation/list.h"
#include "sip/message/transaction_mark.h"
#include "sip/transport/record_order.h"
#include "sip/transport/record_owner.h"

// A message received in the last 64 x T1 milliseconds, kept to recognise the
// peer's repetitions of it: what tells its transaction, not the message.
// Records end in the order they came, by one timer of the user agent, so a
// record holds no timer of its own.
struct received_packet {
    int id = 0;
    // Set when the record is made (sip::owner_of_received). Once kept, only
    // the user agent changes it, as it moves the record to the order of its
    // new owner.
    record_owner owner = record_owner::stranger;
    int64_t expires_ms = 0;  // on the clock of clock_now, in milliseconds
    transaction_mark mark;
    size_t key = 0;  // its key in the user agent's index
    size_t charged = 0;  // bytes charged to the list's budget
    // Its place in the order of its owner's records (a stranger's or a
    // user's call's; the phone's own are in none), which the user agent
    // keeps.
    order_link<received_packet> rank_link;
};

using list_received_packet = generic_list<received_packet>;

#endif
