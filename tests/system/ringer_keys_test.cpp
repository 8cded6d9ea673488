// Ringers and function keys in real calls, with the real lid and vant710 on
// the simulated board and sipp as the other party: the ring of a caller of
// a phone-book group, distinctive rings named by the caller's Alert-Info,
// the melody chooser of the settings menu previewing each melody, an
// intercom key calling its target, and a dtmf key sending its tones into a
// connected call. The synthesizer programs are read from the requests the
// application sends to the daemon. Skipped without sipp (and kamailio for
// the keys).
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// The melodies of the ringer table and the distinctive rings, as the
// daemon's synthesizer is given them.
const std::string ringer1 = "FILE RINGER\nPLAY 1000 0 0\nLOOP 2 0 0\n";
const std::string ringer2 = "DING 700 50 440\nDING 300 50 380\nPLAY 500 0 0\nLOOP 3 0 0\n";
const std::string ringer3 = "PLAY 100 50 800\nPLAY 100 50 950\nPLAY 100 50 1130\nLOOP 3 3 0\nPLAY 2000 0 0\nLOOP 5 0 1\n";
const std::string ringer4 = "PLAY 50 50 2000\nPLAY 50 50 2400\nLOOP 2 8 0\nPLAY 3000 0 0\nLOOP 4 0 1\n";
const std::string ringer8 = "PLAY 350 50 615\nPLAY 120 50 1135\nLOOP 2 3 0\nPLAY 500 0 0\nLOOP 4 0 1\n";
const std::string silence = "PLAY 0 0 0\n";
const std::string bellcore_dr2 =
    "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 8 0\nPLAY 400 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 8 0\n"
    "PLAY 4000 0 0\nLOOP 8 0 1\n";
const std::string bellcore_dr3 =
    "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 4 0\nPLAY 200 0 0\nLOOP 4 2 1\nPLAY 50 50 775\nPLAY 50 50 555\n"
    "LOOP 2 8 0\nPLAY 4000 0 0\nLOOP 9 0 2\n";
const std::string bellcore_dr4 =
    "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 3 0\nPLAY 200 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 10 0\n"
    "PLAY 200 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 3 0\nPLAY 4000 0 0\nLOOP 12 0 1\n";
const std::string bellcore_dr5 = "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 10 0\n";

// Every ring a call could get; the silence is left out, since the phone
// also sends it whenever nothing is to be heard.
const std::vector<std::string> rings = {ringer1, ringer2, ringer3, ringer4, ringer8,
                                        bellcore_dr2, bellcore_dr3, bellcore_dr4, bellcore_dr5};

// A phone that takes calls directly, past its start screen, with a phone
// book of a family member, a VIP and a friend: the family rings with
// "Ringer4", VIPs ring silently, friends with a custom melody that has no
// URL.
class RingersInRealCalls : public incoming_call_fixture {
protected:
    RingersInRealCalls() {
        extra_settings = {"tn_0:RW:Mum",          "tu_0:RW:mum",          "tc_0:RW:family",
                          "tn_1:RW:Boss",         "tu_1:RW:boss",         "tc_1:RW:vip",
                          "tn_2:RW:Pal",          "tu_2:RW:pal",          "tc_2:RW:friends",
                          "family_ring_sound:RW:Ringer4", "vip_ring_sound:RW:Silent",
                          "friends_ring_sound:RW:Custom"};
    }
    void SetUp() override {
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        send_lpcp(clock_skip(6000, cseq++));
        ASSERT_TRUE(idle());
    }

    bool idle() {
        const auto shown = [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; };
        return shown(wait_for_screen(*relay, shown, 10000ms));
    }
    void press(const std::string& key) { ASSERT_EQ(lid.control("key " + key), "ok") << key; }
    size_t mark() { return relay->from_application().size(); }

    // The synthesizer programs sent from request `from` up to `to`.
    std::vector<std::string> programs(size_t from, size_t to = std::string::npos) {
        std::vector<std::string> out;
        const std::vector<lpcp_message> all = relay->from_application();
        for (size_t i = from; i < all.size() && i < to; i++)
            if (all[i].is_request("SPEAKER SYNTH")) out.push_back(all[i].body);
        return out;
    }
    bool program_after(size_t from, const std::string& program) {
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            for (const std::string& p : programs(from))
                if (p == program) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A call from `user` (with the Alert-Info line when given) that rings
    // until the phone has sent `ring`, is answered by ENTER and ended by
    // the caller. Returns the rings the phone played while it rang.
    // With `listen`, `heard` keeps the loudspeaker's first 800 ms of it.
    std::vector<std::string> ring(const std::string& name, const std::string& user, const std::string& alert_info,
                                  const std::string& ring, bool listen = false) {
        t::dialog d;
        d.from = "\"" + user + "\" <sip:" + user + "@[local_ip]:[local_port]>";
        const std::string steps =
            t::send(t::invite(d, alert_info.empty() ? "" : "Alert-Info: " + alert_info + "\n", t::sdp()), true) +
            t::recv_response(100, true) + t::recv_response(180) + t::recv_response(200) +
            t::send(t::in_dialog(d, "ACK", 1)) + t::pause(200) + t::send(t::in_dialog(d, "BYE", 2)) +
            t::recv_response(200);
        const size_t before = mark();
        const size_t speaker_before = board_wav(lid, "speaker").size();
        const size_t rung = events("RING").size();
        sipp_background caller;
        call(caller, name, steps, 61);
        EXPECT_TRUE(wait_event("RING", rung + 1)) << name << diagnostics();
        EXPECT_TRUE(program_after(before, ring)) << name << ": the ring never played\n" << diagnostics();
        // What the loudspeaker gave out: the ring's first 800 ms of sound.
        heard.clear();
        for (const auto deadline = clock_type::now() + 10s;
             listen && heard.size() < 6400 && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
            heard = board_sound_since(lid, "speaker", speaker_before);
        }
        const size_t answered = mark();
        press("ENTER");
        EXPECT_EQ(caller.wait(20s), 0) << name << "\n" << caller.log() << diagnostics();
        // Past the screen of the ended call.
        send_lpcp(clock_skip(6000, cseq++));
        EXPECT_TRUE(idle()) << name;
        std::vector<std::string> played;
        for (const std::string& p : programs(before, answered))
            if (std::find(rings.begin(), rings.end(), p) != rings.end()) played.push_back(p);
        return played;
    }

    // The strength of a frequency in the sound, against its level.
    static double share_of(const std::vector<int16_t>& sound, double frequency) {
        const double level = test_support::rms(sound.data(), sound.size());
        return level > 0 ? test_support::tone_amplitude(sound, frequency) / level : 0;
    }
    // The last ring heard was a warble of the two frequencies (each near
    // half the sound's strength; a sine alone would give 1.4).
    void expect_warble(double low, double high) {
        ASSERT_GE(heard.size(), 6400u) << "the loudspeaker stayed silent";
        const std::vector<int16_t> warble(heard.begin(), heard.begin() + 6400);
        EXPECT_GT(share_of(warble, low), 0.4) << low;
        EXPECT_GT(share_of(warble, high), 0.4) << high;
        EXPECT_LT(share_of(warble, 1000), 0.1);
    }

    // The loudspeaker's sound of the last ring, from its first sound on.
    std::vector<int16_t> heard;
};

// The caller's phone-book group chooses the ring: the family's melody, the
// VIP's silence; a stranger, and a friend whose custom melody has no URL,
// get the default ringer (the ringer file).
TEST_F(RingersInRealCalls, ACallerOfAGroupRingsWithTheGroupsMelody) {
    struct row {
        const char* user;
        std::string ring;
        std::vector<std::string> played;  // the melodies among the programs
    } rows[] = {
        {"mum", ringer4, {ringer4}},
        {"boss", silence, {}},
        {"stranger", ringer1, {ringer1}},
        {"pal", ringer1, {ringer1}},
    };
    for (const row& r : rows) {
        const bool family = r.ring == ringer4;
        EXPECT_EQ(ring(std::string("group-") + r.user, r.user, "", r.ring, family), r.played) << r.user;
        // The board played the family's warble of 2000 and 2400 Hz.
        if (family) expect_warble(2000, 2400);
    }
}

// Distinctive rings: an Alert-Info on the phone's own address naming a
// Bellcore ring plays that cadence, also for a caller of a group; a name
// without a cadence, another file there, or a value that is no http URL
// give the ring the call would have without it, as does any Alert-Info
// once `alert_info_playback` is off.
TEST_F(RingersInRealCalls, AnAlertInfoChoosesTheBellcoreCadence) {
    struct row {
        const char* user;
        const char* alert_info;
        std::string ring;
    } rows[] = {
        {"stranger", "<http://127.0.0.1/Bellcore-dr2>", bellcore_dr2},
        {"mum", "<http://127.0.0.1/Bellcore-dr3>", bellcore_dr3},
        {"stranger", "<http://127.0.0.1:8080/Bellcore-dr4>", bellcore_dr4},
        {"stranger", "<http://127.0.0.1/Bellcore-dr5>", bellcore_dr5},
        {"mum", "<http://127.0.0.1/Bellcore-dr9>", ringer4},
        {"stranger", "<http://127.0.0.1/melody.wav>", ringer1},
        {"stranger", "<file:///Bellcore-dr2>", ringer1},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string name = "alert-" + std::to_string(n++);
        const bool first = n == 1;
        EXPECT_EQ(ring(name, r.user, r.alert_info, r.ring, first), std::vector<std::string>{r.ring}) << r.alert_info;
        // The distinctive rings' warble of 775 and 555 Hz.
        if (first) expect_warble(775, 555);
    }
    // With `alert_info_playback` off the Alert-Info is not heeded.
    store("log_level", "9");  // the sign that the setting was taken
    store_taken("alert_info_playback", "off");
    EXPECT_EQ(ring("alert-off", "stranger", "<http://127.0.0.1/Bellcore-dr2>", ringer1), std::vector<std::string>{ringer1});
}

// The melody chooser, reached from the settings menu by keys: each melody
// highlighted is played at once; ENTER keeps the melody, and the next call
// rings with it.
TEST_F(RingersInRealCalls, TheMelodyChooserPreviewsEachMelody) {
    press("FUNCTION");
    const auto page = [](const std::string& title) {
        return [title](const display_grid& g) { return g.lines[0].find(title) != std::string::npos; };
    };
    const auto chooser = [](const std::string& melody) {
        return [melody](const display_grid& g) {
            return g.lines[0].rfind("Select normal melody:", 0) == 0 && g.lines[1].find(melody) != std::string::npos;
        };
    };
    ASSERT_TRUE(page("Call Forwarding")(wait_for_screen(*relay, page("Call Forwarding"), 10000ms)))
        << screen_of(relay->from_application()).lines[0];
    // The general page is the sixth: contrast, language, ringer.
    for (int i = 0; i < 5; i++) press("RIGHT");
    ASSERT_TRUE(page("General Settings")(wait_for_screen(*relay, page("General Settings"), 10000ms)))
        << screen_of(relay->from_application()).lines[0];
    EXPECT_NE(screen_of(relay->from_application()).lines[1].find("RingTone"), std::string::npos);
    size_t before = mark();
    press("F3");
    display_grid g = wait_for_screen(*relay, chooser("Ringer 1"), 10000ms);
    ASSERT_TRUE(chooser("Ringer 1")(g)) << g.lines[0] << "|" << g.lines[1];
    EXPECT_EQ(g.lines[1], "\x1b       Ringer 1       \x1a");
    EXPECT_TRUE(program_after(before, ringer1));
    struct step {
        const char* key;
        const char* shown;
        std::string melody;
    } steps[] = {
        {"RIGHT", "Ringer 2", ringer2}, {"RIGHT", "Ringer 3", ringer3}, {"LEFT", "Ringer 2", ringer2},
        {"LEFT", "Ringer 1", ringer1},  {"LEFT", "Ringer 8", ringer8},
    };
    for (const step& s : steps) {
        before = mark();
        press(s.key);
        g = wait_for_screen(*relay, chooser(s.shown), 10000ms);
        EXPECT_TRUE(chooser(s.shown)(g)) << s.key << " " << s.shown << ": " << g.lines[1];
        EXPECT_TRUE(program_after(before, s.melody)) << s.key << " " << s.shown;
    }
    press("ENTER");
    bool stored = false;
    for (const auto deadline = clock_type::now() + 10s; !stored && clock_type::now() < deadline;) {
        for (const lpcp_message& m : relay->from_application())
            stored = stored || (m.is_request("SETTINGS STORE") && m.header("Name") == "ring_sound" && m.body == "Ringer8");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stored) << "ring_sound was not stored";
    press("CANCEL");
    ASSERT_TRUE(idle());
    EXPECT_EQ(ring("chosen", "stranger", "", ringer8), std::vector<std::string>{ringer8});
}

}  // namespace

namespace {

// The phone registered at kamailio, its keys pressed on the board, sipp as
// the called party.
class KeysInRealCalls : public idle_phone_fixture {
protected:
    template <class Predicate>
    bool shows(Predicate wanted) {
        return wanted(wait_for_screen(*relay, wanted, 10000ms));
    }
    std::string line(int n) { return screen_of(relay->from_application()).lines[n]; }
    static std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }
    static std::string header(const std::string& text, const std::string& name) { return sip_header(text, name); }
};

// An intercom key, set up from the settings menu by keys (key 1, type
// "Intercom", number 123 that the dial plan turns into the target): it is
// stored with the intercom parameter that asks the far phone to answer at
// once, and pressed it calls the target with it; its lamp stays dark and it
// watches no party.
TEST_F(KeysInRealCalls, AnIntercomKeySetFromTheMenuCallsItsTarget) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "intercom", "", own_address(65), free_port()));
    store_taken("user_dp_str1", "!^123$!" + uas.target("desk") + "!");
    const auto title = [](const std::string& text) {
        return [text](const display_grid& g) { return g.lines[0].find(text) != std::string::npos; };
    };
    press("FUNCTION");
    ASSERT_TRUE(shows(title("Call Forwarding"))) << line(0);
    press("LEFT");
    press("LEFT");
    ASSERT_TRUE(shows(title("Phone Behaviour"))) << line(0);
    press("F3");
    ASSERT_TRUE(shows(title("Select Functionkey:"))) << line(0);
    ASSERT_NE(line(1).find("Key 1"), std::string::npos) << line(1);
    press("ENTER");
    ASSERT_TRUE(shows(title("Key Type:"))) << line(0);
    ASSERT_NE(line(1).find("Line"), std::string::npos) << line(1);
    press("RIGHT");
    press("RIGHT");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1].find("Intercom") != std::string::npos; }))
        << line(1);
    press("ENTER");
    ASSERT_TRUE(shows(title("Number:"))) << line(0);
    for (const char* k : {"1", "2", "3"}) press(k);
    press("ENTER");
    const std::string stored = "fkey0=icom <" + uas.target("desk") + ";intercom=true>";
    bool found = false;
    for (const auto deadline = clock_type::now() + 10s; !found && clock_type::now() < deadline;) {
        for (const lpcp_message& m : relay->from_application())
            found = found || (m.is_request("SETTINGS STORE") && m.header("Name") + "=" + m.body == stored);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(found) << stored << "\n" << diagnostics();
    press("CANCEL");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(1);
    const size_t before = relay->from_application().size();
    press("P1");
    ASSERT_TRUE(wait_sent("INVITE sip:desk@")) << diagnostics();
    const std::string invite = phone_sent("INVITE sip:desk@")[0];
    EXPECT_EQ(first_line(invite), "INVITE " + uas.target("desk") + ";intercom=true SIP/2.0");
    EXPECT_NE(header(invite, "To").find(";intercom=true"), std::string::npos) << invite;
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    EXPECT_NE(uas.messages().find("INVITE sip:desk@"), std::string::npos);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << line(1);
    // No lamp for an intercom key, and no busy-lamp subscription.
    const std::vector<lpcp_message> all = relay->from_application();
    for (size_t i = before; i < all.size(); i++) {
        if (all[i].is_request("DISPLAY LED")) {
            EXPECT_EQ(all[i].body.find("Led: 3\r\nState: On"), std::string::npos);
        }
    }
    EXPECT_TRUE(phone_sent("SUBSCRIBE ").empty()) << diagnostics();
    press("CANCEL");
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

// A dtmf key: on the idle phone it opens the dial screen on its line; in
// the connected call it sends its tones, one INFO of the dtmf-relay kind
// each, and leaves out what is no tone.
TEST_F(KeysInRealCalls, ADtmfKeySendsItsTonesIntoTheConnectedCall) {
    const std::string info = "  <recv request=\"INFO\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]");
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "tones",
                          uas_scenario("  <recv request=\"INVITE\"/>\n" +
                                       uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
                                       uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) +
                                       "  <recv request=\"ACK\"/>\n" + info + info + info + info +
                                       "  <recv request=\"BYE\"/>\n" +
                                       uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
                          own_address(65), free_port()));
    store_taken("user_dp_str1", "!^123$!" + uas.target("service") + "!");
    store_taken("fkey1", "dtmf 12,*#");
    press("P6");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 1, "\x05") == 0; })) << line(0);
    for (const char* k : {"1", "2", "3"}) press(k);
    press("ENTER");
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << line(1);
    press("P6");
    ASSERT_TRUE(wait_sent("INFO ", 4)) << diagnostics() << uas.messages();
    std::vector<std::string> signals;
    for (const std::string& m : phone_sent("INFO ")) {
        EXPECT_EQ(header(m, "Content-Type"), "application/dtmf-relay") << m;
        signals.push_back(m.substr(m.find("\r\n\r\n") + 4));
    }
    const std::vector<std::string> wanted = {"Signal=1\r\nDuration=160\r\n", "Signal=2\r\nDuration=160\r\n",
                                             "Signal=*\r\nDuration=160\r\n", "Signal=#\r\nDuration=160\r\n"};
    EXPECT_EQ(signals, wanted);
    press("CANCEL");
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

}  // namespace
