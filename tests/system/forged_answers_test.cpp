// Answers forged by a host that does not see the phone's traffic. The real
// device daemon and phone application run in a namespace "phone" on one LAN
// with the servers' host (a bridge in its namespace "servers"; dnsmasq and
// chrony run there) and a third host, "forger". While the servers' host
// drops the phone's queries, the forger sends answers to every UDP port
// bound in the phone's namespace, both from its own address and with the
// servers' address and port, DNS ids taken in order from 0; then the
// servers' host answers. The phone must register where dnsmasq says and set
// its clock from chrony's answer only. A third case has dnsmasq forward a
// domain to a server on the forger's host, whose answers carry an address
// for the registrar's name besides the one asked for.
//
// Skipped without root, ip and nft, and when dnsmasq or chronyd is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/chrony_peer.h"
#include "system/dnsmasq_peer.h"
#include "system/lan_forger.h"
#include "system/routed_phone.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const server_address = "10.88.0.1";
const char* const phone_address = "10.88.0.2";
const char* const forger_address = "10.88.0.3";
// Where the forger's replies with the servers' source send the phone: a
// host of no one.
const char* const spoofed_target = "10.88.0.4";
const char* const registrar_name = "registrar.example.test";
constexpr auto start_up = 60s;
// DNS ids the forger tries, from 0: the ids a counter gives first.
constexpr int forged_ids = 64;

std::string u16(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// A name as a message carries it, without compression.
std::string name_bytes(const std::string& dotted) {
    const std::string q = dns_question(dotted, 1);
    return q.substr(0, q.size() - 4);
}

// The answer record of `name` for the address, as it follows a question.
std::string address_record(const std::string& owner_bytes, const std::string& address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    return owner_bytes + u16(1) + u16(1) + std::string("\0\0\x01\x2c", 4) + u16(4) +
           std::string(reinterpret_cast<const char*>(&a), 4);
}

// A DNS reply with this id to the A question of `name`, naming `address`.
std::string forged_address_reply(int id, const std::string& name, const std::string& address) {
    return u16(id) + u16(0x8180) + u16(1) + u16(1) + u16(0) + u16(0) + dns_question(name, 1) +
           address_record(u16(0xC00C), address);
}

// An SNTP server's reply whose transmit time is `unix_seconds`, to a request
// whose transmit time the forger cannot know: it sends the constant that
// requests once carried.
std::string forged_time_reply(long long unix_seconds) {
    std::string body(48, '\0');
    body[0] = 0x24;  // version 4, server
    body[1] = 1;
    body.replace(24, 8, std::string("\0\0\0\x80\x03\x4b\xc0\0", 8));
    const uint32_t seconds = static_cast<uint32_t>(unix_seconds + 2208988800LL);
    for (int i = 0; i < 4; i++) body[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));
    return body;
}

// A name server on the forger's host that answers every A question with the
// forger's address, and adds the same address for the registrar's name;
// with `alias`, the name asked is an alias of the registrar's name, whose
// address is the forger's.
class lying_name_server {
public:
    explicit lying_name_server(bool alias = false) : alias(alias) {}
    ~lying_name_server() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    bool open(network_namespace& ns) {
        namespace_guard inside(ns);
        if (!inside.entered()) return false;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, forger_address, &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        worker = std::thread([this] { run(); });
        return true;
    }

    std::atomic<int> answered{0};

private:
    void run() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 17) continue;
            const std::string query(buffer, static_cast<size_t>(n));
            const size_t name_end = query.find('\0', 12);
            if (name_end == std::string::npos || name_end + 5 > query.size()) continue;
            const std::string registrar = name_bytes(registrar_name);
            const std::string first = alias ? u16(0xC00C) + u16(5) + u16(1) + std::string("\0\0\x01\x2c", 4) +
                                                  u16(static_cast<int>(registrar.size())) + registrar
                                            : address_record(u16(0xC00C), forger_address);
            const std::string reply = query.substr(0, 2) + u16(0x8180) + u16(1) + u16(2) + u16(0) + u16(0) +
                                      query.substr(12, name_end + 5 - 12) + first +
                                      address_record(registrar, forger_address);
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            answered++;
        }
    }

    const bool alias;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

class ForgedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = network_namespace_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        dnsmasq = dnsmasq_path();
        if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq)";
        servers.emplace("servers");
        phone_lan.emplace("phone");
        forger.emplace("forger");
        ASSERT_TRUE(servers->ok() && phone_lan->ok() && forger->ok())
            << servers->error() << phone_lan->error() << forger->error();
        ASSERT_TRUE(make_lan_hub(*servers, std::string(server_address) + "/24")) << servers->error();
        ASSERT_TRUE(join_lan(*servers, "lan-phone", *phone_lan, std::string(phone_address) + "/24"))
            << servers->error() << phone_lan->error();
        ASSERT_TRUE(join_lan(*servers, "lan-forger", *forger, std::string(forger_address) + "/24"))
            << servers->error() << forger->error();
    }

    // dnsmasq on port 53 of the servers' host, for example.test, with the
    // registrar's address.
    void start_dnsmasq(const std::vector<std::string>& more) {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        std::vector<std::string> records = {std::string("--host-record=") + registrar_name + "," + server_address};
        records.insert(records.end(), more.begin(), more.end());
        ASSERT_TRUE(dns.start(dnsmasq, server_address, "example.test", records, lid.board() + "/dnsmasq.log"));
        ASSERT_TRUE(dns.serving()) << lid.read("dnsmasq.log");
    }

    // The servers' host drops what arrives for the UDP port, or (with 0)
    // nothing any more.
    void hold_port(int port) {
        const std::string rules =
            port == 0 ? std::string()
                      : "table inet hold {\n chain input { type filter hook input priority 0; policy accept;\n"
                        "  udp dport " +
                            std::to_string(port) + " drop\n }\n}\n";
        ASSERT_TRUE(servers->replace_ruleset(rules)) << servers->error();
    }

    void start_phone(const std::string& settings) {
        start_phone_in(*phone_lan, lid, syslog, relay, settings_parm("ip_adr", phone_address, 9003) + settings);
    }

    // The first message the phone wrote that `wanted` picks, waiting up to
    // `within` for one.
    std::optional<lpcp_message> wait_for_phone(const std::function<bool(const lpcp_message&)>& wanted,
                                               std::chrono::milliseconds within) {
        for (const auto deadline = clock_type::now() + within;; std::this_thread::sleep_for(50ms)) {
            for (const lpcp_message& m : relay->from_application())
                if (wanted(m)) return m;
            if (clock_type::now() >= deadline) return std::nullopt;
        }
    }

    static bool is_pdu_on(const lpcp_message& m, const std::string& tunnel_word) {
        const std::string name = m.header("Name");
        return m.is_request("TUNNEL UDP PDU") && name.substr(0, name.find(' ')) == tunnel_word;
    }

    // The first REGISTER the phone sent.
    std::optional<lpcp_message> wait_for_register(std::chrono::milliseconds within) {
        return wait_for_phone(
            [](const lpcp_message& m) { return is_pdu_on(m, "SIP") && m.body.compare(0, 9, "REGISTER ") == 0; },
            within);
    }

    // Sends what `payload` makes of each id (and of whether the datagram
    // carries the servers' address) to every UDP port bound to any address in
    // the phone's namespace, from the forger's own address and with the
    // servers' address, both from `source_port`. Returns the datagrams sent.
    int forge(int source_port, int ids, const std::function<std::string(int, bool)>& payload) {
        namespace_guard inside(*forger);
        if (!inside.entered()) return 0;
        int sent = 0;
        for (const int port : udp_ports_bound_to_any(lid.process())) {
            for (int id = 0; id < ids; id++) {
                sent += send_forged_udp(forger_address, source_port, phone_address, port, payload(id, false));
                sent += send_forged_udp(server_address, source_port, phone_address, port, payload(id, true));
            }
        }
        return sent;
    }

    // The datagrams the daemon handed the phone on the tunnel from `host`.
    int handed_on(const std::string& tunnel, const std::string& host) {
        int n = 0;
        for (const lpcp_message& m : relay->from_lid())
            n += m.is_request("TUNNEL UDP PDU") && m.header("Name") == tunnel && m.header("Host") == host;
        return n;
    }

    // Waits until the daemon has handed the phone no datagram from these
    // sources for half a second; the number handed over.
    int settle(const std::vector<std::string>& hosts) {
        int last = -1;
        for (int quiet = 0, round = 0; quiet < 5 && round < 200; round++) {
            std::this_thread::sleep_for(100ms);
            int n = 0;
            for (const lpcp_message& m : relay->from_lid())
                for (const std::string& h : hosts) n += m.is_request("TUNNEL UDP PDU") && m.header("Host") == h;
            quiet = n == last ? quiet + 1 : 0;
            last = n;
        }
        return last;
    }

    std::string story() {
        return "--- phone log\n" + phone_log_text(*relay) + "--- tunnels\n" + tunnel_traffic(*relay) +
               "--- dnsmasq\n" + lid.read("dnsmasq.log") + "--- lid stderr\n" + lid.read("stderr");
    }

    // A lying name server answers for the time server's name; the
    // registrar's name, given later, is looked up at dnsmasq and the
    // registration goes to the true address.
    void registrar_is_looked_up_at_the_server(bool alias);

    std::string dnsmasq;
    std::optional<network_namespace> servers;
    std::optional<network_namespace> phone_lan;
    std::optional<network_namespace> forger;
    lid_process lid;
    dnsmasq_server dns;
    syslog_listener syslog;
    std::unique_ptr<recording_relay> relay;
};

TEST_F(ForgedAnswers, DnsRepliesFromAnotherHostOrWithIdsInOrderAreIgnored) {
    start_dnsmasq({});
    if (HasFatalFailure()) return;
    hold_port(53);
    start_phone(settings_parm("ntp_server", "", 9004) + settings_parm("dns_server1", server_address, 9005) +
                settings_parm("user_name1", "alice", 9006) +
                settings_parm("user_host1", std::string(registrar_name) + ":5070", 9007));
    if (HasFatalFailure()) return;

    // The phone asks for the registrar's address, and hears nothing yet.
    const std::string question = dns_question(registrar_name, 1);
    const auto query = wait_for_phone(
        [&](const lpcp_message& m) { return is_pdu_on(m, "DNSR") && m.body.find(question) != std::string::npos; },
        start_up);
    ASSERT_TRUE(query) << story();
    const int id = (static_cast<unsigned char>(query->body[0]) << 8) | static_cast<unsigned char>(query->body[1]);
    // Each query leaves from a tunnel of its own, which lid opens just
    // before: the forger looks for ports once the query is out.
    ASSERT_TRUE(relay->lid_answered(*query, 10s)) << story();

    // The ids in order from 0 that the query does not carry: a reply with
    // the servers' source and the query's own id would rightly be taken,
    // and the test is about the others.
    ASSERT_GT(forge(53, forged_ids,
                    [id](int nth, bool spoofed) {
                        const int forged_id = nth < id ? nth : nth + 1;
                        return forged_address_reply(forged_id, registrar_name, spoofed ? spoofed_target : forger_address);
                    }),
              0);
    settle({std::string(forger_address) + ":53", std::string(server_address) + ":53"});
    // The forger found the port the query left from.
    ASSERT_GT(handed_on(query->header("Name"), std::string(forger_address) + ":53"), 0) << story();
    hold_port(0);

    const auto registration = wait_for_register(30s);
    ASSERT_TRUE(registration) << story();
    EXPECT_EQ(registration->header("Remote"), std::string(server_address) + ":5070") << story();
    expect_clean_run(lid);
}

TEST_F(ForgedAnswers, AnAddressOutsideTheQuestionIsNotUsed) { registrar_is_looked_up_at_the_server(false); }

// The liar's answer for the time server's name is an alias of the
// registrar's name, with an address for it: the address answers for the
// time server's name only.
TEST_F(ForgedAnswers, AnAddressAtTheEndOfAnAliasAnswersOnlyTheNameAsked) {
    registrar_is_looked_up_at_the_server(true);
}

void ForgedAnswers::registrar_is_looked_up_at_the_server(bool alias) {
    // dnsmasq forwards lies.test to the name server on the forger's host.
    lying_name_server liar(alias);
    ASSERT_TRUE(liar.open(*forger));
    start_dnsmasq({std::string("--server=/lies.test/") + forger_address});
    if (HasFatalFailure()) return;
    start_phone(settings_parm("dns_server1", server_address, 9004) + settings_parm("ntp_server", "time.lies.test", 9005));
    if (HasFatalFailure()) return;

    // The time server's name resolves through the liar; the request goes to
    // its address.
    const auto time_request = wait_for_phone([](const lpcp_message& m) { return is_pdu_on(m, "NTP"); }, start_up);
    ASSERT_TRUE(time_request) << story();
    EXPECT_EQ(time_request->header("Remote"), std::string(forger_address) + ":123");
    EXPECT_GT(liar.answered, 0);

    // Then the phone gets an account at the registrar: its name is looked
    // up anew at dnsmasq, not taken from the liar's answer.
    relay->send_to_application(settings_parm("user_name1", "alice", 9006) +
                               settings_parm("user_host1", std::string(registrar_name) + ":5070", 9007));
    const auto registration = wait_for_register(30s);
    ASSERT_TRUE(registration) << story();
    EXPECT_EQ(registration->header("Remote"), std::string(server_address) + ":5070") << story();
    EXPECT_NE(lid.read("dnsmasq.log").find(std::string("query[A] ") + registrar_name), std::string::npos) << story();
    expect_clean_run(lid);
}

TEST_F(ForgedAnswers, ForgedTimeRepliesLeaveTheClockAloneWhileTheServerSetsIt) {
    const std::string chronyd = chronyd_path();
    if (chronyd.empty()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    chrony_server chrony;
    ASSERT_TRUE(chrony.start(chronyd, lid.board(), 123, "10.88.0.0/24", servers->name()));
    hold_port(123);
    start_phone(settings_parm("ntp_server", server_address, 9004));
    if (HasFatalFailure()) return;

    const auto time_request = wait_for_phone([](const lpcp_message& m) { return is_pdu_on(m, "NTP"); }, start_up);
    ASSERT_TRUE(time_request) << story();
    ASSERT_TRUE(relay->lid_answered(*time_request, 10s)) << story();
    // Ten years ahead, three copies to each port from each source.
    const long long ahead = static_cast<long long>(time(nullptr)) + 10LL * 365 * 86400;
    ASSERT_GT(forge(123, 3, [&](int, bool) { return forged_time_reply(ahead); }), 0);
    settle({std::string(forger_address) + ":123", std::string(server_address) + ":123"});
    ASSERT_GT(handed_on("NTP", std::string(forger_address) + ":123"), 0) << story();
    hold_port(0);

    // chrony's answer to a later request of the cycle sets the clock: it
    // serves this machine's clock, so the correction is a second or two.
    const std::string set = wait_logged(*relay, "NTP: Clock set from", 30s);
    ASSERT_FALSE(set.empty()) << story();
    for (const std::string& line : phone_log_lines(*relay)) {
        const size_t at = line.find("NTP: Clock set from ");
        if (at == std::string::npos) continue;
        EXPECT_NE(line.find(std::string("from ") + server_address + ","), std::string::npos) << line;
        const size_t correction = line.find("correction ");
        ASSERT_NE(correction, std::string::npos) << line;
        EXPECT_LE(std::llabs(std::atoll(line.c_str() + correction + 11)), 2) << line;
    }
    const std::string ignored = "ntp_client: reply from " + std::string(forger_address) + ":123 not from the server asked";
    EXPECT_NE(wait_logged(*relay, ignored, 0ms), "") << story();
    expect_clean_run(lid);
}

}  // namespace
