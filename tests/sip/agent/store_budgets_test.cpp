// The byte budgets of the lists of received and pending packets: requests as
// large as a datagram allows, each with its own long Call-ID and branch
// (which the answer echoes), make the lists hold no more than their budgets;
// what gave way is answered as a new request; and a call the user placed
// keeps its records through such a flood, while a ringing call shields
// nothing.
#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string stranger = "192.0.2.8";
const std::string caller = "192.0.2.9";

class StoreBudgets : public agent_fixture {
protected:
    // The n-th OPTIONS of the stranger: its Call-ID and its branch are each
    // some 14,000 characters, different from request to request.
    static std::string large_options(int n) {
        const std::string id = std::to_string(n) + "-";
        const std::string call_id = id + std::string(14000, static_cast<char>('a' + n % 26)) + "@large";
        const std::string branch = "z9hG4bK-" + id + std::string(14000, static_cast<char>('A' + n % 26));
        return peer_request("OPTIONS", call_id, n + 1, "", "", branch);
    }
    void flood(int from, int count) {
        for (int n = from; n < from + count; n++) deliver(large_options(n), stranger);
    }
    // The statuses of what the phone sent since the last look, blank-separated.
    std::string answers() {
        std::string out;
        for (const datagram& d : sip_sent) out += (out.empty() ? "" : " ") + d.text.substr(8, 3);
        sip_sent.clear();
        return out;
    }
    size_t received_bytes() {
        size_t sum = 0;
        for (const received_packet& r : agent().received_packets) sum += r.mark.text_bytes();
        return sum;
    }
    size_t pending_bytes() {
        size_t sum = 0;
        for (const pending_packet& p : agent().pending_packets) sum += static_cast<size_t>(p.last_text.length());
        return sum;
    }
};

}  // namespace

TEST_F(StoreBudgets, DatagramSizedRequestsAreHeldToTheByteBudgetsAndAnsweredEvenOnceTheirRecordsGaveWay) {
    set_log_level(0);
    const int count = 400;  // some 11 MB of text, past both budgets
    flood(0, count);
    std::string every_one = "200";
    for (int n = 1; n < count; n++) every_one += " 200";
    EXPECT_EQ(answers(), every_one) << "every request answered";
    EXPECT_LT(agent().received_packets.size(), count);
    EXPECT_LT(agent().pending_packets.size(), count);
    EXPECT_GT(received_bytes(), max_received_bytes / 2);
    EXPECT_LE(received_bytes(), max_received_bytes);
    EXPECT_GT(pending_bytes(), max_pending_bytes / 2);
    EXPECT_LE(pending_bytes(), max_pending_bytes);
    EXPECT_LE(agent().received_budget().bytes(), max_received_bytes);
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);

    // The newest is a repetition: its kept answer again, nothing new kept.
    const size_t received = agent().received_packets.size();
    deliver(large_options(count - 1), stranger);
    ASSERT_EQ(sip_sent.size(), 1u);
    const std::string repeated = sip_sent.front().text;
    EXPECT_EQ(answers(), "200");
    EXPECT_EQ(agent().received_packets.size(), received);
    EXPECT_NE(repeated.find(sip_header(large_options(count - 1), "Via")), std::string::npos);

    // The oldest gave way: it is a new request, answered as the first time.
    deliver(large_options(0), stranger);
    EXPECT_EQ(answers(), "200");
    ASSERT_FALSE(agent().received_packets.empty());
    EXPECT_EQ(to_std(agent().received_packets.back().mark.call_id()), sip_header(large_options(0), "Call-ID"));
}

// A call the user placed keeps its INVITE's record through a flood, also
// when the flood comes in the dialog of a ringing call that the stranger made
// himself: a ringing call shields nothing, so the stranger cannot make his
// own records outlast the user's.
TEST_F(StoreBudgets, APlacedCallKeepsItsInviteThroughAFloodInAStrangersRingingCall) {
    set_log_level(0);
    const std::string invite = place_call();
    ASSERT_FALSE(invite.empty());
    const str placed(sip_header(invite, "Call-ID").c_str());
    sip_sent.clear();

    // The stranger rings the phone, then sends large requests in that call.
    const std::string ringing = "ring@stranger";
    deliver(peer_request("INVITE", ringing, 5, "Contact: <sip:eve@192.0.2.8>\r\n", "", "z9hG4bK-ring"), stranger);
    ASSERT_EQ(agent().connections.size(), 2);
    const str name = agent().connections.begin()->name;
    agent().command(str("ACKS"), name, name, str(), str(), str(), str());
    take();
    std::string tag;
    for (const datagram& d : sip_sent)
        if (d.text.compare(0, 11, "SIP/2.0 180") == 0) {
            const std::string to = sip_header(d.text, "To");
            tag = to.substr(to.find("tag=") + 4);
        }
    ASSERT_FALSE(tag.empty()) << "the stranger's call rings";
    sip_sent.clear();
    for (int n = 0; n < 300; n++) {
        // Branches of 28,000 characters: the answers echo them, and the
        // 256 records one Call-ID may hold are past the budget.
        const std::string branch = "z9hG4bK-" + std::to_string(n) + "-" + std::string(28000, 'B');
        deliver(peer_request("INFO", ringing, 10 + n, "", tag, branch), stranger);
    }
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);
    EXPECT_FALSE(agent().pending_with_call(placed).empty()) << "the placed call's INVITE gave way";
}

// A ringing call's records give way like any other's; a repeat of its INVITE
// then makes no second call. Once the user answers, the call's records stay.
TEST_F(StoreBudgets, ARingingCallsRecordsGiveWayAndNoSecondCallComesOfIt) {
    set_log_level(0);
    deliver(peer_request("INVITE", "real@call", 5, "Contact: <sip:bob@192.0.2.9>\r\n", "", "z9hG4bK-real"), caller);
    ASSERT_FALSE(agent().connections.empty());
    const str name = agent().connections.begin()->name;
    agent().command(str("ACKS"), name, name, str(), str(), str(), str());
    take();
    EXPECT_NE(answers().find("180"), std::string::npos);
    ASSERT_FALSE(agent().pending_with_call(str("real@call")).empty());

    flood(0, 400);
    EXPECT_LT(agent().pending_packets.size(), 400) << "the flood was bounded";
    EXPECT_TRUE(agent().pending_with_call(str("real@call")).empty());
    deliver(peer_request("INVITE", "real@call", 5, "Contact: <sip:bob@192.0.2.9>\r\n", "", "z9hG4bK-real"), caller);
    EXPECT_EQ(agent().connections.size(), 1);
}
