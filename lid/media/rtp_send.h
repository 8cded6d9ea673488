// The RTP send path: the DSP's coded frames of a voice channel. This form
// reads each frame and drops it.
#ifndef LID_MEDIA_RTP_SEND_H
#define LID_MEDIA_RTP_SEND_H

// Capacity of one read from a voice device.
constexpr int dsp_frame_capacity = 256;

// Reads one frame from the voice device fd of channel 0 or 1. Returns the
// frame's length, 0 when none was delivered.
int inca_on_dsp_available(int channel, int fd);

#endif
