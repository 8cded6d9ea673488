// The tone synthesizer: steps, loops, envelopes, files and the FIFO, the
// program store and the checks on program text.
#include "lid/media/synthesizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lid/core/named_files.h"
#include "support/tone_analysis.h"

namespace {

using test_support::sound_runs;
using test_support::tone_amplitude;

// The length is passed explicitly, so zero bytes inside the sample strings below survive.
str text(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// Draws from the shared synthesizer, so a second call goes on where the first stopped. The tests
// count 8 samples to the millisecond: 800 are 100 ms.
std::vector<int16_t> samples(int n) {
    std::vector<int16_t> out(static_cast<size_t>(n));
    for (int16_t& s : out) s = synth.GetNextSample();
    return out;
}

class synthesizer_test : public ::testing::Test {
protected:
    // The synthesizer, program store, named files and FIFO are globals that outlive a test.
    // Resetting on both sides shields each test from earlier ones and leaves nothing behind for
    // later ones.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        synth = Synthesizer();
        inca_clear_speaker_synth();
        LidFile::clear_all();
        fifo_file = str();
        fifo_low_threshold = fifo_high_threshold = 0;
    }
};

TEST_F(synthesizer_test, the_sine_table_holds_one_period_and_one_more_entry) {
    const short* sinus = Synthesizer::sinus();
    EXPECT_EQ(sinus[0], 0);
    // The period is 8192 steps, so the peaks lie at one quarter (2048) and three quarters (6144).
    EXPECT_EQ(sinus[2048], 31000);
    EXPECT_EQ(sinus[6144], -31000);
    EXPECT_EQ(sinus[8192], 0);
    EXPECT_EQ(sinus[1], 23);  // 31000 sin(2 pi / 8192) = 23.78, truncated
}

// The words of PLAY are duration in ms, level in percent and frequency, then optionally a second
// level and frequency. A level becomes a whole number of 256ths: 20 % is 20 * 256 / 100 = 51.2,
// cut to 51, hence 31000 * 51 / 256.
TEST_F(synthesizer_test, play_gives_its_frequencies_levels_and_duration) {
    struct row {
        std::string program;
        double f1, a1, f2, a2;  // expected amplitudes of the two tones
        int on_samples;
    };
    const row rows[] = {
        {"PLAY 100 100 1000\n", 1000, 31000, 0, 0, 800},
        {"PLAY 50 25 300\n", 300, 31000 * 64 / 256.0, 0, 0, 400},
        {"PLAY 100 50 440 20 350\n", 440, 31000 * 128 / 256.0, 350, 31000 * 51 / 256.0, 800},
        // A fifth word that is not a number: one tone.
        {"PLAY 100 50 440 x 350\n", 440, 31000 * 128 / 256.0, 350, 0, 800},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.program);
        ASSERT_EQ(load_synth_program(text(r.program)), synth_line_result::ok);
        // The 400 samples past the tone show that it stops on the exact sample.
        const std::vector<int16_t> out = samples(r.on_samples + 400);
        const std::vector<int16_t> on(out.begin(), out.begin() + r.on_samples);
        EXPECT_NEAR(tone_amplitude(on, r.f1), r.a1, r.a1 * 0.03 + 50);
        // Where no second tone is expected a2 is 0, so the 3 % share vanishes and only the fixed
        // margin of 50 is left.
        EXPECT_NEAR(tone_amplitude(on, r.f2), r.a2, r.a2 * 0.03 + 50);
        for (int i = r.on_samples; i < r.on_samples + 400; i++) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << i;
    }
}

// Two tones of amplitude 31000 at one frequency can add up to 62000, which does not fit 16 bits.
// The sum must stop at 32767 instead of wrapping to negative values.
TEST_F(synthesizer_test, two_full_tones_are_limited) {
    ASSERT_EQ(load_synth_program(text("PLAY 100 100 1000 100 1000\n")), synth_line_result::ok);
    const std::vector<int16_t> out = samples(800);
    int16_t highest = 0;
    for (int16_t s : out) highest = s > highest ? s : highest;
    EXPECT_EQ(highest, 32767);
}

// LOOP takes the number of steps to go back, the total number of passes and a level. In the second
// row LOOP 2 2 0 gives on, off, on, off; the 300 ms pause adds three silent slots, and LOOP 4 2 2
// plays these seven slots twice, making 14.
TEST_F(synthesizer_test, loops_repeat_and_nest_by_level) {
    struct row {
        std::string program;
        std::vector<bool> pattern;  // sound or silence per 100 ms
    };
    const row rows[] = {
        // Two beeps with pauses: the UI's short beep program.
        {"PLAY 100 25 300\nPLAY 100 0 0\nLOOP 2 2 0\n", {true, false, true, false}},
        // The inner loop runs its two passes again in every outer pass.
        {"PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 300 0 0\nLOOP 4 2 2\n",
         {true, false, true, false, false, false, false, true, false, true, false, false, false, false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.program);
        ASSERT_EQ(load_synth_program(text(r.program)), synth_line_result::ok);
        const std::vector<int16_t> out = samples(static_cast<int>(r.pattern.size()) * 800 + 1600);
        for (size_t k = 0; k < r.pattern.size(); k++) {
            // The quietest beep, at 20 %, has an amplitude near 6200 and an rms near 4400, so 1000
            // separates sound from silence clearly.
            const double level = test_support::rms(out.data() + k * 800, 800);
            EXPECT_EQ(level > 1000, r.pattern[k]) << "at " << k * 100 << " ms: " << level;
        }
        EXPECT_EQ(test_support::rms(out.data() + r.pattern.size() * 800, 1600), 0) << "the program ended";
    }
}

TEST_F(synthesizer_test, a_loop_with_count_zero_repeats_and_duration_zero_never_ends) {
    ASSERT_EQ(load_synth_program(text("PLAY 10 50 500\nPLAY 10 0 0\nLOOP 2 0 0\n")), synth_line_result::ok);
    // One pass is 10 ms of tone and 10 ms of silence, 160 samples. 8000 samples hold 50 passes,
    // each with one loud and one silent run: 100 runs.
    const auto runs = sound_runs(samples(8000), 80, 1000);
    EXPECT_EQ(runs.size(), 100u);
    ASSERT_EQ(load_synth_program(text("PLAY 0 50 500\n")), synth_line_result::ok);
    const std::vector<int16_t> out = samples(16000);
    // Level 50 has an amplitude of 15500 and an rms near 10960, so the tone must still be at full
    // strength after almost two seconds.
    EXPECT_GT(test_support::rms(out.data() + 15000, 1000), 10000);
}

TEST_F(synthesizer_test, ding_rises_from_where_it_was_then_decays) {
    ASSERT_EQ(load_synth_program(text("PLAY 10 0 0\nDING 500 100 1000\n")), synth_line_result::ok);
    const std::vector<int16_t> out = samples(80 + 4000);
    // The PLAY left the envelope full: the DING starts loud and decays by
    // 1023/1024 a sample.
    const double first = tone_amplitude(out.data() + 80, 400, 1000);
    // This window has the same length as the first and starts 2400 samples later, so the decay
    // within a window cancels in the ratio. The expected value is about 0.096.
    const double later = tone_amplitude(out.data() + 80 + 2400, 400, 1000);
    EXPECT_GT(first, 20000);
    EXPECT_NEAR(later / first, std::pow(1023.0 / 1024.0, 2400), 0.05);

    // A DING after a decayed DING stays near silence; a PLAY between
    // restores the full level.
    ASSERT_EQ(load_synth_program(text("DING 1500 100 1000\nDING 200 100 1000\n")), synth_line_result::ok);
    // 1500 ms are 12000 samples, over which the envelope shrinks to about 1/120000, less than one
    // unit of amplitude.
    const std::vector<int16_t> quiet = samples(12000 + 1600);
    EXPECT_LT(tone_amplitude(quiet.data() + 12000, 1600, 1000), 10);
    ASSERT_EQ(load_synth_program(text("DING 1500 100 1000\nPLAY 10 0 0\nDING 200 100 1000\n")),
              synth_line_result::ok);
    // The PLAY in between has level 0 and is silent, yet its 80 samples refill the envelope. The
    // second DING therefore starts at sample 12080.
    const std::vector<int16_t> loud = samples(12000 + 80 + 400);
    EXPECT_GT(tone_amplitude(loud.data() + 12080, 400, 1000), 20000);
}

// A missing file does not fail the load; its step is passed over during playback. The stored name
// "beep" is also found as "BEEP".
TEST_F(synthesizer_test, file_steps_play_big_endian_samples_and_skip_missing_files) {
    ASSERT_TRUE(LidFile::Store(text("beep"), text(std::string("\x01\x02\xFF\xFE\x00\x10", 6))));
    ASSERT_TRUE(LidFile::Store(text("empty"), str()));
    ASSERT_EQ(load_synth_program(text("FILE missing x\nFILE empty x\nFILE BEEP x\nPLAY 1 100 2000\n")),
              synth_line_result::ok);
    // The sample whose reading empties the file is not played.
    EXPECT_EQ(synth.GetNextSample(), 0x0102);
    EXPECT_EQ(synth.GetNextSample(), -2);
    EXPECT_NE(synth.GetNextSample(), 0x0010);
}

TEST_F(synthesizer_test, a_deleted_file_plays_on_in_its_step) {
    ASSERT_TRUE(LidFile::Store(text("tune"), text(std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8))));
    ASSERT_EQ(load_synth_program(text("FILE tune x\n")), synth_line_result::ok);
    EXPECT_EQ(synth.GetNextSample(), 1);
    // Deleting between two samples shows that the running step does not depend on the stored
    // entry.
    ASSERT_TRUE(LidFile::Delete(text("tune")));
    EXPECT_EQ(synth.GetNextSample(), 2);
    EXPECT_EQ(synth.GetNextSample(), 3);
    // The fourth sample, 4, is the one that empties the data, so it is dropped and the program
    // ends in silence.
    EXPECT_EQ(synth.GetNextSample(), 0);
}

TEST_F(synthesizer_test, fifo_plays_little_endian_samples_and_waits_on_one_byte) {
    fifo_file = text(std::string("\x02\x01\xFE\xFF\x07", 5));
    ASSERT_EQ(load_synth_program(text("FIFO\n")), synth_line_result::ok);
    EXPECT_EQ(synth.GetNextSample(), 0x0102);
    EXPECT_EQ(synth.GetNextSample(), -2);
    // Half a sample is neither played nor thrown away: the output is 0 and the step stays active,
    // so playback resumes once more bytes arrive.
    EXPECT_EQ(synth.GetNextSample(), 0);
    EXPECT_EQ(fifo_file.length(), 1) << "one byte waits";
    fifo_file += text(std::string("\x00", 1));
    // The waiting 07 and the new 00 form 0x0007. Unlike a FILE step, the FIFO does play the sample
    // that empties it.
    EXPECT_EQ(synth.GetNextSample(), 7);
}

TEST_F(synthesizer_test, the_store_keeps_at_most_1000_steps) {
    inca_clear_speaker_synth();
    for (int i = 0; i < 1005; i++) inca_add_speaker_synth_play(i, 1, 1, 0, 0);
    // The count stops at 999 because the last of the 1000 entries is not counted. Steps 999 to
    // 1004 all land in that entry, so it ends up holding 1004.
    EXPECT_EQ(synth_program_count(), 999);
    EXPECT_EQ(synth_program_store()[998].p3, 998);
    EXPECT_EQ(synth_program_store()[999].p3, 1004) << "later steps overwrite the last entry";

    std::string program;
    // 999 lines are the most that fit, since loading also needs an entry for the end step. One
    // more line refuses the whole program.
    for (int i = 0; i < 999; i++) program += "PLAY 1 10 100\n";
    EXPECT_EQ(load_synth_program(text(program)), synth_line_result::ok);
    EXPECT_EQ(synth_program_count(), 999);
    EXPECT_EQ(synth_program_store()[999].type, Synthesizer::loop) << "the end step";
    program += "PLAY 1 10 100\n";
    EXPECT_EQ(load_synth_program(text(program)), synth_line_result::out_of_range);
    EXPECT_EQ(synth.GetNextSample(), 0);
}

TEST_F(synthesizer_test, programs_out_of_range_or_with_unknown_words_play_nothing) {
    const struct {
        const char* program;
        synth_line_result result;
    } rows[] = {
        {"PLAY 100 101 440\n", synth_line_result::out_of_range},
        {"PLAY 100 -1 440\n", synth_line_result::out_of_range},
        {"PLAY 100 50 4001\n", synth_line_result::out_of_range},
        {"PLAY 100 50 -440\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440 101 300\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440 50 9000\n", synth_line_result::out_of_range},
        {"DING 86400001 50 440\n", synth_line_result::out_of_range},
        {"PLAY 99999999999 50 440\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440\nLOOP 2 1 0\n", synth_line_result::out_of_range},  // back past the start
        {"PLAY 100 50 440\nLOOP 1 -1 0\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440\nLOOP 1 2 10\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440\nLOOP 1 2 -1\n", synth_line_result::out_of_range},
        {"PLAY 100 50 440\nBEEP 1 2 3\n", synth_line_result::unknown_word},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program);
        // An endless tone is started first, so the silence checked below proves that a refused
        // program also stops what was playing. Valid lines ahead of the bad one are not played
        // either.
        ASSERT_EQ(load_synth_program(text("PLAY 0 50 440\n")), synth_line_result::ok);
        // A sine may start at 0, so a single sample would not prove that the tone is running; one
        // nonzero sample of the two is enough.
        EXPECT_NE(synth.GetNextSample() | synth.GetNextSample(), 0);
        EXPECT_EQ(load_synth_program(text(r.program)), r.result);
        const std::vector<int16_t> out = samples(1600);
        EXPECT_EQ(test_support::rms(out.data(), out.size()), 0);
    }
    // Edges that are in range.
    for (const char* program : {"PLAY 100 100 4000 100 0\n", "PLAY -5 0 0\n", "PLAY 1 1 1\nLOOP 1 2 9\n",
                                "PLAY 1 1 1\nLOOP 0 0 0\n", "\nPLAY 1 50 100\n"}) {
        // Only loading is checked here, no sample is drawn. Level 9 is accepted where 10 is
        // refused above, and a negative duration passes.
        SCOPED_TRACE(program);
        EXPECT_EQ(load_synth_program(text(program)), synth_line_result::ok);
    }
}

TEST_F(synthesizer_test, a_program_that_never_yields_a_sample_ends) {
    // Missing files in an endless loop would keep the daemon in one sample.
    ASSERT_EQ(load_synth_program(text("FILE none x\nLOOP 1 0 0\n")), synth_line_result::ok);
    // No step here produces a sample and the loop has no end, so the call itself must give up and
    // return 0. If it did not, this test would hang instead of failing.
    EXPECT_EQ(synth.GetNextSample(), 0);
    EXPECT_EQ(synth.GetNextSample(), 0);
}

TEST_F(synthesizer_test, an_empty_first_line_loads_silence) {
    ASSERT_EQ(load_synth_program(text("\nPLAY 100 50 440\n")), synth_line_result::ok);
    // One step is stored, and the PLAY on the second line is never heard: the 800 samples below
    // span the 100 ms it would have lasted.
    EXPECT_EQ(synth_program_count(), 1);
    EXPECT_EQ(test_support::rms(samples(800).data(), 800), 0);
}

}  // namespace
