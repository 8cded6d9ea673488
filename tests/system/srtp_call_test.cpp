// SRTP calls with the real lid and vant710 (user_srtp1 on): the user lifts
// the handset and calls a far end that answers with its key on a
// "k=base64:" line and talks SRTP as another phone of this kind does. The
// far end's 600 Hz tone comes out of the handset, and the far end decrypts
// the handset microphone's 1000 Hz tone with the key of the phone's offer,
// whatever bytes the far end's key holds: CR, LF, NUL, blank and tab at its
// start, in its middle and at its end. A far-end key the phone cannot use
// (too short, not Base64) gives a call without media and a log line: the
// handset stays silent and the phone sends nothing, never noise.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/far_end_fixture.h"
#include "system/rtp_peer.h"
#include "system/srtp_peer.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using test_support::rms;
using test_support::tone_amplitude;

// 30 bytes of master key and salt with no byte of note.
std::string plain_key() {
    std::string key;
    for (int i = 0; i < 30; i++) key += static_cast<char>(0x41 + 7 * i % 60);
    return key;
}

// That key with some bytes put in: (position, byte).
std::string key_with(const std::vector<std::pair<size_t, char>>& bytes) {
    std::string key = plain_key();
    for (const auto& b : bytes) key[b.first] = b.second;
    return key;
}

constexpr uint32_t far_ssrc = 0x5EC0DE01;

class SrtpCall : public far_end_fixture {
protected:
    SrtpCall() {
        // RTP ports of its own: a phone of a test beside it would take the
        // far end's stream on the same port.
        const int rtp_ports = test_support::free_ports(8);
        extra_settings = {"user_srtp1:RW:on", "syslog_server:RW:" + own_address(64), "log_level:RW:5",
                          "rtp_port_start:RW:" + std::to_string(rtp_ports),
                          "rtp_port_end:RW:" + std::to_string(rtp_ports + 8)};
    }

    void SetUp() override {
        if (!srtp_peer_built) GTEST_SKIP() << "libsrtp2 was not found when the tests were configured (libsrtp2-dev)";
        far_end_fixture::SetUp();
        if (HasFatalFailure()) return;
        far.media_port = media.port;
        ASSERT_GT(media.port, 0);
        ASSERT_EQ(lid.control("mic handset tone 1000"), "ok");
    }

    // What one call gave.
    struct heard {
        std::vector<int16_t> handset;       // the handset's sound since the answer
        std::vector<int16_t> far_end;       // the phone's audio, decrypted by the far end
        size_t packets_from_phone = 0;
        std::string phone_key;              // the key of the phone's offer
    };

    // The user lifts the handset and dials; the far end answers with
    // `key_lines` in its description, sends its 600 Hz tone for a second
    // under `far_key` and takes what the phone sends; the user hangs up and
    // the phone ends the call with BYE.
    heard call(const std::string& key_lines, const std::string& far_key, const std::string& tag) {
        heard out;
        far.reset();
        far.media_lines = key_lines;
        hook("off");
        // The lifted handset's screen before the digits.
        wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1] != idle_keys; }, 10s);
        dial();
        const std::string offer = far.invite();
        out.phone_key = sdp_base64_key(offer);
        const size_t m = offer.find("m=audio ");
        const int phone_port = m == std::string::npos ? 0 : atoi(offer.c_str() + m + 8);
        EXPECT_GT(phone_port, 0) << offer;
        answer_call(tag);
        media.datagrams(100ms);  // what came before the answer
        const size_t before = board_wav(lid, "handset").size();
        media.send_tone(phone_port, 0, 600, 60, far_ssrc, 1,
                        [&](const std::string& packet) { return srtp_peer_crypt(far_key, packet, true); });
        std::this_thread::sleep_for(200ms);
        out.handset = board_sound_since(lid, "handset", before);
        voice_codec pcmu(0);
        for (const rtp_received& p : media.packets(300ms)) {
            out.packets_from_phone++;
            const std::string opened = srtp_peer_crypt(out.phone_key.substr(0, 30), p.bytes, false);
            if (opened.size() > 12) pcmu.decode(opened.substr(12), out.far_end);
        }
        hook("on");
        EXPECT_TRUE(far.wait_count([&](const call_far_end::message& m) { return m.is_request("BYE"); }, 1, 10s))
            << "no BYE\n" << far.summary();
        EXPECT_TRUE(shows_idle()) << screen();
        return out;
    }

    // The samples hold the tone of `hz` and little else (no noise around
    // it): in most 50 ms blocks of 0.6 s the tone is loud and its power most
    // of the block's. A block or two that a loaded machine played late may
    // fail; a stream decrypted with a wrong key fails every block. The
    // silent 10 ms frames the board's chip plays when a loaded machine's
    // daemon fed it late (runs of exact zeros, which no decrypted stream
    // holds, right or wrong) are taken out first.
    static void expect_clean_tone(const std::vector<int16_t>& heard, double hz, const std::string& where) {
        constexpr size_t block = 400;
        constexpr int blocks = 12;
        const std::vector<int16_t> samples = without_silent_frames(heard);
        ASSERT_GT(samples.size(), 800 + blocks * block) << "nothing at " << where;
        int clean = 0;
        std::string seen;
        for (int b = 0; b < blocks; b++) {
            const int16_t* at = samples.data() + 800 + b * block;
            const double tone = tone_amplitude(at, block, hz);
            const double level = rms(at, block);
            if (tone > 1000 && level < 1.5 * tone / std::sqrt(2.0)) clean++;
            seen += " " + std::to_string(static_cast<int>(tone)) + "/" + std::to_string(static_cast<int>(level));
        }
        EXPECT_GE(clean, 8) << "no clean " << hz << " Hz at " << where << " (tone/level of each 50 ms:" << seen << ")";
    }

    // The samples without runs of 80 or more exact zeros (the chip's 10 ms
    // frames of a channel that ran dry).
    static std::vector<int16_t> without_silent_frames(const std::vector<int16_t>& samples) {
        std::vector<int16_t> out;
        size_t i = 0;
        while (i < samples.size()) {
            size_t end = i;
            while (end < samples.size() && samples[end] == 0) end++;
            if (end - i < 80) out.insert(out.end(), samples.begin() + static_cast<long>(i), samples.begin() + static_cast<long>(end));
            if (end < samples.size()) out.push_back(samples[end]);
            i = end + 1;
        }
        return out;
    }

    std::string log_text() { return phone_log_text(*relay); }

    // The application's media requests to the daemon so far, for a failure
    // message.
    std::string media_requests() {
        std::string out;
        for (const lpcp_message& m : relay->from_application())
            if (m.start_line.compare(0, 4, "RTP ") == 0)
                out += m.start_line + " | Port " + m.header("Port") + " | Remote " + m.header("Remote") + " | Key " +
                       m.header("Key") + "\n";
        return out;
    }

    rtp_peer media{own_address(94)};
};

TEST_F(SrtpCall, FarEndKeysWithAnyBytesCarryTheToneBothWays) {
    struct row {
        const char* what;
        std::string key;
    } rows[] = {
        {"no byte of note", plain_key()},
        {"LF in the middle", key_with({{13, '\n'}})},
        {"CR at the start", key_with({{0, '\r'}})},
        {"NUL at the end", key_with({{29, '\0'}})},
        {"blank at the start", key_with({{0, ' '}})},
        {"tab at the end", key_with({{29, '\t'}})},
        {"CR LF in the key, NUL in the salt, blank at the end", key_with({{7, '\r'}, {8, '\n'}, {20, '\0'}, {29, ' '}})},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const heard h = call("k=base64:" + to_base64(r.key) + "\r\na=encryption:optional\r\n", r.key,
                             "srtp" + std::to_string(++n));
        ASSERT_GE(h.phone_key.size(), 30u) << "the phone offered no key\n" << far.invite();
        expect_clean_tone(h.handset, 600, "the handset");
        if (HasFailure()) std::cout << media_requests();
        EXPECT_GE(h.packets_from_phone, 20u);
        expect_clean_tone(h.far_end, 1000, "the far end");
        if (HasFatalFailure()) return;
    }
}

TEST_F(SrtpCall, AFarEndKeyThePhoneCannotUseGivesNoMediaAndALogLine) {
    struct row {
        const char* what;
        std::string lines;
    } rows[] = {
        {"29 bytes", "k=base64:" + to_base64(plain_key().substr(0, 29)) + "\r\n"},
        {"not Base64", "k=base64:" + to_base64(plain_key()).replace(10, 1, "*") + "\r\n"},
        {"an empty key", "k=base64:\r\n"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t logged = phone_log_lines(*relay).size();
        const heard h = call(r.lines + "a=encryption:optional\r\n", plain_key(), "bad" + std::to_string(++n));
        EXPECT_TRUE(h.handset.empty()) << "the handset played " << h.handset.size() << " samples of sound";
        EXPECT_EQ(h.packets_from_phone, 0u) << "the phone sent media";
        const std::vector<std::string> lines = phone_log_lines(*relay);
        bool said = false;
        for (size_t i = logged; i < lines.size(); i++) said = said || lines[i].find("SRTP key") != std::string::npos;
        EXPECT_TRUE(said) << "no log line about the key\n" << log_text();
    }
}

}  // namespace
