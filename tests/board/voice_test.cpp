// The board's voice chip: commands into state, coded frames from the
// microphone sources, decoding into the paths' WAV files, G.711 both ways
// and the frames of the coders that only pass through.
#include <fcntl.h>
#include <sndfile.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/board_g711.h"
#include "board/board_requests.h"
#include "board/board_voice.h"
#include "support/tone_analysis.h"

namespace {

using test_support::tone_amplitude;

// Drives the voice chip through its devices: commands go to one descriptor, coded frames are read
// from and written to one descriptor per channel, and a port pin switches the loudspeaker's
// amplifier. Time moves when a test calls board_voice_run, in ticks of 10 ms, so a test first sets
// up paths, coders and queued frames and then runs the clock. Results are read back as frames, as
// WAV files in the state directory, as log lines or as control replies. Sound is judged by the
// amplitude at given frequencies, since coding changes the exact samples.
class voice_test : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        command_fd = board_open("/dev/oakcmd", O_RDWR);
        voice_fd[0] = board_open("/dev/oakvoice0", O_RDWR);
        voice_fd[1] = board_open("/dev/oakvoice1", O_RDWR);
        port_fd = board_open("/dev/inca-port", O_RDONLY);
    }

    // One DSP command: the number and its data words.
    void command(int number, std::initializer_list<unsigned> data) {
        // The second word holds the command number in its high byte and the count of data words in
        // its low byte: number 0x02 with two words gives 0x0202. The count is taken here, before
        // any padding.
        std::vector<unsigned short> words = {0x0600, static_cast<unsigned short>(number << 8 | data.size())};
        for (unsigned w : data) words.push_back(static_cast<unsigned short>(w));
        // The words travel in pairs, so an odd total gets a zero at the end. A command with one
        // data word has three words and is sent as four.
        if (words.size() % 2) words.push_back(0);
        std::vector<uint32_t> packed(words.size() / 2);
        // The earlier word of each pair goes into the upper half: 0x0600 and 0x0202 become
        // 0x06000202.
        for (size_t i = 0; i < words.size(); i++) packed[i / 2] |= i % 2 ? words[i] : uint32_t(words[i]) << 16;
        // The length is in bytes and includes the padding word.
        dsp_command_record record {packed.data(), 0, static_cast<unsigned long>(words.size() * 2)};
        ASSERT_EQ(board_ioctl(command_fd, dsp_request_command, &record), 0);
    }

    // The handset path on with gain g, microphone input 0, volumes 0.
    void handset_path(int gain) {
        // The gain sits above the lowest four bits, which select the microphone input: gain 5 with
        // input 0 is 0x50.
        command(0x01, {0x0380 | 0x30, static_cast<unsigned>(gain << 4)});
        command(0x02, {0, 0});
    }

    void coder(int channel, unsigned inputs, int frames, int codec) {
        // The frame length, in units of 10 ms, goes into bits 4 and up, and the codec number below
        // it. Two units of codec 3 give 0xA023.
        command(0x40 + channel, {0xA000u | unsigned(frames << 4 | codec), inputs});
    }

    // Frames waiting on a voice channel.
    std::vector<std::string> frames(int channel) {
        // Reading takes the frames off the queue until the request fails. Tests therefore also
        // call this just to empty a channel before they measure.
        std::vector<std::string> out;
        for (;;) {
            // The longest frame asked for in these tests has 12 + 240 = 252 bytes and fits.
            unsigned char buffer[256];
            voice_frame_record record {buffer, buffer, 0, 256, 1};
            if (board_ioctl(voice_fd[channel], voice_request_read, &record) != 0) break;
            out.emplace_back(reinterpret_cast<char*>(buffer), record.length);
        }
        return out;
    }

    void decode_frame(int channel, const std::string& frame) {
        // The record's pointers are not const because the same type serves for reading, hence the
        // casts.
        voice_frame_record record {const_cast<char*>(frame.data()), const_cast<char*>(frame.data()),
                                   static_cast<unsigned long>(frame.size()), 0, 0};
        ASSERT_EQ(board_ioctl(voice_fd[channel], voice_request_write, &record), 0);
    }

    std::vector<int16_t> wav(const std::string& name) {
        SF_INFO info {};
        SNDFILE* f = sf_open(path(name).c_str(), SFM_READ, &info);
        // A file that cannot be opened gives an empty vector, which a test uses to show that a
        // path was never written.
        if (!f) return {};
        EXPECT_EQ(info.samplerate, 8000);
        EXPECT_EQ(info.channels, 1);
        std::vector<int16_t> out(static_cast<size_t>(info.frames));
        sf_readf_short(f, out.data(), info.frames);
        sf_close(f);
        return out;
    }

    int command_fd = -1;
    int voice_fd[2] = {-1, -1};
    int port_fd = -1;
};

// Joins the frames' samples in order, without the 12 header bytes of each, so that a tone can be
// measured across frame borders. It suits mu-law frames without padding, where every byte after
// the header is a sample.
std::vector<int16_t> ulaw_payload(const std::vector<std::string>& frames) {
    std::vector<int16_t> out;
    for (const std::string& f : frames)
        for (size_t i = 12; i < f.size(); i++) out.push_back(board_detail::ulaw_decode(static_cast<uint8_t>(f[i])));
    return out;
}

TEST_F(voice_test, g711_codes_both_ways_within_a_step) {
    // Steps of 7 reach nearly the whole 16-bit range in a short time. G.711 steps grow with the
    // level, so the tolerance does too: 16 near zero, 1016 at 16000.
    for (int s = -32768; s <= 32767; s += 7) {
        const int16_t v = static_cast<int16_t>(s);
        const int u = board_detail::ulaw_decode(board_detail::ulaw_encode(v));
        const int a = board_detail::alaw_decode(board_detail::alaw_encode(v));
        const int tolerance = (s < 0 ? -s : s) / 16 + 16;
        ASSERT_NEAR(u, s, tolerance) << s;
        ASSERT_NEAR(a, s, tolerance) << s;
    }
    // Fixed points of the two codes. A-law has no code for exact zero, so silence comes back as 8.
    EXPECT_EQ(board_detail::ulaw_encode(0), 0xFF);
    EXPECT_EQ(board_detail::ulaw_decode(0x80), 32124);
    EXPECT_EQ(board_detail::alaw_encode(0), 0xD5);
    EXPECT_EQ(board_detail::alaw_decode(0xD5), 8);
}

TEST_F(voice_test, a_coder_codes_the_microphone_tone_every_frame_period) {
    ASSERT_EQ(board_control_command("mic handset tone 1000"), "ok\n");
    handset_path(5);
    coder(0, 1 << 10, 2, 3);  // microphone alone, 20 ms mu-law
    // 20 ticks are 200 ms, which makes ten frames of 20 ms.
    board_voice_run(20);
    const std::vector<std::string> got = frames(0);
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); i++) {
        const std::string& f = got[i];
        // 20 ms at 8 kHz are 160 samples of one byte each, after 12 header bytes.
        ASSERT_EQ(f.size(), 172u);
        EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x84);
        EXPECT_EQ(f[1], 0);
        // The length field counts 16-bit words after the first four bytes, so the other 8 header
        // bytes are included.
        EXPECT_EQ(static_cast<unsigned char>(f[3]), 84);  // (160 + 8) / 2
        // Byte 9 carries the codec number that was given to the coder.
        EXPECT_EQ(f[9], 3);
        // The timestamp has its highest byte first and counts samples from 0, so the third frame
        // carries 320. The casts to uint8_t keep a negative char from filling the higher bits.
        const uint32_t ts = uint32_t(uint8_t(f[4])) << 24 | uint32_t(uint8_t(f[5])) << 16 |
                            uint32_t(uint8_t(f[6])) << 8 | uint8_t(f[7]);
        EXPECT_EQ(ts, 160 * i);
    }
    const std::vector<int16_t> samples = ulaw_payload(got);
    // The second check, at a frequency that was not asked for, shows that the energy really lies
    // at 1000 Hz.
    EXPECT_NEAR(tone_amplitude(samples, 1000), 16384, 800);
    EXPECT_LT(tone_amplitude(samples, 440), 200);

    // Gain 0 mutes: the frames carry silence.
    handset_path(0);
    // Drops whatever was coded before the gain changed, so only muted frames are measured: 10
    // ticks give 5 frames, or 800 samples.
    frames(0);
    board_voice_run(10);
    const std::vector<int16_t> muted = ulaw_payload(frames(0));
    ASSERT_EQ(muted.size(), 800u);
    EXPECT_EQ(test_support::rms(muted.data(), muted.size()), 0);

    // Microphone input 1 is the headset's, which has no source.
    command(0x01, {0x0380 | 0x0C, 5 << 4 | 1});
    frames(0);
    board_voice_run(10);
    const std::vector<int16_t> headset = ulaw_payload(frames(0));
    EXPECT_EQ(test_support::rms(headset.data(), headset.size()), 0);
}

TEST_F(voice_test, decoded_voice_and_the_tone_generator_reach_the_paths_that_are_on) {
    handset_path(5);
    coder(0, 1 << 10, 2, 3);
    // The value 28 in the bits from 10 up selects decoded voice 0, and the 9 in the lowest bits
    // adds the tone generator, which is still silent here.
    command(0x00, {0x8001, 28u << 10 | 9});  // decoded voice 0 and the tone generator
    // Half a second of 440 Hz, mu-law, in 20 ms frames.
    for (int k = 0; k < 25; k++) {
        // A header for 160 bytes of codec 3: the length is (160 + 8) / 2 = 84. The timestamp is 0
        // in all 25 frames, yet they play one after another in the order written.
        std::string f = {char(0x84), 0, 0, char(84), 0, 0, 0, 0, 0, 3, 0, 0};
        for (int i = 0; i < 160; i++) {
            // Time runs on across frames, so the tone has no jump where one frame meets the next.
            const double t = (k * 160 + i) / 8000.0;
            f += static_cast<char>(board_detail::ulaw_encode(static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * t))));
        }
        decode_frame(0, f);
    }
    // 50 ticks are 4000 samples, exactly the 25 queued frames, so nothing of the 440 Hz tone is
    // left for the second half of the test.
    board_voice_run(50);
    std::vector<int16_t> handset = wav("handset.wav");
    ASSERT_EQ(handset.size(), 4000u);
    EXPECT_NEAR(tone_amplitude(handset, 440), 10000, 400);
    EXPECT_TRUE(wav("speaker.wav").empty()) << "the speaker is off";
    EXPECT_EQ(board_voice_samples_written(2), 0);

    // The loudspeaker too, with its amplifier on (pin driven low) and step
    // 3 (6 dB down); the tone generator plays "5" (770 and 1336 Hz).
    command(0x01, {0x0380 | 0x30 | 0x03, 5 << 4});
    // The high byte is the loudspeaker's volume step. 6 dB down is a factor of 10^(-6/20) = 0.501,
    // which gives the 8000 * 0.501 = 4008 expected below.
    command(0x02, {0x0300, 0});
    port_record dir {2, 12, 1}, low {2, 12, 0};
    // The pin is made an output first, then driven low.
    ASSERT_EQ(board_ioctl(port_fd, port_request_direction, &dir), 0);
    ASSERT_EQ(board_ioctl(port_fd, port_request_write, &low), 0);
    command(0x63, {0xC005, 0});
    board_voice_run(50);
    const std::vector<int16_t> speaker = wav("speaker.wav");
    ASSERT_EQ(speaker.size(), 4000u);
    EXPECT_NEAR(tone_amplitude(speaker, 770), 8000 * 0.501, 300);
    EXPECT_NEAR(tone_amplitude(speaker, 1336), 8000 * 0.501, 300);
    EXPECT_LT(tone_amplitude(speaker, 440), 300) << "the decoded voice was played out";
    // The second run adds to the same file, 4000 samples after the first 4000.
    EXPECT_EQ(wav("handset.wav").size(), 8000u);
}

// What waited to be played when the last coder went off (a tone the
// daemon answered late), and frames written while none is on, are not
// played when a coder goes on again.
TEST_F(voice_test, voice_queued_when_the_clock_stops_is_not_played_at_the_next_start) {
    handset_path(5);
    command(0x00, {0x8001, 28u << 10});  // decoded voice 0 alone
    const auto tone_frame = [](int k) {
        std::string f = {char(0x84), 0, 0, char(84), 0, 0, 0, 0, 0, 3, 0, 0};
        for (int i = 0; i < 160; i++) {
            const double t = (k * 160 + i) / 8000.0;
            f += static_cast<char>(board_detail::ulaw_encode(static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * t))));
        }
        return f;
    };
    coder(0, 1 << 10, 2, 3);
    // 25 frames are queued, but the 10 ticks below play only 5 of them, 800 samples. 20 frames
    // still wait when the coder goes off.
    for (int k = 0; k < 25; k++) decode_frame(0, tone_frame(k));
    board_voice_run(10);  // 0.1 s of the half second played
    ASSERT_EQ(wav("handset.wav").size(), 800u);
    EXPECT_NEAR(tone_amplitude(wav("handset.wav"), 440), 10000, 400);
    // The same word as for switching on, except that bit 0x8000 is clear: 0x2023 instead of
    // 0xA023.
    command(0x40, {0x2000u | 2 << 4 | 3, 1 << 10});  // coder 0 off
    // The other case: a frame that arrives while no coder runs.
    decode_frame(0, tone_frame(25));
    coder(0, 1 << 10, 2, 3);
    board_voice_run(50);
    const std::vector<int16_t> handset = wav("handset.wav");
    // 800 + 4000 samples: the same file grows, and the stop itself adds no samples.
    ASSERT_EQ(handset.size(), 4800u);
    // Only what was written after the restart is measured, as the first 800 samples rightly hold
    // the tone.
    const std::vector<int16_t> after(handset.begin() + 800, handset.end());
    EXPECT_LT(tone_amplitude(after, 440), 100) << "the tone queued before the stop was played after it";
}

TEST_F(voice_test, coders_that_cannot_run_here_give_frames_of_their_size) {
    // The payload is the bytes in a frame, and the period is its length in 10 ms ticks. For codec
    // 4, two units give 20 bytes every 2 ticks.
    struct row {
        int codec;
        int frames;
        size_t payload;
        int period_ticks;
    } rows[] = {{4, 2, 20, 2}, {6, 3, 20, 3}, {7, 3, 24, 3}, {12, 2, 160, 2}, {2, 3, 240, 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.codec);
        coder(1, 1 << 10, r.frames, r.codec);
        frames(1);
        // Four periods must give exactly four frames, whatever the codec.
        board_voice_run(r.period_ticks * 4);
        const std::vector<std::string> got = frames(1);
        ASSERT_EQ(got.size(), 4u);
        const size_t padding = (4 - r.payload % 4) % 4;
        EXPECT_EQ(got[0].size(), 12 + r.payload + padding);
        EXPECT_EQ(got[0][9], r.codec);
        // Works the payload size back out of the header: twice the word count, less 8 header bytes
        // and the padding count in the top three bits of byte 2. For codec 4 that is 2 * 14 - 8 -
        // 0 = 20.
        EXPECT_EQ(2 * static_cast<unsigned char>(got[0][3]) - 8 - (static_cast<unsigned char>(got[0][2]) >> 5),
                  static_cast<int>(r.payload));
    }
    // A G.729 frame written for decoding comes back out of the coder.
    coder(1, 1 << 10, 2, 4);
    frames(1);
    // The length is (20 + 8) / 2 = 14, for codec 4 on channel 1.
    std::string f = {char(0x84), 1, 0, char(14), 0, 0, 0, 0, 0, 4, 0, 0};
    f += "0123456789abcdefghij";
    decode_frame(1, f);
    // Two ticks are one frame period, so one frame comes out. It holds the written bytes although
    // the coder's input is the microphone.
    board_voice_run(2);
    const std::vector<std::string> got = frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(12), "0123456789abcdefghij");
}

TEST_F(voice_test, commands_are_logged_and_the_state_is_shown) {
    // 0x39E, the value below the top bits, holds two five-bit numbers: 28 * 32 + 30 = 926. These
    // are the 28 and 30 in the log.
    command(0x66, {0x839E, 0});
    command(0x41, {0x0020});  // one data word: too short
    command(0x65, {0x0380, 0});
    const std::vector<std::string> lines = log_lines("voice.log");
    // The whole log is compared, so the order counts and an extra line fails the test. The second
    // entry reports 1 word, as the padding is not counted.
    const std::vector<std::string> expected = {"hands-free speaker 28 30",
                                               "command 0x41 with 1 words is too short, ignored",
                                               "command 0x65, 2 words, not known"};
    EXPECT_EQ(lines, expected);
    const str state = board_control_command("voice");
    // coder1 is still off, so the command that was too short changed nothing.
    EXPECT_NE(std::string(state.data(), state.length()).find("coder0=off coder1=off"), std::string::npos);
    EXPECT_EQ(std::string(state.data() + state.length() - 3, 3), "ok\n");

    // Each line has one wrong part: source, frequency, kind, file or an extra word. At 8 kHz
    // sampling a tone of 5000 Hz lies above half the rate.
    for (const char* bad : {"mic mouth tone 100", "mic handset tone 0", "mic handset tone 5000", "mic handset hum",
                            "mic handset file /nonexistent/x.wav", "voice now"}) {
        const str reply = board_control_command(bad);
        EXPECT_EQ(std::string(reply.data(), 6), "error ") << bad;
    }
    EXPECT_EQ(board_control_command("mic speaker off"), "ok\n");
}

// "frames" lists the timestamps of the last 64 frames written for decoding
// on a channel, oldest first, whether or not a coder runs; each as the
// frame carried it (32 bits, past the wrap).
TEST_F(voice_test, the_frames_written_for_decoding_are_listed_by_their_timestamps) {
    std::string expected;
    for (unsigned k = 0; k < 70; k++) {
        // Starts 4096 below the wrap. Frame 25 carries 0xFFFFFFA0, and frame 26 has passed zero
        // and carries 64.
        const uint32_t ts = 0xFFFFF000u + 160 * k;
        std::string f = {char(0x84), 1, 0, char(84), char(ts >> 24), char(ts >> 16), char(ts >> 8), char(ts), 0, 3, 0, 0};
        f += std::string(160, char(0xFF));
        decode_frame(1, f);
        // Of the 70 frames, 0 to 5 have dropped out of the list and 6 to 69 are the 64 that
        // remain.
        if (k >= 6) expected += (expected.empty() ? "" : " ") + std::to_string(ts);
    }
    EXPECT_EQ(board_control_command("frames 1"), str((expected + "\nok\n").c_str()));
    // A channel without frames answers with an empty line before the ok, not with an error.
    EXPECT_EQ(board_control_command("frames 0"), "\nok\n");
    for (const char* bad : {"frames", "frames 2", "frames 1 0", "frames x"})
        EXPECT_EQ(board_control_command(bad), "error usage: frames 0|1\n") << bad;
}

TEST_F(voice_test, a_microphone_file_is_read_at_any_rate_and_looped) {
    // A second of 500 Hz at 16 kHz in stereo.
    SF_INFO info {};
    info.samplerate = 16000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> data(32000);
    // Left and right are equal, so the expected level is the same whether the channels are
    // averaged or one is taken.
    for (int i = 0; i < 16000; i++) data[2 * i] = data[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 500 * i / 16000.0));
    // The count is in frames of two samples, so 16000 covers all 32000 values.
    sf_writef_short(f, data.data(), 16000);
    sf_close(f);
    // The name is relative and is found in the state directory, where the file was just written.
    ASSERT_EQ(board_control_command("mic handset file in.wav"), "ok\n");
    handset_path(5);
    coder(0, 1 << 10, 2, 3);
    board_voice_run(120);  // 1.2 s: the file plays, then starts again
    const std::vector<int16_t> samples = ulaw_payload(frames(0));
    ASSERT_EQ(samples.size(), 9600u);
    // The first 8000 samples are the file's one second at 8 kHz. The other 1600 come from its
    // second pass, so the last check fails if the file is not started again.
    EXPECT_NEAR(tone_amplitude(samples.data(), 8000, 500), 12000, 700);
    EXPECT_NEAR(tone_amplitude(samples.data() + 8000, 1600, 500), 12000, 700);
}

}  // namespace
