// The dispatcher of the messages of a call: the answers and events of its
// methods and statuses, the order check on CSeq numbers, the capabilities
// it learns, the answers it sends for the calls' requests, and the dialog
// state.
#include "agent_fixture.h"

using namespace agent_test;

namespace {

// A call with the peer 192.0.2.8 as an incoming INVITE would leave it.
class Dispatcher : public agent_fixture {
protected:
    // The tags a1 and b1 are those the peer's requests carry, so they find this record. The two
    // Via branches differ, which lets a test tell which one an answer repeats. The CSeq numbers
    // start at 1, so a test's first request needs 1 or more.
    sip_connection& make_call() {
        sip_connection fresh;
        fresh.name = "c1";
        fresh.line = 0;
        fresh.call_id = "d@x";
        fresh.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
        fresh.remote_address = sip_address(str("<sip:bob@example.test>;tag=b1"));
        fresh.remote_target = sip_address(str("<sip:bob@192.0.2.8>"));
        fresh.invite_via.push_back(str("SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-inv"));
        fresh.request_via.push_back(str("SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-req"));
        fresh.invite_reply = fresh.request_reply =
            reply_route_to(str("udp"), str("192.0.2.8"), 5060, fresh.invite_via.front());
        fresh.invite_cseq = 1;
        fresh.remote_cseq = 1;
        fresh.local_media = "192.168.0.10:10002";
        fresh.dialog_state = dialog_confirmed;
        // The reference is to the record in the agent's list, not to the local one, so tests see
        // what the agent changes. It holds until the record is removed.
        return *agent().connections.push_front(fresh);
    }
    // A request of the peer inside the call.
    void in_call(const std::string& method, int cseq, const std::string& extra = "", const std::string& body = "") {
        // A fresh branch for each request keeps a repeated CSeq from looking like a retransmission
        // of the request before it.
        std::string text = peer_request(method, "d@x", cseq, extra, "a1", "z9hG4bK-m" + std::to_string(serial++));
        if (!body.empty()) text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        deliver(text + body);
    }
    int serial = 0;
};

}  // namespace

TEST_F(Dispatcher, RequestsOutOfOrderAreIgnored) {
    sip_connection& call = make_call();
    // The INVITE's number is set apart from the last one seen, which is still 1. The cases then
    // take that last number from 1 to 7, and the ACK, matching the INVITE's 6, takes it back to 6.
    call.invite_cseq = 6;
    const struct {
        const char* method;
        int cseq;
        bool taken;
    } cases[] = {
        {"OPTIONS", 7, true},  // newer
        {"OPTIONS", 5, false}, // older than 7: ignored
        {"OPTIONS", 7, true},  // the same number is accepted
        {"ACK", 6, true},      // an ACK of the INVITE, older than 7
        {"INFO", 5, false},    // the ACK set the number to 6
    };
    for (const auto& c : cases) {
        // The log keeps growing through the cases, so each one compares the count before and
        // after: an unchanged count means that the request was taken.
        const int logged = test_support::log_lines_with("Received outdated packet with CSeq");
        in_call(c.method, c.cseq);
        EXPECT_EQ(test_support::log_lines_with("Received outdated packet with CSeq") == logged, c.taken)
            << c.method << " " << c.cseq;
    }
    EXPECT_EQ(call.remote_cseq, 6);
}

TEST_F(Dispatcher, AnswersInsideTheCallUseTheCallsRecord) {
    make_call();
    // An INFO is judged by its content type and a NOTIFY by its event package: "talk;id=1" still
    // counts as talk, while "dialog" is refused with 489. A refused request raises no event.
    const struct {
        const char* method;
        std::string extra, body;
        const char* status;
        const char* event;
    } cases[] = {
        {"OPTIONS", "", "", "SIP/2.0 200 Ok", ""},
        {"INFO", "", "", "SIP/2.0 200 Ok", ""},
        {"INFO", "Content-Type: application/dtmf-relay\r\n", "Signal=1\r\n", "SIP/2.0 501 Not Implemented", ""},
        {"INFO", "Content-Type: application/x-drux-key-mapping\r\n", "k=1", "SIP/2.0 200 Ok", "KEYMAP"},
        {"NOTIFY", "Event: refer\r\nContent-Type: message/sipfrag\r\n", "SIP/2.0 180 Ringing\r\n", "SIP/2.0 200 Ok",
         "TRESULT"},
        {"NOTIFY", "Event: talk;id=1\r\n", "", "SIP/2.0 200 Ok", "RCONTROL"},
        {"NOTIFY", "Event: dialog\r\n", "", "SIP/2.0 489 Bad Event", ""},
        {"SUBSCRIBE", "Event: dialog\r\n", "", "SIP/2.0 501 Not Implemented", ""},
        {"MESSAGE", "Content-Type: text/plain\r\n", "hi", "SIP/2.0 501 Not Implemented", ""},
        {"UPDATE", "", "", "SIP/2.0 501 Not Implemented", ""},
        {"PRACK", "", "", "SIP/2.0 200 Ok", ""},
    };
    int cseq = 2;
    for (const auto& c : cases) {
        events.clear();
        const size_t before = sip_sent.size();
        in_call(c.method, cseq, c.extra, c.body);
        // Exactly one answer for each request; the assertion also guards the look at the last
        // message below.
        ASSERT_EQ(sip_sent.size(), before + 1) << c.method << " " << c.extra;
        const std::string& text = sip_sent.back().text;
        EXPECT_EQ(last_status(), c.status) << c.method << " " << c.extra;
        EXPECT_EQ(sip_header(text, "CSeq"), std::to_string(cseq) + " " + c.method);
        // An answer keeps the direction of its request, so From is the peer and To is the phone,
        // each with the tag from the record.
        EXPECT_EQ(sip_header(text, "From"), "<sip:bob@example.test>;tag=b1");
        EXPECT_EQ(sip_header(text, "To"), "<sip:alice@10.0.0.2>;tag=a1");
        EXPECT_NE(sip_header(text, "Via").find("branch=z9hG4bK-m"), std::string::npos) << "the request's own Via";
        // The words are joined without a separator, so a second event would spoil the match and an
        // empty expectation means no event at all.
        std::string words;
        for (const event& e : events) words += e.word;
        EXPECT_EQ(words, c.event) << c.method << " " << c.extra;
        cseq++;
    }
}

TEST_F(Dispatcher, ACancelOfARingingCallClosesItAndEndsTheInvite) {
    sip_connection& call = make_call();
    // The call must still be unanswered: a CANCEL that arrives after the answer is acknowledged
    // but ends nothing.
    call.dialog_state = dialog_early;
    // From a host the INVITE did not come from it cancels nothing.
    deliver(peer_request("CANCEL", "d@x", 1, "", "", "z9hG4bK-inv"), "198.51.100.71", 5060);
    ASSERT_EQ(sip_sent.size(), 1u);
    // The refusal goes back to the host that sent the CANCEL, not along the call's stored route.
    EXPECT_EQ(sip_sent[0].remote, "198.51.100.71:5060");
    EXPECT_EQ(sip_sent[0].text.substr(0, 20), "SIP/2.0 481 Call Leg");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(call.finished, 0);
    sip_sent.clear();
    deliver(peer_request("CANCEL", "d@x", 1, "", "", "z9hG4bK-inv"));
    // Two transactions end here, each with its own CSeq method: the CANCEL gets its 200 first,
    // then the INVITE it names gets the 487.
    ASSERT_EQ(sip_sent.size(), 2u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].word, "CLOSED");
    EXPECT_EQ(sip_sent[0].text.substr(0, 15), "SIP/2.0 200 OK\r");
    EXPECT_EQ(sip_header(sip_sent[0].text, "CSeq"), "1 CANCEL");
    EXPECT_EQ(sip_sent[1].text.substr(0, 29), "SIP/2.0 487 Request Terminate");
    EXPECT_EQ(sip_header(sip_sent[1].text, "CSeq"), "1 INVITE");
    EXPECT_EQ(to_std(call.remote_media), "0.0.0.0:0");
    // The call is just marked as finished; its record stays until the timer runs, so the reference
    // is still good here.
    EXPECT_EQ(call.finished, 1);
}

TEST_F(Dispatcher, CapabilitiesAndTheGatewayQuirkAreLearntFromTheFirstMessage) {
    sip_connection& call = make_call();
    in_call("OPTIONS", 2, "Supported: timer, 100rel;x\r\nUser-Agent: Audiocodes-Sip-Gateway-Mediant 6.0\r\n");
    // The option is found as the second entry of the list and in spite of its parameter ";x".
    EXPECT_EQ(call.peer_100rel, 1);
    EXPECT_EQ(call.peer_moh_stream, 0);
    EXPECT_EQ(call.peer_direction, 1);
    in_call("OPTIONS", 3, "Supported: x-moh-stream\r\n");
    EXPECT_EQ(call.peer_moh_stream, 0) << "only the first Supported counts";
}

TEST_F(Dispatcher, ResponsesAreReportedAndAStatusIsNeverAnswered) {
    // A call we placed, whose INVITE went to the peer.
    sip_connection& call = make_call();
    call.outgoing = 1;
    call.dialog_state = dialog_trying;
    // Before the first response the peer's tag is unknown. Clearing it lets the test see the tag
    // b7 being learnt, and the address text has to be rebuilt after the change.
    call.remote_address.tag = str();
    call.remote_address.update_text();
    // The response below has CSeq "1 INVITE", which belongs to this stored request.
    call.own_invite = sip_packet(1, call.local_address, call.remote_address, call.call_id, str("1"), str("INVITE"));
    call.invite_host = "192.0.2.8";
    const std::string response =
        "SIP/2.0 199 Odd\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-o\r\nFrom: <sip:alice@10.0.0.2>;tag=a1\r\n"
        "To: <sip:bob@example.test>;tag=b7\r\nCall-ID: d@x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    deliver(response);
    EXPECT_TRUE(sip_sent.empty()) << "a 199 is the 100 of its class";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].word, "STATE");
    EXPECT_EQ(events[0].a1, "SIP/2.0 199 Odd");
    // The provisional response carries a To tag, and that makes the dialog early instead of
    // proceeding.
    EXPECT_EQ(call.dialog_state, dialog_early);
    EXPECT_EQ(to_std(call.remote_address.tag), "b7");

    // A status outside 100 to 699 reaches no call.
    for (const char* status : {"99", "700"}) {
        events.clear();
        std::string odd = response;
        // The status starts after the eight characters of "SIP/2.0 ". Replacing three digits by
        // "99" also shortens the line.
        odd.replace(8, 3, status);
        deliver(odd);
        EXPECT_TRUE(events.empty()) << status;
        EXPECT_EQ(test_support::log_lines_with(std::string("Dropped a response with status ") + status), 1);
    }
    EXPECT_TRUE(sip_sent.empty());
}

// Calls the state function directly on a record outside the agent's list, so no transaction or
// event takes part. The cases share one record, and each starts from the state the last one left:
// trying, proceeding, early, early again, confirmed, and then terminated by the BYE.
TEST_F(Dispatcher, DialogStatesFollowTheInviteTransaction) {
    sip_connection call;
    call.dialog_state = dialog_trying;
    const struct {
        const char* status_line;
        const char* to_tag;
        int state;
    } cases[] = {
        {"SIP/2.0 180 Ringing", "", dialog_proceeding},
        {"SIP/2.0 183 Progress", "t", dialog_early},
        {"SIP/2.0 183 Progress", "t", dialog_early},
        {"SIP/2.0 200 OK", "t", dialog_confirmed},
    };
    for (const auto& c : cases) {
        // The case's tag serves as a switch: when it is not empty, the To header gets ";tag=t".
        sip_packet m(to_str(std::string(c.status_line) + "\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK-1\r\n"
                            "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>" + (*c.to_tag ? ";tag=t" : "") +
                            "\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n\r\n"));
        update_dialog_state(agent(), call, m);
        EXPECT_EQ(call.dialog_state, c.state) << c.status_line;
    }
    sip_packet bye(to_str(peer_request("BYE", "1", 2)));
    update_dialog_state(agent(), call, bye);
    EXPECT_EQ(call.dialog_state, dialog_terminated);
}

TEST_F(Dispatcher, AFinishedCallIsRemovedByItsTimerAndAReceiveEventEndsItsMedia) {
    sip_connection& call = make_call();
    agent().finish_connection(call);
    // Finishing leaves the record in the list, so code that still holds a reference to the call
    // can go on using it.
    EXPECT_EQ(agent().connections.size(), 1);
    // The media stops (RTPT to nowhere), then reception ends.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].word, "RTPT");
    EXPECT_EQ(events[0].a1, "0.0.0.0:0");
    EXPECT_EQ(events[1].word, "RTPR");
    EXPECT_EQ(events[1].a1, "0");
    EXPECT_EQ(events[1].a2, "10002");
    // The removal is already due, so the timers need to run but the clock need not move.
    advance(0);
    EXPECT_TRUE(agent().connections.empty());
}
