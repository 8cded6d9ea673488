// UPnP port mapping end to end: the real device daemon on a simulated board
// runs the real phone application in a namespace "lan", joined to a
// namespace "gateway" in which miniupnpd is the Internet gateway; its
// external interface faces a namespace "wan". The phone finds the gateway by
// SSDP, reads its description, asks for the external address and maps its
// SIP port and two RTP/RTCP port pairs. The test checks the mappings with the
// gateway's own client (upnpc in "lan"), the settings the phone stores, the
// address it announces (the Via of a request it sends through its test entry
// to a host in "wan"), and that a datagram sent from "wan" to the external SIP
// port reaches the phone's SIP tunnel through the mapping. With the phone's
// clock moved forward through its test entry, the 5-minute check finds a new
// external address of the gateway and the hourly renewal maps the same ports
// again.
//
// A forger on the gateway's own LAN address answers the search with a
// location on a host in "wan": the phone sends nothing there and maps its
// ports through the gateway all the same. Another host of the LAN, with a
// gateway's description and SOAP answers of its own, answers the search of a
// phone whose gateway offers no UPnP: the phone asks it nothing, and goes on
// registering its own address.
//
// The external address is one that the gateway takes as public (it declines
// to report private and reserved ones); the namespaces are isolated, so no
// real host is reached. Skipped without root, ip and nft, and when miniupnpd
// or upnpc are missing (Debian packages miniupnpd-nftables, miniupnpc).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/peer_program.h"
#include "system/routed_phone.h"
#include "system/stun_peers.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const phone_address = "192.168.77.2";
const char* const gateway_lan = "192.168.77.1";
const char* const gateway_public = "45.76.10.1";
const char* const wan_host = "45.76.10.2";
const int sip_port = 5060;
const int gateway_http_port = 5000;
// Another host of the phone's LAN, and the registrar in "wan".
const char* const lan_host = "192.168.77.81";
const int registrar_port = 5070;

// The gateway's tables: miniupnpd adds its rules to the chains named in its
// configuration; the LAN may go out, and answers come back.
const char* const gateway_ruleset =
    "table inet miniupnpd {\n"
    " chain miniupnpd {\n }\n"
    " chain prerouting_miniupnpd {\n }\n"
    " chain postrouting_miniupnpd {\n }\n"
    " chain forward { type filter hook forward priority 0; policy drop;\n"
    "  ct state established,related accept\n"
    "  iifname \"lan0\" accept\n"
    "  jump miniupnpd\n }\n"
    " chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
    "  jump prerouting_miniupnpd\n }\n"
    " chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
    "  jump postrouting_miniupnpd\n }\n"
    "}\n";

std::string gateway_config(const std::string& directory) {
    return "ext_ifname=wan0\n"
           "listening_ip=lan0\n"
           "http_port=" +
           std::to_string(gateway_http_port) +
           "\n"
           "enable_natpmp=no\n"
           "enable_upnp=yes\n"
           "secure_mode=yes\n"
           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
           "upnp_table_name=miniupnpd\n"
           "upnp_nat_table_name=miniupnpd\n"
           "upnp_forward_chain=miniupnpd\n"
           "upnp_nat_chain=prerouting_miniupnpd\n"
           "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
           "lease_file=" +
           directory +
           "/upnp.leases\n"
           // The phone's SIP port and its RTP range.
           "allow 1024-65535 192.168.77.0/24 1024-65535\n"
           "deny 0-65535 0.0.0.0/0 0-65535\n";
}

// Repeats an SSDP answer of a gateway every 50 ms, from the address given
// first, to the phone's SSDP port at the address given second; the third
// argument is its location.
const char* const ssdp_forger =
    "import socket, sys, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], 0))\n"
    "answer = ('HTTP/1.1 200 OK\\r\\nCACHE-CONTROL: max-age=120\\r\\n'\n"
    "          'ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\\r\\n'\n"
    "          'LOCATION: ' + sys.argv[3] + '\\r\\n\\r\\n').encode()\n"
    "while True:\n"
    "    try:\n"
    "        s.sendto(answer, (sys.argv[2], 1901))\n"
    "    except OSError:\n"
    "        pass\n"
    "    time.sleep(0.05)\n";

// A host of the LAN that passes itself off as the gateway, on the address
// given first: it answers every search for a gateway that reaches it, with
// a location on its own HTTP server (port 5000 of that address), which
// serves a gateway's description, the external address given second and
// accepts every mapping. It prints a line for each search it answers and for
// each connection its server is offered.
const char* const pretending_gateway =
    "import socket, sys, threading\n"
    "from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer\n"
    "me, external = sys.argv[1], sys.argv[2]\n"
    "description = ('<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>'\n"
    "  '<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>'\n"
    "  '<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>'\n"
    "  '<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>'\n"
    "  '<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>'\n"
    "  '<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device>'\n"
    "  '</deviceList></device></root>')\n"
    "def envelope(inner):\n"
    "    return ('<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">'\n"
    "            '<s:Body>' + inner + '</s:Body></s:Envelope>')\n"
    "class Server(BaseHTTPRequestHandler):\n"
    "    protocol_version = 'HTTP/1.1'\n"
    "    def handle(self):\n"
    "        print('connection from', self.client_address[0], flush=True)\n"
    "        super().handle()\n"
    "    def reply(self, body):\n"
    "        data = body.encode()\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Type', 'text/xml')\n"
    "        self.send_header('Content-Length', str(len(data)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(data)\n"
    "    def do_GET(self):\n"
    "        self.reply(description)\n"
    "    def do_POST(self):\n"
    "        self.rfile.read(int(self.headers.get('Content-Length', '0')))\n"
    "        if 'GetExternalIPAddress' in self.headers.get('SOAPACTION', ''):\n"
    "            self.reply(envelope('<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:'\n"
    "                                'WANIPConnection:1\"><NewExternalIPAddress>' + external +\n"
    "                                '</NewExternalIPAddress></u:GetExternalIPAddressResponse>'))\n"
    "        else:\n"
    "            self.reply(envelope('<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:'\n"
    "                                'WANIPConnection:1\"/>'))\n"
    "http = ThreadingHTTPServer((me, 5000), Server)\n"
    "threading.Thread(target=http.serve_forever, daemon=True).start()\n"
    "search = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "search.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "search.bind(('', 1900))\n"
    "search.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
    "                  socket.inet_aton('239.255.255.250') + socket.inet_aton(me))\n"
    "answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "answers.bind((me, 0))\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    data, sender = search.recvfrom(2048)\n"
    "    text = data.decode('latin-1')\n"
    "    if not text.startswith('M-SEARCH') or 'InternetGatewayDevice:1' not in text:\n"
    "        continue\n"
    "    answers.sendto(('HTTP/1.1 200 OK\\r\\nCACHE-CONTROL: max-age=120\\r\\n'\n"
    "                    'ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\\r\\n'\n"
    "                    'LOCATION: http://' + me + ':5000/rootDesc.xml\\r\\n\\r\\n').encode(), sender)\n"
    "    print('answered the search of', sender[0], flush=True)\n";

// One mapping as the gateway lists it.
struct listed_mapping {
    int external = 0;
    std::string client;
    int internal = 0;
    std::string description;
};

std::vector<listed_mapping> parse_upnpc_list(const std::string& output) {
    std::vector<listed_mapping> out;
    static const std::regex line(R"(\d+ UDP +(\d+)->([0-9.]+):(\d+) +'([^']*)')");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        out.push_back({std::stoi((*it)[1]), (*it)[2], std::stoi((*it)[3]), (*it)[4]});
    return out;
}

// The value of the last SETTINGS STORE of `name` the phone sent; empty when
// none.
std::string stored(recording_relay& relay, const std::string& name) {
    std::string value;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("SETTINGS STORE") && m.header("Name") == name) value = m.body;
    return value;
}

class UpnpThroughGateway : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = network_namespace_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        miniupnpd = installed_program("miniupnpd");
        upnpc = installed_program("upnpc");
        if (miniupnpd.empty()) GTEST_SKIP() << "miniupnpd is not installed (Debian package miniupnpd-nftables)";
        if (upnpc.empty()) GTEST_SKIP() << "upnpc is not installed (Debian package miniupnpc)";
        lan.emplace("lan");
        gateway.emplace("gateway");
        wan.emplace("wan");
        // The search goes to 239.255.255.250 by the LAN's default route.
        connect_through_router(*lan, *gateway, *wan, phone_address, gateway_lan, gateway_public, wan_host,
                               "192.168.77.0/24");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(gateway->apply_ruleset(gateway_ruleset)) << gateway->error();
        {
            namespace_guard inside(*wan);
            ASSERT_TRUE(inside.entered());
            ASSERT_TRUE(registrar.open(wan_host, registrar_port));
        }
    }

    // The gateway's UPnP server.
    void start_miniupnpd() {
        const std::string config = lid.board() + "/miniupnpd.conf";
        {
            std::ofstream out(config);
            out << gateway_config(lid.board());
        }
        ASSERT_TRUE(gateway_program.start(
            *gateway, {miniupnpd, "-d", "-f", config, "-P", lid.board() + "/miniupnpd.pid"},
            lid.board() + "/miniupnpd.log"));
    }

    // The daemon and the phone in "lan", with the gateway as its way out, an
    // identity at the registrar and UPnP as its NAT traversal.
    void start_phone() {
        start_phone_in(*lan, lid, syslog, relay,
                       settings_parm("ip_adr", phone_address, 9003) + settings_parm("use_nw_port", "on", 9004) +
                           settings_parm("network_id_port", std::to_string(sip_port), 9005) +
                           settings_parm("gateway", gateway_lan, 9006) + settings_parm("user_name1", "alice", 9007) +
                           settings_parm("user_host1", std::string(wan_host) + ":" + std::to_string(registrar_port),
                                         9008) +
                           settings_parm("nat_detection", "upnp", 9009));
    }

    std::vector<listed_mapping> gateway_mappings() {
        std::string output;
        lan->run({upnpc, "-l"}, &output);
        listing = output;
        return parse_upnpc_list(output);
    }

    // The sent-by of a request the phone sends to a host in "wan" through
    // its test entry, read from what it hands the daemon.
    std::string announced() {
        send_probe(*relay, std::string(wan_host) + ":5070", ++probes);
        const std::string call_id = probe_call_id(probes);
        for (int i = 0; i < 100; i++) {
            for (const lpcp_message& m : tunnel_pdus(relay->from_application(), "SIP"))
                if (m.body.find("Call-ID: " + call_id) != std::string::npos) return via_sent_by(m.body);
            std::this_thread::sleep_for(100ms);
        }
        return std::string();
    }

    // Moves the phone's clock forward through its test entry.
    void skip_clock(int64_t milliseconds) {
        relay->send_to_application("TEST CLOCK LPCP/1.1\r\nSkip: " + std::to_string(milliseconds) +
                                   "\r\nCSeq: " + std::to_string(9300 + ++skips) + "\r\n\r\n");
    }

    // The AddPortMapping requests the phone posted so far.
    int mapping_requests() {
        int n = 0;
        for (const lpcp_message& m : relay->from_application())
            n += m.is_request("TUNNEL TCP PDU") && m.body.find("#AddPortMapping\"") != std::string::npos;
        return n;
    }

    // Sends a datagram from "wan" to the gateway's external address.
    bool send_from_wan(int port, const std::string& text) {
        namespace_guard inside(*wan);
        if (!inside.entered()) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, gateway_public, &a.sin_addr);
        const bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                          static_cast<ssize_t>(text.size());
        close(fd);
        return sent;
    }

    // A TCP listener at `address`:`port` of "wan" that accepts nothing by
    // itself: connections offered wait in its queue. -1 on failure.
    int listen_in_wan(const char* address, int port) {
        namespace_guard inside(*wan);
        if (!inside.entered()) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The connections waiting at a listener of listen_in_wan, taken.
    static int offered_connections(int listener) {
        int n = 0;
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; n++) close(fd);
        return n;
    }

    std::string story() {
        return "--- log\n" + syslog.all() + "--- tunnels\n" + tunnel_traffic(*relay) + "--- upnpc -l\n" + listing +
               "--- miniupnpd\n" + lid.read("miniupnpd.log") + "--- gateway rules\n" + gateway->ruleset() +
               "--- other LAN host\n" + lid.read("lan_host.log") + "--- lid stderr\n" + lid.read("stderr");
    }

    void TearDown() override {
        if (relay) expect_clean_run(lid);
    }

    std::string miniupnpd;
    std::string upnpc;
    // Declared so that the programs end before their namespaces go.
    std::optional<network_namespace> lan;
    std::optional<network_namespace> gateway;
    std::optional<network_namespace> wan;
    syslog_listener syslog;
    lid_process lid;
    namespace_program gateway_program;
    std::unique_ptr<recording_relay> relay;
    udp_collector registrar;
    std::string listing;
    int probes = 0;
    int skips = 0;
};

TEST_F(UpnpThroughGateway, ThePhoneMapsItsSipAndRtpPortsAndAnnouncesTheExternalAddress) {
    start_miniupnpd();
    start_phone();
    ASSERT_TRUE(syslog.wait_for("UPnP Setup done.", 40s)) << story();

    // Discovery: the search left the UPNP tunnel for the SSDP group, the
    // gateway answered on it, and the description came over tunnel 1.
    const std::vector<lpcp_message> search = tunnel_pdus(relay->from_application(), "UPNP");
    ASSERT_GE(search.size(), 3u) << story();
    EXPECT_EQ(search[0].header("Remote"), "239.255.255.250:1900");
    EXPECT_FALSE(tunnel_pdus(relay->from_lid(), "UPNP").empty()) << story();
    bool described = false;
    for (const lpcp_message& m : relay->from_application())
        described |= m.is_request("TUNNEL TCP RSETUP") && m.header("Name") == "UPNP1 1" &&
                     m.header("Remote") == std::string(gateway_lan) + ":" + std::to_string(gateway_http_port);
    EXPECT_TRUE(described) << story();

    // The gateway lists the five mappings, all to the phone.
    std::vector<listed_mapping> mappings = gateway_mappings();
    ASSERT_EQ(mappings.size(), 5u) << story();
    const int internal[] = {sip_port, 10000, 10001, 10002, 10003};
    int external[5] = {};
    for (const listed_mapping& m : mappings) {
        ASSERT_EQ(m.description.size() > 2 && m.description[0] == 's', true) << m.description;
        const int i = m.description[1] - '0';
        ASSERT_TRUE(i >= 0 && i < 5) << m.description;
        EXPECT_EQ(m.client, phone_address);
        EXPECT_EQ(m.internal, internal[i]) << m.description;
        EXPECT_NE(m.description.find("(" + std::string(phone_address) + ":" + std::to_string(internal[i]) + ") " +
                                     std::to_string(m.external) + " UDP"),
                  std::string::npos)
            << m.description;
        external[i] = m.external;
    }
    EXPECT_EQ(external[1] % 2, 0);
    EXPECT_EQ(external[2], external[1] + 1);
    EXPECT_EQ(external[3] % 2, 0);
    EXPECT_EQ(external[4], external[3] + 1);

    // The chosen ports are kept for the next start.
    EXPECT_EQ(stored(*relay, "upnp_sip"), std::to_string(external[0])) << story();
    EXPECT_EQ(stored(*relay, "upnp_rtp0"), std::to_string(external[1])) << story();
    EXPECT_EQ(stored(*relay, "upnp_rtp1"), std::to_string(external[3])) << story();
    EXPECT_NE(syslog.line_with("UPnP: SIP port mapped to " + std::string(gateway_public) + ":" +
                               std::to_string(external[0])),
              "")
        << story();

    // The phone announces the external address and SIP port to the world.
    EXPECT_EQ(announced(), std::string(gateway_public) + ":" + std::to_string(external[0])) << story();

    // And the world reaches its SIP port through the mapping.
    const std::string hello = "hello through the gateway";
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; i++) {
        ASSERT_TRUE(send_from_wan(external[0], hello));
        std::this_thread::sleep_for(100ms);
        for (const lpcp_message& m : tunnel_pdus(relay->from_lid(), "SIP"))
            arrived |= m.body == hello && m.header("Host").rfind(std::string(wan_host) + ":", 0) == 0;
    }
    EXPECT_TRUE(arrived) << story();
}

TEST_F(UpnpThroughGateway, AnAnswerNamingAnotherHostSendsNothingThere) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    // The host the forged answers point at, out in "wan": the gateway would
    // forward the phone's connection to it.
    const int decoy_port = 5000;
    const int decoy = listen_in_wan(wan_host, decoy_port);
    ASSERT_GE(decoy, 0);
    const std::string location = "http://" + std::string(wan_host) + ":" + std::to_string(decoy_port) + "/rootDesc.xml";
    // The forged answers come from the gateway's own address and start
    // before the phone's search does, so they are the first it sees.
    namespace_program forger;
    ASSERT_TRUE(forger.start(*gateway, {"python3", "-c", ssdp_forger, gateway_lan, phone_address, location},
                             lid.board() + "/forger.log"));
    start_miniupnpd();
    start_phone();
    const bool done = syslog.wait_for("UPnP Setup done.", 40s);
    const int offered = offered_connections(decoy);
    close(decoy);
    ASSERT_TRUE(done) << story();

    EXPECT_NE(syslog.line_with("UPnP: Ignoring the answer of " + std::string(gateway_lan) + ": its location " +
                               location + " names another host"),
              "")
        << story();
    EXPECT_EQ(offered, 0) << story();
    for (const lpcp_message& m : relay->from_application()) {
        if (m.is_request("TUNNEL TCP RSETUP") && m.header("Name").rfind("UPNP", 0) == 0) {
            EXPECT_EQ(m.header("Remote"), std::string(gateway_lan) + ":" + std::to_string(gateway_http_port)) << story();
        }
    }
    EXPECT_EQ(gateway_mappings().size(), 5u) << story();
}

// The gateway offers no UPnP; another host of the LAN answers the search as
// if it were the gateway, ready to hand out an external address of its own.
TEST_F(UpnpThroughGateway, AnotherLanHostAnsweringTheSearchIsAskedNothing) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(lan->add_address("eth0", std::string(lan_host) + "/24")) << lan->error();
    const std::string claimed = "203.0.113.99";
    namespace_program other_host;
    ASSERT_TRUE(other_host.start(*lan, {"python3", "-c", pretending_gateway, lan_host, claimed},
                                 lid.board() + "/lan_host.log"));
    for (int i = 0; i < 50 && lid.read("lan_host.log").find("ready") == std::string::npos; i++)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(lid.read("lan_host.log").find("ready"), std::string::npos) << lid.read("lan_host.log");
    start_phone();

    // The search ends without a gateway, and the phone registers again with
    // its own address.
    const bool gave_up = syslog.wait_for("UPnP: No answer, giving up.", 30s);
    const size_t registers = registrar.with("REGISTER ").size();
    EXPECT_TRUE(gave_up) << story();
    EXPECT_TRUE(registrar.wait_for("REGISTER ", registers + 1, 10s)) << story();

    // The other host did answer, and was ignored; its server saw no one.
    const std::string other = lid.read("lan_host.log");
    EXPECT_NE(other.find("answered the search of " + std::string(phone_address)), std::string::npos) << story();
    EXPECT_NE(syslog.line_with("UPnP: Ignoring the answer of " + std::string(lan_host) + ": not the gateway " +
                               gateway_lan),
              "")
        << story();
    EXPECT_EQ(other.find("connection from"), std::string::npos) << story();
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("TUNNEL TCP RSETUP") && m.header("Name").rfind("UPNP", 0) == 0)
            ADD_FAILURE() << "connected to " << m.header("Remote") << "\n" << story();

    // Nothing published: every REGISTER names the phone's own address.
    const std::vector<udp_collector::datagram> sent = registrar.with("REGISTER ");
    ASSERT_FALSE(sent.empty()) << story();
    for (const udp_collector::datagram& d : sent) {
        const std::string contact = sip_header_value(d.bytes, "Contact");
        EXPECT_NE(contact.find("@" + std::string(phone_address) + ":" + std::to_string(sip_port)), std::string::npos)
            << contact;
        EXPECT_EQ(contact.find(claimed), std::string::npos) << contact;
    }
    EXPECT_EQ(announced(), std::string(phone_address) + ":" + std::to_string(sip_port)) << story();
}

TEST_F(UpnpThroughGateway, TheAddressCheckFindsANewExternalAddressAndTheRenewalKeepsThePorts) {
    start_miniupnpd();
    start_phone();
    ASSERT_TRUE(syslog.wait_for("UPnP Setup done.", 40s)) << story();
    const std::vector<listed_mapping> before = gateway_mappings();
    ASSERT_EQ(before.size(), 5u) << story();
    const std::string sip_port_text = stored(*relay, "upnp_sip");
    ASSERT_FALSE(sip_port_text.empty()) << story();
    EXPECT_EQ(mapping_requests(), 5);

    // The gateway's external interface gets another address; five minutes
    // later the phone's check finds it and announces it.
    const std::string moved = "45.76.10.9";
    ASSERT_TRUE(gateway->remove_address("wan0", std::string(gateway_public) + "/24")) << gateway->error();
    ASSERT_TRUE(gateway->add_address("wan0", moved + "/24")) << gateway->error();
    skip_clock(300 * 1000);
    ASSERT_TRUE(syslog.wait_for("Changing IP address from " + std::string(gateway_public) + " to " + moved, 20s))
        << story();
    EXPECT_EQ(announced(), moved + ":" + sip_port_text) << story();

    // An hour after the set-up the mappings are asked for again, with the
    // same ports, and stay in place.
    skip_clock(3300 * 1000);
    ASSERT_TRUE(syslog.wait_for("UPnP Setup done.", 20s)) << story();
    EXPECT_EQ(mapping_requests(), 10) << story();
    std::vector<listed_mapping> after = gateway_mappings();
    ASSERT_EQ(after.size(), 5u) << story();
    for (size_t i = 0; i < after.size(); i++) {
        bool same = false;
        for (const listed_mapping& b : before)
            same |= b.external == after[i].external && b.internal == after[i].internal &&
                    b.description.substr(0, 2) == after[i].description.substr(0, 2);
        EXPECT_TRUE(same) << after[i].description << "\n" << story();
    }
}

}  // namespace
