// The RTP receive path: every datagram of a media channel's RTP socket ends
// here. This form takes the datagram and drops it.
#ifndef LID_MEDIA_RTP_RECEIVE_H
#define LID_MEDIA_RTP_RECEIVE_H

#include "foundation/str.h"

class udp;

// One datagram received on the RTP socket of channel 0 or 1, with the
// sender's dotted address and port. The socket is not used.
void inca_on_rtp_available(int channel, udp& socket, const str& packet, const str& source_host, int source_port);

// Datagrams taken so far (by channel 0 and 1).
int rtp_packets_received(int channel);

#endif
