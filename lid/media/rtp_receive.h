// The RTP receive path: every datagram of a media channel's RTP socket ends
// here. STUN messages go to ICE; RTP packets of the accepted stream (SSRC
// lock, 300 ms before another stream may take the channel) move the
// channel's destination when symmetric RTP is on, telephone events go to
// DTMF, payloads are decrypted (SRTP), GSM is decoded to mu-law, and the
// payload is cut into the frames the DSP decodes and written at once,
// stamped with the RTP timestamp. There is no jitter buffer.
//
// Every length of a packet (CSRC list, extension, padding, the payload for
// its coder's frame size) is checked before it is read; a packet that does
// not fit is dropped and counted in rtp_malformed. Nothing is logged or
// answered.
#ifndef LID_MEDIA_RTP_RECEIVE_H
#define LID_MEDIA_RTP_RECEIVE_H

#include "foundation/str.h"

class udp;

// One datagram received on the RTP socket of channel 0 or 1, with the
// sender's dotted address and port. The socket is not used.
void inca_on_rtp_available(int channel, udp& socket, const str& packet, const str& source_host, int source_port);

// One DSP voice frame around the payload with the DSP codec code of the
// payload type (G.723.1: 6 for 20-byte frames, 7 for 24-byte ones), padded
// to a multiple of 4 and written; a type without a code is dropped.
void multiple_packets_to_dsp(int channel, const str& payload, unsigned long timestamp, int payload_type);

// The DSP codec code of a received payload type; -1 for none.
int dsp_code_of_payload_type(int payload_type, int payload_length);

// G.729 byte order between the wire and the DSP: the bytes of each pair
// exchanged; an odd last byte is preceded by a 0 byte.
str swap_pairs(const str& payload);

// Writes one DSP voice frame to the decoder of channel 0 or 1: only a frame
// shorter than 256 bytes, and only while a voice channel is active. The
// device's result is not looked at.
void inca_send_audio(int channel, const str& frame);

// Timer callbacks: another SSRC may take channel 0 or 1.
void change_ssrc_callback0(void*, void*);
void change_ssrc_callback1(void*, void*);

#endif
