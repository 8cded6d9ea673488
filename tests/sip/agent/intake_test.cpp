// The intake of received SIP messages: the answers the core gives on its
// own, what it drops, the Via of a request, the completeness of a datagram,
// the bound on calls and the status text.
#include "agent_fixture.h"
#include "sip/message/param_text.h"

using namespace agent_test;

namespace {

// Feeds raw SIP text into the phone's core through the fixture's deliver and compares what comes
// out: the datagrams collected in sip_sent, the events for the owner, the trace, the log and the
// core's own lists. A few tests call the parsing helpers directly, with no traffic, to pin down
// how a Via is rewritten, when a datagram is complete and how option tags compare. Both sip_sent
// and events grow through a test unless it clears them, so a test that delivers several messages
// compares against an earlier count or counts again from zero. Call-ID and branch decide whether a
// message is new, so loops vary them, and repeats keep them on purpose.
class Intake : public agent_fixture {};

}  // namespace

TEST_F(Intake, RequestsOutsideAnyCallGetTheCoresAnswers) {
    // The header announces 100 body bytes but only the 5 of the v=0 line follow, so the datagram
    // is incomplete. An INVITE in this state is answered with 400, while the ACK cut short in
    // KeepAlivesAndBrokenResponsesAreDroppedWithoutAnswer gets nothing.
    const std::string truncated_invite =
        "INVITE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-t\r\n"
        "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: t@x\r\nCSeq: 1 INVITE\r\n"
        "Content-Type: application/sdp\r\nContent-Length: 100\r\n\r\nv=0\r\n";
    std::string version_3 = peer_request("OPTIONS", "v3@x", 1);
    // The search includes the line end, so it finds the version that closes the request line and
    // not the SIP/2.0/UDP inside the Via. Only the 7 characters of the version are replaced, and
    // the line end stays.
    version_3.replace(version_3.find("SIP/2.0\r\n"), 7, "SIP/3.0");
    // Each row has a Call-ID of its own, so no request can be taken for a repetition of an earlier
    // row and draw that row's answer.
    const struct {
        std::string text;
        std::string status;
    } cases[] = {
        {peer_request("OPTIONS", "o@x", 1), "SIP/2.0 200 OK"},
        {truncated_invite, "SIP/2.0 400 Bad Request"},
        {version_3, "SIP/2.0 505 Version Not Supported"},
        {peer_request("UPDATE", "u@x", 1), "SIP/2.0 501 Not Implemented"},
        {peer_request("BYE", "b@x", 1), "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {peer_request("CANCEL", "c@x", 1), "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {peer_request("PRACK", "p@x", 1), "SIP/2.0 481 Call Leg/Transaction Does Not Exist"},
        {peer_request("REFER", "r@x", 1, "", "t9"), "SIP/2.0 481 Call Does Not Exist"},
        {peer_request("SUBSCRIBE", "s@x", 1, "Event: presence\r\n"), "SIP/2.0 489 Bad Event"},
        {peer_request("INVITE", "i@x", 1).replace(7, 5, "nobody"), "SIP/2.0 404 Not Found"},
    };
    for (const auto& c : cases) {
        // Answers pile up over the rows, so each row is measured against the count before it:
        // exactly one new datagram, neither silence nor a second answer.
        const size_t before = sip_sent.size();
        deliver(c.text);
        // This has to be an ASSERT: if nothing was sent, the checks below would read the previous
        // row's answer, or call back() on an empty list in the first row.
        ASSERT_EQ(sip_sent.size(), before + 1) << c.text;
        EXPECT_EQ(last_status(), c.status) << c.text;
        EXPECT_EQ(sip_sent.back().remote, "192.0.2.8:5060");
    }
}

TEST_F(Intake, TheOptionsAnswerCarriesTheCapabilitiesAndNoBody) {
    deliver(peer_request("OPTIONS", "o@x", 7));
    ASSERT_EQ(sip_sent.size(), 1u);
    const std::string& text = sip_sent[0].text;
    EXPECT_EQ(sip_header(text, "Allow"), "INVITE, ACK, CANCEL, BYE, REFER, OPTIONS, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO");
    EXPECT_EQ(sip_header(text, "Allow-Events"), "talk, hold, refer");
    EXPECT_EQ(sip_header(text, "Accept"), "application/sdp");
    EXPECT_EQ(sip_header(text, "Accept-Language"), "en");
    EXPECT_EQ(sip_header(text, "Supported"), "timer, 100rel, replaces");
    EXPECT_EQ(sip_header(text, "User-Agent"), "drux710-3.56y");
    EXPECT_EQ(sip_header(text, "CSeq"), "7 OPTIONS");
    // The comparison is exact, so it also holds that this answer adds no tag to the To. The 482 in
    // ARequestOfOursThatComesBackIsALoop does get one.
    EXPECT_EQ(sip_header(text, "To"), "<sip:alice@10.0.0.2>");
    EXPECT_EQ(sip_header(text, "Content-Length"), "0");
    EXPECT_NE(sip_header(text, "Contact").find("sip:alice@"), std::string::npos) << text;
}

TEST_F(Intake, ARetransmittedRequestGetsTheSameAnswerAndIsHandledOnce) {
    deliver(peer_request("OPTIONS", "o@x", 1));
    deliver(peer_request("OPTIONS", "o@x", 1));
    ASSERT_EQ(sip_sent.size(), 2u);
    // The whole text is compared: an answer built afresh with any differing header would fail
    // here, even with the same status.
    EXPECT_EQ(sip_sent[1].text, sip_sent[0].text);
    int handled = 0;
    // This counts what reached receive, which happens before repetitions are told apart, so 2 is
    // right here although the request is acted on once. The record in received_packets, checked
    // next, is where the second copy leaves no entry.
    for (const received_message& r : received()) handled += r.message.call_id == "o@x" ? 1 : 0;
    EXPECT_EQ(handled, 2) << "both reached receive";
    EXPECT_EQ(agent().received_packets.size(), 1) << "only the first was taken as new";
}

TEST_F(Intake, ARequestOfOursThatComesBackIsALoop) {
    send(request("OPTIONS", "sip:bob@192.0.2.8"), "udp 192.0.2.8 5060");
    ASSERT_EQ(sip_sent.size(), 1u);
    // A copy, because deliver adds the 482 to the same list this text comes from. It goes back
    // unchanged, so the Via, tag and Call-ID are the ones the phone itself wrote.
    std::string looped = sip_sent[0].text;
    deliver(looped);
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(last_status(), "SIP/2.0 482 Loop Detected");
    EXPECT_NE(sip_header(sip_sent[1].text, "To").find(";tag="), std::string::npos) << "the answer's To gets a tag";
}

TEST_F(Intake, KeepAlivesAndBrokenResponsesAreDroppedWithoutAnswer) {
    const int traced = agent().trace.count();
    deliver("\r\n\r\n");
    EXPECT_EQ(agent().trace.count(), traced) << "a keep-alive is not traced";
    const std::string two_vias =
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-b\r\n"
        "From: <sip:alice@10.0.0.2>;tag=a\r\nTo: <sip:bob@x>;tag=b\r\nCall-ID: r@x\r\nCSeq: 1 OPTIONS\r\n\r\n";
    deliver(two_vias);
    EXPECT_EQ(test_support::log_lines_with("Ignored reponse with extra Via"), 1);
    std::string odd_status = two_vias;
    odd_status.replace(8, 3, "799");
    odd_status.erase(odd_status.find("Via: SIP/2.0/UDP 10.0.0.9"), 45);
    deliver(odd_status);
    std::string truncated_ack = peer_request("ACK", "a@x", 1);
    // The replaced text is 17 characters long, the header with its single digit. The ACK now
    // announces 50 body bytes that never come.
    truncated_ack.replace(truncated_ack.find("Content-Length: 0"), 17, "Content-Length: 50");
    deliver(truncated_ack);
    // Nothing clears sip_sent in this test, so this one check at the end covers every message
    // delivered above.
    EXPECT_TRUE(sip_sent.empty()) << "no response and no ACK is ever answered";
}

TEST_F(Intake, TheTopViaOfARequestNamesItsSource) {
    const struct {
        const char* via;
        const char* host;
        int port;
        const char* expected;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport", "192.0.2.9", 5062,
         "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.9"},
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1", "192.0.2.9", 5062,
         "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-1", "192.0.2.9", 5062, "SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-1"},
        {"SIP/2.0/TCP 192.0.2.9:5060;rport=1;branch=z9hG4bK-1", "192.0.2.9", 40000,
         "SIP/2.0/TCP 192.0.2.9:5060;rport=40000;branch=z9hG4bK-1"},
        // A received parameter the sender wrote names no source: it goes,
        // and ours takes its place where the sent-by is not the source.
        {"SIP/2.0/UDP 192.0.2.9;received=192.0.2.50;branch=z9hG4bK-1", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-1"},
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;RECEIVED=192.0.2.50", "192.0.2.9", 5062,
         "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 10.0.0.5:5060;received=192.0.2.50;rport;branch=z9hG4bK-1", "192.0.2.9", 5062,
         "SIP/2.0/UDP 10.0.0.5:5060;rport=5062;branch=z9hG4bK-1;received=192.0.2.9"},
        // Nor does a maddr: it would aim the answers at a third host.
        {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;maddr=203.0.113.9", "192.0.2.9", 5062,
         "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        // Empty items and an unclosed quote go: what is appended after them
        // must be read back.
        {"SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;;", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1; ;", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;x=\"", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;x=\";received=192.0.2.50;rport", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;;rport;;received=192.0.2.50", "192.0.2.9", 5062,
         "SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.9"},
        {"SIP/2.0/UDP 192.0.2.9;;branch=z9hG4bK-1", "192.0.2.9", 5062, "SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        sip_packet request(str("OPTIONS sip:a@b SIP/2.0\r\nVia: ") + c.via +
                           "\r\nFrom: <sip:x@y>;tag=1\r\nTo: <sip:a@b>\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\n\r\n");
        // Rewrites the top Via inside the packet, so the reference to it below is taken only
        // afterwards.
        sip::set_received_rport(request, str(c.host), c.port);
        const str& top = *request.via.begin();
        EXPECT_EQ(to_std(top), c.expected);
        // The answer path reads back what was written: the source, and the
        // port it came from when the sender asked for it.
        const bool named = std::string(c.expected).find(";received=") != std::string::npos;
        // Where the expected Via has no received, the lookup must give an empty string; otherwise
        // it must give the source host, not a value the sender wrote.
        EXPECT_EQ(to_std(via_param(top, str("received"))), named ? c.host : "");
        EXPECT_EQ(to_std(via_param(top, str("maddr"))), "");
        if (std::string(c.expected).find(";rport=") != std::string::npos) {
            EXPECT_EQ(to_std(via_param(top, str("rport"))), std::to_string(c.port));
        }
    }
}

// A stranger names the registrar as its sent-by and hides the received
// parameter the phone adds, or names another host to take the answer:
// the answer goes to where the request came from all the same.
TEST_F(Intake, AnswersGoWhereTheRequestCameFromWhateverTheViaNames) {
    const struct {
        const char* params;
        const char* remote;
    } cases[] = {
        {"", "198.51.100.71:5060"},
        {";;", "198.51.100.71:5060"},
        {"; ;", "198.51.100.71:5060"},
        {";x=\"", "198.51.100.71:5060"},
        {";;rport", "198.51.100.71:5099"},
        {";rport;;", "198.51.100.71:5099"},
        {";maddr=203.0.113.9", "198.51.100.71:5060"},
        {";received=203.0.113.9;rport=6000", "198.51.100.71:5099"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The number goes into both the Call-ID and the branch, so each row is a new request and
        // not a repetition. The row's parameters ride on the branch argument and so land right
        // behind the branch in the Via.
        std::string options = peer_request("OPTIONS", "fwd" + std::to_string(n) + "@x", 1, "", "",
                                           "z9hG4bK-f" + std::to_string(n) + c.params);
        n++;
        // Puts the other host into the sent-by. The 14 is the length of the address being
        // replaced, and the new one is a character longer.
        options.replace(options.find("192.0.2.8:5060"), 14, "192.0.2.50:5060");
        const size_t before = sip_sent.size();
        deliver(options, "198.51.100.71", 5099);
        ASSERT_EQ(sip_sent.size(), before + 1);
        EXPECT_EQ(last_status(), "SIP/2.0 200 OK");
        EXPECT_EQ(sip_sent.back().remote, c.remote);
    }
}

// The result is the length of the whole datagram, or 0 while something is missing. In the second
// row the headers and blank line take 24 bytes and the body 2, giving 26; announcing 3 would need
// 27, so the third row gives 0. The short form l counts as Content-Length, and its row returns 14
// although 13 would do: the surplus byte is included. Bare line feeds also end the headers, and
// without a blank line the result is 0.
TEST_F(Intake, ADatagramIsCompleteWhenItsBodyIsThere) {
    const struct {
        const char* text;
        int length;
    } cases[] = {
        {"A\r\n\r\n", 5},
        {"A\r\nContent-Length: 2\r\n\r\nxy", 26},
        {"A\r\nContent-Length: 3\r\n\r\nxy", 0},
        {"A\r\nl: 2\r\n\r\nxyz", 14},
        {"A\n\nxy", 5},
        {"A\r\nB: c", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sip::message_length(str(c.text)), c.length) << c.text;
}

TEST_F(Intake, OptionTagsAreTheWordsBeforeTheirParameters) {
    list_str values;
    // The input has blanks around the first tag, a parameter behind it and capitals in the second,
    // so the matches below hold only if all three are disregarded.
    split_comma_list(values, str(" timer ;x=1, 100REL"));
    EXPECT_TRUE(has_option_tag(values, str("timer")));
    EXPECT_TRUE(has_option_tag(values, str("100rel")));
    EXPECT_FALSE(has_option_tag(values, str("replaces")));
}

TEST_F(Intake, CallsAreBoundedAndTheNextInviteIsRefused) {
    // Each source keeps only a few waiting calls: the calls come from many.
    const auto source = [](int i) { return "192.0.2." + std::to_string(10 + i / max_waiting_calls_per_source); };
    for (int i = 0; i < max_connections; i++)
        deliver(peer_request("INVITE", "call-" + std::to_string(i) + "@x", 1, "", "", "z9hG4bK-i" + std::to_string(i)),
                source(i));
    EXPECT_EQ(agent().connections.size(), max_connections);
    deliver(peer_request("INVITE", "one-more@x", 1, "", "", "z9hG4bK-more"));
    EXPECT_EQ(last_status(), "SIP/2.0 503 Service Unavailable");
    EXPECT_EQ(agent().connections.size(), max_connections);
    // Lets the core do its due work without moving the clock, so that a call wrongly marked as
    // finished would have the chance to be removed before the count is checked again.
    advance(0);
    EXPECT_EQ(agent().connections.size(), max_connections) << "the ringing calls stay";
}

TEST_F(Intake, TheFirstIncomingCallIsNamedMinusTwo) {
    deliver(peer_request("INVITE", "first@x", 1));
    ASSERT_EQ(agent().connections.size(), 1);
    EXPECT_EQ(to_std(agent().connections.begin()->name), "-2");
    int rings = 0;
    for (const event& e : events)
        if (e.word == "RING") {
            rings++;
            EXPECT_EQ(e.subject, "-2");
        }
    EXPECT_EQ(rings, 1);
    // A repeated INVITE finds the call: no second call, no second RING.
    deliver(peer_request("INVITE", "first@x", 1));
    EXPECT_EQ(agent().connections.size(), 1);
    // The events are not cleared, so the count starts over across the whole list: a total of 1 is
    // still the RING of the first INVITE.
    rings = 0;
    for (const event& e : events) rings += e.word == "RING";
    EXPECT_EQ(rings, 1);
}

TEST_F(Intake, StatusShowsTheEightCounts) {
    // The full text is compared, so the order of the counts, their names and the line ends are
    // fixed along with the zeros.
    EXPECT_EQ(to_std(agent().status()),
              "connections: 0\r\nnotifications: 0\r\nsubscriptions: 0\r\ndialog_subscriptions: 0\r\n"
              "dialog_states: 0\r\npending_packets: 0\r\nreceived_packets: 0\r\ndirty_hosts: 0\r\n");
    deliver(peer_request("OPTIONS", "o@x", 1));
    const std::string text = to_std(agent().status());
    // One answered request leaves an entry in each of the two lists. The names are searched as one
    // piece, so they must also stay next to each other.
    EXPECT_NE(text.find("pending_packets: 1\r\nreceived_packets: 1\r\n"), std::string::npos) << text;
}

// A challenge with an algorithm the phone does not compute cannot be
// answered: it goes to the owner.
TEST_F(Intake, AChallengeNobodyAnswersGoesToTheOwner) {
    send(request("REGISTER", "sip:10.0.0.9"), "udp 192.0.2.9 5060", 0);
    ASSERT_EQ(sip_sent.size(), 1u);
    // The answer must carry the Via the phone wrote, branch included, to be matched to the
    // REGISTER. The branch is made when sending, so it is read from the sent text and not written
    // out here.
    const std::string via = sip_header(sip_sent[0].text, "Via");
    deliver("SIP/2.0 401 Unauthorized\r\nVia: " + via +
            "\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <sip:10.0.0.9>;tag=r\r\nCall-ID: call-1@10.0.0.2\r\n"
            "CSeq: 1 REGISTER\r\nWWW-Authenticate: Digest realm=\"office\", nonce=\"n1\", algorithm=SHA-256\r\n"
            "Content-Length: 0\r\n\r\n",
            "192.0.2.9", 5060);
    // The count is still that of the first REGISTER: no second one with credentials went out.
    EXPECT_EQ(sip_sent.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].word, "CHALLENGE");
    EXPECT_EQ(events[0].subject, "0");
    // The event carries what the owner needs to find a password: the realm from the challenge and
    // the user name alice.
    EXPECT_EQ(events[0].a1, "office");
    EXPECT_EQ(events[0].a2, "alice");
}
