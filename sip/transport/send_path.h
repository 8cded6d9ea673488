// The one door through which the SIP stack sends a message: the message is
// completed (Max-Forwards, and for a request a new top Via with branch and
// rport), given its ordered route candidates (a response the one its reply
// route names: the source of the request it answers, never a host of its
// Via; a response without a reply route is not sent), queued as a pending
// packet of the user agent and handed to route resolution. Failures after the record
// exists come back as the local failure answer through sip::receive; so
// does a request without its Call-ID, From tag or branch, which only a
// failed random source leaves empty: it is not sent.
#ifndef SIP_TRANSPORT_SEND_PATH_H
#define SIP_TRANSPORT_SEND_PATH_H

#include "sip/agent/sip.h"
#include "sip/message/sip_packet.h"

// The caller keeps its message; everything that leaves is a copy. Returns
// the id of the pending packet made for it (which may have ended already,
// as a request that found no route does), 0 when it was refused before.
int send_packet(sip& agent, const sip_packet& message);

// A new branch parameter for the top Via of a request of ours: the magic
// cookie and 12 characters from the kernel's random source, which an answer
// must carry back to be taken; empty should the kernel refuse.
str new_branch();

#endif
