// The voice DSP's command channel: the command record and its packing, the
// daemon's audio state that the DSP is told about (`dsp_state`), the builders
// of every command the daemon sends, the DSP's start-up, and
// `update_dsp_state`, which sends the complete routing of the current state.
//
// A command is a row of 16-bit words: 0x0600, then the command number in the
// high byte and the number n of data words in the low byte, then the n data
// words. Every command the daemon sends has an even number of words. The
// routing commands name the DSP's signals by number: 1 microphone, 9 tone
// generator, 28 and 30 the decoded voice of channels 0 and 1, 11, 12 and 16
// the signals of hands-free operation.
//
// Results of command requests are never looked at: a refused command leaves
// the DSP as it was. Only the firmware download is checked.
#ifndef LID_MEDIA_DSP_H
#define LID_MEDIA_DSP_H

// Byte length of the DSP firmware image.
constexpr unsigned long dsp_firmware_length = 159588;

// The state that update_dsp_state sends. The DTMF switches that it also
// reads live in `dtmf` (lid/media/dtmf.h).
struct dsp_audio_state {
    int channels = 0;  // active voice channels: 0, 1 or 2
    // Front-end volume steps (4 bits on the wire; a smaller step is louder).
    int hand_vol = 0;
    int head_vol = 0;
    int loud_vol = 0;
    int mic_gain = 0;   // microphone gain step (4 bits)
    int mic_input = 0;  // 0 handset, 1 headset, 2 casing microphone
    int handset_on = 1;
    int headset_on = 0;
    int loudspeaker_on = 0;
    int hands_free = 0;    // 1 while the audio mode is 2 (speaker)
    int encoder_flag = 0;  // one flag for both channels
    int encoder_frames[2] = {2, 2};
    int encoder_codec[2] = {3, 3};
    int tone_on = 0;  // last on/off sent to the tone generator
};

extern dsp_audio_state dsp_state;

// Sends one command (see above). The n + 2 words go two to a 32-bit word,
// the earlier in the high half. Returns the request's result; -1 for a
// command longer than the 64 words of the packing buffer.
int send_cmd(const unsigned short* words);

// ---- command builders, one command each ------------------------------------
// 0x00, front-end output mix of three signals.
void set_afe(int a, int b, int c);
// 0x01, front-end control: paths on, microphone gain and input.
void set_afeacr(bool f1, bool f2, bool f3, int handset, int headset, int loudspeaker, int gain, int input);
// 0x02, front-end volumes; the daemon passes (head, loud, hand, 0).
void set_afearcr(int a, int b, int c, int d);
// 0x40 / 0x41, the coder of voice channel 0 / 1: three input signals (all 0:
// coder off), the voice-activity flag, the frame setting and the codec.
void set_coder(int channel, int a, int b, int c, int flag, int frames, int codec);
// 0x63, the tone generator on or off with a code.
void set_tone_generator(bool on, int code);
// 0x66 and 0x67, routing of the hands-free unit.
void set_routing2(int a, int b);
void set_routing4(int a, int b, int c, int d);
// 0xCB and 0xD0 to 0xD6, the hands-free parameter set, in that order.
void send_hands_free_set();

// The GSM 06.10 coder states of voice channel 0 or 1, made anew by
// initialise_inca; null before it.
struct gsm_state;
gsm_state* gsm_encoder(int channel);
gsm_state* gsm_decoder(int channel);

// Start-up: the firmware download (asked up to 3 times while the device
// refuses it), the default audio state (handset path, volume steps 1,
// microphone on, no channel, G.711 encoders), both media channels off and
// the mu-law table and fresh GSM coder states. Returns true when the firmware was taken; start-up goes
// on either way.
bool initialise_inca();

// Sends the routing for the current state (writes "update dsp" on the
// console first): both coders off, then by `channels` the front end, the
// hands-free unit and the coders. A `channels` outside 0 to 2 sends the two
// coder-off commands alone.
void update_dsp_state();

#endif
