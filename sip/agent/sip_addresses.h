// The phone's own SIP addresses as the settings give them: its local address
// and SIP port, the address to announce to peers (the public one found by NAT
// traversal, when there is one) and the transport of each identity. Settings
// are read from the store of the current phone; without a current phone
// every result is empty.
//
// These are the user agent's address services; they take the agent they
// serve so that they can become members of `sip` unchanged.
#ifndef SIP_AGENT_SIP_ADDRESSES_H
#define SIP_AGENT_SIP_ADDRESSES_H

#include "foundation/str.h"
#include "sip/agent/sip.h"

// The setting ip_adr; with a port, followed by ':' and the SIP port to
// announce (network_id_port when use_nw_port is on and that port is not 0,
// else 5060). Empty when ip_adr is empty.
str sip_local_address(const sip& agent, int with_port);

// The public address ip_adr2 (with ':' and sip_port2 when asked for a port)
// when there is one, else sip_local_address.
str sip_contact_address(const sip& agent, int with_port);

// The setting user_transport of identity line + 1 ("udp", "tcp", "tls" or
// "auto"); empty for a line outside 0 to 6.
str sip_line_transport(const sip& agent, int line);

#endif
