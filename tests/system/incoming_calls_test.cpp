// Incoming calls end to end: sipp calls the real phone application on the
// real daemon (through kamailio, or directly), the test answers as the user
// interface does, and checks what the phone answers, the events it reports
// and the exact requests it writes to the daemon's media.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/digest_auth.h"
#include "gtest/gtest.h"
#include "system/baresip_peer.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// Finds the header by the line break before its name, so the start line cannot match and the name
// must be written as the phone writes it, in the same case. The first match counts. An absent
// header gives an empty string, which a test cannot tell from an empty value.
std::string header_of(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// A file that cannot be opened reads as an empty string. That suits the use here, where the text
// is appended to failure messages.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a CR LF, find gives npos and the whole text comes back.
std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The body starts after the first empty line, four characters past the match. A message without
// one has no body and gives an empty string.
std::string body_of(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// "RTP RECV" and the rest, as the phone writes them.
std::string rtp_recv(int port, int channel = 0) {
    // The media requests are compared as whole texts, so header order, spaces and line ends count
    // here and in the builders below. The second port is the one after the first: rtp_recv(20002)
    // writes "Port: 20002 20003". The CSeq is missing because media_requests() drops it.
    return "RTP RECV LPCP/1.1\r\nChannel: RTP" + std::to_string(channel) + "\r\nPort: " + std::to_string(port) + " " +
           std::to_string(port + 1) + "\r\n";
}
// The direction is "SEND" or "RECV". A stream is stopped for each direction on its own, which lets
// a held call go on receiving.
std::string rtp_end(const char* direction, int channel = 0) {
    return "RTP END LPCP/1.1\r\nChannel: RTP" + std::to_string(channel) + "\r\nDir: " + direction + "\r\n";
}

// The RTP SEND of a PCMU call to the peer's media, with its SSRC.
std::string rtp_send(const std::string& remote, const std::string& ssrc, bool with_tos = true) {
    // The Tos line is optional because a call resumed by the user interface is sent without it,
    // while one set up or resumed by the peer has it.
    return "RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: " + remote + "\r\nSymRTP: true\r\nFrame-Length: 20\r\n" +
           "Type: 0\r\n" + (with_tos ? "Tos: 160\r\n" : "") + "Ssrc: " + ssrc + "\r\nSC: off\r\n";
}

// An empty payload leaves the Payload line out, as in the request that switches the keys off
// during a client matter code. The mode lines close the request, so they must bring their own CR
// LF.
std::string dtmf(const std::string& mode_lines, const std::string& payload = "101") {
    return "SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\n" + (payload.empty() ? "" : "Payload: " + payload + "\r\n") +
           mode_lines;
}
const char* const out_of_band = "Value: on\r\nIn-Band: off\r\nOut-Of-Band: on\r\n";

// The SSRC the phone announced for its media: "Ssrc: " of its RTP SEND.
std::string ssrc_of(const std::vector<std::string>& media) {
    // The phone chooses its SSRC, so a test reads it from the first request that carries one and
    // builds its expected texts with it. Later RTP SENDs are compared against the same value,
    // which makes a change of SSRC within the call a failure. With no RTP SEND yet the result is
    // empty.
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
    // Set in the constructor because SetUp reads it: it decides whether kamailio is started and
    // which registrar the phone gets in its settings.
    IncomingCallViaProxy() { with_proxy = true; }
};

class IncomingCall : public incoming_call_fixture {};

// The caller's side of an answered call: INVITE with an offer, 180, 200,
// ACK, a while of talk, BYE.
std::string answered_call(const t::dialog& d, const std::string& headers = "", int talk_ms = 500) {
    // The 180 is a required step, so a call that is answered without ringing fails this script.
    // The ACK repeats the INVITE's CSeq 1, as SIP demands for a 2xx answer, and the BYE takes the
    // next number, 2.
    return t::send(t::invite(d, headers, t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
           t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::pause(talk_ms) +
           t::send(t::in_dialog(d, "BYE", 2)) + t::recv_response(200);
}

// The complete life of two calls through the proxy. The test gives a command, then waits for the
// SIP answer or event it causes before the next check, since phone, proxy and sipp run at the same
// time. The caller's log is read for its media address after its script has ended.
TEST_F(IncomingCallViaProxy, RingRingingAnswerMediaAndHangUp) {
    t::dialog d;
    sipp_background caller;
    call(caller, "first", answered_call(d), 61, true);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << caller.log();
    const std::vector<std::string> ring = events("RING");
    // Comparing the position with 0 makes this a prefix check. The caller's port comes next in the
    // event and is left open.
    EXPECT_EQ(ring[0].find("RING|-2|Caller <sip:caller@" + own_address(61) + ":"), 0u) << ring[0];
    EXPECT_EQ(events("CALL-INFO"), std::vector<std::string>{"CALL-INFO|-2||||||"});
    // ACKS gives the call the user interface's own name. From here on commands and events say
    // call1 instead of -2; a call that gets no ACKS keeps its number, as the cancelled call below
    // shows.
    command("ACKS", {"-2", "call1"});
    ASSERT_TRUE(wait_sent("SIP/2.0 180 ")) << diagnostics();
    command("ACCEPT", {"call1"});
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    EXPECT_EQ(caller.wait(20s), 0) << caller.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    EXPECT_EQ(events("CONNECTED"), std::vector<std::string>{"CONNECTED|call1||||||"});
    EXPECT_EQ(events("CLOSED"), std::vector<std::string>{"CLOSED|call1||||||"});
    // The caller's ACK came through the proxy to the phone.
    int acks = 0;
    // from_lid() holds what the daemon handed to the phone, so this counts ACKs that arrived, not
    // those sipp sent. Exactly one is expected: a repeated or lost ACK fails the check.
    for (const lpcp_message& m : relay->from_lid())
        acks += m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 12, "ACK sip:201@") == 0;
    EXPECT_EQ(acks, 1) << diagnostics();

    // The answer carries the phone's SDP answer on the allocated port.
    const std::string ok = phone_sent("SIP/2.0 200 ")[0];
    const std::string sdp = body_of(ok);
    // The first call gets the pair after the start of the range, not the start itself. With
    // rtp_start 20000 the range is 20000 to 20004 and the answer names 20002.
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
    // Guards the iterator arithmetic of the next line, which needs at least five elements. More
    // may follow, because the end of a call can repeat its stop requests.
    ASSERT_GE(media.size(), expected.size()) << diagnostics();
    EXPECT_EQ(std::vector<std::string>(media.begin(), media.begin() + 5), expected) << diagnostics();

    // A second call takes the next port: the end of the range wraps to its
    // start.
    t::dialog second;
    sipp_background caller2;
    call(caller2, "second", answered_call(second, "", 300), 61, true);
    ASSERT_TRUE(wait_event("RING", 2)) << diagnostics();
    // The second INVITE is known as -4 until this renames it. ACKS and ACCEPT can follow each
    // other without a wait, since the phone handles its link's requests in order.
    command("ACKS", {"-4", "call2"});
    command("ACCEPT", {"call2"});
    EXPECT_EQ(caller2.wait(20s), 0) << caller2.log() << diagnostics();
    const std::vector<std::string> later = media_requests();
    // Looks among all requests after the first call's five, not at a fixed index, because repeated
    // stops of the first call may come before the new RTP RECV. With rtp_start 20000 the second
    // call must get 20000: after 20002 comes 20004, the end of the range, which is not used.
    bool wrapped = false;
    for (size_t i = 5; i < later.size(); i++) wrapped = wrapped || later[i] == rtp_recv(rtp_start);
    EXPECT_TRUE(wrapped) << diagnostics();
}

}  // namespace

namespace {

class IncomingCallRefusals : public incoming_call_fixture {
protected:
    // SetUp appends these records after its own, in the form name, permission, value. They have to
    // be in place before SetUp runs, hence the constructor.
    IncomingCallRefusals() { extra_settings = {"privacy_in:RW:on"}; }
};

// Each refused INVITE is followed by a check of its exact status line. The scripts have no step
// for a 180, so a phone that rang would also fail the caller. After the refusals one acceptable
// INVITE shows that the checks let a proper call through.
TEST_F(IncomingCallRefusals, ChecksOfTheInviteAnswerWithoutRinging) {
    struct refusal {
        const char* what;
        std::string from;
        std::string headers;
        std::string body;
        int status;
        const char* status_line;
    };
    // The words in square brackets are filled in by sipp when it sends, so the table can hold them
    // before any port is known.
    const std::string caller = "\"Caller\" <sip:caller@[local_ip]:[local_port]>";
    const refusal cases[] = {
        {"an unknown extension required", caller, "Require: timer, precondition\n", t::sdp(), 420,
         "SIP/2.0 420 Bad Extension"},
        {"only HTML accepted", caller, "Accept: text/html\n", t::sdp(), 400, "SIP/2.0 400 Bad Request"},
        {"an anonymous caller", "\"Anonymous\" <sip:anonymous@anonymous.invalid>", "", t::sdp(), 486,
         "SIP/2.0 486 Anonymous Call Rejected"},
    };
    // Numbers the calls so that each gets its own name and thereby its own Call-ID: refused0@test,
    // refused1@test, refused2@test.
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
        // phone_sent() searches the whole test so far. Each case has a different status line, so
        // one match means that this call's refusal went out exactly once. A further case with a
        // status line already in the table would need another count.
        ASSERT_EQ(answers.size(), 1u) << diagnostics();
        if (c.status == 420) {
            // Of the two extensions required the phone knows timer, so Unsupported must name
            // precondition alone.
            EXPECT_EQ(header_of(answers[0], "Unsupported"), "precondition") << answers[0];
        }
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
    // The call's number is read from the event, since INVITEs came before it. "RING|" is five
    // characters long, so "RING|-2|..." gives "-2"; the fixed length fits as long as the number is
    // a minus and one digit.
    command("ACKS", {events("RING")[0].substr(5, 2), "taken"});
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
}

// The caller gives up as soon as it hears the 180, and no command is sent, so the call still has
// its number when it ends. The order in which event and answers leave the phone is checked as well
// as their content.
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
    // Log datagrams and SIP texts leave the phone through the same relay, so one pass over its
    // record gives their order relative to each other, which two separate lists could not.
    for (const lpcp_message& m : relay->from_application()) {
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SYSLOG" &&
            m.body.find("Stack event: CLOSED|") != std::string::npos)
            order.push_back("CLOSED");
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, 8, "SIP/2.0 ") == 0)
            order.push_back(first_line(m.body) + " " + header_of(m.body, "CSeq"));
    }
    // An answer appears as its status line followed by its CSeq, which tells the answer to the
    // CANCEL from the one to the INVITE. The lists must be equal, so a 100 from the phone or a
    // repeated answer fails too.
    const std::vector<std::string> expected = {"SIP/2.0 180 Ringing 1 INVITE", "CLOSED", "SIP/2.0 200 OK 1 CANCEL",
                                               "SIP/2.0 487 Request Terminated 1 INVITE"};
    EXPECT_EQ(order, expected) << diagnostics();
}

// Each reliable provisional answer is confirmed by a PRACK whose RAck names the RSeq, then the
// CSeq and method of the INVITE: "2 1 INVITE" confirms the 183 with RSeq 2. The PRACKs use up CSeq
// 2 and 3, so the BYE has 4, while the ACK goes back to 1.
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
    // The command must wait for this answer: a 183 sent earlier would reach the script while it
    // expects the 200. The search is case-sensitive, and the phone writes "Ok" here but "OK" when
    // it answers a CANCEL.
    ASSERT_TRUE(wait_sent("SIP/2.0 200 Ok")) << diagnostics() << peer.log();  // the PRACK's
    command("PROGRESS", {"-2"});
    // The second such answer belongs to the PRACK of the 183. Accepting before it would put the
    // INVITE's 200 in its place in the script.
    ASSERT_TRUE(wait_sent("SIP/2.0 200 Ok", 2)) << diagnostics() << peer.log();
    command("ACCEPT", {"-2"});
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
    const std::vector<std::string> ringing = phone_sent("SIP/2.0 180 ");
    const std::vector<std::string> progress = phone_sent("SIP/2.0 183 ");
    ASSERT_FALSE(ringing.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(header_of(ringing[0], "Require"), "100rel") << ringing[0];
    // RSeq starts at 1 for this call, and the 183 below carries 2. The first copy of each answer
    // is read, so retransmissions do not matter.
    EXPECT_EQ(header_of(ringing[0], "RSeq"), "1") << ringing[0];
    EXPECT_EQ(header_of(progress[0], "Require"), "100rel") << progress[0];
    EXPECT_EQ(header_of(progress[0], "RSeq"), "2") << progress[0];
}

}  // namespace

namespace {

// The requests that follow the first `from` ones, as many as expected.
std::vector<std::string> next_media(const std::vector<std::string>& all, size_t from, size_t count) {
    // Keeps both iterators within the vector. With 5 requests, from 3 and count 4 give the last
    // two; from 6 gives none. A short result then shows up as a difference in the comparison
    // instead of an access past the end.
    if (all.size() < from) return {};
    return std::vector<std::string>(all.begin() + from, all.begin() + std::min(all.size(), from + count));
}

TEST_F(IncomingCall, ThePeerHoldsAndResumesInBothForms) {
    t::dialog d;
    sipp_background peer;
    // One change of the session by the caller: re-INVITE, 200, and an ACK with the same CSeq. The
    // pause lets the phone apply the change before the next one. Callers must pass rising CSeq
    // values, here 2 to 5, with 6 left for the BYE.
    auto reinvite = [&](int cseq, const std::string& sdp) {
        return t::send(t::in_dialog(d, "INVITE", cseq, "", sdp), true) + t::recv_response(200) +
               t::send(t::in_dialog(d, "ACK", cseq)) + t::pause(300);
    };
    call(peer, "held",
         t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::pause(300) +
             // The old form first: once a peer used direction attributes,
             // the address 0.0.0.0 alone no longer means hold.
             reinvite(2, t::sdp("0 101", "", "0.0.0.0")) + reinvite(3, t::sdp()) +
             reinvite(4, t::sdp("0 101", "sendonly")) + reinvite(5, t::sdp("0 101", "sendrecv")) +
             t::send(t::in_dialog(d, "BYE", 6)) + t::recv_response(200),
         62);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    command("ACKS", {"-2", "h"});
    command("ACCEPT", {"h"});
    EXPECT_EQ(peer.wait(20s), 0) << peer.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    // Other events are filtered out, but the order is kept, so each hold must be followed by its
    // own resume.
    std::vector<std::string> changes;
    for (const std::string& e : events())
        if (e.compare(0, 5, "HOLD|") == 0 || e.compare(0, 10, "TALKAGAIN|") == 0) changes.push_back(e);
    const std::vector<std::string> expected_changes = {"HOLD|h||||||", "TALKAGAIN|h||||||", "HOLD|h||||||",
                                                       "TALKAGAIN|h||||||"};
    EXPECT_EQ(changes, expected_changes) << diagnostics();

    const std::vector<std::string> media = media_requests();
    const std::string ssrc = ssrc_of(media);
    const std::string remote = remote_media(peer.log());
    const std::string recv = rtp_recv(rtp_start + 2);
    const std::string send = rtp_send(remote, ssrc);
    const std::string keys = dtmf(out_of_band);
    // Held: sending stops, receiving goes on; resumed: both start again.
    const std::vector<std::string> expected = {recv, send, keys, rtp_end("SEND"), recv, send, keys,
                                               rtp_end("SEND"), recv, send, keys, rtp_end("SEND"), rtp_end("RECV")};
    EXPECT_EQ(next_media(media, 0, expected.size()), expected) << diagnostics();
    // The end of the call repeats its stops, and starts nothing.
    for (size_t i = expected.size(); i < media.size(); i++)
        EXPECT_EQ(media[i].compare(0, 17, "RTP END LPCP/1.1\r"), 0) << media[i];
    // The phone's answer to the hold by direction: receive only.
    for (const std::string& a : phone_sent("SIP/2.0 200 Ok"))
        if (header_of(a, "CSeq") == "4 INVITE") {
            // CSeq 4 is the re-INVITE with sendonly. The earlier hold, CSeq 2, has no direction
            // line and is not looked at here.
            EXPECT_NE(body_of(a).find("a=recvonly"), std::string::npos) << a;
        }
}

// The phone is the one that holds. The HOLD command leads to two INVITEs: one to the caller with
// sendonly, and one to the music server whose SDP names the caller's media instead of the phone's.
// TALKAGAIN resumes the caller and ends the music call, which is seen by the music script getting
// its BYE.
TEST_F(IncomingCall, OurHoldStopsTheMediaPlaysMusicAndResumes) {
    // The music server: takes the music-on-hold call and its BYE.
    sipp_background music;
    // The port is chosen before the start because the HOLD command has to name it. The server is
    // started before the call so that it listens when the phone dials it.
    const int music_port = free_port();
    ASSERT_TRUE(music.start(directory, "music",
                            t::scenario(t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp("0"))) +
                                        t::recv_request("ACK") + t::recv_request("BYE") + t::send(t::answer("200 OK"))),
                            "", own_address(68), music_port, {"-mp", std::to_string(free_media_ports())}));
    t::dialog d;
    sipp_background peer;
    // The phone's two re-INVITEs must be answered in this order, first receive only, then both
    // ways. The closing BYE has CSeq 2 in spite of them: each side of a dialog counts its own
    // requests, and the caller has sent just its INVITE.
    call(peer, "holding",
         t::send(t::invite(d, "", t::sdp("0 101", "sendrecv")), true) + t::recv_response(100, true) +
             t::recv_response(180) + t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) +
             t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp("0 101", "recvonly"))) +
             t::recv_request("ACK") + t::recv_request("INVITE") + t::send(t::answer("200 OK", t::sdp("0 101", "sendrecv"))) +
             t::recv_request("ACK") + t::send(t::in_dialog(d, "BYE", 2)) + t::recv_response(200),
         62);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    command("ACKS", {"-2", "o"});
    command("ACCEPT", {"o"});
    ASSERT_TRUE(wait_media(3)) << diagnostics();
    std::this_thread::sleep_for(300ms);  // the caller's ACK
    command("HOLD", {"o", "moh@" + own_address(68) + ":" + std::to_string(music_port)});
    ASSERT_TRUE(wait_sent("INVITE sip:caller@")) << diagnostics() << peer.log();
    ASSERT_TRUE(wait_sent("INVITE sip:moh@")) << diagnostics() << music.log();
    const std::string hold = phone_sent("INVITE sip:caller@")[0];
    // The caller is told that it will be sent media but should send none, and it answers recvonly.
    EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos) << hold;
    // The music server is asked to stream to the held caller's media.
    const std::string remote = remote_media(peer.log());
    const std::string moh = phone_sent("INVITE sip:moh@")[0];
    EXPECT_NE(body_of(moh).find("c=IN IP4 " + own_address(62)), std::string::npos) << moh;
    // Cuts the port from "address:port"; the address is checked separately in the line above.
    EXPECT_NE(body_of(moh).find("m=audio " + remote.substr(remote.find(':') + 1)), std::string::npos) << moh;
    // A word that ends in '|' is used as a prefix unchanged, so this finds CONTINUED events of the
    // call o and of no other call.
    EXPECT_FALSE(events("CONTINUED|o|").empty()) << diagnostics();
    std::this_thread::sleep_for(300ms);
    command("TALKAGAIN", {"o"});
    ASSERT_TRUE(wait_sent("INVITE sip:caller@", 2)) << diagnostics() << peer.log();
    // Index 1 is the second INVITE to the caller, the one that resumes. The first, at index 0, was
    // checked above as the hold.
    EXPECT_NE(body_of(phone_sent("INVITE sip:caller@")[1]).find("a=sendrecv"), std::string::npos);
    EXPECT_EQ(music.wait(10s), 0) << music.log() << diagnostics();
    EXPECT_EQ(peer.wait(10s), 0) << peer.log() << diagnostics();

    const std::vector<std::string> media = media_requests();
    const std::string ssrc = ssrc_of(media);
    const std::vector<std::string> expected = {
        // answered
        rtp_recv(rtp_start + 2), rtp_send(remote, ssrc), dtmf(out_of_band),
        // held: send before receive
        rtp_end("SEND"), rtp_end("RECV"),
        // resumed by the front: no Tos, keys without Value
        rtp_recv(rtp_start + 2), rtp_send(remote, ssrc, false), dtmf("In-Band: off\r\nOut-Of-Band: on\r\n")};
    // Eight requests are compared. Unlike a hold by the peer, our own hold stops both directions.
    // The stops after the caller's BYE are left out of the comparison.
    EXPECT_EQ(next_media(media, 0, expected.size()), expected) << diagnostics();
}

}  // namespace

namespace {

// One confirmed call stays up while others try to replace it. Four incomplete or wrong Replaces
// headers must leave it alone with a 481; the complete one must end it and pass its name to the
// new call.
TEST_F(IncomingCall, ReplacesTakesOverAConfirmedCallOnlyWithBothTags) {
    t::dialog a;
    // A fixed tag in place of the one with sipp's process number, so that the Replaces headers
    // below can quote it.
    a.from_tag = "a-tag";
    sipp_background first;
    call(first, "replaced",
         t::send(t::invite(a, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(a, "ACK", 1)) + t::recv_request("BYE") +
             t::send(t::answer("200 OK")),
         62);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << first.log();
    command("ACKS", {"-2", "a"});
    command("ACCEPT", {"a"});
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    const std::string phone_tag = header_of(phone_sent("SIP/2.0 200 ")[0], "To");
    // The phone adds its tag to the To of its answer, and a Replaces header sent to the phone
    // names it as the to-tag. ";tag=" is five characters long, so "<sip:201@host>;tag=ab12" gives
    // "ab12". The tag is taken up to the end of the header, so it must be the last parameter.
    const std::string to_tag = phone_tag.substr(phone_tag.find(";tag=") + 5);
    // The call counts as confirmed once its ACK has arrived. Without the wait the early-only case
    // could meet a call that is still in between.
    std::this_thread::sleep_for(300ms);  // the ACK

    struct replaces_case {
        const char* what;
        std::string replaces;
        bool takes_over;
    };
    // The order matters: the last case ends the replaced call, so a case added after it would find
    // nothing to replace. The early-only case has both tags right, which leaves the flag as the
    // reason for its refusal.
    const replaces_case cases[] = {
        {"the Call-ID alone", "replaced@test", false},
        {"a wrong to-tag", "replaced@test;to-tag=wrong;from-tag=a-tag", false},
        {"only the from-tag", "replaced@test;from-tag=a-tag", false},
        {"early-only for a confirmed call", "replaced@test;to-tag=" + to_tag + ";from-tag=a-tag;early-only", false},
        {"both tags", "replaced@test;to-tag=" + to_tag + ";from-tag=a-tag", true},
    };
    int n = 0;
    for (const replaces_case& c : cases) {
        SCOPED_TRACE(c.what);
        t::dialog b;
        sipp_background second;
        const std::string invite = t::send(t::invite(b, "Replaces: " + c.replaces + "\n", t::sdp()), true) +
                                   t::recv_response(100, true);
        // Neither script has a step for a 180, so a replacing call that rings fails. The callers
        // use another address than the first one, by which the CALLERID check below recognises the
        // new party.
        call(second, "replacing" + std::to_string(n++),
             c.takes_over ? invite + t::recv_response(200) + t::send(t::in_dialog(b, "ACK", 1)) + t::pause(300) +
                                t::send(t::in_dialog(b, "BYE", 2)) + t::recv_response(200)
                          : invite + t::recv_response(481) + t::send(t::failure_ack(b)),
             65);
        EXPECT_EQ(second.wait(15s), 0) << second.log() << diagnostics();
        if (!c.takes_over) {
            // Holds at this point because the refused cases run before the one that takes over.
            EXPECT_TRUE(events("CALLERID").empty()) << diagnostics();
        }
    }
    // The confirmed call was ended with BYE and its place taken without
    // ringing: the new call carries its name.
    EXPECT_EQ(first.wait(10s), 0) << first.log() << diagnostics();
    ASSERT_TRUE(wait_event("CLOSED")) << diagnostics();
    EXPECT_EQ(events("RING").size(), 1u) << diagnostics();
    const std::vector<std::string> callerid = events("CALLERID");
    ASSERT_EQ(callerid.size(), 1u) << diagnostics();
    EXPECT_EQ(callerid[0].find("CALLERID|a|\"Caller\" <sip:caller@" + own_address(65)), 0u) << callerid[0];
    EXPECT_EQ(events("TALKAGAIN"), std::vector<std::string>{"TALKAGAIN|a||||||"});
    // The single CLOSED comes from the BYE of the new call, which by then has the name a.
    EXPECT_EQ(events("CLOSED"), std::vector<std::string>{"CLOSED|a||||||"}) << "the replaced call reports no CLOSED";
}

}  // namespace

namespace {

// The offer holds payload type 0 alone, so no telephone events are agreed and the keys must go in
// band. The script also fixes the order of the INFOs: the caller's two come first, one refused
// with 501 for its body type and one without a body answered with 200, and then the phone's.
TEST_F(IncomingCall, KeysFollowTheNegotiatedTelephoneEvents) {
    t::dialog d;
    sipp_background peer;
    const std::string relay_body = "Signal=5\nDuration=160\n";
    call(peer, "keys",
         t::send(t::invite(d, "", t::sdp("0")), true) + t::recv_response(100, true) + t::recv_response(180) +
             t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) +
             t::send(t::in_dialog(d, "INFO", 2, "", relay_body, "application/dtmf-relay")) + t::recv_response(501) +
             t::send(t::in_dialog(d, "INFO", 3)) + t::recv_response(200) + t::recv_request("INFO") +
             t::send(t::answer("200 OK")) + t::pause(300) + t::send(t::in_dialog(d, "BYE", 4)) + t::recv_response(200),
         62);
    ASSERT_TRUE(wait_event("RING")) << diagnostics() << peer.log();
    command("ACKS", {"-2", "k"});
    command("ACCEPT", {"k"});
    ASSERT_TRUE(wait_media(3)) << diagnostics();
    // Without telephone events the keys go in band.
    const std::vector<std::string> media = media_requests();
    // Two separate searches leave open what stands between the Channel and Value lines, so the
    // test does not settle whether a Payload line is written.
    EXPECT_EQ(media[2].find("SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\n"), 0u) << media[2];
    EXPECT_NE(media[2].find("Value: on\r\nIn-Band: on\r\nOut-Of-Band: off\r\n"), std::string::npos) << media[2];
    // A client matter code: the keys are switched off while it is entered,
    // sent in an INFO, and switched back.
    command("CMC", {"CMC_START", "k"});
    ASSERT_TRUE(wait_media(4)) << diagnostics();
    EXPECT_EQ(media_requests()[3], dtmf("Value: off\r\n", "")) << diagnostics();
    // The caller's own INFOs answered first: its script takes the phone's
    // INFO only after them.
    ASSERT_TRUE(wait_count(
        [&] {
            // Counts the 200s to the caller's second INFO by CSeq, since the 200 to the INVITE
            // begins with the same text.
            size_t n = 0;
            for (const std::string& answer : phone_sent("SIP/2.0 200 "))
                n += sip_header(answer, "CSeq") == "3 INFO";
            return n;
        },
        1, std::chrono::seconds(10)))
        << diagnostics() << peer.log();
    command("CMC", {"CMC_CODE", "k", "4711"});
    ASSERT_TRUE(wait_sent("INFO sip:caller@")) << diagnostics();
    EXPECT_EQ(header_of(phone_sent("INFO sip:caller@")[0], "X-ClientCode"), "4711");
    // The caller hangs up 300 ms after it has answered the INFO. This command must therefore
    // follow at once: if the BYE came first, the fifth media request would be a stop and not the
    // keys switched back on.
    command("CMC", {"CMC_END", "k"});
    ASSERT_TRUE(wait_media(5)) << diagnostics();
    EXPECT_NE(media_requests()[4].find("Value: on\r\nIn-Band: on\r\nOut-Of-Band: off\r\n"), std::string::npos)
        << diagnostics();
    EXPECT_EQ(peer.wait(15s), 0) << peer.log() << diagnostics();
}

}  // namespace

namespace {

class IntercomCall : public incoming_call_fixture {
protected:
    IntercomCall() { extra_settings = {"intercom_enabled:RW:on"}; }

    static t::dialog intercom() {
        t::dialog d;
        // Goes inside the angle brackets of the To, as a parameter of the URI. Both the INVITE and
        // the ACK of a refusal repeat it.
        d.to_params = ";intercom=true";
        return d;
    }

    // The Authorization of the INVITEs that reached the phone, in order.
    std::vector<std::string> authorizations() {
        // Reads what arrived at the phone, so the header is exactly what sipp computed and can be
        // sent again unchanged. INVITEs without the header, such as the first of each challenged
        // call, are passed over.
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 7, "INVITE ") == 0) {
                const std::string value = header_of(m.body, "Authorization");
                if (!value.empty()) out.push_back(value);
            }
        return out;
    }

    // The nonces of the phone's challenges, in order.
    std::vector<std::string> nonces() {
        std::vector<std::string> out;
        // The raw string needs its own delimiter, re, because the pattern contains a closing
        // bracket followed by a quote, which would end a plain one. The nonce is the second group;
        // the realm before it is matched but not used.
        static const std::regex nonce(R"re(WWW-Authenticate: Digest realm="([^"]*)", nonce="([0-9a-f]+)")re");
        for (const std::string& m : phone_sent("SIP/2.0 401 ")) {
            std::smatch found;
            if (std::regex_search(m, found, nonce)) out.push_back(found[2]);
        }
        return out;
    }
};

// The caller's side: challenged, then answered (or refused again).
std::string challenged_call(t::dialog d, const std::string& password, bool accepted) {
    // The dialog is taken by value, so the changes below stay in here. The ACK of the 401 is built
    // before them, since it must repeat the branch and CSeq of the INVITE that was refused.
    // auth="true" makes sipp keep the challenge for its [authentication] keyword.
    std::string steps = t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                        "<recv response=\"401\" auth=\"true\"/>\n" + t::send(t::failure_ack(d));
    // The second try is a new transaction: it needs a higher CSeq and another branch, or the phone
    // could take it for a repeat of the first INVITE. Call-ID and From tag stay the same.
    d.cseq = 2;
    d.branch = "z9hG4bK-auth-[pid]-[call_number]";
    steps += t::send(t::invite(d, "[authentication username=201 password=" + password + "]\n", t::sdp()), true) +
             t::recv_response(100, true);
    // Here the dialog already has the new branch and CSeq 2, so this ACK fits the second INVITE.
    if (!accepted) return steps + t::recv_response(401) + t::send(t::failure_ack(d));
    return steps + t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 2)) + t::pause(200) +
           t::send(t::in_dialog(d, "BYE", 3)) + t::recv_response(200);
}

// Three callers in turn: one with the right password, one with a wrong one, and one that repeats
// the header that was accepted. The count of INTRUDE events must stay at one through the last two,
// so neither of them reached the user interface.
TEST_F(IntercomCall, AnIntercomCallIsChallengedAndTakenWithTheRightAnswerOnly) {
    sipp_background right;
    call(right, "intercom", challenged_call(intercom(), "pw201", true), 62);
    ASSERT_TRUE(wait_event("INTRUDE")) << diagnostics() << right.log();
    const std::vector<std::string> intrude = events("INTRUDE");
    // The number is -4 although this is the first call reported: the INVITE that was challenged
    // came before it.
    EXPECT_EQ(intrude[0].find("INTRUDE|-4|Caller <sip:caller@" + own_address(62) + ":"), 0u) << intrude[0];
    EXPECT_TRUE(events("RING").empty());
    // The port was given before the user interface heard of the call.
    command("ACCEPT", {"-4"});
    EXPECT_EQ(right.wait(15s), 0) << right.log() << diagnostics();
    EXPECT_TRUE(phone_sent("SIP/2.0 180 ").empty()) << "an intercom call does not ring";
    // Must hold before the wrong password is tried, since that INVITE adds a second Authorization
    // to the list.
    ASSERT_EQ(authorizations().size(), 1u) << diagnostics();
    const std::string used = authorizations()[0];

    // A wrong password is challenged again.
    sipp_background wrong;
    call(wrong, "wrong", challenged_call(intercom(), "nope", false), 62);
    EXPECT_EQ(wrong.wait(15s), 0) << wrong.log() << diagnostics();

    // The answer that was taken, sent again: its nonce is spent.
    t::dialog replay = intercom();
    sipp_background again;
    call(again, "replayed",
         t::send(t::invite(replay, "Authorization: " + used + "\n", t::sdp()), true) + t::recv_response(100, true) +
             t::recv_response(401) + t::send(t::failure_ack(replay)),
         62);
    EXPECT_EQ(again.wait(15s), 0) << again.log() << diagnostics();
    EXPECT_EQ(events("INTRUDE").size(), 1u) << diagnostics();
    // Without intercom in the To the same caller rings.
    EXPECT_TRUE(events("RING").empty());
}

TEST_F(IntercomCall, SixteenNoncesAreKept) {
    // 17 challenges: the first nonce gives way to the seventeenth.
    t::dialog d = intercom();
    sipp_background many;
    // sipp places 17 calls at 50 a second. %u puts the number of the call into each Call-ID, as a
    // fixed text would give all of them the same one; because -cid_str is given, call() does not
    // add its own.
    call(many, "many", t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(401) +
                           t::send(t::failure_ack(d)),
         62, false, {"-m", "17", "-r", "50", "-cid_str", "many-%u@test"});
    EXPECT_EQ(many.wait(15s), 0) << many.log() << diagnostics();
    const std::vector<std::string> issued = nonces();
    // One nonce for each call, in the order in which the phone sent them. The indices 0 and 16
    // used below rely on this count.
    ASSERT_EQ(issued.size(), 17u) << diagnostics();
    auto answered = [&](const std::string& nonce) {
        const std::string uri = "sip:201@" + phone();
        const str response = digest_response(str(nonce.c_str()), str("201"), str("127.0.0.1"), str("pw201"),
                                              str("INVITE"), str(uri.c_str()), str(), str(), str());
        return "Authorization: Digest username=\"201\", realm=\"127.0.0.1\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", response=\"" + std::string(response.data(), response.length()) + "\", algorithm=MD5\n";
    };
    // User, password and digest are right, so the 401 can come from the nonce alone: it is the
    // oldest of 17.
    t::dialog old = intercom();
    sipp_background evicted;
    call(evicted, "evicted",
         t::send(t::invite(old, answered(issued[0]), t::sdp()), true) + t::recv_response(100, true) +
             t::recv_response(401) + t::send(t::failure_ack(old)),
         62);
    EXPECT_EQ(evicted.wait(15s), 0) << evicted.log() << diagnostics();
    // The newest nonce leaves room: the 401 just given may itself have pushed out another old one,
    // so a nonce near the edge, such as issued[1], could be gone by now.
    t::dialog kept = intercom();
    sipp_background taken;
    call(taken, "kept",
         t::send(t::invite(kept, answered(issued[16]), t::sdp()), true) + t::recv_response(100, true) +
             t::recv_response(200) + t::send(t::in_dialog(kept, "ACK", 1)) + t::send(t::in_dialog(kept, "BYE", 2)) +
             t::recv_response(200),
         62);
    ASSERT_TRUE(wait_event("INTRUDE")) << diagnostics() << taken.log();
    // After so many INVITEs the number may have more than one digit, so it is cut up to the next
    // '|': "INTRUDE|-38|Caller" gives "-38". "INTRUDE|" is eight characters long.
    command("ACCEPT", {events("INTRUDE")[0].substr(8, events("INTRUDE")[0].find('|', 8) - 8)});
    EXPECT_EQ(taken.wait(15s), 0) << taken.log() << diagnostics();
}

}  // namespace

namespace {

// The media address of the SDP in a SIP text: its connection address and
// audio port.
std::string sdp_media_address(const std::string& message) {
    static const std::regex media(R"(c=IN IP4 ([0-9.]+)[\s\S]*?m=audio (\d+))");
    std::smatch found;
    return std::regex_search(message, found, media) ? std::string(found[1]) + ":" + std::string(found[2]) : "";
}

// A real SIP client in place of a script, so codecs, ports and tags are its own choice. The test
// takes its expectations from baresip's offer instead of fixed texts. The phone ends the call,
// which the sipp tests with a BYE from the caller do not cover.
TEST_F(IncomingCall, BaresipCallsAndThePhoneAnswersAndHangsUp) {
    if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    // The phone sends nothing to 127.0.0.1: baresip listens on an address
    // of the test.
    baresip_peer baresip;
    ASSERT_TRUE(baresip.prepare(directory + "/baresip", own_address(69), free_ports(2), "bob"));
    ASSERT_TRUE(baresip.dial("sip:201@" + phone()));
    const std::string folder = baresip.folder;
    ASSERT_TRUE(wait_event("RING", 1, 15s)) << diagnostics() << read_text(folder + "/baresip.log");
    command("ACKS", {"-2", "b"});
    command("ACCEPT", {"b"});
    ASSERT_TRUE(wait_media(3)) << diagnostics() << read_text(folder + "/baresip.log");
    // baresip's own offer: the phone sends to the address it announced.
    std::string offer;
    // The loop keeps the last INVITE that reached the phone.
    for (const lpcp_message& m : relay->from_lid())
        if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 7, "INVITE ") == 0) offer = m.body;
    ASSERT_FALSE(offer.empty()) << diagnostics();
    const std::string remote = sdp_media_address(offer);
    ASSERT_FALSE(remote.empty()) << offer;
    const std::vector<std::string> media = media_requests();
    ASSERT_GE(media.size(), 2u) << diagnostics();
    EXPECT_EQ(media[0], rtp_recv(rtp_start + 2)) << diagnostics();
    // Checks the beginning up to the Remote line. The codec and what follows depend on baresip's
    // offer and are left open.
    EXPECT_EQ(media[1].find("RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: " + remote + "\r\n"), 0u) << media[1];
    // The answer names one codec that baresip offered.
    ASSERT_TRUE(wait_sent("SIP/2.0 200 ")) << diagnostics();
    const std::string answer = body_of(phone_sent("SIP/2.0 200 ")[0]);
    static const std::regex format(R"(m=audio \d+ RTP/AVP (\d+))");
    std::smatch chosen;
    ASSERT_TRUE(std::regex_search(answer, chosen, format)) << answer;
    // Takes the first payload type of the answer: "m=audio 20002 RTP/AVP 0 101" gives "0". The
    // space after it keeps a short number from matching a longer one, such as 9 in 96.
    EXPECT_NE(offer.find("a=rtpmap:" + std::string(chosen[1]) + " "), std::string::npos) << offer << answer;
    // The called side may not send a BYE before the ACK of its 200 has arrived, so the hang-up
    // waits for it.
    std::this_thread::sleep_for(500ms);  // baresip's ACK
    command("CLOSE", {"b"});
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    // Matches Call-ID and CSeq of the BYE and skips 1xx answers, so an answer to some other
    // request does not count.
    EXPECT_TRUE(wait_final_answer(phone_sent("BYE sip:")[0])) << "baresip's answer to the BYE\n"
                                                              << diagnostics() << read_text(folder + "/baresip.log");
    // An answer to a BYE tells nothing of how a call goes.
    EXPECT_TRUE(events("STATE").empty()) << diagnostics();
    // A call closed by the user interface ends with FINISHED; the tests where the peer hangs up
    // see CLOSED instead.
    EXPECT_EQ(events("FINISHED"), std::vector<std::string>{"FINISHED|b||||||"});
}

}  // namespace
