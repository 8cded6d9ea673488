// NAT detection through simulated NATs: the real device daemon on a simulated
// board runs the real phone application in a namespace "lan", behind a
// router namespace "nat" whose nftables rules make the NAT under test; the
// STUN server (stund on two addresses, or coturn in STUN-only mode) and a
// registrar that only records what reaches it stand in a namespace "wan".
// The recording relay between daemon and phone and the syslog collector
// that receives the phone's log lines are sockets the test made inside
// "lan", so the test process itself stays outside every namespace.
//
// What the phone decided shows in its log lines. What it published (the
// settings ip_adr2 and sip_port2, which are never stored in the daemon's
// flash) shows in the Via of a SIP request that the test makes the phone
// send to the registrar through its test entry: the sent-by of a request to
// a public address is the public address when one is published, else the
// local one.
//
// Skipped without root or without ip and nft, and when the STUN server
// program is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/routed_phone.h"
#include "system/stun_peers.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The addresses of the simulated networks.
const char* const phone_address = "10.64.0.2";
const char* const router_lan = "10.64.0.1";
const char* const nat_public = "203.0.113.1";
const char* const nat_second_public = "203.0.113.11";
const char* const server_primary = "203.0.113.2";
const char* const server_secondary = "203.0.113.3";
const int stun_port = 3478;
const int sip_port = 5060;
const int registrar_port = 5070;

const char* const detection_line = "Automatic NAT detection:";

// "address:port".
std::string endpoint(const std::string& address, int port) { return address + ":" + std::to_string(port); }

// The address the phone announces to the world: the sent-by of the Via of
// a request that it sends, through its test entry, to the recorder at
// host:port. Empty when the request does not arrive.
std::string announced_address(recording_relay& relay, udp_collector& recorder, const std::string& host,
                                          int port, int probe) {
    send_probe(relay, endpoint(host, port), probe);
    const std::string call_id = probe_call_id(probe);
    if (!recorder.wait_for("Call-ID: " + call_id, 1, 10s)) return std::string();
    return via_sent_by(recorder.with("Call-ID: " + call_id)[0].bytes);
}

// The NAT kinds, as nftables rulesets of the router.

// A one-to-one NAT: everything of the phone leaves from the public address,
// and everything sent to that address, from anyone, comes in.
std::string full_cone_nat() {
    return std::string("table ip nat {\n"
                       " chain prerouting { type nat hook prerouting priority dstnat; policy accept;\n"
                       "  iifname \"wan0\" ip daddr ") +
           nat_public + " dnat to " + phone_address +
           "\n }\n"
           " chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
           "  oifname \"wan0\" ip saddr " +
           phone_address + " snat to " + nat_public + "\n }\n}\n";
}

// Masquerading: only answers from the address and port a request went to
// come back.
std::string masquerading_nat() {
    return "table ip nat {\n"
           " chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
           "  oifname \"wan0\" masquerade\n }\n}\n";
}

// A one-to-one NAT without connection tracking: the address, and the SIP
// port and the port above it (the second SIP tunnel), are rewritten in every
// packet, so a new ruleset changes the public binding at once.
std::string stateless_nat(const std::string& public_address, int public_sip_port) {
    std::string incoming;
    std::string outgoing;
    for (int i = 0; i < 2; i++) {
        const std::string inside = std::to_string(sip_port + i);
        const std::string outside = std::to_string(public_sip_port + i);
        incoming += "  iifname \"wan0\" ip daddr " + public_address + " udp dport " + outside +
                    " notrack ip daddr set " + phone_address + " udp dport set " + inside + "\n";
        outgoing += "  oifname \"wan0\" ip saddr " + std::string(phone_address) + " udp sport " + inside +
                    " ip saddr set " + public_address + " udp sport set " + outside + "\n";
    }
    return "table ip stateless {\n"
           " chain prerouting { type filter hook prerouting priority raw; policy accept;\n" +
           incoming + " }\n chain postrouting { type filter hook postrouting priority srcnat; policy accept;\n" +
           outgoing + " }\n}\n";
}

// The phone in "lan", the router in "nat", the servers in "wan".
class StunThroughNat : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = network_namespace_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        lan.emplace("lan");
        nat.emplace("nat");
        wan.emplace("wan");
        // Without NAT the servers answer the phone's own address.
        connect_through_router(*lan, *nat, *wan, phone_address, router_lan, nat_public, server_primary,
                               "10.64.0.0/24");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wan->add_address("eth0", std::string(server_secondary) + "/24")) << wan->error();
        {
            namespace_guard inside(*wan);
            ASSERT_TRUE(inside.entered());
            ASSERT_TRUE(registrar.open(server_primary, registrar_port));
        }
    }

    void start_stund() {
        if (stund_server::path().empty()) GTEST_SKIP() << "stund is not installed (Debian package stun-server)";
        ASSERT_TRUE(stund.start(lid.board() + "/stund.log", server_primary, server_secondary, stun_port, wan->name()));
        server = stund.server();
    }

    void start_coturn() {
        if (coturn_server::path().empty()) GTEST_SKIP() << "turnserver is not installed (Debian package coturn)";
        ASSERT_TRUE(coturn.start(lid.board() + "/coturn.log", server_primary, stun_port, wan->name()));
        server = coturn.server();
    }

    // The daemon and the phone in "lan"; the phone gets its address, its
    // SIP port, the STUN server, one identity at the registrar and STUN
    // detection, with the extra settings before the detection starts.
    void start_phone(const std::string& extra_settings = std::string()) {
        start_phone_on(lid, syslog, relay, extra_settings);
    }
    // The same on a board, log listener and relay of the caller's.
    void start_phone_on(lid_process& board, syslog_listener& log, std::unique_ptr<recording_relay>& link,
                        const std::string& extra_settings = std::string()) {
        start_phone_in(
            *lan, board, log, link,
            settings_parm("ip_adr", phone_address, 9003) + settings_parm("use_nw_port", "on", 9004) +
                settings_parm("network_id_port", std::to_string(sip_port), 9005) +
                settings_parm("stun_server", server, 9006) + settings_parm("user_name1", "alice", 9007) +
                settings_parm("user_host1", std::string(server_primary) + ":" + std::to_string(registrar_port), 9008) +
                extra_settings + settings_parm("nat_detection", "stunclient", 9020));
    }

    // The classification's log line; empty when none comes in time.
    std::string detection() {
        if (!syslog.wait_for(detection_line, 40s)) return std::string();
        return syslog.line_with(detection_line);
    }

    // The address the phone announces to the registrar.
    std::string announced() {
        return announced_address(*relay, registrar, server_primary, registrar_port, ++probes);
    }

    // Whether the phone asked its SIP stack for re-registration after the
    // syslog line with `after`: a REREGISTER command in its log, or a
    // REGISTER at the registrar that names `contact`.
    bool reregistered(const std::string& after, const std::string& contact) {
        const auto asked = [&] {
            bool seen = false;
            for (const std::string& d : syslog.received) {
                seen |= d.find(after) != std::string::npos;
                if (seen && d.find("REREGISTER") != std::string::npos) return true;
            }
            return false;
        };
        for (int i = 0; i < 50 && !asked(); i++) {
            if (registrar.wait_for_all({"REGISTER ", "@" + contact}, 1, 0ms)) return true;
            syslog.wait_for("REREGISTER", 200ms);
        }
        return asked();
    }

    // The Binding Requests sent to the STUN server through the SIP tunnel
    // with the given CHANGE-REQUEST flags.
    int detection_requests(long flags) {
        int n = 0;
        for (const lpcp_message& r : tunnel_pdus(relay->from_application(), "SIP"))
            n += r.header("Remote") == server && u16_at(r.body, 0) == 0x0001 && change_request_flags(r.body) == flags;
        return n;
    }

    // The Binding Responses that came back through the SIP tunnel.
    std::vector<lpcp_message> answers() { return binding_responses(tunnel_pdus(relay->from_lid(), "SIP")); }

    // Everything that helps when a case fails.
    std::string story() {
        std::string at_registrar;
        for (const auto& d : registrar.with("")) at_registrar += d.bytes.substr(0, d.bytes.find("\r\n")) + "\n";
        return "--- log\n" + syslog.all() + "--- tunnels\n" + tunnel_traffic(*relay) + "--- registrar\n" +
               at_registrar + "--- router\n" + nat->ruleset() + "--- lid stderr\n" + lid.read("stderr");
    }

    void TearDown() override {
        if (relay) expect_clean_run(lid);
    }

    // Declared so that the programs end before their namespaces go.
    std::optional<network_namespace> lan;
    std::optional<network_namespace> nat;
    std::optional<network_namespace> wan;
    // Records what reaches it and never answers (the phone retransmits;
    // every new registration has a Call-ID of its own).
    udp_collector registrar;
    syslog_listener syslog;
    stund_server stund;
    coturn_server coturn;
    std::string server;
    int probes = 0;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
};

TEST_F(StunThroughNat, WithoutNatThePhoneKeepsItsGivenAddress) {
    start_stund();
    start_phone();
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story();
    EXPECT_NE(line.find("Automatic NAT detection: Using given IP address."), std::string::npos) << line;

    // The server saw the phone's own address and port.
    const std::vector<lpcp_message> seen = answers();
    ASSERT_FALSE(seen.empty()) << story();
    for (const lpcp_message& a : seen) EXPECT_EQ(mapped_address(a.body), endpoint(phone_address, sip_port));

    // Nothing published: the phone announces its local address, and it
    // keeps no binding alive.
    EXPECT_EQ(announced(), endpoint(phone_address, sip_port)) << story();
    EXPECT_TRUE(tunnel_pdus(relay->from_application(), "SIPM").empty()) << story();
}

// Two starts of boards with one MAC address: the first Binding Request of
// each, and the branch of its first REGISTER, are new, so that no one who
// saw the MAC (or an earlier start) can answer them without seeing them.
TEST_F(StunThroughNat, TwoStartsWithOneMacSendOtherTransactionIdsAndBranches) {
    start_stund();
    if (HasFatalFailure() || IsSkipped()) return;
    struct first_sent {
        std::string mac, transaction_id, branch;
    };
    const auto first_of = [this](recording_relay& link, size_t registers_before) {
        first_sent out;
        for (const lpcp_message& m : link.from_lid())
            if (m.is_request("SETTINGS INFO")) out.mac = m.header("MAC");
        if (!registrar.wait_for_all({"REGISTER "}, registers_before + 1, 20s)) return out;
        const std::string text = registrar.with("REGISTER ")[registers_before].bytes;
        const std::string via = sip_header_value(text, "Via");
        const size_t branch = via.find(";branch=");
        if (branch != std::string::npos) out.branch = via.substr(branch + 8, via.find(';', branch + 8) - branch - 8);
        for (const lpcp_message& r : tunnel_pdus(link.from_application(), "SIP"))
            if (out.transaction_id.empty() && r.header("Remote") == server && u16_at(r.body, 0) == 0x0001 &&
                r.body.size() >= 20)
                out.transaction_id = r.body.substr(4, 16);
        return out;
    };

    first_sent first;
    {
        // The first start ends, its log listener closed, before the second.
        lid_process first_board;
        syslog_listener first_log;
        std::unique_ptr<recording_relay> first_link;
        start_phone_on(first_board, first_log, first_link);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(first_log.wait_for(detection_line, 40s)) << first_log.all();
        first = first_of(*first_link, 0);
        expect_clean_run(first_board);
    }
    const size_t registers = registrar.with("REGISTER ").size();

    start_phone();
    ASSERT_FALSE(detection().empty()) << story();
    const first_sent second = first_of(*relay, registers);
    ASSERT_FALSE(first.mac.empty()) << story();
    EXPECT_EQ(first.mac, second.mac) << "the boards have one MAC address";
    ASSERT_EQ(first.transaction_id.size(), 16u) << story();
    ASSERT_EQ(second.transaction_id.size(), 16u) << story();
    EXPECT_NE(first.transaction_id, second.transaction_id) << "the same transaction id twice";
    ASSERT_FALSE(first.branch.empty()) << story();
    ASSERT_FALSE(second.branch.empty()) << story();
    EXPECT_NE(first.branch, second.branch) << "the same branch twice";
}

TEST_F(StunThroughNat, AOneToOneNatIsAFullConeItsAddressIsPublishedAndItsBindingsOutliveTheLifetime) {
    ASSERT_TRUE(nat->apply_ruleset(full_cone_nat())) << nat->error();
    start_stund();
    start_phone();
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(line, found,
                                  std::regex("Automatic NAT detection: Found full cone NAT \\(([0-9.]+:[0-9]+)\\)")))
        << line << "\n"
        << story();
    const std::string public_endpoint = found[1].str();
    EXPECT_EQ(public_endpoint.compare(0, std::string(nat_public).size() + 1, std::string(nat_public) + ":"), 0);

    // Both answers came in, the change-IP one from the server's other
    // address, and both show the NAT's public address and port.
    bool from_secondary = false;
    for (const lpcp_message& a : answers()) {
        EXPECT_EQ(mapped_address(a.body), public_endpoint);
        from_secondary |= a.header("Host") == endpoint(server_secondary, stun_port);
    }
    EXPECT_TRUE(from_secondary) << story();

    // Published: the phone announces the public address.
    EXPECT_EQ(announced(), public_endpoint) << story();
    EXPECT_TRUE(reregistered(detection_line, public_endpoint)) << story();

    // The lifetime measurement: the probe (26 s after the measurement
    // began) asks the server to answer to the second port's public binding,
    // which the one-to-one NAT lets in, so the lifetime grows from 15 s.
    ASSERT_TRUE(syslog.wait_for("STUN: increase binding time to 16 seconds", 45s)) << story();
    std::string second_port;
    for (const lpcp_message& a : binding_responses(tunnel_pdus(relay->from_lid(), "SIPM")))
        if (second_port.empty()) second_port = mapped_address(a.body);
    EXPECT_EQ(second_port, endpoint(nat_public, sip_port + 1)) << story();
}

TEST_F(StunThroughNat, MasqueradingHidesTheChangedAddressAnswerSoTheNatIsSymmetrical) {
    ASSERT_TRUE(nat->apply_ruleset(masquerading_nat())) << nat->error();
    start_stund();
    start_phone(settings_parm("use_mapped", "on", 9010));
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story();
    EXPECT_NE(line.find("Automatic NAT detection: Symmetrical NAT, using given IP address."), std::string::npos)
        << line << "\n"
        << story();

    // Only the plain request was answered, from the primary address.
    std::string mapped;
    for (const lpcp_message& a : answers()) {
        EXPECT_EQ(a.header("Host"), server) << story();
        mapped = mapped_address(a.body);
    }
    ASSERT_EQ(mapped.compare(0, std::string(nat_public).size() + 1, std::string(nat_public) + ":"), 0) << story();

    // The plain request went once; the change-IP request went on every one
    // of the eleven detection passes before the classification.
    EXPECT_EQ(detection_requests(0), 1) << story();
    EXPECT_EQ(detection_requests(4), 11) << story();

    // With use_mapped the mapped address is published all the same.
    EXPECT_EQ(announced(), mapped) << story();
}

TEST_F(StunThroughNat, AServerThatCannotBeReachedLeavesTheGivenAddress) {
    ASSERT_TRUE(nat->apply_ruleset(masquerading_nat() + "table ip filter {\n"
                                                        " chain forward { type filter hook forward priority 0;\n"
                                                        "  udp dport " +
                                   std::to_string(stun_port) + " drop\n }\n}\n"))
        << nat->error();
    start_stund();
    start_phone();
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story();
    EXPECT_NE(line.find("Automatic NAT detection: Using given IP address."), std::string::npos) << line;

    // Eleven passes, each with both requests, and no answer.
    EXPECT_EQ(detection_requests(0), 11) << story();
    EXPECT_EQ(detection_requests(4), 11) << story();
    EXPECT_TRUE(answers().empty()) << story();
    EXPECT_EQ(announced(), endpoint(phone_address, sip_port)) << story();
}

// A public binding that changes between two refreshes: the NAT's address,
// or its port for the SIP port.
struct binding_change {
    const char* name;
    const char* first_address;
    int first_port;
    const char* second_address;
    int second_port;
};

void PrintTo(const binding_change& change, std::ostream* out) { *out << change.name; }

class StunBindingChange : public StunThroughNat, public ::testing::WithParamInterface<binding_change> {};

TEST_P(StunBindingChange, TheRefreshSeesTheNewBindingWhichIsPublishedAndRegistered) {
    const binding_change& change = GetParam();
    ASSERT_TRUE(nat->add_address("wan0", std::string(nat_second_public) + "/24")) << nat->error();
    ASSERT_TRUE(nat->apply_ruleset(stateless_nat(change.first_address, change.first_port))) << nat->error();
    start_stund();
    start_phone();
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story();
    const std::string first = endpoint(change.first_address, change.first_port);
    ASSERT_NE(line.find("Found full cone NAT (" + first + ")"), std::string::npos) << line << "\n" << story();
    const auto classified = clock_type::now();
    EXPECT_EQ(announced(), first) << story();

    // The binding changes; the refresh after the binding lifetime (15 s)
    // finds the new one.
    ASSERT_TRUE(nat->replace_ruleset(stateless_nat(change.second_address, change.second_port))) << nat->error();
    const std::string second = endpoint(change.second_address, change.second_port);
    const std::string changed = "Identity has changed to " + second;
    ASSERT_TRUE(syslog.wait_for(changed, 40s)) << story();
    EXPECT_GE(clock_type::now() - classified, 10s) << "the refresh waits for the binding lifetime";
    const bool same_address = std::string(change.first_address) == change.second_address;
    EXPECT_EQ(!syslog.line_with("Port binding has changed!").empty(), same_address) << story();
    // The refresh answer that showed it came through the SIP tunnel.
    bool refreshed = false;
    for (const lpcp_message& a : answers()) refreshed |= mapped_address(a.body) == second;
    EXPECT_TRUE(refreshed) << story();

    // The new binding is published, and the phone asks for re-registration.
    EXPECT_EQ(announced(), second) << story();
    EXPECT_TRUE(reregistered(changed, second)) << story();
}

INSTANTIATE_TEST_SUITE_P(StunThroughNat, StunBindingChange,
                         ::testing::Values(binding_change{"NewAddress", nat_public, sip_port, nat_second_public,
                                                          sip_port},
                                           binding_change{"NewPort", nat_public, 7060, nat_public, 8060}),
                         [](const ::testing::TestParamInfo<binding_change>& info) { return info.param.name; });

// coturn in STUN-only mode answers the plain request with the mapped address
// and a CHANGED-ADDRESS that names itself, and refuses the change request
// with an error response (420: no support for changing the address). The
// classification counts a changed address announced but never answered from
// as a symmetrical NAT, even behind a one-to-one NAT, so the phone keeps its
// given address and publishes the mapped one only with use_mapped.
TEST_F(StunThroughNat, CoturnRefusesTheChangeRequestSoTheNatCountsAsSymmetrical) {
    ASSERT_TRUE(nat->apply_ruleset(full_cone_nat())) << nat->error();
    start_coturn();
    start_phone(settings_parm("use_mapped", "on", 9010));
    const std::string line = detection();
    ASSERT_FALSE(line.empty()) << story() << lid.read("coturn.log");
    EXPECT_NE(line.find("Automatic NAT detection: Symmetrical NAT, using given IP address."), std::string::npos)
        << line << "\n"
        << story();

    // The answer to the plain request shows the NAT's public address and a
    // CHANGED-ADDRESS; the change request got an error response, which is
    // not taken for an answer.
    const std::vector<lpcp_message> from_server = tunnel_pdus(relay->from_lid(), "SIP");
    std::string mapped;
    bool changed_address = false;
    bool refused = false;
    for (const lpcp_message& a : from_server) {
        if (u16_at(a.body, 0) == 0x0101) {
            mapped = mapped_address(a.body);
            changed_address |= !stun_address_attribute(a.body, 5).empty();
        }
        refused |= u16_at(a.body, 0) == 0x0111;
    }
    EXPECT_EQ(mapped.compare(0, std::string(nat_public).size() + 1, std::string(nat_public) + ":"), 0) << story();
    EXPECT_TRUE(changed_address) << story();
    EXPECT_TRUE(refused) << story();

    // use_mapped publishes the public address.
    EXPECT_EQ(announced(), mapped) << story();
}

// The same server on plain loopback, without namespaces: the phone's given
// address differs from what the server sees, and without use_mapped nothing
// is published.
TEST(StunWithCoturn, OnLoopbackTheGivenAddressStaysWithoutUseMapped) {
    if (coturn_server::path().empty()) GTEST_SKIP() << "turnserver is not installed (Debian package coturn)";
    lid_process lid;
    coturn_server coturn;
    // The phone does not send to 127.0.0.1, so the server is elsewhere on
    // loopback, at an address of this process's own.
    const unsigned n = static_cast<unsigned>(getpid());
    const std::string address = "127.52." + std::to_string((n / 254) % 256) + "." + std::to_string(n % 254 + 1);
    ASSERT_TRUE(coturn.start(lid.board() + "/coturn.log", address, stun_port));
    syslog_listener syslog;
    if (!syslog.open_port()) GTEST_SKIP() << "cannot bind UDP port 514 on " << syslog.address;

    const int application_port = free_port();
    const int local_sip_port = free_sip_port();
    ASSERT_GT(application_port, 0);
    ASSERT_GT(local_sip_port, 0);
    udp_collector recorder;
    ASSERT_TRUE(recorder.open(address, registrar_port));
    const std::string wrapper = lid.application_wrapper(application_port, true);
    ASSERT_FALSE(wrapper.empty());
    // The SIP port is in the flash: the phone opens its SIP tunnels on it
    // as its settings are loaded, before the changes below arrive.
    ASSERT_TRUE(test_support::write_settings_log(
        lid.board(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(local_sip_port)}));
    recording_relay relay(application_port,
                          settings_parm("syslog_server", syslog.address, 9001) +
                              settings_parm("ip_adr", "192.0.2.50", 9002) + settings_parm("use_nw_port", "on", 9003) +
                              settings_parm("network_id_port", std::to_string(local_sip_port), 9004) +
                              settings_parm("stun_server", coturn.server(), 9005) +
                              settings_parm("nat_detection", "stunclient", 9006));
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    ASSERT_TRUE(syslog.wait_for(detection_line, 40s))
        << syslog.all() << tunnel_traffic(relay) << lid.read("coturn.log") << lid.read("stderr");
    EXPECT_NE(syslog.line_with(detection_line).find("Symmetrical NAT, using given IP address."), std::string::npos)
        << syslog.all();
    const std::vector<lpcp_message> seen = binding_responses(tunnel_pdus(relay.from_lid(), "SIP"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(mapped_address(seen[0].body), "127.0.0.1:" + std::to_string(local_sip_port));
    // Symmetrical: no refresh and no lifetime measurement; nothing
    // published, so the phone announces its given address.
    EXPECT_TRUE(tunnel_pdus(relay.from_application(), "SIPM").empty()) << tunnel_traffic(relay);
    EXPECT_EQ(announced_address(relay, recorder, address, registrar_port, 1), endpoint("192.0.2.50", local_sip_port))
        << tunnel_traffic(relay);

    expect_clean_run(lid);
}

}  // namespace
