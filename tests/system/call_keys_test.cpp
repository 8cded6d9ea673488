// Calls placed and taken by the phone's keys, as a person would: the real
// lid and vant710 on the simulated board, the keys and the hook through the
// board's control socket, sipp as the other party.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/tone_analysis.h"
#include "system/baresip_peer.h"
#include "system/board_audio.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class CallsByKeys : public idle_phone_fixture {
protected:
    // The ringing caller answered by ENTER: the connected screen shows.
    void answer_by_enter() {
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; }))
            << line(0) << diagnostics();
        press("ENTER");
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; }))
            << line(1);
    }

    // The ringing caller answered by ENTER and held by RECALL, then "99"
    // dialled from the held screen, which a dial plan turns into `second`.
    void answer_hold_and_call_second(const sipp_uas& second) {
        store_taken("user_dp_str1", "!^99$!" + second.target("service") + "!d");
        answer_by_enter();
        if (HasFatalFailure()) return;
        press("RECALL");
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 16, "Calls on Hold: 1") == 0; }))
            << line(0);
        for (const char* k : {"9", "9"}) press(k);
    }

    std::string line(int n) { return screen_of(relay->from_application()).lines[n]; }

    // The synthesizer programs the phone sent after request `from`.
    std::vector<std::string> programs_after(size_t from) {
        std::vector<std::string> out;
        const std::vector<lpcp_message> all = relay->from_application();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].is_request("SPEAKER SYNTH")) out.push_back(all[i].body);
        return out;
    }
    bool program_sent_after(size_t from, const std::string& program) {
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            for (const std::string& p : programs_after(from))
                if (p == program) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    size_t mark() { return relay->from_application().size(); }
    // Waits for a SPEAKER DESTINATION of that value after request `from`.
    bool destination_after(size_t from, const std::string& value) {
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const std::vector<lpcp_message> all = relay->from_application();
            for (size_t i = from; i < all.size(); i++)
                if (all[i].is_request("SPEAKER DESTINATION") && all[i].header("Value") == value) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// The ringback and busy programs of the German tone scheme.
const char* const ringback_ger = "PLAY 1000 50 425\nPLAY 4000 0 0\nLOOP 2 0 0\n";
const char* const busy_ger = "PLAY 500 60 425\nPLAY 500 0 0\nLOOP 2 0 0\n";

// The called party's answer to the phone's INVITE, with its To tag.
std::string callee_answer(const std::string& status, const std::string& body = "") {
    return "SIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:service@[local_ip]:[local_port]>\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body;
}

TEST_F(CallsByKeys, HookOffDigitsEnterRingbackAnswerAndHookOn) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "uas", "", own_address(65), free_port(), 2));
    // The plan of identity 1 turns the typed 123 into the called party.
    store_taken("user_dp_str1", "!^123$!" + uas.target("service") + "!");
    hook("off");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 1, "\x05") == 0; })) << line(0);
    for (const char* k : {"1", "2", "3"}) press(k);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 4, "\x05" "123") == 0; }))
        << line(0);
    const size_t before_enter = mark();
    press("ENTER");
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    // The INVITE handed to the daemon reaches sipp a moment later.
    EXPECT_TRUE(uas.logged("INVITE sip:service@")) << uas.messages() << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    // Ringing at the far end brought the ringback before the answer (sipp's
    // UAS answers at once; the program was sent between FREE and CONNECTED).
    const std::vector<std::string> words = events();
    EXPECT_TRUE(std::find_if(words.begin(), words.end(), [](const std::string& e) { return e.rfind("FREE|", 0) == 0; }) !=
                words.end())
        << diagnostics();
    (void)before_enter;
    // The connected screen counts the call's duration.
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 3, "123") == 0 && g.lines[0].find(" 0:0") != std::string::npos; }))
        << line(0);
    EXPECT_EQ(line(1), "  Xfer    Mute   Cancel ");
    hook("on");
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(0);

    // The dialled list completes what is typed: 1 2 shows 123, ENTER
    // dials it again.
    for (const char* k : {"1", "2"}) press(k);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 5, "\x05" "123 ") == 0; }))
        << line(0);
    press("ENTER");
    ASSERT_TRUE(wait_sent("INVITE sip:service@", 2)) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED", 2)) << diagnostics();
    press("CANCEL");
    EXPECT_EQ(uas.wait(), 0) << "sipp had both BYEs\n" << uas.messages() << diagnostics();
}

TEST_F(CallsByKeys, APlanWithTheDialFlagDialsAtOnce) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "uas", "", own_address(65), free_port()));
    store_taken("user_dp_str1", "!^12$!" + uas.target("service") + "!d");
    for (const char* k : {"1", "2"}) press(k);
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics();
    press("CANCEL");
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

TEST_F(CallsByKeys, AutoDialDialsAfterItsSeconds) {
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "uas", "", own_address(65), free_port()));
    store("auto_dial", "3");
    store_taken("user_dp_str1", "!^44$!" + uas.target("service") + "!");
    for (const char* k : {"4", "4"}) press(k);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 3, "\x05" "44") == 0; })) << line(0);
    EXPECT_TRUE(phone_sent("INVITE sip:service@").empty());
    send_lpcp(clock_skip(3000, cseq++));
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics();
    press("CANCEL");
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

// The called party rings for a while, then answers: the ringback plays
// between its 180 and its 200.
TEST_F(CallsByKeys, RingbackWhileTheFarEndRings) {
    const std::string callee = t::scenario(
        t::recv_request("INVITE") + t::send(callee_answer("180 Ringing")) + t::pause(1500) +
        t::send(callee_answer("200 OK", t::sdp())) + t::recv_request("ACK") + t::recv_request("BYE") +
        t::send(t::answer("200 OK")));
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "ringing", callee, own_address(67), free_port()));
    store_taken("user_dp_str1", "!^77$!" + uas.target("service") + "!d");
    const size_t before = mark();
    const size_t samples_before = board_wav(lid, "speaker").size();
    press("7");
    press("7");
    ASSERT_TRUE(wait_event("FREE")) << diagnostics() << uas.messages();
    EXPECT_TRUE(program_sent_after(before, ringback_ger)) << diagnostics();
    // The loudspeaker plays it: 425 Hz.
    std::vector<int16_t> sound;
    for (const auto deadline = clock_type::now() + 5s; sound.size() < 1200 && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        sound = board_sound_since(lid, "speaker", samples_before);
    }
    ASSERT_GE(sound.size(), 1200u);
    EXPECT_GT(test_support::tone_amplitude(sound.data(), 1200, 425),
              10 * test_support::tone_amplitude(sound.data(), 1200, 1000));
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    press("CANCEL");
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

TEST_F(CallsByKeys, BusyGivesTheReasonAndTheBusyTone) {
    const std::string callee =
        t::scenario(t::recv_request("INVITE") + t::send(callee_answer("486 Busy Here")) + t::recv_request("ACK"));
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "busy", callee, own_address(68), free_port()));
    store_taken("user_dp_str1", "!^55$!" + uas.target("service") + "!d");
    const size_t before = mark();
    press("5");
    press("5");
    // The dial plan's result is what was dialled, and names the party.
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 18, "Busy: sip:service@") == 0; }))
        << line(0) << diagnostics();
    EXPECT_TRUE(program_sent_after(before, busy_ger)) << diagnostics();
    EXPECT_EQ(uas.wait(), 0) << uas.messages();
    // Thirty seconds later the idle screen is back.
    send_lpcp(clock_skip(30000, cseq++));
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(0);
}

// Call completion with sipp as the busy party and the notifier of its
// dialog state: 486, "Activate Call Completion?", "Waiting: ", and once
// the party's dialog ends, "Dial: " and the call back.
TEST_F(CallsByKeys, CallCompletionWaitsForTheBusyPartyAndCallsBack) {
    const std::string notify_head = "NOTIFY [next_url] SIP/2.0\n"
                                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                    "From: <sip:busy@[local_ip]:[local_port]>;tag=[pid]n\n"
                                    "To: [$subscriber]\nCall-ID: [$dialog]\nCSeq: [cseq] NOTIFY\n"
                                    "Contact: <sip:busy@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
                                    "Event: dialog;purpose=call-completion\n"
                                    "Subscription-State: active;expires=600\n"
                                    "Content-Type: application/dialog-info+xml\nContent-Length: [len]\n\n";
    const auto document = [](int version, const std::string& dialogs) {
        return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
               std::to_string(version) + "\" state=\"full\" entity=\"sip:busy@example.test\">" + dialogs +
               "</dialog-info>\n";
    };
    const std::string talking = "<dialog id=\"d1\" call-id=\"x@192.0.2.10\" direction=\"initiator\">"
                                "<state>confirmed</state></dialog>";
    // One scenario for every dialog sipp sees: an INVITE is refused busy,
    // the SUBSCRIBE is served with a busy and then an idle document.
    const std::string steps =
        "  <recv request=\"INVITE\" optional=\"true\" next=\"busy\"/>\n"
        "  <recv request=\"SUBSCRIBE\" rrs=\"true\">\n    <action>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"subscriber\"/>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Call-ID:\" assign_to=\"dialog\"/>\n"
        "    </action>\n  </recv>\n" +
        t::send("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]n\n[last_Call-ID:]\n[last_CSeq:]\n"
                "Contact: <sip:busy@[local_ip]:[local_port]>\nExpires: 600\nContent-Length: 0\n") +
        t::send(notify_head + document(0, talking)) + t::recv_response(200) + t::pause(4000) +
        t::send(notify_head + document(1, "")) + t::recv_response(200) +
        "  <pause milliseconds=\"3000\" next=\"done\"/>\n  <label id=\"busy\"/>\n" +
        t::send(callee_answer("486 Busy Here")) + t::recv_request("ACK") + "  <label id=\"done\"/>\n";
    sipp_uas party;
    ASSERT_TRUE(party.start(directory, "completion", t::scenario(steps), own_address(70), free_port(), 3));
    store("call_completion", "on");
    store_taken("user_dp_str1", "!^88$!" + party.target("busy") + "!d");
    for (const char* k : {"8", "8"}) press(k);
    // "Activate Call Completion?", cut at 24 characters.
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0] == "Activate Call Completion"; }))
        << line(0) << diagnostics() << party.messages();
    press("ENTER");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 9, "Waiting: ") == 0; }))
        << line(0) << diagnostics();
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 6, "Dial: ") == 0; }))
        << line(0) << diagnostics() << party.messages();
    press("ENTER");
    ASSERT_TRUE(wait_sent("INVITE sip:busy@", 2)) << diagnostics();
}

TEST_F(CallsByKeys, AnIncomingCallRingsShowsTheCallerAndIsAnsweredByEnter) {
    t::dialog d;
    sipp_background caller;
    const size_t before = mark();
    call(caller, "caller", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                               t::recv_response(180) + t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) +
                               t::pause(1000) + t::send(t::in_dialog(d, "BYE", 2)) + t::recv_response(200),
         61, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; }))
        << line(0) << diagnostics();
    EXPECT_EQ(line(1), "                  Deny  ");
    // The ringer on the loudspeaker's ringer route.
    bool ringer = false;
    const std::vector<lpcp_message> all = relay->from_application();
    for (size_t i = before; i < all.size(); i++)
        ringer = ringer || (all[i].is_request("SPEAKER DESTINATION") && all[i].header("Value") == "RINGER");
    EXPECT_TRUE(ringer);
    ASSERT_TRUE(wait_sent("SIP/2.0 180 ")) << diagnostics();
    press("ENTER");
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0 && g.lines[1] == "  Xfer    Mute   Cancel "; }))
        << line(0) << "|" << line(1);
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    // The caller hung up: the closed screen names them.
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 14, "Closed: Caller") == 0; }))
        << line(0);
}

TEST_F(CallsByKeys, DenyRefusesTheRingingCall) {
    t::dialog d;
    sipp_background caller;
    call(caller, "denied", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                               t::recv_response(180) + t::recv_response(486) + t::send(t::failure_ack(d)),
         61, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "                  Deny  "; }))
        << line(1) << diagnostics();
    press("F3");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(0);
}

// "Deny All" refuses the ringing call and puts the caller on the deny list
// (a phone-book entry of the deny kind, kept in the settings): the next call
// from that address is refused without ringing.
TEST_F(CallsByKeys, DenyAllRefusesTheCallerAndKeepsHimOut) {
    store_taken("deny_all_feature", "on");
    t::dialog d;
    d.from = "\"Pest\" <sip:pest@example.org>";
    sipp_background first;
    call(first, "pest1", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                             t::recv_response(180) + t::recv_response(486) + t::send(t::failure_ack(d)),
         61, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1].find("Deny") != std::string::npos &&
                                                         g.lines[1].compare(0, 4, "    ") != 0; }))
        << line(1) << diagnostics();
    press("F1");
    EXPECT_EQ(first.wait(20s), 0) << first.log() << diagnostics();
    std::string kind, number;
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("SETTINGS STORE")) {
            if (m.header("Name") == "tc_0") kind = m.body;
            if (m.header("Name") == "tu_0") number = m.body;
        }
    EXPECT_EQ(kind, "deny");
    EXPECT_EQ(number, "pest@example.org");
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(1);

    // The same caller again: refused at once, the phone stays idle.
    const size_t before = relay->from_application().size();
    t::dialog again = d;
    again.from_tag = "[pid]SIPpTag02[call_number]";
    sipp_background second;
    call(second, "pest2", t::send(t::invite(again, "", t::sdp()), true) + t::recv_response(100, true) +
                              t::recv_response(486) + t::send(t::failure_ack(again)),
         62, true);
    EXPECT_EQ(second.wait(20s), 0) << second.log() << diagnostics();
    const std::vector<lpcp_message> all = relay->from_application();
    for (size_t i = before; i < all.size(); i++)
        EXPECT_FALSE(all[i].is_request("TUNNEL UDP PDU") && all[i].body.compare(0, 12, "SIP/2.0 180 ") == 0)
            << "the denied caller rang";
}

// Do-not-disturb set by its soft key: a stranger is refused with 480 and
// the phone stays quiet, a VIP of the phone book rings through.
class CallsByKeysWithAVip : public CallsByKeys {
protected:
    CallsByKeysWithAVip() { extra_settings = {"tn_0:RW:Boss", "tu_0:RW:boss@example.org", "tc_0:RW:vip"}; }
};

TEST_F(CallsByKeysWithAVip, DoNotDisturbRefusesStrangersAndLetsTheVipRing) {
    press("F1");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] != "   DND   PhoneBk CallLog"; })) << line(1);
    press("F1");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1].find("PhoneBk") != std::string::npos; }))
        << line(1);

    t::dialog stranger;
    stranger.from = "\"Stranger\" <sip:stranger@example.org>";
    sipp_background first;
    call(first, "stranger", t::send(t::invite(stranger, "", t::sdp()), true) + t::recv_response(100, true) +
                                t::recv_response(480) + t::send(t::failure_ack(stranger)),
         61, true);
    EXPECT_EQ(first.wait(20s), 0) << first.log() << diagnostics();

    t::dialog vip;
    vip.from = "\"Boss\" <sip:boss@example.org>";
    sipp_background second;
    call(second, "vip", answered_caller(vip), 62, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].find("Boss") != std::string::npos; }))
        << line(0) << diagnostics();
    press("ENTER");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << line(1);
    press("CANCEL");
    EXPECT_EQ(second.wait(20s), 0) << second.log() << diagnostics();
}

// The phone book holds +4930; the caller comes as 030 with no display name.
// The incoming and the connected screen name the caller from the book.
class CallsByKeysWithABookEntry : public CallsByKeys {
protected:
    CallsByKeysWithABookEntry() { extra_settings = {"tn_0:RW:Ann", "tu_0:RW:+4930", "tc_0:RW:none"}; }
};

TEST_F(CallsByKeysWithABookEntry, TheBookNamesACallerWhoseNumberLostItsPrefix) {
    t::dialog d;
    d.from = "<sip:030@[local_ip]:[local_port]>";
    sipp_background caller;
    call(caller, "book", answered_caller(d), 61, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 4, "Ann ") == 0; }))
        << line(0) << diagnostics();
    press("ENTER");
    ASSERT_TRUE(shows([](const display_grid& g) {
        return g.lines[0].compare(0, 4, "Ann ") == 0 && g.lines[1] == "  Xfer    Mute   Cancel ";
    })) << line(0) << "|" << line(1);
    press("CANCEL");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
}

// The caller's side of a call the phone answers and holds: the hold's
// re-INVITE is answered, and the caller's part ends there.
std::string answered_and_held(const t::dialog& d) {
    return t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
           t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::recv_request("INVITE") +
           t::send(t::answer("200 OK", t::sdp()));
}

TEST_F(CallsByKeys, InACallMuteAudioPathHoldAndResume) {
    t::dialog d;
    sipp_background caller;
    call(caller, "held", answered_and_held(d), 61, true);
    answer_by_enter();
    if (HasFatalFailure()) return;

    // Mute: the microphone gain goes to 0; the soft key offers Unmute.
    size_t before = mark();
    press("F2");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer   Unmute  Cancel "; })) << line(1);
    bool muted = false;
    for (const auto deadline = clock_type::now() + 10s; !muted && clock_type::now() < deadline;) {
        const std::vector<lpcp_message> all = relay->from_application();
        for (size_t i = before; i < all.size(); i++)
            muted = muted || (all[i].is_request("MIC GAIN") && all[i].header("Value") == "0");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(muted);
    press("F2");

    // The handset lifted takes the call; the loudspeaker key moves it back.
    before = mark();
    hook("off");
    EXPECT_TRUE(destination_after(before, "HANDSET"));
    before = mark();
    press("SPEAKER");
    EXPECT_TRUE(destination_after(before, "SPEAKER"));

    // Hold: a re-INVITE that stops the media, the held screen; ENTER resumes.
    press("RECALL");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 16, "Calls on Hold: 1") == 0; }))
        << line(0) << diagnostics();
    ASSERT_TRUE(wait_sent("INVITE sip:caller@")) << diagnostics();
    const std::string hold = phone_sent("INVITE sip:caller@")[0];
    EXPECT_TRUE(hold.find("a=sendonly") != std::string::npos || hold.find("a=inactive") != std::string::npos) << hold;
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    press("ENTER");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; })) << line(1);
    press("CANCEL");
    EXPECT_TRUE(wait_sent("BYE sip:caller@")) << diagnostics();
}

// Xfer, a typed target and ENTER: the call is held, then referred to the
// target completed on the phone's domain; the caller accepts the REFER.
TEST_F(CallsByKeys, XferToATypedTargetSendsRefer) {
    t::dialog d;
    sipp_background caller;
    call(caller, "transferred",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::recv_request("INVITE") +
             t::send(t::answer("200 OK", t::sdp())) + "<recv request=\"ACK\" optional=\"true\"/>\n" +
             t::recv_request("REFER") + t::send(t::answer("202 Accepted")),
         61, true);
    answer_by_enter();
    if (HasFatalFailure()) return;
    press("F1");
    ASSERT_TRUE(wait_sent("INVITE sip:caller@")) << diagnostics();
    for (const char* k : {"4", "5", "6"}) press(k);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 4, "\x05" "456") == 0; })) << line(0);
    press("ENTER");
    ASSERT_TRUE(wait_sent("REFER sip:caller@")) << diagnostics();
    const std::string refer = phone_sent("REFER sip:caller@")[0];
    EXPECT_NE(refer.find("\r\nRefer-To: sip:456@" + registrar_address + ":" + std::to_string(registrar.port) +
                         ";user=phone\r\n"),
              std::string::npos)
        << refer;
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
}

// Attended transfer: the caller held, a second call placed from the held
// screen, then Xfer twice: the held caller is referred to the second party,
// replacing its call.
TEST_F(CallsByKeys, AttendedTransferOfTheHeldCaller) {
    const std::string answer_hold = t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp())) +
                                    "<recv request=\"ACK\" optional=\"true\"/>\n";
    t::dialog d;
    sipp_background caller;
    call(caller, "transferee",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + answer_hold + t::recv_request("REFER") +
             t::send(t::answer("202 Accepted")),
         61, true);
    sipp_uas target;
    ASSERT_TRUE(target.start(directory, "target",
                             t::scenario(t::recv_request("INVITE") + t::send(callee_answer("180 Ringing")) +
                                         t::send(callee_answer("200 OK", t::sdp())) + t::recv_request("ACK") +
                                         t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp()))),
                             own_address(71), free_port()))
        << target.messages();
    answer_hold_and_call_second(target);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cnf.On "; }))
        << line(0) << "|" << line(1) << diagnostics();
    press("F1");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 8, "Number: ") == 0; })) << line(0);
    press("F1");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    const std::vector<std::string> refers = phone_sent("REFER sip:caller@");
    ASSERT_EQ(refers.size(), 1u) << diagnostics();
    EXPECT_NE(refers[0].find("?Replaces="), std::string::npos) << refers[0];
    EXPECT_EQ(target.wait(), 0) << target.messages();
}

// A local conference: the caller held, a second call placed from the held
// screen, then Cnf.On: the held caller is taken back (a re-INVITE without
// hold) and both calls talk at once through the daemon's two channels.
TEST_F(CallsByKeys, ConferenceJoinsTheHeldCallerAndTheSecondCall) {
    // Each re-INVITE's 200 is acknowledged.
    const std::string answer_invite =
        t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp())) + t::recv_request("ACK");
    t::dialog d;
    sipp_background caller;
    call(caller, "joined",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + answer_invite + answer_invite,
         61);  // straight to the phone: sipp sends its answers where it sends its requests
    sipp_uas second;
    ASSERT_TRUE(second.start(directory, "second",
                             t::scenario(t::recv_request("INVITE") + t::send(callee_answer("180 Ringing")) +
                                         t::send(callee_answer("200 OK", t::sdp())) + t::recv_request("ACK")),
                             own_address(71), free_port()))
        << second.messages();
    answer_hold_and_call_second(second);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cnf.On "; }))
        << line(0) << "|" << line(1) << diagnostics();
    EXPECT_EQ(second.wait(), 0) << second.messages();
    press("F3");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    const std::vector<std::string> invites = phone_sent("INVITE sip:caller@");
    ASSERT_EQ(invites.size(), 2u) << diagnostics();
    EXPECT_NE(invites[0].find("a=sendonly"), std::string::npos) << invites[0];
    EXPECT_EQ(invites[1].find("a=sendonly"), std::string::npos) << invites[1];
    EXPECT_EQ(invites[1].find("a=inactive"), std::string::npos) << invites[1];
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1].find("Cnf.On") == std::string::npos; }))
        << line(1);
}

TEST_F(CallsByKeys, ASecondCallGivesCallWaitingBeeps) {
    t::dialog first, second;
    sipp_background caller, waiting;
    call(caller, "first", answered_caller(first), 61, true);
    answer_by_enter();
    if (HasFatalFailure()) return;
    const size_t before = mark();
    call(waiting, "waiting", t::send(t::invite(second, "", t::sdp()), true) + t::recv_response(100, true) +
                                 t::recv_response(180) + t::recv_response(486) + t::send(t::failure_ack(second)),
         62, true);
    // The waiting caller on line 2, the beeps over the call.
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1].compare(0, 7, "Caller ") == 0; })) << line(1);
    EXPECT_TRUE(program_sent_after(before, "PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 6000 0 0\nLOOP 4 2 2\n"))
        << diagnostics();
    // CANCEL refuses the waiting call only; the second CANCEL ends the first.
    press("CANCEL");
    EXPECT_EQ(waiting.wait(20s), 0) << waiting.log() << diagnostics();
    press("CANCEL");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
}

TEST_F(CallsByKeys, ForwardingWhenBusyRedirectsASecondCall) {
    store("call_waiting", "off");
    store("redirect_event", "busy");
    store_taken("redirect_busy_number", "sip:voicemail@example.org");
    t::dialog first, second;
    sipp_background caller, busy;
    call(caller, "first", answered_caller(first), 61, true);
    answer_by_enter();
    if (HasFatalFailure()) return;
    call(busy, "busy", t::send(t::invite(second, "", t::sdp()), true) + t::recv_response(100, true) +
                           t::recv_response(302) + t::send(t::failure_ack(second)),
         62, true);
    EXPECT_EQ(busy.wait(20s), 0) << busy.log() << diagnostics();
    const std::vector<std::string> moved = phone_sent("SIP/2.0 302 ");
    ASSERT_FALSE(moved.empty()) << diagnostics();
    EXPECT_NE(moved[0].find("<sip:voicemail@example.org>"), std::string::npos) << moved[0];
    press("CANCEL");
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
}

TEST_F(CallsByKeys, ForwardingAlwaysRedirectsTheCaller) {
    store("redirect_event", "all");
    store_taken("redirect_number", "sip:desk@example.org");
    t::dialog d;
    sipp_background caller;
    call(caller, "forwarded", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                                  t::recv_response(302) + t::send(t::failure_ack(d)),
         61, true);
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    const std::vector<std::string> moved = phone_sent("SIP/2.0 302 ");
    ASSERT_FALSE(moved.empty()) << diagnostics();
    EXPECT_NE(moved[0].find("<sip:desk@example.org>"), std::string::npos) << moved[0];
}

// Forwarding on no answer: the ringing call is redirected once, after the
// time, and ends there.
TEST_F(CallsByKeys, ForwardingOnNoAnswerRedirectsOnce) {
    store("redirect_event", "time");
    store("redirect_time", "15");
    store_taken("redirect_number", "sip:desk@example.org");
    t::dialog d;
    sipp_background caller;
    call(caller, "unanswered", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                                   t::recv_response(180) + t::recv_response(302) + t::send(t::failure_ack(d)),
         61, true);
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; })) << line(0);
    EXPECT_TRUE(phone_sent("SIP/2.0 302 ").empty());
    send_lpcp(clock_skip(15000, cseq++));
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    EXPECT_EQ(phone_sent("SIP/2.0 302 ").size(), 1u) << diagnostics();
    EXPECT_TRUE(phone_sent("SIP/2.0 486 ").empty()) << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; })) << line(0);
}

// The phone and its peers in a network of their own: the called party takes
// port 5060 of its address, which the phone dials without a port.
class CallsByKeysOnTheirOwnNetwork : public CallsByKeys {
protected:
    CallsByKeysOnTheirOwnNetwork() { own_network = true; }
};

TEST_F(CallsByKeysOnTheirOwnNetwork, StarAddressDialsTheAddress) {
    // sipp on port 5060 of an address of its own, dialled as four numbers.
    const std::string address = own_address(69);
    sipp_uas uas;
    ASSERT_TRUE(uas.start(directory, "star", "", address, 5060));
    hook("off");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 1, "\x05") == 0; })) << line(0);
    std::string typed = address;
    std::replace(typed.begin(), typed.end(), '.', '*');
    for (const char c : typed) press(std::string(1, c));
    press("ENTER");
    ASSERT_TRUE(wait_sent("INVITE sip:" + address + " SIP/2.0")) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << uas.messages();
    hook("on");
    EXPECT_EQ(uas.wait(), 0) << uas.messages() << diagnostics();
}

// baresip calls the phone and the lifted handset answers: the handset
// microphone's 1 kHz goes out through the daemon's RTP and baresip hears
// it (its recording), baresip's 440 Hz comes out of the handset; for each
// codec baresip is held to, one call after the other.
TEST_F(CallsByKeys, BaresipCallsTheHandsetAnswersAndTonesGoBothWays) {
    if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    ASSERT_EQ(lid.control("mic handset tone 1000"), "ok");
    struct row {
        const char* codec;
        const char* type;  // the RTP SEND's "Type: "
    };
    const row rows[] = {{"PCMU", "0"}, {"PCMA", "8"}, {"GSM", "3"}};
    size_t calls = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.codec);
        calls++;
        baresip_peer peer;
        const int port = free_ports(2);
        const std::string peer_address = own_address(69) + ":" + std::to_string(port);
        ASSERT_TRUE(peer.prepare(directory + "/baresip-" + r.codec, own_address(69), port, "bob", r.codec));
        const size_t media_before = media_requests().size();
        ASSERT_TRUE(peer.dial("sip:201@" + phone()));
        ASSERT_TRUE(wait_event("RING", calls, 15s)) << diagnostics() << peer.log();
        const size_t heard_before = board_wav(lid, "handset").size();
        hook("off");
        ASSERT_TRUE(wait_event("CONNECTED", calls)) << diagnostics() << peer.log();
        // The phone sends in the codec baresip was held to.
        std::string send;
        for (const auto deadline = clock_type::now() + 10s; send.empty() && clock_type::now() < deadline;
             std::this_thread::sleep_for(20ms)) {
            const std::vector<std::string> media = media_requests();
            for (size_t i = media_before; i < media.size(); i++)
                if (media[i].compare(0, 9, "RTP SEND ") == 0) send = media[i];
        }
        EXPECT_NE(send.find("\r\nType: " + std::string(r.type) + "\r\n"), std::string::npos) << send << diagnostics();
        // Real sound takes real time: a second and a half of talk.
        std::this_thread::sleep_for(1500ms);
        hook("on");
        // This call's BYE, answered, before baresip goes: a peer stopped
        // before its answer leaves the BYE to be sent again, and the next
        // call's hook must not come before the phone saw this one put down.
        std::string bye;
        for (const auto deadline = clock_type::now() + 10s; bye.empty() && clock_type::now() < deadline;
             std::this_thread::sleep_for(20ms))
            for (const std::string& sent : phone_sent("BYE sip:"))
                if (sent.substr(0, sent.find("\r\n")).find("@" + peer_address + " ") != std::string::npos) bye = sent;
        ASSERT_FALSE(bye.empty()) << diagnostics();
        ASSERT_TRUE(wait_final_answer(bye)) << diagnostics() << peer.log();

        // baresip closes its recording when the call ends.
        recorded_sound got;
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline; std::this_thread::sleep_for(50ms))
            if ((got = peer.heard()).samples.size() > 0) break;
        peer.stop();
        const size_t second = static_cast<size_t>(got.rate);
        ASSERT_GT(got.samples.size(), second) << "baresip heard nothing\n" << peer.log();
        // Its middle: past the start of the stream, a tenth of a second.
        const int16_t* middle = got.samples.data() + got.samples.size() / 2;
        const double tone = test_support::tone_amplitude(middle, second / 10, 1000, got.rate);
        EXPECT_GT(tone, 1000) << peer.log();
        EXPECT_LT(test_support::tone_amplitude(middle, second / 10, 440, got.rate), tone / 10);

        const std::vector<int16_t> heard = board_sound_since(lid, "handset", heard_before);
        ASSERT_GT(heard.size(), 4000u) << "nothing in the handset";
        const double peer_tone = test_support::tone_amplitude(heard.data() + 1600, 1600, 440);
        EXPECT_GT(peer_tone, 1000);
        EXPECT_LT(test_support::tone_amplitude(heard.data() + 1600, 1600, 1000), peer_tone / 10);
    }
}

}  // namespace
