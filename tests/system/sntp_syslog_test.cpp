// SNTP and syslog end to end: the real device daemon on a simulated board
// runs the real phone application; the phone sets its clock from a chrony
// server and sends its log lines to a UDP listener of the test, both through
// the daemon's UDP tunnels. A relay between the two programs records the
// LPCP traffic and hands the phone the two server settings after the
// daemon's settings load. The test runs in a network of its own, where the
// phone's SIP port (5060 on the wildcard address) meets no other test's.
// Skipped when chronyd is not installed, or when the network or the syslog
// port cannot be had (they need root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <string>
#include <strings.h>
#include <vector>

#include "gtest/gtest.h"
#include "system/chrony_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/syslog_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr auto start_up = 60s;

// A UDP port on loopback that nothing uses right now.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

const lpcp_message* find_request(const std::vector<lpcp_message>& messages, const std::string& command,
                                 const std::string& name) {
    for (const lpcp_message& m : messages)
        if (m.is_request(command) && m.header("Name") == name) return &m;
    return nullptr;
}

TEST(SntpAndSyslog, ThePhoneSetsItsClockFromChronyAndLogsToSyslogThroughTheDaemon) {
    const std::string chronyd = chronyd_path();
    if (chronyd.empty()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    const std::string unavailable = private_network::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // First: everything after it lives in the network and ends before it.
    private_network network("sntp");
    ASSERT_TRUE(network.entered()) << network.error();
    syslog_listener collector;
    if (!collector.open_port()) GTEST_SKIP() << "cannot bind UDP port 514 on " << collector.address;

    lid_process lid;
    lid.run_in_namespace(network.name());
    chrony_server chrony;
    ASSERT_TRUE(chrony.start(chronyd, lid.board(), free_udp_port(), "127.0.0.1"));

    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec '" << VANT710_PATH << "' \"$@\" --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    const std::string ntp_server = "127.0.0.1:" + std::to_string(chrony.port);
    recording_relay relay(application_port, settings_parm("syslog_server", collector.address, 9001) +
                                                settings_parm("ntp_server", ntp_server, 9002));
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    // The clock line is logged once chrony's answer has come back through the
    // NTP tunnel, and reaches the collector through the SYSLOG tunnel.
    const bool synchronised = collector.wait_for("NTP: Clock set from 127.0.0.1", start_up);
    EXPECT_TRUE(relay.injected()) << "lid never ended its settings load\n" << lid.read("stderr");
    ASSERT_TRUE(synchronised) << collector.received.size() << " datagrams\n" << tunnel_traffic(relay);

    const std::vector<lpcp_message> from_app = relay.from_application();
    const std::vector<lpcp_message> from_lid = relay.from_lid();

    // lid accepted both tunnels.
    for (const char* name : {"NTP", "SYSLOG"}) {
        const lpcp_message* setup = find_request(from_app, "TUNNEL UDP SETUP", name);
        ASSERT_TRUE(setup) << name;
        bool accepted = false;
        for (const lpcp_message& m : from_lid)
            accepted |= m.start_line == "LPCP/1.1 200 Ok" && m.header("CSeq") == setup->header("CSeq");
        EXPECT_TRUE(accepted) << name;
    }

    // The request went to chrony and its 48-byte answer came back.
    const lpcp_message* request = find_request(from_app, "TUNNEL UDP PDU", "NTP");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("Remote"), ntp_server);
    EXPECT_EQ(request->body.size(), 48u);
    const lpcp_message* answer = find_request(from_lid, "TUNNEL UDP PDU", "NTP");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Host"), ntp_server);
    ASSERT_GE(answer->body.size(), 48u);
    EXPECT_EQ(answer->body[0] & 0x07, 4) << "server mode";
    EXPECT_NE(answer->body.substr(40, 4), std::string(4, '\0')) << "a transmit time";
    // The request's random transmit timestamp comes back as the answer's
    // originate timestamp.
    EXPECT_NE(request->body.substr(40, 8), std::string(8, '\0'));
    EXPECT_EQ(answer->body.substr(24, 8), request->body.substr(40, 8));

    // chrony serves this machine's clock: the correction is a second or two
    // at most.
    const std::string& clock_line = collector.received.back();
    const size_t at = clock_line.find("correction ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(std::abs(std::atoi(clock_line.c_str() + at + 11)), 2) << clock_line;

    // Every datagram has the syslog form and the phone's hardware address.
    std::string mac;
    for (const lpcp_message& m : from_lid)
        if (m.is_request("SETTINGS PARM") && m.header("Name") == "mac") mac = m.body;
    ASSERT_FALSE(mac.empty());
    const std::regex form("<134>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [^ ]* [^ ]+ [\\s\\S]*");
    for (const std::string& d : collector.received) {
        EXPECT_LE(d.size(), 1024u);
        EXPECT_TRUE(std::regex_match(d, form)) << d;
        EXPECT_NE(d.find(" " + mac + " "), std::string::npos) << d;
    }
    const lpcp_message* line = find_request(from_app, "TUNNEL UDP PDU", "SYSLOG");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->header("Remote"), collector.address + ":514");

    lid.expect_running_clean();
}

}  // namespace
