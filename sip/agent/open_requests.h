// Whether the phone's own request of a Call-ID and method is still open: a
// line's REGISTER (sip/agent/registration.cpp) and a subscription's
// SUBSCRIBE (sip/calls/subscriptions.cpp) send no new request in the same
// Call-ID before the previous one had its final answer or timed out
// (RFC 3261, section 10.2): a retry that came first waits for that end, so
// that a server that answers only 100 never has more than one transaction
// of the line or subscription open, whatever T1 makes the transaction last.
#ifndef SIP_AGENT_OPEN_REQUESTS_H
#define SIP_AGENT_OPEN_REQUESTS_H

#include "foundation/str.h"

class sip;

// Milliseconds to wait before looking again: until the last of the open
// requests of `call_id` whose CSeq method is `method` (sent, or waiting for
// the lookup of its route, and not finally answered) must have ended at its
// current destination, and a margin past the end's own timers; 0 when none
// is open.
int open_request_wait_ms(sip& agent, const str& call_id, const char* method);

#endif
