// Call transfer: the REFER the phone sends (blind and attended), a REFER
// received inside a call, sipfrag progress NOTIFYs, and the REFER outside
// any dialog (click to dial), which only the registrar or a party that
// answers our challenge may send.
#include "events_fixture.h"

using namespace events_test;

namespace {

class Transfer : public events_fixture {
protected:
    sip_connection& call(const char* name, const char* call_id, const char* remote_tag = "b1") {
        sip_connection fresh;
        fresh.name = name;
        fresh.line = 0;
        fresh.call_id = call_id;
        fresh.outgoing = 1;
        fresh.dialog_state = dialog_confirmed;
        fresh.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
        fresh.remote_address = sip_address(str("<sip:bob@example.test>;tag=") + remote_tag);
        fresh.remote_target = sip_address(str("<sip:bob@192.0.2.8:5070>"));
        fresh.local_cseq = 10;
        return *agent().connections.push_front(fresh);
    }
    std::string one(const std::string& method) {
        const std::vector<std::string> sent = requests(method);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : sent[0];
    }
    // A REFER of the peer of the call `call_id` whose tag is `remote_tag`,
    // sent from `host`; the status of its answer.
    std::string refer_from(const std::string& call_id, const std::string& remote_tag, const std::string& host,
                           const std::string& target = "<sip:2003@192.0.2.9>", const std::string& local_tag = "a1") {
        std::string text = peer_request("REFER", call_id, refer_cseq, "Refer-To: " + target + "\r\n", local_tag,
                                        "z9hG4bK-r" + std::to_string(refer_cseq));
        refer_cseq++;
        text.replace(text.find(";tag=b1"), 7, ";tag=" + remote_tag);
        events.clear();
        sip_sent.clear();
        deliver(text, host);
        return last_status();
    }
    int refer_cseq = 2;
    std::string out_of_dialog_refer(const std::string& call_id, const std::string& refer_to,
                                    const std::string& extra = "") {
        return "REFER sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-" + call_id +
               "\r\nFrom: <sip:ctd@example.test>;tag=c1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: " + call_id +
               "\r\nCSeq: 5 REFER\r\nContact: <sip:ctd@192.0.2.8>\r\n" +
               (refer_to.empty() ? "" : "Refer-To: " + refer_to + "\r\n") + extra + "Content-Length: 0\r\n\r\n";
    }
};

}  // namespace

TEST_F(Transfer, TheReferCommandSendsReferToAndReferredBy) {
    const struct {
        const char* target;
        const char* brackets;
        const char* refer_to;
    } rows[] = {{"2001", "off", "sip:2001"},
                {"2001", "on", "<sip:2001>"},
                {"\"Bob\" <sip:2002@192.0.2.8>", "", "sip:2002@192.0.2.8"},
                {"SIP:2003@x", "", "SIP:2003@x"}};
    call("c1", "t1@x");
    int cseq = 11;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        set(setting_id::refer_brackets, row.brackets);
        events.clear();
        command("REFER", "c1", row.target);
        const std::string refer = one("REFER");
        EXPECT_EQ(first_line(refer), "REFER sip:bob@192.0.2.8:5070 SIP/2.0");
        EXPECT_EQ(sip_header(refer, "Refer-To"), row.refer_to);
        EXPECT_EQ(sip_header(refer, "Referred-By"), "sip:alice@10.0.0.2");
        EXPECT_EQ(sip_header(refer, "CSeq"), std::to_string(cseq++) + " REFER");
        EXPECT_NE(sip_header(refer, "From").find("tag=a1"), std::string::npos);
        ASSERT_EQ(events_of("CONTINUED").size(), 1u);
        EXPECT_EQ(events_of("CONTINUED")[0].subject, "c1");
    }
    command("REFER", "nobody", "2001");
    EXPECT_TRUE(requests("REFER").empty());
    command("REFER", "c1", "2001\r\nRoute: <sip:evil>");
    EXPECT_TRUE(requests("REFER").empty()) << "a target that would end its header line";
}

// How the far end answers the phone's REFER is what the owner hears: 202
// is TACCEPTED; a refusal, or no answer at all (the stack's own failure
// once the REFER's repetitions ran out), is TREFUSED with the status line,
// after which the call stands as it was (nothing sent, the dialog kept).
TEST_F(Transfer, TheAnswerToOurReferTellsTheOwnerWhetherTheTransferGoesAhead) {
    const struct {
        const char* name;
        int status;  // 0: no answer
        const char* word;
        const char* status_line;
    } rows[] = {
        {"accepted", 202, "TACCEPTED", ""},
        {"forbidden", 403, "TREFUSED", "SIP/2.0 403 X"},
        {"not implemented", 501, "TREFUSED", "SIP/2.0 501 X"},
        {"declined", 603, "TREFUSED", "SIP/2.0 603 X"},
        {"unanswered", 0, "TREFUSED", "SIP/2.0 599 Network Failure"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        agent().connections.clear();
        call("c1", (std::string("t9-") + r.name + "@x").c_str());
        command("REFER", "c1", "sip:2001@192.0.2.9");
        const std::string refer = one("REFER");
        events.clear();
        if (r.status) {
            deliver(answer_to(refer, r.status, ""), "192.0.2.8", 5070);
        } else {
            advance(64 * 500);
            drain();  // the REFER's repetitions
        }
        std::vector<std::string> words;
        for (const event& e : events)
            if (e.word == "TACCEPTED" || e.word == "TREFUSED") words.push_back(e.word + " " + e.subject + " " + e.a1);
        EXPECT_EQ(words, (std::vector<std::string>{std::string(r.word) + " c1 " + r.status_line}));
        EXPECT_TRUE(drain().empty());
        ASSERT_NE(agent().find_connection(str("c1")), agent().connections.end());
        EXPECT_EQ(agent().find_connection(str("c1"))->dialog_state, dialog_confirmed);
    }
}

TEST_F(Transfer, AttendedTransferNamesTheConsultationDialogInReplaces) {
    call("c1", "t1@x");
    sip_connection& consultation = call("c2", "t2@x", "z9");
    consultation.remote_target = sip_address(str("<sip:carol@192.0.2.9>"));
    command("TRANSFER", "c1", "c2");
    EXPECT_EQ(sip_header(one("REFER"), "Refer-To"), "sip:carol@192.0.2.9?Replaces=t2%40x%3Bto-tag%3Dz9%3Bfrom-tag%3Da1");
    command("TRANSFER", "c1", "c3");
    EXPECT_TRUE(requests("REFER").empty()) << "an unknown consultation call sends nothing";
}

TEST_F(Transfer, AReceivedReferIsAcceptedAndReportedWithItsSafeHeaders) {
    call("c1", "t1@x");
    const struct {
        const char* name;
        const char* headers;
        const char* target;
        const char* referrer;
        const char* lines;
    } rows[] = {
        {"blind", "Refer-To: <sip:2003@192.0.2.9>\r\nReferred-By: <sip:bob@example.test>\r\n", "<sip:2003@192.0.2.9>",
         "<sip:bob@example.test>", ""},
        {"replaces", "Refer-To: \"Carol\" <sip:2003@192.0.2.9?Replaces=abc123%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n",
         "\"Carol\" <sip:2003@192.0.2.9>", "<sip:alice@10.0.0.2>", "Replaces: abc123;to-tag=1;from-tag=2\r\n"},
        {"unsafe headers dropped",
         "r: <sip:2003@192.0.2.9?Route=%3Csip:evil%3E&Subject=hi&Contact=%3Csip:x%3E&Priority=a%0D%0AVia:%20x>\r\n",
         "<sip:2003@192.0.2.9>", "<sip:alice@10.0.0.2>", "Subject: hi\r\n"},
        {"no uri", "Refer-To: <>\r\n", "", "", ""},
    };
    int cseq = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        deliver(peer_request("REFER", "t1@x", cseq, row.headers, "a1", "z9hG4bK-r" + std::to_string(cseq)));
        cseq++;
        EXPECT_EQ(last_status(), "SIP/2.0 202 Accepted");
        if (row.target[0] == 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].word, "CALLERID");
        EXPECT_EQ(events[0].a1, row.target);
        EXPECT_EQ(events[1].word, "TRANSFER");
        EXPECT_EQ(events[1].subject, "c1");
        EXPECT_EQ(events[1].a1, row.target);
        EXPECT_EQ(events[1].a2, row.referrer);
        EXPECT_EQ(events[1].a3, row.lines);
        // The transfer ends, so that the next REFER may start another.
        command("TRANSFER_RESPONSE", "c1", "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    }
}

// A call runs one transfer at a time: a REFER while the last one's transfer
// is under way is answered 491 and starts nothing, until the transfer's
// last report went out or its replacement call ended.
TEST_F(Transfer, AReferWhileATransferIsUnderWayIsRefusedAndStartsNothing) {
    call("c1", "t1@x");
    int cseq = 2;
    const auto refer = [&] {
        events.clear();
        deliver(peer_request("REFER", "t1@x", cseq, "Refer-To: <sip:2003@192.0.2.9>\r\n", "a1",
                             "z9hG4bK-r" + std::to_string(cseq)));
        cseq++;
        return last_status();
    };
    EXPECT_EQ(refer(), "SIP/2.0 202 Accepted");
    EXPECT_EQ(events_of("TRANSFER").size(), 1u);
    const struct {
        const char* name;
        const char* fragment;  // the report sent before the next REFER; empty for none
        const char* state;
        const char* status;
    } rows[] = {
        {"under way", "", "", "SIP/2.0 491 Request Pending"},
        {"still ringing", "SIP/2.0 180 Ringing\r\n", "active;expires=60", "SIP/2.0 491 Request Pending"},
        {"last report sent", "SIP/2.0 486 Busy Here\r\n", "terminated;reason=noresource", "SIP/2.0 202 Accepted"},
        {"the new one under way", "", "", "SIP/2.0 491 Request Pending"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fragment[0]) command("TRANSFER_RESPONSE", "c1", row.fragment, row.state);
        sip_sent.clear();
        const std::string status = refer();
        EXPECT_EQ(status, row.status);
        const bool accepted = status == "SIP/2.0 202 Accepted";
        EXPECT_EQ(events_of("TRANSFER").size(), accepted ? 1u : 0u);
        EXPECT_EQ(sip_sent.size(), 1u) << "a refused REFER draws its answer alone";
    }
    // A replacement call that ends without a last report ends the transfer.
    agent().remove_transfer_call(str("c1"));
    EXPECT_EQ(refer(), "SIP/2.0 202 Accepted");
}

// A REFER in a call is taken only from the call's peer as the transport saw
// it, and only once the call is answered: a stranger that learnt the
// dialog's identifiers, an early dialog (each fork of a call that may never
// be answered) and a dialog kept only to be ended start nothing.
TEST_F(Transfer, AReferIsTakenOnlyFromTheCallsPeerInAnAnsweredDialog) {
    ASSERT_FALSE(register_line("192.0.2.50").empty());
    const struct {
        const char* name;
        const char* source;  // where the REFER comes from
        void (*shape)(sip_connection&);
        const char* status;
    } rows[] = {
        {"the remote target's host", "192.0.2.8", [](sip_connection&) {}, "SIP/2.0 202 Accepted"},
        {"a stranger", "198.51.100.7", [](sip_connection&) {}, "SIP/2.0 403 Forbidden"},
        {"the registrar, a proxy of the call", "192.0.2.50", [](sip_connection&) {}, "SIP/2.0 202 Accepted"},
        {"the host the INVITE came from", "198.51.100.20",
         [](sip_connection& c) { c.invite_reply.host = str("198.51.100.20"); }, "SIP/2.0 202 Accepted"},
        {"the host that answered our INVITE", "198.51.100.21",
         [](sip_connection& c) { c.answer_host = str("198.51.100.21"); }, "SIP/2.0 202 Accepted"},
        {"the first hop of the route set", "198.51.100.22",
         [](sip_connection& c) { c.route_set.push_back(sip_address(str("<sip:198.51.100.22;lr>"))); },
         "SIP/2.0 202 Accepted"},
        {"a host the route set names further on", "198.51.100.23",
         [](sip_connection& c) {
             c.route_set.push_back(sip_address(str("<sip:198.51.100.22;lr>")));
             c.route_set.push_back(sip_address(str("<sip:198.51.100.23;lr>")));
         },
         "SIP/2.0 403 Forbidden"},
        {"an early dialog", "192.0.2.8", [](sip_connection& c) { c.dialog_state = dialog_early; },
         "SIP/2.0 403 Forbidden"},
        {"a transfer call not yet answered", "192.0.2.8",
         [](sip_connection& c) {
             c.dialog_state = dialog_early;
             c.drawn_by_peer = 1;
         },
         "SIP/2.0 403 Forbidden"},
        {"a dialog kept only to be ended", "192.0.2.8", [](sip_connection& c) { c.drawn_by_peer = 1; },
         "SIP/2.0 403 Forbidden"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string call_id = "p" + std::to_string(n++) + "@x";
        row.shape(call(("c" + call_id).c_str(), call_id.c_str()));
        const std::string status = refer_from(call_id, "b1", row.source);
        EXPECT_EQ(status, row.status);
        const bool accepted = status == "SIP/2.0 202 Accepted";
        EXPECT_EQ(events_of("TRANSFER").size(), accepted ? 1u : 0u);
        EXPECT_EQ(sip_sent.size(), 1u) << "a refused REFER draws its answer alone";
    }
}

// A call whose peer is named by a domain name: the phone looked the name up
// to send the dialog's requests, so a REFER from the address they went to
// comes from the peer, whether the name is the remote target's or the first
// hop's of the route set. A host the requests did not go to is refused as
// before.
TEST_F(Transfer, AReferFromTheAddressTheDialogsNameLedToIsTaken) {
    const struct {
        const char* name;
        const char* headers;  // of the 200 that answers the INVITE
        const char* host;     // the name the phone looks up
        int last_byte;        // of the address it has
    } rows[] = {
        {"the remote target", "Contact: <sip:bob@bob.example.test:5070>\r\n", "bob.example.test", 40},
        {"the route set's first hop", "Record-Route: <sip:proxy.example.test:5070;lr>\r\nContact: <sip:bob@192.0.2.41>\r\n",
         "proxy.example.test", 42},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        agent().connections.clear();
        sip_sent.clear();
        const std::string invite = place_call();
        ASSERT_FALSE(invite.empty());
        const std::string call_id = sip_header(invite, "Call-ID");
        const std::string local_tag = tag_of(sip_header(invite, "From"));
        const std::string sdp = "v=0\r\no=b 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                                "m=audio 4000 RTP/AVP 8\r\n";
        std::string ok = answer_to(invite, 200, "far1", row.headers);
        ok.replace(ok.find("Content-Length: 0\r\n"), std::string::npos,
                   "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        deliver(ok, "192.0.2.9");
        ASSERT_EQ(next_question(), std::string(row.host) + "/1");
        answer({{1, dns_test::a_data(192, 0, 2, row.last_byte)}});
        const std::string address = "192.0.2." + std::to_string(row.last_byte);
        ASSERT_FALSE(requests("ACK").empty());
        EXPECT_EQ(refer_from(call_id, "far1", address, "<sip:2003@192.0.2.9>", local_tag), "SIP/2.0 202 Accepted");
        EXPECT_EQ(events_of("TRANSFER").size(), 1u);
        EXPECT_EQ(refer_from(call_id, "far1", "198.51.100.7", "<sip:2003@192.0.2.9>", local_tag),
                  "SIP/2.0 403 Forbidden");
        EXPECT_TRUE(events_of("TRANSFER").empty());
    }
}

// Every dialog of a call (the forks of its INVITE) shares its one transfer:
// a REFER in another dialog while it is under way is refused, the reports
// go in the dialog that took the REFER, and once the last went out another
// dialog may take the next.
TEST_F(Transfer, TheDialogsOfACallShareOneTransferAndEachHearsOfItsOwn) {
    call("c1", "f1@x", "b1");
    call("c1", "f1@x", "b2").local_cseq = 20;
    EXPECT_EQ(refer_from("f1@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");
    EXPECT_EQ(refer_from("f1@x", "b2", "192.0.2.8"), "SIP/2.0 491 Request Pending");
    EXPECT_TRUE(events_of("TRANSFER").empty());
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    EXPECT_EQ(tag_of(sip_header(one("NOTIFY"), "To")), "b1");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 486 Busy Here\r\n", "terminated;reason=noresource");
    EXPECT_EQ(tag_of(sip_header(one("NOTIFY"), "To")), "b1");

    EXPECT_EQ(refer_from("f1@x", "b2", "192.0.2.8"), "SIP/2.0 202 Accepted");
    EXPECT_EQ(refer_from("f1@x", "b1", "192.0.2.8"), "SIP/2.0 491 Request Pending");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    EXPECT_EQ(tag_of(sip_header(one("NOTIFY"), "To")), "b2");
    // The replacement call ended without a last report: neither dialog
    // holds the next REFER off.
    agent().remove_transfer_call(str("c1"));
    EXPECT_EQ(refer_from("f1@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");
}

// The REFER's implicit subscription lasts a minute from its acceptance;
// the reports on the way tell what is left of it. When it runs out before
// the transfer ended, the peer gets the last report, the transfer is given
// up, and a new REFER is taken again.
TEST_F(Transfer, ATransferWhoseSubscriptionRunsOutEndsItAndFreesTheCall) {
    call("c1", "t1@x");
    EXPECT_EQ(refer_from("t1@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");
    advance(20000);
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    EXPECT_EQ(sip_header(one("NOTIFY"), "Subscription-State"), "active;expires=40");
    advance(39000);
    EXPECT_TRUE(requests("NOTIFY").empty());
    EXPECT_EQ(refer_from("t1@x", "b1", "192.0.2.8"), "SIP/2.0 491 Request Pending");
    events.clear();
    advance(1000);
    const std::string last = one("NOTIFY");
    EXPECT_EQ(sip_header(last, "Subscription-State"), "terminated;reason=timeout");
    EXPECT_EQ(sip_header(last, "Event"), "refer");
    EXPECT_EQ(body_of(last), "SIP/2.0 487 Request Terminated\r\n");
    ASSERT_EQ(events_of("TRANSFER_EXPIRED").size(), 1u);
    EXPECT_EQ(events_of("TRANSFER_EXPIRED")[0].subject, "c1");
    advance(120000);
    EXPECT_TRUE(requests("NOTIFY").empty()) << "one last report";
    EXPECT_EQ(refer_from("t1@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");

    // A transfer whose last report went out in time leaves nothing to run out.
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    EXPECT_EQ(one("NOTIFY").empty(), false);
    events.clear();
    advance(120000);
    EXPECT_TRUE(requests("NOTIFY").empty());
    EXPECT_TRUE(events_of("TRANSFER_EXPIRED").empty());
}

TEST_F(Transfer, ProgressGoesBackInSipfragNotifies) {
    call("c1", "t1@x");
    EXPECT_EQ(refer_from("t1@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    std::string notify = one("NOTIFY");
    EXPECT_EQ(first_line(notify), "NOTIFY sip:bob@192.0.2.8:5070 SIP/2.0");
    EXPECT_EQ(sip_header(notify, "Event"), "refer");
    EXPECT_EQ(sip_header(notify, "Subscription-State"), "active;expires=60");
    EXPECT_EQ(sip_header(notify, "Content-Type"), "message/sipfrag;version=2.0");
    EXPECT_EQ(body_of(notify), "SIP/2.0 180 Ringing\r\n");
    EXPECT_EQ(sip_header(notify, "CSeq"), "11 NOTIFY");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    notify = one("NOTIFY");
    EXPECT_EQ(sip_header(notify, "Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(sip_header(notify, "CSeq"), "12 NOTIFY");
    // The last report ended the subscription: nothing follows it, nor goes
    // to a call that took no REFER.
    sip_sent.clear();
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 486 Busy Here\r\n", "terminated;reason=noresource");
    call("c2", "t2@x");
    command("TRANSFER_RESPONSE", "c2", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    EXPECT_TRUE(requests("NOTIFY").empty());
}

// The user ends the call while its transfer is under way: the referrer
// hears the end (487, terminated) in the REFER's dialog before the BYE,
// and the owner gives the transfer call up; a later report sends nothing.
TEST_F(Transfer, ACallEndedWhileItsTransferIsUnderWayEndsTheTransferFirst) {
    call("c1", "t3@x").final_response = 1;
    EXPECT_EQ(refer_from("t3@x", "b1", "192.0.2.8"), "SIP/2.0 202 Accepted");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    sip_sent.clear();
    events.clear();
    command("CLOSE", "c1");
    const std::vector<std::string> sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(first_line(sent[0]).compare(0, 7, "NOTIFY "), 0) << sent[0];
    EXPECT_EQ(sip_header(sent[0], "Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(body_of(sent[0]), "SIP/2.0 487 Request Terminated\r\n");
    EXPECT_EQ(first_line(sent[1]).compare(0, 4, "BYE "), 0) << sent[1];
    ASSERT_EQ(events_of("TRANSFER_ABANDONED").size(), 1u);
    EXPECT_EQ(events_of("TRANSFER_ABANDONED")[0].subject, "c1");
    command("TRANSFER_RESPONSE", "c1", "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    EXPECT_TRUE(drain().empty());
}

TEST_F(Transfer, ClickToDialFromTheRegistrarStartsACallAndIsAnsweredByTheOwner) {
    ASSERT_FALSE(register_line("192.0.2.8").empty());
    deliver(out_of_dialog_refer("ctd1@x", "<sip:2004@192.0.2.9>"));
    EXPECT_TRUE(drain().empty()) << "no answer before the owner decides";
    ASSERT_EQ(events_of("START_CALL").size(), 1u);
    const event start = events_of("START_CALL")[0];
    EXPECT_EQ(start.a1, "sip:alice@10.0.0.2");
    EXPECT_EQ(start.a2, "<sip:ctd@example.test>;tag=c1");
    EXPECT_NE(start.a3.find("<sip:alice@10.0.0.2>;tag="), std::string::npos);
    EXPECT_EQ(start.a4, "<sip:2004@192.0.2.9>");
    EXPECT_EQ(test_support::log_lines_with("Attempt to initiate a call from the outside to <sip:2004@192.0.2.9>"), 1);
    command("START_CALL_RESULT", start.subject, "486 Busy");
    const std::vector<std::string> sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0]), "SIP/2.0 486 Busy");
    EXPECT_EQ(sip_header(sent[0], "CSeq"), "5 REFER");
    EXPECT_EQ(sip_header(sent[0], "Via"), "SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-ctd1@x");

    deliver(out_of_dialog_refer("ctd2@x", ""));
    EXPECT_EQ(last_status(), "SIP/2.0 400 Bad Request") << "a Refer-To without URI";
}

// The owner accepts and dials the target as a call of its own, with the
// identity's offer; the progress goes to the referrer in the REFER's
// dialog, and the record of the REFER goes with the last report.
TEST_F(Transfer, ClickToDialAcceptedPlacesACallAndReportsToTheReferrer) {
    ASSERT_FALSE(register_line("192.0.2.8").empty());
    deliver(out_of_dialog_refer("ctd3@x", "<sip:2004@192.0.2.9>"));
    ASSERT_EQ(events_of("START_CALL").size(), 1u);
    const std::string name = events_of("START_CALL")[0].subject;
    command("START_CALL_RESULT", name, "202 Accepted");
    EXPECT_EQ(last_status(), "SIP/2.0 202 Accepted");
    events.clear();
    command("DIAL", "7", "<sip:2004@192.0.2.9>", "10010:10010");
    const std::string invite = one("INVITE");
    EXPECT_EQ(first_line(invite), "INVITE sip:2004@192.0.2.9 SIP/2.0");
    EXPECT_NE(body_of(invite).find("\r\nm=audio 10010 RTP/AVP "), std::string::npos) << invite;

    command("TRANSFER_RESPONSE", name, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    const std::string notify = one("NOTIFY");
    EXPECT_EQ(first_line(notify), "NOTIFY sip:ctd@192.0.2.8 SIP/2.0");
    EXPECT_EQ(sip_header(notify, "Call-ID"), "ctd3@x");
    EXPECT_EQ(sip_header(notify, "To"), "<sip:ctd@example.test>;tag=c1");
    EXPECT_EQ(body_of(notify), "SIP/2.0 200 OK\r\n");
    advance(0);
    EXPECT_TRUE(agent().find_connection(to_str(name)) == agent().connections.end()) << "the REFER's record goes";
    EXPECT_FALSE(agent().find_connection(str("7")) == agent().connections.end()) << "the call stays";
}

// A click to dial's subscription lasts a minute from its 202, as a
// transfer's does, and the reports tell what is left of it. When the call
// has no final answer by then, the last report tells its latest status
// (100 before any report), the record goes, and the call goes on with
// nothing more reported.
TEST_F(Transfer, ClickToDialWhoseSubscriptionRunsOutTellsTheCallsLatestStatus) {
    ASSERT_FALSE(register_line("192.0.2.8").empty());
    for (const bool rang : {true, false}) {
        SCOPED_TRACE(rang ? "ringing" : "nothing reported yet");
        const std::string call_id = rang ? "ctd5@x" : "ctd6@x";
        events.clear();
        deliver(out_of_dialog_refer(call_id, "<sip:2004@192.0.2.9>"));
        ASSERT_EQ(events_of("START_CALL").size(), 1u);
        const std::string name = events_of("START_CALL")[0].subject;
        command("START_CALL_RESULT", name, "202 Accepted");
        EXPECT_EQ(last_status(), "SIP/2.0 202 Accepted");
        advance(20000);
        if (rang) {
            command("TRANSFER_RESPONSE", name, "SIP/2.0 180 Ringing\r\n", "active;expires=60");
            EXPECT_EQ(sip_header(one("NOTIFY"), "Subscription-State"), "active;expires=40");
        }
        advance(39000);
        EXPECT_TRUE(requests("NOTIFY").empty());
        advance(1000);
        const std::string last = one("NOTIFY");
        EXPECT_EQ(sip_header(last, "Call-ID"), call_id);
        EXPECT_EQ(sip_header(last, "Subscription-State"), "terminated;reason=timeout");
        EXPECT_EQ(body_of(last), rang ? "SIP/2.0 180 Ringing\r\n" : "SIP/2.0 100 Trying\r\n");
        // The call's final answer comes later.
        command("TRANSFER_RESPONSE", name, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
        command("CLOSE", name);
        advance(120000);
        EXPECT_TRUE(requests("NOTIFY").empty()) << "one last report";
        EXPECT_TRUE(agent().find_connection(to_str(name)) == agent().connections.end()) << "the record goes";
    }
}

// A record without media, such as that of a REFER, dialled again places a
// normal call: the INVITE carries the offer and the media starts.
TEST_F(Transfer, ARecordWithoutMediaDialledAgainPlacesACallWithMedia) {
    ASSERT_FALSE(register_line("192.0.2.8").empty());
    deliver(out_of_dialog_refer("ctd4@x", "<sip:2004@192.0.2.9>"));
    ASSERT_EQ(events_of("START_CALL").size(), 1u);
    const std::string name = events_of("START_CALL")[0].subject;
    events.clear();
    command("DIAL", name, "<sip:2004@192.0.2.9>", "10010:10010");
    const std::string invite = one("INVITE");
    EXPECT_EQ(sip_header(invite, "Content-Type"), "application/sdp");
    const std::string sdp = body_of(invite);
    EXPECT_NE(sdp.find("\r\nm=audio 10010 RTP/AVP "), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("\r\nc=IN IP4 10.0.0.2\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("IN IP4 \r\n"), std::string::npos) << "no empty address\n" << sdp;
    ASSERT_EQ(events_of("RTPR").size(), 1u);
    EXPECT_EQ(events_of("RTPR")[0].a1, "10010");
}

// A stranger that writes the registrar's address as its Via sent-by, and
// ends its Via in an item that would hide the received parameter the phone
// adds, is challenged like any stranger; the challenge goes back to it.
TEST_F(Transfer, ClickToDialIsNotTakenFromAViaThatNamesTheRegistrar) {
    ASSERT_FALSE(register_line("192.0.2.50").empty());
    int n = 0;
    for (const char* params : {"", ";;", "; ;", ";x=\""}) {
        SCOPED_TRACE(params);
        const std::string call_id = "forged" + std::to_string(n++) + "@x";
        std::string refer = out_of_dialog_refer(call_id, "<sip:2004@192.0.2.9>");
        refer.replace(refer.find("192.0.2.8:5060;branch=z9hG4bK-" + call_id),
                      std::string("192.0.2.8:5060;branch=z9hG4bK-" + call_id).size(),
                      "192.0.2.50:5060;branch=z9hG4bK-" + call_id + params);
        deliver(refer, "198.51.100.71");
        EXPECT_EQ(last_status(), "SIP/2.0 401 Unauthorized");
        EXPECT_EQ(sip_sent.back().remote, "198.51.100.71:5060");
    }
    EXPECT_TRUE(events_of("START_CALL").empty());
    advance(0);
    EXPECT_EQ(agent().connections.size(), 0) << "refused REFERs leave no call behind";
}

TEST_F(Transfer, ClickToDialFromAStrangerIsChallengedThenRefused) {
    set_indexed(setting_id::user_pass, 1, "secret");
    deliver(out_of_dialog_refer("s1@x", "<sip:2004@192.0.2.9>"));
    EXPECT_EQ(last_status(), "SIP/2.0 401 Unauthorized");
    const std::string challenge = sip_header(sip_sent.back().text, "WWW-Authenticate");
    EXPECT_TRUE(events_of("START_CALL").empty());
    deliver(out_of_dialog_refer("s2@x", "<sip:2004@192.0.2.9>",
                                "Authorization: Digest username=\"alice\", realm=\"10.0.0.2\", nonce=\"0000\", "
                                "uri=\"sip:alice@10.0.0.2\", response=\"00000000000000000000000000000000\"\r\n"));
    EXPECT_EQ(last_status(), "SIP/2.0 403 Forbidden");
    EXPECT_TRUE(events_of("START_CALL").empty());

    deliver(out_of_dialog_refer("s3@x", "<sip:2004@192.0.2.9>", authorization(challenge, "REFER", "secret")));
    EXPECT_EQ(events_of("START_CALL").size(), 1u) << "the credentials of the line pass";

    std::string to_nobody = out_of_dialog_refer("s4@x", "<sip:2004@192.0.2.9>");
    to_nobody.replace(to_nobody.find("sip:alice@10.0.0.2 SIP"), 18, "sip:nobody@10.0.0.2");
    deliver(to_nobody);
    EXPECT_EQ(last_status(), "SIP/2.0 404 Not Found");
    advance(0);
    EXPECT_EQ(agent().connections.size(), 1) << "refused REFERs leave no call behind";
}
