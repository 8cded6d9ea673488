// The phone's address changes while it runs. The real daemon and phone run in
// a namespace "phone" whose eth0 is a port of a LAN; the LAN's other host
// ("servers") runs kamailio as registrar and proxy, sipp as the other party
// of calls and, for a phone on DHCP, dnsmasq. Identity 1 registers over UDP,
// identity 2 over TCP. The address changes as it does on a real LAN: set
// anew on the network page, posted as a browser posts the form, or given by
// the DHCP server, which refuses the lease's renewal and leases another
// address. Either way the daemon gives eth0 the new address, so whatever was
// connected from the old one is cut. The test reads kamailio's location
// table, the connections of the phone's namespace, and what callers meet.
// When the server is out of reach for a while after the lease is lost, the
// phone keeps looking for a lease, and the address changes once the server
// answers again.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/peer_program.h"
#include "system/arrival_counters.h"
#include "system/browser_pages.h"
#include "system/call_peers.h"
#include "system/curl_client.h"
#include "system/dnsmasq_peer.h"
#include "system/incoming_call_flows.h"
#include "system/kamailio_peer.h"
#include "system/lan_forger.h"
#include "system/path_logging_server.h"
#include "system/routed_phone.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string server_address = "10.79.0.1";
const std::string caller_address = "10.79.0.5";
const std::string old_address = "10.79.0.20";
const std::string new_address = "10.79.0.21";
const std::string phone_mac = "02:5a:c3:00:00:21";
constexpr int registrar_port = 5060;
constexpr int web_port = 8080;
constexpr int far_end_port = 5090;

// How the new address reaches the phone.
enum class way { network_page, dhcp_lease };
std::string name_of(way how) { return how == way::network_page ? "NetworkPage" : "DhcpLease"; }
void PrintTo(way how, std::ostream* out) { *out << name_of(how); }

class AddressChange : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = network_namespace_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        dnsmasq = dnsmasq_path();
        if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        servers.emplace("servers");
        phone_lan.emplace("phone");
        ASSERT_TRUE(servers->ok() && phone_lan->ok()) << servers->error() << phone_lan->error();
        ASSERT_TRUE(make_lan_hub(*servers, server_address + "/24")) << servers->error();
        ASSERT_TRUE(servers->add_address("br0", caller_address + "/24")) << servers->error();
        ASSERT_TRUE(join_lan(*servers, "lan-phone", *phone_lan, "")) << servers->error() << phone_lan->error();
        ASSERT_TRUE(phone_lan->ip({"link", "set", "eth0", "address", phone_mac})) << phone_lan->error();
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        // Calls to the bound users are relayed to their bindings; the
        // phone's own calls go through it, record-routed.
        registrar.relay_calls = true;
        registrar.proxy = true;
        ASSERT_TRUE(registrar.start(lid.board(), server_address, registrar_port, {{"201", "pw201"}, {"202", "pw202"}}))
            << registrar.log();
    }

    // Starts the phone at the old address, set by hand (on the network
    // page) or leased by DHCP for two minutes, with the records of `extra`
    // in its flash after those, and waits until both lines are bound at
    // `bound_at` (when it is not empty).
    void start_phone(way how, const std::vector<std::string>& extra = {},
                     const std::string& bound_at = old_address) {
        const std::string registrar_host = server_address + ":" + std::to_string(registrar_port);
        // The phone's settings are in the daemon's flash, as on a phone
        // configured before.
        std::vector<std::string> flash = {
            "netmask:RW:255.255.255.0", "gateway:RW:" + server_address, "language:RW:English",
            "tone_scheme:RW:USA", "timezone:RW:UTC", "http_port:RW:" + std::to_string(web_port),
            "user_name1:RW:201", "user_host1:RW:" + registrar_host, "user_pass1:RW:pw201",
            "user_name2:RW:202", "user_host2:RW:" + registrar_host, "user_pass2:RW:pw202",
            "user_transport2:RW:tcp",
            // Identity 2's calls go through the proxy over TCP too.
            "user_outbound2:RW:sip:" + registrar_host + ";transport=tcp"};
        if (how == way::dhcp_lease) {
            flash.push_back("dhcp:RW:on");
            lease(old_address);
            if (HasFatalFailure()) return;
        } else {
            flash.push_back("ip_adr:RW:" + old_address);
        }
        flash.insert(flash.end(), extra.begin(), extra.end());
        start_phone_in(*phone_lan, lid, syslog, relay, std::string(), flash, html_dir());
        if (HasFatalFailure()) return;
        if (!bound_at.empty()) {
            ASSERT_TRUE(both_lines_bound_at(bound_at, 30s)) << story();
        }
    }
    static std::string html_dir() { return " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"; }

    // dnsmasq on the LAN leases `address` to the phone for two minutes,
    // with a lease file of its own: a server that restarted with another
    // address for the phone knows no earlier lease.
    void lease(const std::string& address) {
        dhcp.stop();
        unlink((lid.board() + "/dnsmasq.leases").c_str());
        ASSERT_TRUE(dhcp.start(*servers, dnsmasq, "br0", "10.79.0.50,10.79.0.60,255.255.255.0,2m",
                               {"--dhcp-host=" + phone_mac + "," + address, "--dhcp-option=option:router," + server_address},
                               lid.board()));
    }

    // The new address reaches the phone.
    void change_address(way how) {
        if (how == way::network_page) {
            post_new_address();
            return;
        }
        // The server now has another address for the phone: it refuses the
        // renewal due at half the lease, and the phone looks for a lease
        // again. lid cuts the connections from the old address and reports
        // them before it tells the application the lease's new address; the
        // application must not lean on that order, it closes what it opened
        // from the old address itself. So the application hears of the cut
        // only after the new address: a connection it kept would take the
        // new REGISTERs into a tunnel that is gone, and the TCP line would
        // stay bound at the old address.
        relay->hold_back([](const lpcp_message& m) { return m.is_request("TUNNEL TCP CLOSE"); },
                         [](const lpcp_message& m) {
                             return m.is_request("SETTINGS PARM") && m.header("Name") == "ip_adr";
                         });
        lease(new_address);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(300ms);  // dnsmasq opens its socket
        ASSERT_TRUE(lid.skip_clock(60 * 1000));
    }

    // Sets the phone's address on its network page, from the LAN, as a
    // browser posts the form. Its answer cannot come: the page was asked at
    // the address that goes.
    void post_new_address() {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        const std::string origin = "http://" + old_address + ":" + std::to_string(web_port);
        curl(origin + "/network.htm",
             {"-H", "Origin: " + origin, "--data", "ip_adr=" + new_address + "&netmask=255.255.255.0&SETTINGS=Save"},
             3000);
    }

    void TearDown() override {
        if (relay) expect_clean_run(lid);
        registrar.stop();
    }

    // Whether each line's only binding at kamailio is on `address`: identity
    // 1's Contact names its user and the SIP port, identity 2's (over TCP)
    // the port of its connection.
    bool lines_bound_at(const std::string& address) const {
        const std::vector<std::string> udp = registrar.contacts_of("201");
        const std::vector<std::string> tcp = registrar.contacts_of("202");
        const std::string udp_contact = "sip:201@" + address + ":5060;";
        const std::string tcp_contact = "sip:" + address + ":";
        return udp.size() == 1 && udp[0].compare(0, udp_contact.size(), udp_contact) == 0 && tcp.size() == 1 &&
               tcp[0].compare(0, tcp_contact.size(), tcp_contact) == 0 &&
               tcp[0].find(";transport=tcp") != std::string::npos;
    }
    bool both_lines_bound_at(const std::string& address, std::chrono::milliseconds within) const {
        for (const auto deadline = clock_type::now() + within; !lines_bound_at(address);
             std::this_thread::sleep_for(50ms))
            if (clock_type::now() > deadline) return false;
        return true;
    }

    // The names of the SIP TCP tunnels the phone asked the daemon to open to
    // the registrar, oldest first.
    std::vector<std::string> tunnels_to_registrar() {
        std::vector<std::string> names;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL TCP RSETUP") &&
                m.header("Remote") == server_address + ":" + std::to_string(registrar_port))
                names.push_back(m.header("Name"));
        return names;
    }

    // Whether the phone's namespace holds no TCP connection from the old
    // address any more (listeners aside), within the time.
    bool no_connection_from_old_address(std::chrono::milliseconds within) {
        for (const auto deadline = clock_type::now() + within;; std::this_thread::sleep_for(50ms)) {
            if (tcp_states_from(lid.process(), old_address).empty()) return true;
            if (clock_type::now() > deadline) return false;
        }
    }

    // A caller at the LAN's other host rings the user through kamailio,
    // waits a second after the phone's ringing answer and cancels; the exit
    // status of sipp (0: the call rang at the phone).
    int ring(const std::string& user) {
        sipp_text::dialog d;
        d.user = user;
        const std::string steps = sipp_text::send(sipp_text::invite(d, "", sipp_text::sdp()), true) +
                                  sipp_text::recv_response(100, true) + sipp_text::recv_response(180) +
                                  sipp_text::pause(1000) + sipp_text::send(sipp_text::cancel(d)) +
                                  sipp_text::recv_response(200) + sipp_text::recv_response(487) +
                                  sipp_text::send(sipp_text::failure_ack(d));
        namespace_guard inside(*servers);
        if (!inside.entered()) return -1;
        return run_sipp_client(lid.board(), "ring" + user, sipp_text::scenario(steps),
                               server_address + ":" + std::to_string(registrar_port), caller_address, "u1");
    }

    void send_lpcp(const std::string& text) { relay->send_to_application(text); }

    // Posts the network page at `at` from the LAN, as a browser posts the
    // form; its answer cannot come when the address changes.
    curl_reply post_network_page(const std::string& at, const std::string& form) {
        namespace_guard inside(*servers);
        if (!inside.entered()) return curl_reply();
        const std::string origin = "http://" + at + ":" + std::to_string(web_port);
        return curl(origin + "/network.htm", {"-H", "Origin: " + origin, "--data", form}, 3000);
    }
    curl_reply network_page(const std::string& at) {
        namespace_guard inside(*servers);
        if (!inside.entered()) return curl_reply();
        return curl("http://" + at + ":" + std::to_string(web_port) + "/network.htm");
    }
    // Fetches the network page at `at` and saves it as a browser does, every
    // field as the page shows it but for `changes`.
    curl_reply save_network_page(const std::string& at, const std::map<std::string, std::string>& changes) {
        const curl_reply page = network_page(at);
        EXPECT_TRUE(page.has("name=\"dhcp\"")) << page.output;
        return post_network_page(at, form_as_sent(page.body(), changes, "SETTINGS=Save"));
    }
    std::vector<std::string> eth0_addresses() {
        std::string out;
        phone_lan->run({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}, &out);
        std::vector<std::string> addresses;
        for (size_t at = 0; (at = out.find(" inet ", at)) != std::string::npos; at++)
            addresses.push_back(out.substr(at + 6, out.find('/', at) - at - 6));
        return addresses;
    }
    // Moves the daemon's clock on by `ms`, one retransmission time (4 s) at
    // a time, each step given the time for what it sends to be answered;
    // `step` runs after each.
    void pass(long long ms, const std::function<void()>& step = [] {}) {
        for (long long passed = 0; passed < ms; passed += 4000) {
            ASSERT_TRUE(lid.skip_clock(4000));
            std::this_thread::sleep_for(50ms);
            step();
        }
    }

    std::string story() {
        std::string removals;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL TCP PDU") && m.body.find("Expires: 0\r\n") != std::string::npos)
                removals += m.body;
        return "--- removals over TCP\n" + removals + "--- bindings\n" + registrar.bindings() +
               "\n--- phone log\n" + phone_log_text(*relay) + "--- tunnels\n" + tunnel_traffic(*relay) +
               "--- kamailio\n" + registrar.log() + "--- dnsmasq\n" + dhcp.log() + "--- lid stderr\n" +
               lid.read("stderr") + lid.read("net.log") + lid.sanitizer_reports();
    }

    std::string dnsmasq;
    // Declared so that the programs end before their namespaces go.
    std::optional<network_namespace> servers;
    std::optional<network_namespace> phone_lan;
    kamailio_registrar registrar;
    dhcp_server dhcp;
    syslog_listener syslog;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int cseq = 9100;
};

class AddressChangeWays : public AddressChange, public ::testing::WithParamInterface<way> {};

// Both lines register from the new address at once, each removing its
// binding of the old one; the TCP line over a new connection, the one from
// the old address closed. Calls through kamailio reach both lines again.
TEST_P(AddressChangeWays, BothLinesRegisterFromTheNewAddressAtOnce) {
    start_phone(GetParam());
    if (HasFatalFailure()) return;
    ASSERT_EQ(tunnels_to_registrar().size(), 1u) << story();
    change_address(GetParam());
    if (HasFatalFailure()) return;
    EXPECT_TRUE(both_lines_bound_at(new_address, 10s)) << story();
    if (GetParam() == way::dhcp_lease) {
        EXPECT_FALSE(dhcp.log_lines_with("DHCPNAK").empty()) << "the renewal was refused\n" << story();
    }
    EXPECT_EQ(tunnels_to_registrar().size(), 2u) << "one new connection\n" << story();
    EXPECT_TRUE(no_connection_from_old_address(5s)) << story();
    for (const std::string user : {"201", "202"})
        EXPECT_EQ(ring(user), 0) << user << "\n" << lid.read("sipp_ring" + user + ".log") << story();
}

INSTANTIATE_TEST_SUITE_P(Ways, AddressChangeWays, ::testing::Values(way::network_page, way::dhcp_lease),
                         [](const ::testing::TestParamInfo<way>& info) { return name_of(info.param); });

// A call identity 2 placed through the proxy over TCP lives through the
// change: the phone ends nothing, and when the user hangs up afterwards the
// BYE, routed by the proxy's recorded address, reaches the far end over a
// connection from the new address.
TEST_F(AddressChange, ACallOverTcpLivesThroughTheChangeAndItsHangUpReachesTheFarEnd) {
    start_phone(way::network_page);
    if (HasFatalFailure()) return;
    sipp_uas far_end;
    {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(far_end.start(lid.board(), "far", uas_scenario(
            "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
            uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) + "  <recv request=\"ACK\"/>\n"
            "  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
            caller_address, far_end_port, 1, {"-timeout", "60s"}));
    }
    send_lpcp(settings_parm("outgoing_identity", "2", cseq++));
    send_lpcp(test_command("DIAL", {"c1", "sip:service@" + caller_address + ":" + std::to_string(far_end_port)},
                           cseq++));
    ASSERT_NE(wait_logged(*relay, "going to confirmed", 20s), "") << story() << far_end.messages();

    post_new_address();
    EXPECT_TRUE(both_lines_bound_at(new_address, 10s)) << story();
    for (const std::string& e : call_event_words(phone_log_text(*relay), "c1"))
        EXPECT_TRUE(e != "CLOSED" && e != "FINISHED" && e != "UNREACH") << e << "\n" << story();
    EXPECT_FALSE(far_end.logged("BYE sip:", 0ms)) << far_end.messages();

    send_lpcp(test_command("CLOSE", {"c1"}, cseq++));
    EXPECT_EQ(far_end.wait(40s), 0) << "the far end had the BYE\n" << far_end.messages() << story();
}

// How the phone's lease ends while the server is out of reach for a while.
enum class loss { refused, ran_out };
std::string name_of(loss how) { return how == loss::refused ? "Refused" : "RanOut"; }
void PrintTo(loss how, std::ostream* out) { *out << name_of(how); }

class AddressChangeAfterAnOutage : public AddressChange, public ::testing::WithParamInterface<loss> {
protected:
    // Moves the daemon's clock on by one retransmission time (4 s) and waits
    // briefly for what the phone sends on it to reach the server's host;
    // the wait is short where nothing is to come, for the daemon's clock
    // also runs with the test's.
    void tick(bool sending = true) {
        const long long before = counters.packets("renewals") + counters.packets("discovers");
        ASSERT_TRUE(lid.skip_clock(4000));
        for (int i = 0; i < (sending ? 30 : 2) &&
                        counters.packets("renewals") + counters.packets("discovers") == before;
             i++)
            std::this_thread::sleep_for(50ms);
    }
    bool eth0_has(const std::string& address) {
        std::string out;
        phone_lan->run({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}, &out);
        return out.find(" " + address + "/") != std::string::npos;
    }

    arrival_counters counters;
};

// The server has another address for the phone and is out of reach for a
// while: its host drops the broadcasts to port 67 after refusing the
// renewal, or every request to port 67, so that the renewals go unanswered
// until the lease runs out. The phone's search for a lease goes unanswered;
// a minute after it it looks again, not before, and once the server answers
// the phone takes its new lease and both lines register from the new
// address.
TEST_P(AddressChangeAfterAnOutage, ThePhoneLooksAgainAndTakesTheNewLeaseOnceTheServerAnswers) {
    start_phone(way::dhcp_lease);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(counters.open(servers->name(), {{"renewals", "ip daddr " + server_address + " udp dport 67"},
                                                {"discovers", "ip daddr 255.255.255.255 udp dport 67"}}))
        << counters.error();
    lease(new_address);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(300ms);  // dnsmasq opens its socket
    const std::string lost = GetParam() == loss::refused ? "ip daddr 255.255.255.255 " : "";
    // After the counters' table, so that they count what is dropped.
    ASSERT_TRUE(servers->apply_ruleset("table inet outage {\n chain in {\n  type filter hook input priority 10; "
                                       "policy accept;\n  " + lost + "udp dport 67 drop\n }\n}\n"))
        << servers->ruleset();

    // Half the lease: the renewal, refused or unanswered up to the lease's
    // end; then a search round of 15 DISCOVERs, all lost.
    ASSERT_TRUE(lid.skip_clock(60 * 1000));
    for (int i = 0; i < 40 && counters.packets("discovers") < 15; i++) {
        tick();
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(counters.packets("discovers"), 15) << "one search round\n" << story();
    if (GetParam() == loss::refused) {
        EXPECT_FALSE(dhcp.log_lines_with("DHCPNAK").empty()) << "the renewal was refused\n" << story();
    } else {
        EXPECT_GE(counters.packets("renewals"), 2) << "the renewals went unanswered\n" << story();
        EXPECT_TRUE(dhcp.log_lines_with("DHCPNAK").empty()) << story();
    }
    tick(false);  // the round ends
    if (HasFatalFailure()) return;

    // The server answers again. The next round comes after a minute's
    // pause, not before: 44 s of skips after the round's last DISCOVER, so
    // that the real time a loaded machine adds to lid's clock between the
    // skips (each waits for what lid sends) cannot reach the minute.
    ASSERT_TRUE(servers->apply_ruleset("delete table inet outage\n")) << servers->ruleset();
    for (int i = 0; i < 10; i++) {
        tick(false);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(counters.packets("discovers"), 15) << "a search within the pause\n" << story();
    EXPECT_TRUE(eth0_has(old_address)) << story();
    for (int i = 0; i < 10 && !eth0_has(new_address); i++) {
        tick();
        if (HasFatalFailure()) return;
        for (int j = 0; j < 20 && !eth0_has(new_address); j++) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(eth0_has(new_address)) << "the phone kept an address the server no longer leases\n" << story();
    EXPECT_TRUE(both_lines_bound_at(new_address, 10s)) << story();
    EXPECT_TRUE(no_connection_from_old_address(5s)) << story();
}

INSTANTIATE_TEST_SUITE_P(Losses, AddressChangeAfterAnOutage, ::testing::Values(loss::refused, loss::ran_out),
                         [](const ::testing::TestParamInfo<loss>& info) { return name_of(info.param); });

}  // namespace

namespace {

// The phone's address is set anew on its network page while identity 2 is
// bound over TCP: the daemon cuts the connection from the old address while
// the interface still holds it, so its reset reaches kamailio at once.
// kamailio then holds no connection from the old address, instead of a dead
// one kept until its own time-out.
TEST_F(AddressChange, TheServerLearnsAtOnceThatTheConnectionFromTheOldAddressIsCut) {
    start_phone(way::network_page);
    if (HasFatalFailure()) return;
    const auto server_connections_from_old_address = [&] {
        std::string out;
        servers->run({"ss", "-Htn", "state", "established", "dst", old_address, "sport", "=",
                      ":" + std::to_string(registrar_port)},
                     &out);
        return out;
    };
    ASSERT_NE(server_connections_from_old_address(), "") << "identity 2's connection\n" << story();
    arrival_counters counters;
    ASSERT_TRUE(counters.open(servers->name(), {{"ends", "ip saddr " + old_address + " tcp dport " +
                                                             std::to_string(registrar_port) +
                                                             " tcp flags & (fin | rst) != 0"}}))
        << counters.error();

    post_new_address();
    EXPECT_GT(counters.packets("ends"), 0) << "no FIN or RST from the old address\n" << story();
    std::string held = server_connections_from_old_address();
    for (int i = 0; i < 20 && !held.empty(); i++, held = server_connections_from_old_address())
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held, "") << "kamailio keeps the connection from the old address\n" << story();
    EXPECT_TRUE(both_lines_bound_at(new_address, 10s)) << story();
}

// What became of the lease when the user set the phone's address by hand:
// still held (the server would renew it), or refused by the server, which
// has another address for the phone, with the phone looking for a new lease.
enum class lease_end { held, refused };
std::string name_of(lease_end how) { return how == lease_end::held ? "Held" : "Refused"; }
void PrintTo(lease_end how, std::ostream* out) { *out << name_of(how); }

const std::string fixed_address = "10.79.0.30";

// The fixed-address tests share the page, clock and address helpers of
// AddressChange.
class FixedAddress : public AddressChange {};

class FixedAddressOverALease : public FixedAddress, public ::testing::WithParamInterface<lease_end> {};

// The phone holds a lease of two minutes when the user, on its network page,
// turns DHCP off and sets a fixed address, with no restart. From then on the
// phone sends the DHCP server nothing (no renewal, no search for a lease),
// and 2.2 lease times later eth0 holds the fixed address alone, the page
// shows it with DHCP off, and both lines are bound there. When the server
// had refused the lease's renewal before, the search for a new lease that
// was under way ends with the post, though the server would answer it now.
TEST_P(FixedAddressOverALease, TheFixedAddressStaysAndTheServerHearsNothingMore) {
    start_phone(way::dhcp_lease);
    if (HasFatalFailure()) return;
    if (GetParam() == lease_end::refused) {
        lease(new_address);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(300ms);  // dnsmasq opens its socket
        // The search's broadcasts are lost until the post.
        ASSERT_TRUE(servers->apply_ruleset("table inet outage {\n chain in {\n  type filter hook input priority 10; "
                                           "policy accept;\n  ip daddr 255.255.255.255 udp dport 67 drop\n }\n}\n"))
            << servers->ruleset();
        ASSERT_TRUE(lid.skip_clock(60 * 1000));  // the renewal, refused
        for (int i = 0; i < 100 && dhcp.log_lines_with("DHCPNAK").empty(); i++) std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(dhcp.log_lines_with("DHCPNAK").empty()) << "the renewal was refused\n" << story();
    }

    // The lease's work holds port 68, a search for a lease a packet socket
    // too; DHCP off closes them.
    EXPECT_TRUE(port_held_by(lid.process(), "0.0.0.0", 68)) << story();
    if (GetParam() == lease_end::refused) {
        EXPECT_TRUE(packet_socket_held_by(lid.process())) << story();
    }
    post_network_page(old_address, "dhcp=off&ip_adr=" + fixed_address + "&netmask=255.255.255.0&gateway=" +
                                        server_address + "&SETTINGS=Save");
    arrival_counters counters;
    ASSERT_TRUE(counters.open(servers->name(), {{"dhcp", "udp dport 67"}})) << counters.error();
    if (GetParam() == lease_end::refused) {
        ASSERT_TRUE(servers->apply_ruleset("delete table inet outage\n")) << servers->ruleset();
    }
    ASSERT_TRUE(both_lines_bound_at(fixed_address, 10s)) << story();
    EXPECT_FALSE(port_held_by(lid.process(), "0.0.0.0", 68)) << "DHCP is off\n" << story();
    EXPECT_FALSE(packet_socket_held_by(lid.process())) << "DHCP is off\n" << story();

    pass(264 * 1000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(counters.packets("dhcp"), 0) << "the phone sent the DHCP server a request\n" << story();
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{fixed_address}) << story();
    const curl_reply page = network_page(fixed_address);
    EXPECT_TRUE(page.has("id=\"ip_adr\" value=\"" + fixed_address + "\"")) << page.output;
    EXPECT_TRUE(page.has("name=\"dhcp\" value=\"off\" checked")) << page.output;
    EXPECT_TRUE(both_lines_bound_at(fixed_address, 10s)) << story();
}

INSTANTIATE_TEST_SUITE_P(Leases, FixedAddressOverALease, ::testing::Values(lease_end::held, lease_end::refused),
                         [](const ::testing::TestParamInfo<lease_end>& info) { return name_of(info.param); });

// A provisioning file turns DHCP off with a word of its own ("no") and sets
// a fixed address while the phone holds a lease of two minutes. The page
// shows DHCP off, as the daemon reads it: from then on the phone sends the
// DHCP server nothing (no renewal at half the lease, no search for a new
// one), and 2.2 lease times later eth0 holds the fixed address alone and
// both lines are bound there.
TEST_F(FixedAddress, AProvisionedNoTurnsDhcpOffAsThePageShows) {
    path_logging_server provisioning;
    {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        const std::string folder = lid.board() + "/served";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::ofstream(folder + "/drux710.htm") << "dhcp: no\r\nip_adr: " << fixed_address
                                               << "\r\nnetmask: 255.255.255.0\r\ngateway: " << server_address
                                               << "\r\n";
        provisioning.address = server_address;
        ASSERT_TRUE(provisioning.start(folder)) << provisioning.output();
    }
    arrival_counters counters;
    ASSERT_TRUE(counters.open(servers->name(), {{"dhcp", "udp dport 67"}})) << counters.error();
    // Each line has a binding at the fixed address (one made from the
    // leased address while the file was read may stay beside it).
    const auto lines_reach_fixed_address = [&](std::chrono::milliseconds within) {
        const auto bound = [&](const std::string& user, const std::string& contact) {
            for (const std::string& c : registrar.contacts_of(user))
                if (c.compare(0, contact.size(), contact) == 0) return true;
            return false;
        };
        for (const auto deadline = clock_type::now() + within;; std::this_thread::sleep_for(50ms)) {
            if (bound("201", "sip:201@" + fixed_address + ":5060;") && bound("202", "sip:" + fixed_address + ":"))
                return true;
            if (clock_type::now() > deadline) return false;
        }
    };
    start_phone(way::dhcp_lease, {"setting_server:RW:" + provisioning.base() + "/"}, "");
    if (HasFatalFailure()) return;
    ASSERT_GE(provisioning.asked("/drux710\\.htm"), 1) << provisioning.output();
    ASSERT_TRUE(lines_reach_fixed_address(30s)) << story();
    const long long before = counters.packets("dhcp");  // the lease taken at start

    pass(264 * 1000);
    if (HasFatalFailure()) return;
    EXPECT_EQ(counters.packets("dhcp"), before) << "the phone sent the DHCP server a request\n" << story();
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{fixed_address}) << story();
    const curl_reply page = network_page(fixed_address);
    EXPECT_TRUE(page.has("name=\"dhcp\" value=\"off\" checked")) << page.output;
    EXPECT_TRUE(lines_reach_fixed_address(10s)) << story();
}

// The network page saved unchanged, as a browser saves it (every field the
// page renders: the DHCP radio's "off", the VLAN radio's "off" beside empty
// id and priority), then both programs restarted, as after a power cut: the
// phone comes back at its fixed address with no VLAN device set up, and
// both lines register again with a registrar that restarted without its
// bindings.
TEST_F(FixedAddress, TheNetworkPageSavedUnchangedKeepsThePhoneOnItsAddressAfterARestart) {
    start_phone(way::network_page);
    if (HasFatalFailure()) return;
    std::string saved;
    {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        saved = browser_scenario("http://" + old_address + ":" + std::to_string(web_port) + "/", "savenetwork");
    }
    SKIP_WITHOUT_BROWSER(saved);
    ASSERT_NE(saved.find("\"posted\":\"dhcp=off&ip_adr=" + old_address + "&"), std::string::npos) << saved;
    ASSERT_NE(saved.find("&vlan=off&vlan_id=&vlan_qos=&"), std::string::npos) << saved;
    // The save is kept before the power goes: lid answered every store.
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("SETTINGS STORE")) {
            ASSERT_TRUE(relay->lid_answered(m, 5s)) << m.header("Name");
        }

    lid.stop();
    {
        namespace_guard inside(*servers);
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(registrar.restart_without_state()) << registrar.log();
    }
    ASSERT_TRUE(registrar.contacts_of("201").empty()) << registrar.bindings();
    run_phone_in(*phone_lan, lid, relay, std::string(), html_dir());
    if (HasFatalFailure()) return;
    EXPECT_TRUE(both_lines_bound_at(old_address, 30s)) << story();
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{old_address}) << story();
    const std::string net_log = lid.read("net.log");
    EXPECT_EQ(net_log.find("vlan add"), std::string::npos) << net_log;
    const curl_reply page = network_page(old_address);
    EXPECT_TRUE(page.has("name=\"vlan\" value=\"off\" checked")) << page.output;
}

}  // namespace

namespace {

// How the user turns DHCP off and on again on the network page, each time
// saving the page as a browser does: every field as the page shows it.
enum class toggle {
    off_and_on,           // off, then on, the address fields as shown
    off_not_kept,         // off once, with lid's flash unwritable (503)
    fixed_address_and_on  // off with a fixed address, then on
};
std::string name_of(toggle how) {
    switch (how) {
        case toggle::off_and_on: return "OffAndOn";
        case toggle::off_not_kept: return "OffNotKept";
        case toggle::fixed_address_and_on: return "FixedAddressAndOn";
    }
    return "";
}
void PrintTo(toggle how, std::ostream* out) { *out << name_of(how); }

// The lease as dnsmasq's lease file has it: its end (seconds since 1970)
// and address; 0 and empty when the file holds none for the phone.
std::pair<long long, std::string> server_lease(const std::string& lease_file) {
    std::ifstream in(lease_file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long long end = 0;
        std::string mac, address;
        if (fields >> end >> mac >> address && mac == phone_mac) return {end, address};
    }
    return {0, std::string()};
}

class DhcpOffAndOnAgain : public AddressChange, public ::testing::WithParamInterface<toggle> {};

// The phone holds a lease of two minutes (dnsmasq leases no shorter one)
// when the user turns DHCP off on the network page and on again, with no
// restart. While eth0 keeps the lease's address, the renewals go on, each
// acknowledged, through 2.2 lease times, and the server's lease is still
// running at the end, renewed after the post; the page says the changes
// were saved (or that DHCP off was not, when lid could not write its
// flash) and shows DHCP on. Off with a fixed address, DHCP on acts only
// from the next start: the page says so, and the DHCP server hears nothing.
TEST_P(DhcpOffAndOnAgain, ThePhoneNeverUsesTheLeasePastItsEnd) {
    start_phone(way::dhcp_lease);
    if (HasFatalFailure()) return;
    const std::string lease_file = lid.board() + "/dnsmasq.leases";
    ASSERT_EQ(server_lease(lease_file).second, old_address) << story();
    const int acks_before = static_cast<int>(dhcp.log_lines_with("DHCPACK(").size());
    if (GetParam() == toggle::off_not_kept) {
        // lid's settings flash can no longer be opened for writing.
        const std::string flash = lid.board() + "/mtd4";
        ASSERT_EQ(rename(flash.c_str(), (flash + ".kept").c_str()), 0);
        ASSERT_EQ(mkdir(flash.c_str(), 0700), 0);
    }

    std::string phone_at = old_address;
    switch (GetParam()) {
        case toggle::off_and_on: {
            const curl_reply off = save_network_page(old_address, {{"dhcp", "off"}});
            EXPECT_TRUE(off.has("id=\"settings-result\">Settings saved.</p>")) << off.output;
            EXPECT_FALSE(port_held_by(lid.process(), "0.0.0.0", 68)) << "DHCP is off\n" << story();
            EXPECT_FALSE(packet_socket_held_by(lid.process())) << "DHCP is off\n" << story();
            const curl_reply on = save_network_page(old_address, {{"dhcp", "on"}});
            EXPECT_TRUE(on.has("id=\"settings-result\">Settings saved.</p>")) << on.output;
            break;
        }
        case toggle::off_not_kept: {
            const curl_reply off = save_network_page(old_address, {{"dhcp", "off"}});
            EXPECT_TRUE(off.has("dhcp (flash not written)")) << off.output;
            break;
        }
        case toggle::fixed_address_and_on: {
            save_network_page(old_address, {{"dhcp", "off"}, {"ip_adr", fixed_address}});
            ASSERT_TRUE(both_lines_bound_at(fixed_address, 10s)) << story();
            phone_at = fixed_address;
            const curl_reply on = save_network_page(fixed_address, {{"dhcp", "on"}});
            EXPECT_TRUE(on.has("id=\"settings-result\">Settings saved. Takes effect at the next start: "
                               "dhcp.</p>"))
                << on.output;
            break;
        }
    }
    const long long lease_end_after_posts = server_lease(lease_file).first;

    // 2.2 lease times on lid's clock, each acknowledgement noted by the
    // step it came in.
    arrival_counters counters;
    ASSERT_TRUE(counters.open(servers->name(), {{"dhcp", "udp dport 67"}})) << counters.error();
    const auto acks_logged = [&] { return static_cast<int>(dhcp.log_lines_with("DHCPACK(").size()); };
    int step = 0, last_ack_step = -1, acks = acks_logged();
    long long requests = 0;
    pass(264 * 1000, [&] {
        step++;
        if (counters.packets("dhcp") == requests) return;
        requests = counters.packets("dhcp");
        for (int i = 0; i < 50 && acks_logged() == acks; i++) std::this_thread::sleep_for(10ms);
        if (acks_logged() > acks) last_ack_step = step;
        acks = acks_logged();
    });
    if (HasFatalFailure()) return;

    const curl_reply page = network_page(phone_at);
    EXPECT_TRUE(page.has("id=\"ip_adr\" value=\"" + phone_at + "\"")) << page.output;
    EXPECT_TRUE(page.has("name=\"dhcp\" value=\"on\" checked")) << page.output;
    if (GetParam() == toggle::fixed_address_and_on) {
        EXPECT_EQ(counters.packets("dhcp"), 0) << "the phone sent the DHCP server a request\n" << story();
        EXPECT_EQ(eth0_addresses(), std::vector<std::string>{fixed_address}) << story();
        EXPECT_TRUE(both_lines_bound_at(fixed_address, 10s)) << story();
        return;
    }
    // A renewal at each half of the lease: four in 264 s, the last within
    // the last lease time.
    EXPECT_GE(acks - acks_before, 4) << "renewals acknowledged\n" << story();
    EXPECT_GE(last_ack_step, step - 120 / 4) << "the lease ran out on the server\n" << story();
    EXPECT_TRUE(dhcp.log_lines_with("DHCPNAK").empty()) << story();
    const std::pair<long long, std::string> lease = server_lease(lease_file);
    EXPECT_EQ(lease.second, old_address) << story();
    EXPECT_GT(lease.first, lease_end_after_posts) << "the server's lease was renewed\n" << story();
    EXPECT_GT(lease.first, static_cast<long long>(time(nullptr))) << "the server's lease runs\n" << story();
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{old_address}) << story();
    EXPECT_TRUE(both_lines_bound_at(old_address, 10s)) << story();
}

INSTANTIATE_TEST_SUITE_P(Leases, DhcpOffAndOnAgain,
                         ::testing::Values(toggle::off_and_on, toggle::off_not_kept, toggle::fixed_address_and_on),
                         [](const ::testing::TestParamInfo<toggle>& info) { return name_of(info.param); });

}  // namespace
