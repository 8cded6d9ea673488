// The two media channels: each ties one DSP voice channel to a pair of UDP
// sockets (RTP and RTCP). RTP RECV, SEND and END set the state below; the
// main loop reads the RTP sockets and the DSP voice devices and the media
// layer (receive and send paths, DTMF, ICE) reads and moves it. Every field
// is an array indexed by the channel number, 0 or 1.
#ifndef LID_CORE_RTP_CHANNELS_H
#define LID_CORE_RTP_CHANNELS_H

#include <cstdint>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/udp.h"
#include "lid/media/ice.h"
#include "lid/media/srtp.h"

// The RTP and RTCP sockets of channels 0 and 1; closed while a channel is
// off. Media is received on the RTP socket and sent from it.
extern udp rtp_port[2];
extern udp rtcp_port[2];
// What feeds each channel's DSP voice channel: 0 off, 1 tone synthesizer,
// 2 RTP.
extern int inca_mode[2];
// Where media is sent: a dotted address (RTP SEND resolves a name once) and
// a port; an empty host sends nothing.
extern str rtp_dest_adr[2];
extern int rtp_dest_port[2];
// SSRC of the packets sent, 4 bytes in wire order (empty before the first
// RTP SEND: zeros).
extern str ssrc_out[2];
// SSRC of the received stream that is accepted; 0 after RTP RECV.
extern uint32_t ssrc_val[2];
// Another SSRC may take the channel (set again 300 ms after the accepted
// stream's last packet by ssrc_timer).
extern int change_ssrc[2];
extern timeout ssrc_timer[2];
// Symmetric RTP: the source of accepted packets becomes the destination.
extern int inca_sym_rtp[2];
// Received payloads are decrypted, sent payloads encrypted.
extern int do_srtp_rx[2];
extern int do_srtp_tx[2];
extern srtp_session_ctx srtp_session[2];
// Payload type of telephone events of each channel (SPEAKER DTMF).
extern int dtmf_payload[2];
// Sequence counter of the packets sent; never reset.
extern int rtp_seq[2];
// The ICE candidates of each channel.
extern ice_contact_container ice_candidates[2];
// Received packets dropped for a length that does not fit (a header or
// CSRC list or extension past the end, padding longer than the payload, a
// payload too short for one frame of its coder).
extern long rtp_malformed[2];

// DSP frames gathered into one RTP packet; 1 at start.
extern int multiple_packets;
// The last RTP SEND chose GSM: the DSP delivers mu-law, the daemon codes GSM.
extern int gsm_codec_set;
// Channel 1 is active: the second DSP voice device is read only while set.
extern int inca_two_ch;

#endif
