// SPEAKER, MIC and FILE as the application sees them: the replies, the
// audio mode chosen, named files and the FIFO with its fill-level messages
// and bounds.
#include <string>

#include "foundation/clock.h"
#include "foundation/timeout.h"
#include "lid/core/named_files.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "lid/media/synthesizer.h"
#include "lpcp_peer.h"
#include "support/timers.h"

namespace lpcp_test {
namespace {

// Drives the audio side of LPCP the way a peer does: a test sends request text through ask(),
// compares the full reply byte for byte, then looks at the global audio state the command should
// have changed. request() and reply() build both sides with the same CSeq, so a reply can be
// written down in advance. The state lives in globals shared by the tests, so reset() runs before
// and after each one. Tests that involve time or sound step the timers or draw synthesizer samples
// by hand, and messages sent by the program itself appear in the same output as the replies.
class AudioCommands : public LpcpPeer {
protected:
    void SetUp() override {
        LpcpPeer::SetUp();
        reset();
    }
    // The reverse order of SetUp: the audio state and timers are put back while the peer still
    // exists.
    void TearDown() override {
        reset();
        LpcpPeer::TearDown();
    }
    // Puts back each global these tests change. State added to the audio commands needs a line
    // here too, or one test's leftovers decide the next one's result.
    static void reset() {
        dsp_state = dsp_audio_state{};
        global_audio_mode = audio_handset;
        inca_mode[0] = inca_mode[1] = 0;
        dtmf = dtmf_state{};
        dtmf_payload[0] = dtmf_payload[1] = 101;
        LidFile::clear_all();
        fifo_file = str();
        fifo_low_threshold = fifo_high_threshold = 0;
        synth = Synthesizer();
        // A timer left armed would fire in a later test, as the delayed switch of SYNTH-RTP writes
        // inca_mode 100 ms after its request.
        timeout::disarm_all();
    }

    // Sends one request and returns the whole output.
    std::string ask(const std::string& request) {
        receive(request);
        // Reading also takes the output away, so the next call sees only what was sent since. The
        // FIFO test relies on this to show that a level message comes once.
        return output();
    }

    // The headers must each end in CRLF already, since CSeq is appended directly behind them. An
    // empty body sends no Content-Length at all, which is how FILE GET and FILE DELETE are sent.
    static std::string request(const std::string& line, const std::string& headers, const std::string& body = "") {
        std::string out = line + " LPCP/1.1\r\n" + headers + "CSeq: 9\r\n";
        if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }

    // Fits only replies without a body or further headers; a FILE GET that succeeds has to be
    // spelled out in its test.
    static std::string reply(const std::string& status) { return "LPCP/1.1 " + status + "\r\nCSeq: 9\r\n\r\n"; }
};

TEST_F(AudioCommands, DestinationAndSourceChooseTheAudioMode) {
    // Words are matched without regard to case and in either order. Where two words have no
    // combined mode one wins: HANDSET HEADSET gives the handset. An unknown SPEAKER word is a 500,
    // while MIC SOURCE answers SPEAKER with a 404.
    struct row {
        std::string command;
        std::string value;
        std::string status;
        int mode;  // -1: unchanged
    } rows[] = {
        {"SPEAKER DESTINATION", "HANDSET SPEAKER", "200 Ok", audio_handset_speaker},
        {"SPEAKER DESTINATION", "SPEAKER HANDSET", "200 Ok", audio_handset_speaker},
        {"SPEAKER DESTINATION", "speaker headset", "200 Ok", audio_headset_speaker},
        {"SPEAKER DESTINATION", "SPEAKER", "200 Ok", audio_speaker},
        {"SPEAKER DESTINATION", "RINGER", "200 Ok", audio_ringer},
        {"SPEAKER DESTINATION", "EXTERNAL", "200 Ok", audio_headset},
        {"SPEAKER DESTINATION", "handset", "200 Ok", audio_handset},
        {"SPEAKER DESTINATION", "HEADSET", "200 Ok", audio_headset},
        {"SPEAKER DESTINATION", "NON", "200 Ok", audio_none},
        {"SPEAKER DESTINATION", "NONE", "200 Ok", audio_none},
        {"SPEAKER DESTINATION", "HANDSET HEADSET", "200 Ok", audio_handset},
        {"SPEAKER DESTINATION", "LOUD", "500 Bad Request", -1},
        {"SPEAKER DESTINATION", "", "500 Bad Request", -1},
        {"MIC SOURCE", "HEADSET", "200 Ok", audio_headset},
        {"MIC SOURCE", "none", "200 Ok", audio_none},
        {"MIC SOURCE", "HANDSET", "200 Ok", audio_handset},
        {"MIC SOURCE", "SPEAKER", "404 Not Found", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command + " " + r.value);
        // A marker value set anew for each row. A refused command must leave 99 standing, and an
        // accepted one cannot pass on the mode left by the row before, which matters as
        // neighbouring rows expect the same mode.
        global_audio_mode = 99;
        EXPECT_EQ(ask(request(r.command, "Value: " + r.value + "\r\n")), reply(r.status));
        EXPECT_EQ(global_audio_mode, r.mode < 0 ? 99 : r.mode);
    }
}

TEST_F(AudioCommands, VolumeGainDtmfAndOtherWords) {
    global_audio_mode = audio_speaker;
    EXPECT_EQ(ask(request("SPEAKER VOLUME", "Value: 15\r\n")), reply("200 Ok"));
    // The header's number is not stored as it stands: 15 arrives as 4, in the loudspeaker's volume
    // because the mode is audio_speaker.
    EXPECT_EQ(dsp_state.loud_vol, 4);
    dsp_state.mic_gain = 5;
    EXPECT_EQ(ask(request("MIC GAIN", "Value: 0\r\n")), reply("200 Ok"));
    EXPECT_EQ(dsp_state.mic_gain, 5) << "the path keeps its gain while muted";

    EXPECT_EQ(ask(request("SPEAKER DTMF", "Channel: RTP1\r\nPayload: 96\r\nIn-Band: on\r\nOut-Of-Band: OFF\r\n")),
              reply("200 Ok"));
    EXPECT_EQ(dtmf_payload[1], 96);
    EXPECT_EQ(dtmf.inband, 1);
    EXPECT_EQ(dtmf.outband, 0);
    // A channel without a payload slot is still answered with 200 Ok, but neither entry may
    // change: 101 and 96 stay as they were.
    EXPECT_EQ(ask(request("SPEAKER DTMF", "Channel: RTP5\r\nPayload: 97\r\n")), reply("200 Ok"));
    EXPECT_EQ(dtmf_payload[0], 101);
    EXPECT_EQ(dtmf_payload[1], 96);
    EXPECT_EQ(ask(request("SPEAKER DTMF", "Value: off\r\n")), reply("200 Ok"));
    EXPECT_EQ(dtmf.inband + dtmf.outband, 0);

    EXPECT_EQ(ask(request("SPEAKER BASS", "Value: 1\r\n")), reply("500 Bad Request"));
    EXPECT_EQ(ask(request("MIC BOOST", "Value: 1\r\n")), reply("500 Bad Request"));
}

TEST_F(AudioCommands, MixerSetsChannelZerosFeedAndTheKnockTimer) {
    // With the clock stopped, time moves only by advance_timers, so the 99 ms and 100 ms checks
    // below are exact. clock_run at the end lets it go again.
    clock_stop(1700000000, 0);
    // The order of the rows matters: the refused LOUD expects 1 and 1 because RTP-SYNTH before it
    // left those values.
    struct row {
        std::string value;
        std::string status;
        int channels;
        int mode;
    } rows[] = {
        {"RTP", "200 Ok", 1, 2},       {"OFF", "200 Ok", 0, 0},      {"SYNTH", "200 Ok", 1, 1},
        {"RTP-SYNTH", "200 Ok", 1, 1}, {"LOUD", "500 Bad Request", 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(ask(request("SPEAKER MIXER", "Value: " + r.value + "\r\n")), reply(r.status));
        EXPECT_EQ(dsp_state.channels, r.channels);
        EXPECT_EQ(inca_mode[0], r.mode);
    }
    // SYNTH-RTP: the synthesizer for 100 ms, then RTP, even after an OFF.
    EXPECT_EQ(ask(request("SPEAKER MIXER", "Value: SYNTH-RTP\r\n")), reply("200 Ok"));
    EXPECT_EQ(inca_mode[0], 1);
    EXPECT_EQ(ask(request("SPEAKER MIXER", "Value: OFF\r\n")), reply("200 Ok"));
    // OFF does not cancel the pending switch. At 99 ms the mode is still 0; one more millisecond
    // makes it 2, while channels stays at the 0 that OFF set.
    test_support::advance_timers(99);
    EXPECT_EQ(inca_mode[0], 0);
    test_support::advance_timers(1);
    EXPECT_EQ(inca_mode[0], 2);
    EXPECT_EQ(dsp_state.channels, 0);
    clock_run();
}

TEST_F(AudioCommands, SynthLoadsAProgramOrRefusesItWhole) {
    EXPECT_EQ(ask(request("SPEAKER SYNTH", "", "PLAY 200 25 300\nPLAY 200 0 0\nLOOP 2 2 0\n")), reply("200 Ok"));
    EXPECT_EQ(synth_program_count(), 4);
    // Either sample alone may be zero in a sounding tone, so the two are combined and only silence
    // in both fails.
    EXPECT_NE(synth.GetNextSample() | synth.GetNextSample(), 0);
    EXPECT_EQ(ask(request("SPEAKER SYNTH", "", "PLAY 200 25 300\nWHISTLE 1\n")), reply("500 Bad Request"));
    // The valid PLAY line before the bad one must not be kept, and the program loaded earlier must
    // not play on either.
    EXPECT_EQ(synth.GetNextSample(), 0);
    // Here the word is known but its second number is out of range: 250 is refused where 25 was
    // accepted.
    EXPECT_EQ(ask(request("SPEAKER SYNTH", "", "PLAY 200 250 300\n")), reply("500 Bad Request"));
    EXPECT_EQ(synth.GetNextSample(), 0);
}

TEST_F(AudioCommands, NamedFilesAreStoredFoundWithoutCaseAndDeleted) {
    EXPECT_EQ(ask(request("FILE STORE", "Name: ring\r\n", "abc")), reply("200 Ok"));
    // Storing under an existing name appends: abc and def make the six bytes read back below. That
    // reply repeats the name as the request spelled it, RING, not as it was stored.
    EXPECT_EQ(ask(request("FILE STORE", "Name: ring\r\n", "def")), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE GET", "Name: RING\r\n")),
              "LPCP/1.1 200 Ok\r\nCSeq: 9\r\nName: RING\r\nContent-Length: 6\r\n\r\nabcdef");
    EXPECT_EQ(ask(request("FILE DELETE", "Name: Ring\r\n")), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE GET", "Name: ring\r\n")), reply("404 Not found"));
    EXPECT_EQ(ask(request("FILE DELETE", "Name: ring\r\n")), reply("404 Not found"));
    // No Name header: the empty name, and no empty line in the reply's head.
    EXPECT_EQ(ask(request("FILE STORE", "", "xy")), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE GET", "")), "LPCP/1.1 200 Ok\r\nCSeq: 9\r\nContent-Length: 2\r\n\r\nxy");
    EXPECT_EQ(ask(request("FILE RENAME", "Name: a\r\n")), reply("500 Bad Request"));
}

TEST_F(AudioCommands, StoresPastTheBoundAreRefusedAndKeepWhatWasStored) {
    // Two halves must fill the store exactly, so max_total_bytes has to be even for the total
    // checked below to hold.
    const std::string half(LidFile::max_total_bytes / 2, 'a');
    EXPECT_EQ(ask(request("FILE STORE", "Name: one\r\n", half)), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE STORE", "Name: two\r\n", half)), reply("200 Ok"));
    // The bound covers all files together: a single byte more is refused both for an existing name
    // and for a new one, and the new name must not remain as an empty file.
    EXPECT_EQ(ask(request("FILE STORE", "Name: one\r\n", "b")), reply("500 Too Large"));
    EXPECT_EQ(ask(request("FILE STORE", "Name: three\r\n", "b")), reply("500 Too Large"));
    EXPECT_EQ(LidFile::total_bytes(), LidFile::max_total_bytes);
    EXPECT_EQ(LidFile::GetFile(str("one"))->content.length(), static_cast<int>(half.size()));
    EXPECT_FALSE(LidFile::GetFile(str("three")));
    // Deleting makes room again.
    EXPECT_EQ(ask(request("FILE DELETE", "Name: two\r\n")), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE STORE", "Name: three\r\n", "b")), reply("200 Ok"));

    // Emptied so that the number of files, not their total size, is the limit reached next.
    LidFile::clear_all();
    for (int i = 0; i < LidFile::max_files; i++)
        ASSERT_EQ(ask(request("FILE STORE", "Name: f" + std::to_string(i) + "\r\n", "x")), reply("200 Ok"));
    EXPECT_EQ(ask(request("FILE STORE", "Name: one more\r\n", "x")), reply("500 Too Large"));
    EXPECT_EQ(ask(request("FILE STORE", "Name: f3\r\n", "x")), reply("200 Ok")) << "an existing file grows";
}

// The message the program sends on its own: Size is the fill level in bytes, and cseq is the
// program's own count, separate from the 9 of the requests.
std::string fifo_message(int size, int cseq) {
    return "FILE FIFO LPCP/1.1\r\nSize: " + std::to_string(size) + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

TEST_F(AudioCommands, TheFifoReportsItsLevelAtTheThresholds) {
    // The high mark at its start value 0: the first data is reported.
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(10, 'a'))), reply("200 Ok") + fifo_message(10, 1));
    // The level goes from 10 to 20 but was already past the mark of 0, so nothing is sent; only a
    // crossing is reported.
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(10, 'a'))), reply("200 Ok"));

    // Reset drops the 20 bytes held before the new data is added, hence a level of 4000 and not
    // 4020.
    EXPECT_EQ(ask(request("FILE FIFO", "Reset: true\r\nL-Size: 1600\r\nH-Size: 3200\r\n", std::string(4000, 'a'))),
              reply("200 Ok") + fifo_message(4000, 2));
    EXPECT_EQ(fifo_low_threshold, 1600);
    EXPECT_EQ(fifo_high_threshold, 3200);
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(100, 'a'))), reply("200 Ok")) << "already above";

    // Playing takes two bytes a sample; the level is reported once when it
    // falls below the low mark.
    ASSERT_EQ(load_synth_program(str("FIFO\n")), synth_line_result::ok);
    // 1250 samples take 2500 of the 4100 bytes and leave exactly 1600. Standing on the low mark is
    // not below it, so no message yet; the next sample leaves 1598 and sends one.
    for (int i = 0; i < (4100 - 1600) / 2; i++) synth.GetNextSample();
    EXPECT_EQ(fifo_file.length(), 1600);
    EXPECT_EQ(output(), "");
    synth.GetNextSample();
    EXPECT_EQ(output(), fifo_message(1598, 3));
    synth.GetNextSample();
    EXPECT_EQ(output(), "");

    // Rising past the high mark again from below.
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(1700, 'a'))), reply("200 Ok") + fifo_message(3296, 4));
}

TEST_F(AudioCommands, TheFifoIsBounded) {
    const std::string most(max_fifo_bytes - 10, 'a');
    // The high mark is set far up so that these fills send no level message and the reply stands
    // alone. It has to outlast the later Reset, which names no H-Size.
    EXPECT_EQ(ask(request("FILE FIFO", "H-Size: 999999\r\n", most)), reply("200 Ok"));
    // Eleven bytes would end one past the bound, and the body is refused whole instead of being
    // cut to fit. Ten bytes then reach the bound exactly and are accepted.
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(11, 'b'))), reply("500 Too Large"));
    EXPECT_EQ(fifo_file.length(), max_fifo_bytes - 10) << "nothing earlier is lost";
    EXPECT_EQ(ask(request("FILE FIFO", "", std::string(10, 'b'))), reply("200 Ok"));
    // A reset makes room for a whole new fill.
    EXPECT_EQ(ask(request("FILE FIFO", "Reset: true\r\n", std::string(max_fifo_bytes, 'c'))), reply("200 Ok"));
    EXPECT_EQ(fifo_file.length(), max_fifo_bytes);
}

}  // namespace
}  // namespace lpcp_test
