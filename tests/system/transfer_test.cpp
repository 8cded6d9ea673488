// Call transfer end to end: sipp calls the real phone application on the
// real daemon and, once answered, REFERs the call to a second sipp (the
// target); the phone calls the target and reports its progress in sipfrag
// NOTIFYs. The other way, the test makes the phone transfer its call, blind
// or attended with Replaces, and the final NOTIFY ends the call.
#include <string>
#include <vector>

#include "gtest/gtest.h"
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
                             {"-mp", std::to_string(free_port())}));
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
