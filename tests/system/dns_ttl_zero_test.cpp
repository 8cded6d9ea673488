// Answers of TTL 0 end to end: the real device daemon and phone application
// register at kamailio, given only by its domain, whose SRV records dnsmasq
// serves with a TTL of 0, either on an alias that leads to the SRV set or on
// the set itself. Such an answer is used for the lookup that asked and not
// kept: the phone registers, and the STUN server discovery of the same
// domain finds its server, each with a few questions that dnsmasq counts.
// Skipped when kamailio or dnsmasq is missing, or dnsmasq cannot serve on
// port 53 (it needs root).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/dnsmasq_peer.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string domain = "ttl.test";

// Where the records lead: the registrar's address and port, and the STUN
// server's address.
struct servers {
    std::string registrar;
    int registrar_port;
    std::string stun;
};

struct zone_case {
    const char* name;
    // The TTL of the SRV records and aliases dnsmasq serves.
    int local_ttl;
    std::function<std::vector<std::string>(const servers&)> records;
};

// The case by its name in test listings.
void PrintTo(const zone_case& c, std::ostream* out) { *out << c.name; }

std::string srv(const std::string& owner, const std::string& target, int port) {
    return "--srv-host=" + owner + "," + target + "," + std::to_string(port);
}

const zone_case cases[] = {
    // An alias of TTL 0 before each SRV set of TTL 300.
    {"AnAliasOfTtlZeroBeforeEachSrvSet", 300,
     [](const servers& s) {
         return std::vector<std::string>{
             "--host-record=registrar." + domain + "," + s.registrar + ",300",
             "--host-record=stun." + domain + "," + s.stun + ",300",
             srv("_sip._udp.real." + domain, "registrar." + domain, s.registrar_port),
             "--cname=_sip._udp." + domain + ",_sip._udp.real." + domain + ",0",
             srv("_stun._udp.real." + domain, "stun." + domain, 3478),
             "--cname=_stun._udp." + domain + ",_stun._udp.real." + domain + ",0"};
     }},
    // SRV sets of TTL 0; the STUN server's address has TTL 0 as well.
    {"SrvSetsOfTtlZero", 0,
     [](const servers& s) {
         return std::vector<std::string>{"--host-record=registrar." + domain + "," + s.registrar + ",300",
                                         "--host-record=stun." + domain + "," + s.stun + ",0",
                                         srv("_sip._udp." + domain, "registrar." + domain, s.registrar_port),
                                         srv("_stun._udp." + domain, "stun." + domain, 3478)};
     }},
};

class ZeroTtlAnswers : public ::testing::TestWithParam<zone_case> {
protected:
    void SetUp() override {
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        const int registrar_port = free_port();
        const int sip_port = free_sip_port();
        ASSERT_GT(registrar_port, 0);
        ASSERT_GT(sip_port, 0);
        dns.local_ttl = GetParam().local_ttl;
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(82), domain,
                              GetParam().records({registrar_address, registrar_port, stun_address}),
                              lid.board() + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << dns_log();
        ASSERT_TRUE(registrar.start(lid.board(), registrar_address, registrar_port, {{"201", "pw201"}}))
            << registrar.log();
        ASSERT_EQ(start_with_relay(lid, relay,
                                   {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                    "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(84), "log_level:RW:5",
                                    "dns_server1:RW:" + dns.address, "user_name1:RW:201",
                                    "user_host1:RW:" + domain, "user_pass1:RW:pw201"}),
                  "");
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    void store(const std::string& name, const std::string& value) {
        relay->send_to_application("SETTINGS PARM LPCP/1.1\r\nName: " + name +
                                   "\r\nPermission: RW\r\nContent-Length: " + std::to_string(value.size()) +
                                   "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + value);
    }

    bool registered(std::chrono::milliseconds within) {
        for (const auto deadline = clock_type::now() + within; clock_type::now() < deadline;
             std::this_thread::sleep_for(50ms))
            if (registrar.bindings().find("AoR: 201") != std::string::npos) return true;
        return false;
    }

    // The questions of a type for a name that reached dnsmasq.
    int questions(const std::string& type, const std::string& name) {
        return dns.logged("query[" + type + "] " + name + " ");
    }

    std::string dns_log() { return lid.read("dnsmasq.log"); }

    std::string diagnostics() {
        return phone_log_text(*relay) + "--- dnsmasq:\n" + dns_log() + "--- kamailio:\n" + registrar.log() +
               "--- stderr:\n" + lid.read("stderr");
    }

    lid_process lid;
    dnsmasq_server dns;
    kamailio_registrar registrar;
    std::unique_ptr<recording_relay> relay;
    const std::string registrar_address = own_address(83);
    const std::string stun_address = own_address(85);
    int cseq = 9700;
};

TEST_P(ZeroTtlAnswers, ThePhoneRegistersAndFindsItsStunServerWithFewQuestions) {
    // The registrar is found through the SRV set, asked for once.
    ASSERT_TRUE(registered(20s)) << diagnostics();
    EXPECT_LE(questions("SRV", "_sip._udp." + domain), 2) << diagnostics();

    // STUN detection looks for the server of the identity's domain.
    store("nat_detection", "stunclient");
    EXPECT_NE(wait_logged(*relay, "Found STUN server " + stun_address + ":3478", 20s), "") << diagnostics();
    // A few seconds more: the discovery does not ask again and again.
    std::this_thread::sleep_for(3s);
    const int stun_questions = questions("SRV", "_stun._udp." + domain);
    EXPECT_GE(stun_questions, 1) << diagnostics();
    EXPECT_LE(stun_questions, 4) << diagnostics();
    EXPECT_LE(questions("A", "stun." + domain), 4) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(DnsTtlZero, ZeroTtlAnswers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<zone_case>& info) { return std::string(info.param.name); });

}  // namespace
