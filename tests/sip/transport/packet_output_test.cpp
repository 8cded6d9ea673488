// Printing for a destination: the interface placeholders resolved per host,
// the top Via given the real transport, and what the packet-send callback
// of the agent writes.
#include "sip/transport/packet_output.h"
#include "transport_fixture.h"

using namespace transport_test;

TEST(PrivateAddress, Table) {
    const struct {
        const char* host;
        bool is_private;
    } rows[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true}, {"11.0.0.1", false},
        {"172.15.0.1", false},     {"172.16.0.1", true},     {"172.31.255.255", true},
        {"172.32.0.1", false},     {"192.168.1.1", true},    {"192.169.0.1", false},
        {"198.51.100.1", false},   {"", false},              {"sip.example.test", false},
        {"10", true},              {"x10.0.0.1", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_private_address(str(r.host)), r.is_private) << r.host;
}

// A private host picks the first word of the x-drux-if placeholder, another host the second; the
// tcp flag alone decides between TCP and UDP.
TEST(ReplacePlaceholders, Table) {
    const struct {
        const char* text;
        int tcp;
        const char* host;
        const char* result;
    } rows[] = {
        {"a {x-drux-if 10.0.0.2:5060 203.0.113.9:5060} b", 0, "192.168.1.1", "a 10.0.0.2:5060 b"},
        {"a {x-drux-if 10.0.0.2:5060 203.0.113.9:5060} b", 0, "198.51.100.1", "a 203.0.113.9:5060 b"},
        {"SIP/2.0/{x-drux-trans} x", 1, "198.51.100.1", "SIP/2.0/TCP x"},
        {"SIP/2.0/{x-drux-trans} x", 0, "198.51.100.1", "SIP/2.0/UDP x"},
        // Two in a row, and one whose result holds a brace of its own.
        {"{x-drux-if A B}{x-drux-if C D}", 0, "10.1.1.1", "AC"},
        {"{x-drux-if {x-drux-if B}", 0, "10.1.1.1", "{x-drux-if"},
        // Another word before: both stay.
        {"{x-drux-other 1 2} {x-drux-if A B}", 0, "10.1.1.1", "{x-drux-other 1 2} {x-drux-if A B}"},
        // No closing brace: the rest stays as it is.
        {"x {x-drux-if A B", 0, "10.1.1.1", "x {x-drux-if A B"},
        {"{x-drux-if A B} {x-drux-if C", 0, "8.8.8.8", "B {x-drux-if C"},
        {"no placeholder", 0, "10.1.1.1", "no placeholder"},
    };
    for (const auto& r : rows) {
        str text(r.text);
        // The text is changed in place, and what was put in is not scanned again: "{x-drux-if
        // {x-drux-if B}" yields its first word, "{x-drux-if", which stays although it looks like
        // the start of a placeholder.
        replace_placeholders(text, r.tcp, str(r.host));
        EXPECT_EQ(to_std(text), r.result) << r.text;
    }
}

class PacketOutput : public transport_fixture {};

TEST_F(PacketOutput, ThePlaceholderIsResolvedPerDestination) {
    set(setting_id::ip_adr2, "203.0.113.9");
    set(setting_id::sip_port2, "5060");
    const std::string body = "v=0\r\nc=IN IP4 {x-drux-if 10.0.0.2 203.0.113.9}\r\n";
    // The charset parameter matters: the body must still be taken as SDP and resolved when the
    // type has something after it. The length counts the body with its placeholder unresolved, so
    // it fits the text handed to send; the resolved body is shorter.
    const std::string extra = "Contact: <sip:alice@{x-drux-if 10.0.0.2:5060 203.0.113.9:5060};line=abc>\r\n"
                              "Content-Type: application/sdp; charset=x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string text = "INVITE sip:bob@example.test SIP/2.0\r\nFrom: <sip:alice@example.test>;tag=a1\r\n"
                             "To: <sip:bob@example.test>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n" + extra;
    // One private and one public destination for the same text, so the two choices of each
    // placeholder are both seen.
    for (const char* host : {"192.168.1.1", "198.51.100.1"}) {
        sip_sent.clear();
        send(text, (std::string("udp ") + host + " 5060").c_str());
        ASSERT_EQ(sip_sent.size(), 1u) << host;
        const std::string& out = sip_sent[0].text;
        EXPECT_EQ(sip_sent[0].remote, std::string(host) + ":5060");
        const bool inside = std::string(host) == "192.168.1.1";
        const std::string address = inside ? "10.0.0.2" : "203.0.113.9";
        const std::string via = sip_header(out, "Via");
        // The Via is not in the text sent here; it is added on the way out and must name the same
        // address as Contact and the SDP line, or answers would go to an address the peer cannot
        // reach.
        EXPECT_EQ(via.substr(0, via.find(";")), "SIP/2.0/UDP " + address + ":5060") << via;
        EXPECT_NE(via.find(";branch=z9hG4bK-"), std::string::npos);
        EXPECT_EQ(via.substr(via.size() - 6), ";rport");
        EXPECT_EQ(sip_header(out, "Contact"), "<sip:alice@" + address + ":5060;line=abc>");
        EXPECT_NE(out.find("c=IN IP4 " + address + "\r\n"), std::string::npos) << out;
        // The request carries no Max-Forwards, so this value was filled in before sending.
        EXPECT_EQ(sip_header(out, "Max-Forwards"), "70");
    }
    // The record keeps the placeholder; only what left was resolved.
    ASSERT_FALSE(agent().pending_packets.empty());
    // The placeholder has to survive in the record because a later send may go to another route
    // candidate, for which the other address is the right one.
    EXPECT_NE(to_std(*agent().pending_packets.begin()->sent->via.begin()).find("{x-drux-if 10.0.0.2:5060 203.0.113.9:5060}"),
              std::string::npos);
}

// Placeholders in a body are resolved for SDP; in text/plain the same characters are the user's
// own content and must arrive unchanged.
TEST_F(PacketOutput, ABodyOfAnotherTypeIsLeftAlone) {
    const std::string body = "{x-drux-if A B}";
    send("MESSAGE sip:bob@example.test SIP/2.0\r\nFrom: <sip:a@example.test>;tag=1\r\nTo: <sip:bob@example.test>\r\n"
         "Call-ID: c2\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         "udp 192.0.2.1 5060");
    ASSERT_EQ(sip_sent.size(), 1u);
    // Searching from the blank line on ties the match to the start of the body.
    EXPECT_NE(sip_sent[0].text.find("\r\n\r\n{x-drux-if A B}"), std::string::npos);
}

TEST_F(PacketOutput, TheAgentRefusesLoopbackAndOpensItsTunnelsOnce) {
    send(request("OPTIONS", "sip:bob@example.test"), "udp 127.0.0.1 5060");
    EXPECT_TRUE(sip_sent.empty());
    EXPECT_EQ(test_support::log_lines_with("Did not send packet to 127.0.0.1"), 1);
    send(request("OPTIONS", "sip:bob@example.test"), "udp 192.0.2.1 5060");
    // A second destination, so that a setup repeated for each send would show up as extra entries
    // in the list below.
    send(request("OPTIONS", "sip:bob@example.test"), "udp 192.0.2.2 5060");
    EXPECT_EQ(sip_sent.size(), 2u);
    std::vector<std::string> setups;
    // "SETUP" is also part of "RSETUP", so this one search collects the UDP and the TCP tunnels,
    // in the order they were asked for.
    for (const lpcp_message& m : others)
        if (m.line().find("SETUP") != std::string::npos) setups.push_back(m.line() + " " + m.header("Name") + " " + m.header("Port"));
    EXPECT_EQ(setups, (std::vector<std::string>{"TUNNEL UDP SETUP LPCP/1.1 SIP 5060",
                                                "TUNNEL UDP SETUP LPCP/1.1 SIPM 5061",
                                                "TUNNEL TCP RSETUP LPCP/1.1 SIP 5060"}));
}

TEST_F(PacketOutput, ATlsDestinationWhoseTunnelIsRefusedFailsAtOnce) {
    // An explicit plan is the only candidate: its failure is the answer.
    send(request("OPTIONS", "sip:bob@192.0.2.20"), "tls 192.0.2.10 5061");
    EXPECT_TRUE(sip_sent.empty());
    std::string setup;
    // The refusal is matched to its setup by CSeq, so the number is taken from the setup for this
    // remote and not from the SIP tunnels' own.
    for (const lpcp_message& m : others)
        if (m.line() == "TUNNEL TCP RSETUP LPCP/1.1" && m.header("Remote") == "192.0.2.10:5061") setup = m.header("CSeq");
    ASSERT_FALSE(setup.empty());
    feed("LPCP/1.1 500 Already Setup\r\nCSeq: " + setup + "\r\n\r\n");
    take();
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: tls/192.0.2.10/5061"), 1);
    const received_messages got = received();
    ASSERT_EQ(got.size(), 1);
    const received_message& r = *got.begin();
    // A refused tunnel is reported as 597, unlike the 599 given when UDP retransmissions run out.
    EXPECT_EQ(r.message.status, 597);
    EXPECT_EQ(to_std(r.message.reason), "Network Failure");
    // The answer was made locally, so it names no peer.
    EXPECT_TRUE(r.transport.empty() && r.host.empty() && r.port == 0);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(PacketOutput, TheTestHookSendsARequestOnlyWhenEnabled) {
    const std::string text = request("OPTIONS", "sip:bob@192.0.2.30");
    const std::string message = "TEST SIPSEND LPCP/1.1\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\nCSeq: 9\r\n\r\n" + text;
    // Cleared first, so that a value inherited from the environment cannot turn the refusal into a
    // send.
    unsetenv("VANT710_TEST_HOOKS");
    feed(message);
    take();
    EXPECT_TRUE(sip_sent.empty());
    EXPECT_EQ(test_support::log_lines_with("TEST SIPSEND refused"), 1);
    setenv("VANT710_TEST_HOOKS", "1", 1);
    feed(message);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // hook enabled for later tests.
    unsetenv("VANT710_TEST_HOOKS");
    take();
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.30:5060");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sip_sent[0].text.rfind("OPTIONS sip:bob@192.0.2.30 SIP/2.0\r\n", 0), 0u);
    EXPECT_FALSE(sip_send_test_request(*the_phone, str("not sip")));
}

TEST_F(PacketOutput, UdpDestinationsAreRememberedForAMinute) {
    // The callback is called directly here, without the fixture's send, so the current phone is
    // set by hand.
    current_phone = phones.begin();
    sip_agent::send_packet(&agent(), 0, str("stun"), str("UDP"), str("192.0.2.60"), 3478);
    take();
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_TRUE(agent().tcp_connections.empty());  // packet id 0 makes no record

    // An ACK is not retransmitted, so no repeat can push back the end of the record while the
    // clock advances.
    send(request("ACK", "sip:bob@192.0.2.61"));  // sent once
    const int first_id = agent().pending_packets.begin()->id;
    // Despite its name the list also holds UDP destinations, told apart by is_tcp.
    ASSERT_EQ(agent().tcp_connections.size(), 1);
    const sip_tcp_connection& record = *agent().tcp_connections.begin();
    EXPECT_EQ(record.is_tcp, 0);
    EXPECT_EQ(to_std(record.name).rfind("UDP-", 0), 0u);
    EXPECT_EQ(to_std(record.host) + ":" + std::to_string(record.port), "192.0.2.61:5060");
    EXPECT_EQ(record.packet_id, first_id);
    // Another packet to the same destination keeps the record and its id,
    // and moves its end.
    advance(30000);
    // Sent at 30 s, this moves the record's end from 60 s to 90 s.
    send(request("ACK", "sip:bob@192.0.2.61"));
    ASSERT_EQ(agent().tcp_connections.size(), 1);
    EXPECT_EQ(agent().tcp_connections.begin()->packet_id, first_id);
    // Emptied so that the last loop sees just the messages sent while the record runs out.
    others.clear();
    // Now at 89 s, well past the first end at 60 s, so the record stands only because the second
    // packet renewed it.
    advance(59000);
    EXPECT_EQ(agent().tcp_connections.size(), 1);
    // At 90 s the record goes, and without a CLOSE: it stands for a remembered destination, with
    // no connection of its own to shut.
    advance(1000);
    EXPECT_TRUE(agent().tcp_connections.empty());
    for (const lpcp_message& m : others) EXPECT_EQ(m.line().find("CLOSE"), std::string::npos);
}
