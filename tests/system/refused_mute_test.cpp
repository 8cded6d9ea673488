// A call muted on the keys while lid's settings memory is full, with the
// real lid and vant710: the memory is filled through the web form as an
// administrator would fill it, until lid answers 507 and not even the
// smallest record fits; then the user calls a far end that talks RTP both
// ways and presses Mute. lid refuses to keep the mute, the display says so
// for a few seconds, and the far end hears no microphone throughout and
// after the notice; Unmute brings the microphone back.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/tone_analysis.h"
#include "system/curl_client.h"
#include "system/far_end_fixture.h"
#include "system/rtp_peer.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using test_support::tone_amplitude;

constexpr uint32_t far_ssrc = 0x4D757465;

// The soft keys of the call's screen, unmuted and muted.
const char* const call_keys = "  Xfer    Mute   Cancel ";
const char* const muted_keys = "  Xfer   Unmute  Cancel ";

class RefusedMute : public far_end_fixture {
protected:
    RefusedMute() { extra_arguments = " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"; }

    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        far_end_fixture::SetUp();
        if (HasFatalFailure()) return;
        far.media_port = media.port;
        ASSERT_GT(media.port, 0);
        ASSERT_EQ(lid.control("mic handset tone 1000"), "ok");
    }

    void TearDown() override {
        stop_far_stream();
        far_end_fixture::TearDown();
    }

    // One change through the settings form; true when the page says it
    // was saved, false when lid's memory is full (anything else fails).
    bool saved(const std::string& name, size_t length) {
        const curl_reply page =
            curl("http://127.0.0.1:" + std::to_string(web_port) + "/line2.htm",
                 {"--data", "SETTINGS=Save&" + name + "=" + std::string(length, 'f')});
        if (page.has("id=\"settings-result\">Settings saved.</p>")) return true;
        EXPECT_TRUE(page.has("Not saved: " + name + " (settings memory full).")) << page.output.substr(0, 3000);
        return false;
    }

    // Phone book search keys (tk_10 to tk_99, a record of 12 bytes with a
    // value of one byte), from values of 7,000 bytes down to one, each size
    // again while lid keeps it: at the end lid has less room than any record
    // of 12 bytes takes, such as "mute" with "on".
    void fill_settings_memory() {
        int next = 10;
        for (size_t length = 7000; length >= 1; length /= 2) {
            while (next < 100 && saved("tk_" + std::to_string(next), length)) next++;
            ASSERT_LT(next, 100) << "the phone book ran out before the memory";
            if (HasFailure()) return;
        }
    }

    // The far end's 440 Hz tone goes to the phone until the test ends.
    void start_far_stream(int phone_port) {
        far_stream = std::thread([this, phone_port] {
            media.send_tone(phone_port, 0, 440, 100000, far_ssrc, 1, {}, &stopping);
        });
    }
    void stop_far_stream() {
        stopping = true;
        if (far_stream.joinable()) far_stream.join();
    }

    // What the far end heard of the phone over `within`: the handset
    // microphone's 1 kHz in the packets' PCMU, and how many packets came.
    struct heard {
        double microphone = 0;
        size_t packets = 0;
        std::string text() const {
            return std::to_string(packets) + " packets, 1 kHz at " + std::to_string(static_cast<int>(microphone));
        }
    };
    heard listen(std::chrono::milliseconds within) {
        heard h;
        std::vector<int16_t> samples;
        voice_codec pcmu(0);
        for (const rtp_received& p : media.packets(within)) {
            h.packets++;
            if (p.type == 0) pcmu.decode(p.payload, samples);
        }
        if (!samples.empty()) h.microphone = tone_amplitude(samples, 1000);
        return h;
    }
    // The microphone heard within a few stretches (a loaded machine may
    // stall the daemon for a moment).
    heard microphone_heard() {
        heard h;
        for (int i = 0; i < 5 && h.microphone < loud; i++) h = listen(600ms);
        return h;
    }

    bool shows(const std::function<bool(const display_grid&)>& wanted, std::chrono::milliseconds within = 10s) {
        return wanted(wait_for_screen(*relay, wanted, within));
    }

    // The 1 kHz of an open microphone (about 16,000), and the most a muted
    // one may leave.
    static constexpr double loud = 3000;
    static constexpr double silent = 300;

    rtp_peer media{own_address(94)};
    std::thread far_stream;
    std::atomic<bool> stopping{false};
};

TEST_F(RefusedMute, AMuteLidDoesNotKeepStaysMutedUntilUnmute) {
    fill_settings_memory();
    if (HasFatalFailure() || HasFailure()) return;

    hook("off");
    wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1] != idle_keys; }, 10s);
    dial();
    const std::string offer = far.invite();
    const size_t m = offer.find("m=audio ");
    const int phone_port = m == std::string::npos ? 0 : atoi(offer.c_str() + m + 8);
    ASSERT_GT(phone_port, 0) << offer;
    answer_call("muted");
    start_far_stream(phone_port);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == call_keys; })) << screen();
    const heard before = microphone_heard();
    ASSERT_GE(before.microphone, loud) << "before Mute: " << before.text();

    const size_t stores_before = relay->from_application().size();
    press("F2");
    const auto pressed = clock_type::now();
    // What the phone sent before the mute took effect.
    media.datagrams(600ms);
    // lid refuses to keep it, and the display says so.
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1].find("Memory full") != std::string::npos; }))
        << screen();
    bool refused = false;
    const std::vector<lpcp_message> sent = relay->from_application();
    for (size_t i = stores_before; i < sent.size(); i++)
        refused = refused || (sent[i].is_request("SETTINGS STORE") && sent[i].header("Name") == "mute");
    EXPECT_TRUE(refused) << "the mute was not sent to lid";

    // Past the notice, to 10 s after the press: no microphone at the far
    // end (the first stretch that hears it is told).
    bool notice_gone = false, heard_once = false;
    while (clock_type::now() < pressed + 10s) {
        const heard h = listen(500ms);
        const double after = std::chrono::duration<double>(clock_type::now() - pressed).count();
        if (!heard_once) {
            EXPECT_LT(h.microphone, silent) << "the far end hears the microphone " << after << " s after Mute: "
                                            << h.text() << " " << screen();
        }
        heard_once = heard_once || h.microphone >= silent;
        if (!notice_gone) notice_gone = screen_of(relay->from_application()).lines[1] == muted_keys;
    }
    EXPECT_TRUE(notice_gone) << "the call's screen did not come back muted: " << screen();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == muted_keys; })) << screen();
    EXPECT_LT(listen(1000ms).microphone, silent) << "after the notice";

    // Unmute brings the microphone back.
    press("F2");
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == call_keys; })) << screen();
    const heard unmuted = microphone_heard();
    EXPECT_GE(unmuted.microphone, loud) << "after Unmute: " << unmuted.text();

    stop_far_stream();
    hook("on");
    EXPECT_TRUE(far.wait_count([](const message& msg) { return msg.is_request("BYE"); }, 1, 10s))
        << "no BYE\n" << far.summary();
}

}  // namespace
