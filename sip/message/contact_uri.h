// The phone's own addresses in the SIP messages it sends for one of its seven
// identities (lines 0 to 6): the identity's address (From of the requests it
// starts, identity of subscriptions and transfers) and the Contact address.
//
// A Contact cannot name one host and port when it is built: the phone has a
// local address and perhaps a public one, and which one a peer must see
// depends on the way the message leaves. The Contact therefore carries both
// in the placeholder "{x-drux-if LOCAL PUBLIC}", which the packet output
// replaces with one of them when it prints the message for sending.
//
// Both results have no tag and no parameters and are always printed as a
// name-address (the URI in angle brackets).
#ifndef SIP_MESSAGE_CONTACT_URI_H
#define SIP_MESSAGE_CONTACT_URI_H

#include "sip/agent/sip.h"
#include "sip/message/sip_address.h"

// "sip:" user '@' host [':' port] from the identity's user_name and
// user_host, with the display name user_realname when with_display is set;
// "sip:" and the phone's announced address and port when the identity has no
// user or host, and for any line from 7 up.
sip_address identity_uri(const sip& agent, unsigned line, int with_display);

// The Contact of the line: its GRUU (with use_gruu set and one obtained by
// the line's registration), or "sip:" user "@{x-drux-if ...}" with the
// transport parameter of the line and ";line=" and the line id; without a
// user or host the placeholder alone with the transport parameter.
sip_address contact_uri(const sip& agent, unsigned line, int use_gruu);

#endif
