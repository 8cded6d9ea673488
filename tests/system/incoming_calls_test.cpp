// Incoming calls end to end: sipp calls the real phone application on the
// real daemon (through kamailio, or directly), the test answers as the user
// interface does, and checks what the phone answers, the events it reports
// and the exact requests it writes to the daemon's media.
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/incoming_call_flows.h"

#ifndef VANT710_PATH
#error "VANT710_PATH names the phone application"
#endif

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

std::string header_of(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

std::string body_of(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// "RTP RECV" and the rest, as the phone writes them.
std::string rtp_recv(int port, int channel = 0) {
    return "RTP RECV LPCP/1.1\r\nChannel: RTP" + std::to_string(channel) + "\r\nPort: " + std::to_string(port) + " " +
           std::to_string(port + 1) + "\r\n";
}
std::string rtp_end(const char* direction, int channel = 0) {
    return "RTP END LPCP/1.1\r\nChannel: RTP" + std::to_string(channel) + "\r\nDir: " + direction + "\r\n";
}

// The RTP SEND of a PCMU call to the peer's media, with its SSRC.
std::string rtp_send(const std::string& remote, const std::string& ssrc, bool with_tos = true) {
    return "RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: " + remote + "\r\nSymRTP: true\r\nFrame-Length: 20\r\n" +
           "Type: 0\r\n" + (with_tos ? "Tos: 160\r\n" : "") + "Ssrc: " + ssrc + "\r\nSC: off\r\n";
}

std::string dtmf(const std::string& mode_lines, const std::string& payload = "101") {
    return "SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\n" + (payload.empty() ? "" : "Payload: " + payload + "\r\n") +
           mode_lines;
}
const char* const out_of_band = "Value: on\r\nIn-Band: off\r\nOut-Of-Band: on\r\n";

// The SSRC the phone announced for its media: "Ssrc: " of its RTP SEND.
std::string ssrc_of(const std::vector<std::string>& media) {
    static const std::regex ssrc(R"(Ssrc: ([0-9a-f]{8}))");
    for (const std::string& m : media) {
        std::smatch found;
        if (std::regex_search(m, found, ssrc)) return found[1];
    }
    return std::string();
}

// The media address sipp announced: its address and -mp port.
std::string remote_media(const std::string& sipp_log) {
    static const std::regex media(R"(c=IN IP4 ([0-9.]+)[\s\S]*?m=audio (\d+))");
    std::smatch found;
    return std::regex_search(sipp_log, found, media) ? std::string(found[1]) + ":" + std::string(found[2]) : "";
}

class IncomingCallViaProxy : public incoming_call_fixture {
protected:
    IncomingCallViaProxy() { with_proxy = true; }
};

class IncomingCall : public incoming_call_fixture {};

// The caller's side of an answered call: INVITE with an offer, 180, 200,
// ACK, a while of talk, BYE.
std::string answered_call(const t::dialog& d, const std::string& headers = "", int talk_ms = 500) {
    return t::send(t::invite(d, headers, t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
           t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::pause(talk_ms) +
           t::send(t::in_dialog(d, "BYE", 2)) + t::recv_response(200);
}

TEST_F(IncomingCallViaProxy, RingRingingAnswerMediaAndHangUp) {
    t::dialog d;
    sipp_background caller;
    call(caller, "first", answered_call(d), 61, true);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << caller.log();
    const std::vector<std::string> ring = events("RING");
    EXPECT_EQ(ring[0].find("RING|-2|Caller <sip:caller@" + own_address(61) + ":"), 0u) << ring[0];
    EXPECT_EQ(events("CALL-INFO"), std::vector<std::string>{"CALL-INFO|-2||||||"});
    command("ACKS", {"-2", "call1"});
    ASSERT_TRUE(wait_sent("SIP/2.0 180 ")) << diagnostics();
    command("ACCEPT", {"call1"});
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    EXPECT_EQ(events("CONNECTED"), std::vector<std::string>{"CONNECTED|call1||||||"});
    EXPECT_EQ(events("CLOSED"), std::vector<std::string>{"CLOSED|call1||||||"});

    // The answer carries the phone's SDP answer on the allocated port.
    const std::string ok = phone_sent("SIP/2.0 200 ")[0];
    const std::string sdp = body_of(ok);
    EXPECT_NE(sdp.find("m=audio " + std::to_string(rtp_start + 2) + " RTP/AVP 0 101"), std::string::npos) << ok;
    EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << ok;
    EXPECT_NE(sdp.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << ok;
    EXPECT_EQ(header_of(ok, "Content-Type"), "application/sdp");

    // Media: receive on the first allocated port, send to sipp's media,
    // DTMF by telephone events; the BYE stops both streams.
    ASSERT_TRUE(wait_media(5)) << diagnostics();
    const std::vector<std::string> media = media_requests();
    const std::string ssrc = ssrc_of(media);
    const std::string remote = remote_media(caller.log());
    ASSERT_FALSE(remote.empty()) << caller.log();
    const std::vector<std::string> expected = {rtp_recv(rtp_start + 2), rtp_send(remote, ssrc), dtmf(out_of_band),
                                               rtp_end("SEND"), rtp_end("RECV")};
    ASSERT_GE(media.size(), expected.size()) << diagnostics();
    EXPECT_EQ(std::vector<std::string>(media.begin(), media.begin() + 5), expected) << diagnostics();

    // A second call takes the next port: the end of the range wraps to its
    // start.
    t::dialog second;
    sipp_background caller2;
    call(caller2, "second", answered_call(second, "", 300), 61, true);
    ASSERT_TRUE(wait_event("RING", 2)) << diagnostics();
    command("ACKS", {"-4", "call2"});
    command("ACCEPT", {"call2"});
    EXPECT_EQ(caller2.wait(20s), 0) << caller2.log() << diagnostics();
    const std::vector<std::string> later = media_requests();
    bool wrapped = false;
    for (size_t i = 5; i < later.size(); i++) wrapped = wrapped || later[i] == rtp_recv(rtp_start);
    EXPECT_TRUE(wrapped) << diagnostics();
}

}  // namespace

namespace {

class IncomingCallRefusals : public incoming_call_fixture {
protected:
    IncomingCallRefusals() { extra_settings = {"privacy_in:RW:on"}; }
};

TEST_F(IncomingCallRefusals, ChecksOfTheInviteAnswerWithoutRinging) {
    struct refusal {
        const char* what;
        std::string from;
        std::string headers;
        std::string body;
        int status;
        const char* status_line;
    };
    const std::string caller = "\"Caller\" <sip:caller@[local_ip]:[local_port]>";
    const refusal cases[] = {
        {"an unknown extension required", caller, "Require: timer, precondition\n", t::sdp(), 420,
         "SIP/2.0 420 Bad Extension"},
        {"only HTML accepted", caller, "Accept: text/html\n", t::sdp(), 400, "SIP/2.0 400 Bad Request"},
        {"an anonymous caller", "\"Anonymous\" <sip:anonymous@anonymous.invalid>", "", t::sdp(), 486,
         "SIP/2.0 486 Anonymous Call Rejected"},
    };
    int n = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        t::dialog d;
        d.from = c.from;
        sipp_background peer;
        const std::string steps = t::send(t::invite(d, c.headers, c.body), true) + t::recv_response(100, true) +
                                  t::recv_response(c.status) + t::send(t::failure_ack(d));
        call(peer, "refused" + std::to_string(n++), steps, 62);
        EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
        const std::vector<std::string> answers = phone_sent(c.status_line);
        ASSERT_EQ(answers.size(), 1u) << diagnostics();
        if (c.status == 420) EXPECT_EQ(header_of(answers[0], "Unsupported"), "precondition") << answers[0];
    }
    EXPECT_TRUE(events("RING").empty()) << diagnostics();
    EXPECT_TRUE(media_requests().empty()) << diagnostics();
    // Extensions the phone knows and Accept values that hold SDP pass.
    t::dialog d;
    sipp_background peer;
    call(peer, "accepted",
         t::send(t::invite(d, "Require: timer, 100rel\nAccept: application/sdp;level=1, text/html\nSession-Expires: 1800\nSupported: timer\n", t::sdp()), true) +
             t::recv_response(100, true) + t::recv_response(180) + t::send(t::cancel(d)) + t::recv_response(200) +
             t::recv_response(487) + t::send(t::failure_ack(d)),
         62);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    command("ACKS", {events("RING")[0].substr(5, 2), "taken"});
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
}

TEST_F(IncomingCall, CancelOfARingingCall) {
    t::dialog d;
    sipp_background peer;
    call(peer, "cancelled",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::send(t::cancel(d)) + t::recv_response(200) + t::recv_response(487) + t::send(t::failure_ack(d)),
         62);
    // The user interface takes the ringing call under the SIP side's name.
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    EXPECT_EQ(events("CLOSED"), std::vector<std::string>{"CLOSED|-2||||||"});
    // In this order: the event, the 200 to the CANCEL, the 487 to the INVITE.
    std::vector<std::string> order;
    for (const lpcp_message& m : relay->from_application()) {
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SYSLOG" &&
            m.body.find("Stack event: CLOSED|") != std::string::npos)
            order.push_back("CLOSED");
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, 8, "SIP/2.0 ") == 0)
            order.push_back(first_line(m.body) + " " + header_of(m.body, "CSeq"));
    }
    const std::vector<std::string> expected = {"SIP/2.0 180 Ringing 1 INVITE", "CLOSED", "SIP/2.0 200 OK 1 CANCEL",
                                               "SIP/2.0 487 Request Terminated 1 INVITE"};
    EXPECT_EQ(order, expected) << diagnostics();
}

TEST_F(IncomingCall, ReliableProvisionalAnswersCountTheirRSeq) {
    t::dialog d;
    sipp_background peer;
    call(peer, "reliable",
         t::send(t::invite(d, "Supported: 100rel\n", t::sdp()), true) + t::recv_response(100, true) +
             t::recv_response(180) + t::send(t::in_dialog(d, "PRACK", 2, "RAck: 1 1 INVITE\n")) +
             t::recv_response(200) + t::recv_response(183) +
             t::send(t::in_dialog(d, "PRACK", 3, "RAck: 2 1 INVITE\n")) + t::recv_response(200) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::send(t::in_dialog(d, "BYE", 4)) +
             t::recv_response(200),
         62);
    // The user interface takes the ringing call under the SIP side's name.
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    ASSERT_TRUE(wait_sent("SIP/2.0 200 Ok")) << diagnostics() << peer.log();  // the PRACK's
    command("PROGRESS", {"-2"});
    ASSERT_TRUE(wait_sent("SIP/2.0 200 Ok", 2)) << diagnostics() << peer.log();
    command("ACCEPT", {"-2"});
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
    const std::vector<std::string> ringing = phone_sent("SIP/2.0 180 ");
    const std::vector<std::string> progress = phone_sent("SIP/2.0 183 ");
    ASSERT_FALSE(ringing.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(header_of(ringing[0], "Require"), "100rel") << ringing[0];
    EXPECT_EQ(header_of(ringing[0], "RSeq"), "1") << ringing[0];
    EXPECT_EQ(header_of(progress[0], "Require"), "100rel") << progress[0];
    EXPECT_EQ(header_of(progress[0], "RSeq"), "2") << progress[0];
}

}  // namespace
