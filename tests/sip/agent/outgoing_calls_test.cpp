// The phone's own calls as the far end sees them: the INVITE of DIAL, the
// answers to it (ringing, early media with PRACK, the 200 with its session
// timer), CANCEL and BYE, redirection with the headers it may carry, the
// failures, 422, Error-Info and the route set.
#include <algorithm>
#include <regex>

#include "outgoing_calls_fixture.h"
#include "support/random_refusal.h"

using namespace agent_test;

// The stages of the call share one events list, which is cleared before each new stage. The later
// word lists are compared whole, so they show what that stage raised and nothing else raised
// beside it.
TEST_F(OutgoingCalls, DialSendsTheInviteWithTheOfferAndTheAnswersDriveTheEvents) {
    dial();
    const std::string invite = last_request("INVITE");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(first_line(invite), "INVITE sip:bob@192.0.2.8 SIP/2.0");
    // The pattern is anchored at both ends: the tag is ten characters of 0-9a-z and nothing may
    // follow it. The tag differs from run to run, so its form is checked, not its value.
    EXPECT_TRUE(std::regex_search(sip_header(invite, "From"), std::regex("^<sip:alice@10\\.0\\.0\\.2>;tag=[0-9a-z]{10}$")))
        << invite;
    // Compared whole because the first INVITE of a call must carry no To tag. The far end adds one
    // in its answers, and a tag here would claim a dialog that does not exist yet.
    EXPECT_EQ(sip_header(invite, "To"), "sip:bob@192.0.2.8");
    EXPECT_TRUE(std::regex_search(sip_header(invite, "Call-ID"), std::regex("-[0-9a-z]{12}@10-0-0-2$"))) << invite;
    EXPECT_EQ(sip_header(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(sip_header(invite, "P-Key-Flags"), "keys=\"3\"");
    EXPECT_EQ(sip_header(invite, "User-Agent"), "drux710-3.56y");
    EXPECT_EQ(sip_header(invite, "Supported"), "timer, 100rel, replaces");
    EXPECT_EQ(sip_header(invite, "Session-Expires"), "3600");
    EXPECT_EQ(sip_header(invite, "Content-Type"), "application/sdp");
    EXPECT_NE(invite.find("m=audio 10002 RTP/AVP 0 8 3 18 4 9 101\r\n"), std::string::npos) << invite;
    EXPECT_NE(invite.find("a=ptime:20\r\na=sendrecv\r\n"), std::string::npos) << invite;
    ASSERT_FALSE(events.empty());
    // The receive port is reported while dialing, before any answer arrives, and it is the same
    // 10002 that the offer names in its m=audio line.
    EXPECT_EQ(events[0].word, "RTPR");
    EXPECT_EQ(events[0].a1, "10002");

    events.clear();
    answer(invite, 100);
    answer(invite, 180, "Call-Info: <http://x/i.png>;icon=ring\r\n");
    // Both answers came in before this comparison, so the single entry also shows that the 100
    // raises no event. A word here is the event's name and its first argument; the icon of the
    // Call-Info travels in the second.
    ASSERT_EQ(words(), std::vector<std::string>({"FREE LOCAL"}));
    EXPECT_EQ(events.back().a2, "ring");
    events.clear();
    answer(invite, 200, "Contact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    // The ACK goes to the Contact of the 200 before the events.
    const std::string ack = last_request("ACK");
    EXPECT_EQ(first_line(ack), "ACK sip:bob@192.0.2.8:5062 SIP/2.0");
    // The ACK of a 200 repeats the number of its INVITE and uses up none, which is why the BYE
    // further down is number 2 and not 3.
    EXPECT_EQ(sip_header(ack, "CSeq"), "1 ACK");
    EXPECT_NE(sip_header(ack, "To").find(";tag=far1"), std::string::npos);
    ASSERT_EQ(words(), std::vector<std::string>({"RTPR 10002", "LOW_RATE off", "RTPT 192.0.2.8:4000:sym", "DTMF out",
                                                 "CONNECTED"}));
    // Index 3 is the DTMF event. The ASSERT on the word list above fixes both length and order, so
    // the index stays within the list.
    EXPECT_EQ(events[3].a2, "alaw");
    // No Session-Expires in the 200: no timer, the call stays.
    advance(3600 * 1000);
    // The hour that has passed is the 3600 s our own INVITE proposed. The proposal alone must not
    // end the call; it takes an interval in the answer.
    EXPECT_TRUE(sent_requests("BYE").empty());

    events.clear();
    agent().command(str("CLOSE"), str("c1"), str("rx=1"), str("tx=2"), str(), str(), str());
    take();
    const std::string bye = last_request("BYE");
    EXPECT_EQ(first_line(bye), "BYE sip:bob@192.0.2.8:5062 SIP/2.0");
    EXPECT_EQ(sip_header(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(sip_header(bye, "RTP-RxStat"), "rx=1");
    // The media is stopped before the owner hears the end: first the send target goes to zero,
    // then the receive port, then FINISHED. A call ended by the far end or by the session timer
    // reports CLOSED in place of FINISHED.
    EXPECT_EQ(words(), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "FINISHED"}));
    EXPECT_TRUE(has_call()) << "the call waits for the answer to its BYE";
    answer(bye, 200);
    // No time passes here, yet the step is needed: the call is expected gone after the clock has
    // been run, not directly after the answer is delivered.
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, ReliableEarlyMediaIsAcknowledgedWithPrack) {
    dial();
    const std::string invite = last_request("INVITE");
    // Drops the RTPR that dialing raised, so that the RTPR 10002 in the list below is the one the
    // 183 causes.
    events.clear();
    answer(invite, 183, "Require: 100rel\r\nRSeq: 7\r\nContact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    const std::string prack = last_request("PRACK");
    ASSERT_FALSE(prack.empty());
    // RAck holds the RSeq of the answer, then the CSeq number and method of the request it
    // answered: RSeq 7 to "1 INVITE" gives "7 1 INVITE". The PRACK itself is a new request in the
    // dialog and takes the next CSeq, 2.
    EXPECT_EQ(sip_header(prack, "RAck"), "7 1 INVITE");
    EXPECT_EQ(sip_header(prack, "CSeq"), "2 PRACK");
    // The same media events as for a 200 with this body, but the list ends in FREE REMOTE, not
    // CONNECTED: the far end is heard while the call is still unanswered.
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
    // The rows build on each other. 5 starts the count, 5 again is a repetition, 7 skips one and
    // must leave the count at 5, so that 6 is still the next and is acknowledged. After that 7
    // would be due, but the last row brings "7x" in a 100, and it draws nothing. Reordering the
    // rows changes what they expect.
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
        // Cleared for each row so that a PRACK of an earlier row is not counted again. The INVITE
        // was copied before the loop, so its answers can still be built from it.
        sip_sent.clear();
        answer(invite, row.status, std::string("Require: 100rel\r\n") + row.rseq + "Contact: <sip:bob@192.0.2.8>\r\n");
        const std::vector<std::string> pracks = sent_requests("PRACK");
        if (row.rack[0] == 0) {
            EXPECT_TRUE(pracks.empty());
        } else {
            ASSERT_EQ(pracks.size(), 1u);
            EXPECT_EQ(sip_header(pracks[0], "RAck"), row.rack);
        }
    }
}

TEST_F(OutgoingCalls, TheSessionTimerRefreshesOrEndsTheCall) {
    dial();
    // The 200 names no refresher, and the test expects the phone to take that part. The 5 s are
    // raised to 10 s, so the refresh falls due after 5000 ms: nothing at 4999, the re-INVITE at
    // the next millisecond.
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
    EXPECT_EQ(sip_header(refresh, "CSeq"), "2 INVITE");
    // Same Call-ID, a To with the far end's tag and the next CSeq together mark this as a request
    // inside the dialog. With any of them wrong the far end would take it for a new call.
    EXPECT_EQ(sip_header(refresh, "Call-ID"), sip_header(sent_requests("INVITE")[0], "Call-ID"));
    EXPECT_NE(sip_header(refresh, "To").find(";tag=far1"), std::string::npos);
    // Now the far end refreshes; when it does not, we end the call.
    events.clear();
    // The phone sent the re-INVITE, so "uas" is the far end. As the waiting side we let the whole
    // interval pass, not half of it: 120 s counted from this answer, which is 119999 ms without a
    // BYE and then one more.
    answer(refresh, 200, "Require: timer\r\nSession-Expires: 120;refresher=uas\r\nContact: <sip:bob@192.0.2.8>\r\n",
           answer_sdp);
    advance(119999);
    EXPECT_TRUE(sent_requests("BYE").empty());
    advance(1);
    EXPECT_EQ(sent_requests("BYE").size(), 1u);
    const std::vector<std::string> w = words();
    // Searched for, not compared as a whole list, because events have been gathered since before
    // the second 200 was delivered.
    EXPECT_NE(std::find(w.begin(), w.end(), "CLOSED"), w.end());
}

TEST_F(OutgoingCalls, CancelBeforeTheAnswerTakesTheInvitesPath) {
    dial();
    const std::string invite = last_request("INVITE");
    answer(invite, 180);
    events.clear();
    // The command word is given in lower case here and in upper case for CLOSE; both spellings are
    // expected to work.
    agent().command(str("cancel"), str("c1"), str(), str(), str(), str(), str());
    take();
    const std::string cancel = last_request("CANCEL");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(first_line(cancel), "CANCEL sip:bob@192.0.2.8 SIP/2.0");
    EXPECT_EQ(sip_header(cancel, "CSeq"), "1 CANCEL");
    // The far end finds the INVITE to cancel by the branch in the Via, and the CSeq number has to
    // match too. A CANCEL with a branch of its own would match no transaction there.
    EXPECT_EQ(sip_header(cancel, "Via"), sip_header(invite, "Via")) << "the same branch";
    EXPECT_EQ(words(), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "CONTINUED"}));
    // The INVITE is no longer repeated.
    const size_t invites = sent_requests("INVITE").size();
    advance(4000);
    EXPECT_EQ(sent_requests("INVITE").size(), invites);
    answer(cancel, 200);
    // The two answers belong to different requests: the 200 only accepts the CANCEL, while the
    // INVITE still gets its own final answer, here the 487, and that one needs an ACK.
    answer(invite, 487);
    const std::string ack = last_request("ACK");
    EXPECT_EQ(sip_header(ack, "CSeq"), "1 ACK");
    // The ACK of a refusal belongs to the INVITE's transaction and repeats its Via. The ACK of a
    // 200 is different: it goes to the Contact as a request of its own.
    EXPECT_EQ(sip_header(ack, "Via"), sip_header(invite, "Via"));
    advance(0);
    EXPECT_FALSE(has_call());
}


TEST_F(OutgoingCalls, FailuresEndTheCallWithTheirEvent) {
    // The last column joins the event word and its three arguments with bars, so "UNREACH|Reason
    // Here||404" has an empty Error-Info value. Of these codes 486 alone gives BUSY. An Error-Info
    // of "none" is handed on as it stands, while the http address leaves the value empty.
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
    // All rows use the same call id, so each row depends on the one before having ended its call.
    // The check at the end of the loop body guards that as well as the row's own result.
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
    // The helper's result is asserted because the checks below mean something only if the random
    // source was really withheld while dialing.
    ASSERT_TRUE(test_support::without_random([this] { dial(); }));
    EXPECT_TRUE(sent_requests("INVITE").empty());
    EXPECT_EQ(test_support::log_lines_with("without random Call-ID, From tag or branch, not sent"), 1);
    std::string got;
    for (const event& e : events)
        if (e.word == "BUSY" || e.word == "UNREACH") got = e.word + "|" + e.a1 + "|" + e.a3;
    // No answer was delivered in this test, so the phone itself supplies both the reason and the
    // 503. Error-Info is left out of this comparison; the string holds word, reason and code.
    EXPECT_EQ(got, "UNREACH|No Random Bytes|503");
    advance(0);
    EXPECT_FALSE(has_call());
    // A request left waiting here could be sent later without its identifiers, after the owner was
    // already told that the call failed.
    EXPECT_TRUE(agent().pending_packets.empty());

    // With random bytes again the next call goes out with all three.
    dial();
    const std::string invite = last_request("INVITE");
    // Searched in the whole message, not in the header value, so that the leading line break ties
    // the match to the start of a header line.
    EXPECT_TRUE(std::regex_search(invite, std::regex("\r\nCall-ID: [0-9a-f]{12}-[0-9a-z]{12}@"))) << invite;
    EXPECT_TRUE(std::regex_search(sip_header(invite, "From"), std::regex(";tag=[0-9a-z]{10}$"))) << invite;
    EXPECT_TRUE(std::regex_search(sip_header(invite, "Via"), std::regex(";branch=z9hG4bK-[0-9a-z]{12};"))) << invite;
}

TEST_F(OutgoingCalls, RedirectionTakesOnlyTheHeadersThatDescribeTheCall) {
    dial();
    const std::string first = last_request("INVITE");
    // Header fields in a target URI are percent-encoded: "hi%20there" becomes "hi there". The
    // second Subject decodes to a value with a line break in it, which would start a header line
    // of its own if copied as it is. Diversion is no part of the URI but a header of the 302
    // itself.
    answer(first, 302,
           "Contact: <sip:carol@192.0.2.9?Subject=hi%20there&Priority=urgent&Route=%3Csip:evil.test%3E"
           "&Call-ID=fixed&Subject=two%0D%0AX-Injected:%20yes>\r\nDiversion: <sip:bob@192.0.2.8>;reason=busy\r\n");
    const std::vector<std::string> invites = sent_requests("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    const std::string next = invites[1];
    EXPECT_EQ(first_line(next), "INVITE sip:carol@192.0.2.9 SIP/2.0");
    EXPECT_EQ(sip_header(next, "Subject"), "hi there");
    EXPECT_EQ(sip_header(next, "Priority"), "urgent");
    // An absent header reads as an empty string. Route would change where the INVITE goes and
    // Call-ID which call it belongs to, so neither is taken from the URI, unlike Subject and
    // Priority.
    EXPECT_EQ(sip_header(next, "Route"), "");
    EXPECT_EQ(next.find("X-Injected"), std::string::npos) << next;
    EXPECT_NE(sip_header(next, "Call-ID"), "fixed");
    // The redirected INVITE starts afresh: a Call-ID that is neither the URI's nor the first one,
    // and a CSeq that begins at 1 again.
    EXPECT_NE(sip_header(next, "Call-ID"), sip_header(first, "Call-ID"));
    EXPECT_EQ(sip_header(next, "CSeq"), "1 INVITE");
    EXPECT_EQ(sip_header(next, "Diversion"), "<sip:bob@192.0.2.8>;reason=busy");
    EXPECT_EQ(sip_header(next, "To"), "<sip:carol@192.0.2.9>");
    EXPECT_EQ(test_support::log_lines_with("Stack event: CALLERID|c1|<sip:carol@192.0.2.9>|"), 1);
    EXPECT_EQ(test_support::log_lines_with("Header Route of a target URI not taken into the INVITE"), 1);
}

TEST_F(OutgoingCalls, ARedirectionLoopEndsAfterFiveTries) {
    dial();
    // Each 302 answers the newest INVITE and points back to the same target. Answers one to five
    // bring INVITEs two to six; the sixth answer finds the limit reached, brings no further INVITE
    // and fails the call.
    for (int i = 0; i < 6; i++) answer(last_request("INVITE"), 302, "Contact: <sip:bob@192.0.2.8>\r\n");
    EXPECT_EQ(sent_requests("INVITE").size(), 6u) << "the first and five redirections";
    EXPECT_EQ(last_word(), "UNREACH Reason Here");
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, ErrorInfoIsFollowedOnce) {
    dial();
    answer(last_request("INVITE"), 603, "Error-Info: <sip:voicemail@192.0.2.10>\r\n");
    ASSERT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(first_line(last_request("INVITE")), "INVITE sip:voicemail@192.0.2.10 SIP/2.0");
    // A 603 would otherwise end the call. Following the address keeps it alive under the same
    // name, and the owner's call goes on with the new INVITE.
    EXPECT_TRUE(has_call());
    answer(last_request("INVITE"), 603, "Error-Info: <sip:voicemail@192.0.2.11>\r\n", "", "far1", "192.0.2.10");
    EXPECT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(test_support::log_lines_with("Nested Error-Info sip:voicemail@192.0.2.11"), 1);
    EXPECT_EQ(last_word(), "UNREACH Reason Here");
}

TEST_F(OutgoingCalls, A422RaisesTheIntervalAndOnlyARaiseIsRetried) {
    set(setting_id::session_timer, "300");
    dial();
    // Written into the live call after the INVITE has gone, so that the retry has a refresher
    // parameter to preserve: "300;refresher=uac" must become "1200;refresher=uac", with the number
    // raised and the rest kept.
    sip_connection& call = *agent().find_connection(str("c1"));
    call.session_expires = "300;refresher=uac";
    answer(last_request("INVITE"), 422, "Min-SE: 1200\r\n");
    ASSERT_EQ(sent_requests("INVITE").size(), 2u);
    const std::string retry = last_request("INVITE");
    EXPECT_EQ(sip_header(retry, "Session-Expires"), "1200;refresher=uac");
    EXPECT_EQ(sip_header(retry, "Min-SE"), "1200");
    // The refusal founded no dialog, so the retry has the plain To of the first INVITE, but it
    // counts the CSeq on to 2.
    EXPECT_EQ(sip_header(retry, "To"), "sip:bob@192.0.2.8") << "no tag of the 422";
    EXPECT_EQ(sip_header(retry, "CSeq"), "2 INVITE");
    // The same minimum again raises nothing: the call fails.
    answer(retry, 422, "Min-SE: 1200\r\n");
    // The interval is already 1200, so another Min-SE of 1200 leaves nothing to raise. Without
    // this stop the two ends could exchange the same INVITE and 422 endlessly.
    EXPECT_EQ(sent_requests("INVITE").size(), 2u);
    EXPECT_EQ(last_word(), "UNREACH Reason Here");
}

TEST_F(OutgoingCalls, TheRouteSetOfTheAnswerLeadsTheAckAndTheBye) {
    dial();
    answer(last_request("INVITE"), 200,
           "Record-Route: <sip:192.0.2.32;lr>, <sip:192.0.2.31;lr>\r\nContact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    const std::string ack = last_request("ACK");
    EXPECT_EQ(first_line(ack), "ACK sip:bob@192.0.2.8:5062 SIP/2.0");
    // The caller uses the Record-Route entries in reverse order: .32, .31 in the answer become
    // .31, .32 in the ACK. Both carry lr, so the Contact stays in the request line and the packet
    // goes to the first route, .31, at the default port 5060.
    EXPECT_NE(ack.find("Route: <sip:192.0.2.31;lr>\r\nRoute: <sip:192.0.2.32;lr>\r\n"), std::string::npos) << ack;
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.31:5060");

    // Without this the next dial would reuse the call c1 and what it has stored, since the same
    // call id names the same call.
    agent().connections.clear();
    dial();
    answer(last_request("INVITE"), 200,
           "Record-Route: <sip:192.0.2.21>, <sip:192.0.2.20>\r\nContact: <sip:bob@192.0.2.8:5062>\r\n", answer_sdp);
    // A strict router is the Request-URI; the target goes last.
    const std::string strict = last_request("ACK");
    // Reversed, the route set is .20, .21. The first has no lr, so it moves into the request line
    // and leaves the Route list; .21 stays there and the Contact is appended, or the real target
    // would be lost.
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
    // Seen from the far end the roles are swapped: its From is our To plus its tag far1, and its
    // To is our From with our tag. The CSeq of 5 needs no relation to our numbers, as each side of
    // a dialog counts its own requests.
    deliver("BYE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-bye1\r\nFrom: " +
            sip_header(invite, "To") + ";tag=far1\r\nTo: " + sip_header(invite, "From") + "\r\nCall-ID: " +
            sip_header(invite, "Call-ID") + "\r\nCSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(last_status(), "SIP/2.0 200 OK");
    const std::vector<std::string> w = words();
    // Guards the range of three taken below. Events after the first three are left open.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), std::vector<std::string>({"RTPT 0.0.0.0:0", "RTPR 0", "CLOSED"}));
    advance(0);
    EXPECT_FALSE(has_call());
}

TEST_F(OutgoingCalls, TheDialCommandsFillTheCallAndAStartedCallIsReused) {
    // Naming the class in the call runs the command of sip itself, even where the agent's own type
    // overrides it. The fourth argument gives the local and the mapped media port, the fifth the
    // referring party, whose display name does not appear in Referred-By.
    agent().sip::command(str("dial"), str("c1"), str("sip:bob@192.0.2.8"), str("10010:30000"),
                    str("\"Carol\" <sip:carol@192.0.2.7>"), str(), str());
    take();
    std::string invite = last_request("INVITE");
    EXPECT_EQ(sip_header(invite, "Referred-By"), "<sip:carol@192.0.2.7>");
    // Local and mapped media ports differ: the transport chooses by the
    // destination.
    const sip_connection& placed = *agent().find_connection(str("c1"));
    EXPECT_EQ(to_std(placed.local_media), "10.0.0.2:10010");
    EXPECT_EQ(to_std(placed.public_media), "10.0.0.2:30000");
    // The stored body keeps both ports in a placeholder, so it is not yet the text that goes on
    // the wire; a check of the sent m=audio line would see one port.
    EXPECT_NE(to_std(placed.own_invite.body).find("m=audio {x-drux-if 10010 30000} RTP/AVP "), std::string::npos);
    const std::string first_call_id = sip_header(invite, "Call-ID");
    dial("sip:dave@192.0.2.9");
    EXPECT_EQ(agent().connections.size(), 1) << "the same call id names the same call";
    invite = last_request("INVITE");
    EXPECT_EQ(first_line(invite), "INVITE sip:dave@192.0.2.9 SIP/2.0");
    // Dialing again under the name of an existing call changes the target and sends a new INVITE,
    // but the call keeps its Call-ID.
    EXPECT_EQ(sip_header(invite, "Call-ID"), first_call_id);

    // DIAL3: From and To given (their tags dropped), the target apart.
    agent().sip::command(str("DIAL3"), str("c3"), str("<sip:eve@example.test>;tag=x1"),
                    str("\"Me\" <sip:alice@10.0.0.2>;tag=x2"), str("sip:eve@192.0.2.10"), str("10020:10020"),
                    str("Replaces: abc;to-tag=1;from-tag=2\r\n"));
    take();
    invite = last_request("INVITE");
    // In this command the request line comes from the separate target argument, while To and From
    // come from theirs. The tag given with From is replaced by one of our own.
    EXPECT_EQ(first_line(invite), "INVITE sip:eve@192.0.2.10 SIP/2.0");
    EXPECT_EQ(sip_header(invite, "To"), "<sip:eve@example.test>");
    EXPECT_NE(sip_header(invite, "From").find("\"Me\" <sip:alice@10.0.0.2>;tag="), std::string::npos) << invite;
    EXPECT_EQ(sip_header(invite, "From").find("x2"), std::string::npos);
    EXPECT_EQ(sip_header(invite, "Replaces"), "abc;to-tag=1;from-tag=2");
}

TEST_F(OutgoingCalls, TheInviteFollowsItsSettings) {
    // The longest interval is 2147483 s because its milliseconds, 2147483000, still fit a signed
    // 32-bit number, and 2147484 s would not. A codec size of 100 ends up as a ptime of 20, 40 is
    // kept, and 0 leaves the line out. A session timer of 0 gives the 3600 of the default.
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
        // Each row needs a new call: a reused one could carry over values from the settings of the
        // row before.
        agent().connections.clear();
        set_indexed(setting_id::codec_size, 1, r.codec_size);
        set(setting_id::session_timer, r.session_timer);
        dial();
        const std::string invite = last_request("INVITE");
        if (*r.ptime)
            EXPECT_NE(invite.find(std::string("\r\n") + r.ptime + "\r\n"), std::string::npos) << r.codec_size;
        else
            EXPECT_EQ(invite.find("a=ptime:"), std::string::npos) << r.codec_size;
        EXPECT_EQ(sip_header(invite, "Session-Expires"), r.session_expires);
    }
    // Anonymous: the From of RFC 3323 with our tag, Privacy first.
    agent().connections.clear();
    set(setting_id::privacy_out, "on");
    // The three extra lines fare differently: X-First is copied, the User-Agent gives way to the
    // phone's own, and the Route decides where the packet is sent.
    dial("sip:bob@192.0.2.8", "X-First: 1\r\nUser-Agent: not ours\r\nRoute: <sip:192.0.2.40;lr>\r\n");
    const std::string invite = last_request("INVITE");
    EXPECT_TRUE(std::regex_search(sip_header(invite, "From"),
                                  std::regex("^\"Anonymous\" <sip:anonymous@anonymous\\.invalid>;tag=[0-9a-z]{10}$")))
        << invite;
    // Privacy follows X-First directly, so neither the User-Agent nor the Route of the extra lines
    // is written between them.
    EXPECT_NE(invite.find("\r\nX-First: 1\r\nPrivacy: user;critical\r\n"), std::string::npos) << invite;
    EXPECT_EQ(sip_header(invite, "User-Agent"), "drux710-3.56y");
    // A Route among the extra lines leads this INVITE.
    EXPECT_EQ(sip_header(invite, "Route"), "<sip:192.0.2.40;lr>");
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.40:5060");
}

TEST_F(OutgoingCalls, AnIntervalBeyondTheLongestSessionIsHeldToIt) {
    dial();
    // The 200 asks for an interval without a Require: timer. The phone logs that and arms the
    // timer all the same.
    answer(last_request("INVITE"), 200, "Session-Expires: 99999999999\r\nContact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    EXPECT_EQ(test_support::log_lines_with("SIP: Process timer without requiring timer"), 1);
    EXPECT_EQ(test_support::log_lines_with("SIP: Session timer -1s"), 0) << "no overflow";
    EXPECT_EQ(test_support::log_lines_with("correctin this to 2147483s"), 1);
    // We refresh after half of it.
    const sip_connection& call = *agent().find_connection(str("c1"));
    EXPECT_EQ(call.session_interval, 2147483);
    // Half of 2147483 s is 1073741.5 s, or 1073741500 ms. The tolerance of a second covers the
    // time that passes between arming the timer and reading it.
    EXPECT_NEAR(call.call_timer.remaining_ms(), 1073741500, 1000);
}

TEST_F(OutgoingCalls, InfoCarriesAHeaderOrABody) {
    dial();
    answer(last_request("INVITE"), 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
    sip_connection& call = *agent().find_connection(str("c1"));
    // The name decides the form of the INFO: a plain name becomes a header with an empty body, a
    // media type becomes the Content-Type with the value as body, and CMC is sent as the header
    // X-ClientCode.
    agent().send_info(call, str("Record"), str("on"));
    agent().send_info(call, str("application/dtmf-relay"), str("Signal=5\r\nDuration=160\r\n"));
    agent().send_info(call, str("CMC"), str("1234"));
    take();
    const std::vector<std::string> infos = sent_requests("INFO");
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(sip_header(infos[0], "Record"), "on");
    EXPECT_EQ(sip_header(infos[0], "Content-Length"), "0");
    EXPECT_EQ(sip_header(infos[1], "Content-Type"), "application/dtmf-relay");
    EXPECT_NE(infos[1].find("\r\n\r\nSignal=5\r\n"), std::string::npos);
    EXPECT_EQ(sip_header(infos[2], "X-ClientCode"), "1234");
    // The INVITE was 1 and the INFOs are 2, 3 and 4. They share the dialog's one counter, although
    // none of them has been answered yet.
    EXPECT_EQ(sip_header(infos[2], "CSeq"), "4 INFO");
}

// A call the phone did not place has no CANCEL of ours: unanswered, it is
// refused with 486 and ends.
TEST_F(OutgoingCalls, CloseOfAnUnansweredCallWeDidNotPlaceRefusesIt) {
    deliver(peer_request("INVITE", "in@x", 1));
    ASSERT_FALSE(agent().connections.empty());
    // The call got its name from the phone, not from the test, so it is read back to address the
    // CLOSE.
    const std::string name = to_std(agent().connections.begin()->name);
    // The state is set by hand to that of a call still waiting for its answer, whatever the
    // delivery above made of it.
    agent().connections.begin()->invite_open = 1;
    agent().connections.begin()->finished = 0;
    const size_t before = sip_sent.size();
    events.clear();
    agent().command(str("CLOSE"), to_str(name), str(), str(), str(), str(), str());
    take();
    // One more packet and no other: the 486 goes out alone, with neither a CANCEL nor a BYE beside
    // it.
    ASSERT_EQ(sip_sent.size(), before + 1);
    EXPECT_EQ(last_status(), "SIP/2.0 486 Busy Here");
    EXPECT_EQ(last_word(), "FINISHED");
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
        // Both branches must end in the same place. The 481 is a refusal of the BYE; in the other
        // branch nothing is delivered and 64 times 500 ms, 32 s, go by.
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
    // Four ways to name no host: nothing at all, text that does not parse, a scheme alone, and a
    // display name with empty brackets.
    for (const char* target : {"", "<<<", "sip:", "\"x\" <>"}) {
        agent().connections.clear();
        events.clear();
        dial(target);
        advance(0);
        EXPECT_FALSE(has_call()) << "[" << target << "]";
        // Sent packets are not cleared between the targets, so this also holds for the targets
        // tried before.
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
    // The rows run in one dialog and in this order. The count goes on from a 183 to a 180, so RSeq
    // 3 is due after 2 although the status changed, and the second 2 and the second 3 are
    // repetitions.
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
        EXPECT_EQ(sip_header(pracks[0], "RAck"), std::to_string(row.rseq) + " 1 INVITE");
        // Answering the PRACK ends its transaction, so that no repetition of it can turn up among
        // the packets of the next row.
        answer(pracks[0], 200);
    }
}
