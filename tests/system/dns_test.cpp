// Name resolution end to end: the real device daemon on a simulated board
// runs the real phone application; the phone's SNTP client is given its
// server by name, the resolver asks dnsmasq through a DNS tunnel of the
// daemon opened for the query, follows the CNAME of the answer to the
// address and the time request goes there through the NTP tunnel. A relay
// between the two programs records the LPCP traffic and hands the phone the
// DNS server and the time server after the daemon's settings load. Skipped
// when dnsmasq is not installed or cannot serve on port 53 (it needs root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <strings.h>
#include <vector>

#include "gtest/gtest.h"
#include "system/dnsmasq_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr auto start_up = 60s;

// The requests of a command on tunnels whose names start with the word.
std::vector<lpcp_message> requests_named(const std::vector<lpcp_message>& messages, const std::string& command,
                                         const std::string& word) {
    std::vector<lpcp_message> out;
    for (const lpcp_message& m : messages) {
        const std::string name = m.header("Name");
        if (m.is_request(command) && name.substr(0, name.find(' ')) == word) out.push_back(m);
    }
    return out;
}

TEST(DnsThroughTheDaemon, TheTimeServerIsResolvedByDnsmasqThroughATunnelOfTheQuery) {
    const std::string program = dnsmasq_path();
    if (program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq)";
    // The phone starts on its default SIP port, 5060 of every address: in
    // a network of its own it takes it from no test beside it.
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    private_network network("dns");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());
    dnsmasq_server dns;
    if (!dns.start(program, own_address(53), "example.test",
                   {"--host-record=ntp.example.test,127.0.0.1", "--cname=time.example.test,ntp.example.test"},
                   lid.board() + "/dnsmasq.log") ||
        !dns.serving())
        GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << lid.read("dnsmasq.log");

    // The time server: a socket of the test at the address dnsmasq gives.
    udp_collector time_server;
    ASSERT_TRUE(time_server.open("127.0.0.1", 0));

    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    const std::string ntp_server = "time.example.test:" + std::to_string(time_server.port);
    recording_relay relay(application_port,
                         settings_parm("dns_server1", dns.address, 9001) + settings_parm("ntp_server", ntp_server, 9002));
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    // time.example.test is a CNAME of ntp.example.test, 127.0.0.1: the
    // request arrives once the answer has been read.
    const std::string request = time_server.wait_for("", 1, start_up) ? time_server.with("")[0].bytes : std::string();
    EXPECT_TRUE(relay.injected()) << "lid never ended its settings load\n" << lid.read("stderr");
    ASSERT_EQ(request.size(), 48u) << tunnel_traffic(relay) << lid.read("dnsmasq.log");

    const std::vector<lpcp_message> from_app = relay.from_application();
    const std::vector<lpcp_message> from_lid = relay.from_lid();

    // lid accepted the query's tunnel, set up on a port its kernel picks.
    const std::vector<lpcp_message> setup = requests_named(from_app, "TUNNEL UDP SETUP", "DNSR");
    ASSERT_EQ(setup.size(), 1u);
    const std::string tunnel = setup[0].header("Name");
    EXPECT_EQ(setup[0].header("Port"), "0");
    bool accepted = false;
    for (const lpcp_message& m : from_lid)
        accepted |= m.start_line == "LPCP/1.1 200 Ok" && m.header("CSeq") == setup[0].header("CSeq");
    EXPECT_TRUE(accepted);

    // The query for the name as the setting gives it went to dnsmasq through
    // that tunnel; every transmission is the same stored query.
    const std::vector<lpcp_message> queries = requests_named(from_app, "TUNNEL UDP PDU", "DNSR");
    ASSERT_FALSE(queries.empty());
    for (const lpcp_message& q : queries) {
        EXPECT_EQ(q.header("Name"), tunnel);
        EXPECT_EQ(q.header("Remote"), dns.address + ":53");
        ASSERT_EQ(q.body.size(), 12 + dns_question("time.example.test", 1).size());
        EXPECT_EQ(q.body.substr(2, 10), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        EXPECT_EQ(q.body.substr(12), dns_question("time.example.test", 1));
        EXPECT_EQ(q.body, queries[0].body);
    }

    // dnsmasq's answer came back through the tunnel with the query's id.
    const std::vector<lpcp_message> answers = requests_named(from_lid, "TUNNEL UDP PDU", "DNSR");
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].header("Name"), tunnel);
    EXPECT_EQ(answers[0].header("Host"), dns.address + ":53");
    EXPECT_EQ(answers[0].body.substr(0, 2), queries[0].body.substr(0, 2));
    EXPECT_EQ(answers[0].body.substr(6, 2), std::string("\x00\x02", 2)) << "a CNAME and an address";

    // The time request left for the resolved address.
    const std::vector<lpcp_message> ntp = requests_named(from_app, "TUNNEL UDP PDU", "NTP");
    ASSERT_FALSE(ntp.empty());
    EXPECT_EQ(ntp[0].header("Remote"), "127.0.0.1:" + std::to_string(time_server.port));
    EXPECT_NE(lid.read("dnsmasq.log").find("query[A] time.example.test"), std::string::npos);

    // The answered query's tunnel was closed.
    const std::vector<lpcp_message> closed = requests_named(from_app, "TUNNEL UDP CLOSE", "DNSR");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].header("Name"), tunnel);

    lid.expect_running_clean();
}

}  // namespace
