// The daemon's DHCP client on the wire: lid runs in a namespace "phone"
// whose eth0 is joined by a veth pair to a namespace "dhcp", where dnsmasq
// serves leases with the options the phone asks for. The test plays the
// phone application (a listener on lid's LPCP port inside "phone") and reads
// what lid hands it; the interface is checked with ip in the namespace. The
// daemon's clock is moved through the board's control socket, so the renewal
// at half the lease and the 15 retransmissions of 4 s run at once.
// Skipped without root, ip and nft, and when dnsmasq is missing (Debian
// package dnsmasq-base).
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/dnsmasq_peer.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const phone_mac = "02:5a:c3:00:00:07";
const char* const server_address = "192.168.88.1";

class LidDhcp : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = network_namespace_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        dnsmasq = dnsmasq_path();
        if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        phone.emplace("phone");
        server.emplace("dhcp");
        ASSERT_TRUE(phone->ok() && server->ok()) << phone->error() << server->error();
        ASSERT_TRUE(connect_namespaces(*phone, "eth0", "", *server, "lan0", std::string(server_address) + "/24"))
            << phone->error() << server->error();
        ASSERT_TRUE(phone->ip({"link", "set", "eth0", "address", phone_mac})) << phone->error();
    }

    // lid in "phone"; the test listens on its LPCP port there.
    void start_lid() {
        {
            namespace_guard inside(*phone);
            ASSERT_TRUE(inside.entered());
            application.emplace();
        }
        ASSERT_TRUE(application->listening());
        lid.run_in_namespace(phone->name());
        ASSERT_TRUE(lid.start("/bin/true", application->port));
    }

    // The registration lid sends the application: its SETTINGS INFO and the
    // value of every SETTINGS PARM.
    void registration() {
        connection = application->accept(60s);
        ASSERT_TRUE(connection) << "lid did not connect\n" << story();
        const auto messages = connection->until(is_request("SETTINGS END"), 20s);
        ASSERT_FALSE(messages.empty()) << "no registration\n" << story();
        for (const lpcp_message& m : messages) {
            if (m.is_request("SETTINGS INFO")) info = m;
            if (m.is_request("SETTINGS PARM")) settings[m.header("Name")] = m.body;
        }
    }

    std::string ip_of_eth0() {
        std::string out;
        phone->run({installed_program("ip"), "-4", "addr", "show", "dev", "eth0"}, &out);
        return out;
    }
    std::string routes() {
        std::string out;
        phone->run({installed_program("ip"), "-4", "route"}, &out);
        return out;
    }

    // Waits until the board's display log holds the text.
    bool display_shows(const std::string& text, std::chrono::milliseconds within = 20s) {
        const auto deadline = clock_type::now() + within;
        while (clock_type::now() < deadline) {
            if (lid.read("display.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string story() {
        return "--- eth0\n" + ip_of_eth0() + "--- routes\n" + routes() + "--- dnsmasq\n" + server_log() +
               "--- display\n" + lid.read("display.log") + "--- net\n" + lid.read("net.log") + "--- stderr\n" +
               lid.read("stderr");
    }
    std::string server_log() { return dhcp.log(); }

    void TearDown() override {
        if (!application) return;
        EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }

    std::string dnsmasq;
    // Declared so that the programs end before their namespaces go.
    std::optional<network_namespace> phone;
    std::optional<network_namespace> server;
    dhcp_server dhcp;
    lid_process lid;
    std::optional<fake_application> application;
    std::unique_ptr<lpcp_peer> connection;
    lpcp_message info;
    std::map<std::string, std::string> settings;
};

TEST_F(LidDhcp, TheLeaseConfiguresEth0ReachesTheApplicationAndIsRenewedAtHalfItsTime) {
    ASSERT_TRUE(dhcp.start(*server, dnsmasq, "lan0", "192.168.88.50,192.168.88.60,255.255.255.0,2m",
                           {"--dhcp-host=" + std::string(phone_mac) + ",192.168.88.57,desk7",
                            "--dhcp-option=option:router,192.168.88.1",
                            "--dhcp-option=option:dns-server,192.168.88.1,192.168.88.2",
                            "--dhcp-option=option:domain-name,lan.test",
                            "--dhcp-option=option:ntp-server,192.168.88.3", "--dhcp-option=66,tftp.lan.test",
                            "--dhcp-option=67,phone.cfg", "--dhcp-option=option:sip-server,sip1.lan.test,sip2.lan.test"},
                           lid.board()));
    start_lid();
    registration();
    if (HasFatalFailure()) return;

    // The interface has the lease's address, broadcast and default route.
    EXPECT_NE(ip_of_eth0().find("inet 192.168.88.57/24 brd 192.168.88.255"), std::string::npos) << story();
    EXPECT_NE(routes().find("default via 192.168.88.1 dev eth0"), std::string::npos) << story();

    // The application learns the values as settings.
    const std::map<std::string, std::string> expected = {
        {"ip_adr", "192.168.88.57"},        {"netmask", "255.255.255.0"},
        {"gateway", "192.168.88.1"},        {"dns_server1", "192.168.88.1"},
        {"dns_server2", "192.168.88.2"},    {"phone_name", "desk7"},
        {"dns_domain", "lan.test"},         {"ntp_server", "192.168.88.3"},
        {"update_server", "tftp.lan.test"}, {"update_filename", "phone.cfg"},
        {"sip_proxy", "sip1.lan.test sip2.lan.test"}, {"route_proxy", "false"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(settings[name], value) << name << "\n" << story();
    EXPECT_EQ(info.header("IP-Adr"), "192.168.88.57");
    EXPECT_EQ(info.header("Hostname"), "desk7.lan.test");

    // Half the lease of two minutes later the lease is renewed from the
    // server that gave it.
    ASSERT_EQ(dhcp.log_lines_with("DHCPACK(lan0)").size(), 1u) << story();
    ASSERT_TRUE(lid.skip_clock(60 * 1000));
    const auto deadline = clock_type::now() + 10s;
    while (dhcp.log_lines_with("DHCPACK(lan0)").size() < 2 && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::vector<std::string> requests = dhcp.log_lines_with("DHCPREQUEST(lan0)");
    ASSERT_EQ(requests.size(), 2u) << story();
    EXPECT_NE(requests[1].find("192.168.88.57 " + std::string(phone_mac)), std::string::npos) << requests[1];
    EXPECT_EQ(dhcp.log_lines_with("DHCPACK(lan0)").size(), 2u) << story();
    // The renewal leaves the interface as it was.
    EXPECT_NE(ip_of_eth0().find("inet 192.168.88.57/24"), std::string::npos) << story();
}

TEST_F(LidDhcp, WithoutAServerFifteenRequestsGoOutAndTheStoredAddressIsUsed) {
    ASSERT_TRUE(test_support::write_settings_log(
        lid.board(), {"ip_adr:RW:192.168.88.20", "netmask:RW:255.255.255.0", "gateway:RW:192.168.88.1"}));
    // What leaves eth0 is counted on the other side.
    const std::string tcpdump = installed_program("tcpdump");
    namespace_program capture;
    const std::string frames = lid.board() + "/requests.pcap";
    if (!tcpdump.empty())
        ASSERT_TRUE(capture.start(*server, {tcpdump, "-i", "lan0", "-U", "-n", "-w", frames, "udp port 67"},
                                  lid.board() + "/tcpdump.log"));
    std::this_thread::sleep_for(500ms);  // tcpdump opens its socket
    start_lid();
    ASSERT_TRUE(display_shows("Sending DHCP requests...")) << story();
    // Each 4 s of the daemon's clock sends the request again, up to 15
    // times; the sixteenth tick gives up.
    for (int tick = 1; tick < 15; tick++) {
        ASSERT_TRUE(lid.skip_clock(4000));
        EXPECT_FALSE(display_shows("IP-Adr:", 0ms)) << "gave up after " << tick << " ticks\n" << story();
    }
    ASSERT_TRUE(lid.skip_clock(4000));
    ASSERT_TRUE(display_shows("IP-Adr: 192.168.88.20")) << story();
    registration();
    EXPECT_NE(ip_of_eth0().find("inet 192.168.88.20/24 brd 192.168.88.255"), std::string::npos) << story();
    EXPECT_NE(routes().find("default via 192.168.88.1 dev eth0"), std::string::npos) << story();
    if (!tcpdump.empty()) {
        std::this_thread::sleep_for(300ms);
        capture.stop();
        std::string listing;
        run_program({installed_program("tcpdump"), "-n", "-r", frames}, &listing);
        int discovers = 0;
        for (size_t at = 0; (at = listing.find("BOOTP/DHCP, Request from " + std::string(phone_mac), at)) !=
                            std::string::npos;
             at++)
            discovers++;
        EXPECT_EQ(discovers, 15) << listing;
    }
}

}  // namespace
