// The send path: what a request and a response are completed with, the
// route candidates they get, and the messages it refuses.
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class SendPath : public transport_fixture {
protected:
    std::string response(int status, const std::string& via, const std::string& method = "INVITE") {
        return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via +
               "\r\nFrom: <sip:bob@example.test>;tag=b\r\nTo: <sip:alice@example.test>;tag=a\r\n"
               "Call-ID: in-1\r\nCSeq: 7 " + method + "\r\nContent-Length: 0\r\n\r\n";
    }
};

}  // namespace

// A response goes to the source of the request it answers; its Via, the
// request's as the receive path left it, only chooses the port over UDP
// (the sent-by port without rport) and is sent as it stands.
TEST_F(SendPath, ResponsesGoToTheSourceOfTheRequestTheyAnswer) {
    const struct {
        const char* via;
        const char* remote;
    } rows[] = {
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK-1;received=192.0.2.7;rport=41234", "192.0.2.7:41234"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK-1;received=192.0.2.7", "192.0.2.7:5062"},
        {"SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK-1", "192.0.2.7:5060"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK-1;maddr=192.0.2.9;rport", "192.0.2.7:41234"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bK-1;received=192.0.2.9;rport=6000", "192.0.2.7:41234"},
        {"SIP/2.0/UDP 192.0.2.9:5070 192.0.2.7;branch=z9hG4bK-1", "192.0.2.7:41234"},
    };
    for (const auto& r : rows) {
        sip_sent.clear();
        send_reply(response(180, r.via), "udp", "192.0.2.7", 41234);
        ASSERT_EQ(sip_sent.size(), 1u) << r.via;
        EXPECT_EQ(sip_sent[0].remote, r.remote) << r.via;
        // A response gets no Via of ours and no Max-Forwards.
        EXPECT_EQ(sip_header(sip_sent[0].text, "Via"), r.via);
        EXPECT_EQ(sip_header(sip_sent[0].text, "Max-Forwards"), "");
    }
    // Over TLS without an open connection: a new one to the source host at
    // the sent-by port, 5061 when none is written.
    sip_sent.clear();
    send_reply(response(200, "SIP/2.0/TLS pbx.example.test;branch=z9hG4bK-2;maddr=192.0.2.9"), "tls", "192.0.2.7",
               40000);
    EXPECT_TRUE(sip_sent.empty());
    int setups = 0;
    for (const lpcp_message& m : others)
        setups += m.line() == "TUNNEL TCP RSETUP LPCP/1.1" && m.header("Remote") == "192.0.2.7:5061";
    EXPECT_EQ(setups, 1);
}

TEST_F(SendPath, ANewerResponseReplacesTheOlderAndOnlyInviteAnswersRetransmit) {
    const std::string via = "SIP/2.0/UDP 192.0.2.8;branch=z9hG4bK-1";
    send_reply(response(100, via));
    EXPECT_EQ(agent().pending_packets.begin()->retransmit, 0);
    send_reply(response(180, via));
    EXPECT_EQ(agent().pending_packets.size(), 1);
    const int first_180 = agent().pending_packets.begin()->id;
    send_reply(response(180, via));
    EXPECT_EQ(agent().pending_packets.size(), 1);
    EXPECT_NE(agent().pending_packets.begin()->id, first_180);
    EXPECT_EQ(agent().pending_packets.begin()->retransmit, 1);
    send_reply(response(200, via, "BYE"));
    EXPECT_EQ(agent().pending_packets.size(), 2);
    EXPECT_EQ(agent().pending_packets.begin()->retransmit, 0);
    // The same transaction's answer to another source is another's: it
    // replaces nothing.
    send_reply(response(180, via), "udp", "192.0.2.99");
    EXPECT_EQ(agent().pending_packets.size(), 3);
}

TEST_F(SendPath, TheTransportWordComesFromTheFirstContact) {
    const struct {
        const char* contact;
        const char* candidate;
    } rows[] = {
        {"", "url ? sip:bob@example.test"},
        {"Contact: <sip:alice@10.0.0.2;transport=TCP>\r\n", "url tcp sip:bob@example.test"},
        {"Contact: <sips:alice@10.0.0.2>\r\n", "url tls sip:bob@example.test"},
        {"Contact: <sip:alice@10.0.0.2>\r\n", "url ? sip:bob@example.test"},
    };
    for (const auto& r : rows) {
        send(request("OPTIONS", "sip:bob@example.test", r.contact));
        ASSERT_FALSE(agent().pending_packets.empty());
        const pending_packet& p = *agent().pending_packets.begin();
        ASSERT_EQ(p.candidates.size(), 1) << r.contact;
        EXPECT_EQ(to_std(*p.candidates.begin()), r.candidate);
        if (std::string(r.candidate).find("tls") != std::string::npos) {
            EXPECT_NE(to_std(*p.sent->via.begin()).find("{x-drux-if 10.0.0.2:5061 10.0.0.2:5061}"), std::string::npos);
        }
    }
}

TEST_F(SendPath, MaxForwardsIsReplaced) {
    for (const char* setting : {"0", "-3", "12"}) {
        set(setting_id::max_forwards, setting);
        sip_sent.clear();
        send(request("OPTIONS", "sip:bob@192.0.2.1", "Max-Forwards: 3\r\n"));
        ASSERT_EQ(sip_sent.size(), 1u);
        EXPECT_EQ(sip_header(sip_sent[0].text, "Max-Forwards"), std::string(setting) == "12" ? "12" : "70");
    }
}

TEST_F(SendPath, RefusedMessagesLeaveNoRecord) {
    // No CSeq number.
    sip_packet message(to_str(request("OPTIONS", "sip:bob@192.0.2.1")));
    message.cseq = str();
    send_packet(agent(), message);
    EXPECT_EQ(test_support::log_lines_with("send_packet: CSeq missing"), 1);
    // No Via on a response.
    send("SIP/2.0 200 OK\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>\r\nCall-ID: z\r\nCSeq: 1 BYE\r\n\r\n");
    EXPECT_EQ(test_support::log_lines_with("Missing Via in reply for z"), 1);
    // No Call-ID.
    sip_packet no_call(to_str(request("OPTIONS", "sip:bob@192.0.2.1")));
    no_call.call_id = str();
    send_packet(agent(), no_call);
    EXPECT_EQ(test_support::log_lines_with("send_packet: Call-ID missing"), 1);
    // No network identity.
    set(setting_id::ip_adr, "");
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    EXPECT_EQ(test_support::log_lines_with("No network identity: Packet call-1@10.0.0.2 could not be sent"), 1);
    EXPECT_TRUE(agent().pending_packets.empty());
    EXPECT_TRUE(sip_sent.empty());
}

TEST_F(SendPath, SentMessagesAreTracedAndAKeptBranchStays) {
    sip_packet message(to_str(request("CANCEL", "sip:bob@192.0.2.1")));
    message.branch = ";branch=z9hG4bK-kept";
    current_phone = phones.begin();
    send_packet(agent(), message);
    take();
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_header(sip_sent[0].text, "Via"), "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-kept;rport");
    ASSERT_EQ(agent().trace.count(), 1);
    EXPECT_EQ(to_std(agent().trace.entry(0)->remote), "udp:192.0.2.1:5060");
    EXPECT_EQ(to_std(agent().trace.entry(0)->text), sip_sent[0].text);
    EXPECT_EQ(agent().trace.entry(0)->received, 0);
    // The caller's message is untouched; the record gives it back.
    EXPECT_TRUE(message.via.empty());
    ASSERT_TRUE(agent().pending_packets.begin()->given());
    EXPECT_TRUE(agent().pending_packets.begin()->given()->via.empty());
}

TEST_F(SendPath, ARegisterOverTcpIsNotTracedHere) {
    // The stream sender traces what it really writes; packet output leaves
    // REGISTER and SUBSCRIBE over TCP to it.
    send(request("REGISTER", "sip:example.test"), "tcp 192.0.2.1 5060");
    EXPECT_EQ(agent().trace.count(), 0);
    send(request("OPTIONS", "sip:example.test"), "tcp 192.0.2.2 5060");
    ASSERT_EQ(agent().trace.count(), 1);
    EXPECT_EQ(to_std(agent().trace.entry(0)->remote), "tcp:192.0.2.2:5060");
    EXPECT_EQ(to_std(agent().trace.entry(0)->text).rfind("OPTIONS sip:example.test SIP/2.0\r\nVia: SIP/2.0/TCP ", 0), 0u);
}
