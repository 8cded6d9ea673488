#ifndef SIP_AGENT_RECEIVED_PACKET_H
#define SIP_AGENT_RECEIVED_PACKET_H

#include "foundation/list.h"
#include "foundation/timeout.h"
#include "sip/message/sip_packet.h"

// A message received in the last 64 x T1 milliseconds, kept to recognise the
// peer's repetitions of it.
struct received_packet {
    int id = 0;
    sip_packet message;
    timeout lifetime_timer;
};

using list_received_packet = generic_list<received_packet>;

#endif
