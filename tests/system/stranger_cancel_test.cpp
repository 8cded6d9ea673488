// A CANCEL from a host that learnt a call's Call-ID: the real phone on the
// real daemon, registered at kamailio, dials 2000 by its keys; kamailio
// passes the call on to sipp as the called party. A stranger at another
// loopback address cancels the call, answered and still ringing, with the
// Call-ID (with a To without tag and CSeq 1, and with the phone's own From
// as well): the phone answers 481, the call stays on the display, and the
// hook ends it as it ends any call: BYE for the answered one, CANCEL for the
// ringing one, and the 200 that the callee sends after that CANCEL is
// acknowledged and ended with BYE. Beside it, a caller's CANCEL of an
// incoming call, through kamailio and directly over TCP, still ends it with
// 200 and 487. And a BYE without To tag, which kamailio relays to the phone
// from anyone who knows the Call-ID of an incoming call: only the caller's
// own (its From tag) ends the ringing call.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// The called party's answer to the last request, with its To tag.
std::string callee_answer(const std::string& status, bool sdp = false) {
    return uas_send("SIP/2.0 " + status, "", sdp);
}

class StrangerCancel : public idle_phone_fixture {
protected:
    StrangerCancel() {
        callee_port = free_port();
        registrar.next_hop = callee_address + ":" + std::to_string(callee_port);
    }

    // Lifts the handset and dials 2000, which goes to the registrar; the
    // phone's INVITE.
    std::string dial_2000() {
        hook("off");
        if (!shows([](const display_grid& g) { return g.lines[0].compare(0, 1, "\x05") == 0; })) {
            ADD_FAILURE() << "no dial screen: |" << screen_of(relay->from_application()).lines[0];
            return std::string();
        }
        std::string typed;
        for (const char* k : {"2", "0", "0", "0"}) {
            press(k);
            typed += k;
            // Each key shown before the next: the same key pressed twice at
            // once would count once.
            const std::string shown = "\x05" + typed;
            if (!shows([&](const display_grid& g) { return g.lines[0].compare(0, shown.size(), shown) == 0; })) {
                ADD_FAILURE() << "typed " << typed << ", shown |" << screen_of(relay->from_application()).lines[0];
                return std::string();
            }
        }
        press("ENTER");
        if (!wait_sent("INVITE sip:2000@")) {
            ADD_FAILURE() << "no INVITE\n" << diagnostics();
            return std::string();
        }
        return phone_sent("INVITE sip:2000@").front();
    }

    // The stranger's CANCELs of the call: one with a From of its own, one
    // with the phone's; each answered 481 (or not at all).
    void cancel_as_stranger(const std::string& invite) {
        udp_collector stranger;
        ASSERT_TRUE(stranger.open(own_address(72), 0));
        const std::string call_id = sip_header(invite, "Call-ID");
        const std::string to = sip_header(invite, "To");
        const std::vector<std::string> froms = {"<sip:mallory@" + stranger.address + ">;tag=m1",
                                                sip_header(invite, "From")};
        int n = 0;
        for (const std::string& from : froms) {
            const std::string text = "CANCEL sip:2000@" + registrar_address + ":" + std::to_string(registrar.port) +
                                     " SIP/2.0\r\nVia: SIP/2.0/UDP " + stranger.address + ":" +
                                     std::to_string(stranger.port) + ";branch=z9hG4bK-mallory" + std::to_string(n++) +
                                     "\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id +
                                     "\r\nCSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
            ASSERT_TRUE(stranger.send_to("127.0.0.1", sip_port, text));
        }
        EXPECT_TRUE(stranger.wait_for_all({"SIP/2.0 481 ", call_id}, froms.size(), 5s)) << diagnostics();
        EXPECT_TRUE(stranger.with("SIP/2.0 200").empty()) << diagnostics();
    }

    // Every first line the display showed, in order.
    std::vector<std::string> first_lines() {
        std::vector<std::string> out;
        display_grid grid;
        for (const lpcp_message& m : display_requests(relay->from_application())) {
            grid.apply(m);
            if (out.empty() || out.back() != grid.lines[0]) out.push_back(grid.lines[0]);
        }
        return out;
    }
    bool closed_shown() {
        for (const std::string& l : first_lines())
            if (l.compare(0, 7, "Closed:") == 0) return true;
        return false;
    }

    std::string callee_address = own_address(71);
    int callee_port = 0;
};

TEST_F(StrangerCancel, AnAnsweredCallStaysAndTheHookEndsItWithBye) {
    sipp_uas callee;
    ASSERT_TRUE(callee.start(directory, "answering", uas_scenario(
        t::recv_request("INVITE") + callee_answer("180 Ringing") + callee_answer("200 OK", true) +
        t::recv_request("ACK") + t::recv_request("BYE") + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        callee_address, callee_port));
    const std::string invite = dial_2000();
    ASSERT_FALSE(invite.empty());
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << callee.messages();

    cancel_as_stranger(invite);
    EXPECT_TRUE(events("CLOSED").empty()) << diagnostics();
    EXPECT_FALSE(closed_shown()) << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; }));

    hook("on");
    EXPECT_EQ(callee.wait(), 0) << "the callee had the phone's BYE\n" << callee.messages() << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }));
}

TEST_F(StrangerCancel, ARingingCallStaysAndTheHookCancelsItAndEndsALateAnswer) {
    // The callee rings; the phone's CANCEL it answers 200, and then answers
    // the INVITE with 200 as well, with the INVITE's Vias and CSeq.
    const std::string late_answer =
        "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\nVia:[$via1]\nVia:[$via2]\n[last_From:]\n"
        "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq:[$cseq]\n"
        "Contact: <sip:[local_ip]:[local_port];transport=[transport]>\nContent-Type: application/sdp\n"
        "Content-Length: [len]\n\nv=0\no=user1 1 1 IN IP[local_ip_type] [local_ip]\ns=-\n"
        "c=IN IP[media_ip_type] [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
        "    ]]>\n  </send>\n";
    sipp_uas callee;
    ASSERT_TRUE(callee.start(directory, "ringing", uas_scenario(
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"1\" assign_to=\"via1\"/>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"2\" assign_to=\"via2\"/>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"cseq\"/>\n"
        "    </action>\n  </recv>\n" +
        callee_answer("180 Ringing") + t::recv_request("CANCEL") + callee_answer("200 OK") + late_answer +
        t::recv_request("ACK") + t::recv_request("BYE") + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        callee_address, callee_port));
    const std::string invite = dial_2000();
    ASSERT_FALSE(invite.empty());
    ASSERT_TRUE(wait_event("FREE")) << diagnostics() << callee.messages();

    cancel_as_stranger(invite);
    EXPECT_TRUE(events("CLOSED").empty()) << diagnostics();
    EXPECT_FALSE(closed_shown()) << diagnostics();
    EXPECT_TRUE(events("CONNECTED").empty()) << diagnostics();

    hook("on");
    EXPECT_EQ(callee.wait(), 0) << "the callee had the phone's CANCEL, and its late 200 the ACK and the BYE\n"
                                << callee.messages() << diagnostics();
    EXPECT_EQ(phone_sent("CANCEL sip:2000@").size(), 1u) << diagnostics();
    EXPECT_TRUE(events("CONNECTED").empty()) << "a 200 after the phone's CANCEL connects nothing\n" << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }));
}

// The caller's own CANCEL, through kamailio and directly over TCP, ends the
// ringing call with 200 and 487.
TEST_F(StrangerCancel, TheCallersCancelStillEndsARingingCall) {
    const struct {
        const char* name;
        bool through_proxy;
        std::vector<std::string> options;
    } rows[] = {{"through the registrar", true, {}}, {"directly over TCP", false, {"-t", "t1"}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        t::dialog d;
        sipp_background caller;
        const std::string name = std::string("by-caller-") + (r.through_proxy ? "proxy" : "tcp");
        call(caller, name,
             t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
                 t::pause(500) + t::send(t::cancel(d)) + t::recv_response(200) + t::recv_response(487) +
                 t::send(t::failure_ack(d)),
             r.through_proxy ? 61 : 62, r.through_proxy, r.options);
        EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
        // Each answer once (a repeated INVITE has the phone's last answer
        // again).
        std::vector<std::string> answers;
        for (const std::string& text : phone_sent("SIP/2.0 ")) {
            const std::string answer = text.substr(0, text.find("\r\n")) + " " + sip_header(text, "CSeq");
            if (sip_header(text, "Call-ID") == name + "@test" && (answers.empty() || answers.back() != answer))
                answers.push_back(answer);
        }
        const std::vector<std::string> expected = {"SIP/2.0 180 Ringing 1 INVITE", "SIP/2.0 200 OK 1 CANCEL",
                                                   "SIP/2.0 487 Request Terminated 1 INVITE"};
        EXPECT_EQ(answers, expected) << diagnostics();
        size_t over_tcp = 0;
        for (const lpcp_message& m : relay->from_application())
            over_tcp += m.is_request("TUNNEL TCP PDU") && m.body.find(name + "@test") != std::string::npos;
        EXPECT_EQ(over_tcp > 0, !r.through_proxy) << diagnostics();
    }
    EXPECT_EQ(events("CLOSED").size(), 2u) << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }));
}

// A stranger who learnt the Call-ID of a call ringing through kamailio
// sends kamailio a BYE for user 201 without To tag; kamailio relays it to
// the phone from its own address, where the call's INVITE came from. It
// names neither the dialog nor the caller: 481, and the call rings on, until
// the caller's own BYE without To tag, relayed the same way, ends it.
TEST_F(StrangerCancel, AnUntaggedByeRelayedByTheRegistrarEndsOnlyTheCallersCall) {
    t::dialog d;
    sipp_background caller;
    call(caller, "relayed-bye",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::pause(4000) + t::send(t::untagged_bye(d, 2)) + t::recv_response(200),
         61, true);
    ASSERT_TRUE(wait_event("RING")) << diagnostics();

    udp_collector stranger;
    ASSERT_TRUE(stranger.open(own_address(72), 0));
    const std::string bye = "BYE sip:201@" + registrar_address + ":" + std::to_string(registrar.port) +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP " + stranger.address + ":" + std::to_string(stranger.port) +
                            ";branch=z9hG4bK-mallory-bye\r\nFrom: <sip:mallory@" + stranger.address +
                            ">;tag=m1\r\nTo: <sip:201@" + registrar_address +
                            ">\r\nCall-ID: relayed-bye@test\r\nCSeq: 1 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(stranger.send_to(registrar_address, registrar.port, bye));
    EXPECT_TRUE(stranger.wait_for("SIP/2.0 481 ", 1, 5s)) << diagnostics();
    EXPECT_TRUE(stranger.with("SIP/2.0 200").empty()) << "the phone took the stranger's BYE\n" << diagnostics();
    EXPECT_TRUE(events("CLOSED").empty()) << diagnostics();

    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    EXPECT_TRUE(wait_event("CLOSED")) << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }));
}

}  // namespace
