// The send path's answer to the DSP's frames of a channel that is not
// sending RTP: a mu-law frame of synthesizer samples, as many as the DSP's
// frame stands for.
#include "audio_fixture.h"
#include "lid/media/rtp_send.h"
#include "lid/media/synthesizer.h"

namespace {

using synth_frames_test = audio_fixture;

// A DSP frame with the codec code and n payload bytes.
str dsp_frame(int code, int n) {
    const int padding = (4 - n % 4) % 4;
    std::string f = {char(0x84), 0, char(padding * 32), char((n + 8 + padding) / 2), 0, 0, 0, 0, 0, char(code), 0, 0};
    f += std::string(static_cast<size_t>(n + padding), '\x55');
    return str(f.data(), static_cast<int>(f.size()));
}

TEST_F(synth_frames_test, each_frame_is_answered_with_as_many_samples_as_it_carries) {
    ASSERT_TRUE(initialise_inca());
    inca_set_channels(1);
    ASSERT_EQ(load_synth_program(str("PLAY 0 50 1000\n")), synth_line_result::ok);
    struct row {
        int code;
        int payload;
        int samples;  // -1: no answer
    } rows[] = {
        {3, 160, 160}, {2, 240, 240}, {12, 160, 160}, {4, 10, 80}, {4, 20, 160},
        {6, 20, 240},  {7, 24, 240},  {3, 100, -1},   {9, 160, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " " + std::to_string(r.payload));
        const unsigned before = synth_timestamp;
        const int decoded = board_voice_frames_decoded(0);
        inca_on_audio_available(0, dsp_frame(r.code, r.payload));
        EXPECT_EQ(synth_timestamp - before, static_cast<unsigned>(r.samples < 0 ? 0 : r.samples));
        EXPECT_EQ(board_voice_frames_decoded(0) - decoded, r.samples < 0 ? 0 : 1);
    }

    // RTP mode, or no audio path: no answer.
    for (int mode : {2, -1}) {
        SCOPED_TRACE(mode);
        if (mode == 2) inca_mode[0] = 2;
        else inca_set_audio_mode(audio_none);
        const int decoded = board_voice_frames_decoded(0);
        const unsigned before = synth_timestamp;
        inca_on_audio_available(0, dsp_frame(3, 160));
        EXPECT_EQ(board_voice_frames_decoded(0), decoded);
        EXPECT_EQ(synth_timestamp, before);
        inca_mode[0] = 0;
    }
}

}  // namespace
