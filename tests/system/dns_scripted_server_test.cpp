// Name servers that answer in ways that keep a resolver asking, end to end:
// the real device daemon and phone application, given a scripted DNS
// server of the test on port 53 of a loopback address of their own, look up
// their time server and syslog server by name. A server that answers a name
// only with an alias of TTL 0, and the alias's target with forty addresses
// of TTL 0, costs two questions for the first search (one for each later
// search of the syslog client, which keeps the alias's end) and the client
// reaches an address; one that answers every question with a new alias of
// TTL 0 costs a bounded number of questions per name, after which the name
// does not resolve for a while. Beside them, with an honest server, the
// phone sets its clock from chrony and sends its log lines to a UDP
// listener, both found by name; and a name the phone's server failed
// resolves at once when the setting names another server that has it. The
// phone forwards every log line up to
// level 8 (the resolver's cache traces): a search that left a line behind
// once it had its answer would start the syslog client's next search.
// Skipped when port 53 cannot be bound (it needs root), and the honest case
// when chronyd is missing or port 514 cannot be bound.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/chrony_peer.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/scripted_dns_server.h"
#include "system/syslog_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string domain = "lying.test";

// The forty addresses a name leads to, each of TTL 0: loopback addresses
// where nothing listens.
std::vector<scripted_record> forty_addresses(const std::string& owner) {
    std::vector<scripted_record> out;
    for (int i = 1; i <= 40; i++) out.push_back({owner, 1, 0, address_data("127.87.0." + std::to_string(i))});
    return out;
}

bool is_one_of_forty(const std::string& remote, int port) {
    for (int i = 1; i <= 40; i++)
        if (remote == "127.87.0." + std::to_string(i) + ":" + std::to_string(port)) return true;
    return false;
}

// `name` answered only with an alias of TTL 0 to `target`, and `target`
// with forty addresses of TTL 0; other names have no records.
scripted_dns_server::script alias_before_forty(const std::string& name, const std::string& target) {
    return [name, target](const std::string& q, int) {
        if (q == name) return std::vector<scripted_record>{{q, 5, 0, wire_name(target)}};
        if (q == target) return forty_addresses(q);
        return std::vector<scripted_record>{};
    };
}

class ScriptedDnsServer : public ::testing::Test {
protected:
    // Starts the server with its script, and the phone with the time and
    // syslog servers given (empty for none).
    void start(scripted_dns_server::script script, const std::string& ntp_server, const std::string& syslog_server) {
        std::vector<std::string> records = {"log_level:RW:8"};
        if (!ntp_server.empty()) records.push_back("ntp_server:RW:" + ntp_server);
        if (!syslog_server.empty()) records.push_back("syslog_server:RW:" + syslog_server);
        start_with(std::move(script), std::move(records));
    }

    // Starts the server with its script, and the phone with these settings
    // besides its address, its DNS server and SIP on a free port of its own,
    // off the host's 5060.
    void start_with(scripted_dns_server::script script, std::vector<std::string> records) {
        if (!dns.start(own_address(86), std::move(script)))
            GTEST_SKIP() << "cannot bind " << dns.address << ":53 (it needs root)";
        records.push_back("ip_adr:RW:127.0.0.1");
        records.push_back("dns_server1:RW:" + dns.address);
        records.push_back("use_nw_port:RW:on");
        records.push_back("network_id_port:RW:" + std::to_string(free_sip_port()));
        ASSERT_EQ(start_with_relay(lid, relay, records), "");
        started = clock_type::now();
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
    }

    // Waits until `within` has passed since the settings load.
    void until(std::chrono::seconds within) {
        const auto end = started + within;
        if (clock_type::now() < end) std::this_thread::sleep_until(end);
    }

    // The remotes of the phone's datagrams on a tunnel (NTP, SYSLOG).
    std::vector<std::string> remotes(const std::string& tunnel) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == tunnel) out.push_back(m.header("Remote"));
        return out;
    }

    // Waits up to `within` for a datagram on the tunnel; its remote.
    std::string first_remote(const std::string& tunnel, std::chrono::seconds within) {
        for (const auto end = clock_type::now() + within; clock_type::now() < end; std::this_thread::sleep_for(50ms)) {
            const std::vector<std::string> r = remotes(tunnel);
            if (!r.empty()) return r.front();
        }
        return std::string();
    }

    // The phone's log lines that hold `text`.
    // The lines with the text, and those that a line of a bound stood for
    // ("(and 3 more like it since the last one)").
    int logged(const std::string& text) {
        int n = 0;
        for (const std::string& line : phone_log_lines(*relay)) {
            if (line.find(text) == std::string::npos) continue;
            n++;
            const size_t more = line.find("(and ");
            if (more != std::string::npos) n += std::atoi(line.c_str() + more + 5);
        }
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

// The time server's name leads through an alias of TTL 0 to forty
// addresses of TTL 0: one question for each, and the request goes to one of
// the addresses.
TEST_F(ScriptedDnsServer, AnAliasBeforeFortyAddressesTakesTheTimeClientTwoQuestions) {
    ASSERT_NO_FATAL_FAILURE(
        start(alias_before_forty("ntp." + domain, "pool." + domain), "ntp." + domain, own_address(88)));
    if (IsSkipped()) return;
    EXPECT_TRUE(is_one_of_forty(first_remote("NTP", 15s), 123)) << diagnostics();
    until(15s);
    EXPECT_EQ(dns.questions("ntp." + domain), 1) << diagnostics();
    EXPECT_EQ(dns.questions("pool." + domain), 1) << diagnostics();
    EXPECT_EQ(dns.questions(), 2) << diagnostics();
}

// The same for the syslog server: nothing of TTL 0 is kept, so each batch
// of lines that needs the address is one search from the configured name,
// a question for the alias and one for its end. The lines go out to one of
// the addresses.
TEST_F(ScriptedDnsServer, AnAliasBeforeFortyAddressesTakesTheSyslogClientAQuestionPerNameAndBatch) {
    ASSERT_NO_FATAL_FAILURE(
        start(alias_before_forty("log." + domain, "logs." + domain), own_address(88) + ":123", "log." + domain));
    if (IsSkipped()) return;
    EXPECT_TRUE(is_one_of_forty(first_remote("SYSLOG", 15s), 514)) << diagnostics();
    until(15s);
    const std::vector<std::string> lines = remotes("SYSLOG");
    for (const std::string& remote : lines) EXPECT_TRUE(is_one_of_forty(remote, 514)) << remote;
    // Nothing of TTL 0 is kept: each batch of lines is looked up from the
    // configured name, a question for the alias and one for its end. A
    // batch sends one line or more, and one search may be under way.
    const int searches = static_cast<int>(lines.size()) + 1;
    EXPECT_GE(dns.questions("log." + domain), 1) << diagnostics();
    EXPECT_LE(dns.questions("log." + domain), searches) << diagnostics();
    EXPECT_LE(dns.questions("logs." + domain), dns.questions("log." + domain)) << diagnostics();
    EXPECT_EQ(dns.questions(), dns.questions("log." + domain) + dns.questions("logs." + domain)) << diagnostics();
}

// A server that answers every question with an alias of TTL 0 to a name
// never asked before, for the time server and the syslog server at once:
// each name's search ends past the bound of aliases, and neither is asked
// again while its negative entry lasts.
TEST_F(ScriptedDnsServer, NewAliasesInEveryAnswerEndEachSearchWithinItsBound) {
    std::atomic<int> counter{0};
    ASSERT_NO_FATAL_FAILURE(start(
        [&counter](const std::string& q, int) {
            return std::vector<scripted_record>{{q, 5, 0, wire_name("n" + std::to_string(++counter) + "." + domain)}};
        },
        "ntp." + domain, "log." + domain));
    if (IsSkipped()) return;
    until(20s);
    EXPECT_EQ(dns.questions("ntp." + domain), 1) << diagnostics();
    EXPECT_EQ(dns.questions("log." + domain), 1) << diagnostics();
    // One question per name of a chain within the bound of 16 aliases.
    EXPECT_LE(dns.questions(), 2 * 17) << diagnostics();
    EXPECT_TRUE(remotes("NTP").empty());
}

// An honest server: the time server by an alias of TTL 300 to chrony's
// address, the syslog server by its address; the phone sets its clock and
// the line that says so reaches the listener, each name asked once.
TEST_F(ScriptedDnsServer, WithAnHonestServerTheClientsReachTheirServersByName) {
    const std::string chronyd = chronyd_path();
    if (chronyd.empty()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    syslog_listener collector;
    if (!collector.open_port()) GTEST_SKIP() << "cannot bind UDP port 514 on " << collector.address;
    chrony_server chrony;
    ASSERT_TRUE(chrony.start(chronyd, lid.board(), free_port(), "127.0.0.1"));
    const std::string collector_address = collector.address;
    ASSERT_NO_FATAL_FAILURE(start(
        [collector_address](const std::string& q, int) {
            if (q == "ntp." + domain) return std::vector<scripted_record>{{q, 5, 300, wire_name("clock." + domain)}};
            if (q == "clock." + domain) return std::vector<scripted_record>{{q, 1, 300, address_data("127.0.0.1")}};
            if (q == "log." + domain) return std::vector<scripted_record>{{q, 1, 300, address_data(collector_address)}};
            return std::vector<scripted_record>{};
        },
        "ntp." + domain + ":" + std::to_string(chrony.port), "log." + domain));
    if (IsSkipped()) return;
    EXPECT_TRUE(collector.wait_for("NTP: Clock set from 127.0.0.1", 60s)) << collector.all() << diagnostics();
    EXPECT_EQ(dns.questions("ntp." + domain), 1) << diagnostics();
    EXPECT_EQ(dns.questions("clock." + domain), 1) << diagnostics();
    EXPECT_EQ(dns.questions("log." + domain), 1) << diagnostics();
}

// The registrar's domain has no NAPTR records; its SRV set of TTL 0 names
// forty targets, and every other name is answered with an alias of TTL 0 to
// a name never asked before. The routing of one REGISTER gives up after 32
// questions, whatever the aliases its names lead through.
TEST_F(ScriptedDnsServer, OneSipMessagesRoutingAsksAtMostItsBoundOfQuestions) {
    std::atomic<int> counter{0};
    const std::string registrar = "sip." + domain;
    ASSERT_NO_FATAL_FAILURE(start_with(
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
        {"syslog_server:RW:" + own_address(88), "ntp_server:RW:" + own_address(88), "log_level:RW:5", "user_name1:RW:201",
         "user_host1:RW:" + registrar, "user_pass1:RW:pw201"}));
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
TEST_F(ScriptedDnsServer, TheSyslogClientFollowsAnAliasThatChangesItsTarget) {
    std::atomic<bool> moved{false};
    const std::string log_name = "log." + domain;
    ASSERT_NO_FATAL_FAILURE(start_with(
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

// The phone's DNS server has no records for the syslog server's name, so
// the name does not resolve, which the phone would hold for a minute. The
// setting then names another server, which has the name: the phone asks it
// at once, and its log lines go to the address found.
TEST_F(ScriptedDnsServer, ANameTheOldServerFailedResolvesAtOnceAtANewServer) {
    const std::string log_name = "log." + domain;
    scripted_dns_server honest;
    if (!honest.start(own_address(89), [log_name](const std::string& q, int qtype) {
            if (q == log_name && qtype == 1) return std::vector<scripted_record>{{q, 1, 300, address_data("127.87.3.3")}};
            return std::vector<scripted_record>{};
        }))
        GTEST_SKIP() << "cannot bind " << honest.address << ":53 (it needs root)";
    ASSERT_NO_FATAL_FAILURE(start_with([](const std::string&, int) { return std::vector<scripted_record>{}; },
                                       {"log_level:RW:8", "syslog_server:RW:" + log_name}));
    if (IsSkipped()) return;
    for (const auto end = clock_type::now() + 10s; dns.questions(log_name) == 0 && clock_type::now() < end;)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(dns.questions(log_name), 1) << diagnostics();
    // The old server's empty answer is in by then: the name does not resolve.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(remotes("SYSLOG").empty()) << diagnostics();

    relay->send_to_application(setting_parm("dns_server1", honest.address, 9800));
    EXPECT_EQ(first_remote("SYSLOG", 10s), "127.87.3.3:514") << "questions at the new server:\n"
                                                              << honest.asked() << diagnostics();
    EXPECT_GE(honest.questions(log_name), 1);
}

}  // namespace
