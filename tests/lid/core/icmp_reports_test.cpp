// ICMP error reports of the daemon: reading built ICMP messages, naming the
// UDP tunnel that sent the quoted datagram in TUNNEL UDP ICMP, the redirect
// switch written through the board, and a real port-unreachable from the
// loopback interface on the raw socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "lid/core/icmp_reports.h"
#include "lid/core/interface_address.h"
#include "lid/core/tunnels.h"
#include "support/loopback.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

// An ICMP error message as the raw socket returns it: outer IPv4 header,
// ICMP header, the quoted IPv4 header and the quoted UDP header. Header
// lengths are in 32-bit words; options are filled with zeros.
struct icmp_message {
    int type = 3;
    int code = 3;
    int outer_words = 5;
    int quoted_words = 5;
    int protocol = 17;
    unsigned char destination[4] = {192, 0, 2, 7};
    int source_port = 5060;
    int destination_port = 5060;

    std::string bytes() const {
        std::string out(static_cast<size_t>(outer_words * 4), '\0');
        out[0] = static_cast<char>(0x40 | outer_words);
        out[9] = 1;  // ICMP
        std::string icmp(8, '\0');
        icmp[0] = static_cast<char>(type);
        icmp[1] = static_cast<char>(code);
        out += icmp;
        // The quoted header holds its address fields even when its length
        // field says less.
        std::string quoted(static_cast<size_t>(std::max(quoted_words * 4, 20)), '\0');
        quoted[0] = static_cast<char>(0x40 | quoted_words);
        quoted[9] = static_cast<char>(protocol);
        for (int i = 0; i < 4; i++) quoted[static_cast<size_t>(16 + i)] = static_cast<char>(destination[i]);
        out += quoted;
        const std::string udp_header = {static_cast<char>(source_port >> 8), static_cast<char>(source_port & 255),
                                        static_cast<char>(destination_port >> 8),
                                        static_cast<char>(destination_port & 255), 0, 8, 0, 0};
        return out + udp_header;
    }
};

bool parse(const std::string& bytes, icmp_report& report) {
    return icmp_parse(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), report);
}

bool handle(const std::string& bytes) {
    return icmp_handle_message(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

TEST(IcmpParse, APortUnreachableNamesTheQuotedDestinationAndPorts) {
    icmp_message m;
    m.source_port = 40000;
    icmp_report report;
    ASSERT_TRUE(parse(m.bytes(), report));
    EXPECT_EQ(report.type, 3);
    EXPECT_EQ(report.code, 3);
    EXPECT_EQ(text(report.destination), "192.0.2.7");
    EXPECT_EQ(report.source_port, 40000);
    EXPECT_EQ(report.destination_port, 5060);
    EXPECT_EQ(text(report.remote()), "192.0.2.7:5060");
    EXPECT_EQ(text(report.body()), "3 3");
}

TEST(IcmpParse, HeaderOptionsMoveTheFieldsAndEveryTypeIsTakenAlike) {
    // Options in both headers, a time-exceeded message, high port and
    // address bytes: nothing is read as signed.
    icmp_message m;
    m.type = 11;
    m.code = 0;
    m.outer_words = 6;
    m.quoted_words = 15;
    m.destination[0] = 203;
    m.destination[3] = 255;
    m.source_port = 65535;
    m.destination_port = 33434;
    icmp_report report;
    ASSERT_TRUE(parse(m.bytes(), report));
    EXPECT_EQ(text(report.body()), "11 0");
    EXPECT_EQ(text(report.remote()), "203.0.2.255:33434");
    EXPECT_EQ(report.source_port, 65535);
}

TEST(IcmpParse, MessagesThatDoNotQuoteAUdpDatagramWholeAreDropped) {
    struct bad_case {
        const char* what;
        icmp_message message;
        int cut;  // bytes to take off the end
    };
    icmp_message tcp;
    tcp.protocol = 6;
    icmp_message short_outer;
    short_outer.outer_words = 4;
    icmp_message short_quoted;
    short_quoted.quoted_words = 4;
    icmp_message no_quoted_length;
    no_quoted_length.quoted_words = 0;
    icmp_message quoted_options;
    quoted_options.quoted_words = 6;
    const std::vector<bad_case> cases = {
        {"a TCP segment quoted", tcp, 0},
        {"outer header length below 20", short_outer, 0},
        {"quoted header length below 20", short_quoted, 0},
        {"quoted header length 0", no_quoted_length, 0},
        {"one byte of the UDP ports missing", icmp_message(), 5},
        {"no UDP header", icmp_message(), 8},
        {"quoted header cut", icmp_message(), 20},
        {"ICMP header only", icmp_message(), 28},
        {"options of the quoted header push the ports out", quoted_options, 5},
    };
    for (const bad_case& c : cases) {
        std::string bytes = c.message.bytes();
        bytes.resize(bytes.size() - static_cast<size_t>(c.cut));
        icmp_report report;
        report.type = -1;
        EXPECT_FALSE(parse(bytes, report)) << c.what;
        EXPECT_EQ(report.type, -1) << c.what << ": the report is left alone";
    }
    // Every length below the complete ports is refused, the complete one
    // taken.
    const std::string whole = icmp_message().bytes();
    const size_t complete = 20 + 8 + 20 + 4;
    for (size_t n = 0; n < complete; n++) {
        icmp_report report;
        EXPECT_FALSE(parse(whole.substr(0, n), report)) << n;
    }
    icmp_report report;
    EXPECT_TRUE(parse(whole.substr(0, complete), report));
    EXPECT_FALSE(icmp_parse(nullptr, 100, report));
}

// The daemon with a connected application and a simulated board.
class IcmpReports : public LpcpPeer {
protected:
    void SetUp() override {
        LpcpPeer::SetUp();
        if (HasFatalFailure()) return;
        char pattern[] = "/tmp/icmp-board-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        board_dir = pattern;
        board_set_keyboard_input(false);
        ASSERT_TRUE(board_init(board_dir.c_str()));
    }

    void TearDown() override {
        udp_ports.clear();
        if (icmp_socket >= 0) close(icmp_socket);
        icmp_socket = -1;
        ethernet_device = str("eth0");
        board_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(board_dir, ignored);
        LpcpPeer::TearDown();
    }

    // A UDP tunnel on a free local port (or on the socket of another one).
    udp add_tunnel(const char* name, const udp* sharing = nullptr) {
        udp_port_entry entry;
        if (sharing) {
            entry.socket = *sharing;
        } else {
            EXPECT_TRUE(entry.socket.set_port(0));
        }
        entry.Name = str(name);
        udp_ports.push_back(entry);
        return entry.socket;
    }

    std::string calls_log() const {
        std::ifstream in(board_dir + "/calls.log");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::string board_dir;
};

TEST_F(IcmpReports, TheFirstTunnelOnTheQuotedSourcePortIsNamed) {
    add_tunnel("DNSR");
    const udp sip = add_tunnel("SIP");
    add_tunnel("SIPM", &sip);  // a second tunnel on the same port
    icmp_message m;
    m.source_port = sip.get_port();
    ASSERT_TRUE(handle(m.bytes()));
    EXPECT_EQ(output(),
              "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: 192.0.2.7:5060\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\n"
              "3 3");

    // A datagram that no tunnel sent, and one that is not UDP, are dropped
    // without using the counter.
    icmp_message other = m;
    other.source_port = sip.get_port() == 1 ? 2 : 1;
    icmp_message tcp = m;
    tcp.protocol = 6;
    EXPECT_FALSE(handle(other.bytes()));
    EXPECT_FALSE(handle(tcp.bytes()));
    EXPECT_EQ(output(), "");
    m.code = 1;
    ASSERT_TRUE(handle(m.bytes()));
    const std::string next = output();
    EXPECT_NE(next.find("\r\nCSeq: 2\r\n"), std::string::npos) << next;
    EXPECT_NE(next.find("\r\n\r\n3 1"), std::string::npos) << next;
}

TEST_F(IcmpReports, StartUpTurnsRedirectsOffThroughTheBoardAndReportsARealPortUnreachable) {
    ethernet_device = str("eth0.7");
    icmp_init();
    EXPECT_NE(calls_log().find("write /proc/sys/net/ipv4/conf/eth0.7/accept_redirects 0 (not applied)"),
              std::string::npos)
        << calls_log();
    if (icmp_socket < 0) {
        EXPECT_NE(calls_log().find("icmp: no raw ICMP socket"), std::string::npos) << calls_log();
        GTEST_SKIP() << "no raw ICMP socket here (needs root or CAP_NET_RAW)";
    }
    EXPECT_NE(fcntl(icmp_socket, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(icmp_socket, F_GETFL) & O_NONBLOCK, 0);

    // A datagram of the SIP tunnel to a loopback port that nothing listens
    // on draws the kernel's port unreachable.
    int closed_port = 0;
    const int probe = test_support::loopback_socket(SOCK_DGRAM, closed_port);
    ASSERT_GE(probe, 0);
    close(probe);
    udp sip = add_tunnel("SIP");
    ASSERT_TRUE(sip.set_destination(closed_port, str("127.0.0.1")));
    ASSERT_TRUE(sip.send_pdu(str("OPTIONS")));

    // The raw socket sees every ICMP message of the host: serve it until
    // the one about this datagram has been reported.
    std::string out;
    for (int pass = 0; pass < 50 && out.empty(); pass++) {
        fd_set read_set;
        FD_ZERO(&read_set);
        int highest = -1;
        icmp_prepare_select(read_set, highest);
        ASSERT_EQ(highest, icmp_socket);
        timeval wait{0, 100000};
        if (select(highest + 1, &read_set, nullptr, nullptr, &wait) > 0) icmp_after_select(read_set);
        out = output();
    }
    EXPECT_EQ(out, "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: 127.0.0.1:" + std::to_string(closed_port) +
                       "\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\n3 3");
}

}  // namespace
}  // namespace lpcp_test
