// The daemon's DHCP client on the wire: lid runs in a namespace "phone"
// whose eth0 is joined by a veth pair to a namespace "dhcp", where dnsmasq
// serves leases with the options the phone asks for. The test plays the
// phone application (a listener on lid's LPCP port inside "phone") and reads
// what lid hands it; the interface is checked with ip in the namespace. The
// daemon's clock is moved through the board's control socket, so the renewal
// at half the lease and the 15 retransmissions of 4 s run at once.
// Skipped without root, ip and nft, and when dnsmasq is missing (Debian
// package dnsmasq-base).
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/display_pictures.h"
#include "system/dnsmasq_peer.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const phone_mac = "02:5a:c3:00:00:07";
const char* const server_address = "192.168.88.1";

// A DHCP reply (op 2) to the request: its xid and hardware address, the
// address offered and the options given (each code, length and data), ended.
std::string dhcp_reply_to(const std::string& request, const std::string& yiaddr, const std::string& options) {
    std::string answer = request.substr(0, 240);
    answer[0] = 2;
    in_addr offered{};
    inet_pton(AF_INET, yiaddr.c_str(), &offered);
    answer.replace(16, 4, reinterpret_cast<const char*>(&offered), 4);
    return answer + options + "\xFF";
}

// One DHCP option.
std::string dhcp_option(int code, const std::string& data) {
    return std::string(1, static_cast<char>(code)) + static_cast<char>(data.size()) + data;
}
std::string dhcp_address_option(int code, const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return dhcp_option(code, std::string(reinterpret_cast<const char*>(&a), 4));
}

// Sends the message from the socket to port 68 of the host.
bool send_to_client(int fd, const std::string& message, const std::string& host) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(message.size());
}

// A UDP socket on port 67 of the address (any address when empty) in the
// namespace; -1 when it cannot be had.
int dhcp_server_socket(const network_namespace& ns, const std::string& address) {
    int fd = -1;
    {
        namespace_guard inside(ns);
        if (!inside.entered()) return -1;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(67);
    if (!address.empty()) inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A DHCP server of the test's own on port 67 of a namespace, for what
// dnsmasq never does: it notes each message it receives and either answers
// none (the test answers, or forges, when it likes) or offers an address to
// every discovery and refuses every request with a NAK.
class scripted_dhcp_server {
public:
    enum class answers { none, offer_then_nak };
    struct received {
        int type;            // option 53
        std::string xid;     // 4 bytes
        bool server_option;  // option 54 present
        std::string message;
    };

    bool start(const network_namespace& ns, answers how, const std::string& address = std::string()) {
        mode = how;
        fd = dhcp_server_socket(ns, address);
        if (fd < 0) return false;
        worker = std::thread([this] { serve(); });
        return true;
    }
    ~scripted_dhcp_server() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    std::vector<received> messages() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    // Waits until `count` messages have come.
    bool wait_for(size_t count, std::chrono::milliseconds within = 10s) {
        const auto deadline = clock_type::now() + within;
        while (messages().size() < count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Sends a message from the server's own address and port.
    bool send(const std::string& message, const std::string& host) { return send_to_client(fd, message, host); }

private:
    void serve() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char m[1500];
            const ssize_t n = recv(fd, m, sizeof m, 0);
            if (n < 240) continue;
            received r{0, std::string(reinterpret_cast<char*>(m) + 4, 4), false,
                       std::string(reinterpret_cast<char*>(m), static_cast<size_t>(n))};
            for (ssize_t at = 240; at + 1 < n && m[at] != 255;) {
                if (m[at] == 0) {
                    at++;
                    continue;
                }
                if (m[at] == 53) r.type = m[at + 2];
                if (m[at] == 54) r.server_option = true;
                at += 2 + m[at + 1];
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                seen.push_back(r);
            }
            if (mode != answers::offer_then_nak) continue;
            // The answer: an offer of 192.168.88.70 or a NAK, broadcast.
            const std::string options = dhcp_option(53, std::string(1, r.type == 1 ? 2 : 6)) +
                                        dhcp_address_option(54, "192.168.88.1");
            send(dhcp_reply_to(r.message, r.type == 1 ? "192.168.88.70" : "0.0.0.0", options), "192.168.88.255");
        }
    }

    answers mode = answers::none;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex lock;
    std::vector<received> seen;
};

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
        lid.expect_running_clean();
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
    // What leaves eth0 is counted on the other side: without tcpdump there
    // is no count and the test skips.
    const std::string tcpdump = installed_program("tcpdump");
    if (tcpdump.empty()) GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump): the requests cannot be counted";
    namespace_program capture;
    const std::string frames = lid.board() + "/requests.pcap";
    ASSERT_TRUE(capture.start(*server, {tcpdump, "-i", "lan0", "--immediate-mode", "-U", "-n", "-w", frames, "udp port 67"},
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
    std::this_thread::sleep_for(300ms);
    capture.stop();
    std::string listing;
    run_program({tcpdump, "-n", "-r", frames}, &listing);
    int discovers = 0;
    for (size_t at = 0; (at = listing.find("BOOTP/DHCP, Request from " + std::string(phone_mac), at)) != std::string::npos;
         at++)
        discovers++;
    EXPECT_EQ(discovers, 15) << listing;
}

}  // namespace

namespace {

TEST_F(LidDhcp, ThreeNaksRestartTheDiscoveryAndTheFourthEndsIt) {
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"ip_adr:RW:192.168.88.20", "netmask:RW:255.255.255.0"}));
    scripted_dhcp_server refusing;
    ASSERT_TRUE(refusing.start(*server, scripted_dhcp_server::answers::offer_then_nak));
    start_lid();
    // No clock moves: the NAKs alone end the exchange.
    ASSERT_TRUE(display_shows("IP-Adr: 192.168.88.20")) << story();
    const std::vector<scripted_dhcp_server::received> seen = refusing.messages();
    ASSERT_EQ(seen.size(), 8u) << story();
    std::set<std::string> transactions;
    for (size_t i = 0; i < seen.size(); i += 2) {
        EXPECT_EQ(seen[i].type, 1) << i;
        EXPECT_FALSE(seen[i].server_option) << "a restarted discovery forgets the server";
        EXPECT_EQ(seen[i + 1].type, 3) << i;
        EXPECT_TRUE(seen[i + 1].server_option);
        EXPECT_EQ(seen[i + 1].xid, seen[i].xid) << "the request keeps the offer's transaction";
        transactions.insert(seen[i].xid);
    }
    EXPECT_EQ(transactions.size(), 4u) << "each discovery has a new transaction";
    registration();
    EXPECT_EQ(settings["ip_adr"], "192.168.88.20") << "the refused lease is not stored";
    EXPECT_NE(ip_of_eth0().find("inet 192.168.88.20/24"), std::string::npos) << story();
}

}  // namespace

namespace {

// No server answers: each retransmission lengthens the bar on line 2, a
// row of solid blocks (character 0xFF of the display font).
TEST_F(LidDhcp, TheProgressBarIsARowOfBlocks) {
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"ip_adr:RW:192.168.88.22", "netmask:RW:255.255.255.0"}));
    start_lid();
    ASSERT_TRUE(display_shows("Sending DHCP requests...")) << story();
    for (int tick = 0; tick < 3; tick++) ASSERT_TRUE(lid.skip_clock(4000));
    EXPECT_TRUE(shows_golden(lid, "dhcp_bar"));
    ASSERT_EQ(lid.control("key CANCEL"), "ok");
    registration();
}

TEST_F(LidDhcp, CancelEndsTheExchangeAtOnce) {
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"ip_adr:RW:192.168.88.21", "netmask:RW:255.255.255.0"}));
    start_lid();
    ASSERT_TRUE(display_shows("Sending DHCP requests...")) << story();
    ASSERT_EQ(lid.control("key CANCEL"), "ok");
    // No clock moves: the key alone ends the exchange.
    ASSERT_TRUE(display_shows("IP-Adr: 192.168.88.21")) << story();
    registration();
    EXPECT_NE(ip_of_eth0().find("inet 192.168.88.21/24"), std::string::npos) << story();
}

}  // namespace

namespace {

// Two starts of boards with one MAC address: the first discoveries carry
// that address and different transaction ids, so that no one who saw the
// MAC can answer the next start's exchange without seeing it.
TEST_F(LidDhcp, TwoStartsWithOneMacSendDifferentTransactionIds) {
    scripted_dhcp_server listener;
    ASSERT_TRUE(listener.start(*server, scripted_dhcp_server::answers::none));
    std::vector<std::string> discoveries;
    for (int start = 0; start < 2; start++) {
        lid_process board;
        std::optional<fake_application> listening;
        {
            namespace_guard inside(*phone);
            ASSERT_TRUE(inside.entered());
            listening.emplace();
        }
        board.run_in_namespace(phone->name());
        const size_t before = listener.messages().size();
        ASSERT_TRUE(board.start("/bin/true", listening->port));
        ASSERT_TRUE(listener.wait_for(before + 1)) << "no discovery from start " << start << "\n"
                                                   << board.read("stderr");
        const scripted_dhcp_server::received first = listener.messages()[before];
        EXPECT_EQ(first.type, 1);
        discoveries.push_back(first.message);
        board.stop();
    }
    ASSERT_EQ(discoveries.size(), 2u);
    EXPECT_EQ(discoveries[0].substr(28, 6), discoveries[1].substr(28, 6)) << "one hardware address";
    EXPECT_NE(discoveries[0].substr(4, 4), discoveries[1].substr(4, 4)) << "the same transaction id twice";
}

// While bound, a host of the LAN that reads the renewal's xid off the wire
// forges acknowledgements naming a provisioning server of its own: from its
// own address naming the true server, naming itself (to move the
// renewals), and from the server's address with a guessed xid. None changes
// a setting; the true server's answer, which comes after them, still counts,
// and its lease of 0 s is taken as one of a minute.
TEST_F(LidDhcp, ForgedAcknowledgementsWhileBoundChangeNoSetting) {
    ASSERT_TRUE(dhcp.start(*server, dnsmasq, "lan0", "192.168.88.50,192.168.88.60,255.255.255.0,2m",
                           {"--dhcp-host=" + std::string(phone_mac) + ",192.168.88.57",
                            "--dhcp-option=66,tftp.lan.test", "--dhcp-option=67,phone.cfg"},
                           lid.board()));
    start_lid();
    registration();
    if (HasFatalFailure()) return;
    const auto stored = [&](const std::string& name) { return test_support::stored_setting(lid.board(), name); };
    // The true lease's provisioning options land.
    EXPECT_EQ(settings["update_server"], "tftp.lan.test");
    EXPECT_EQ(stored("update_server"), "tftp.lan.test");

    // The server goes quiet: the test's own takes its address and port and
    // answers when the forger has had its go. The forger is a second host
    // of the LAN.
    dhcp.stop();
    scripted_dhcp_server quiet_server;
    ASSERT_TRUE(quiet_server.start(*server, scripted_dhcp_server::answers::none, server_address));
    const std::string forger_address = "192.168.88.66";
    ASSERT_TRUE(server->add_address("lan0", forger_address + "/24")) << server->error();
    const int forger = dhcp_server_socket(*server, forger_address);
    ASSERT_GE(forger, 0);

    // Half the lease later the renewal goes out, unicast to the server.
    ASSERT_TRUE(lid.skip_clock(60 * 1000));
    ASSERT_TRUE(quiet_server.wait_for(1)) << story();
    const scripted_dhcp_server::received renewal = quiet_server.messages()[0];
    ASSERT_EQ(renewal.type, 3);

    const std::string lease_of_an_hour = dhcp_option(51, std::string("\0\0\x0E\x10", 4));
    const std::string forged_provisioning =
        dhcp_option(66, "http://attacker/") + dhcp_option(67, "evil.cfg") + lease_of_an_hour;
    const std::string ack = dhcp_option(53, "\x05");
    const std::string phone_address = "192.168.88.57";
    // From the forger, naming the true server.
    EXPECT_TRUE(send_to_client(forger,
                               dhcp_reply_to(renewal.message, phone_address,
                                             ack + dhcp_address_option(54, server_address) + forged_provisioning),
                               phone_address));
    // From the forger, naming itself.
    EXPECT_TRUE(send_to_client(forger,
                               dhcp_reply_to(renewal.message, phone_address,
                                             ack + dhcp_address_option(54, forger_address) + forged_provisioning),
                               phone_address));
    // From the server's address, with a guessed xid.
    std::string guessed = renewal.message;
    guessed[7] = static_cast<char>(guessed[7] + 1);
    EXPECT_TRUE(quiet_server.send(
        dhcp_reply_to(guessed, phone_address, ack + dhcp_address_option(54, server_address) + forged_provisioning),
        phone_address));
    close(forger);

    // The true answer, with a new provisioning server and a lease of 0 s.
    EXPECT_TRUE(quiet_server.send(dhcp_reply_to(renewal.message, phone_address,
                                                ack + dhcp_address_option(54, server_address) +
                                                    dhcp_option(66, "http://provisioning.lan.test/") +
                                                    dhcp_option(51, std::string(4, '\0'))),
                                  phone_address));
    const auto deadline = clock_type::now() + 10s;
    while (stored("update_server") == "tftp.lan.test" && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stored("update_server"), "http://provisioning.lan.test/") << story();
    EXPECT_EQ(stored("update_filename"), "phone.cfg");
    EXPECT_EQ(lid.read("mtd4").find("attacker"), std::string::npos) << "a forged value reached the flash";

    // A lease of 0 s counts as a minute: the next renewal comes half a
    // minute later, to the true server, not at once.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(quiet_server.messages().size(), 1u) << "a renewal went out at once";
    ASSERT_TRUE(lid.skip_clock(29 * 1000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(quiet_server.messages().size(), 1u) << "a renewal went out before half a minute";
    ASSERT_TRUE(lid.skip_clock(1000));
    ASSERT_TRUE(quiet_server.wait_for(2)) << story();
    EXPECT_EQ(quiet_server.messages()[1].type, 3);
    EXPECT_NE(quiet_server.messages()[1].xid, renewal.xid) << "each renewal has a new transaction";
}

}  // namespace
