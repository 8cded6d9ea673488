// A far end that did not get the phone's ACK repeats its 2xx: each
// repetition of the 2xx to the call's INVITE or re-INVITE, from the host
// that 2xx came from, draws the same ACK again, as long as the call stands
// (past the minute that the records of the transactions last). A late 2xx
// to an older INVITE of the call draws an ACK of its own, and the call keeps
// the ACK of its newest INVITE. A 2xx from another host draws nothing, nor
// one after the call ended; none of them reaches the call again.
// Repetitions sooner than a far end's timer makes them (T1 apart and more)
// draw nothing: the ACK goes where the far end's Contact says, and a flood
// of 2xx must not make the phone flood a host.
#include <functional>
#include <string>
#include <vector>

#include "outgoing_calls_fixture.h"

using namespace agent_test;

namespace {

const char* const contact = "Contact: <sip:bob@192.0.2.8>\r\n";

class RepeatedSuccess : public OutgoingCalls {
protected:
    // The ACKs the phone sent, oldest first.
    std::vector<std::string> acks() { return sent_requests("ACK"); }
    // The CSeq an ACK of an answer to that request carries.
    static std::string ack_cseq(const std::string& request) {
        const std::string cseq = sip_header(request, "CSeq");
        return cseq.substr(0, cseq.find(' ')) + " ACK";
    }
};

}  // namespace

TEST_F(RepeatedSuccess, EachRepetitionFromWhereTheAnswerCameDrawsTheCallsAckAgainWhileTheCallStands) {
    // The user holds the call, and the far end answers the re-INVITE.
    const auto hold = [this] {
        agent().command(str("HOLD"), str("c1"), str(), str(), str(), str(), str());
        take();
        const std::string reinvite = last_request("INVITE");
        answer(reinvite, 200, contact, answer_sdp);
        return reinvite;
    };
    // Held once the phone's record of the INVITE's 200 is gone (64 x T1
    // on), so that a 200 to the INVITE after the hold is new to it.
    const auto hold_later = [this, hold] {
        advance(35000);
        return hold();
    };
    const auto nothing = [] { return std::string(); };
    const struct row {
        const char* what;
        // After the call was answered: what the user does (holds, hangs
        // up) and the far end answers; the request whose 2xx is repeated
        // (empty: the call's INVITE).
        std::function<std::string()> then;
        int64_t wait_ms;          // before the repetitions
        const char* from_host;    // of the repetitions
        size_t acks_drawn;        // by three repetitions
        int64_t gap_ms = 500;     // before each repetition (T1, as a far end repeats)
        // Before the repetitions the far end sends the INVITE's 200 twice
        // (T1 apart), each drawing the same ACK of that INVITE's CSeq.
        bool late_first_answer = false;
    } rows[] = {
        {"the INVITE's 200 at once", nothing, 0, "192.0.2.8", 3},
        {"the INVITE's 200 a minute on", nothing, 61000, "192.0.2.8", 3},
        {"the re-INVITE's 200 (hold) at once", hold, 0, "192.0.2.8", 3},
        {"the re-INVITE's 200 (hold) a minute on", hold, 61000, "192.0.2.8", 3},
        {"the INVITE's 200 from another host", nothing, 0, "192.0.2.77", 0},
        {"the INVITE's 200 crossing the ACK", nothing, 0, "192.0.2.8", 0, 0},
        {"the INVITE's 200 three times at once, T1 on", nothing, 500, "192.0.2.8", 1, 0},
        {"the INVITE's 200 at half T1 apart", nothing, 0, "192.0.2.8", 3, 250},
        {"the INVITE's 200 a minute after the call ended",
         [this] {
             agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
             take();
             answer(last_request("BYE"), 200);
             return std::string();
         },
         61000, "192.0.2.8", 0},
        {"the re-INVITE's 200 (hold) after a late 200 of the INVITE", hold_later, 0, "192.0.2.8", 3, 1000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        agent().connections.clear();
        sip_sent.clear();
        dial();
        const std::string invite = last_request("INVITE");
        answer(invite, 200, contact, answer_sdp);
        std::string answered = r.then();
        if (answered.empty()) answered = invite;
        ASSERT_FALSE(acks().empty());
        const std::string ack = acks().back();
        ASSERT_EQ(sip_header(ack, "CSeq"), ack_cseq(answered));
        advance(r.wait_ms);
        events.clear();
        if (r.late_first_answer) {
            const size_t earlier = acks().size();
            for (int n = 0; n < 2; n++) {
                advance(500);
                answer(invite, 200, contact, answer_sdp, "far1", r.from_host);
            }
            const std::vector<std::string> late = acks();
            ASSERT_EQ(late.size() - earlier, 2u) << "one ACK for each late 200 of the INVITE";
            EXPECT_EQ(sip_header(late[earlier], "CSeq"), ack_cseq(invite));
            EXPECT_EQ(late[earlier + 1], late[earlier]) << "the same ACK again";
            EXPECT_NE(late[earlier], ack);
        }
        const size_t before = acks().size();
        for (int n = 0; n < 3; n++) {
            advance(r.gap_ms);
            answer(answered, 200, contact, answer_sdp, "far1", r.from_host);
        }
        const std::vector<std::string> now = acks();
        EXPECT_EQ(now.size() - before, r.acks_drawn);
        for (size_t i = before; i < now.size(); i++) EXPECT_EQ(now[i], ack) << "the same ACK again";
        EXPECT_TRUE(events.empty()) << "the call heard of a repetition: " << events[0].word;
    }
}

// A 2xx to an older INVITE from where the call's answers come (a late one,
// or one forged in its name) never holds back the ACK of the newest: sent
// just before each repetition of the re-INVITE's 200, it still leaves each
// of those repetitions its ACK, so a far end that lost the first one gets it.
TEST_F(RepeatedSuccess, LateAnswersToAnOlderInviteNeverHoldBackTheNewestOnesAck) {
    dial();
    const std::string invite = last_request("INVITE");
    answer(invite, 200, contact, answer_sdp);
    advance(35000);
    agent().command(str("HOLD"), str("c1"), str(), str(), str(), str(), str());
    take();
    const std::string reinvite = last_request("INVITE");
    ASSERT_NE(reinvite, invite);
    answer(reinvite, 200, contact, answer_sdp);
    const auto acks_of = [this](const std::string& request) {
        size_t n = 0;
        for (const std::string& a : acks()) n += sip_header(a, "CSeq") == ack_cseq(request);
        return n;
    };
    ASSERT_EQ(acks_of(reinvite), 1u);
    // The far end repeats its 200 T1, 2 T1, 4 T1, then T2 apart; 100 ms
    // before each, a 200 to the first INVITE comes from the same host.
    const int gaps[] = {500, 1000, 2000, 4000, 4000, 4000, 4000, 4000};
    for (const int gap : gaps) {
        advance(gap - 100);
        answer(invite, 200, contact, answer_sdp);
        advance(100);
        answer(reinvite, 200, contact, answer_sdp);
    }
    EXPECT_EQ(acks_of(reinvite), 1u + sizeof gaps / sizeof gaps[0]) << "a repetition of the re-INVITE's 200 drew no ACK";
    // Each late 200 drew its own ACK, once per far end's interval at most.
    EXPECT_EQ(acks_of(invite), 1u + sizeof gaps / sizeof gaps[0]);
    EXPECT_TRUE(has_call());
}

// A 2xx to an older INVITE is judged by where that INVITE's own 2xx came
// from, not by where the newest one did: the call's INVITE went through a
// proxy (a Route of its own, no Record-Route in the answer), so its 200 came
// from the proxy, while the re-INVITE of a hold went straight to the far end,
// whose 200 came from its own host. A repetition of the first 200 (the
// phone's ACK of it lost) from the proxy draws that INVITE's ACK again; one
// from any other host, the far end's own included, draws nothing.
TEST_F(RepeatedSuccess, AnOlderInvitesAnswerIsJudgedByWhereItsOwnAnswerCameFrom) {
    const char* const proxy = "192.0.2.40";
    const struct row {
        const char* what;
        const char* from_host;  // of the repetitions of the INVITE's 200
        size_t acks_drawn;      // by three of them, T1 apart
    } rows[] = {
        {"from the proxy, where the INVITE's 200 came from", proxy, 3},
        {"from the far end's own host, where the re-INVITE's 200 came from", "192.0.2.8", 0},
        {"from a third host", "192.0.2.77", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        agent().connections.clear();
        sip_sent.clear();
        dial("sip:bob@192.0.2.8", std::string("Route: <sip:") + proxy + ";lr>\r\n");
        ASSERT_EQ(sip_sent.back().remote, std::string(proxy) + ":5060");
        const std::string invite = last_request("INVITE");
        answer(invite, 200, contact, answer_sdp, "far1", proxy);
        ASSERT_EQ(acks().size(), 1u);
        const std::string first_ack = acks().back();
        ASSERT_EQ(sip_header(first_ack, "CSeq"), ack_cseq(invite));
        // The hold, within the 32 s the far end repeats its first 200 for.
        advance(2000);
        agent().command(str("HOLD"), str("c1"), str(), str(), str(), str(), str());
        take();
        const std::string reinvite = last_request("INVITE");
        ASSERT_NE(reinvite, invite);
        ASSERT_EQ(sip_sent.back().remote, "192.0.2.8:5060") << "the re-INVITE goes straight to the far end";
        answer(reinvite, 200, contact, answer_sdp);
        ASSERT_EQ(acks().size(), 2u);
        ASSERT_EQ(sip_header(acks().back(), "CSeq"), ack_cseq(reinvite));
        events.clear();
        const size_t before = acks().size();
        for (int n = 0; n < 3; n++) {
            advance(500);
            answer(invite, 200, contact, answer_sdp, "far1", r.from_host);
        }
        const std::vector<std::string> now = acks();
        EXPECT_EQ(now.size() - before, r.acks_drawn);
        for (size_t i = before; i < now.size(); i++) EXPECT_EQ(now[i], first_ack) << "the INVITE's own ACK again";
        EXPECT_TRUE(events.empty()) << "the call heard of a repetition: " << events[0].word;
        EXPECT_TRUE(has_call());
    }
}

// The call keeps where the 2xx of its last four INVITEs before the newest
// came from, no more: after five re-INVITEs (hold, resume, ...) a 200 to the
// call's first INVITE draws nothing, from where it came or elsewhere, while
// one to the first re-INVITE still draws its ACK.
TEST_F(RepeatedSuccess, TheHostsOfTheLastFourOlderInvitesAreKept) {
    const char* const proxy = "192.0.2.40";
    dial("sip:bob@192.0.2.8", std::string("Route: <sip:") + proxy + ";lr>\r\n");
    const std::string invite = last_request("INVITE");
    answer(invite, 200, contact, answer_sdp, "far1", proxy);
    std::vector<std::string> reinvites;
    for (int n = 0; n < 5; n++) {
        advance(1000);
        agent().command(str(n % 2 ? "TALKAGAIN" : "HOLD"), str("c1"), str(), str(), str(), str(), str());
        take();
        reinvites.push_back(last_request("INVITE"));
        ASSERT_NE(reinvites.back(), n ? reinvites[n - 1] : invite);
        answer(reinvites.back(), 200, contact, answer_sdp);
    }
    ASSERT_EQ(acks().size(), 6u);
    const auto acks_of = [this](const std::string& request) {
        size_t n = 0;
        for (const std::string& a : acks()) n += sip_header(a, "CSeq") == ack_cseq(request);
        return n;
    };
    for (const char* host : {proxy, "192.0.2.8"}) {
        advance(500);
        answer(invite, 200, contact, answer_sdp, "far1", host);
    }
    EXPECT_EQ(acks_of(invite), 1u) << "the first INVITE's 200 drew no ACK again";
    advance(500);
    answer(reinvites[0], 200, contact, answer_sdp);
    EXPECT_EQ(acks_of(reinvites[0]), 2u) << "the first re-INVITE's 200 drew its ACK again";
    EXPECT_TRUE(has_call());
}
