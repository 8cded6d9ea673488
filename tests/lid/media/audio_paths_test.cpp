// Audio modes, volume maps, the microphone mute and the casing speaker, as
// the board's voice chip and port pins show them.
#include "audio_fixture.h"

namespace {

using audio_paths_test = audio_fixture;

// Asks the board for the amplifier itself rather than the voice chip's loudspeaker flag, so a test
// can catch the two disagreeing.
bool amplifier_on() { return board_speaker_amplifier_on(); }

// Start-up leaves the handset mode in force, and setting the mode in force sends nothing. The
// table therefore starts with the headset and returns to the handset only after audio_none, so
// that each row is a real change.
TEST_F(audio_paths_test, each_mode_switches_its_paths_microphone_and_amplifier) {
    ASSERT_TRUE(initialise_inca());
    struct row {
        int mode;
        int handset, headset, speaker, input, gain;
        bool hands_free;
    };
    // Hands-free belongs to audio_speaker alone: the two combined modes also drive the loudspeaker
    // but keep the handset's or headset's microphone input. The ringer opens the loudspeaker with
    // the microphone gain at 0.
    const row rows[] = {
        {audio_headset, 0, 1, 0, 1, 7, false},         {audio_speaker, 0, 0, 1, 2, 5, true},
        {audio_handset_speaker, 1, 0, 1, 0, 5, false}, {audio_headset_speaker, 0, 1, 1, 1, 5, false},
        {audio_ringer, 0, 0, 1, 0, 0, false},          {audio_none, 0, 0, 0, 0, 0, false},
        {audio_handset, 1, 0, 0, 0, 5, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        inca_set_audio_mode(r.mode);
        const board_voice_state& chip = board_voice();
        EXPECT_EQ(chip.handset, r.handset);
        EXPECT_EQ(chip.headset, r.headset);
        EXPECT_EQ(chip.loudspeaker, r.speaker);
        EXPECT_EQ(chip.mic_input, r.input);
        EXPECT_EQ(chip.mic_gain, r.gain);
        EXPECT_EQ(dsp_state.hands_free, r.hands_free ? 1 : 0);
        EXPECT_EQ(amplifier_on(), r.speaker == 1);
        EXPECT_EQ(global_audio_mode, r.mode);
    }
}

// Both channels start with inca_mode 2 and a port set, so the test can tell the clean-up of
// channel 0 from a clean-up of everything. The channel count must also fall from 1 to 0.
TEST_F(audio_paths_test, the_mode_in_force_sends_nothing_and_none_ends_channel_0) {
    ASSERT_TRUE(initialise_inca());
    inca_set_channels(1);
    inca_mode[0] = 2;
    inca_mode[1] = 2;
    ASSERT_TRUE(rtp_port[0].set_port(0, str(), 0));
    ASSERT_TRUE(rtp_port[1].set_port(0, str(), 0));
    const int commands = board_dsp_command_count();
    // The handset mode is already in force after start-up, so the command count must not move.
    inca_set_audio_mode(audio_handset);
    EXPECT_EQ(board_dsp_command_count(), commands);

    inca_set_audio_mode(audio_none);
    EXPECT_EQ(inca_mode[0], 0);
    EXPECT_EQ(inca_mode[1], 2);
    EXPECT_EQ(dsp_state.channels, 0);
    EXPECT_LT(rtp_port[0].descriptor(), 0);
    EXPECT_GE(rtp_port[1].descriptor(), 0) << "channel 1 keeps its sockets";
    EXPECT_FALSE(board_voice().coders[0].on);
    // The fixture's audio reset does not touch rtp_port, so the test closes the port it left open.
    rtp_port[1].close();
}

TEST_F(audio_paths_test, volumes_map_to_front_end_steps_by_mode) {
    ASSERT_TRUE(initialise_inca());
    struct row {
        int mode;
        int volume;
        int hand, head, loud;  // the steps the chip holds afterwards
    };
    // The rows build on one another: a volume changes the step of the current mode's output, and
    // the other two columns carry over from earlier rows. For handset and headset the step is 16
    // minus the volume, capped at 9: 12 gives 4, and 3 would give 13 but gives 9. A volume above
    // 16 gives step 1, as 17 and 20 show.
    const row rows[] = {
        {audio_handset, 8, 8, 1, 1},  {audio_handset, 16, 0, 1, 1},  {audio_handset, 17, 1, 1, 1},
        {audio_handset, 3, 9, 1, 1},  {audio_handset, -5, 9, 1, 1},  {audio_headset, 12, 9, 4, 1},
        {audio_headset, 0, 9, 9, 1},  {audio_speaker, 15, 9, 9, 4},  {audio_speaker, 14, 9, 9, 4},
        {audio_speaker, 13, 9, 9, 5}, {audio_speaker, 10, 9, 9, 6},  {audio_speaker, 9, 9, 9, 7},
        {audio_speaker, 6, 9, 9, 8},  {audio_speaker, 5, 9, 9, 9},   {audio_speaker, 2, 9, 9, 10},
        {audio_speaker, 1, 9, 9, 12}, {audio_ringer, 10, 9, 9, 6},   {audio_ringer, 1, 9, 9, 12},
        {audio_ringer, 16, 9, 9, 0},  {audio_ringer, 20, 9, 9, 1},
        // Handset and speaker, headset and speaker, none: no change.
        {audio_handset_speaker, 16, 9, 9, 1}, {audio_headset_speaker, 1, 9, 9, 1}, {audio_none, 1, 9, 9, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + " volume " + std::to_string(r.volume));
        inca_set_audio_mode(r.mode);
        inca_set_vol(r.volume);
        EXPECT_EQ(board_voice().hand_vol, r.hand);
        EXPECT_EQ(board_voice().head_vol, r.head);
        EXPECT_EQ(board_voice().loud_vol, r.loud);
    }
}

// The ringer's loudspeaker path stays selected throughout; the volume alone switches the
// amplifier. Volume 10 gives step 6, which brings it back without a new mode.
TEST_F(audio_paths_test, a_loudspeaker_step_of_zero_switches_the_amplifier_off) {
    ASSERT_TRUE(initialise_inca());
    inca_set_audio_mode(audio_ringer);
    EXPECT_TRUE(amplifier_on());
    inca_set_vol(16);  // step 0
    EXPECT_FALSE(amplifier_on());
    inca_set_vol(10);
    EXPECT_TRUE(amplifier_on());
}

TEST_F(audio_paths_test, only_a_gain_of_zero_mutes_the_microphone) {
    ASSERT_TRUE(initialise_inca());
    inca_set_audio_mode(audio_headset);
    // Going from 8 to 1 leaves the gain at 7 yet must still send a command, so the mute does not
    // skip unchanged values as the mode setter does.
    const int values[] = {0, 8, 1, 0, 99};
    const int gains[] = {0, 7, 7, 0, 7};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(values[i]);
        const size_t from = voice_line_count();
        inca_set_mic_vol(values[i]);
        EXPECT_EQ(board_voice().mic_gain, gains[i]);
        EXPECT_EQ(voice_lines(from).size(), 1u) << "one front-end command each time";
    }
    EXPECT_EQ(dsp_state.mic_gain, 7) << "the path keeps its own gain";
}

// The second call is dropped whole: code 5 stays instead of 7, and the total of two commands is
// one for on and one for off.
TEST_F(audio_paths_test, the_tone_generator_is_not_switched_on_twice) {
    set_dtmf_gen(true, 5);
    set_dtmf_gen(true, 7);
    EXPECT_TRUE(board_voice().tone_on);
    EXPECT_EQ(board_voice().tone_code, 5);
    set_dtmf_gen(false, 1);
    EXPECT_FALSE(board_voice().tone_on);
    EXPECT_EQ(board_dsp_command_count(), 2);
}

}  // namespace
