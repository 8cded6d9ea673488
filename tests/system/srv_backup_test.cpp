// A backup registrar behind many dead targets, end to end: the real device
// daemon and phone application register at kamailio, given only by its
// domain. dnsmasq serves the domain's SRV set of ten records: nine targets
// at priority 10 that have no address, and the registrar at priority 20.
// The set the phone keeps of an answer is bounded; it must still hold the
// registrar, so that the phone, once each dead target has failed, asks for
// the registrar's address and registers there. Everything runs in a network
// of its own (the phone takes port 5060). Skipped when kamailio or dnsmasq
// is missing, or dnsmasq cannot serve on port 53 (it needs root).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/dnsmasq_peer.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(SrvBackup, ARegistrarAPriorityBehindNineDeadTargetsIsStillReached) {
    if (kamailio_path().empty() || kamcmd_path().empty())
        GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
    const std::string dnsmasq_program = dnsmasq_path();
    if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    private_network network("srv");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());

    const std::string domain = "backup.test";
    const std::string registrar_address = "127.0.0.20";
    const int registrar_port = 5070;
    std::vector<std::string> records = {"--host-record=registrar." + domain + "," + registrar_address};
    for (int i = 1; i <= 9; i++)
        records.push_back("--srv-host=_sip._udp." + domain + ",dead" + std::to_string(i) + "." + domain + ",5060,10,0");
    records.push_back("--srv-host=_sip._udp." + domain + ",registrar." + domain + "," +
                      std::to_string(registrar_port) + ",20,0");
    dnsmasq_server dns;
    ASSERT_TRUE(dns.start(dnsmasq_program, "127.0.0.53", domain, records, lid.board() + "/dnsmasq.log"));
    if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << lid.read("dnsmasq.log");
    kamailio_registrar registrar;
    ASSERT_TRUE(registrar.start(lid.board(), registrar_address, registrar_port, {{"201", "pw201"}}))
        << registrar.log();

    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"ip_adr:RW:127.0.0.1", "syslog_server:RW:127.0.0.88", "log_level:RW:5",
                                "dns_server1:RW:" + dns.address, "user_name1:RW:201", "user_host1:RW:" + domain,
                                "user_pass1:RW:pw201"}),
              "");
    const auto diagnostics = [&] {
        return phone_log_text(*relay) + "--- dnsmasq:\n" + lid.read("dnsmasq.log") + "--- kamailio:\n" +
               registrar.log() + "--- stderr:\n" + lid.read("stderr");
    };

    bool registered = false;
    for (const auto deadline = clock_type::now() + 30s; !registered && clock_type::now() < deadline;
         std::this_thread::sleep_for(100ms))
        registered = registrar.bindings().find("AoR: 201") != std::string::npos;
    EXPECT_TRUE(registered) << diagnostics();
    EXPECT_GE(dns.logged("query[A] registrar." + domain + " "), 1) << diagnostics();
    lid.expect_running_clean();
    registrar.stop();
}

}  // namespace
