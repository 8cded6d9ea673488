// The resolver's walks end to end, with the scripted DNS server: the
// questions one SIP message's routing costs when the server answers with
// aliases and a wide SRV set, and the syslog client following an alias that
// changes its target.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/scripted_dns_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string domain = "lying.test";

class DnsLyingServer : public ::testing::Test {
protected:
    void start(scripted_dns_server::script script, std::vector<std::string> settings) {
        if (!dns.start(own_address(86), std::move(script)))
            GTEST_SKIP() << "cannot bind " << dns.address << ":53 (it needs root)";
        settings.push_back("ip_adr:RW:127.0.0.1");
        settings.push_back("dns_server1:RW:" + dns.address);
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
        started = clock_type::now();
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
    }

    void until(std::chrono::seconds within) {
        const auto end = started + within;
        if (clock_type::now() < end) std::this_thread::sleep_until(end);
    }

    std::vector<std::string> remotes(const std::string& tunnel) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == tunnel) out.push_back(m.header("Remote"));
        return out;
    }

    int logged(const std::string& text) {
        int n = 0;
        for (const std::string& line : phone_log_lines(*relay)) n += line.find(text) != std::string::npos;
        return n;
    }

    std::string diagnostics() {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- stderr:\n" +
               lid.read("stderr");
    }

    lid_process lid;
    scripted_dns_server dns;
    std::unique_ptr<recording_relay> relay;
    clock_type::time_point started;
};

std::string srv_data(int priority, int weight, int port, const std::string& target) {
    std::string out;
    for (int v : {priority, weight, port}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out + wire_name(target);
}

// The registrar's domain has no NAPTR records; its SRV set of TTL 0 names
// forty targets, and every other name is answered with an alias of TTL 0 to
// a name never asked before. The routing of one REGISTER gives up after 32
// questions, whatever the aliases its names lead through.
TEST_F(DnsLyingServer, OneSipMessagesRoutingAsksAtMostItsBoundOfQuestions) {
    std::atomic<int> counter{0};
    const std::string registrar = "sip." + domain;
    ASSERT_NO_FATAL_FAILURE(start(
        [&counter, registrar](const std::string& q, int qtype) {
            if (q == registrar && qtype == 35) return std::vector<scripted_record>{};
            if (q == "_sip._udp." + registrar || q == "_sip._tcp." + registrar) {
                std::vector<scripted_record> set;
                for (int i = 1; i <= 40; i++)
                    set.push_back({q, 33, 0, srv_data(1, 1, 5060, "t" + std::to_string(i) + "." + domain)});
                return set;
            }
            return std::vector<scripted_record>{{q, 5, 0, wire_name("n" + std::to_string(++counter) + "." + domain)}};
        },
        {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(free_port()), "syslog_server:RW:" + own_address(88),
         "ntp_server:RW:" + own_address(88), "log_level:RW:5", "user_name1:RW:201", "user_host1:RW:" + registrar, "user_pass1:RW:pw201"}));
    if (IsSkipped()) return;
    until(25s);
    const int gave_up = logged("DNS questions asked, giving up") + logged("route expansions, giving up");
    EXPECT_GE(gave_up, 1) << diagnostics();
    // Per routing of a message: at most the 32 questions it may ask.
    EXPECT_LE(dns.questions(), 32 * gave_up) << diagnostics();
}

// The syslog server's name is an alias of TTL 1; after a while the alias
// leads to another host. The phone's lines follow the alias to the new host
// once the old answer has run out.
TEST_F(DnsLyingServer, TheSyslogClientFollowsAnAliasThatChangesItsTarget) {
    std::atomic<bool> moved{false};
    const std::string log_name = "log." + domain;
    ASSERT_NO_FATAL_FAILURE(start(
        [&moved, log_name](const std::string& q, int qtype) {
            if (qtype != 1) return std::vector<scripted_record>{};
            if (q == log_name)
                return std::vector<scripted_record>{{q, 5, 1, wire_name((moved ? "b." : "a.") + domain)}};
            if (q == "a." + domain && !moved) return std::vector<scripted_record>{{q, 1, 1, address_data("127.87.1.1")}};
            if (q == "b." + domain) return std::vector<scripted_record>{{q, 1, 1, address_data("127.87.2.2")}};
            return std::vector<scripted_record>{};
        },
        {"log_level:RW:8", "syslog_server:RW:" + log_name}));
    if (IsSkipped()) return;
    until(5s);
    std::vector<std::string> before = remotes("SYSLOG");
    ASSERT_FALSE(before.empty()) << diagnostics();
    EXPECT_EQ(before.back(), "127.87.1.1:514");
    const size_t seen = before.size();
    const int asked_before = dns.questions(log_name);
    moved = true;
    until(20s);
    const std::vector<std::string> after = remotes("SYSLOG");
    int to_new = 0;
    for (size_t i = seen; i < after.size(); i++) to_new += after[i] == "127.87.2.2:514";
    EXPECT_GT(dns.questions(log_name), asked_before) << "the alias is never asked for again";
    EXPECT_GT(to_new, 0) << diagnostics();
}

}  // namespace
