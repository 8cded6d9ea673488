// UDP retransmission from T1 with doubling on a stopped clock, the move to
// the next route candidate when retransmissions run out or a destination
// fails, and the local failure answer when none is left.
#include "transport_fixture.h"

using namespace transport_test;
using dns_test::a_data;
using dns_test::srv_data;

namespace {

constexpr int type_a = 1;
constexpr int type_srv = 33;

class Retransmission : public transport_fixture {
protected:
    // Sends at the times (ms from the first send) at which a datagram left,
    // per destination.
    std::vector<std::string> schedule(int64_t until_ms) {
        std::vector<std::string> out;
        size_t seen = 0;
        for (int64_t t = 0; t <= until_ms; t += 100) {
            if (t > 0) advance(100);
            for (; seen < sip_sent.size(); seen++) out.push_back(std::to_string(t) + " " + sip_sent[seen].remote);
        }
        return out;
    }

    // A request to example.test whose SRV answer names two addresses.
    void send_with_two_targets(const char* method) {
        send(request(method, "sip:bob@example.test"));
        answer_none();  // NAPTR
        answer_none();  // _sip._tcp
        answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")}, {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
    }
};

}  // namespace

TEST_F(Retransmission, AnUnansweredRequestDoublesFromT1ThenFailsLocally) {
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    EXPECT_EQ(schedule(32000), (std::vector<std::string>{"0 192.0.2.1:5060", "500 192.0.2.1:5060", "1500 192.0.2.1:5060",
                                                         "3500 192.0.2.1:5060", "7500 192.0.2.1:5060",
                                                         "15500 192.0.2.1:5060", "31500 192.0.2.1:5060"}));
    const received_messages got = received();
    ASSERT_EQ(got.size(), 1);
    const sip_packet& answer = got.begin()->message;
    EXPECT_EQ(answer.status, 599);
    EXPECT_EQ(to_std(answer.reason), "Network Failure");
    EXPECT_EQ(to_std(answer.call_id), "call-1@10.0.0.2");
    EXPECT_EQ(to_std(answer.cseq) + " " + to_std(answer.cseq_method), "1 OPTIONS");
    EXPECT_EQ(answer.local_answer, 0);
    EXPECT_TRUE(agent().pending_packets.empty());
    // Every retransmission is the same text.
    for (const datagram& d : sip_sent) EXPECT_EQ(d.text, sip_sent[0].text);
}

TEST_F(Retransmission, T1ComesFromTheSetting) {
    set(setting_id::sip_retry_t1, "200");
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    EXPECT_EQ(schedule(700), (std::vector<std::string>{"0 192.0.2.1:5060", "200 192.0.2.1:5060", "600 192.0.2.1:5060"}));
}

TEST_F(Retransmission, AnInviteWithFurtherCandidatesMovesOnAfterThreeAndAHalfSeconds) {
    send_with_two_targets("INVITE");
    // The retransmission at 3.5 s is the last one to a target; the next
    // target follows right after it.
    EXPECT_EQ(schedule(7000), (std::vector<std::string>{"0 192.0.2.1:5060", "500 192.0.2.1:5060", "1500 192.0.2.1:5060",
                                                        "3500 192.0.2.1:5060", "3500 192.0.2.2:5060",
                                                        "4000 192.0.2.2:5060", "5000 192.0.2.2:5060",
                                                        "7000 192.0.2.2:5060"}));
    // The second address has the address candidate behind it: at 7 s it is
    // looked up.
    EXPECT_EQ(next_question(), "example.test/1");
    EXPECT_TRUE(received().empty());
}

TEST_F(Retransmission, AFailedDestinationIsMarkedAndTheNextTargetTriedAtOnce) {
    set(setting_id::dirty_host_ttl, "30");
    send_with_two_targets("OPTIONS");
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.1:5060");
    const int id = agent().pending_packets.begin()->id;
    agent().destination_failed(id);
    take();
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.2:5060");
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/192.0.2.1/5060"), 1);
    EXPECT_TRUE(agent().is_dirty_host(str("UDP"), str("192.0.2.1"), 5060));
    // The back-off starts again for the new target.
    advance(500);
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].remote, "192.0.2.2:5060");

    // While marked, the host is skipped by the next message too.
    sip_sent.clear();
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    EXPECT_TRUE(sip_sent.empty());
    EXPECT_EQ(test_support::log_lines_with("Did not route packet to udp:192.0.2.1:5060 because host is marked as unreachable"), 1);
    // The mark ends with its time.
    advance(30000);
    EXPECT_FALSE(agent().is_dirty_host(str("udp"), str("192.0.2.1"), 5060));
}

// A mark counts for the setting's seconds on the clock, whether or not its
// timer has run yet: timers run late on a busy phone, or after a clock that
// moved on, and those due before the mark's end must not see it standing.
TEST_F(Retransmission, AMarkCountsForItsTimeOnTheClockWhenItsTimerRunsLate) {
    struct row {
        const char* ttl;
        int64_t elapsed_ms;
        bool dirty;
    };
    const row rows[] = {{"", 0, false},      {"", 5000, false},     {"30", 0, true},
                        {"30", 29999, true}, {"30", 30000, false}, {"30", 70000, false}};
    int host = 10;
    for (const row& r : rows) {
        set(setting_id::dirty_host_ttl, r.ttl);
        const str address(("192.0.2." + std::to_string(host++)).c_str());
        agent().add_dirty_host(str("udp"), address, 5060);
        clock_advance(r.elapsed_ms);  // the mark's timer is left unrun
        EXPECT_EQ(agent().is_dirty_host(str("udp"), address, 5060), r.dirty)
            << "ttl '" << r.ttl << "' after " << r.elapsed_ms << " ms";
    }
}

// Without a time to live the mark of a failure lasts no time: a message to
// the same host whose timer fell due before the report, and runs after it,
// still goes. The failed message itself is not sent again.
TEST_F(Retransmission, AFailureWithoutTimeToLiveBlocksNoMessageThatRunsLate) {
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    send(request("MESSAGE", "sip:bob@192.0.2.1"));
    ASSERT_EQ(sip_sent.size(), 2u);
    int failed = 0;
    for (const pending_packet& p : agent().pending_packets)
        if (p.sent->cseq_method == "OPTIONS") failed = p.id;
    ASSERT_NE(failed, 0);
    // Both retransmissions fall due; the failure report comes first.
    clock_advance(600);
    agent().destination_failed(failed);
    take();
    EXPECT_EQ(sip_sent.size(), 2u) << "the failed destination was sent to again";
    run_due();
    take();
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].remote, "192.0.2.1:5060");
    EXPECT_EQ(sip_header(sip_sent[2].text, "CSeq"), "1 MESSAGE");
    const received_messages got = received();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(to_std(got.begin()->message.cseq_method), "OPTIONS");
    EXPECT_EQ(got.begin()->message.status, 599);
}

// Without a time to live the failed destination is still left for the
// whole move that its failure starts: a route that names it again further
// on does not get it again, and the timer of its retransmissions does not
// run once the move waits for a lookup.
TEST_F(Retransmission, AFailedDestinationIsLeftForItsWholeMoveWithoutTimeToLive) {
    send(request("OPTIONS", "sip:bob@example.test"));
    answer_none();  // NAPTR
    answer_none();  // _sip._tcp
    answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")},
            {type_srv, srv_data(11, 0, 5060, "192.0.2.1")},
            {type_srv, srv_data(12, 0, 5060, "192.0.2.1")},
            {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
    ASSERT_EQ(sip_sent.size(), 1u);
    agent().destination_failed(agent().pending_packets.begin()->id);
    take();
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.2:5060");

    // Another, whose second target needs a lookup.
    const auto messages = [this] {
        std::vector<std::string> out;
        for (const datagram& d : sip_sent)
            if (sip_header(d.text, "CSeq") == "1 MESSAGE") out.push_back(d.remote);
        return out;
    };
    send(request("MESSAGE", "sip:bob@other.test"));
    answer_none();  // NAPTR
    answer_none();  // _sip._tcp
    answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.3")}, {type_srv, srv_data(20, 0, 5060, "backup.other.test")}});
    ASSERT_EQ(messages(), std::vector<std::string>{"192.0.2.3:5060"});
    agent().destination_failed(agent().pending_packets.begin()->id);
    EXPECT_EQ(next_question(), "backup.other.test/1");
    advance(600);  // past the first retransmission's time
    EXPECT_EQ(messages().size(), 1u) << "the failed destination was sent to again";
    answer({{type_a, a_data(192, 0, 2, 9)}});
    EXPECT_EQ(messages(), (std::vector<std::string>{"192.0.2.3:5060", "192.0.2.9:5060"}));
}

TEST_F(Retransmission, AnAnswerStopsRetransmissionAndTheRecordEndsWithItsLifetime) {
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    advance(500);
    ASSERT_EQ(sip_sent.size(), 2u);
    sip_packet answer(to_str(std::string("SIP/2.0 200 OK\r\nVia: x\r\nFrom: <sip:alice@example.test>;tag=a1\r\n"
                                         "To: <sip:bob@192.0.2.1>;tag=b\r\nCall-ID: call-1@10.0.0.2\r\nCSeq: 1 OPTIONS\r\n"
                                         "Content-Length: 0\r\n\r\n")));
    agent().receive(answer, str("udp"), str("192.0.2.1"), 5060);
    ASSERT_EQ(agent().pending_packets.size(), 1);
    EXPECT_EQ(agent().pending_packets.begin()->answered, 1);
    advance(59000);
    EXPECT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(agent().pending_packets.size(), 1);
    advance(1000);
    EXPECT_TRUE(agent().pending_packets.empty());
    EXPECT_EQ(received().size(), 1);  // the 200 alone: no local failure answer
}

TEST_F(Retransmission, AnAckIsNeverRetransmitted) {
    send(request("ACK", "sip:bob@192.0.2.1"));
    advance(5000);
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_NE(sip_header(sip_sent[0].text, "Via").find(";branch=z9hG4bK-"), std::string::npos);
    EXPECT_EQ(agent().pending_packets.begin()->retransmit, 0);
}

TEST_F(Retransmission, AnAnswerOnTheSipTunnelStopsTheRetransmissions) {
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    ASSERT_EQ(sip_sent.size(), 1u);
    const std::string via = sip_header(sip_sent[0].text, "Via");
    const std::string answer = "SIP/2.0 200 OK\r\nVia: " + via +
                               "\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@192.0.2.1>;tag=b2\r\n"
                               "Call-ID: call-1@10.0.0.2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    feed("TUNNEL UDP PDU LPCP/1.1\r\nName: SIP\r\nHost: 192.0.2.1:5060\r\nContent-Length: " +
         std::to_string(answer.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + answer);
    advance(5000);
    EXPECT_EQ(sip_sent.size(), 1u) << "no retransmission after the answer";
    // A malformed message on the tunnel is dropped before the stack.
    const std::string junk = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    feed("TUNNEL UDP PDU LPCP/1.1\r\nName: SIP\r\nHost: 192.0.2.1:5060\r\nContent-Length: " +
         std::to_string(junk.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + junk);
    advance(60000);
    for (const received_message& r : received()) EXPECT_NE(r.message.status, 599) << "the request was answered";
}

// A request other than INVITE that had a provisional answer over UDP goes on
// being sent every T2 (4 s) until its final answer comes, or its
// transaction ends 64 x T1 after its first send: then it fails as timed
// out (a local 408). An INVITE keeps its own rule: a provisional answer
// stops its repetitions and it gets no local answer.
TEST_F(Retransmission, AProvisionalAnswerKeepsARequestOtherThanInviteRepeatedEveryT2UntilItsEnd) {
    struct answer_at {
        int64_t ms;
        int status;
    };
    const struct row {
        const char* what;
        const char* method;
        std::vector<answer_at> answers;
        std::vector<std::string> sends;  // ms from the first send
        int local_status;                // of the local answer; 0 for none
    } rows[] = {
        {"100, then nothing", "OPTIONS", {{200, 100}},
         {"0", "500", "4500", "8500", "12500", "16500", "20500", "24500", "28500"}, 408},
        {"100, then the 200 at 10 s", "OPTIONS", {{200, 100}, {10000, 200}}, {"0", "500", "4500", "8500"}, 0},
        {"180 at 20 s, past the doubling", "MESSAGE", {{20000, 180}},
         {"0", "500", "1500", "3500", "7500", "15500", "31500"}, 408},
        {"a 100 after the 200", "OPTIONS", {{200, 200}, {300, 100}}, {"0"}, 0},
        {"an INVITE's 100", "INVITE", {{200, 100}}, {"0"}, 0},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sip_sent.clear();
        log_buffer_clear();
        const std::string call_id = "call-" + std::to_string(++n) + "@10.0.0.2";
        std::string text = request(r.method, "sip:bob@192.0.2.1");
        text.replace(text.find("call-1@10.0.0.2"), 15, call_id);
        send(text);
        ASSERT_EQ(sip_sent.size(), 1u);
        const std::string via = sip_header(sip_sent[0].text, "Via");
        std::vector<std::string> sends;
        size_t seen = 0;
        auto next = r.answers.begin();
        for (int64_t t = 0; t <= 60000; t += 100) {
            if (t > 0) advance(100);
            for (; seen < sip_sent.size(); seen++) sends.push_back(std::to_string(t));
            for (; next != r.answers.end() && next->ms == t; ++next) {
                sip_packet answer(to_str("SIP/2.0 " + std::to_string(next->status) + " X\r\nVia: " + via +
                                         "\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@192.0.2.1>;tag=b\r\n"
                                         "Call-ID: " + call_id + "\r\nCSeq: 1 " + r.method +
                                         "\r\nContent-Length: 0\r\n\r\n"));
                current_phone = phones.begin();
                agent().receive(answer, str("udp"), str("192.0.2.1"), 5060);
                take();
            }
        }
        EXPECT_EQ(sends, r.sends);
        for (const datagram& d : sip_sent) EXPECT_EQ(d.text, sip_sent[0].text);
        int local = 0;
        for (const received_message& m : received())
            if (m.host.empty() && m.message.status >= 400) local = m.message.status;
        EXPECT_EQ(local, r.local_status);
    }
}
