// The time server's name after a failed lookup, end to end: the real
// device daemon and phone application, given a scripted DNS server of the
// test that is silent at first, look the time server up by name. The
// phone's resolver gives the query up; once the server answers, the SNTP
// client's next cycle looks the name up again and the request reaches
// chrony. The phone's clock is moved on by its test entry instead of
// waiting the five minutes of real time. The test runs in a network of its
// own, where the phone's SIP port (5060 on the wildcard address) meets no
// other test's. Skipped when chronyd is missing, or when the network or port
// 53 cannot be had (they need root).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/chrony_peer.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/scripted_dns_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(NtpLookupRetry, ATimeServerNameTheDnsServerWasSilentAboutIsLookedUpAgainAtTheNextCycle) {
    const std::string chronyd = chronyd_path();
    if (chronyd.empty()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    const std::string unavailable = private_network::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    // First: everything after it lives in the network and ends before it.
    private_network network("ntpretry");
    ASSERT_TRUE(network.entered()) << network.error();
    const std::string name = "ntp.silent.test";
    scripted_dns_server dns;
    dns.silent = true;
    if (!dns.start(own_address(86), [name](const std::string& q, int qtype) {
            if (q == name && qtype == 1) return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.1")}};
            return std::vector<scripted_record>{};
        }))
        GTEST_SKIP() << "cannot bind " << dns.address << ":53 (it needs root)";

    lid_process lid;
    lid.run_in_namespace(network.name());
    chrony_server chrony;
    ASSERT_TRUE(chrony.start(chronyd, lid.board(), free_port(), "127.0.0.1"));
    const std::string ntp_server = name + ":" + std::to_string(chrony.port);
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"log_level:RW:5", "ip_adr:RW:127.0.0.1", "dns_server1:RW:" + dns.address,
                                "syslog_server:RW:" + own_address(88), "ntp_server:RW:" + ntp_server}),
              "");
    int cseq = 1;
    const auto skip = [&](int ms) { relay->send_to_application(clock_skip(ms, cseq++)); };
    const auto requests = [&] {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "NTP") out.push_back(m.header("Remote"));
        return out;
    };
    const auto diagnostics = [&] {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay) + "--- stderr:\n" + lid.read("stderr");
    };

    // The phone asks while the server is silent, and its resolver gives the
    // query up after its ten transmissions (45.5 s of the phone's clock).
    for (int i = 0; i < 100 && dns.questions(name) == 0; i++) std::this_thread::sleep_for(100ms);
    ASSERT_GE(dns.questions(name), 1) << diagnostics();
    const std::string failed = "NTP: Host " + name + " could not be resolved";
    for (int i = 0; i < 20 && wait_logged(*relay, failed, 300ms).empty(); i++) skip(10000);
    ASSERT_FALSE(wait_logged(*relay, failed, 5s).empty()) << diagnostics();
    EXPECT_TRUE(requests().empty()) << diagnostics();
    const int asked_in_silence = dns.questions(name);

    // The server answers from now on; the client's next cycle comes five
    // minutes after the failure, looks the name up again and sends its
    // request to the address found.
    dns.silent = false;
    skip(300000);
    EXPECT_FALSE(wait_logged(*relay, "NTP: Clock set from 127.0.0.1", 20s).empty()) << diagnostics();
    EXPECT_GT(dns.questions(name), asked_in_silence) << diagnostics();
    const std::vector<std::string> sent = requests();
    ASSERT_FALSE(sent.empty()) << diagnostics();
    EXPECT_EQ(sent.front(), "127.0.0.1:" + std::to_string(chrony.port));
    lid.expect_running_clean();
}

}  // namespace
