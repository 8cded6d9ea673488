// Screens opened during a call, as a person would open them: the real lid
// and vant710 on the simulated board, baresip as the other party, in a
// network of their own whose kernel counts the call's datagrams. Judged by
// what the user meets: the far end's tone in the handset, the phone's
// packets at the far end, the phone still holding the call's RTP port, the
// call's screen back after each screen, and the hang-up reaching the far end.
// The audio must be whole both ways: every packet of the phone's stream
// reaches the far end (no sequence number or timestamp skipped), and every
// packet of the far end that reaches the phone's host reaches the handset's
// decoder. Both are judged by what was lost, not by how fast it came.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/tone_analysis.h"
#include "system/arrival_counters.h"
#include "system/baresip_peer.h"
#include "system/board_audio.h"
#include "system/call_peers.h"
#include "system/incoming_call_flows.h"
#include "system/rtp_capture.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// What a stretch of the call showed.
struct media_seen {
    long long to_far = 0;    // datagrams of the phone that reached the far end
    long long from_far = 0;  // datagrams of the far end that reached the phone's host
    size_t played = 0;       // samples the path (the handset, unless said) played
    double far_tone = 0;     // the far end's 440 Hz in them
    double own_tone = 0;     // the handset microphone's 1 kHz in them
    bool holds_port = false;  // lid still holds the call's RTP and RTCP ports
    // Packets missing from the phone's stream at the far end (sequence
    // numbers skipped, or a timestamp that does not follow the packet
    // before), and packets of the far end that reached the phone's host but
    // not the handset's decoder; -1 when the stretch could not be judged
    // (the capture lost a datagram, or the decoder took nothing in it).
    int skipped_to_far = -1;
    int undecoded = -1;

    std::string text() const {
        return "to the far end " + std::to_string(to_far) + ", from it " + std::to_string(from_far) +
               ", samples played " + std::to_string(played) + " (440 Hz " + std::to_string(static_cast<int>(far_tone)) +
               ", 1 kHz " + std::to_string(static_cast<int>(own_tone)) + "), RTP ports " +
               (holds_port ? "held" : "gone") + ", missing at the far end " + std::to_string(skipped_to_far) +
               ", not decoded " + std::to_string(undecoded);
    }
};

class ScreensDuringACall : public idle_phone_fixture {
protected:
    ScreensDuringACall() { own_network = true; }

    void SetUp() override {
        idle_phone_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
        ASSERT_EQ(lid.control("mic handset tone 1000"), "ok");
        far_sip_port = free_ports(2);
        ASSERT_GT(far_sip_port, 0);
        // The phone's media ports: it sends from them and receives on them
        // (the far end's replies come from where it sends, 127.0.0.1).
        const std::string ours = std::to_string(rtp_start) + "-" + std::to_string(rtp_start + 5);
        ASSERT_TRUE(counters.open(network->name(), {{"to_far", "udp sport " + ours + " udp dport != " + ours},
                                                    {"from_far", "udp dport " + ours + " udp sport != " + ours}}))
            << counters.error();
        ASSERT_TRUE(capture.open(rtp_start, rtp_start + 5)) << capture.error();
    }

    std::string screen() {
        const display_grid g = screen_of(relay->from_application());
        return "|" + g.lines[0] + "|" + g.lines[1] + "|";
    }
    bool shows_call() {
        return shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; });
    }

    // baresip calls the phone, which answers with the handset: the connected
    // screen shows.
    void start_call() {
        calls++;
        capture.clear();
        ASSERT_TRUE(peer.prepare(directory + "/baresip-" + std::to_string(calls), far_address, far_sip_port, "bob"));
        ASSERT_TRUE(peer.dial("sip:201@" + phone(), 150));
        ASSERT_TRUE(wait_event("RING", calls, 15s)) << diagnostics() << peer.log();
        hook("off");
        ASSERT_TRUE(wait_event("CONNECTED", calls)) << diagnostics() << peer.log();
        ASSERT_TRUE(shows_call()) << screen();
        const std::string ring = events("RING")[calls - 1];
        call_id = ring.substr(5, ring.find('|', 5) - 5);
        for (const std::string& m : media_requests()) {
            if (m.compare(0, 9, "RTP RECV ") != 0) continue;
            rtp_port = std::stoi(m.substr(m.find("\r\nPort: ") + 8));
            const size_t channel = m.find("\r\nChannel: ");
            const size_t end = channel == std::string::npos ? channel : m.find("\r\n", channel + 2);
            // The daemon takes the header's last digit.
            rtp_channel = channel == std::string::npos || end == channel + 11 ? 0 : m[end - 1] - '0';
        }
        ASSERT_GT(rtp_port, 0) << diagnostics();
    }

    // A call that a screen broke is ended as far as keys and commands can,
    // and a new one made, so that the next screens show their own faults.
    void start_again() {
        hook("on");
        command("CLOSE", {call_id});
        for (int i = 0; i < 3; i++) press("CANCEL");
        peer.stop();
        if (!shows([](const display_grid& g) { return g.lines[1] == idle_keys; }, 15s)) press("CANCEL");
        start_call();
    }

    // What the call does over the next 600 ms, heard on `path`.
    media_seen watch(const std::string& path = "handset") {
        media_seen m;
        const long long sent = counters.packets("to_far"), got = counters.packets("from_far");
        const size_t samples = board_wav(lid, path).size();
        const size_t captured = capture.count();
        const long long missed = capture.missed();
        std::this_thread::sleep_for(600ms);
        m.to_far = counters.packets("to_far") - sent;
        m.from_far = counters.packets("from_far") - got;
        if (capture.missed() == missed) {
            const std::vector<rtp_capture::packet> all = capture.packets();
            const std::vector<rtp_capture::packet> stretch(all.begin() + static_cast<long>(captured), all.end());
            m.skipped_to_far = skipped_to_far(stretch);
            m.undecoded = undecoded(stretch);
        }
        const std::vector<int16_t> all = board_wav(lid, path);
        if (all.size() > samples) {
            m.played = all.size() - samples;
            m.far_tone = test_support::tone_amplitude(all.data() + samples, m.played, 440);
            m.own_tone = test_support::tone_amplitude(all.data() + samples, m.played, 1000);
        }
        m.holds_port = port_held_by(lid.process(), "127.0.0.1", rtp_port) &&
                       port_held_by(lid.process(), "127.0.0.1", rtp_port + 1);
        return m;
    }

    // The phone sends the call's audio to the far end, keeps its ports to
    // receive, and plays the far end's tone. A loaded machine slows the
    // board, so a fraction of the 30 packets and 4800 samples of 600 ms is
    // enough.
    static bool both_ways(const media_seen& m) {
        return m.to_far >= 6 && m.holds_port && m.played >= 1200 && m.far_tone > 500 && m.far_tone > 5 * m.own_tone &&
               m.skipped_to_far == 0 && m.undecoded == 0;
    }

    bool ours(int port) const { return port >= rtp_start && port <= rtp_start + 5; }

    // The packets the phone's stream skipped among those of the stretch that
    // reached the far end: each follows the one before it (of the same
    // source) by one sequence number and, for G.711, by the samples of the
    // one before in its timestamp.
    int skipped_to_far(const std::vector<rtp_capture::packet>& stretch) const {
        int skipped = 0;
        const rtp_capture::packet* before = nullptr;
        for (const rtp_capture::packet& p : stretch) {
            if (p.source_port != rtp_port || ours(p.destination_port)) continue;
            if (before && before->ssrc == p.ssrc) {
                const unsigned step = (p.sequence - before->sequence) & 0xFFFF;
                if (step != 1) skipped += static_cast<int>(step == 0 ? 1 : step - 1);
                else if ((p.payload_type == 0 || p.payload_type == 8) && p.payload_type == before->payload_type &&
                         p.timestamp - before->timestamp != static_cast<uint32_t>(before->payload_bytes))
                    skipped++;
            }
            before = &p;
        }
        return skipped;
    }

    // The packets of the far end in the stretch that the daemon did not
    // write for decoding: the voice chip keeps the timestamps of the last
    // frames written on the call's channel. Each packet of the stretch whose
    // timestamp lies within theirs must be among them (a packet the daemon
    // has not read yet lies past them). -1 when the daemon wrote none of
    // the stretch's packets yet.
    int undecoded(const std::vector<rtp_capture::packet>& stretch) {
        std::vector<uint32_t> far;
        for (const rtp_capture::packet& p : stretch)
            if (p.destination_port == rtp_port && !ours(p.source_port) &&
                (p.payload_type == 0 || p.payload_type == 8 || p.payload_type == 3 || p.payload_type == 18))
                far.push_back(p.timestamp);
        if (far.empty()) return -1;
        // The frames of this stream, by their distance from the stretch's
        // first packet (an earlier call's frames lie far off).
        std::vector<int32_t> frames;
        std::istringstream in(lid.control("frames " + std::to_string(rtp_channel)));
        for (std::string word; in >> word;) {
            if (word.find_first_not_of("0123456789") != std::string::npos) continue;
            const int32_t distance = static_cast<int32_t>(static_cast<uint32_t>(std::stoul(word)) - far.front());
            if (distance > -80000 && distance < 80000) frames.push_back(distance);
        }
        if (frames.empty()) return -1;
        const int32_t first = *std::min_element(frames.begin(), frames.end());
        const int32_t last = *std::max_element(frames.begin(), frames.end());
        int judged = 0, missing = 0;
        for (const uint32_t ts : far) {
            const int32_t distance = static_cast<int32_t>(ts - far.front());
            if (distance < first || distance > last) continue;
            judged++;
            if (std::find(frames.begin(), frames.end(), distance) == frames.end()) missing++;
        }
        return judged == 0 ? -1 : missing;
    }

    // The first of up to three stretches in which the call talks both
    // ways, or the last: a machine loaded by other work may stall the
    // daemon for a moment, while a call whose media a screen closed stays
    // silent throughout.
    media_seen talks(const std::string& path = "handset") {
        media_seen m;
        for (int i = 0; i < 3 && !both_ways(m); i++) m = watch(path);
        return m;
    }

    void press_all(const std::vector<const char*>& keys) {
        for (const char* k : keys) press(k);
    }

    baresip_peer peer;
    arrival_counters counters;
    rtp_capture capture;
    const std::string far_address = own_address(69);
    int far_sip_port = 0;
    size_t calls = 0;
    std::string call_id;
    int rtp_port = 0;
    int rtp_channel = 0;
};

// A screen of the table: the keys that open it from the call's screen,
// a text it shows, the keys that leave it, and where the call sounds while
// it shows.
struct screen_row {
    const char* name;
    std::vector<const char*> open;
    const char* shows;
    std::vector<const char*> leave;
    const char* path = "handset";
};

// One call, each screen in turn: the call's audio both ways while the
// screen shows and after it, and its screen back.
TEST_F(ScreensDuringACall, EveryScreenKeepsTheCallsAudioAndReturnsToTheCall) {
    const char* const R = "RIGHT";
    const screen_row rows[] = {
        {"menu", {"FUNCTION"}, "Call Forwarding", {"CANCEL"}},
        {"call-waiting question, cancelled", {"FUNCTION", "LEFT", "LEFT", "F1"}, "Call Waiting Indication?", {"CANCEL"}},
        {"call-waiting question, answered", {"FUNCTION", "LEFT", "LEFT", "F1"}, "Call Waiting Indication?", {"F1"}},
        {"information: address", {"FUNCTION", "LEFT", "F1"}, "IP Address:", {"CANCEL", "CANCEL"}},
        {"forwarding target, then off", {"FUNCTION", "F3"}, "Redirect target:", {"CANCEL", "F1"}},
        {"headset device", {"FUNCTION", R, R, R}, "Headset Device", {"F2"}},
        {"handset volume", {"FUNCTION", R, R, R, R, "F1"}, "Handset Volume:", {"CANCEL", "CANCEL"}},
        {"speaker volume", {"FUNCTION", R, R, R, R, "F3"}, "Speaker Volume:", {"CANCEL", "CANCEL"}, "speaker"},
        {"contrast", {"FUNCTION", R, R, R, R, R, "F1"}, "Display Contrast:", {"CANCEL", "CANCEL"}},
        {"language", {"FUNCTION", R, R, R, R, R, "F2"}, "Select Language:", {"CANCEL", "CANCEL"}},
        {"ringer", {"FUNCTION", R, R, R, R, R, "F3"}, "Select normal melody:", {"CANCEL", "CANCEL"}},
        {"HTTP port", {"FUNCTION", R, R, R, R, R, R, "F2"}, "HTTP Port", {"CANCEL", "CANCEL"}},
        {"identities", {"FUNCTION", R, R, R, R, R, R, R, "F2"}, "1* 201", {"CANCEL", "CANCEL"}},
        {"ENUM", {"FUNCTION", R, R, R, R, R, R, R, "F2", "LEFT", "F3"}, "Use ENUM?", {"CANCEL"}},
        {"network information", {"FUNCTION", R, R, R, R, R, R, R, R, "F1"}, "Net Info", {"CANCEL", "CANCEL"}},
        {"software update", {"FUNCTION", R, R, R, R, R, R, R, R, R, R}, "SW Update", {"F2"}},
        {"in-call volume", {"LEFT"}, "Handset Volume:", {"CANCEL"}},
    };
    start_call();
    if (HasFatalFailure()) return;
    const media_seen before = talks();
    ASSERT_TRUE(both_ways(before)) << before.text() << diagnostics();

    for (const screen_row& r : rows) {
        SCOPED_TRACE(r.name);
        press_all(r.open);
        const bool opened = shows_text(r.shows);
        const media_seen during = talks(r.path);
        EXPECT_TRUE(both_ways(during)) << "while the screen shows: " << during.text() << " " << screen();
        press_all(r.leave);
        const bool back = shows_call();
        EXPECT_TRUE(back) << "not back on the call: " << screen();
        const media_seen after = talks();
        EXPECT_TRUE(both_ways(after)) << "back on the call: " << after.text() << " " << screen();
        if (!opened || !back || !both_ways(after)) {
            start_again();
            if (HasFatalFailure()) return;
        }
    }

    // The hook put on while a screen shows ends the call at the far end.
    press_all({"FUNCTION", "LEFT", "LEFT", "F1"});
    ASSERT_TRUE(shows_text("Call Waiting Indication?"));
    const size_t byes = phone_sent("BYE sip:").size();
    hook("on");
    ASSERT_TRUE(wait_sent("BYE sip:", byes + 1)) << "no BYE for the hang-up in a screen " << screen() << diagnostics();
    EXPECT_TRUE(wait_final_answer(phone_sent("BYE sip:").back())) << diagnostics() << peer.log();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }, 15s)) << screen();
}

// Held, the call lists (REDIAL), back and resumed: the held call keeps its
// RTP ports in the lists, and talks both ways again once resumed.
TEST_F(ScreensDuringACall, TheListsOfAHeldCallKeepItsMediaAndTheResumeTalks) {
    start_call();
    if (HasFatalFailure()) return;
    press("RECALL");
    ASSERT_TRUE(shows_text("Calls on Hold: 1")) << diagnostics();
    press("REDIAL");
    ASSERT_TRUE(shows_text("(No data available)"));
    const media_seen listed = watch();
    EXPECT_TRUE(listed.holds_port) << "in the lists: " << listed.text() << diagnostics();
    press_all({"CANCEL", "CANCEL"});
    ASSERT_TRUE(shows_text("Calls on Hold: 1"));
    const media_seen held = watch();
    EXPECT_TRUE(held.holds_port) << "on the held screen: " << held.text();
    press("ENTER");
    ASSERT_TRUE(shows_call()) << screen();
    // The far end sends again once it has answered the resume's re-INVITE.
    ASSERT_TRUE(wait_sent("INVITE sip:bob", 2)) << diagnostics();
    ASSERT_TRUE(wait_final_answer(phone_sent("INVITE sip:bob")[1])) << diagnostics();
    const media_seen resumed = talks();
    EXPECT_TRUE(both_ways(resumed)) << "resumed: " << resumed.text() << diagnostics();
    const size_t byes = phone_sent("BYE sip:").size();
    press("CANCEL");
    ASSERT_TRUE(wait_sent("BYE sip:", byes + 1)) << diagnostics();
    EXPECT_TRUE(wait_final_answer(phone_sent("BYE sip:").back())) << diagnostics() << peer.log();
}

}  // namespace
