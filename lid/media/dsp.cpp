/*
 * Builds the voice DSP's commands and sends them over fd_inca_cmd. Each builder shifts its
 * arguments into bit fields and passes the words through command to send_cmd, which packs them in
 * pairs for the device request. The fields are not masked, so values must fit their widths.
 * initialise_inca loads the firmware and sets the defaults; update_dsp_state then reads dsp_state
 * and the dtmf switches and sends the whole routing anew, so a change to either reaches the
 * routing with the next call.
 */
#include "lid/media/dsp.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include <gsm.h>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/device_handles.h"
#include "lid/media/dtmf.h"
#include "lid/media/g711.h"

dsp_audio_state dsp_state;

namespace {

// The firmware image of the voice chip, downloaded unchanged; the simulated
// DSP runs without its content.
unsigned char oak_data[dsp_firmware_length];

constexpr int max_packed_words = 32;
constexpr int firmware_attempts = 3;

// Signal numbers of the DSP.
constexpr int microphone = 1;
constexpr int tone_generator = 9;
constexpr int hands_free_speaker = 11;
constexpr int hands_free_microphone = 12;
constexpr int hands_free_reference = 16;
constexpr int voice0 = 28;
constexpr int voice1 = 30;

// Sends a command of up to six data words.
void command(int number, std::initializer_list<unsigned short> data) {
    // The second word joins number and word count: command 0x66 with two data words gives 0x6602.
    unsigned short words[2 + 18] = {0x0600, static_cast<unsigned short>(number << 8 | data.size())};
    int i = 2;
    for (unsigned short w : data) words[i++] = w;
    send_cmd(words);
}

// Each signal takes five bits, so numbers up to 31 fit; 28 and 30 give 0x39E.
unsigned short signals(int a, int b) { return static_cast<unsigned short>(a << 5 | b); }

// The hands-free parameter set: command number and data words.
struct parameter_command {
    int number;
    int count;
    unsigned short words[18];
};

const parameter_command hands_free_parameters[] = {
    {0xCB, 6, {0x6FFF, 0x1088, 0x08C0, 0x8801, 0x0A24, 0x00FC}},
    {0xD0, 18, {0x1038, 0x1006, 0xC0C4, 0x9428, 0x1028, 0x1006, 0xC0C4, 0x9428, 0x030C, 0x1006, 0x1006, 0xF332,
                0x2002, 0x2002, 0x2815, 0x0913, 0x40E4, 0x0000}},
    {0xD1, 4, {0x005F, 0x00FF, 0x0014, 0x4020}},
    {0xD2, 4, {0x007F, 0x00FF, 0x0014, 0x4020}},
    {0xD3, 6, {0x3527, 0x17EB, 0x7F90, 0x7FFF, 0x7FFF, 0x0000}},
    {0xD4, 2, {0x7FFF, 0x4027}},
    {0xD5, 2, {0x4000, 0x0000}},
    {0xD6, 10, {0x6A2A, 0x4242, 0x0440, 0x4000, 0x0008, 0x3C46, 0x0C08, 0x7004, 0x0020, 0xD404}},
};

void afe_control() {
    const dsp_audio_state& s = dsp_state;
    set_afeacr(true, false, false, s.handset_on, s.headset_on, s.loudspeaker_on, s.mic_gain, s.mic_input);
}

void afe_volumes() { set_afearcr(dsp_state.head_vol, dsp_state.loud_vol, dsp_state.hand_vol, 0); }

// Switches a coder on with three input signals, taking codec, frame setting and flag from
// dsp_state. At least one input must be non-zero, or set_coder sends it as off.
void coder_on(int channel, int a, int b, int c) {
    const dsp_audio_state& s = dsp_state;
    set_coder(channel, a, b, c, s.encoder_flag, s.encoder_frames[channel], s.encoder_codec[channel]);
}

// Clears the inputs and codec but still sends the flag and frame setting.
void coder_off(int channel) {
    const dsp_audio_state& s = dsp_state;
    set_coder(channel, 0, 0, 0, s.encoder_flag, s.encoder_frames[channel], 0);
}

// Lets unique_ptr free a coder state with gsm_destroy, as the library requires.
struct gsm_release {
    void operator()(gsm_state* state) const { gsm_destroy(state); }
};
using gsm_handle = std::unique_ptr<gsm_state, gsm_release>;

// One encoder and one decoder per voice channel.
gsm_handle gsm_coders[2][2];

}  // namespace

// The caller borrows the pointer. A later initialise_inca frees that state, so it must be fetched
// again afterwards.
gsm_state* gsm_encoder(int channel) { return (channel == 0 || channel == 1) ? gsm_coders[channel][0].get() : nullptr; }
gsm_state* gsm_decoder(int channel) { return (channel == 0 || channel == 1) ? gsm_coders[channel][1].get() : nullptr; }

// The low byte of words[1] tells how many words are read, so it must match the caller's array.
// set_routing2(28, 0) arrives as 0x0600, 0x6602, 0x8380, 0 and leaves as 0x06006602, 0x83800000
// with a length of 8 bytes.
int send_cmd(const unsigned short* words) {
    const int count = (words[1] & 0xFF) + 2;
    // Must come before the loop, which would otherwise write past the packing buffer.
    if (count > 2 * max_packed_words) return -1;
    uint32_t packed[max_packed_words] = {};
    for (int i = 0; i < count; i++) {
        const uint32_t w = words[i];
        packed[i / 2] |= (i % 2 == 0) ? (w << 16) : w;
    }
    dsp_command_record record {packed, 0, static_cast<unsigned long>(count) * 2};
    return board_ioctl(fd_inca_cmd, dsp_request_command, &record);
}

// Three five-bit signals share one word: (11, 0, 9) gives 0x2C09. All zeros send the mix as off.
void set_afe(int a, int b, int c) {
    const bool on = a != 0 || b != 0 || c != 0;
    command(0x00, {static_cast<unsigned short>(on ? 0x8001 : 0), static_cast<unsigned short>(a << 10 | b << 5 | c)});
}

void set_afeacr(bool f1, bool f2, bool f3, int handset, int headset, int loudspeaker, int gain, int input) {
    // The three path switches are multiplied into their bits, so they must be 0 or 1. With f1 and
    // the handset on, the word is 0x03B0.
    const int w2 = (f2 ? 0x8000 : 0) | (f1 ? 0x0380 : 0x0080) | handset * 0x30 | headset * 0x0C | loudspeaker * 0x03;
    // The input takes the two lowest bits, f3 the next, and the gain starts at bit 4: gain 8 with
    // input 1 gives 0x81.
    const int w3 = gain << 4 | input | (f3 ? 4 : 0);
    command(0x01, {static_cast<unsigned short>(w2), static_cast<unsigned short>(w3)});
}

void set_afearcr(int a, int b, int c, int d) {
    // Four bits per value: (1, 1, 1, 0) gives 0x1110. A value above 15 would spill into its
    // neighbour.
    command(0x02, {static_cast<unsigned short>(a << 12 | b << 8 | c << 4 | d), 0});
}

void set_coder(int channel, int a, int b, int c, int flag, int frames, int codec) {
    const bool on = a != 0 || b != 0 || c != 0;
    // With the default frame setting 2 and codec 3 a running coder gets 0xA023; switched off
    // through coder_off it gets 0x0020.
    const int w2 = (on ? 0xA000 : 0) | flag << 7 | frames << 4 | codec;
    command(channel == 0 ? 0x40 : 0x41,
            {static_cast<unsigned short>(w2), static_cast<unsigned short>(a << 10 | b << 5 | c)});
}

void set_tone_generator(bool on, int code) {
    // Bit 0x4000 is set in both cases and the top bit means on: code 5 gives 0xC005 on and 0x4005
    // off.
    command(0x63, {static_cast<unsigned short>((on ? 0x8000 : 0) | 0x4000 | code), 0});
}

void set_routing2(int a, int b) {
    const bool on = a != 0 || b != 0;
    command(0x66, {static_cast<unsigned short>((on ? 0x8000 : 0) | signals(a, b)), 0});
}

void set_routing4(int a, int b, int c, int d) {
    const bool on = a != 0 || b != 0 || c != 0 || d != 0;
    // The closing 0 keeps the number of words even.
    command(0x67, {static_cast<unsigned short>(on ? 0x9910 : 0x1910), signals(a, b), signals(c, d), 0});
}

void send_hands_free_set() {
    for (const parameter_command& p : hands_free_parameters) {
        // The longest set has 18 data words and fills this buffer exactly; a longer one needs both
        // arrays enlarged.
        unsigned short words[2 + 18] = {0x0600, static_cast<unsigned short>(p.number << 8 | p.count)};
        for (int i = 0; i < p.count; i++) words[2 + i] = p.words[i];
        send_cmd(words);
    }
}

bool initialise_inca() {
    // The same image is offered again after a refusal, and the loop ends at the first success.
    dsp_firmware_record record {oak_data, dsp_firmware_length};
    bool loaded = false;
    for (int attempt = 0; attempt < firmware_attempts && !loaded; attempt++)
        loaded = board_ioctl(fd_inca_cmd, dsp_request_load_firmware, &record) == 0;

    inca_set_audio_mode(0);
    inca_set_hand_spkr_vol(1);
    inca_set_head_spkr_vol(1);
    inca_set_loud_spkr_vol(1);
    inca_set_mic_vol(8);
    inca_set_channels(0);
    inca_set_encoder0(3, 2, 0);
    inca_set_encoder1(3, 2, 0);
    inca_mode[0] = 0;
    inca_mode[1] = 0;
    fill_linear2ulaw();
    // reset frees any earlier state, so a repeated start-up begins with fresh coder histories and
    // leaks nothing.
    for (auto& channel : gsm_coders)
        for (gsm_handle& coder : channel) coder.reset(gsm_create());
    return loaded;
}

void update_dsp_state() {
    board_log_call(str("update dsp"));
    const dsp_audio_state& s = dsp_state;
    // With out-of-band DTMF the key travels as event packets, so the tone generator is kept out of
    // the coders' input.
    const int t = dtmf.outband != 0 ? 0 : tone_generator;
    const int m = s.hands_free ? hands_free_microphone : microphone;
    // Both coders stop before the routing changes and are started again last, once their signals
    // are in place.
    coder_off(0);
    coder_off(1);
    switch (s.channels) {
        case 0:
            set_routing4(0, 0, voice0, 0);
            set_afe(hands_free_speaker, 0, 0);
            afe_control();
            afe_volumes();
            set_routing2(0, 0);
            coder_off(0);
            coder_off(1);
            break;
        case 1:
        case 2: {
            // Two channels: each coder gets the other channel's voice too, a
            // three-party conference.
            const bool two = s.channels == 2;
            // Clears the routing left by an earlier hands-free call; the handset and headset paths
            // do not set it again.
            set_routing2(0, 0);
            set_routing4(0, 0, 0, 0);
            if (s.hands_free) {
                send_hands_free_set();
                // In hands-free operation the voices go through the hands-free unit and the front
                // end plays its output, signal 11. Otherwise the voices go to the front end
                // directly.
                set_routing2(voice0, two ? voice1 : 0);
                set_routing4(microphone, 0, hands_free_reference, 0);
                set_afe(hands_free_speaker, 0, tone_generator);
            } else {
                set_afe(voice0, two ? voice1 : 0, tone_generator);
            }
            afe_control();
            afe_volumes();
            // In a conference coder 0 takes microphone, tone and voice 30, and coder 1 the same
            // with voice 28. Neither gets its own channel's voice, which would send the far party
            // back to itself.
            coder_on(0, m, t, two ? voice1 : 0);
            if (two) coder_on(1, m, t, voice0);
            else coder_off(1);
            break;
        }
        default: break;
    }
}
