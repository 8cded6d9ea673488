// ICMP error reports of the daemon: reading built ICMP messages, naming the
// UDP tunnel that sent the quoted datagram in TUNNEL UDP ICMP, judging the
// payload a message quotes against the datagrams the tunnel sent there (a
// report that vouches for one passes on every byte quoted, in Base64), the
// redirect switch written through the board, and a real port-unreachable
// from the loopback interface on the raw socket.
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
#include "foundation/clock.h"
#include "foundation/utils.h"
#include "lid/core/icmp_reports.h"
#include "lid/core/interface_address.h"
#include "lid/core/tunnels.h"
#include "support/loopback.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

// An ICMP error message as the raw socket returns it: outer IPv4 header,
// ICMP header, the quoted IPv4 header, the quoted UDP header and the quoted
// payload. Header lengths are in 32-bit words; options are filled with
// zeros.
struct icmp_message {
    int type = 3;
    int code = 3;
    int outer_words = 5;
    int quoted_words = 5;
    int protocol = 17;
    unsigned char destination[4] = {192, 0, 2, 7};
    int source_port = 5060;
    int destination_port = 5060;
    std::string payload;  // the quoted payload bytes
    int udp_length = -1;  // the quoted UDP length field; -1: 8 and the payload's
    // RFC 4884: the original datagram field's length in 32-bit words (0:
    // none given, the field runs to the end), and what follows it.
    int original_words = 0;
    std::string extension;

    std::string bytes() const {
        std::string out(static_cast<size_t>(outer_words * 4), '\0');
        out[0] = static_cast<char>(0x40 | outer_words);
        out[9] = 1;  // ICMP
        std::string icmp(8, '\0');
        icmp[0] = static_cast<char>(type);
        icmp[1] = static_cast<char>(code);
        icmp[5] = static_cast<char>(original_words);
        out += icmp;
        // The quoted header holds its address fields even when its length
        // field says less.
        std::string quoted(static_cast<size_t>(std::max(quoted_words * 4, 20)), '\0');
        quoted[0] = static_cast<char>(0x40 | quoted_words);
        quoted[9] = static_cast<char>(protocol);
        for (int i = 0; i < 4; i++) quoted[static_cast<size_t>(16 + i)] = static_cast<char>(destination[i]);
        const int length = udp_length < 0 ? 8 + static_cast<int>(payload.size()) : udp_length;
        const std::string udp_header = {static_cast<char>(source_port >> 8), static_cast<char>(source_port & 255),
                                        static_cast<char>(destination_port >> 8),
                                        static_cast<char>(destination_port & 255), static_cast<char>(length >> 8),
                                        static_cast<char>(length & 255), 0, 0};
        std::string field = quoted + udp_header + payload;
        if (original_words > 0) field.resize(static_cast<size_t>(original_words * 4), '\0');
        return out + field + extension;
    }
};

// A port unreachable about a datagram from the source port to 127.0.0.last
// at the destination port, quoting `payload`.
icmp_message loopback_unreachable(int source_port, int destination_port, const std::string& payload,
                                  unsigned char last = 1) {
    icmp_message m;
    const unsigned char address[4] = {127, 0, 0, last};
    for (int i = 0; i < 4; i++) m.destination[i] = address[i];
    m.source_port = source_port;
    m.destination_port = destination_port;
    m.payload = payload;
    return m;
}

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
        clock_run();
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

    // A datagram sent through the tunnel as the application asks for it.
    void send_through(const std::string& name, const std::string& remote, const std::string& datagram) {
        receive("TUNNEL UDP PDU LPCP/1.1\r\nCSeq: 7\r\nName: " + name + "\r\nRemote: " + remote +
                "\r\nContent-Length: " + std::to_string(datagram.size()) + "\r\n\r\n" + datagram);
        const std::string reply = output();
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "LPCP/1.1 200 Ok") << remote;
    }

    // The value of a header of a report; "(none)" without it.
    static std::string header_in(const std::string& report, const std::string& name) {
        const std::string key = "\r\n" + name + ": ";
        const size_t at = report.find(key);
        if (at == std::string::npos) return "(none)";
        const size_t start = at + key.size();
        return report.substr(start, report.find("\r\n", start) - start);
    }

    // The Quoted header of the report the message draws; "none" when it
    // draws none. A report that vouches for a datagram must carry in its
    // Quote header, in Base64 on one line, every payload byte the message
    // quotes; any other report carries no Quote.
    std::string quoted_in_report(const icmp_message& m) {
        if (!handle(m.bytes())) {
            EXPECT_EQ(output(), "");
            return "none";
        }
        const std::string out = output();
        const std::string quoted = header_in(out, "Quoted");
        const std::string quote = header_in(out, "Quote");
        if (quoted != "datagram") return quote == "(none)" ? quoted : quoted + " with Quote " + quote;
        const size_t payload = m.udp_length < 0 ? m.payload.size() : static_cast<size_t>(std::max(m.udp_length - 8, 0));
        const std::string expected = m.payload.substr(0, payload);
        if (text(utils::base64_decode(str(quote.c_str()))) != expected) return "datagram with Quote " + quote;
        return quoted;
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
              "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: 192.0.2.7:5060\r\nQuoted: headers\r\nCSeq: 1\r\n"
              "Content-Length: 3\r\n\r\n3 3");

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

    // A quote of what the second tunnel on the port sent names that one.
    int port = 0;
    const int receiver = test_support::loopback_socket(SOCK_DGRAM, port);
    ASSERT_GE(receiver, 0);
    const std::string measure = "measure" + std::string(300, 'm');
    send_through("SIPM", "127.0.0.1:" + std::to_string(port), measure);
    close(receiver);
    ASSERT_TRUE(handle(loopback_unreachable(sip.get_port(), port, measure).bytes()));
    // The 307 bytes quoted follow in Base64, on one line.
    const std::string vouching = output();
    const std::string quote = header_in(vouching, "Quote");
    EXPECT_EQ(text(utils::base64_decode(str(quote.c_str()))), measure);
    EXPECT_EQ(vouching, "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIPM\r\nRemote: 127.0.0.1:" + std::to_string(port) +
                            "\r\nQuoted: datagram\r\nQuote: " + quote +
                            "\r\nCSeq: 3\r\nContent-Length: 3\r\n\r\n3 3");
    // Bytes neither sent there count as the headers alone, named after the
    // first tunnel on the port.
    ASSERT_TRUE(handle(loopback_unreachable(sip.get_port(), port, "never" + std::string(300, 'n')).bytes()));
    EXPECT_EQ(output(), "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: 127.0.0.1:" + std::to_string(port) +
                            "\r\nQuoted: headers\r\nCSeq: 4\r\nContent-Length: 3\r\n\r\n3 3");
}

// Bytes that differ at every place from any other text of the tests: byte
// i is a letter chosen by i and the seed, with a NUL at 300.
std::string datagram_text(int length, int seed) {
    std::string out(static_cast<size_t>(length), 'a');
    for (int i = 0; i < length; i++) out[static_cast<size_t>(i)] = static_cast<char>('A' + (i * 7 + seed) % 26);
    if (length > 300) out[300] = '\0';
    return out;
}

TEST_F(IcmpReports, AQuoteCountsOnlyAsFarAsItIsTheStartOfADatagramTheTunnelSentThere) {
    // A clock of its own, behind any that ran before: the calls log's
    // throttle starts afresh.
    clock_stop(1000000000, 0);
    const udp sip = add_tunnel("SIP");
    int first_port = 0, second_port = 0;
    const int first = test_support::loopback_socket(SOCK_DGRAM, first_port);
    const int second = test_support::loopback_socket(SOCK_DGRAM, second_port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int unsent_port = first_port == 65535 ? first_port - 1 : first_port + 1;
    const std::string long_one = datagram_text(600, 0);
    const std::string short_one = "OPTIONS sip:x SIP/2.0\r\n\r\n";
    const std::string elsewhere = datagram_text(600, 5);
    send_through("SIP", "127.0.0.1:" + std::to_string(first_port), long_one);
    send_through("SIP", "127.0.0.1:" + std::to_string(first_port), short_one);
    send_through("SIP", "127.0.0.1:" + std::to_string(second_port), elsewhere);
    close(first);
    close(second);

    const auto changed_at = [&](int i) {
        std::string out = long_one.substr(0, 520);
        out[static_cast<size_t>(i)] ^= 1;
        return out;
    };
    struct row {
        const char* what;
        int port;
        std::string payload;
        int udp_length;  // -1: 8 and the payload's
        int original_words;
        std::string extension;
        // The report's Quoted header, "none" without a report. A quote of
        // bytes the tunnel never sent there (foreign) counts as the headers
        // alone: a NAT on the path may have rewritten them.
        const char* quoted;
    };
    const std::string extension = std::string("\x20\x00\x00\x00\x00\x08\x01\x01", 8);
    const std::vector<row> rows = {
        {"the first 520 bytes of a 600-byte datagram, as a host quotes it", first_port, long_one.substr(0, 520), 608,
         0, "", "datagram"},
        {"all of a short datagram, which anyone could guess", first_port, short_one, -1, 0, "", "headers"},
        {"its first 256 bytes, the least that stands for it", first_port, long_one.substr(0, 256), 608, 0, "",
         "datagram"},
        {"its first 255 bytes", first_port, long_one.substr(0, 255), 608, 0, "", "headers"},
        {"the headers alone", first_port, "", 608, 0, "", "headers"},
        {"the headers alone, for a port the tunnel never sent to", unsent_port, "", 608, 0, "", "headers"},
        {"a byte changed within the first 256", first_port, changed_at(200), 608, 0, "", "headers"},
        {"a byte changed in the first", first_port, changed_at(0), 608, 0, "", "headers"},
        {"a byte changed past the first 256 (they are not kept)", first_port, changed_at(400), 608, 0, "",
         "datagram"},
        {"100 bytes the tunnel never sent", first_port, std::string(100, 'z'), 608, 0, "", "headers"},
        {"a short quote of bytes the tunnel never sent", first_port, "REGISTER", 608, 0, "", "headers"},
        {"a datagram sent to the other destination", first_port, elsewhere.substr(0, 520), 608, 0, "", "headers"},
        {"a datagram sent there, quoted for the other destination", second_port, long_one.substr(0, 520), 608, 0,
         "", "headers"},
        {"the right bytes for a port the tunnel never sent to, of which nothing is kept", unsent_port,
         long_one.substr(0, 520), 608, 0, "", "headers"},
        {"the right bytes under another length", first_port, long_one.substr(0, 520), 609, 0, "", "headers"},
        {"a 128-byte field of RFC 4884 holding 300 bytes of a long one, an extension behind", first_port,
         long_one.substr(0, 300), 608, 82, extension, "datagram"},
        {"a 128-byte field of RFC 4884 holding 100 bytes of a long one, an extension behind", first_port,
         long_one.substr(0, 100), 608, 32, extension, "headers"},
    };
    for (const row& r : rows) {
        icmp_message m = loopback_unreachable(sip.get_port(), r.port, r.payload);
        m.udp_length = r.udp_length;
        m.original_words = r.original_words;
        m.extension = r.extension;
        EXPECT_EQ(quoted_in_report(m), r.quoted) << r.what;
    }
    // A path that asks for smaller packets fails nothing, whatever it quotes.
    icmp_message smaller = loopback_unreachable(sip.get_port(), first_port, long_one.substr(0, 520));
    smaller.udp_length = 608;
    smaller.code = 4;
    EXPECT_EQ(quoted_in_report(smaller), "none");
    // The foreign ones are in the calls log: one line for the burst, and
    // 10 seconds on, one more with the count of those held back.
    std::string log = calls_log();
    const std::string refused = "3 3 for 127.0.0.1:" + std::to_string(first_port) +
                                " from tunnel SIP quotes bytes it never sent there; reported as the headers alone";
    const size_t line = log.find(refused);
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("never sent there", line + refused.size()), std::string::npos) << log;
    clock_advance(10000);
    EXPECT_EQ(quoted_in_report(loopback_unreachable(sip.get_port(), first_port, "never sent")), "headers");
    log = calls_log();
    EXPECT_NE(log.find(refused + " (and 6 more since the last one)"), std::string::npos) << log;
}

TEST_F(IcmpReports, ATunnelKeepsItsLastFourDatagramsForEachOfItsLast32Destinations) {
    const udp sip = add_tunnel("SIP");
    int port = 0;
    const int receiver = test_support::loopback_socket(SOCK_DGRAM, port);
    ASSERT_GE(receiver, 0);
    const std::string remote = "127.0.0.1:" + std::to_string(port);
    const auto quote = [&](unsigned char last, const std::string& datagram) {
        return quoted_in_report(loopback_unreachable(sip.get_port(), port, datagram, last));
    };
    std::vector<std::string> sent;
    for (int i = 0; i < 5; i++) {
        sent.push_back(datagram_text(300, i));
        send_through("SIP", remote, sent.back());
    }
    EXPECT_EQ(quote(1, sent[0]), "headers") << "the oldest of five gave way";
    for (int i = 1; i < 5; i++) EXPECT_EQ(quote(1, sent[static_cast<size_t>(i)]), "datagram") << i;
    // A repetition of one kept moves it up: the next new one pushes out
    // the one sent longest ago.
    send_through("SIP", remote, sent[1]);
    sent.push_back(datagram_text(300, 5));
    send_through("SIP", remote, sent.back());
    EXPECT_EQ(quote(1, sent[1]), "datagram");
    EXPECT_EQ(quote(1, sent[2]), "headers");

    // 32 other destinations (other loopback addresses, the same port):
    // the first gives way after 31, the last 32 are kept.
    close(receiver);
    for (int a = 2; a <= 33; a++) {
        send_through("SIP", "127.0.0." + std::to_string(a) + ":" + std::to_string(port), sent[5]);
        if (a == 32) { EXPECT_EQ(quote(1, sent[5]), "datagram") << "31 others"; }
    }
    EXPECT_EQ(quote(1, sent[5]), "headers") << "32 others: nothing is kept of it";
    for (int a = 2; a <= 33; a++)
        EXPECT_EQ(quote(static_cast<unsigned char>(a), sent[5]), "datagram") << a;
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
    add_tunnel("SIP");
    send_through("SIP", "127.0.0.1:" + std::to_string(closed_port), "OPTIONS" + std::string(300, 'o'));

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
    // The kernel quotes the whole datagram: the report vouches for it, and
    // passes it on.
    const std::string quote = header_in(out, "Quote");
    EXPECT_EQ(text(utils::base64_decode(str(quote.c_str()))), "OPTIONS" + std::string(300, 'o'));
    EXPECT_EQ(out, "TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: 127.0.0.1:" + std::to_string(closed_port) +
                       "\r\nQuoted: datagram\r\nQuote: " + quote + "\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\n3 3");
}

}  // namespace
}  // namespace lpcp_test
