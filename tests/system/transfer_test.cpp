// Call transfer end to end: sipp calls the real phone application on the
// real daemon and, once answered, REFERs the call to a second sipp (the
// target); the phone calls the target and reports its progress in sipfrag
// NOTIFYs. The other way, the test makes the phone transfer its call, blind
// or attended with Replaces, and the final NOTIFY ends the call. A REFER
// outside any call from the registrar's address (click to dial) is accepted
// by the keys of the idle phone and becomes a call with its media.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/tone_analysis.h"
#include "system/board_audio.h"
#include "system/call_peers.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

std::string header_value(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

std::string body_of(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// An answer of sipp as the called party: the To gets its tag.
std::string uas_answer(const std::string& status, const std::string& body = "") {
    return "SIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]tgt\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:target@[local_ip]:[local_port]>\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body;
}

// Receives a request of the phone and answers it 200.
std::string take(const std::string& method) { return t::recv_request(method) + t::send(t::answer("200 OK")); }

class Transfer : public incoming_call_fixture {
protected:
    // The caller's call, answered by the test as the user interface does.
    void answer_call(sipp_background& caller, const std::string& name, const std::string& steps, int block,
                     size_t ring) {
        call(caller, name, steps, block);
        ASSERT_TRUE(wait_event("RING", ring)) << diagnostics() << caller.log();
        const std::string event = events("RING")[ring - 1];
        const std::string id = event.substr(5, event.find('|', 5) - 5);
        command("ACKS", {id, name});
        command("ACCEPT", {name});
    }
};

// The caller of a call that it transfers to `refer_to` once answered; it
// takes the phone's NOTIFYs and hangs up after the last.
std::string transferor(const t::dialog& d, const std::string& refer_to, int notifies) {
    std::string steps = t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                        t::recv_response(180) + t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) +
                        t::pause(300) +
                        t::send(t::in_dialog(d, "REFER", 2,
                                             "Refer-To: " + refer_to + "\nReferred-By: <sip:caller@[local_ip]>\n")) +
                        t::recv_response(202);
    for (int i = 0; i < notifies; i++) steps += take("NOTIFY");
    return steps + t::send(t::in_dialog(d, "BYE", 3)) + t::recv_response(200);
}

// The transfer target: rings, answers, and is hung up by the test's end.
std::string target_steps() {
    return t::recv_request("INVITE") + t::send(uas_answer("100 Trying")) + t::send(uas_answer("180 Ringing")) +
           t::pause(200) + t::send(uas_answer("200 OK", t::sdp())) + t::recv_request("ACK");
}

}  // namespace

TEST_F(Transfer, AReferredCallReachesTheTargetAndItsProgressGoesBackInSipfrag) {
    const int target_port = free_port();
    sipp_background target;
    ASSERT_TRUE(target.start(directory, "target", t::scenario(target_steps()), phone(), own_address(66), target_port,
                             {"-mp", std::to_string(free_media_ports())}));
    const std::string refer_to = "<sip:3000@" + own_address(66) + ":" + std::to_string(target_port) +
                                 "?Replaces=xyz%40host%3Bto-tag%3D1%3Bfrom-tag%3D2&Route=%3Csip:evil%3E>";
    t::dialog d;
    sipp_background caller;
    answer_call(caller, "referred", transferor(d, refer_to, 3), 61, 1);
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    EXPECT_EQ(target.wait(5s), 0) << target.log();

    ASSERT_TRUE(wait_sent("INVITE sip:3000@")) << diagnostics();
    const std::vector<std::string> invites = phone_sent("INVITE sip:3000@");
    ASSERT_FALSE(invites.empty()) << diagnostics();
    EXPECT_EQ(header_value(invites[0], "Replaces"), "xyz@host;to-tag=1;from-tag=2") << invites[0];
    EXPECT_EQ(header_value(invites[0], "Route"), "") << "an unsafe URI header stays out";
    EXPECT_NE(header_value(invites[0], "Referred-By").find("<sip:caller@" + own_address(61)), std::string::npos)
        << invites[0];

    // One NOTIFY per answer of the target: active while provisional,
    // terminated with the final one.
    const std::vector<std::string> notifies = phone_sent("NOTIFY ");
    ASSERT_EQ(notifies.size(), 3u) << diagnostics();
    const char* const fragments[] = {"SIP/2.0 100 Trying\r\n", "SIP/2.0 180 Ringing\r\n", "SIP/2.0 200 OK\r\n"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(header_value(notifies[i], "Event"), "refer");
        EXPECT_EQ(header_value(notifies[i], "Content-Type"), "message/sipfrag;version=2.0");
        EXPECT_EQ(body_of(notifies[i]), fragments[i]);
        EXPECT_EQ(header_value(notifies[i], "Subscription-State"),
                  i < 2 ? "active;expires=60" : "terminated;reason=noresource");
    }
    EXPECT_FALSE(events("CONNECTED").empty());
}

TEST_F(Transfer, OurBlindTransferSendsReferAndEndsTheCallOnTheFinalNotify) {
    t::dialog d;
    const std::string steps =
        t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
        t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::recv_request("REFER") +
        t::send(t::answer("202 Accepted")) +
        t::send(t::in_dialog(d, "NOTIFY", 2, "Event: refer\nSubscription-State: terminated;reason=noresource\n",
                             "SIP/2.0 200 OK\n", "message/sipfrag;version=2.0")) +
        t::recv_response(200) + take("BYE");
    sipp_background caller;
    answer_call(caller, "blind", steps, 61, 1);
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics();
    command("REFER", {"blind", "3000"});
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    const std::vector<std::string> refers = phone_sent("REFER ");
    ASSERT_EQ(refers.size(), 1u) << diagnostics();
    EXPECT_EQ(header_value(refers[0], "Refer-To"), "sip:3000");
    EXPECT_EQ(header_value(refers[0], "Referred-By"), "sip:201@127.0.0.1");
    EXPECT_FALSE(events("CONTINUED").empty());
    EXPECT_FALSE(phone_sent("BYE ").empty()) << "the final NOTIFY ends the call";
}

TEST_F(Transfer, AttendedTransferReplacesTheConsultationCall) {
    t::dialog first;
    const std::string transferee =
        t::send(t::invite(first, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
        t::recv_response(200) + t::send(t::in_dialog(first, "ACK", 1)) + t::recv_request("REFER") +
        t::send(t::answer("202 Accepted")) +
        t::send(t::in_dialog(first, "NOTIFY", 2, "Event: refer\nSubscription-State: terminated;reason=noresource\n",
                             "SIP/2.0 200 OK\n", "message/sipfrag;version=2.0")) +
        t::recv_response(200) + take("BYE");
    t::dialog second;
    second.call_id = "consult-[pid]@test";
    second.from_tag = "c[pid]";
    const std::string consultation = t::send(t::invite(second, "", t::sdp()), true) + t::recv_response(100, true) +
                                     t::recv_response(180) + t::recv_response(200) +
                                     t::send(t::in_dialog(second, "ACK", 1)) + t::pause(4000);
    sipp_background a, b;
    answer_call(a, "held", transferee, 61, 1);
    answer_call(b, "consult", consultation, 65, 2);
    ASSERT_TRUE(wait_event("CONNECTED", 2)) << diagnostics();
    command("TRANSFER", {"held", "consult"});
    EXPECT_EQ(a.wait(20s), 0) << a.log() << diagnostics();
    const std::vector<std::string> refers = phone_sent("REFER ");
    ASSERT_EQ(refers.size(), 1u) << diagnostics();
    const std::string refer_to = header_value(refers[0], "Refer-To");
    EXPECT_EQ(refer_to.find("sip:caller@" + own_address(65)), 0u) << refer_to;
    EXPECT_NE(refer_to.find("?Replaces=consult-"), std::string::npos) << refer_to;
    // The target of the Replaces is the consultation caller: its own tag is
    // the to-tag, the phone's the from-tag.
    EXPECT_NE(refer_to.find("%3Bto-tag%3Dc"), std::string::npos) << refer_to;
    EXPECT_NE(refer_to.find("%3Bfrom-tag%3D"), std::string::npos) << refer_to;
    b.stop();
}

namespace {

class ClickToDial : public idle_phone_fixture {};

// The REFER of the registrar's address, outside any dialog, asking the
// phone to call `target`.
std::string click_to_dial_refer(const std::string& target) {
    return "REFER sip:201@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:ctd@[local_ip]:[local_port]>;tag=[pid]ctd\nTo: <sip:201@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\nCSeq: 1 REFER\nContact: <sip:ctd@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
           "Refer-To: <" + target + ">\nReferred-By: <sip:ctd@[local_ip]>\nContent-Length: 0\n";
}

}  // namespace

// The registrar asks for a call; the dial screen shows the target, ENTER
// places it: the INVITE carries the identity's offer and, once answered by
// sipp (which echoes what it hears), the phone's microphone tone comes back
// out of its speaker.
TEST_F(ClickToDial, TheAcceptedCallIsPlacedWithItsMediaBothWays) {
    sipp_uas target;
    ASSERT_TRUE(target.start(directory, "ctd_target", "", own_address(66), free_port(), 1,
                             {"-rtp_echo", "-mp", std::to_string(free_media_ports())}));
    ASSERT_EQ(lid.control("mic speaker tone 1000"), "ok");
    // The registrar's REFER; its answer and the reports of the call's
    // progress (ringing, then answered) come back in its dialog.
    const std::string refer = t::scenario(t::send(click_to_dial_refer(target.target("service"))) +
                                          t::recv_response(202) + take("NOTIFY") + take("NOTIFY"));
    sipp_background referrer;
    ASSERT_TRUE(referrer.start(directory, "ctd", refer, phone(), registrar_address, 0, {"-cid_str", "ctd@test"}));
    ASSERT_TRUE(shows_text("service@")) << diagnostics() << referrer.log();
    const size_t heard_before = board_wav(lid, "speaker").size();
    press("ENTER");
    ASSERT_TRUE(wait_sent("INVITE sip:service@")) << diagnostics();
    const std::string invite = phone_sent("INVITE sip:service@")[0];
    const std::string offer = invite.substr(invite.find("\r\n\r\n") + 4);
    EXPECT_EQ(sip_header(invite, "Content-Type"), "application/sdp") << invite;
    EXPECT_NE(offer.find("\r\nm=audio "), std::string::npos) << offer;
    EXPECT_EQ(offer.find("\r\nm=audio 0 "), std::string::npos) << offer;
    EXPECT_NE(offer.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find(" IN IP4 127.0.0.1\r\ns="), std::string::npos) << offer;
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << target.messages();
    // The daemon receives and sends the call's RTP.
    bool receiving = false, sending = false;
    for (const std::string& m : media_requests()) {
        receiving = receiving || m.rfind("RTP RECV ", 0) == 0;
        sending = sending || m.rfind("RTP SEND ", 0) == 0;
    }
    EXPECT_TRUE(receiving && sending) << diagnostics();

    // The tone the phone sends comes back from sipp to its speaker.
    std::vector<int16_t> heard;
    for (const auto deadline = clock_type::now() + 15s;
         heard.size() < 8000 && clock_type::now() < deadline; std::this_thread::sleep_for(100ms))
        heard = board_sound_since(lid, "speaker", heard_before);
    ASSERT_GE(heard.size(), 8000u) << "nothing came back to the speaker\n" << diagnostics();
    EXPECT_GT(test_support::tone_amplitude(heard.data() + 1600, 1600, 1000), 1000);
    EXPECT_TRUE(phone_sent("BYE ").empty()) << "the call stays up\n" << diagnostics();
    EXPECT_EQ(referrer.wait(20s), 0) << referrer.log() << diagnostics();
    const std::vector<std::string> notifies = phone_sent("NOTIFY ");
    ASSERT_EQ(notifies.size(), 2u) << diagnostics();
    EXPECT_EQ(header_value(notifies[1], "Call-ID"), "ctd@test");
    EXPECT_EQ(body_of(notifies[1]), "SIP/2.0 200 OK\r\n");

    press("CANCEL");
    EXPECT_EQ(target.wait(), 0) << target.messages() << diagnostics();
}
