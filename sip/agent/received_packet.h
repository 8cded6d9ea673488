#ifndef SIP_AGENT_RECEIVED_PACKET_H
#define SIP_AGENT_RECEIVED_PACKET_H

#include "foundation/list.h"
#include "foundation/timeout.h"
#include "sip/message/transaction_mark.h"

// A message received in the last 64 x T1 milliseconds, kept to recognise the
// peer's repetitions of it: what tells its transaction, not the message.
struct received_packet {
    int id = 0;
    transaction_mark mark;
    timeout lifetime_timer;
};

using list_received_packet = generic_list<received_packet>;

#endif
