// A sound stream end to end: the identity's stream URL names a mu-law WAVE
// file made by sox and served by Python's http.server; a caller (sipp) puts
// the phone's call on hold, the connected screen asks for the stream, the
// web client fetches the file through the daemon's tunnel and feeds the
// daemon's FIFO, and the board's loudspeaker plays the file's 1000 Hz tone.
// The daemon's fill-level reports and the phone's flow control pass
// between the two programs on the way; the caller's resume ends the stream.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/loopback.h"
#include "support/peer_program.h"
#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class SoundStream : public incoming_call_fixture {
protected:
    SoundStream() {
        http_port = free_port();
        extra_settings = {"user_stream1:RW:http://127.0.0.1:" + std::to_string(http_port) + "/tone.wav"};
    }
    void SetUp() override {
        if (!test_support::program_installed("sox") || !test_support::program_installed("python3"))
            GTEST_SKIP() << "sox or python3 is not installed";
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        store("log_level", "9");
        send_lpcp(clock_skip(6000, cseq++));
        ASSERT_TRUE(wanted_screen([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; }));
    }

    template <class Predicate>
    bool wanted_screen(Predicate wanted, std::chrono::milliseconds within = 10000ms) {
        return wanted(wait_for_screen(*relay, wanted, within));
    }

    // Serves `folder` on the port chosen for the stream URL.
    bool serve(const std::string& folder) {
        return http.start({"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                           "--directory", folder},
                          "", false) &&
               test_support::await_loopback_listener(http_port);
    }

    // The requests of that first line the daemon (true) or the phone
    // (false) sent; only those whose header has the value when one is given.
    size_t count(bool from_lid, const char* request, const char* header = "", const char* value = "") {
        size_t n = 0;
        for (const lpcp_message& m : from_lid ? relay->from_lid() : relay->from_application())
            n += m.is_request(request) && (*header == 0 || m.header(header) == value);
        return n;
    }

    // A call from sipp that the phone's user answers; the caller then holds
    // it for `hold_ms` (the held screen asks for the stream), resumes and
    // hangs up.
    void answer_call_held_for(sipp_background& caller, const std::string& name, int hold_ms) {
        t::dialog d;
        auto reinvite = [&](int cseq, const std::string& sdp) {
            return t::send(t::in_dialog(d, "INVITE", cseq, "", sdp), true) + t::recv_response(200) +
                   t::send(t::in_dialog(d, "ACK", cseq));
        };
        call(caller, name,
             t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
                 t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::pause(300) +
                 reinvite(2, t::sdp("0 101", "sendonly")) + t::pause(hold_ms) +
                 reinvite(3, t::sdp("0 101", "sendrecv")) + t::pause(200) + t::send(t::in_dialog(d, "BYE", 4)) +
                 t::recv_response(200),
             63);
        ASSERT_TRUE(wanted_screen([](const display_grid& g) { return g.lines[1] == "                  Deny  "; }))
            << diagnostics();
        ASSERT_EQ(lid.control("key ENTER"), "ok");
        ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics();
    }

    int http_port = 0;
    test_support::peer_program http;
};

TEST_F(SoundStream, HeldByTheCallerThePhonePlaysTheStreamedWaveOnItsLoudspeaker) {
    const std::string folder = directory + "/served";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(test_support::command_output("sox -n -r 8000 -c 1 -e u-law -t wav " + folder +
                                           "/tone.wav synth 3 sine 1000 2>&1"),
              "");
    ASSERT_TRUE(serve(folder));

    // The caller holds the call more than twice as long as the file plays,
    // so that a fetch that starts late still sees the FIFO drained and its
    // flow switched on again, then resumes and hangs up.
    sipp_background caller;
    answer_call_held_for(caller, "streamed", 7800);
    if (HasFatalFailure()) return;
    const size_t samples_before = board_wav(lid, "speaker").size();
    ASSERT_TRUE(wait_event("HOLD")) << diagnostics() << caller.log();

    // The loudspeaker plays the file's tone, once the stream is fetched: the
    // newest half second is looked at until the tone is in it.
    std::vector<int16_t> sound;
    const int16_t* window = nullptr;
    double tone = 0;
    for (const auto deadline = clock_type::now() + 5s; tone <= 1000 && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        sound = board_sound_since(lid, "speaker", samples_before);
        if (sound.size() < 4000) continue;
        window = sound.data() + sound.size() - 4000;
        tone = test_support::tone_amplitude(window, 4000, 1000);
    }
    ASSERT_NE(window, nullptr) << diagnostics();
    EXPECT_GT(tone, 1000) << diagnostics();
    EXPECT_GT(tone, 10 * test_support::tone_amplitude(window, 4000, 425));
    EXPECT_GT(tone, 10 * test_support::tone_amplitude(window, 4000, 1400));

    // Past the file's three seconds the tone goes on: played through, the
    // file is fetched again and follows in the FIFO.
    for (const auto deadline = clock_type::now() + 6s; sound.size() < 28000 && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        sound = board_sound_since(lid, "speaker", samples_before);
    }
    ASSERT_GE(sound.size(), 28000u) << diagnostics();
    EXPECT_GT(test_support::tone_amplitude(sound.data() + 24000, 4000, 1000), tone / 2) << diagnostics();

    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();

    // The program that plays the FIFO, the file's audio in it, the fill
    // level reported by the daemon and answered with the tunnel's flow
    // switched off and on again.
    EXPECT_GE(count(false, "SPEAKER SYNTH"), 1u);
    bool fifo_program = false;
    for (const lpcp_message& m : relay->from_application()) fifo_program = fifo_program || m.body == "FIFO\n";
    EXPECT_TRUE(fifo_program) << diagnostics();
    EXPECT_GE(count(false, "FILE FIFO"), 2u);
    EXPECT_GE(count(true, "FILE FIFO"), 2u) << diagnostics();
    EXPECT_GE(count(false, "TUNNEL TCP FLOW", "Active", "false"), 1u) << diagnostics();
    EXPECT_GE(count(false, "TUNNEL TCP FLOW", "Active", "true"), 1u) << diagnostics();
    // No audio was refused by a full FIFO: while the FIFO is full, the
    // refetch of the file waits too.
    size_t refused = 0;
    for (const lpcp_message& m : relay->from_lid())
        refused += m.is_reply() && m.start_line.find("Too Large") != std::string::npos;
    EXPECT_EQ(refused, 0u) << diagnostics();
    // Played through, the file was fetched again on a second tunnel, whose
    // data the daemon passed on once the flow was on again.
    bool second_fetch = false;
    for (const lpcp_message& m : relay->from_lid())
        second_fetch = second_fetch || (m.is_request("TUNNEL TCP PDU") && m.header("Name") == "WC2 1");
    EXPECT_TRUE(second_fetch) << diagnostics();
    // The caller's resume ended the stream: every tunnel it opened is closed.
    std::vector<std::string> opened, closed;
    for (const lpcp_message& m : relay->from_application()) {
        if (m.header("Name").compare(0, 2, "WC") != 0) continue;
        if (m.is_request("TUNNEL TCP RSETUP")) opened.push_back(m.header("Name"));
        if (m.is_request("TUNNEL TCP CLOSE")) closed.push_back(m.header("Name"));
    }
    EXPECT_GE(opened.size(), 2u);
    EXPECT_EQ(closed, opened) << diagnostics();
}

// A stream whose server ends every connection at once, before a byte: the
// phone fetches again at growing pauses (at once, then from 100 ms
// doubling up to 2 s) instead of reconnecting without pause.
TEST_F(SoundStream, AServerThatClosesAtOnceIsAskedAgainAtGrowingPauses) {
    test_support::peer_program closer;
    ASSERT_TRUE(closer.start({"python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(64)\n"
                              "while True:\n"
                              "    c, _ = s.accept(); c.close()\n",
                              std::to_string(http_port)},
                             "", false) &&
                test_support::await_loopback_listener(http_port));
    sipp_background caller;
    answer_call_held_for(caller, "closing", 4000);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_event("HOLD")) << diagnostics() << caller.log();

    // The fetches' tunnels while the call is held: within the first two
    // seconds after the first, six at most (0, 100, 200, 400 and 800 ms);
    // then one every 2 s.
    const std::string remote = "127.0.0.1:" + std::to_string(http_port);
    auto stream_setups = [&] { return count(false, "TUNNEL TCP RSETUP", "Remote", remote.c_str()); };
    for (const auto deadline = clock_type::now() + 5s; stream_setups() == 0 && clock_type::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(stream_setups(), 1u) << diagnostics();
    std::this_thread::sleep_for(2s);
    const size_t in_two_seconds = stream_setups();
    EXPECT_LE(in_two_seconds, 6u) << diagnostics();
    EXPECT_GE(in_two_seconds, 3u) << diagnostics();
    // The phone goes on asking: a step of the application's clock by the
    // longest pause brings the next fetch at once.
    send_lpcp(clock_skip(2000, cseq++));
    for (const auto deadline = clock_type::now() + 2s; stream_setups() <= in_two_seconds && clock_type::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(stream_setups(), in_two_seconds);

    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
}

}  // namespace
