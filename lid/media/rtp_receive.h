// The RTP receive path: every datagram of a media channel's RTP socket ends
// here, and frames for the DSP's decoders leave through inca_send_audio.
// This form takes the datagram and drops it.
#ifndef LID_MEDIA_RTP_RECEIVE_H
#define LID_MEDIA_RTP_RECEIVE_H

#include "foundation/str.h"

class udp;

// One datagram received on the RTP socket of channel 0 or 1, with the
// sender's dotted address and port. The socket is not used.
void inca_on_rtp_available(int channel, udp& socket, const str& packet, const str& source_host, int source_port);

// Datagrams taken so far (by channel 0 and 1).
int rtp_packets_received(int channel);

// Writes one DSP voice frame to the decoder of channel 0 or 1: only a frame
// shorter than 256 bytes, and only while a voice channel is active. The
// device's result is not looked at.
void inca_send_audio(int channel, const str& frame);

#endif
