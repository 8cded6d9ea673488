// A far end that did not get the phone's ACK repeats its 2xx: each
// repetition of the 2xx to the call's INVITE or re-INVITE, from the host
// that 2xx came from, draws the same ACK again, as long as the call stands
// (past the minute that the records of the transactions last). A 2xx from
// another host draws nothing, nor one after the call ended; none of them
// reaches the call again. Repetitions sooner than a far end's timer makes
// them (T1 apart and more) draw nothing: the ACK goes where the far end's
// Contact says, and a flood of 2xx must not make the phone flood a host.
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
        const std::string cseq = sip_header(answered, "CSeq");
        ASSERT_EQ(sip_header(ack, "CSeq"), cseq.substr(0, cseq.find(' ')) + " ACK");
        advance(r.wait_ms);
        const size_t before = acks().size();
        events.clear();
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
