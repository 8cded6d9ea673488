// The phone's acoustic paths on the voice chip's front end (handset,
// headset, loudspeaker with the casing microphone) and the amplifier of the
// casing speaker on port 2 pin 12: choosing the path, the volumes, the
// microphone, the number of voice channels, the encoders and the tone
// generator. Each setter keeps `dsp_state` (lid/media/dsp.h) and sends only
// what changed: one command for a volume, the whole routing of
// update_dsp_state for a path, channel or encoder change. No setter reports
// a failure; a device that refuses a request leaves the hardware as it was.
#ifndef LID_MEDIA_AUDIO_PATHS_H
#define LID_MEDIA_AUDIO_PATHS_H

// 0 handset, 1 headset, 2 speaker (hands-free), 3 none, 4 handset and
// speaker, 5 headset and speaker, 6 ringer.
enum audio_mode {
    audio_handset = 0,
    audio_headset = 1,
    audio_speaker = 2,
    audio_none = 3,
    audio_handset_speaker = 4,
    audio_headset_speaker = 5,
    audio_ringer = 6,
};

// The last mode given to inca_set_audio_mode.
extern int global_audio_mode;

// The path of mode m: its row of path flags, microphone input and gain
// (nothing is sent when they already hold it; mode 3 also turns media
// channel 0 off, closes its sockets and sets the channel count to 0); then
// the hands-free flag, the casing speaker and the whole routing. A mode of 7
// or more changes no path but still does the last three.
void inca_set_audio_mode(int m);
// SPEAKER VOLUME: the volume v of the current path mapped to a front-end
// step (handset, headset and ringer: 16 - v within limits; speaker: a table
// of steps 4 to 12). Modes 3, 4 and 5 change nothing.
void inca_set_vol(int v);
// One front-end volume step; an unchanged step sends nothing. The
// loudspeaker step also switches the casing speaker (off for step 0).
void inca_set_hand_spkr_vol(int step);
void inca_set_head_spkr_vol(int step);
void inca_set_loud_spkr_vol(int step);
// 0 mutes the microphone; any other value gives the path's own gain. The
// value is not kept.
void inca_set_mic_vol(int v);
// The casing speaker amplifier: pin 12 of port 2 as an output, driven low
// for on.
void casing_speaker_ctrl(int on);
// The number of active voice channels (0, 1, 2).
void inca_set_channels(int n);
// Encoder parameters of voice channel 0 or 1; both write the one flag.
void inca_set_encoder0(int codec, int frames, int flag);
void inca_set_encoder1(int codec, int frames, int flag);
// The tone generator: an "on" while it is on is not sent again; the tone
// keeps its code until an "off".
void set_dtmf_gen(bool on, int code);
// Keeps the port device's handle for the casing speaker (negative until the
// display's port device is open).
void port_set_fd(int fd);

#endif
