// The board's voice chip: the DSP behind /dev/oakcmd and /dev/oakvoice0/1
// as far as a host can make it heard and checked.
//
// Commands. Every command word the daemon sends is decoded into the chip's
// state (front-end output mix, paths, gains and volumes, the two coders, the
// tone generator, the hands-free routing) and logged as one readable line in
// "voice.log" of the board directory, for example
//   coder 0 on inputs 1 9 0 codec 3 frames 2 flag 0
//
// Signals. The chip's routing names signals by number: 1 the microphone of
// the selected input (after the gain; gain 0 is mute), 9 the tone
// generator (the DTMF pair of its code), 28 and 30 the decoded voice of
// channels 0 and 1, 11 the hands-free unit's speaker signal (the sum of
// what the two-signal routing names), 12 its microphone signal (the sum of
// the first two signals of the four-signal routing). Other numbers are
// silent.
//
// Clock. While a coder is on the chip runs a 10 ms clock on a timer
// descriptor that the daemon's select loop serves (so it runs in real
// time): every tick takes 80 samples of each channel's decoded voice (a
// channel that ran dry waits until 30 ms are queued again; while no coder
// is on, the clock stops, what waited is dropped and frames written for
// decoding are not played), mixes
// the front-end output and writes it, scaled by the path's volume step (2 dB
// a step), to the WAV file of every path that is switched on:
// "handset.wav", "headset.wav" and "speaker.wav" in the board directory
// (16-bit PCM, 8 kHz, mono; the speaker also needs its amplifier, port 2
// pin 12 driven low). The files are made anew when the board starts and
// moved to NAME.old.wav past 16 MiB.
//
// Frames. Each coder that is on codes its inputs into a frame every 20 ms
// (30 ms under frame setting 3 and for G.723.1) and queues it on its voice
// device. G.711 mu-law (codec 3) and A-law (2) are coded and decoded here;
// G.729 (4), G.723.1 (6: 20-byte frames, 7: 24-byte frames) and G.722 (12)
// cannot be coded on the host: their frames have the right size and carry
// zeros, or the last frame of that size written for decoding on the
// channel (passed through), and they decode to silence.
//
// Microphone. Each input (handset, headset, speaker = the casing
// microphone) has a source set on the control socket:
//   mic <input> tone <hz>       a sine at half of full scale
//   mic <input> file <path>     a WAV file (any rate and channels, the
//                               first 60 s, looped); a relative path is
//                               taken from the board directory
//   mic <input> off             silence
//   voice                       the chip's state as key=value words (paths,
//                               amplifier, microphone input and gain,
//                               volume steps, output mix, coders, the level
//                               of each coder's last frame, tone generator)
//   frames <channel>            the timestamps of the last frames (at most
//                               64, oldest first) the daemon wrote for
//                               decoding on channel 0 or 1, on one line: a
//                               stream passed on whole steps by each
//                               frame's samples
#ifndef BOARD_BOARD_VOICE_H
#define BOARD_BOARD_VOICE_H

#include <sys/select.h>

#include <vector>

#include "foundation/str.h"

// One coder of the chip as the commands left it.
struct board_coder {
    bool on = false;
    int inputs[3] = {0, 0, 0};
    int flag = 0;
    int frames = 0;
    int codec = 0;
    int level = 0;  // root mean square of the samples of the last frame coded
};

// The chip's state decoded from the commands.
struct board_voice_state {
    bool output_on = false;
    int output[3] = {0, 0, 0};  // front-end output mix
    int handset = 0, headset = 0, loudspeaker = 0;  // paths switched on
    int mic_gain = 0;
    int mic_input = 0;  // 0 handset, 1 headset, 2 casing microphone
    int hand_vol = 0, head_vol = 0, loud_vol = 0;
    board_coder coders[2];
    bool tone_on = false;
    int tone_code = 0;
    bool hf_speaker_on = false;
    int hf_speaker[2] = {0, 0};  // two-signal routing
    bool hf_inputs_on = false;
    int hf_inputs[4] = {0, 0, 0, 0};  // four-signal routing
    int hf_parameters = 0;  // hands-free parameter commands taken
    int commands = 0;
};

const board_voice_state& board_voice();
// The casing speaker's amplifier is on (port 2 pin 12 an output, low).
bool board_speaker_amplifier_on();
// Runs the chip's clock by n ticks of 10 ms at once, whatever the time (for
// tests in one process).
void board_voice_run(int ticks);
// Samples written to the WAV file of path 0 handset, 1 headset, 2 speaker
// since the board started.
long board_voice_samples_written(int path);
// The last frames (at most 64, oldest first) the daemon wrote for decoding
// on channel 0 or 1, as written; clear forgets them.
std::vector<str> board_voice_written_frames(int channel, bool clear = true);
// The control commands "mic ..." and "voice"; the reply lines.
str board_voice_control(const str& line);

namespace board_detail {

// Called by the devices and the board's start and end.
void voice_command(const str& words);  // one command, 16-bit words big-endian
void voice_decode(int channel, const void* frame, unsigned long length);
void voice_open();
void voice_close();
void voice_prepare_select(fd_set& read_set, int& highest);
void voice_after_select(const fd_set& read_set);

}  // namespace board_detail

#endif
