#ifndef SIP_AGENT_RECEIVED_PACKET_H
#define SIP_AGENT_RECEIVED_PACKET_H

#include <cstddef>
#include <cstdint>

#include "foundation/list.h"
#include "sip/message/transaction_mark.h"
#include "sip/transport/record_owner.h"

// A message received in the last 64 x T1 milliseconds, kept to recognise the
// peer's repetitions of it: what tells its transaction, not the message.
// Records end in the order they came, by one timer of the user agent, so a
// record holds no timer of its own.
struct received_packet {
    int id = 0;
    int64_t expires_ms = 0;  // on the clock of clock_now, in milliseconds
    transaction_mark mark;
    size_t key = 0;  // its key in the user agent's index
    size_t charged = 0;  // bytes charged to the list's budget
    // Set when the record is made (sip::owner_of_received).
    record_owner owner = record_owner::stranger;
};

using list_received_packet = generic_list<received_packet>;

#endif
