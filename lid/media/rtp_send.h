// The send path: the DSP's coded frames of a voice channel. A channel that
// is not sending RTP (off or synthesizer) answers every frame with a frame
// of tone-synthesizer samples of the same length, which the DSP plays on the
// current audio path; that is how tones reach the loudspeaker or handset.
// Frames of a channel in RTP mode are read and dropped in this form.
#ifndef LID_MEDIA_RTP_SEND_H
#define LID_MEDIA_RTP_SEND_H

#include "foundation/str.h"

// Capacity of one read from a voice device.
constexpr int dsp_frame_capacity = 256;

// Frames gathered for the next outgoing packet; audio mode 3 resets it.
extern int rtp_packet_frames;
// Timestamp of the synthesizer frames, shared by both channels.
extern unsigned synth_timestamp;

// Reads one frame from the voice device fd of channel 0 or 1 and hands it
// to inca_on_audio_available. Returns the frame's length, 0 when none was
// delivered.
int inca_on_dsp_available(int channel, int fd);
// One frame read from the DSP: while the channel's mode is below 2 and the
// audio mode is not 3, a synthesizer frame of as many samples as the frame
// carries goes back to the DSP (mu-law, 12-byte header).
void inca_on_audio_available(int channel, const str& frame);

#endif
