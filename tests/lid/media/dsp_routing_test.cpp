// The DSP's command words and the routing that update_dsp_state sends for
// each number of channels, with and without hands-free, as the board's
// voice chip logs it.
#include <gsm.h>

#include <cstdio>

#include "audio_fixture.h"

namespace {

using dsp_routing_test = audio_fixture;

// Turns a command's bytes into 16-bit words, high byte first: 06 00 CB 06 becomes "0600 CB06". A
// trailing odd byte is left out. The casts matter where char is signed, since 0xCB would otherwise
// be extended to a negative int and print as FFFFFFCB.
std::string hex_words(const str& bytes) {
    std::string out;
    for (int i = 0; i + 1 < bytes.length(); i += 2) {
        char word[8];
        snprintf(word, sizeof word, "%s%02X%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]),
                 static_cast<unsigned char>(bytes[i + 1]));
        out += word;
    }
    return out;
}

TEST_F(dsp_routing_test, each_builder_packs_its_words) {
    // Pairs one builder call with the words it must send and the line the voice chip must log for
    // them. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer.
    struct row {
        void (*send)();
        const char* words;  // as the DSP receives them
        const char* logged;
    };
    // The fields are packed by shifting. set_afe(28, 30, 9) ends in 73C9, which is 28 << 10 (7000)
    // plus 30 << 5 (03C0) plus 9. set_coder(1, 12, 0, 28, 1, 3, 6) gives A0B6, with flag 1 << 7,
    // frames 3 << 4 and codec 6 in the low byte. Argument order differs from log order:
    // set_afearcr(1, 4, 9, 0) takes headset, speaker, handset. Codec 0 switches a coder off, and
    // its frame count still travels in the word (0020).
    const row rows[] = {
        {[] { set_afe(28, 30, 9); }, "0600 0002 8001 73C9", "afe output 28 30 9"},
        {[] { set_afe(0, 0, 0); }, "0600 0002 0000 0000", "afe output off"},
        {[] { set_afeacr(true, false, false, 1, 0, 1, 5, 0); }, "0600 0102 03B3 0050",
         "afe control handset on headset off speaker on gain 5 input handset"},
        {[] { set_afeacr(true, false, false, 0, 1, 0, 7, 1); }, "0600 0102 038C 0071",
         "afe control handset off headset on speaker off gain 7 input headset"},
        {[] { set_afearcr(1, 4, 9, 0); }, "0600 0202 1490 0000", "afe volume handset 9 headset 1 speaker 4"},
        {[] { set_coder(0, 1, 9, 0, 0, 2, 3); }, "0600 4002 A023 0520", "coder 0 on inputs 1 9 0 codec 3 frames 2 flag 0"},
        {[] { set_coder(1, 12, 0, 28, 1, 3, 6); }, "0600 4102 A0B6 301C",
         "coder 1 on inputs 12 0 28 codec 6 frames 3 flag 1"},
        {[] { set_coder(1, 0, 0, 0, 0, 2, 0); }, "0600 4102 0020 0000", "coder 1 off"},
        {[] { set_tone_generator(true, 5); }, "0600 6302 C005 0000", "tone generator on code 5"},
        {[] { set_tone_generator(false, 1); }, "0600 6302 4001 0000", "tone generator off code 1"},
        {[] { set_routing2(28, 30); }, "0600 6602 839E 0000", "hands-free speaker 28 30"},
        {[] { set_routing2(0, 0); }, "0600 6602 0000 0000", "hands-free speaker off"},
        {[] { set_routing4(1, 0, 16, 0); }, "0600 6704 9910 0020 0200 0000", "hands-free inputs 1 0 16 0"},
        {[] { set_routing4(0, 0, 0, 0); }, "0600 6704 1910 0000 0000 0000", "hands-free inputs off"},
    };
    // Each builder must send one command and cause one log line, so the counts are taken just
    // before the call and the newest command is the one compared.
    for (const row& r : rows) {
        SCOPED_TRACE(r.logged);
        const int before = board_dsp_command_count();
        const size_t lines = voice_line_count();
        r.send();
        ASSERT_EQ(board_dsp_command_count(), before + 1);
        std::string expected = r.words;
        while (!expected.empty() && expected.back() == ' ') expected.pop_back();
        EXPECT_EQ(hex_words(board_dsp_command(board_dsp_command_count() - 1)), expected);
        EXPECT_EQ(voice_lines(lines), std::vector<std::string>{r.logged});
    }
}

// This test does not run initialise_inca, so the set's eight blocks are commands 0 to 7.
TEST_F(dsp_routing_test, the_hands_free_parameter_set_goes_in_its_order) {
    send_hands_free_set();
    const std::vector<std::string> expected = {
        "hands-free parameters 0xCB, 6 words", "hands-free parameters 0xD0, 18 words",
        "hands-free parameters 0xD1, 4 words", "hands-free parameters 0xD2, 4 words",
        "hands-free parameters 0xD3, 6 words", "hands-free parameters 0xD4, 2 words",
        "hands-free parameters 0xD5, 2 words", "hands-free parameters 0xD6, 10 words"};
    EXPECT_EQ(voice_lines(), expected);
    // The second word holds the block's number in its high byte and the number of words that
    // follow in its low byte: CB06 announces 6 words, D60A announces 10.
    EXPECT_EQ(hex_words(board_dsp_command(0)), "0600 CB06 6FFF 1088 08C0 8801 0A24 00FC");
    EXPECT_EQ(hex_words(board_dsp_command(7)), "0600 D60A 6A2A 4242 0440 4000 0008 3C46 0C08 7004 0020 D404");
}

// The state of the handset path (mode 0) or of the speaker (mode 2,
// hands-free), volume steps 1, encoders (3, 2, 0).
void set_path(bool hands_free) {
    // Writing dsp_state directly sends no command, so everything logged afterwards comes from
    // update_dsp_state. The encoder values are not set here; they are those of a default
    // dsp_audio_state, restored by the fixture.
    dsp_state.handset_on = hands_free ? 0 : 1;
    dsp_state.loudspeaker_on = hands_free ? 1 : 0;
    dsp_state.mic_input = hands_free ? 2 : 0;
    dsp_state.mic_gain = 5;
    dsp_state.hands_free = hands_free ? 1 : 0;
    dsp_state.hand_vol = dsp_state.head_vol = dsp_state.loud_vol = 1;
}

// Compares the complete log of each call, so an extra, missing or reordered command fails. The two
// coder-off commands come first in every row, before the routing changes under the coders.
TEST_F(dsp_routing_test, update_dsp_state_routes_by_channels_and_hands_free) {
    const std::string handset_control = "afe control handset on headset off speaker off gain 5 input handset";
    const std::string speaker_control = "afe control handset off headset off speaker on gain 5 input casing";
    const std::string volumes = "afe volume handset 1 headset 1 speaker 1";
    // Expected only when hands-free is on and a channel is active. It goes out after the
    // hands-free paths are switched off and before they are switched on again with their new
    // inputs.
    const std::vector<std::string> hands_free_set = {
        "hands-free parameters 0xCB, 6 words", "hands-free parameters 0xD0, 18 words",
        "hands-free parameters 0xD1, 4 words", "hands-free parameters 0xD2, 4 words",
        "hands-free parameters 0xD3, 6 words", "hands-free parameters 0xD4, 2 words",
        "hands-free parameters 0xD5, 2 words", "hands-free parameters 0xD6, 10 words"};
    // Takes its first list by value, so the shared hands_free_set can be appended to it without
    // being changed.
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b,
                         const std::vector<std::string>& c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // The tail shared by the coder lines: codec 3, frames 2, flag 0, which are the default encoder
    // values.
    const std::string coder = " codec 3 frames 2 flag 0";
    struct row {
        int channels;
        bool hands_free;
        int outband;
        std::vector<std::string> lines;
    };
    // With two channels the third inputs cross: coder 0 takes 30 and coder 1 takes 28, while the
    // output takes both. Hands-free puts another stage in between: 28 and 30 go to the hands-free
    // speaker command, the output takes 11, and the coders take 12 in place of 1. The outband flag
    // changes only the coders' second input, 9 when it is 0. With no channel, hands-free alters
    // nothing but the control line.
    const std::vector<row> rows = {
        {0, false, 1,
         {"coder 0 off", "coder 1 off", "hands-free inputs 0 0 28 0", "afe output 11 0 0", handset_control, volumes,
          "hands-free speaker off", "coder 0 off", "coder 1 off"}},
        {0, true, 1,
         {"coder 0 off", "coder 1 off", "hands-free inputs 0 0 28 0", "afe output 11 0 0", speaker_control, volumes,
          "hands-free speaker off", "coder 0 off", "coder 1 off"}},
        {1, false, 1,
         {"coder 0 off", "coder 1 off", "hands-free speaker off", "hands-free inputs off", "afe output 28 0 9",
          handset_control, volumes, "coder 0 on inputs 1 0 0" + coder, "coder 1 off"}},
        // In-band DTMF: the tone generator goes into the coder.
        {1, false, 0,
         {"coder 0 off", "coder 1 off", "hands-free speaker off", "hands-free inputs off", "afe output 28 0 9",
          handset_control, volumes, "coder 0 on inputs 1 9 0" + coder, "coder 1 off"}},
        {1, true, 1,
         join({"coder 0 off", "coder 1 off", "hands-free speaker off", "hands-free inputs off"}, hands_free_set,
              {"hands-free speaker 28 0", "hands-free inputs 1 0 16 0", "afe output 11 0 9", speaker_control, volumes,
               "coder 0 on inputs 12 0 0" + coder, "coder 1 off"})},
        {2, false, 1,
         {"coder 0 off", "coder 1 off", "hands-free speaker off", "hands-free inputs off", "afe output 28 30 9",
          handset_control, volumes, "coder 0 on inputs 1 0 30" + coder, "coder 1 on inputs 1 0 28" + coder}},
        {2, true, 0,
         join({"coder 0 off", "coder 1 off", "hands-free speaker off", "hands-free inputs off"}, hands_free_set,
              {"hands-free speaker 28 30", "hands-free inputs 1 0 16 0", "afe output 11 0 9", speaker_control, volumes,
               "coder 0 on inputs 12 9 30" + coder, "coder 1 on inputs 12 9 28" + coder})},
        // Any other count sends the two coder-off commands alone.
        {3, false, 1, {"coder 0 off", "coder 1 off"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("channels " + std::to_string(r.channels) + (r.hands_free ? " hands-free" : "") +
                     " outband " + std::to_string(r.outband));
        // All the state that a row depends on is written before the call, so no row relies on the
        // one before it.
        set_path(r.hands_free);
        dsp_state.channels = r.channels;
        dtmf.outband = r.outband;
        const size_t from = voice_line_count();
        update_dsp_state();
        EXPECT_EQ(voice_lines(from), r.lines);
    }
}

// Covers what start-up leaves behind and then which setters stay silent, since a needless full
// routing would switch the coders off and on again.
TEST_F(dsp_routing_test, start_up_sets_the_handset_path_and_volumes_with_few_commands) {
    ASSERT_TRUE(initialise_inca());
    const board_voice_state& chip = board_voice();
    EXPECT_EQ(chip.handset, 1);
    EXPECT_EQ(chip.loudspeaker, 0);
    EXPECT_EQ(chip.mic_gain, 5);
    EXPECT_EQ(chip.hand_vol, 1);
    EXPECT_EQ(chip.head_vol, 1);
    EXPECT_EQ(chip.loud_vol, 1);
    EXPECT_FALSE(chip.coders[0].on);
    EXPECT_EQ(dsp_state.encoder_codec[0], 3);
    EXPECT_EQ(dsp_state.encoder_frames[1], 2);
    // Fresh GSM coders for both channels: a block of silence codes into a
    // 33-byte frame that decodes back to near silence.
    for (int channel = 0; channel < 2; channel++) {
        // Each channel needs a codec pair of its own, because a GSM coder keeps history from one
        // frame to the next.
        ASSERT_NE(gsm_encoder(channel), nullptr);
        ASSERT_NE(gsm_decoder(channel), nullptr);
        gsm_signal block[160] = {};
        // The block is reused: gsm_encode reads its 160 samples into the frame, then gsm_decode
        // writes its output over them. A return of 0 from gsm_decode means that the frame was
        // accepted.
        gsm_frame frame;
        gsm_encode(gsm_encoder(channel), block, frame);
        EXPECT_EQ(frame[0] >> 4, 0xD) << "the frame's magic";
        EXPECT_EQ(gsm_decode(gsm_decoder(channel), frame, block), 0);
    }
    // Channels are 0 and 1; an index past them yields a null pointer rather than a coder.
    EXPECT_EQ(gsm_encoder(2), nullptr);

    // A volume change re-sends only the volumes; a channel change the whole
    // routing.
    size_t from = voice_line_count();
    // The three volumes share one command, so the headset and speaker steps are sent again
    // unchanged with the new handset step.
    inca_set_hand_spkr_vol(4);
    EXPECT_EQ(voice_lines(from), std::vector<std::string>{"afe volume handset 4 headset 1 speaker 1"});
    from = voice_line_count();
    // These four calls repeat the values in force: volume step 4, handset mode, no channels, and
    // encoder 0 with codec 3, frames 2 and flag 0.
    inca_set_hand_spkr_vol(4);
    inca_set_audio_mode(audio_handset);
    inca_set_channels(0);
    inca_set_encoder0(3, 2, 0);
    EXPECT_TRUE(voice_lines(from).empty()) << "unchanged values send nothing";
    inca_set_channels(1);
    // The starting line is still valid because the calls above logged nothing. Nine is the length
    // of the one-channel routing without hands-free: two coders off, two hands-free commands off,
    // output, control, volumes, coder 0 on and coder 1 off.
    EXPECT_EQ(voice_lines(from).size(), 9u);
    EXPECT_TRUE(board_voice().coders[0].on);
}

}  // namespace
