// A registrar behind many records the phone cannot use, end to end: the
// real device daemon and phone application register at kamailio, given
// only by its domain, whose records dnsmasq serves. The set the phone keeps
// of an answer is bounded; it must still hold the record that leads to the
// registrar, so that the phone asks for the registrar's address and
// registers there:
// - an SRV set of ten records: nine targets at priority 10 that have no
//   address, and the registrar at priority 20;
// - a NAPTR set of nine WebSocket records (SIP+D2W, which the phone does
//   not follow) and the one UDP record (SIP+D2U) that leads to the SRV set
//   of the registrar, at a preference of its own.
// Everything runs in a network of its own (the phone takes port 5060).
// Skipped when kamailio or dnsmasq is missing, or dnsmasq cannot serve on
// port 53 (it needs root).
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

constexpr const char* registrar_address = "127.0.0.20";
constexpr int registrar_port = 5070;

class RegistrarBehindRecords : public ::testing::Test {
protected:
    // The phone registers as 201 at `domain`, whose records are `records`
    // (dnsmasq options) beside the registrar's address; true once kamailio
    // holds its binding. Sets skip_reason when the peers cannot run.
    bool registers(const std::string& network_name, const std::string& domain, std::vector<std::string> records) {
        if (kamailio_path().empty() || kamcmd_path().empty()) {
            skip_reason = "kamailio is not installed (Debian package kamailio)";
            return false;
        }
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) {
            skip_reason = "dnsmasq is not installed (Debian package dnsmasq-base)";
            return false;
        }
        skip_reason = private_network::unavailable();
        if (!skip_reason.empty()) return false;
        network = std::make_unique<private_network>(network_name);
        EXPECT_TRUE(network->entered()) << network->error();
        if (!network->entered()) return false;
        lid.run_in_namespace(network->name());

        records.push_back("--host-record=registrar." + domain + "," + registrar_address);
        EXPECT_TRUE(dns.start(dnsmasq_program, "127.0.0.53", domain, records, lid.board() + "/dnsmasq.log"));
        if (!dns.serving()) {
            skip_reason = "dnsmasq cannot serve on " + dns.address + ":53\n" + lid.read("dnsmasq.log");
            return false;
        }
        EXPECT_TRUE(registrar.start(lid.board(), registrar_address, registrar_port, {{"201", "pw201"}}))
            << registrar.log();
        EXPECT_EQ(start_with_relay(lid, relay,
                                   {"ip_adr:RW:127.0.0.1", "syslog_server:RW:127.0.0.88", "log_level:RW:5",
                                    "dns_server1:RW:" + dns.address, "user_name1:RW:201", "user_host1:RW:" + domain,
                                    "user_pass1:RW:pw201"}),
                  "");
        if (!relay) return false;
        bool registered = false;
        for (const auto deadline = clock_type::now() + 30s; !registered && clock_type::now() < deadline;
             std::this_thread::sleep_for(100ms))
            registered = registrar.bindings().find("AoR: 201") != std::string::npos;
        return registered;
    }

    void TearDown() override { registrar.stop(); }

    std::string diagnostics() {
        return (relay ? phone_log_text(*relay) : std::string()) + "--- dnsmasq:\n" + lid.read("dnsmasq.log") +
               "--- kamailio:\n" + registrar.log() + "--- stderr:\n" + lid.read("stderr");
    }

    std::string skip_reason;
    std::unique_ptr<private_network> network;
    lid_process lid;
    dnsmasq_server dns;
    kamailio_registrar registrar;
    std::unique_ptr<recording_relay> relay;
};

TEST_F(RegistrarBehindRecords, ARegistrarAPriorityBehindNineDeadTargetsIsStillReached) {
    const std::string domain = "backup.test";
    std::vector<std::string> records;
    for (int i = 1; i <= 9; i++)
        records.push_back("--srv-host=_sip._udp." + domain + ",dead" + std::to_string(i) + "." + domain + ",5060,10,0");
    records.push_back("--srv-host=_sip._udp." + domain + ",registrar." + domain + "," +
                      std::to_string(registrar_port) + ",20,0");
    const bool registered = registers("srv", domain, records);
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    EXPECT_TRUE(registered) << diagnostics();
    EXPECT_GE(dns.logged("query[A] registrar." + domain + " "), 1) << diagnostics();
    lid.expect_running_clean();
}

TEST_F(RegistrarBehindRecords, TheUdpNaptrRecordBehindNineWebSocketRecordsIsStillFollowed) {
    const std::string domain = "reg.test";
    std::vector<std::string> records;
    for (int i = 1; i <= 9; i++)
        records.push_back("--naptr-record=" + domain + ",10,10,s,SIP+D2W,,_ws" + std::to_string(i) + "._tcp." +
                          domain);
    records.push_back("--naptr-record=" + domain + ",10,20,s,SIP+D2U,,_sip._udp." + domain);
    records.push_back("--srv-host=_sip._udp." + domain + ",registrar." + domain + "," +
                      std::to_string(registrar_port) + ",0,0");
    const bool registered = registers("naptrws", domain, records);
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    EXPECT_TRUE(registered) << diagnostics();
    // The route went from the NAPTR record to its SRV set, and none of the
    // WebSocket records was followed.
    EXPECT_GE(dns.logged("query[NAPTR] " + domain + " "), 1) << diagnostics();
    EXPECT_GE(dns.logged("query[SRV] _sip._udp." + domain + " "), 1) << diagnostics();
    EXPECT_EQ(dns.logged("] _ws"), 0) << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
