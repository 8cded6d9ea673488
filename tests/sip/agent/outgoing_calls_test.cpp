// The phone's own calls as the far end sees them: the INVITE of DIAL, the
// answers to it (ringing, early media with PRACK, the 200 with its session
// timer), CANCEL and BYE, redirection with the headers it may carry, the
// failures, 422, Error-Info and the route set.
#include <algorithm>
#include <regex>

#include "agent_fixture.h"
#include "support/random_refusal.h"

using namespace agent_test;

namespace {

std::string header(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

const char* const answer_sdp =
    "v=0\r\no=peer 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\n";

class OutgoingCalls : public agent_fixture {
protected:
    void dial(const std::string& target = "sip:bob@192.0.2.8", const std::string& extra = "",
              const std::string& route = "") {
        // The stack's own entry: the media ports come with the command.
        agent().sip::command(str("DIAL"), str("c1"), to_str(target), str("10002:10002"), str(), to_str(extra),
                             to_str(route));
        take();
    }
    // The requests of that method the phone sent, oldest first.
    std::vector<std::string> sent_requests(const std::string& method) {
        std::vector<std::string> out;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, method.size() + 1, method + " ") == 0) out.push_back(d.text);
        return out;
    }
    std::string last_request(const std::string& method) {
        const std::vector<std::string> all = sent_requests(method);
        return all.empty() ? std::string() : all.back();
    }
    // An answer to a request the phone sent, with the far end's tag, from
    // the far end (or another host).
    void answer(const std::string& request, int status, const std::string& extra = "", const std::string& body = "",
                const std::string& tag = "far1", const std::string& from_host = "192.0.2.8") {
        std::string to = header(request, "To");
        if (to.find(";tag=") == std::string::npos) to += ";tag=" + tag;
        std::string text = "SIP/2.0 " + std::to_string(status) + " Reason Here\r\nVia: " + header(request, "Via") +
                           "\r\nFrom: " + header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                           header(request, "Call-ID") + "\r\nCSeq: " + header(request, "CSeq") + "\r\n" + extra;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        else
            text += "Content-Length: 0\r\n\r\n";
        deliver(text, from_host);
    }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        for (const event& e : events)
            if (e.word != "STATE") out.push_back(e.word + (e.a1.empty() ? "" : " " + e.a1));
        return out;
    }
    bool has_call() { return agent().find_connection(str("c1")) != agent().connections.end(); }
    // The requests of that method the phone sent in the dialog of that To tag.
    size_t sent_in_dialog(const std::string& method, const std::string& tag) {
        size_t n = 0;
        for (const std::string& r : sent_requests(method)) n += header(r, "To").find(";tag=" + tag) != std::string::npos;
        return n;
    }
    const sip_connection* dialog_of(const std::string& tag) {
        for (const sip_connection& c : agent().connections)
            if (to_std(c.remote_address.tag) == tag && !c.finished) return &c;
        return nullptr;
    }
};

}  // namespace

TEST_F(OutgoingCalls, DialSendsTheInviteWithTheOfferAndTheAnswersDriveTheEvents) {
    dial();
    const std::string invite = last_request("INVITE");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(first_line(invite), "INVITE sip:bob@192.0.2.8 SIP/2.0");
    EXPECT_TRUE(std::regex_search(header(invite, "From"), std::regex("^<sip:alice@10\\.0\\.0\\.2>;tag=[0-9a-z]{10}$")))
        << invite;
    EXPECT_EQ(header(invite, "To"), "sip:bob@192.0.2.8");
    EXPECT_TRUE(std::regex_search(header(invite, "Call-ID"), std::regex("-[0-9a-z]{12}@10-0-0-2$"))) << invite;
    EXPECT_EQ(header(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(header(invite, "P-Key-Flags"), "keys=\"3\"");
    EXPECT_EQ(header(invite, "User-Agent"), "drux710-3.56y");
    EXPECT_EQ(header(invite, "Supported"), "timer, 100rel, replaces");
    EXPECT_EQ(header(invite, "Session-Expires"), "3600");
    EXPECT_EQ(header(invite, "Content-Type"), "application/sdp");
    EXPECT_NE(invite.find("m=audio 10002 RTP/AVP 0 8 3 18 4 9 101\r\n"), std::string::npos) << invite;
    EXPECT_NE(invite.find("a=ptime:20\r\na=sendrecv\r\n"), std::string::npos) << invite;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].word, "RTPR");
    EXPECT_EQ(events[0].a1, "10002");

    events.clear();
    answer(invite, 100);
    answer(invite, 180, "Call-Info: <http://x/i.png>;icon=ring\r\n");
    EXPECT_EQ(words(), std::vector<std::string>({"FREE LOCAL"}));
    EXPECT_EQ(events.back().a2, "ring");
    events.clear();
    answer(invite, 200, "Contact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    // The ACK goes to the Contact of the 200 before the events.
    const std::string ack = last_request("ACK");
    EXPECT_EQ(first_line(ack), "ACK sip:bob@192.0.2.8:5062 SIP/2.0");
    EXPECT_EQ(header(ack, "CSeq"), "1 ACK");
    EXPECT_NE(header(ack, "To").find(";tag=far1"), std::string::npos);
    EXPECT_EQ(words(), std::vector<std::string>({"RTPR 10002", "LOW_RATE off", "RTPT 192.0.2.8:4000:sym", "DTMF out",
                                                 "CONNECTED"}));
    EXPECT_EQ(events[3].a2, "alaw");
    // No Session-Expires in the 200: no timer, the call stays.
    advance(3600 * 1000);
    EXPECT_TRUE(sent_requests("BYE").empty());

    events.clear();
    agent().command(str("CLOSE"), str("c1"), str("rx=1"), str("tx=2"), str(), str(), str());
    take();
    const std::string bye = last_request("BYE");
    EXPECT_EQ(first_line(bye), "BYE sip:bob@192.0.2.8:5062 SIP/2.0");
    EXPECT_EQ(header(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(header(bye, "RTP-RxStat"), "rx=1");
    EXPECT_EQ(words(), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "FINISHED"}));
    EXPECT_TRUE(has_call()) << "the call waits for the answer to its BYE";
    answer(bye, 200);
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, ReliableEarlyMediaIsAcknowledgedWithPrack) {
    dial();
    const std::string invite = last_request("INVITE");
    events.clear();
    answer(invite, 183, "Require: 100rel\r\nRSeq: 7\r\nContact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    const std::string prack = last_request("PRACK");
    ASSERT_FALSE(prack.empty());
    EXPECT_EQ(header(prack, "RAck"), "7 1 INVITE");
    EXPECT_EQ(header(prack, "CSeq"), "2 PRACK");
    EXPECT_EQ(words(), std::vector<std::string>({"RTPR 10002", "LOW_RATE off", "RTPT 192.0.2.8:4000:sym", "DTMF out",
                                                 "FREE REMOTE"}));
    // A 180 after early media is silent.
    events.clear();
    answer(invite, 180);
    EXPECT_TRUE(words().empty());
}

// Only the next reliable answer of a dialog is acknowledged: the first, then
// the one whose RSeq is one above it; a number met before, one skipped or
// none draws no PRACK.
TEST_F(OutgoingCalls, OnlyTheNextReliableAnswerOfADialogDrawsAPrack) {
    dial();
    const std::string invite = last_request("INVITE");
    const struct {
        int status;
        const char* rseq;  // the RSeq header line, or empty
        const char* rack;  // the RAck of the PRACK it draws, or empty for none
    } rows[] = {
        {180, "RSeq: 5\r\n", "5 1 INVITE"}, {183, "RSeq: 5\r\n", ""},         {181, "RSeq: 7\r\n", ""},
        {182, "RSeq: 6\r\n", "6 1 INVITE"}, {100, "RSeq: 7x\r\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.rseq);
        sip_sent.clear();
        answer(invite, row.status, std::string("Require: 100rel\r\n") + row.rseq + "Contact: <sip:bob@192.0.2.8>\r\n");
        const std::vector<std::string> pracks = sent_requests("PRACK");
        if (row.rack[0] == 0) {
            EXPECT_TRUE(pracks.empty());
        } else {
            ASSERT_EQ(pracks.size(), 1u);
            EXPECT_EQ(header(pracks[0], "RAck"), row.rack);
        }
    }
}

TEST_F(OutgoingCalls, TheSessionTimerRefreshesOrEndsTheCall) {
    dial();
    answer(last_request("INVITE"), 200, "Require: timer\r\nSession-Expires: 5\r\nContact: <sip:bob@192.0.2.8>\r\n",
           answer_sdp);
    EXPECT_EQ(test_support::log_lines_with("SIP: Session timer 5s, correcting this to 10s"), 1);
    // We refresh after half the (corrected) interval with a re-INVITE in
    // the same dialog.
    advance(4999);
    EXPECT_EQ(sent_requests("INVITE").size(), 1u);
    advance(1);
    ASSERT_EQ(sent_requests("INVITE").size(), 2u);
    const std::string refresh = last_request("INVITE");
    EXPECT_EQ(header(refresh, "CSeq"), "2 INVITE");
    EXPECT_EQ(header(refresh, "Call-ID"), header(sent_requests("INVITE")[0], "Call-ID"));
    EXPECT_NE(header(refresh, "To").find(";tag=far1"), std::string::npos);
    // Now the far end refreshes; when it does not, we end the call.
    events.clear();
    answer(refresh, 200, "Require: timer\r\nSession-Expires: 120;refresher=uas\r\nContact: <sip:bob@192.0.2.8>\r\n",
           answer_sdp);
    advance(119999);
    EXPECT_TRUE(sent_requests("BYE").empty());
    advance(1);
    EXPECT_EQ(sent_requests("BYE").size(), 1u);
    const std::vector<std::string> w = words();
    EXPECT_NE(std::find(w.begin(), w.end(), "CLOSED"), w.end());
}

TEST_F(OutgoingCalls, CancelBeforeTheAnswerTakesTheInvitesPath) {
    dial();
    const std::string invite = last_request("INVITE");
    answer(invite, 180);
    events.clear();
    agent().command(str("cancel"), str("c1"), str(), str(), str(), str(), str());
    take();
    const std::string cancel = last_request("CANCEL");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(first_line(cancel), "CANCEL sip:bob@192.0.2.8 SIP/2.0");
    EXPECT_EQ(header(cancel, "CSeq"), "1 CANCEL");
    EXPECT_EQ(header(cancel, "Via"), header(invite, "Via")) << "the same branch";
    EXPECT_EQ(words(), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "CONTINUED"}));
    // The INVITE is no longer repeated.
    const size_t invites = sent_requests("INVITE").size();
    advance(4000);
    EXPECT_EQ(sent_requests("INVITE").size(), invites);
    answer(cancel, 200);
    answer(invite, 487);
    const std::string ack = last_request("ACK");
    EXPECT_EQ(header(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(header(ack, "Via"), header(invite, "Via"));
    advance(0);
    EXPECT_FALSE(has_call());
}

// The record of a sent INVITE lasts a minute, and a call may ring for
// longer: a failure answer that comes later is acknowledged all the same,
// hop by hop where the INVITE went, each time it comes.
TEST_F(OutgoingCalls, AFailureAnswerAfterALongRingIsAcknowledged) {
    struct row {
        bool cancelled;
        int status;
    };
    for (const row r : {row{true, 487}, row{false, 486}, row{false, 603}}) {
        SCOPED_TRACE(std::to_string(r.status));
        dial();
        const std::string invite = last_request("INVITE");
        const std::string invite_went_to = sip_sent.back().remote;
        answer(invite, 180);
        advance(90 * 1000);
        if (r.cancelled) {
            agent().command(str("cancel"), str("c1"), str(), str(), str(), str(), str());
            take();
            answer(last_request("CANCEL"), 200);
        }
        sip_sent.clear();
        // A host the INVITE did not go to draws no ACK, with whatever tag.
        for (const char* tag : {"far1", "t9"}) answer(invite, r.status, "", "", tag, "192.0.2.66");
        EXPECT_TRUE(sent_requests("ACK").empty()) << "a stranger's failure answer acknowledged";
        answer(invite, r.status);
        answer(invite, r.status);
        const std::vector<std::string> acks = sent_requests("ACK");
        ASSERT_EQ(acks.size(), 2u) << "one ACK for each copy of the answer";
        EXPECT_EQ(header(acks[0], "CSeq"), "1 ACK");
        EXPECT_EQ(header(acks[0], "Via"), header(invite, "Via"));
        EXPECT_EQ(sip_sent.front().remote, invite_went_to);
        advance(0);
        EXPECT_FALSE(has_call());
        sip_sent.clear();
    }
}

TEST_F(OutgoingCalls, AnAnswerThatCrossesTheCancelIsEndedAtOnce) {
    dial();
    const std::string invite = last_request("INVITE");
    agent().command(str("CANCEL"), str("c1"), str(), str(), str(), str(), str());
    take();
    events.clear();
    answer(invite, 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    EXPECT_EQ(sent_requests("ACK").size(), 1u);
    EXPECT_EQ(sent_requests("BYE").size(), 1u);
    EXPECT_TRUE(words().empty()) << "no CONNECTED after CANCEL";
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, FailuresEndTheCallWithTheirEvent) {
    struct row {
        int status;
        const char* extra;
        const char* event;  // word, reason, Error-Info value, code
    } rows[] = {
        {486, "", "BUSY|Reason Here||486"},
        {404, "Error-Info: none\r\n", "UNREACH|Reason Here|none|404"},
        {404, "Error-Info: <http://x/e.wav>\r\n", "UNREACH|Reason Here||404"},
        {480, "", "UNREACH|Reason Here||480"},
        {491, "", "UNREACH|Reason Here||491"},
        {599, "", "UNREACH|Reason Here||599"},
        {302, "", "UNREACH|Reason Here||302"},
        // A new target or Error-Info address that names no host is not
        // followed.
        {302, "Contact: <sip:>\r\n", "UNREACH|Reason Here||302"},
        {603, "Error-Info: <sip:@>\r\n", "UNREACH|Reason Here||603"},
        // A status of no handler of its own takes that of its class.
        {412, "", "UNREACH|Reason Here||412"},
        {499, "", "UNREACH|Reason Here||499"},
        {550, "", "UNREACH|Reason Here||550"},
        {606, "", "UNREACH|Reason Here||606"},
        {699, "", "UNREACH|Reason Here||699"},
    };
    for (const row& r : rows) {
        events.clear();
        dial();
        answer(last_request("INVITE"), r.status, r.extra);
        std::string got;
        for (const event& e : events)
            if (e.word == "BUSY" || e.word == "UNREACH") got = e.word + "|" + e.a1 + "|" + e.a2 + "|" + e.a3;
        EXPECT_EQ(got, r.event) << r.status;
        advance(0);
        EXPECT_FALSE(has_call()) << r.status;
    }
}

// Call-ID, From tag and branch are what the far end's answers must carry back:
// without random bytes for them the INVITE does not go out with them empty,
// and the call fails as one whose destination cannot be reached.
TEST_F(OutgoingCalls, WithoutRandomBytesNoInviteGoesOutAndTheCallFails) {
    events.clear();
    ASSERT_TRUE(test_support::without_random([this] { dial(); }));
    EXPECT_TRUE(sent_requests("INVITE").empty());
    EXPECT_EQ(test_support::log_lines_with("without random Call-ID, From tag or branch, not sent"), 1);
    std::string got;
    for (const event& e : events)
        if (e.word == "BUSY" || e.word == "UNREACH") got = e.word + "|" + e.a1 + "|" + e.a3;
    EXPECT_EQ(got, "UNREACH|No Random Bytes|503");
    advance(0);
    EXPECT_FALSE(has_call());
    EXPECT_TRUE(agent().pending_packets.empty());

    // With random bytes again the next call goes out with all three.
    dial();
    const std::string invite = last_request("INVITE");
    EXPECT_TRUE(std::regex_search(invite, std::regex("\r\nCall-ID: [0-9a-f]{12}-[0-9a-z]{12}@"))) << invite;
    EXPECT_TRUE(std::regex_search(header(invite, "From"), std::regex(";tag=[0-9a-z]{10}$"))) << invite;
    EXPECT_TRUE(std::regex_search(header(invite, "Via"), std::regex(";branch=z9hG4bK-[0-9a-z]{12};"))) << invite;
}

TEST_F(OutgoingCalls, RedirectionTakesOnlyTheHeadersThatDescribeTheCall) {
    dial();
    const std::string first = last_request("INVITE");
    answer(first, 302,
           "Contact: <sip:carol@192.0.2.9?Subject=hi%20there&Priority=urgent&Route=%3Csip:evil.test%3E"
           "&Call-ID=fixed&Subject=two%0D%0AX-Injected:%20yes>\r\nDiversion: <sip:bob@192.0.2.8>;reason=busy\r\n");
    const std::vector<std::string> invites = sent_requests("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    const std::string next = invites[1];
    EXPECT_EQ(first_line(next), "INVITE sip:carol@192.0.2.9 SIP/2.0");
    EXPECT_EQ(header(next, "Subject"), "hi there");
    EXPECT_EQ(header(next, "Priority"), "urgent");
    EXPECT_EQ(header(next, "Route"), "");
    EXPECT_EQ(next.find("X-Injected"), std::string::npos) << next;
    EXPECT_NE(header(next, "Call-ID"), "fixed");
    EXPECT_NE(header(next, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(header(next, "CSeq"), "1 INVITE");
    EXPECT_EQ(header(next, "Diversion"), "<sip:bob@192.0.2.8>;reason=busy");
    EXPECT_EQ(header(next, "To"), "<sip:carol@192.0.2.9>");
    EXPECT_EQ(test_support::log_lines_with("Stack event: CALLERID|c1|<sip:carol@192.0.2.9>|"), 1);
    EXPECT_EQ(test_support::log_lines_with("Header Route of a target URI not taken into the INVITE"), 1);
}

TEST_F(OutgoingCalls, ARedirectionLoopEndsAfterFiveTries) {
    dial();
    for (int i = 0; i < 6; i++) answer(last_request("INVITE"), 302, "Contact: <sip:bob@192.0.2.8>\r\n");
    EXPECT_EQ(sent_requests("INVITE").size(), 6u) << "the first and five redirections";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(words().back(), "UNREACH Reason Here");
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, ErrorInfoIsFollowedOnce) {
    dial();
    answer(last_request("INVITE"), 603, "Error-Info: <sip:voicemail@192.0.2.10>\r\n");
    ASSERT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(first_line(last_request("INVITE")), "INVITE sip:voicemail@192.0.2.10 SIP/2.0");
    EXPECT_TRUE(has_call());
    answer(last_request("INVITE"), 603, "Error-Info: <sip:voicemail@192.0.2.11>\r\n", "", "far1", "192.0.2.10");
    EXPECT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(test_support::log_lines_with("Nested Error-Info sip:voicemail@192.0.2.11"), 1);
    EXPECT_EQ(words().back(), "UNREACH Reason Here");
}

TEST_F(OutgoingCalls, A422RaisesTheIntervalAndOnlyARaiseIsRetried) {
    set(setting_id::session_timer, "300");
    dial();
    sip_connection& call = *agent().find_connection(str("c1"));
    call.session_expires = "300;refresher=uac";
    answer(last_request("INVITE"), 422, "Min-SE: 1200\r\n");
    ASSERT_EQ(sent_requests("INVITE").size(), 2u);
    const std::string retry = last_request("INVITE");
    EXPECT_EQ(header(retry, "Session-Expires"), "1200;refresher=uac");
    EXPECT_EQ(header(retry, "Min-SE"), "1200");
    EXPECT_EQ(header(retry, "To"), "sip:bob@192.0.2.8") << "no tag of the 422";
    EXPECT_EQ(header(retry, "CSeq"), "2 INVITE");
    // The same minimum again raises nothing: the call fails.
    answer(retry, 422, "Min-SE: 1200\r\n");
    EXPECT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(words().back(), "UNREACH Reason Here");
}

TEST_F(OutgoingCalls, TheRouteSetOfTheAnswerLeadsTheAckAndTheBye) {
    dial();
    answer(last_request("INVITE"), 200,
           "Record-Route: <sip:192.0.2.32;lr>, <sip:192.0.2.31;lr>\r\nContact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    const std::string ack = last_request("ACK");
    EXPECT_EQ(first_line(ack), "ACK sip:bob@192.0.2.8:5062 SIP/2.0");
    EXPECT_NE(ack.find("Route: <sip:192.0.2.31;lr>\r\nRoute: <sip:192.0.2.32;lr>\r\n"), std::string::npos) << ack;
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.31:5060");

    agent().connections.clear();
    dial();
    answer(last_request("INVITE"), 200,
           "Record-Route: <sip:192.0.2.21>, <sip:192.0.2.20>\r\nContact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    // A strict router is the Request-URI; the target goes last.
    const std::string strict = last_request("ACK");
    EXPECT_EQ(first_line(strict), "ACK sip:192.0.2.20 SIP/2.0");
    EXPECT_NE(strict.find("Route: <sip:192.0.2.21>\r\nRoute: <sip:bob@192.0.2.8:5062>\r\n"), std::string::npos)
        << strict;
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.20:5060");
}

TEST_F(OutgoingCalls, AByeFromTheFarEndIsAnsweredAndReported) {
    dial();
    answer(last_request("INVITE"), 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    const std::string invite = sent_requests("INVITE")[0];
    events.clear();
    deliver("BYE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-bye1\r\nFrom: " +
            header(invite, "To") + ";tag=far1\r\nTo: " + header(invite, "From") + "\r\nCall-ID: " +
            header(invite, "Call-ID") + "\r\nCSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(last_status(), "SIP/2.0 200 OK");
    const std::vector<std::string> w = words();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "CLOSED"}));
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, TheDialCommandsFillTheCallAndAStartedCallIsReused) {
    agent().sip::command(str("dial"), str("c1"), str("sip:bob@192.0.2.8"), str("10010:30000"),
                    str("\"Carol\" <sip:carol@192.0.2.7>"), str(), str());
    take();
    std::string invite = last_request("INVITE");
    EXPECT_EQ(header(invite, "Referred-By"), "<sip:carol@192.0.2.7>");
    // Local and mapped media ports differ: the transport chooses by the
    // destination.
    const sip_connection& placed = *agent().find_connection(str("c1"));
    EXPECT_EQ(to_std(placed.local_media), "10.0.0.2:10010");
    EXPECT_EQ(to_std(placed.public_media), "10.0.0.2:30000");
    EXPECT_NE(to_std(placed.own_invite.body).find("m=audio {x-drux-if 10010 30000} RTP/AVP "), std::string::npos);
    const std::string first_call_id = header(invite, "Call-ID");
    dial("sip:dave@192.0.2.9");
    EXPECT_EQ(agent().connections.size(), 1) << "the same call id names the same call";
    invite = last_request("INVITE");
    EXPECT_EQ(first_line(invite), "INVITE sip:dave@192.0.2.9 SIP/2.0");
    EXPECT_EQ(header(invite, "Call-ID"), first_call_id);

    // DIAL3: From and To given (their tags dropped), the target apart.
    agent().sip::command(str("DIAL3"), str("c3"), str("<sip:eve@example.test>;tag=x1"),
                    str("\"Me\" <sip:alice@10.0.0.2>;tag=x2"), str("sip:eve@192.0.2.10"), str("10020:10020"),
                    str("Replaces: abc;to-tag=1;from-tag=2\r\n"));
    take();
    invite = last_request("INVITE");
    EXPECT_EQ(first_line(invite), "INVITE sip:eve@192.0.2.10 SIP/2.0");
    EXPECT_EQ(header(invite, "To"), "<sip:eve@example.test>");
    EXPECT_NE(header(invite, "From").find("\"Me\" <sip:alice@10.0.0.2>;tag="), std::string::npos) << invite;
    EXPECT_EQ(header(invite, "From").find("x2"), std::string::npos);
    EXPECT_EQ(header(invite, "Replaces"), "abc;to-tag=1;from-tag=2");
}

TEST_F(OutgoingCalls, TheInviteFollowsItsSettings) {
    struct row {
        const char* codec_size;
        const char* session_timer;
        const char* ptime;            // the offer's ptime line, empty for none
        const char* session_expires;  // the header
    } rows[] = {
        {"100", "90", "a=ptime:20", "90"},
        {"40", "2147484", "a=ptime:40", "2147483"},
        {"0", "0", "", "3600"},
    };
    for (const row& r : rows) {
        agent().connections.clear();
        set_indexed(setting_id::codec_size, 1, r.codec_size);
        set(setting_id::session_timer, r.session_timer);
        dial();
        const std::string invite = last_request("INVITE");
        if (*r.ptime)
            EXPECT_NE(invite.find(std::string("\r\n") + r.ptime + "\r\n"), std::string::npos) << r.codec_size;
        else
            EXPECT_EQ(invite.find("a=ptime:"), std::string::npos) << r.codec_size;
        EXPECT_EQ(header(invite, "Session-Expires"), r.session_expires);
    }
    // Anonymous: the From of RFC 3323 with our tag, Privacy first.
    agent().connections.clear();
    set(setting_id::privacy_out, "on");
    dial("sip:bob@192.0.2.8", "X-First: 1\r\nUser-Agent: not ours\r\nRoute: <sip:192.0.2.40;lr>\r\n");
    const std::string invite = last_request("INVITE");
    EXPECT_TRUE(std::regex_search(header(invite, "From"),
                                  std::regex("^\"Anonymous\" <sip:anonymous@anonymous\\.invalid>;tag=[0-9a-z]{10}$")))
        << invite;
    EXPECT_NE(invite.find("\r\nX-First: 1\r\nPrivacy: user;critical\r\n"), std::string::npos) << invite;
    EXPECT_EQ(header(invite, "User-Agent"), "drux710-3.56y");
    // A Route among the extra lines leads this INVITE.
    EXPECT_EQ(header(invite, "Route"), "<sip:192.0.2.40;lr>");
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.40:5060");
}

TEST_F(OutgoingCalls, AnIntervalBeyondTheLongestSessionIsHeldToIt) {
    dial();
    answer(last_request("INVITE"), 200, "Session-Expires: 99999999999\r\nContact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    EXPECT_EQ(test_support::log_lines_with("SIP: Process timer without requiring timer"), 1);
    EXPECT_EQ(test_support::log_lines_with("SIP: Session timer -1s"), 0) << "no overflow";
    EXPECT_EQ(test_support::log_lines_with("correctin this to 2147483s"), 1);
    // We refresh after half of it.
    const sip_connection& call = *agent().find_connection(str("c1"));
    EXPECT_EQ(call.session_interval, 2147483);
    EXPECT_NEAR(call.call_timer.remaining_ms(), 1073741500, 1000);
}

TEST_F(OutgoingCalls, InfoCarriesAHeaderOrABody) {
    dial();
    answer(last_request("INVITE"), 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    sip_connection& call = *agent().find_connection(str("c1"));
    agent().send_info(call, str("Record"), str("on"));
    agent().send_info(call, str("application/dtmf-relay"), str("Signal=5\r\nDuration=160\r\n"));
    agent().send_info(call, str("CMC"), str("1234"));
    take();
    const std::vector<std::string> infos = sent_requests("INFO");
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(header(infos[0], "Record"), "on");
    EXPECT_EQ(header(infos[0], "Content-Length"), "0");
    EXPECT_EQ(header(infos[1], "Content-Type"), "application/dtmf-relay");
    EXPECT_NE(infos[1].find("\r\n\r\nSignal=5\r\n"), std::string::npos);
    EXPECT_EQ(header(infos[2], "X-ClientCode"), "1234");
    EXPECT_EQ(header(infos[2], "CSeq"), "4 INFO");
}

// A call the phone did not place has no CANCEL of ours: unanswered, it is
// refused with 486 and ends.
TEST_F(OutgoingCalls, CloseOfAnUnansweredCallWeDidNotPlaceRefusesIt) {
    deliver(peer_request("INVITE", "in@x", 1));
    ASSERT_FALSE(agent().connections.empty());
    const std::string name = to_std(agent().connections.begin()->name);
    agent().connections.begin()->invite_open = 1;
    agent().connections.begin()->finished = 0;
    const size_t before = sip_sent.size();
    events.clear();
    agent().command(str("CLOSE"), to_str(name), str(), str(), str(), str(), str());
    take();
    ASSERT_EQ(sip_sent.size(), before + 1);
    EXPECT_EQ(last_status(), "SIP/2.0 486 Busy Here");
    EXPECT_EQ(words().back(), "FINISHED");
    EXPECT_EQ(agent().connections.begin()->finished, 1);
}

// The BYE ended the dialog: any final answer, or none, ends the call.
TEST_F(OutgoingCalls, ARefusedOrUnansweredByeEndsTheCallAllTheSame) {
    for (const bool answered : {true, false}) {
        agent().connections.clear();
        dial();
        answer(last_request("INVITE"), 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
        agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
        take();
        if (answered)
            answer(last_request("BYE"), 481);
        else
            advance(64 * 500);  // the BYE's retransmissions run out: a local 408
        advance(0);
        EXPECT_FALSE(has_call()) << (answered ? "481" : "no answer");
    }
}

// A target without a host would leave the call waiting for an INVITE that
// never went: the owner hears at once.
TEST_F(OutgoingCalls, ATargetThatIsNoAddressFailsTheCall) {
    for (const char* target : {"", "<<<", "sip:", "\"x\" <>"}) {
        agent().connections.clear();
        events.clear();
        dial(target);
        advance(0);
        EXPECT_FALSE(has_call()) << "[" << target << "]";
        EXPECT_TRUE(sent_requests("INVITE").empty()) << target;
        const std::vector<std::string> w = words();
        EXPECT_NE(std::find(w.begin(), w.end(), "UNREACH Not Found"), w.end()) << target;
    }
}

// A far end may send several reliable answers in one dialog (early media,
// then ringing): each draws its PRACK in turn, whatever its status. A
// repetition of one draws none: the PRACK's own transaction repeats it
// until answered, and a number met before is not acknowledged again.
TEST_F(OutgoingCalls, EachReliableAnswerOfOneDialogDrawsItsPrackAndARepetitionNone) {
    dial();
    const std::string invite = last_request("INVITE");
    const struct {
        int status;
        int rseq;
        bool pracked;
    } rows[] = {{183, 1, true}, {183, 2, true}, {183, 2, false}, {180, 3, true}, {180, 3, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " RSeq " + std::to_string(row.rseq));
        sip_sent.clear();
        answer(invite, row.status,
               "Require: 100rel\r\nRSeq: " + std::to_string(row.rseq) + "\r\nContact: <sip:bob@192.0.2.8>\r\n");
        const std::vector<std::string> pracks = sent_requests("PRACK");
        if (!row.pracked) {
            EXPECT_TRUE(pracks.empty());
            continue;
        }
        ASSERT_EQ(pracks.size(), 1u);
        EXPECT_EQ(header(pracks[0], "RAck"), std::to_string(row.rseq) + " 1 INVITE");
        answer(pracks[0], 200);
    }
}

// A 2xx of a To tag the call has no dialog of makes one only as the call's
// answer, and only from where the INVITE went; after the answer, the
// user's hang-up or CANCEL it is acknowledged and its dialog ended at once;
// from any other host (one that learnt the Call-ID and tags) nothing is
// taken, sent or kept, whatever the tag, also once the record of the
// INVITE is gone.
TEST_F(OutgoingCalls, AnAnswerOfANewTagIsTakenOnlyAsTheCallsAnswerFromWhereTheInviteWent) {
    enum class before { nothing, ringing, long_ring, answered, hung_up, hung_up_ringing, hung_up_forked, cancelled, ended };
    enum class outcome { kept, ended, dropped };
    struct row {
        const char* name;
        before state;
        const char* tag;
        const char* from_host;
        outcome expected;
    };
    const row rows[] = {
        {"the answer of a fork", before::ringing, "t2", "192.0.2.8", outcome::kept},
        {"the answer after a long ring", before::long_ring, "t2", "192.0.2.8", outcome::kept},
        {"a second answer", before::answered, "t2", "192.0.2.8", outcome::ended},
        {"an answer after the hang-up", before::hung_up, "t2", "192.0.2.8", outcome::ended},
        {"an answer after CANCEL", before::cancelled, "t2", "192.0.2.8", outcome::ended},
        {"an answer after the hang-up of a ringing call", before::hung_up_ringing, "t2", "192.0.2.8", outcome::ended},
        {"the ringing dialog's answer after its hang-up", before::hung_up_ringing, "far1", "192.0.2.8", outcome::ended},
        {"the first fork's answer after the hang-up of a forked call", before::hung_up_forked, "far1", "192.0.2.8",
         outcome::ended},
        {"the second fork's answer after the hang-up of a forked call", before::hung_up_forked, "far2", "192.0.2.8",
         outcome::ended},
        {"a fork's answer after the call ended", before::ended, "t2", "192.0.2.8", outcome::ended},
        {"a stranger's first answer", before::nothing, "t2", "192.0.2.66", outcome::dropped},
        {"a stranger's answer of the ringing tag", before::ringing, "far1", "192.0.2.66", outcome::dropped},
        {"a stranger's answer of a new tag", before::ringing, "t2", "192.0.2.66", outcome::dropped},
        {"a stranger's answer after a long ring", before::long_ring, "t2", "192.0.2.66", outcome::dropped},
        {"a stranger's answer past the call's answer", before::answered, "t2", "192.0.2.66", outcome::dropped},
    };
    const std::string contact = "Contact: <sip:bob@192.0.2.8>\r\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        agent().connections.clear();
        events.clear();
        dial();
        const std::string invite = last_request("INVITE");
        ASSERT_FALSE(invite.empty());
        if (r.state != before::nothing) answer(invite, 180);
        if (r.state == before::hung_up_forked) answer(invite, 180, "Contact: <sip:carol@192.0.2.9>\r\n", "", "far2");
        if (r.state == before::long_ring) advance(90 * 1000);  // past the record of the INVITE
        if (r.state == before::answered || r.state == before::hung_up || r.state == before::ended)
            answer(invite, 200, contact, answer_sdp);
        if (r.state == before::hung_up) {
            agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
            take();
            ASSERT_EQ(sent_in_dialog("BYE", "far1"), 1u);  // the far end leaves it unanswered
        }
        if (r.state == before::hung_up_ringing || r.state == before::hung_up_forked) {
            agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
            take();
            ASSERT_EQ(sent_requests("CANCEL").size(), 1u);
        }
        if (r.state == before::ended) {
            agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
            take();
            answer(last_request("BYE"), 200);
            advance(0);
        }
        if (r.state == before::cancelled) {
            agent().command(str("CANCEL"), str("c1"), str(), str(), str(), str(), str());
            take();
        }
        sip_sent.clear();
        events.clear();
        answer(invite, 200, contact, answer_sdp, r.tag, r.from_host);
        const std::vector<std::string> w = words();
        const bool connected = std::find(w.begin(), w.end(), "CONNECTED") != w.end();
        switch (r.expected) {
        case outcome::kept:
            EXPECT_EQ(sent_in_dialog("ACK", r.tag), 1u);
            EXPECT_EQ(sent_in_dialog("BYE", r.tag), 0u);
            ASSERT_NE(dialog_of(r.tag), nullptr);
            EXPECT_EQ(dialog_of(r.tag)->dialog_state, dialog_confirmed);
            EXPECT_TRUE(connected);
            break;
        case outcome::ended:
            EXPECT_EQ(sent_in_dialog("ACK", r.tag), 1u);
            EXPECT_EQ(sent_in_dialog("BYE", r.tag), 1u);
            EXPECT_EQ(dialog_of(r.tag), nullptr);
            EXPECT_FALSE(connected);
            break;
        case outcome::dropped:
            EXPECT_TRUE(sip_sent.empty()) << sip_sent.front().text;
            if (r.state != before::answered) {
                for (const sip_connection& c : agent().connections) EXPECT_NE(c.dialog_state, dialog_confirmed);
            }
            EXPECT_FALSE(connected);
            break;
        }
        if (r.state == before::answered && r.expected == outcome::dropped) {
            ASSERT_NE(dialog_of("far1"), nullptr);
            EXPECT_EQ(dialog_of("far1")->dialog_state, dialog_confirmed) << "the call goes on";
        }
    }
}

// Failure answers and challenges to the phone's INVITE count only from where
// it went: from another host (one that learnt the Call-ID, which the dialog
// package tells) they draw no ACK and no INVITE with credentials, and leave
// the INVITE's record, so that the real answers still connect the call.
TEST_F(OutgoingCalls, FailureAnswersAndChallengesFromAnotherHostDrawNothingAndLeaveTheCallAlone) {
    set_indexed(setting_id::user_pass, 1, "pw");
    const struct {
        int status;
        bool ringing;
    } rows[] = {{486, false}, {603, true}, {407, false}, {407, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + (row.ringing ? " while it rings" : " before it rings"));
        agent().connections.clear();
        dial();
        const std::string invite = last_request("INVITE");
        if (row.ringing) answer(invite, 180);
        sip_sent.clear();
        events.clear();
        for (int i = 0; i < 300; i++)
            answer(invite, row.status, "Proxy-Authenticate: Digest realm=\"10.0.0.2\", nonce=\"n\"\r\n", "",
                   "s" + std::to_string(i), "192.0.2.66");
        EXPECT_TRUE(sip_sent.empty()) << sip_sent.front().text;
        EXPECT_TRUE(words().empty());
        answer(invite, 180);
        answer(invite, 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
        const std::vector<std::string> w = words();
        EXPECT_NE(std::find(w.begin(), w.end(), "CONNECTED"), w.end());
        EXPECT_EQ(sent_in_dialog("ACK", "far1"), 1u);
    }
}

// The other party's failure answers, each with a new To tag and as large as
// a datagram allows, draw their ACKs; those rank with the call's records, so
// that the phone's own REGISTER, waiting for a slow registrar, stays kept.
TEST_F(OutgoingCalls, TheOtherPartysFailureAnswersDrawAcksThatNeverPushOutTheOwnRegister) {
    set_indexed(setting_id::user_host, 1, "192.0.2.9");
    set_indexed(setting_id::user_pass, 1, "secret");
    the_phone->settings.enable_notify(true);
    take();
    const auto kept = [this](const char* method, record_owner owner) {
        int n = 0;
        for (const pending_packet& p : agent().pending_packets)
            n += p.mark.is_request() && to_std(p.mark.cseq_method()) == method && p.owner == owner;
        return n;
    };
    ASSERT_EQ(kept("REGISTER", record_owner::phone), 1);
    dial();
    const std::string invite = last_request("INVITE");
    answer(invite, 180);
    sip_sent.clear();
    for (int i = 0; i < 256; i++) answer(invite, 486, "", "", std::string(40000, 'a' + i % 26) + std::to_string(i));
    EXPECT_GT(sent_requests("ACK").size(), 0u);
    EXPECT_EQ(kept("ACK", record_owner::phone), 0);
    EXPECT_EQ(kept("REGISTER", record_owner::phone), 1) << "the other party's answers pushed out the REGISTER";
}

// An INVITE that no one answers ends in the phone's own failure answer,
// which draws no ACK.
TEST_F(OutgoingCalls, AnInviteThatTimesOutDrawsNoAck) {
    dial();
    sip_sent.clear();
    advance(70 * 1000);
    EXPECT_TRUE(sent_requests("ACK").empty());
    EXPECT_GT(sent_requests("INVITE").size(), 0u);  // its repetitions
}

// An INVITE moved on to the route's next host after a silence is still
// answered from the first: a late answer of any host it went to counts, one
// from a host it never went to does not.
TEST_F(OutgoingCalls, AnAnswerFromAnyHostTheInviteWentToCountsAfterAMoveToTheNextOne) {
    dial();
    const std::string invite = last_request("INVITE");
    ASSERT_FALSE(agent().pending_packets.empty());
    for (pending_packet& p : agent().pending_packets)
        if (p.is_request() && p.sent->method == "INVITE") p.candidates.push_back(str("udp 192.0.2.9 5060"));
    sip_sent.clear();
    advance(5000);
    bool moved = false;
    for (const datagram& d : sip_sent) moved |= d.text.rfind("INVITE ", 0) == 0 && d.remote.find("192.0.2.9") == 0;
    ASSERT_TRUE(moved) << "the INVITE did not move on to the next host";
    sip_sent.clear();
    answer(invite, 486, "", "", "s1", "192.0.2.66");
    EXPECT_TRUE(sip_sent.empty());
    events.clear();
    answer(invite, 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp, "far1", "192.0.2.8");
    const std::vector<std::string> w = words();
    EXPECT_NE(std::find(w.begin(), w.end(), "CONNECTED"), w.end());
    EXPECT_EQ(sent_in_dialog("ACK", "far1"), 1u);
}
