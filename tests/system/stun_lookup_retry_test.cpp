// The STUN server's lookup after a failure, end to end: the real device
// daemon and phone application, with a scripted DNS server of the test that
// is silent or fails at first, look for the STUN server for NAT detection.
// Once the DNS server answers, the phone looks again and its binding
// requests reach stund at the address found, rather than some other host
// standing in for the server for good. A name that moves while detection
// works is followed by the refresh of the binding. Without STUN in its NAT
// detection, the phone looks for no STUN server, however often a registrar
// says it is behind a NAT. The phone's clock is moved on by its test entry.
// Everything runs in a network of its own (the phone takes port 5060).
// Skipped when stund is missing or port 53 cannot be bound (it needs root).
#include <atomic>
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
#include "system/slow_registrar.h"
#include "system/stun_peers.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// A phone in a network of its own with stund at 127.0.0.2 and the scripted
// DNS server at 127.0.0.53, the identity registering nowhere (no user
// name), NAT detection by STUN.
class StunLookupRetry : public ::testing::Test {
protected:
    // False with the test skipped or failed when the peers cannot start.
    // NAT detection is set to `detection` once the phone runs (unless
    // empty).
    bool start(const std::string& network_name, scripted_dns_server::script script,
               std::vector<std::string> settings, const std::string& detection = "stunclient") {
        if (stund_server::path().empty()) {
            skip_reason = "stund is not installed (Debian package stun-server)";
            return false;
        }
        skip_reason = private_network::unavailable();
        if (!skip_reason.empty()) return false;
        network = std::make_unique<private_network>(network_name);
        EXPECT_TRUE(network->entered()) << network->error();
        if (!network->entered()) return false;
        lid.run_in_namespace(network->name());
        EXPECT_TRUE(stun.start(lid.board() + "/stund.log", "127.0.0.2", "127.0.0.3", 3478));
        if (!dns.start("127.0.0.53", script)) {
            skip_reason = "cannot bind " + dns.address + ":53 (it needs root)";
            return false;
        }
        for (const char* s : {"log_level:RW:5", "ip_adr:RW:127.0.0.1", "dns_server1:RW:127.0.0.53",
                              "syslog_server:RW:127.0.0.88"})
            settings.push_back(s);
        if (registrar) {
            // The identity registers at the registrar, at the address its
            // domain has in the script.
            EXPECT_TRUE(registrar->open(registrar_address, 0ms, 3600));
            settings.push_back("user_name1:RW:alice");
            settings.push_back("user_pass1:RW:secret");
            settings.push_back("user_host1:RW:nat.test:" + std::to_string(registrar->port));
        }
        EXPECT_EQ(start_with_relay(lid, relay, settings), "");
        if (!relay) return false;
        if (!detection.empty()) set_detection(detection);
        return true;
    }
    void set_detection(const std::string& value) { set_parameter("nat_detection", value); }
    void set_parameter(const std::string& name, const std::string& value) {
        relay->send_to_application(settings_parm(name, value, 9000 + cseq++));
    }
    void skip(int ms) {
        relay->send_to_application(clock_skip(ms, cseq++));
        std::this_thread::sleep_for(200ms);
    }
    // Binding Requests (type 0x0001) the phone sent to `remote` through the
    // SIP tunnel.
    int binding_requests_to(const std::string& remote) {
        int n = 0;
        for (const lpcp_message& m : tunnel_pdus(relay->from_application(), "SIP"))
            n += m.header("Remote") == remote && m.body.size() >= 2 && m.body[0] == 0 && m.body[1] == 1;
        return n;
    }
    bool answered_by_stund() { return answered_by(stun); }
    // Whether a Binding Response of `server` reached the phone (waiting up
    // to ten seconds for one).
    bool answered_by(const stund_server& server) {
        for (int i = 0; i < 100; i++) {
            for (const lpcp_message& a : tunnel_pdus(relay->from_lid(), "SIP"))
                if (a.header("Host") == server.server() && a.body.size() >= 2 && a.body[0] == 1 && a.body[1] == 1)
                    return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits (in real time) until `name` has been asked about at least once.
    void wait_for_question(const std::string& name) {
        for (int i = 0; i < 100 && dns.questions(name) == 0; i++) std::this_thread::sleep_for(100ms);
    }
    std::string diagnostics() {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay) + "--- stund:\n" + lid.read("stund.log") + "--- stderr:\n" + lid.read("stderr");
    }

    std::string skip_reason;
    std::unique_ptr<private_network> network;
    lid_process lid;
    stund_server stun;
    scripted_dns_server dns;
    std::unique_ptr<recording_relay> relay;
    // Made by a test before start: the identity registers at nat.test there.
    std::unique_ptr<slow_registrar> registrar;
    static constexpr const char* registrar_address = "127.0.0.4";
    int cseq = 1;
};

TEST_F(StunLookupRetry, AServerNameTheDnsServerWasSilentAboutIsLookedUpAgainAndUsed) {
    const std::string name = "stun.silent.test";
    dns.silent = true;
    // The identity's host is an address: without the configured server,
    // the phone would take it for its STUN server.
    const bool started = start(
        "stunretry",
        [name](const std::string& q, int qtype) {
            if (q == name && qtype == 1) return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.2")}};
            return std::vector<scripted_record>{};
        },
        {"user_host1:RW:127.0.0.1", "stun_server:RW:" + name + ":3478"});
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(started);

    // The phone asks while the server is silent, and its resolver gives the
    // query up after its ten transmissions (45.5 s of the phone's clock).
    wait_for_question(name);
    ASSERT_GE(dns.questions(name), 1) << diagnostics();
    const auto gave_up = [&] {
        return phone_log_text(*relay).find("stun.silent.test could not be resolved") != std::string::npos;
    };
    for (int i = 0; i < 40 && !gave_up(); i++) skip(5000);
    ASSERT_TRUE(gave_up()) << diagnostics();
    const int asked_in_silence = dns.questions(name);
    EXPECT_EQ(binding_requests_to(stun.server()), 0) << diagnostics();

    // The server answers from now on. Within a quarter of an hour of the
    // phone's clock the name is asked for again, and NAT detection sends
    // its binding requests to the address found; stund answers them.
    dns.silent = false;
    for (int i = 0; i < 16 && binding_requests_to(stun.server()) == 0; i++) skip(60000);
    EXPECT_GT(dns.questions(name), asked_in_silence) << diagnostics();
    EXPECT_GE(binding_requests_to(stun.server()), 1) << diagnostics();
    EXPECT_TRUE(answered_by_stund()) << diagnostics();
    lid.expect_running_clean();
}

// The configured name moves while detection works: the phone found its
// public address through stund at the name's first address (the local
// address it is given differs from the one stund sees, so it keeps the
// binding refreshed). Then the name leads to a second stund, and the first
// falls silent. Once the name's TTL (60 s) has passed, the refresh asks
// for the name again, and its binding requests reach the second server.
TEST_F(StunLookupRetry, TheRefreshFollowsAServerNameThatMovedWhileDetectionWorks) {
    const std::string name = "stun.moving.test";
    auto moved = std::make_shared<std::atomic<bool>>(false);
    stund_server second;
    const bool started = start(
        "stunmove",
        [name, moved](const std::string& q, int qtype) {
            if (q == name && qtype == 1)
                return std::vector<scripted_record>{{q, 1, 60, address_data(*moved ? "127.0.0.5" : "127.0.0.2")}};
            return std::vector<scripted_record>{};
        },
        {"stun_server:RW:" + name + ":3478"}, "");
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(started);
    ASSERT_TRUE(second.start(lid.board() + "/stund2.log", "127.0.0.5", "127.0.0.6", 3478));
    set_parameter("ip_adr", "192.0.2.50");
    set_detection("stunclient");

    ASSERT_FALSE(wait_logged(*relay, "Automatic NAT detection: Found full cone NAT", 30s).empty()) << diagnostics();
    ASSERT_TRUE(answered_by_stund()) << diagnostics();
    EXPECT_EQ(dns.questions(name), 1) << diagnostics();
    EXPECT_EQ(binding_requests_to(second.server()), 0) << diagnostics();

    *moved = true;
    stun.stop();
    // Three minutes of the phone's clock at most, in steps of five seconds.
    for (int i = 0; i < 36 && binding_requests_to(second.server()) == 0; i++) skip(5000);
    EXPECT_GE(dns.questions(name), 2) << diagnostics();
    EXPECT_GE(binding_requests_to(second.server()), 1) << diagnostics() << "--- second stund:\n"
                                                       << lid.read("stund2.log");
    EXPECT_TRUE(answered_by(second)) << diagnostics();
    lid.expect_running_clean();
}

// No server configured: the SRV set of the identity's domain names it. The
// DNS server fails (SERVFAIL) at first; once it answers, the phone looks
// again, passes over the set's first target, which has no address, and
// reaches stund at the second.
TEST_F(StunLookupRetry, TheDomainsServerIsLookedForAgainAfterAFailureAndPastADeadTarget) {
    const std::string srv = "_stun._udp.nat.test";
    dns.failure = 2;
    const bool started = start(
        "stunsrvretry",
        [srv](const std::string& q, int qtype) {
            if (q == srv && qtype == 33)
                return std::vector<scripted_record>{{q, 33, 300, srv_data(10, 0, 3478, "dead.nat.test")},
                                                    {q, 33, 300, srv_data(20, 0, 3478, "stun.nat.test")}};
            if (q == "stun.nat.test" && qtype == 1)
                return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.2")}};
            return std::vector<scripted_record>{};
        },
        {"user_host1:RW:nat.test"});
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(started);

    wait_for_question(srv);
    ASSERT_GE(dns.questions(srv), 1) << diagnostics();
    for (int i = 0; i < 6; i++) skip(10000);
    const int asked_failing = dns.questions(srv);
    EXPECT_EQ(binding_requests_to(stun.server()), 0) << diagnostics();

    dns.failure = 0;
    for (int i = 0; i < 15 && binding_requests_to(stun.server()) == 0; i++) skip(60000);
    EXPECT_GT(dns.questions(srv), asked_failing) << diagnostics();
    EXPECT_GE(dns.questions("dead.nat.test"), 1) << diagnostics();
    EXPECT_GE(binding_requests_to(stun.server()), 1) << diagnostics();
    EXPECT_TRUE(answered_by_stund()) << diagnostics();
    lid.expect_running_clean();
}

// NAT detection without STUN ("static"), and a registrar that says the
// phone's REGISTER came from another address: no STUN server is looked
// for, neither at the registration nor later, though the domain has no
// STUN server yet (a search would fail, and be retried). Once the domain
// has one and detection is set to STUN, it is looked for and reached.
TEST_F(StunLookupRetry, WithoutStunDetectionNoServerIsLookedFor) {
    const std::string srv = "_stun._udp.nat.test";
    registrar = std::make_unique<slow_registrar>();
    registrar->received = "192.0.2.77";
    auto offered = std::make_shared<std::atomic<bool>>(false);
    const bool started = start(
        "stunoff",
        [srv, offered](const std::string& q, int qtype) {
            if (q == srv && qtype == 33 && *offered)
                return std::vector<scripted_record>{{q, 33, 300, srv_data(10, 0, 3478, "stun.nat.test")}};
            if (q == "stun.nat.test" && qtype == 1)
                return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.2")}};
            if (q == "nat.test" && qtype == 1)
                return std::vector<scripted_record>{{q, 1, 300, address_data(registrar_address)}};
            return std::vector<scripted_record>{};
        },
        {"nat_detection:RW:static"}, "");
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(started);
    const auto diagnostics_with_registrar = [&] { return diagnostics() + "--- registrar:\n" + registrar->log(); };

    // Registered, with the registrar's word that the phone is behind a NAT.
    for (int i = 0; i < 100 && registrar->grants().empty(); i++) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(registrar->grants().empty()) << diagnostics_with_registrar();
    // Ten minutes of the phone's clock, over which a search that failed
    // would have been retried twice (after 120 and 240 s).
    for (int i = 0; i < 10; i++) skip(60000);
    EXPECT_EQ(dns.questions(srv), 0) << diagnostics_with_registrar();
    EXPECT_EQ(binding_requests_to(stun.server()), 0) << diagnostics_with_registrar();

    // With STUN the domain's server is looked for and reached.
    *offered = true;
    set_detection("stunclient");
    wait_for_question(srv);
    EXPECT_GE(dns.questions(srv), 1) << diagnostics_with_registrar();
    for (int i = 0; i < 3 && binding_requests_to(stun.server()) == 0; i++) skip(2000);
    EXPECT_GE(binding_requests_to(stun.server()), 1) << diagnostics_with_registrar();
    EXPECT_TRUE(answered_by_stund()) << diagnostics_with_registrar();
    lid.expect_running_clean();
}

}  // namespace
