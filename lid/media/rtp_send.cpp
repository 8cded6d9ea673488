#include "lid/media/rtp_send.h"

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/g711.h"
#include "lid/media/rtp_receive.h"
#include "lid/media/synthesizer.h"

int rtp_packet_frames = 0;
unsigned synth_timestamp = 0;

namespace {

constexpr int frame_header = 12;
constexpr int mulaw_code = 3;

// Payload bytes of a DSP frame: 2 x byte 3 - 8 - the padding of byte 2.
int payload_length(const str& frame) {
    const int words = static_cast<unsigned char>(frame.at(3));
    const int padding = (static_cast<unsigned char>(frame.at(2)) / 32) & 3;
    return 2 * words - 8 - padding;
}

// Samples that a frame of this codec and payload length stands for; -1 for
// a codec the synthesizer does not answer.
int samples_of(int code, int n) {
    switch (code) {
        case 2:
        case 3:
        case 12: return n;
        case 4: return 8 * n;
        case 6:
        case 7: return ((n + 4) / 8) * 80;
        default: return -1;
    }
}

void answer_with_synthesizer(int channel, const str& frame) {
    const int samples = samples_of(static_cast<unsigned char>(frame.at(9)) & 15, payload_length(frame));
    if (samples < 0 || samples % 80 != 0) return;
    str out;
    out += static_cast<char>(0x84);
    out += static_cast<char>(channel);
    out += static_cast<char>(0);
    out += static_cast<char>(samples / 2 + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(synth_timestamp >> shift);
    out += static_cast<char>(0);
    out += static_cast<char>(mulaw_code);
    out += static_cast<char>(0);
    out += static_cast<char>(0);
    for (int i = 0; i < samples; i++) out += static_cast<char>(sample_to_ulaw(synth.GetNextSample()));
    synth_timestamp += static_cast<unsigned>(samples);
    inca_send_audio(channel, out);
}

}  // namespace

int inca_on_dsp_available(int channel, int fd) {
    unsigned char frame[dsp_frame_capacity];
    voice_frame_record record {frame, frame, 0, dsp_frame_capacity, 1};
    if (board_ioctl(fd, voice_request_read, &record) != 0) return 0;
    if (record.length == 0 || record.length > dsp_frame_capacity) return 0;
    inca_on_audio_available(channel, str(reinterpret_cast<const char*>(frame), static_cast<int>(record.length)));
    return static_cast<int>(record.length);
}

void inca_on_audio_available(int channel, const str& frame) {
    if (channel < 0 || channel > 1 || frame.length() < frame_header) return;
    if (inca_mode[channel] < 2 && global_audio_mode != audio_none) answer_with_synthesizer(channel, frame);
}
