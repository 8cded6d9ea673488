// Incoming INVITEs on the stopped clock: the session timer they ask for,
// the Call-Info and Alert-Info they carry, re-INVITEs without an offer, a
// Replaces of a ringing call of our own, and the commands that refuse or end
// an incoming call.
#include "agent_fixture.h"
#include "sip/calls/call_media.h"
#include "support/random_refusal.h"

using namespace agent_test;

namespace {

const std::string offer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

class IncomingInvite : public agent_fixture {
protected:
    // An INVITE of the peer with extra header lines and an SDP body.
    void invite(const std::string& call_id, int cseq, const std::string& extra, const std::string& body = offer,
                const std::string& to_tag = "") {
        std::string text = peer_request("INVITE", call_id, cseq,
                                        extra + "Contact: <sip:bob@192.0.2.8>\r\n" +
                                            (body.empty() ? "" : "Content-Type: application/sdp\r\n"),
                                        to_tag, "z9hG4bK-i" + std::to_string(serial++));
        text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        deliver(text + body);
    }
    sip_connection& newest() { return *agent().connections.begin(); }
    // A command as the user interface gives it; what it sent is read.
    void run(const char* word, const str& a1, const char* a2 = "", const char* a3 = "") {
        agent().command(str(word), a1, str(a2), str(a3), str(), str(), str());
        take();
    }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        for (const event& e : events) out.push_back(e.word + "|" + e.subject + "|" + e.a1 + "|" + e.a2);
        return out;
    }
    int serial = 0;
};

TEST_F(IncomingInvite, TheSessionTimerFollowsTheRequestAndTheSettings) {
    // The calls stay unanswered past their session: they ring for a day.
    set(setting_id::ringing_time, "86399");
    struct timer_case {
        const char* what;
        std::string headers;
        const char* text;
        int required;
        int interval;  // 0: the peer refreshes
    };
    const timer_case cases[] = {
        {"the peer refreshes", "Session-Expires: 1800\r\nSupported: timer\r\n", "1800;refresher=uac", 1, 0},
        {"the phone is asked to refresh", "Session-Expires: 90;refresher=uas\r\nSupported: timer\r\n",
         "90;refresher=uas", 1, 90},
        {"lowered to the phone's own interval", "Session-Expires: 7200\r\nk: timer\r\n", "3600;refresher=uac", 1, 0},
        {"a peer without timers", "x: 600\r\n", "600;refresher=uas", 0, 600},
    };
    int n = 0;
    for (const timer_case& c : cases) {
        SCOPED_TRACE(c.what);
        invite("t" + std::to_string(n++) + "@x", 1, c.headers);
        const sip_connection& call = newest();
        EXPECT_EQ(to_std(call.session_expires), c.text);
        EXPECT_EQ(call.timer_required, c.required);
        EXPECT_EQ(call.session_interval, c.interval);
    }
    // The peer refreshes 1800 s: without its INVITE the call ends with BYE.
    sip_sent.clear();
    events.clear();
    advance(90 * 500);  // the phone refreshes the 90 s session at half time
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].text.substr(0, 7), "INVITE ");
    advance(1800 * 1000 - 90 * 500);
    bool bye = false;
    for (const datagram& d : sip_sent) bye = bye || d.text.compare(0, 4, "BYE ") == 0;
    EXPECT_TRUE(bye);
    bool closed = false;
    for (const event& e : events) closed = closed || e.word == "CLOSED";
    EXPECT_TRUE(closed);
}

TEST_F(IncomingInvite, CallInfoAndAlertInfoComeBeforeTheRing) {
    invite("info@x", 1,
           "Alert-Info: <file:///ring.wav>\r\nAlert-Info: <http://example.test/ring.wav>, <http://example.test/2.wav>\r\n"
           "Call-Info: <http://example.test/photo>;cwi=yes;icon=7\r\n");
    // The last header is read first: its first http URL is taken.
    const std::vector<std::string> expected = {"ALERT-INFO|-2|http://example.test/ring.wav|",
                                               "CALL-INFO|-2||yes",
                                               "RING|-2|<sip:bob@example.test>;tag=b1|<sip:alice@10.0.0.2>;tag=" +
                                                   to_std(newest().local_address.tag)};
    ASSERT_EQ(words(), expected);
    EXPECT_EQ(events[2].a3, "sip:alice@10.0.0.2");
    // Without an http URL there is no ALERT-INFO.
    events.clear();
    invite("info2@x", 1, "Alert-Info: <file:///ring.wav>\r\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].word, "CALL-INFO");
    // answer-after asks for credentials first.
    events.clear();
    invite("after@x", 1, "Call-Info: <http://example.test/>;answer-after=0\r\n");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(last_status(), "SIP/2.0 401 Unauthorized");
}

TEST_F(IncomingInvite, ReinvitesAreAnsweredAtOnce) {
    invite("re@x", 1, "");
    const std::string tag = to_std(newest().local_address.tag);
    run("ACCEPT", str("-2"));
    ASSERT_EQ(last_status(), "SIP/2.0 200 Ok");
    deliver(peer_request("ACK", "re@x", 1, "", tag, "z9hG4bK-ack"));
    events.clear();
    // Without an offer the phone makes one in its 200.
    invite("re@x", 2, "", "", tag);
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    EXPECT_NE(sip_sent.back().text.find("m=audio "), std::string::npos) << sip_sent.back().text;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].word, "TALKAGAIN");
    deliver(peer_request("ACK", "re@x", 2, "", tag, "z9hG4bK-ack2"));
    // The peer holds: HOLD, and the answer receives only.
    events.clear();
    invite("re@x", 3, "", offer + "a=sendonly\r\n", tag);
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    EXPECT_NE(sip_sent.back().text.find("a=recvonly"), std::string::npos) << sip_sent.back().text;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].word, "HOLD");
}

TEST_F(IncomingInvite, RefusedChecksAndUnsupportedBodies) {
    struct refusal {
        const char* what;
        std::string headers, body;
        const char* status;
    };
    const refusal cases[] = {
        {"a body that is not SDP", "Content-Type: text/plain\r\n", "hello", "SIP/2.0 415 Media Type Not Supported"},
        {"an offer without a codec of ours",
         "",
         "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\n"
         "a=rtpmap:97 speex/8000\r\n",
         "SIP/2.0 488 Not Acceptable Here"},
        {"Accept of */* passes", "Accept: */*\r\nRequire: 100rel\r\n", offer, ""},
        {"SDP with a parameter", "Content-Type: application/SDP; charset=utf-8\r\n", offer, ""},
    };
    int n = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        sip_sent.clear();
        events.clear();
        const std::string number = std::to_string(n++);
        std::string text = peer_request("INVITE", "r" + number + "@x", 1, c.headers, "", "z9hG4bK-r" + number);
        if (c.headers.find("Content-Type") == std::string::npos && !c.body.empty())
            text.replace(text.find("Content-Length: 0"), 17, "Content-Type: application/sdp\r\nContent-Length: 0");
        text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(c.body.size()));
        deliver(text + c.body);
        if (*c.status) {
            EXPECT_EQ(last_status(), c.status);
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_TRUE(sip_sent.empty());
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().word, "RING");
        }
    }
    // A refused new call is finished: its record goes with the next pass.
    const int before = agent().connections.size();
    advance(0);
    EXPECT_EQ(agent().connections.size(), before - 2) << "two refused, two ringing";
}

// The phone's To tag is what the caller's ACK, BYE and CANCEL name the call
// by: without random bytes for it the call is refused, not taken untagged.
TEST_F(IncomingInvite, WithoutRandomBytesACallIsRefusedInsteadOfTakenWithoutATag) {
    sip_sent.clear();
    events.clear();
    ASSERT_TRUE(test_support::without_random([this] { invite("norandom@x", 1, ""); }));
    EXPECT_EQ(last_status(), "SIP/2.0 500 Server Internal Error");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(test_support::log_lines_with("no random bytes for the call's tag"), 1);
    advance(0);
    for (const sip_connection& call : agent().connections) EXPECT_NE(to_std(call.call_id), "norandom@x");

    // With random bytes again the next call rings under a tag of its own.
    invite("random@x", 1, "");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().word, "RING");
    EXPECT_EQ(newest().local_address.tag.length(), 10);
}

TEST_F(IncomingInvite, AReplacesForOurRingingCallCancelsItAndAnswersAtOnce) {
    run("DIAL", str("out"), "sip:carol@192.0.2.9");
    ASSERT_FALSE(sip_sent.empty());
    const std::string ours = sip_sent.back().text;
    const std::string call_id = sip_header(ours, "Call-ID");
    const std::string from = sip_header(ours, "From");
    const std::string local_tag = from.substr(from.find(";tag=") + 5);
    const std::string via = sip_header(ours, "Via");
    deliver("SIP/2.0 180 Ringing\r\nVia: " + via + "\r\nFrom: " + from + "\r\nTo: <sip:carol@192.0.2.9>;tag=c9\r\n" +
                "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.9>\r\nContent-Length: 0\r\n\r\n",
            "192.0.2.9");
    events.clear();
    sip_sent.clear();
    // Early-only names it too; the Call-ID alone does not, nor with one tag
    // (what a host that saw our INVITE or the 180 knows).
    invite("take0@x", 1, "Replaces: " + call_id + "\r\n");
    EXPECT_EQ(last_status(), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    int n = 0;
    const std::vector<std::string> one_tag = {";from-tag=" + local_tag, ";to-tag=" + local_tag + ";early-only",
                                              ";to-tag=c9"};
    for (const std::string& tags : one_tag) {
        SCOPED_TRACE(tags);
        invite("one-tag" + std::to_string(n++) + "@x", 1, "Replaces: " + call_id + tags + "\r\n");
        EXPECT_EQ(last_status(), "SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    }
    EXPECT_TRUE(events.empty());
    invite("take@x", 1, "Replaces: " + call_id + ";to-tag=c9;from-tag=" + local_tag + ";early-only\r\n");
    std::vector<std::string> seen;
    for (const event& e : events)
        if (e.word != "RTPR" && e.word != "RTPT" && e.word != "LOW_RATE" && e.word != "DTMF")
            seen.push_back(e.word + "|" + e.subject);
    const std::vector<std::string> expected = {"CONNECTED|out", "CALLERID|out", "TALKAGAIN|out"};
    EXPECT_EQ(seen, expected);
    bool cancel = false;
    for (const datagram& d : sip_sent) cancel = cancel || d.text.compare(0, 7, "CANCEL ") == 0;
    EXPECT_TRUE(cancel);
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    EXPECT_EQ(agent().find_connection(str("out"))->call_id, "take@x");
}

TEST_F(IncomingInvite, ClosingOrRefusingAnUnansweredCallEndsIt) {
    struct ending {
        const char* command;
        const char* arg;
        const char* status;
    };
    const ending cases[] = {
        {"CLOSE", "", "SIP/2.0 486 Busy Here"},
        {"REJECT", "603 Decline", "SIP/2.0 603 Decline"},
        {"BUSY", "", "SIP/2.0 486 Busy Here"},
        {"SERVICE_UNAVAILABLE", "", "SIP/2.0 503 Service Unavailable"},
    };
    int n = 0;
    for (const ending& c : cases) {
        SCOPED_TRACE(c.command);
        invite("end" + std::to_string(n++) + "@x", 1, "");
        const str name = newest().name;
        sip_sent.clear();
        events.clear();
        run(c.command, name, c.arg);
        ASSERT_EQ(sip_sent.size(), 1u);
        EXPECT_EQ(last_status(), c.status);
        EXPECT_EQ(sip_header(sip_sent[0].text, "CSeq"), "1 INVITE");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().word, "FINISHED");
        // A second end sends nothing more; the record goes.
        run(c.command, name, c.arg);
        EXPECT_EQ(sip_sent.size(), 1u);
        advance(0);
        EXPECT_EQ(agent().find_connection(name), agent().connections.end());
    }
}

}  // namespace

namespace {

TEST_F(IncomingInvite, AnAnsweredCallOnlyAcknowledgesACancel) {
    invite("crossed@x", 1, "Supported: 100rel\r\n");
    const std::string tag = to_std(newest().local_address.tag);
    run("ACCEPT", str("-2"));
    events.clear();
    sip_sent.clear();
    // The CANCEL crossed the 200: it gets its 200, the call goes on.
    deliver(peer_request("CANCEL", "crossed@x", 1, "", "", "z9hG4bK-i0"));
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(last_status(), "SIP/2.0 200 OK");
    EXPECT_EQ(sip_header(sip_sent[0].text, "CSeq"), "1 CANCEL");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(newest().finished, 0);
    // A PRACK of the dialog is answered with its own CSeq.
    deliver(peer_request("PRACK", "crossed@x", 3, "RAck: 1 1 INVITE\r\n", tag, "z9hG4bK-p2"));
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    EXPECT_EQ(sip_header(sip_sent.back().text, "CSeq"), "3 PRACK");
}

}  // namespace

namespace {

TEST_F(IncomingInvite, ARedirectNamesTheCalledAddressFirstInItsDiversions) {
    invite("moved@x", 1, "Diversion: <sip:100@example.test>;reason=\"user-busy\"\r\n");
    const str name = newest().name;
    sip_sent.clear();
    events.clear();
    run("REDIRECT", name, "sip:voicemail@example.test", "unavailable");
    ASSERT_EQ(sip_sent.size(), 1u);
    const std::string& text = sip_sent[0].text;
    EXPECT_EQ(last_status(), "SIP/2.0 302 Moved Temporarily");
    EXPECT_EQ(sip_header(text, "Contact"), "<sip:voicemail@example.test>");
    const size_t first = text.find("Diversion: <sip:alice@10.0.0.2>;reason=\"unavailable\"\r\n");
    const size_t received = text.find("Diversion: <sip:100@example.test>;reason=\"user-busy\"\r\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(received, std::string::npos) << text;
    EXPECT_LT(first, received);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].word, "CONTINUED");
    advance(0);
    EXPECT_EQ(agent().find_connection(name), agent().connections.end());
}

}  // namespace

namespace {

TEST_F(IncomingInvite, EarlyMediaAndTheAnswerShareOnePort) {
    invite("early@x", 1, "");
    run("PROGRESS", str("-2"));
    EXPECT_EQ(last_status(), "SIP/2.0 183 Session Progress");
    const std::string early = sip_sent.back().text;
    run("ACCEPT", str("-2"));
    EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
    const std::string answer = sip_sent.back().text;
    const size_t at = early.find("m=audio ");
    ASSERT_NE(at, std::string::npos) << early;
    const std::string media = early.substr(at, early.find("\r\n", at) - at);
    EXPECT_EQ(media, "m=audio 10002 RTP/AVP 0 101");
    EXPECT_NE(answer.find(media), std::string::npos) << answer;
    EXPECT_EQ(agent().next_rtp_port, 10002) << "one port for the call";
}

}  // namespace

namespace {

// An answer whose description cannot be made refuses its INVITE with 500:
// here ICE was switched on while the call rang or talked, and the kernel
// gives no random bytes for the credentials. A first INVITE refused so ends
// its call: the user sees it end, no media starts and the caller hears the
// refusal. A re-INVITE refused so leaves the established call as it was.
TEST_F(IncomingInvite, AnAnswerWithoutItsDescriptionRefusesTheInvite) {
    const std::string moved = "v=0\r\no=bob 1 2 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                              "m=audio 4010 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    struct refusal {
        const char* what;
        const char* command;  // the owner's answer to a first INVITE; none for a re-INVITE
        std::string reoffer;
    };
    const refusal cases[] = {
        {"a first INVITE answered", "ACCEPT", ""},
        {"a first INVITE given early media", "PROGRESS", ""},
        {"a re-INVITE that moves the media", nullptr, moved},
        {"a re-INVITE without an offer", nullptr, ""},
    };
    int n = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        set_indexed(setting_id::user_ice, 1, "off");
        const std::string call_id = "nodescription" + std::to_string(n++) + "@x";
        invite(call_id, 1, "");
        const str name = newest().name;
        const uint32_t id = newest().id;
        const std::string tag = to_std(newest().local_address.tag);
        if (!c.command) {
            run("ACCEPT", name);
            ASSERT_EQ(last_status(), "SIP/2.0 200 Ok");
            deliver(peer_request("ACK", call_id, 1, "", tag, "z9hG4bK-ack" + std::to_string(n)));
        }
        const call_media before = call_media::of(newest());
        set_indexed(setting_id::user_ice, 1, "on");
        sip_sent.clear();
        events.clear();
        if (c.command)
            ASSERT_TRUE(test_support::without_random([&] { run(c.command, name); }));
        else
            ASSERT_TRUE(test_support::without_random([&] { invite(call_id, 2, "", c.reoffer, tag); }));

        ASSERT_EQ(sip_sent.size(), 1u);
        EXPECT_EQ(last_status(), "SIP/2.0 500 Server Internal Error");
        EXPECT_EQ(sip_header(sip_sent[0].text, "CSeq"), c.command ? "1 INVITE" : "2 INVITE");
        std::vector<std::string> seen;
        for (const event& e : events) seen.push_back(e.word);
        const auto call = agent().find_connection_by_id(id);
        ASSERT_NE(call, agent().connections.end());
        if (c.command) {
            EXPECT_EQ(seen, std::vector<std::string>{"CLOSED"}) << "no media started, not connected";
            EXPECT_EQ(call->finished, 1);
            advance(0);
            EXPECT_EQ(agent().find_connection_by_id(id), agent().connections.end());
            continue;
        }
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(call->finished, 0);
        EXPECT_EQ(to_std(call->remote_media), to_std(before.remote_media));
        EXPECT_EQ(to_std(call->codecs), to_std(before.codecs));
        EXPECT_EQ(call->payload_type, before.payload_type);
        EXPECT_EQ(call->media_direction, before.media_direction);
        EXPECT_EQ(to_std(call->remote_sdp.print()), to_std(before.remote_sdp.print()));
        EXPECT_EQ(to_std(call->local_sdp.print()), to_std(before.local_sdp.print()));
        // With random bytes again the same offer is taken.
        deliver(peer_request("ACK", call_id, 2, "", tag, "z9hG4bK-ack2" + std::to_string(n)));
        sip_sent.clear();
        invite(call_id, 3, "", c.reoffer, tag);
        EXPECT_EQ(last_status(), "SIP/2.0 200 Ok");
        if (!c.reoffer.empty()) { EXPECT_EQ(to_std(newest().remote_media).rfind("192.0.2.9:4010", 0), 0u); }
        run("CLOSE", name);
    }
}

// A re-INVITE that is refused, for its offer or for its content type,
// leaves the established call as it was: its target (where the phone's
// next requests go) and its session timer stay.
TEST_F(IncomingInvite, ARefusedReInviteMovesNeitherTheTargetNorTheSessionTimer) {
    const std::string unknown_codec = "v=0\r\no=bob 1 2 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                                      "m=audio 4010 RTP/AVP 99\r\na=rtpmap:99 FOO/8000\r\n";
    struct row {
        const char* what;
        std::string extra;
        std::string body;
        const char* status;
    } rows[] = {
        {"codec refused", "", unknown_codec, "SIP/2.0 488"},
        {"description refused", "", "v=0\r\nm=video\r\n", "SIP/2.0 488"},
        {"content type refused", "Content-Type: text/plain\r\n", "", "SIP/2.0 415"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string call_id = "refused-reinvite-" + std::to_string(n++) + "@x";
        invite(call_id, 1, "Session-Expires: 1800;refresher=uas\r\nSupported: timer\r\n");
        const str name = newest().name;
        const std::string tag = to_std(newest().local_address.tag);
        run("ACCEPT", name);
        ASSERT_EQ(last_status(), "SIP/2.0 200 Ok");
        deliver(peer_request("ACK", call_id, 1, "", tag, "z9hG4bK-ack" + std::to_string(n)));
        const std::string target = to_std(newest().remote_target.uri);
        const int interval = newest().session_interval;
        ASSERT_TRUE(newest().call_timer.armed());
        invite(call_id, 2, "Contact: <sip:mallory@198.51.100.9>\r\n" + r.extra, r.body, tag);
        EXPECT_EQ(last_status().compare(0, 11, r.status), 0) << last_status();
        EXPECT_EQ(to_std(newest().remote_target.uri), target);
        EXPECT_EQ(newest().session_interval, interval);
        EXPECT_TRUE(newest().call_timer.armed());
        run("CLOSE", name);
    }
}

}  // namespace
