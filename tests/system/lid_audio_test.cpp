// The daemon's audio on the simulated board, driven by a test application
// over LPCP: the front end that SPEAKER DESTINATION chooses, tones of
// synthesizer programs heard in the speaker's WAV file, named files and the
// FIFO with its fill-level messages, and the microphone muted by MIC GAIN.
#include <sndfile.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using test_support::sound_run;
using test_support::tone_amplitude;

constexpr auto start_up = 60s;

class LidAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(application.listening());
        ASSERT_TRUE(lid.start("/bin/true", application.port));
        connection = application.accept(start_up);
        ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
        ASSERT_FALSE(connection->until(is_request("SETTINGS END"), 20s).empty()) << "no registration";
    }

    void TearDown() override { EXPECT_EQ(lid.sanitizer_reports(), ""); }

    // Sends one request and returns lid's reply.
    lpcp_message ask(const std::string& line, const std::string& headers, const std::string& body = "") {
        std::string request = line + " LPCP/1.1\r\n" + headers + "CSeq: " + std::to_string(++cseq) + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        EXPECT_TRUE(connection->send(request));
        const auto got = connection->until(is_reply);
        if (got.empty()) {
            ADD_FAILURE() << "no reply to " << line;
            return lpcp_message{};
        }
        EXPECT_EQ(got.back().header("CSeq"), std::to_string(cseq));
        return got.back();
    }

    void expect_ok(const std::string& line, const std::string& headers, const std::string& body = "") {
        EXPECT_EQ(ask(line, headers, body).start_line, "LPCP/1.1 200 Ok") << line << "\n" << headers << body;
    }

    // The voice chip's state words.
    std::map<std::string, std::string> chip() { return voice_chip_state(lid); }

    // The samples of a path's WAV file so far.
    std::vector<int16_t> wav(const std::string& path) { return board_wav(lid, path); }

    // Plays a program on the speaker for the given time; the samples the
    // speaker's file gained meanwhile, from the first one with sound on.
    std::vector<int16_t> play(const std::string& program, std::chrono::milliseconds listen) {
        const size_t before = wav("speaker").size();
        expect_ok("SPEAKER SYNTH", "", program);
        std::this_thread::sleep_for(listen);
        // A loaded machine writes the speaker's samples late: wait for the
        // listening time's worth of them (8 per millisecond).
        const size_t wanted = before + static_cast<size_t>(listen.count()) * 8;
        std::vector<int16_t> all = wav("speaker");
        for (const auto deadline = clock_type::now() + 10s; all.size() < wanted && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
            all = wav("speaker");
        }
        std::vector<int16_t> out(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
        size_t first = 0;
        while (first < out.size() && std::abs(out[first]) < 200) first++;
        return std::vector<int16_t>(out.begin() + static_cast<long>(first), out.end());
    }

    // Runs of sound and silence in 10 ms blocks; gaps of up to three blocks
    // inside a sound (frames that came late to a loaded daemon) are joined
    // into it.
    static std::vector<sound_run> runs(const std::vector<int16_t>& samples) {
        std::vector<sound_run> out;
        for (const sound_run& r : test_support::sound_runs(samples, 80, 300)) {
            if (!r.sound && r.length <= 240 && !out.empty()) {
                out.back().length += r.length;
                continue;
            }
            if (!out.empty() && out.back().sound == r.sound) out.back().length += r.length;
            else out.push_back(r);
        }
        return out;
    }

    fake_application application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
    int cseq = 100;
};

TEST_F(LidAudio, DestinationsSetTheFrontEndAndMicGainZeroMutesTheCoder) {
    struct row {
        const char* value;
        const char* handset;
        const char* headset;
        const char* speaker;
        const char* amplifier;
        const char* input;
        const char* gain;
    } rows[] = {
        {"SPEAKER", "0", "0", "1", "1", "2", "5"},        {"HEADSET", "0", "1", "0", "0", "1", "7"},
        {"HANDSET SPEAKER", "1", "0", "1", "1", "0", "5"}, {"SPEAKER HEADSET", "0", "1", "1", "1", "1", "5"},
        {"RINGER", "0", "0", "1", "1", "0", "0"},          {"NONE", "0", "0", "0", "0", "0", "0"},
        {"EXTERNAL", "0", "1", "0", "0", "1", "7"},        {"HANDSET", "1", "0", "0", "0", "0", "5"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        expect_ok("SPEAKER DESTINATION", std::string("Value: ") + r.value + "\r\n");
        auto state = chip();
        EXPECT_EQ(state["handset"], r.handset);
        EXPECT_EQ(state["headset"], r.headset);
        EXPECT_EQ(state["speaker"], r.speaker);
        EXPECT_EQ(state["amplifier"], r.amplifier);
        EXPECT_EQ(state["mic-input"], r.input);
        EXPECT_EQ(state["mic-gain"], r.gain);
    }
    EXPECT_EQ(ask("SPEAKER DESTINATION", "Value: LOUD\r\n").start_line, "LPCP/1.1 500 Bad Request");
    EXPECT_NE(lid.read("voice.log").find("afe control handset on headset off speaker off gain 5 input handset"),
              std::string::npos);

    // The handset microphone hears a tone; the coder of channel 0 runs
    // while the synthesizer feeds the channel.
    ASSERT_EQ(lid.control("mic handset tone 1000"), "ok");
    expect_ok("SPEAKER MIXER", "Value: SYNTH\r\n");
    std::this_thread::sleep_for(300ms);
    auto state = chip();
    EXPECT_EQ(state["coder0"], "on");
    EXPECT_GT(std::stoi(state["level0"]), 8000) << "the tone is coded";
    expect_ok("MIC GAIN", "Value: 0\r\n");
    std::this_thread::sleep_for(300ms);
    state = chip();
    EXPECT_EQ(state["mic-gain"], "0");
    EXPECT_EQ(state["level0"], "0") << "muted frames carry silence";
    expect_ok("MIC GAIN", "Value: 1\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(std::stoi(chip()["level0"]), 8000);
    expect_ok("SPEAKER MIXER", "Value: OFF\r\n");
    EXPECT_EQ(chip()["coder0"], "off");
}

TEST_F(LidAudio, SynthesizerProgramsSoundOnTheSpeaker) {
    expect_ok("SPEAKER DESTINATION", "Value: SPEAKER\r\n");
    expect_ok("SPEAKER VOLUME", "Value: 14\r\n");
    expect_ok("SPEAKER MIXER", "Value: SYNTH\r\n");

    // The knock: two 200 ms bursts of 300 Hz with 200 ms pauses, then the
    // program ends.
    const std::vector<int16_t> knock = play("PLAY 200 25 300\nPLAY 200 0 0\nLOOP 2 2 0\n", 1300ms);
    const std::vector<sound_run> pattern = runs(knock);
    ASSERT_GE(pattern.size(), 4u) << "heard " << knock.size() << " samples";
    const size_t expected[] = {1600, 1600, 1600};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(pattern[i].sound, i % 2 == 0) << i;
        EXPECT_NEAR(static_cast<double>(pattern[i].length), expected[i], 320) << "run " << i;
    }
    EXPECT_FALSE(pattern[3].sound);
    EXPECT_GT(pattern[3].length, 3000u) << "silence after the second burst";
    const double burst = tone_amplitude(knock.data(), 1200, 300);
    EXPECT_GT(burst, 1000);
    EXPECT_LT(tone_amplitude(knock.data(), 1200, 400), burst / 10);
    EXPECT_LT(tone_amplitude(knock.data(), 1200, 250), burst / 10);

    // A dial tone (350 and 440 Hz together, without end).
    const std::vector<int16_t> dial = play("PLAY 0 40 440 40 350\n", 900ms);
    ASSERT_GE(dial.size(), 4000u);
    const double a440 = tone_amplitude(dial.data(), 4000, 440);
    const double a350 = tone_amplitude(dial.data(), 4000, 350);
    EXPECT_GT(a440, 1000);
    EXPECT_NEAR(a350 / a440, 1.0, 0.1);
    EXPECT_LT(tone_amplitude(dial.data(), 4000, 400), a440 / 10);
    EXPECT_EQ(runs(dial).size(), 1u) << "no pause";

    // A ringback: 440 and 480 Hz for 2 s, then 4 s of silence.
    const std::vector<int16_t> ringback = play("PLAY 2000 30 440 30 480\nPLAY 4000 0 0\nLOOP 2 0 0\n", 2600ms);
    const std::vector<sound_run> rings = runs(ringback);
    ASSERT_GE(rings.size(), 2u);
    EXPECT_TRUE(rings[0].sound);
    EXPECT_NEAR(static_cast<double>(rings[0].length), 16000, 320);
    EXPECT_FALSE(rings[1].sound);
    EXPECT_GT(tone_amplitude(ringback.data(), 8000, 480), 1000);
    EXPECT_NEAR(tone_amplitude(ringback.data(), 8000, 440) / tone_amplitude(ringback.data(), 8000, 480), 1.0, 0.1);

    // A program out of range is refused and plays nothing.
    EXPECT_EQ(ask("SPEAKER SYNTH", "", "PLAY 200 250 300\n").start_line, "LPCP/1.1 500 Bad Request");
    const size_t before = wav("speaker").size();
    std::this_thread::sleep_for(300ms);
    const std::vector<int16_t> after = wav("speaker");
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(test_support::rms(after.data() + before, after.size() - before), 0);
}

TEST_F(LidAudio, NamedFilesAndTheFifo) {
    expect_ok("FILE STORE", "Name: Beep\r\n", "abc");
    expect_ok("FILE STORE", "Name: beep\r\n", "def");
    const lpcp_message got = ask("FILE GET", "Name: BEEP\r\n");
    EXPECT_EQ(got.start_line, "LPCP/1.1 200 Ok");
    EXPECT_EQ(got.header("Name"), "BEEP");
    EXPECT_EQ(got.body, "abcdef");
    expect_ok("FILE DELETE", "Name: beep\r\n");
    EXPECT_EQ(ask("FILE GET", "Name: beep\r\n").start_line, "LPCP/1.1 404 Not found");
    EXPECT_EQ(ask("FILE DELETE", "Name: beep\r\n").start_line, "LPCP/1.1 404 Not found");

    // A store over the bound is refused; what was stored stays.
    expect_ok("FILE STORE", "Name: big\r\n", std::string(2 * 1024 * 1024 - 10, 'x'));
    EXPECT_EQ(ask("FILE STORE", "Name: more\r\n", std::string(11, 'y')).start_line, "LPCP/1.1 500 Too Large");
    EXPECT_EQ(ask("FILE GET", "Name: big\r\n").body.size(), 2u * 1024 * 1024 - 10);
    expect_ok("FILE DELETE", "Name: big\r\n");

    // The FIFO: a fill past the high mark is reported at once; playing it
    // reports the level when it falls below the low mark.
    std::string samples;
    for (int i = 0; i < 2000; i++) {
        const int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 8000.0));
        samples += static_cast<char>(s & 0xFF);
        samples += static_cast<char>((s >> 8) & 0xFF);
    }
    EXPECT_TRUE(connection->send("FILE FIFO LPCP/1.1\r\nReset: true\r\nL-Size: 1600\r\nH-Size: 3200\r\nCSeq: 7\r\n"
                                 "Content-Length: 4000\r\n\r\n" + samples));
    const auto reply = connection->next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->start_line, "LPCP/1.1 200 Ok");
    const auto high = connection->next(10s);
    ASSERT_TRUE(high);
    EXPECT_EQ(high->start_line, "FILE FIFO LPCP/1.1");
    EXPECT_EQ(high->header("Size"), "4000");

    expect_ok("SPEAKER DESTINATION", "Value: SPEAKER\r\n");
    expect_ok("SPEAKER MIXER", "Value: SYNTH\r\n");
    const size_t before = wav("speaker").size();
    expect_ok("SPEAKER SYNTH", "", "FIFO\n");
    const auto low = connection->until(is_request("FILE FIFO"), 10s);
    ASSERT_FALSE(low.empty());
    EXPECT_EQ(low.back().header("Size"), "1598");
    std::this_thread::sleep_for(500ms);
    const std::vector<int16_t> heard = wav("speaker");
    ASSERT_GT(heard.size(), before + 2000);
    EXPECT_GT(tone_amplitude(heard.data() + before, heard.size() - before, 500), 500) << "the FIFO's tone";
}

}  // namespace
