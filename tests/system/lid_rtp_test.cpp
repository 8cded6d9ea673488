// The daemon's media channels on the simulated board, driven by a test
// application over LPCP with an RTP peer on loopback: the handset
// microphone's tone arrives as RTP (G.711 mu-law and A-law, GSM) with
// steady sequence numbers and timestamps, the peer's tone comes out of the
// handset, a channel ended and opened again sends nothing before its next
// RTP SEND, DTMF goes out as telephone events and comes in to the tone
// generator, symmetric RTP follows the peer and the SSRC lock holds, ICE
// checks go to the candidates and STUN requests are answered to their
// source, and two daemons talk SRTP to each other.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/lid_process.h"
#include "system/rtp_peer.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using test_support::tone_amplitude;

constexpr auto start_up = 60s;

// One daemon on its board with the test as its application.
struct media_phone {
    fake_application application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
    int cseq = 100;
    int rtp_port = rtp_peer::free_udp_port();

    void start() {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    // Starting and connecting apart, so that two daemons start side by side.
    void launch() {
        ASSERT_TRUE(application.listening());
        ASSERT_TRUE(lid.start("/bin/true", application.port));
    }
    void connect() {
        connection = application.accept(start_up);
        ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
        ASSERT_FALSE(connection->until(is_request("SETTINGS END"), 20s).empty()) << "no registration";
    }

    std::string ask(const std::string& line, const std::string& headers) {
        const std::string request = line + " LPCP/1.1\r\n" + headers + "CSeq: " + std::to_string(++cseq) + "\r\n\r\n";
        EXPECT_TRUE(connection->send(request));
        const auto got = connection->until(is_reply);
        if (got.empty()) {
            ADD_FAILURE() << "no reply to " << line;
            return "";
        }
        return got.back().start_line;
    }

    void expect_ok(const std::string& line, const std::string& headers) {
        EXPECT_EQ(ask(line, headers), "LPCP/1.1 200 Ok") << line << "\n" << headers;
    }

    // Opens channel 0 on the phone's port and sends to the port.
    void call(int to_port, const std::string& extra = "", const std::string& receive_headers = "") {
        expect_ok("RTP RECV", "Channel: RTP0\r\nPort: " + std::to_string(rtp_port) + " 0\r\n" + receive_headers);
        expect_ok("RTP SEND", "Channel: RTP0\r\nRemote: 127.0.0.1:" + std::to_string(to_port) + "\r\n" + extra);
    }

    std::map<std::string, std::string> chip() { return voice_chip_state(lid); }
    std::vector<int16_t> wav(const std::string& path) { return board_wav(lid, path); }

    // The handset's sound since position `from` holds the tone of `hz` and
    // not that of `other`.
    void expect_heard(size_t from, double hz, double other) {
        const std::vector<int16_t> heard = board_sound_since(lid, "handset", from);
        ASSERT_GT(heard.size(), 1760u) << "nothing heard";
        const double wanted = tone_amplitude(heard.data() + 160, 1600, hz);
        EXPECT_GT(wanted, 1000);
        EXPECT_LT(tone_amplitude(heard.data() + 160, 1600, other), wanted / 10);
    }
};

class LidRtp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(phone.start()); }
    void TearDown() override { EXPECT_EQ(phone.lid.sanitizer_reports(), ""); }

    media_phone phone;
    rtp_peer peer;
};

// The samples of the packets' payloads, decoded.
std::vector<int16_t> decoded(int type, const std::vector<rtp_received>& packets) {
    voice_codec codec(type);
    std::vector<int16_t> out;
    for (const rtp_received& p : packets) codec.decode(p.payload, out);
    return out;
}

TEST_F(LidRtp, TheMicrophonesToneGoesOutAndThePeersToneComesInForEachCodec) {
    ASSERT_EQ(phone.lid.control("mic handset tone 1000"), "ok");
    // Each row's stream has an SSRC of its own: the row judges its own
    // stream alone, whatever a slow daemon still had on its way of the row
    // before.
    struct row {
        int type;
        const char* frame_length;
        size_t payload;
        uint32_t step;
        const char* ssrc;
    } rows[] = {{0, "20", 160, 160, "11223301"}, {8, "40", 320, 320, "11223302"}, {3, "20", 33, 160, "11223303"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        phone.call(peer.port, "Type: " + std::to_string(r.type) + "\r\nFrame-Length: " + r.frame_length +
                                  "\r\nSsrc: " + r.ssrc + "\r\nSymRTP: false\r\n");
        const size_t heard_before = phone.wav("handset").size();
        std::thread talk([&] { peer.send_tone(phone.rtp_port, r.type, 440, 30, 0x5EED); });
        const std::vector<rtp_received> all = peer.packets(800ms);
        talk.join();
        std::this_thread::sleep_for(100ms);
        const uint32_t ssrc = static_cast<uint32_t>(std::stoul(r.ssrc, nullptr, 16));
        std::vector<rtp_received> got;
        for (const rtp_received& p : all)
            if (p.ssrc == ssrc) got.push_back(p);
        // The frames the DSP coded before its coder changed may lead the
        // stream, under the payload type of the row before (a daemon held
        // up for a while finds several of them waiting).
        size_t coded_before = 0;
        while (coded_before < got.size() && got[coded_before].type != r.type) coded_before++;
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(coded_before));
        ASSERT_GE(got.size(), 10u) << all.size() << " packets in all";

        // Steady numbering and stamping from the row's first packet on.
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].type, r.type);
            EXPECT_FALSE(got[i].marker);
            EXPECT_EQ(got[i].payload.size(), r.payload);
            if (i == 0) continue;
            EXPECT_EQ((got[i].sequence - got[i - 1].sequence) & 0xFFFF, 1u) << i;
            EXPECT_EQ(got[i].timestamp - got[i - 1].timestamp, r.step) << i << " of " << got.size();
        }
        // The microphone's 1 kHz, decoded by the peer from the stream's first
        // packet on (a GSM decoder that starts in the middle of a steady tone
        // takes long to follow it).
        const std::vector<int16_t> samples = decoded(r.type, got);
        ASSERT_GE(samples.size(), 1920u);
        const double a1000 = tone_amplitude(samples.data() + 320, 1600, 1000);
        EXPECT_GT(a1000, 1000);
        EXPECT_LT(tone_amplitude(samples.data() + 320, 1600, 440), a1000 / 10);

        // The peer's 440 Hz in the handset.
        phone.expect_heard(heard_before, 440, 1000);
        phone.expect_ok("RTP END", "Channel: RTP0\r\n");
        peer.datagrams(100ms);
    }
    // Ended: nothing more is sent.
    EXPECT_TRUE(peer.packets(200ms).empty());
}

// A channel ended and opened again for the next call sends nothing until
// that call's RTP SEND: neither a packet gathered for the old destination
// nor the new call's sound to it.
TEST_F(LidRtp, AChannelEndedAndOpenedAgainSendsNothingBeforeItsSend) {
    ASSERT_EQ(phone.lid.control("mic handset tone 1000"), "ok");
    phone.call(peer.port, "Type: 0\r\nFrame-Length: 40\r\nSsrc: 0000abcd\r\nSymRTP: false\r\n");
    ASSERT_GE(peer.packets(300ms).size(), 3u) << "the first call's stream";
    phone.expect_ok("RTP END", "Channel: RTP0\r\n");
    peer.datagrams(100ms);
    phone.expect_ok("RTP RECV", "Channel: RTP0\r\nPort: " + std::to_string(phone.rtp_port) + " 0\r\n");
    EXPECT_TRUE(peer.datagrams(400ms).empty()) << "the old destination still gets the channel's sound";

    rtp_peer next;
    phone.expect_ok("RTP SEND", "Channel: RTP0\r\nRemote: 127.0.0.1:" + std::to_string(next.port) +
                                    "\r\nType: 0\r\nSsrc: 0000abce\r\nSymRTP: false\r\n");
    const std::vector<rtp_received> got = next.packets(300ms);
    ASSERT_GE(got.size(), 3u) << "the next call's stream";
    for (const rtp_received& p : got) EXPECT_EQ(p.ssrc, 0xABCEu);
    EXPECT_TRUE(peer.datagrams(100ms).empty());
}

TEST_F(LidRtp, DtmfGoesOutAsEventsAndComesInToTheToneGenerator) {
    phone.call(peer.port, "Type: 0\r\nSymRTP: false\r\n");
    phone.expect_ok("SPEAKER DTMF", "Channel: RTP0\r\nOut-Of-Band: ON\r\nPayload: 101\r\n");
    peer.datagrams(100ms);
    ASSERT_EQ(phone.lid.control("key 5 down"), "ok");
    std::this_thread::sleep_for(120ms);
    ASSERT_EQ(phone.lid.control("key 5 up"), "ok");
    const std::vector<rtp_received> got = peer.packets(300ms);
    std::vector<rtp_received> events, ends;
    for (const rtp_received& p : got) {
        if (p.type != 101) continue;
        events.push_back(p);
        if (static_cast<unsigned char>(p.payload[1]) & 0x80) ends.push_back(p);
    }
    ASSERT_GE(events.size(), 5u);
    ASSERT_EQ(ends.size(), 3u) << "the end packet three times";
    EXPECT_EQ(ends[0].bytes, ends[1].bytes);
    EXPECT_EQ(ends[1].bytes, ends[2].bytes);
    unsigned last = 0;
    for (const rtp_received& e : events) {
        EXPECT_EQ(e.payload.size(), 4u);
        EXPECT_EQ(e.payload[0], 5);
        EXPECT_EQ(e.timestamp, events[0].timestamp);
        const unsigned duration = static_cast<unsigned>(static_cast<unsigned char>(e.payload[2]) << 8 | static_cast<unsigned char>(e.payload[3]));
        EXPECT_GE(duration, last);
        last = duration;
    }
    EXPECT_EQ(last % 160, 0u);
    EXPECT_EQ(got.back().type, 0) << "voice resumes after the event";

    // The peer's events play on the tone generator and stop after them.
    for (unsigned i = 0; i < 5; i++)
        peer.send_to(phone.rtp_port, rtp_header(101, 900 + i, 48000, 0x5EED) + std::string{char(9), char(10), 0, char(160 * (i + 1))});
    std::this_thread::sleep_for(10ms);
    auto chip = phone.chip();
    const bool playing = chip["tone"] == "on";
    EXPECT_EQ(chip["tone-code"], "9");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(phone.chip()["tone"], "off");
    EXPECT_TRUE(playing || phone.lid.read("voice.log").find("tone generator on code 9") != std::string::npos);
}

TEST_F(LidRtp, SymmetricRtpFollowsThePeerAndTheSsrcLockHolds) {
    rtp_peer other;
    // The destination of RTP SEND is nowhere; the peer's stream moves it.
    phone.call(rtp_peer::free_udp_port(), "Type: 0\r\n");
    std::thread talk([&] { peer.send_tone(phone.rtp_port, 0, 440, 20, 0xAAAA); });
    std::vector<rtp_received> got = peer.packets(300ms);
    EXPECT_GE(got.size(), 5u) << "media goes back to the stream's source";
    // A second stream is ignored while the first one keeps arriving.
    other.send_tone(phone.rtp_port, 0, 440, 5, 0xBBBB);
    EXPECT_TRUE(other.packets(50ms).empty());
    talk.join();
    peer.datagrams(100ms);
    // 300 ms after the first stream's last packet the second takes over.
    std::this_thread::sleep_for(350ms);
    other.send_tone(phone.rtp_port, 0, 440, 3, 0xBBBB);
    peer.datagrams(60ms);
    EXPECT_GE(other.packets(200ms).size(), 3u);
    EXPECT_TRUE(peer.packets(200ms).empty()) << "media follows the new stream";
}

TEST_F(LidRtp, IceChecksGoToTheCandidatesAndStunIsAnsweredToItsSource) {
    rtp_peer second, elsewhere;
    phone.call(peer.port, "Type: 0\r\nSymRTP: false\r\nICE: 127.0.0.1:" + std::to_string(peer.port) + " 127.0.0.1:" +
                              std::to_string(second.port) + "\r\n");
    std::vector<std::string> checks;
    for (rtp_peer* p : {&peer, &second})
        for (const auto& d : p->datagrams(300ms))
            if (d.second.size() == 28 && d.second[0] == 0 && d.second[1] == 1) checks.push_back(d.second);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_NE(checks[0].substr(4, 16), checks[1].substr(4, 16));
    EXPECT_EQ(checks[0].substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8));

    // A Binding request naming another address in RESPONSE-ADDRESS: the
    // answer goes to the request's source alone.
    std::string request = {0, 1, 0, 12};
    request += "0123456789abcdef";
    request += std::string{0, 2, 0, 8, 0, 1, char(elsewhere.port >> 8), char(elsewhere.port & 0xFF), 127, 0, 0, 1};
    second.send_to(phone.rtp_port, request);
    const auto answers = second.datagrams(300ms, 1);
    ASSERT_EQ(answers.size(), 1u);
    const std::string& answer = answers[0].second;
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(answer.substr(0, 4), std::string("\x01\x01\x00\x0C", 4));
    EXPECT_EQ(answer.substr(4, 16), "0123456789abcdef");
    EXPECT_EQ(answer.substr(20), (std::string{0, 1, 0, 8, 0, 1, char(second.port >> 8), char(second.port & 0xFF), 127, 0, 0, 1}));
    EXPECT_TRUE(elsewhere.datagrams(200ms).empty());

    // The classic STUN client learns its own address from the port. Without
    // it the checks above have run and the test skips, naming what is
    // missing.
    const std::string stun = installed_program("stun");
    if (stun.empty()) GTEST_SKIP() << "stun is not installed (Debian package stun-client)";
    const std::string command = "timeout 10 " + stun + " 127.0.0.1:" + std::to_string(phone.rtp_port) + " 1 -v 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, pipe)) output += line;
        pclose(pipe);
    }
    EXPECT_NE(output.find("Got a response"), std::string::npos) << output;
    EXPECT_NE(output.find("MappedAddress = 127.0.0.1:"), std::string::npos) << output;
}

TEST_F(LidRtp, BothChannelsCarryACallAtOnce) {
    ASSERT_EQ(phone.lid.control("mic handset tone 1000"), "ok");
    rtp_peer second;
    const int second_port = rtp_peer::free_udp_port();
    phone.call(peer.port, "Type: 0\r\nSsrc: 00000001\r\nSymRTP: false\r\n");
    phone.expect_ok("RTP RECV", "Channel: RTP1\r\nPort: " + std::to_string(second_port) + " 0\r\n");
    phone.expect_ok("RTP SEND", "Channel: RTP1\r\nRemote: 127.0.0.1:" + std::to_string(second.port) +
                                    "\r\nType: 8\r\nSsrc: 00000002\r\nSymRTP: false\r\n");
    auto chip = phone.chip();
    EXPECT_EQ(chip["coder0"], "on");
    EXPECT_EQ(chip["coder1"], "on");
    peer.datagrams(100ms);
    second.datagrams(100ms);
    const std::vector<rtp_received> one = peer.packets(400ms);
    const std::vector<rtp_received> two = second.packets(100ms);
    ASSERT_GE(one.size(), 10u);
    ASSERT_GE(two.size(), 10u);
    for (const rtp_received& p : one) EXPECT_TRUE(p.ssrc == 1 && p.type == 0 && p.payload.size() == 160);
    for (const rtp_received& p : two) EXPECT_TRUE(p.ssrc == 2 && p.type == 8 && p.payload.size() == 160);
    const std::vector<int16_t> samples = decoded(8, two);
    EXPECT_GT(tone_amplitude(samples.data() + 160, 1280, 1000), 1000) << "the second call hears the microphone too";

    // The second call ends; the first goes on.
    phone.expect_ok("RTP END", "Channel: RTP1\r\nDir: SEND\r\n");
    second.datagrams(100ms);
    EXPECT_TRUE(second.packets(200ms).empty());
    EXPECT_GE(peer.packets(200ms).size(), 5u);
}

TEST(LidSrtp, TwoDaemonsCarryTheToneEncrypted) {
    media_phone a, b;
    ASSERT_NO_FATAL_FAILURE(a.launch());
    ASSERT_NO_FATAL_FAILURE(b.launch());
    ASSERT_NO_FATAL_FAILURE(a.connect());
    ASSERT_NO_FATAL_FAILURE(b.connect());
    rtp_peer relay;  // between a and b: sees the wire and passes it on
    // Each key is 16 bytes of master key and 14 of salt, as 60 digits.
    const std::string key_a = "Key: 414141414141414141414141414141416161616161616161616161616161\r\n";
    const std::string key_b = "Key: 303132333435363738396162636465664142434445464748494a4b4c4d4e\r\n";
    ASSERT_EQ(a.lid.control("mic handset tone 1000"), "ok");
    a.call(relay.port, "Type: 0\r\nSymRTP: false\r\n" + key_b, key_a);
    b.call(a.rtp_port, "Type: 0\r\nSymRTP: false\r\n" + key_a, key_b);
    const size_t before = b.wav("handset").size();
    std::vector<rtp_received> wire;
    const auto until = std::chrono::steady_clock::now() + 800ms;
    while (std::chrono::steady_clock::now() < until) {
        for (const rtp_received& p : relay.packets(30ms)) {
            wire.push_back(p);
            relay.send_to(b.rtp_port, p.bytes);
        }
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_GE(wire.size(), 20u);
    EXPECT_EQ(wire[5].payload.size(), 160u) << "no tag";
    // On the wire the payload is no tone.
    const std::vector<int16_t> sealed = decoded(0, std::vector<rtp_received>(wire.begin() + 2, wire.end()));
    EXPECT_LT(tone_amplitude(sealed.data(), 1600, 1000), 1000);
    // In b's handset it is.
    b.expect_heard(before, 1000, 440);
    EXPECT_EQ(a.lid.sanitizer_reports(), "");
    EXPECT_EQ(b.lid.sanitizer_reports(), "");
}

}  // namespace
