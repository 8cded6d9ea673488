// Packet output: a pending packet printed for its destination (for a
// request the real transport in its own top Via; the interface placeholders
// resolved for the destination host, a response's Vias left as its request
// had them) and handed to the owner's send callback; UDP
// retransmission with back-off from T1 (for a request other than INVITE
// that had a provisional answer, every T2 until its transaction ends), and
// the move to the next route candidate when retransmissions run out or the
// destination failed.
#ifndef SIP_TRANSPORT_PACKET_OUTPUT_H
#define SIP_TRANSPORT_PACKET_OUTPUT_H

#include "foundation/str.h"
#include "sip/agent/sip.h"

// Prints and sends the record's sent message to its destination.
void send_a_packet(sip& agent, pending_packet& record);

// The first send of the record to its current destination: over UDP its
// retransmissions start from T1; a request's transaction there ends 64 x T1
// on over any transport (pending_packet::transaction_end_ms), over TCP and
// TLS by a timer of its own.
void send_first(sip& agent, pending_packet& record);

// Resolves the interface placeholders of one text in place:
// "{x-drux-trans}" becomes "TCP" or "UDP", "{x-drux-if A B}" becomes A
// toward a private host and B toward any other. A placeholder of another
// word, or one without its closing brace, ends the replacement.
void replace_placeholders(str& text, int tcp, const str& host);

// 10/8, 172.16/12 and 192.168/16.
bool is_private_address(const str& host);

#endif
