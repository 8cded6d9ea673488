/*
 * Chooses which of the phone's microphones and speakers are live and how loud they are. The
 * setters record the wanted settings in the shared `dsp_state`, return early when nothing would
 * change, and otherwise send from that record, so a value must be stored before it is sent. The
 * current mode also decides which speaker a volume applies to.
 */
#include "lid/media/audio_paths.h"

#include "lid/core/rtp_channels.h"
#include "lid/media/dsp.h"
#include "lid/media/ports.h"
#include "lid/media/rtp_send.h"

// Starts as the handset, so a volume set before any mode goes to the handset.
int global_audio_mode = audio_handset;

namespace {

int port_fd = -1;

constexpr int amplifier_port = 2;
constexpr int amplifier_pin = 12;

// What each audio mode switches on, and its microphone.
struct path_row {
    int handset_on;
    int headset_on;
    int loudspeaker_on;
    int mic_input;
    int mic_gain;
};

// Indexed by the mode number, so the rows must keep the order of `audio_mode`.
const path_row path_rows[] = {
    {1, 0, 0, 0, 5},  // 0 handset
    {0, 1, 0, 1, 7},  // 1 headset
    {0, 0, 1, 2, 5},  // 2 speaker (hands-free)
    {0, 0, 0, 0, 0},  // 3 none
    {1, 0, 1, 0, 5},  // 4 handset and speaker
    {0, 1, 1, 1, 5},  // 5 headset and speaker
    {0, 0, 1, 0, 0},  // 6 ringer
};
constexpr int path_row_count = sizeof path_rows / sizeof path_rows[0];

// Compares just the five fields of a row; the hands-free flag is not looked at.
bool holds(const path_row& row) {
    const dsp_audio_state& s = dsp_state;
    return s.handset_on == row.handset_on && s.headset_on == row.headset_on &&
           s.loudspeaker_on == row.loudspeaker_on && s.mic_input == row.mic_input && s.mic_gain == row.mic_gain;
}

// Changes the record alone; the caller sends it with `update_dsp_state`.
void store(const path_row& row) {
    dsp_audio_state& s = dsp_state;
    s.handset_on = row.handset_on;
    s.headset_on = row.headset_on;
    s.loudspeaker_on = row.loudspeaker_on;
    s.mic_input = row.mic_input;
    s.mic_gain = row.mic_gain;
}

// One command carries all three volumes, so changing one sends the other two again from
// `dsp_state`.
void send_volumes() { set_afearcr(dsp_state.head_vol, dsp_state.loud_vol, dsp_state.hand_vol, 0); }

// Handset, headset and ringer: the volume counted down from 16, within
// [1, limit - 1] except that 16 gives step 0.
int step_from_top(int v, int limit) {
    // With limit 10, volume 10 gives step 6, volume 0 gives 16 and is cut to 9, and volume 20
    // gives -4 and becomes 1.
    int step = 16 - v;
    if (step < 0) step = 1;
    if (step >= limit) step = limit - 1;
    return step;
}

// The loudspeaker's step for a volume.
int speaker_step(int v) {
    // A higher volume gives a smaller step. No volume yields 0, so this table never switches the
    // casing speaker off.
    if (v >= 14) return 4;
    if (v >= 12) return 5;
    if (v >= 10) return 6;
    if (v >= 8) return 7;
    if (v >= 6) return 8;
    if (v >= 4) return 9;
    if (v >= 2) return 10;
    return 12;
}

void set_encoder(int channel, int codec, int frames, int flag) {
    dsp_audio_state& s = dsp_state;
    // The flag is shared by both channels: a new flag given for one counts as a change and
    // replaces the other's too.
    if (s.encoder_codec[channel] == codec && s.encoder_frames[channel] == frames && s.encoder_flag == flag) return;
    s.encoder_codec[channel] = codec;
    s.encoder_frames[channel] = frames;
    s.encoder_flag = flag;
    update_dsp_state();
}

}  // namespace

void inca_set_audio_mode(int m) {
    // Kept even when the path does not change or the number has no row, since `inca_set_vol` goes
    // by it.
    global_audio_mode = m;
    if (m >= 0 && m < path_row_count) {
        if (holds(path_rows[m])) return;
        store(path_rows[m]);
        if (m == audio_none) {
            inca_mode[0] = 0;
            rtp_port[0].close();
            rtcp_port[0].close();
            // Sends the routing itself if the count changes. The new path is already stored by
            // then, so that routing carries it.
            inca_set_channels(0);
            rtp_packet_frames[0] = rtp_packet_frames[1] = 0;
        }
    }
    // Set for mode 2 alone; modes 4 and 5 use the loudspeaker without it.
    dsp_state.hands_free = m == audio_speaker ? 1 : 0;
    casing_speaker_ctrl(dsp_state.loudspeaker_on == 1 ? 1 : 0);
    update_dsp_state();
}

void inca_set_vol(int v) {
    // The limits cap the step at 9 for handset and headset and at 12 for the ringer.
    switch (global_audio_mode) {
        case audio_handset: inca_set_hand_spkr_vol(step_from_top(v, 10)); break;
        case audio_headset: inca_set_head_spkr_vol(step_from_top(v, 10)); break;
        case audio_speaker: inca_set_loud_spkr_vol(speaker_step(v)); break;
        case audio_ringer: inca_set_loud_spkr_vol(step_from_top(v, 13)); break;
        default: break;
    }
}

void inca_set_hand_spkr_vol(int step) {
    if (step == dsp_state.hand_vol) return;
    // Stored first, because `send_volumes` reads it from there.
    dsp_state.hand_vol = step;
    send_volumes();
}

void inca_set_head_spkr_vol(int step) {
    if (step == dsp_state.head_vol) return;
    dsp_state.head_vol = step;
    send_volumes();
}

void inca_set_loud_spkr_vol(int step) {
    if (step == dsp_state.loud_vol) return;
    dsp_state.loud_vol = step;
    send_volumes();
    casing_speaker_ctrl(step != 0 ? 1 : 0);
}

void inca_set_mic_vol(int v) {
    const dsp_audio_state& s = dsp_state;
    // A mute sends gain 0 but leaves `mic_gain` in the record, which is where the gain comes from
    // when the microphone is turned on again.
    set_afeacr(true, false, false, s.handset_on, s.headset_on, s.loudspeaker_on, v != 0 ? s.mic_gain : 0,
               s.mic_input);
}

void casing_speaker_ctrl(int on) {
    // The pin is made an output on each call, so no separate setup is needed.
    port_dir(port_fd, amplifier_port, amplifier_pin, 1);
    port_write(port_fd, amplifier_port, amplifier_pin, on ? 0 : 1);
}

void inca_set_channels(int n) {
    if (n == dsp_state.channels) return;
    dsp_state.channels = n;
    update_dsp_state();
}

void inca_set_encoder0(int codec, int frames, int flag) { set_encoder(0, codec, frames, flag); }
void inca_set_encoder1(int codec, int frames, int flag) { set_encoder(1, codec, frames, flag); }

void set_dtmf_gen(bool on, int code) {
    // A new code takes effect only after an "off"; an "off" is sent even when the tone is already
    // off.
    if (dsp_state.tone_on == 1 && on) return;
    dsp_state.tone_on = on ? 1 : 0;
    set_tone_generator(on, code);
}

void port_set_fd(int fd) { port_fd = fd; }
