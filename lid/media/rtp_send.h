// The send path: the DSP's coded frames of a voice channel.
//
// A channel in RTP mode with a destination turns each frame into RTP: the
// payload type of the frame's codec, the channel's sequence number (+1 per
// packet) and SSRC, the DSP's sample clock as timestamp; GSM is coded here
// from the DSP's mu-law; `multiple_packets` frames are gathered into one
// packet (per channel: the two channels never share a packet); payloads
// are encrypted when the channel sends SRTP. While a telephone event is
// active its packets replace the voice (lid/media/dtmf.h).
//
// A channel that is not sending RTP (off or synthesizer) answers every frame
// with a frame of tone-synthesizer samples of the same length, which the DSP
// plays on the current audio path; that is how tones reach the loudspeaker
// or handset.
#ifndef LID_MEDIA_RTP_SEND_H
#define LID_MEDIA_RTP_SEND_H

#include "foundation/str.h"

class udp;

// Capacity of one read from a voice device.
constexpr int dsp_frame_capacity = 256;

// Frames gathered for the next outgoing packet of each channel; audio mode
// 3 resets them.
extern int rtp_packet_frames[2];
// Timestamp of the synthesizer frames, shared by both channels.
extern unsigned synth_timestamp;

// Reads one frame from the voice device fd of channel 0 or 1 and hands it
// to inca_on_audio_available. Returns the frame's length, 0 when none was
// delivered.
int inca_on_dsp_available(int channel, int fd);
// One frame read from the DSP, sent as RTP from the socket, or answered
// with a synthesizer frame (see above).
void inca_on_audio_available(int channel, udp& socket, const str& frame);
// The same from the channel's own RTP socket.
void inca_on_audio_available(int channel, const str& frame);

// The RTP payload type of a DSP codec code; -1 for none.
int payload_type_of_dsp_code(int code);

// Sends one packet from the socket to the channel's destination.
void rtp_send_packet(int channel, udp& socket, const str& packet);

#endif
