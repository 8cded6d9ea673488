// The STUN server's name after a failed lookup, end to end: the real device
// daemon and phone application, given a STUN server by name and a scripted
// DNS server of the test that is silent at first, look the name up for NAT
// detection. The phone's resolver gives the query up; once the DNS server
// answers, the phone looks the name up again and its binding requests reach
// stund at the address found, rather than some other host standing in for
// the server for good. The phone's clock is moved on by its test entry.
// Everything runs in a network of its own (the phone takes port 5060).
// Skipped when stund is missing or port 53 cannot be bound (it needs root).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/scripted_dns_server.h"
#include "system/stun_peers.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(StunLookupRetry, AServerNameTheDnsServerWasSilentAboutIsLookedUpAgainAndUsed) {
    if (stund_server::path().empty()) GTEST_SKIP() << "stund is not installed (Debian package stun-server)";
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    private_network network("stunretry");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());

    stund_server stun;
    ASSERT_TRUE(stun.start(lid.board() + "/stund.log", "127.0.0.2", "127.0.0.3", 3478));
    const std::string name = "stun.silent.test";
    scripted_dns_server dns;
    dns.silent = true;
    if (!dns.start("127.0.0.53", [name](const std::string& q, int qtype) {
            if (q == name && qtype == 1) return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.2")}};
            return std::vector<scripted_record>{};
        }))
        GTEST_SKIP() << "cannot bind " << dns.address << ":53 (it needs root)";

    // The identity's host is an address: without the configured server,
    // the phone would take it for its STUN server. The identity has no user
    // name, so the phone registers nowhere.
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"log_level:RW:5", "ip_adr:RW:127.0.0.1", "dns_server1:RW:" + dns.address,
                                "syslog_server:RW:127.0.0.88", "user_host1:RW:127.0.0.1",
                                "stun_server:RW:" + name + ":3478"}),
              "");
    int cseq = 1;
    const auto skip = [&](int ms) {
        relay->send_to_application(clock_skip(ms, cseq++));
        std::this_thread::sleep_for(200ms);
    };
    const auto binding_requests_to = [&](const std::string& remote) {
        int n = 0;
        for (const lpcp_message& m : tunnel_pdus(relay->from_application(), "SIP"))
            n += m.header("Remote") == remote && m.body.size() >= 2 && m.body[0] == 0 && m.body[1] == 1;
        return n;
    };
    const auto diagnostics = [&] {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay) + "--- stund:\n" + lid.read("stund.log") + "--- stderr:\n" + lid.read("stderr");
    };
    relay->send_to_application("SETTINGS PARM LPCP/1.1\r\nName: nat_detection\r\nPermission: RW\r\n"
                               "Content-Length: 10\r\nCSeq: 9001\r\n\r\nstunclient");

    // The phone asks while the server is silent, and its resolver gives the
    // query up after its ten transmissions (45.5 s of the phone's clock).
    for (int i = 0; i < 100 && dns.questions(name) == 0; i++) std::this_thread::sleep_for(100ms);
    ASSERT_GE(dns.questions(name), 1) << diagnostics();
    for (int i = 0; i < 40 && dns.questions(name) < 10; i++) skip(5000);
    ASSERT_EQ(dns.questions(name), 10) << diagnostics();
    for (int i = 0; i < 3; i++) skip(10000);
    const int asked_in_silence = dns.questions(name);
    EXPECT_EQ(binding_requests_to(stun.server()), 0) << diagnostics();

    // The server answers from now on. Within a quarter of an hour of the
    // phone's clock the name is asked for again, and NAT detection sends
    // its binding requests to the address found; stund answers them.
    dns.silent = false;
    for (int i = 0; i < 15 && dns.questions(name) == asked_in_silence; i++) skip(60000);
    EXPECT_GT(dns.questions(name), asked_in_silence) << diagnostics();
    for (int i = 0; i < 100 && binding_requests_to(stun.server()) == 0; i++) std::this_thread::sleep_for(100ms);
    EXPECT_GE(binding_requests_to(stun.server()), 1) << diagnostics();
    bool answered = false;
    for (int i = 0; i < 100 && !answered; i++) {
        for (const lpcp_message& a : tunnel_pdus(relay->from_lid(), "SIP"))
            answered |= a.header("Host") == stun.server() && a.body.size() >= 2 && a.body[0] == 1 && a.body[1] == 1;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answered) << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
