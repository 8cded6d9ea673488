// The two media channels: each ties one DSP voice channel to a pair of UDP
// sockets (RTP and RTCP). The main loop reads the RTP sockets and the DSP
// voice devices.
#ifndef LID_CORE_RTP_CHANNELS_H
#define LID_CORE_RTP_CHANNELS_H

#include "foundation/udp.h"

// The RTP and RTCP sockets of channels 0 and 1; closed while a channel is
// off.
extern udp rtp_port[2];
extern udp rtcp_port[2];
// What feeds each channel's DSP voice channel: 0 off, 1 tone synthesizer,
// 2 RTP.
extern int inca_mode[2];
// Payload type of telephone events of each channel (SPEAKER DTMF).
extern int dtmf_payload[2];
// Channel 1 is active: the second DSP voice device is read only while set.
extern int inca_two_ch;

#endif
