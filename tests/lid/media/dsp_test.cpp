// DSP start-up and commands, keys for DTMF, and frames of the voice devices.
#include "lid/media/dsp.h"

#include "lid/media/dtmf.h"
#include "lid/media/rtp_send.h"
#include "media_fixture.h"

namespace {

using dsp_test = media_fixture;

// Drives the DSP code against a simulated board and compares what the board recorded with the
// expected counts, bytes and states. Loads and commands leave their trace on the board, so those
// tests act first and read the record afterwards. The key test works on the shared dtmf state,
// which it resets before and after, because each step builds on the state left by the one before.
// The voice test feeds one frame into an opened device and looks at what remains.
TEST_F(dsp_test, firmware_download_is_asked_up_to_three_times) {
    struct load_case {
        int failures;
        bool loaded;
        int requests;
    };
    for (const load_case& c : {load_case{0, true, 1}, load_case{2, true, 3}, load_case{3, false, 3},
                               load_case{5, false, 3}}) {
        SCOPED_TRACE(c.failures);
        // The board's count runs on through the cases, so each case compares only its own
        // increase.
        const int before = board_dsp_load_count();
        board_fail_dsp_loads(c.failures);
        EXPECT_EQ(initialise_inca(), c.loaded);
        EXPECT_EQ(board_dsp_load_count() - before, c.requests);
    }
    // The case of 5 failures asks for only three loads, so the setting is taken back here.
    board_fail_dsp_loads(0);
    EXPECT_TRUE(board_dsp_firmware_loaded());
    EXPECT_NE(std::string(read_file("calls.log")).find("DSP firmware loaded, 159588 bytes"), std::string::npos);
}

TEST_F(dsp_test, commands_are_packed_two_words_to_a_word) {
    // Tone generator on with code 9: 0x0600, 0x6302, 0xC009, 0x0000.
    const unsigned short tone[] = {0x0600, 0x6302, 0xC009, 0x0000};
    ASSERT_EQ(send_cmd(tone), 0);
    // Routing with four data words: six words, three packed.
    const unsigned short routing[] = {0x0600, 0x6704, 0x9910, 0x0020, 0x0380, 0x0000};
    ASSERT_EQ(send_cmd(routing), 0);
    ASSERT_EQ(board_dsp_command_count(), 2);
    const str first = board_dsp_command(0);
    const str second = board_dsp_command(1);
    // Each word travels high byte first: 0x0600, 0x6302 become 06 00 63 02. The explicit length
    // keeps the zero bytes in the comparison.
    EXPECT_EQ(std::string(first.data(), 8), std::string("\x06\x00\x63\x02\xC0\x09\x00\x00", 8));
    EXPECT_EQ(std::string(second.data(), 12), std::string("\x06\x00\x67\x04\x99\x10\x00\x20\x03\x80\x00\x00", 12));
    // More words than the packing buffer holds is refused before any request.
    const unsigned short huge[] = {0x0600, 0xD0FF};
    // The low byte of the second word counts the data words, so 0xFF announces 255 of them, 257
    // words in all.
    EXPECT_EQ(send_cmd(huge), -1);
    EXPECT_EQ(board_dsp_command_count(), 2);
}

TEST_F(dsp_test, dtmf_keys_start_and_end_events_and_the_reset_clears_all) {
    dtmf = dtmf_state{};
    inca_set_inband_dtmf(true);
    inca_ob_dtmf(true, '5');
    EXPECT_EQ(dtmf.event_active, 1);
    EXPECT_EQ(dtmf.end_pending, 0);
    EXPECT_EQ(dtmf.event_key, '5');
    inca_ob_dtmf(false, static_cast<char>('5' | 0x80));
    EXPECT_EQ(dtmf.end_pending, 1);
    inca_ob_dtmf(true, 'g');  // CANCEL is no DTMF key
    EXPECT_EQ(dtmf.event_key, static_cast<char>('5' | 0x80));
    inca_ob_dtmf(false, '!');
    EXPECT_EQ(dtmf.inband + dtmf.outband + dtmf.event_active + dtmf.end_pending, 0);
    EXPECT_EQ(dtmf.event_key, '1');
    inca_ob_dtmf(true, '7');  // both switches off: nothing starts
    EXPECT_EQ(dtmf.event_active, 0);
    EXPECT_EQ(dtmf_event_code('#'), 11);
    EXPECT_EQ(dtmf_event_code('*'), 10);
    EXPECT_EQ(dtmf_event_code('0'), 0);
    EXPECT_EQ(dtmf_event_code('9'), 9);
    dtmf = dtmf_state{};
}

TEST_F(dsp_test, a_waiting_voice_frame_is_read_and_dropped) {
    const int voice = board_open("/dev/oakvoice0", O_RDWR);
    EXPECT_EQ(inca_on_dsp_available(0, voice), 0);
    ASSERT_TRUE(board_voice_frame(0, str(std::string(40, 'x').c_str(), 40)));
    ASSERT_TRUE(wait_readable(voice));
    EXPECT_EQ(inca_on_dsp_available(0, voice), 40);
    // A poll without waiting finds nothing, so the read took the whole frame off the device.
    pollfd p {voice, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
