// Route resolution: turns the route candidates of a pending packet into a
// destination. The head candidate is either sent to (transport, host and
// port) or replaced by more specific ones (a URL by NAPTR, SRV and address
// candidates, an SRV name by address candidates, a host name by an
// address), looking names up in the phone's DNS resolver and resuming when
// a lookup completes. When the list runs out, a request fails locally.
#ifndef SIP_TRANSPORT_ROUTE_RESOLUTION_H
#define SIP_TRANSPORT_ROUTE_RESOLUTION_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "sip/agent/sip.h"

// Works on the pending packet with that id; nothing when it is gone.
void route_pending_packet(sip& agent, int id);
// The same as the resolver's completion callback: the sip object and the id.
void route_pending_packet_callback(void* agent, void* id);

// The lines of an SRV or NAPTR answer in the order to try them: lowest
// first word (priority, order) first; within one value a weighted random
// order by the second word (an SRV weight, a NAPTR preference, both read
// by set_record_weight: the higher, the likelier first), after RFC 2782.
list_str weighted_order(const str& answer);

// The route plan that sends a later message of the same path (a CANCEL, an
// ACK, a request answering a challenge) where the pending packet `p` went:
// its transport, host and port, and the name it was routed by, which a TLS
// server must prove again should the message need a connection of its own.
str route_plan_to(const pending_packet& p);

// A transport word in lower case; the known ones ("udp", "tcp", "tls") as
// shared constants, so that the many records naming them hold no copy.
str transport_name(const str& word);

// True when a host can name a destination on an LPCP header line: not
// empty, no blank, tab, CR, LF or NUL.
bool is_usable_host(const str& host);

#endif
