// ICMP error reports from the daemon: a report for the destination of a
// pending packet fails that packet at once, which moves it to its next
// route candidate; reports for other destinations change nothing. A report
// that quotes a datagram the phone sent fails whatever is pending there
// now; one that quotes the headers alone only the packet that made the
// destination's record; neither fails a request already answered.
#include "transport_fixture.h"

using namespace transport_test;
using dns_test::srv_data;

namespace {

constexpr int type_srv = 33;

class IcmpIntake : public transport_fixture {
protected:
    // An OPTIONS to example.test whose SRV answer names two addresses; the
    // first has been sent to.
    void send_to_two_targets() {
        send(request("OPTIONS", "sip:bob@example.test"));
        answer_none();  // NAPTR
        answer_none();  // _sip._tcp
        answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")}, {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
        ASSERT_EQ(sip_sent.size(), 1u);
        ASSERT_EQ(sip_sent[0].remote, "192.0.2.1:5060");
    }

    // The daemon's report; `quoted` is its Quoted header, none when empty.
    void report_icmp(const std::string& remote, const std::string& body = "3 3", const std::string& quoted = "") {
        feed("TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: " + remote + "\r\n" +
             (quoted.empty() ? std::string() : "Quoted: " + quoted + "\r\n") + "CSeq: " + std::to_string(cseq++) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        take();
    }
};

}  // namespace

TEST_F(IcmpIntake, AReportForThePendingDestinationMovesToTheNextTargetAtOnce) {
    send_to_two_targets();
    report_icmp("192.0.2.1:5060");
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/192.0.2.1/5060"), 1);
    ASSERT_EQ(sip_sent.size(), 2u) << "the next target is tried without waiting";
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.2:5060");
    EXPECT_EQ(sip_sent[1].text, sip_sent[0].text);
    // The record of the failed destination stays until its own timer ends it.
    int records = 0;
    for (const sip_tcp_connection& c : agent().tcp_connections)
        if (to_std(c.host) == "192.0.2.1" && c.port == 5060) records++;
    EXPECT_EQ(records, 1);
    // A late report for the first target, about a datagram sent before the
    // move, leaves the packet at its new target.
    report_icmp("192.0.2.1:5060");
    EXPECT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 1);
    // The new target's back-off starts from T1.
    advance(500);
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].remote, "192.0.2.2:5060");
    EXPECT_TRUE(received().empty());
}

TEST_F(IcmpIntake, AReportForTheLastTargetEndsThePacketWithTheLocalFailure) {
    send(request("OPTIONS", "sip:bob@192.0.2.5"));
    ASSERT_EQ(sip_sent.size(), 1u);
    report_icmp("192.0.2.5:5060");
    EXPECT_EQ(sip_sent.size(), 1u);
    ASSERT_EQ(received().size(), 1);
    EXPECT_EQ(received().begin()->message.status, 599);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(IcmpIntake, ReportsForOtherDestinationsChangeNothing) {
    send_to_two_targets();
    const std::string other_port = "192.0.2.1:5070";
    for (const std::string& remote : {std::string("192.0.2.9:5060"), other_port, std::string("192.0.2.1"),
                                      std::string("")}) {
        report_icmp(remote);
        EXPECT_EQ(sip_sent.size(), 1u) << remote;
    }
    EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 0);
    ASSERT_EQ(agent().pending_packets.size(), 1);
    // The packet goes on with its own retransmissions to the first target.
    advance(500);
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.1:5060");
}

TEST_F(IcmpIntake, AQuotedDatagramFailsWhatIsPendingThereNowTheHeadersOnlyTheFirstAndNeitherAnAnsweredRequest) {
    // The first OPTIONS to 192.0.2.1 makes the destination's record; it is
    // answered with 100 and waits for its final answer.
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    ASSERT_EQ(sip_sent.size(), 1u);
    sip_packet trying(to_str("SIP/2.0 100 Trying\r\nVia: " + sip_header(sip_sent[0].text, "Via") +
                             "\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@192.0.2.1>\r\n"
                             "Call-ID: call-1@10.0.0.2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    agent().receive(trying, str("udp"), str("192.0.2.1"), 5060);
    // A later OPTIONS, of another Call-ID, to a domain whose first target
    // is the same address and whose second is 192.0.2.2.
    std::string later = request("OPTIONS", "sip:bob@example.test");
    later.replace(later.find("call-1@"), 7, "call-2@");
    send(later);
    answer_none();  // NAPTR
    answer_none();  // _sip._tcp
    answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")}, {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
    ASSERT_EQ(sip_sent.size(), 2u);
    ASSERT_EQ(sip_sent[1].remote, "192.0.2.1:5060");
    ASSERT_EQ(agent().pending_packets.size(), 2);

    struct row {
        const char* quoted;  // the report's Quoted header; none when empty
        const char* next_remote;  // where the later OPTIONS goes at once; nowhere when empty
    };
    const row rows[] = {
        // A daemon that does not say, and a quote of the headers alone:
        // the packet of the record, answered, stays; the later one waits.
        {"", ""},
        {"headers", ""},
        // A quote of a datagram the phone sent there: the later OPTIONS,
        // pending there now, moves on; the answered one stays.
        {"datagram", "192.0.2.2:5060"},
    };
    for (const row& r : rows) {
        const size_t before = sip_sent.size();
        report_icmp("192.0.2.1:5060", "3 3", r.quoted);
        if (*r.next_remote == 0) {
            EXPECT_EQ(sip_sent.size(), before) << r.quoted;
            EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 0) << r.quoted;
        } else {
            ASSERT_EQ(sip_sent.size(), before + 1) << r.quoted;
            EXPECT_EQ(sip_sent.back().remote, r.next_remote) << r.quoted;
            EXPECT_NE(sip_sent.back().text.find("call-2@"), std::string::npos) << r.quoted;
            EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/192.0.2.1/5060"), 1) << r.quoted;
        }
        EXPECT_EQ(agent().pending_packets.size(), 2) << r.quoted;
    }
    for (const received_message& r : received()) EXPECT_NE(r.message.status, 599) << "no local failure answer";
}
