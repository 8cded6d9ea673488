// The answers to the phone's INVITE that the far end, or a host that learnt
// the call, may send late or from elsewhere: after a long ring, across the
// CANCEL, with a new To tag, from a host the INVITE never went to, and
// failures as large as a datagram allows.
#include <algorithm>

#include "outgoing_calls_fixture.h"

using namespace agent_test;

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
        EXPECT_EQ(sip_header(acks[0], "CSeq"), "1 ACK");
        EXPECT_EQ(sip_header(acks[0], "Via"), sip_header(invite, "Via"));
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
