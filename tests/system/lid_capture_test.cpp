// Packet capture on the wire: lid runs in a namespace "phone" whose eth0 is
// joined by a veth pair to a namespace "peer". The test plays the phone
// application: it switches capturing on with PCAP START, sends SIP and DNS
// datagrams through lid's tunnels to collectors in "peer", and switches it
// off; one datagram makes a frame longer than the 15000 bytes captured of
// each. The PCAP PDUs lid sent, put behind a libpcap file header, form a file
// that tshark reads as SIP and DNS, and whose frames are those that tcpdump
// recorded on the same interface meanwhile. While capturing starts, the
// phone's loopback interface is kept busy: none of its frames may enter the
// capture. Skipped without root, ip and nft, and when tcpdump or tshark are
// missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/dnsmasq_peer.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

std::string request(const std::string& line, const std::string& headers, const std::string& body = "") {
    std::string out = line + " LPCP/1.1\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// The frames of a libpcap file (microsecond, little-endian, as tcpdump
// writes it here).
std::vector<std::string> pcap_frames(const std::string& file) {
    std::vector<std::string> out;
    for (size_t at = 24; at + 16 <= file.size();) {
        const size_t n = le32(file, at + 8);
        if (at + 16 + n > file.size()) break;
        out.push_back(file.substr(at + 16, n));
        at += 16 + n;
    }
    return out;
}

// A frame of the test's own traffic: SIP and DNS through lid's tunnels.
// What else crosses the link (neighbour discovery and the like) may fall
// before or after tcpdump's recording on a loaded machine.
bool of_the_test(const std::string& frame) {
    return frame.find("capture-1") != std::string::npos || frame.find("example") != std::string::npos ||
           frame.find("JUMBO") != std::string::npos;
}

// Frames of the test's own traffic among those.
size_t test_frames(const std::vector<std::string>& frames) {
    size_t n = 0;
    for (const std::string& frame : frames) n += of_the_test(frame);
    return n;
}

// Datagrams on the loopback interface of the namespace it is made in, sent
// without pause until it stops: a socket sends to itself, and what its full
// receive buffer cannot take is dropped after it has crossed the interface.
class loopback_chatter {
public:
    static constexpr const char* marker = "loopback-chatter";

    loopback_chatter() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        for (std::thread& sender : senders)
            sender = std::thread([this, a] {
                while (!stopping) {
                    if (sendto(fd, marker, std::strlen(marker), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a),
                               sizeof a) > 0)
                        sent++;
                }
            });
    }
    ~loopback_chatter() {
        stop();
        if (fd >= 0) close(fd);
    }
    loopback_chatter(const loopback_chatter&) = delete;
    loopback_chatter& operator=(const loopback_chatter&) = delete;

    void stop() {
        stopping = true;
        for (std::thread& sender : senders)
            if (sender.joinable()) sender.join();
    }

    std::atomic<long> sent{0};

private:
    int fd = -1;
    std::atomic<bool> stopping{false};
    // Several senders, so that the interface is busy whenever lid runs.
    std::thread senders[4];
};

// The libpcap file header: version 2.4, snapshot length 65535, Ethernet.
std::string pcap_file_header() {
    return std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
           std::string("\xFF\xFF\x00\x00\x01\x00\x00\x00", 8);
}

TEST(LidCapture, PcapPdusFormAFileWithTheFramesOfTheInterface) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string tcpdump = installed_program("tcpdump");
    const std::string tshark = installed_program("tshark");
    if (tcpdump.empty()) GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump)";
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";

    network_namespace phone("phone"), peer("peer");
    ASSERT_TRUE(phone.ok() && peer.ok()) << phone.error() << peer.error();
    ASSERT_TRUE(connect_namespaces(phone, "eth0", "10.77.0.2/24", peer, "lan0", "10.77.0.1/24"))
        << phone.error() << peer.error();
    // Frames longer than the capture's 15000 bytes can pass the link.
    ASSERT_TRUE(phone.ip({"link", "set", "eth0", "mtu", "20000"})) << phone.error();
    ASSERT_TRUE(peer.ip({"link", "set", "lan0", "mtu", "20000"})) << peer.error();
    udp_collector sip, dns;
    std::optional<fake_application> application;
    std::optional<loopback_chatter> chatter;
    {
        namespace_guard inside(peer);
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(sip.open("10.77.0.1", 5060));
        ASSERT_TRUE(dns.open("10.77.0.1", 53));
    }
    {
        namespace_guard inside(phone);
        ASSERT_TRUE(inside.entered());
        application.emplace();
    }
    lid_process lid;
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"dhcp:RW:off"}));
    const std::string recorded = lid.board() + "/tcpdump.pcap";
    namespace_program recorder(phone, {tcpdump, "-i", "eth0", "--immediate-mode", "-U", "-n", "-s", "0", "-w", recorded},
                               lid.board() + "/tcpdump.log");
    // tcpdump says so once its filter is set: frames before are not its.
    for (int i = 0; i < 1000 && lid.read("tcpdump.log").find("listening on") == std::string::npos; i++)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(lid.read("tcpdump.log").find("listening on"), std::string::npos) << lid.read("tcpdump.log");

    lid.run_in_namespace(phone.name());
    ASSERT_TRUE(lid.start("/bin/true", application->port));
    std::unique_ptr<lpcp_peer> connection = application->accept(60s);
    ASSERT_TRUE(connection) << lid.read("stderr");
    ASSERT_FALSE(connection->until(is_request("SETTINGS END"), 20s).empty());

    {
        namespace_guard inside(phone);
        ASSERT_TRUE(inside.entered());
        chatter.emplace();
    }
    for (int i = 0; i < 1000 && chatter->sent == 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_GT(chatter->sent, 0) << "no datagram on the loopback interface";
    ASSERT_TRUE(connection->send(request("PCAP START", "CSeq: 1\r\n")));
    ASSERT_TRUE(connection->send(request("TUNNEL UDP SETUP", "Name: SIP\r\nPort: 5060\r\nCSeq: 2\r\n")));
    ASSERT_TRUE(connection->send(request("TUNNEL UDP SETUP", "Name: DNSR\r\nPort: 0\r\nCSeq: 3\r\n")));
    const std::string options = "OPTIONS sip:10.77.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.77.0.2:5060;branch=z9hG4bK1\r\n"
                                "From: <sip:phone@10.77.0.2>;tag=1\r\nTo: <sip:10.77.0.1>\r\nCall-ID: capture-1\r\n"
                                "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                              dns_question("sip.example.test", 1);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(connection->send(request("TUNNEL UDP PDU", "Name: SIP\r\nRemote: 10.77.0.1:5060\r\nCSeq: " +
                                                                   std::to_string(10 + i) + "\r\n", options)));
        ASSERT_TRUE(connection->send(request("TUNNEL UDP PDU", "Name: DNSR\r\nRemote: 10.77.0.1:53\r\nCSeq: " +
                                                                   std::to_string(20 + i) + "\r\n", query)));
    }
    const std::string jumbo = "JUMBO" + std::string(16000, 'j');
    ASSERT_TRUE(connection->send(request("TUNNEL UDP PDU", "Name: SIP\r\nRemote: 10.77.0.1:5060\r\nCSeq: 30\r\n", jumbo)));
    ASSERT_FALSE(connection->until([](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == "1"; },
                                   10s)
                     .empty());
    chatter->stop();
    ASSERT_TRUE(sip.wait_for("capture-1", 3, 10s));
    ASSERT_TRUE(sip.wait_for("JUMBO", 1, 10s));
    ASSERT_TRUE(dns.wait_for("sip", 3, 10s));
    // Capturing stops once lid has sent the frames of the test's seven
    // datagrams: on a loaded machine lid reads its capture socket later than
    // the datagrams arrive, and what it has not read when it stops is lost.
    size_t sent_by_lid = 0;
    const auto seven_captured = [&](const lpcp_message& m) {
        if (m.is_request("PCAP PDU") && m.body.size() > 16 && of_the_test(m.body.substr(16))) sent_by_lid++;
        return sent_by_lid >= 7;
    };
    ASSERT_FALSE(connection->until(seven_captured, 20s).empty()) << sent_by_lid << " of the test's frames captured";
    ASSERT_TRUE(connection->send(request("PCAP STOP", "CSeq: 4\r\n")));
    const auto messages =
        connection->until([](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == "4"; }, 10s);
    ASSERT_FALSE(messages.empty());
    // Likewise tcpdump, which loses what it has not written when it is
    // stopped: it is stopped once its file holds as many.
    for (int i = 0; i < 1000 && test_frames(pcap_frames(lid.read("tcpdump.pcap"))) < 7; i++)
        std::this_thread::sleep_for(20ms);
    recorder.stop();

    // The PDUs, each one libpcap record of a frame, make a file.
    std::string assembled = pcap_file_header();
    int records = 0;
    bool start_answered = false;
    for (const lpcp_message& m : connection->seen) {
        start_answered |= m.is_reply() && m.header("CSeq") == "1" && m.start_line == "LPCP/1.1 200 Ok";
        if (!m.is_request("PCAP PDU")) continue;
        ASSERT_GE(m.body.size(), 16u);
        EXPECT_EQ(m.header("Content-Length"), std::to_string(m.body.size()));
        EXPECT_LE(m.body.size(), 15016u) << "frames are cut to 15000 bytes";
        EXPECT_EQ(le32(m.body, 8), m.body.size() - 16) << "captured length";
        EXPECT_EQ(le32(m.body, 12), m.body.size() - 16) << "length on the wire";
        assembled += m.body;
        records++;
    }
    EXPECT_TRUE(start_answered);
    ASSERT_GE(records, 6) << "frames captured";
    const std::string file = lid.board() + "/lid.pcap";
    ASSERT_TRUE(test_support::write_binary(file, assembled));

    std::string listing;
    ASSERT_EQ(run_program({tshark, "-r", file, "-n"}, &listing), 0) << listing;
    size_t sip_frames = 0, dns_frames = 0;
    for (size_t at = 0; (at = listing.find("OPTIONS sip:10.77.0.1", at)) != std::string::npos; at++) sip_frames++;
    for (size_t at = 0; (at = listing.find("Standard query 0x1234 A sip.example.test", at)) != std::string::npos;
         at++)
        dns_frames++;
    EXPECT_EQ(sip_frames, 3u) << listing;
    EXPECT_EQ(dns_frames, 3u) << listing;

    // Every SIP and DNS frame lid captured is one tcpdump recorded, and
    // every one tcpdump recorded is in lid's capture.
    const std::vector<std::string> ours = pcap_frames(assembled);
    const std::vector<std::string> theirs = pcap_frames(lid.read("tcpdump.pcap"));
    const std::multiset<std::string> recorded_frames(theirs.begin(), theirs.end());
    const std::multiset<std::string> captured_frames(ours.begin(), ours.end());
    ASSERT_FALSE(theirs.empty()) << lid.read("tcpdump.log");
    // The long frame is there as its first 15000 bytes.
    int cut = 0;
    for (const std::string& frame : ours) {
        if (frame.find("JUMBO") != std::string::npos) {
            cut++;
            EXPECT_EQ(frame.size(), 15000u);
            bool prefix = false;
            for (const std::string& full : theirs) prefix |= full.size() > 15000 && full.compare(0, 15000, frame) == 0;
            EXPECT_TRUE(prefix) << "the cut frame is the start of the one tcpdump recorded";
            continue;
        }
        EXPECT_EQ(frame.find(loopback_chatter::marker), std::string::npos) << "a frame of the loopback interface";
        if (!of_the_test(frame)) continue;
        EXPECT_EQ(recorded_frames.count(frame), 1u) << "a frame tcpdump lacks";
    }
    EXPECT_EQ(cut, 1);
    int compared = 0;
    for (const std::string& frame : theirs) {
        if (!of_the_test(frame) || frame.find("JUMBO") != std::string::npos) continue;
        EXPECT_EQ(captured_frames.count(frame), 1u) << "a frame lid lacks";
        compared++;
    }
    EXPECT_EQ(compared, 6);
    EXPECT_FALSE(lid.exit_status(0ms)) << lid.read("stderr");
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

// The phone's side of a capture test: namespaces "phone" and "peer" joined
// by a veth pair (eth0 10.77.0.2, lan0 10.77.0.1), and lid in "phone" with
// the settings given, connected to a fake application that listens on the
// loopback address of "phone" or, when `application_address` names one, on
// that address in "peer".
struct capture_board {
    capture_board() : phone("phone"), peer("peer") {}

    // False (with a failure reported) when a step fails.
    bool start(const std::vector<std::string>& settings, const std::string& application_address = "") {
        if (!phone.ok() || !peer.ok() ||
            !connect_namespaces(phone, "eth0", "10.77.0.2/24", peer, "lan0", "10.77.0.1/24")) {
            ADD_FAILURE() << phone.error() << peer.error();
            return false;
        }
        {
            namespace_guard inside(application_address.empty() ? phone : peer);
            if (!inside.entered()) return false;
            if (application_address.empty())
                application.emplace();
            else
                application.emplace(application_address);
        }
        if (!application->listening() || !test_support::write_settings_log(lid.board(), settings)) return false;
        lid.run_in_namespace(phone.name());
        if (!lid.start("/bin/true", application->port)) return false;
        connection = application->accept(60s);
        if (!connection) {
            ADD_FAILURE() << "lid did not connect\n" << lid.read("stderr");
            return false;
        }
        return !connection->until(is_request("SETTINGS END"), 20s).empty();
    }

    // The status line of lid's reply to the request with that CSeq.
    std::string reply_to(const std::string& line, int cseq, const std::string& headers = "") {
        const std::string n = std::to_string(cseq);
        if (!connection->send(request(line, headers + "CSeq: " + n + "\r\n"))) return "(not sent)";
        const auto messages =
            connection->until([&](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == n; }, 10s);
        return messages.empty() ? std::string("(no reply)") : messages.back().start_line;
    }

    // The frames of the PCAP PDUs lid has sent so far, after reading what
    // comes within the time.
    std::vector<std::string> captured_after(std::chrono::milliseconds span) {
        connection->until([](const lpcp_message&) { return false; }, span);
        std::vector<std::string> frames;
        for (const lpcp_message& m : connection->seen)
            if (m.is_request("PCAP PDU") && m.body.size() >= 16) frames.push_back(m.body.substr(16));
        return frames;
    }

    network_namespace phone, peer;
    std::optional<fake_application> application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
};

// An IPv4 TCP segment from or to the port, in an untagged Ethernet frame.
bool tcp_of_port(const std::string& frame, int port) {
    if (frame.size() < 34 || frame[12] != '\x08' || frame[13] != '\x00' || frame[23] != '\x06') return false;
    const size_t tcp = 14 + (static_cast<unsigned char>(frame[14]) & 0x0F) * 4u;
    if (frame.size() < tcp + 4) return false;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(frame[i]) << 8 | static_cast<unsigned char>(frame[i + 1]); };
    return at(tcp) == port || at(tcp + 2) == port;
}

// With a vlan setting the interface is eth0.5, which this board never makes.
// A capture without its interface is refused: no socket bound to every
// interface, so nothing of loopback (where the LPCP connection runs, and the
// chatter meanwhile) and no PDU at all; the refusal is logged.
TEST(LidCapture, WithoutItsInterfaceStartIsRefusedAndNothingCaptured) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    capture_board board;
    ASSERT_TRUE(board.start({"dhcp:RW:off", "vlan:RW:5"}));
    std::optional<loopback_chatter> chatter;
    {
        namespace_guard inside(board.phone);
        ASSERT_TRUE(inside.entered());
        chatter.emplace();
    }
    EXPECT_EQ(board.reply_to("PCAP START", 1), "LPCP/1.1 503 Capture not started");
    const std::vector<std::string> frames = board.captured_after(2s);
    chatter->stop();
    EXPECT_GT(chatter->sent, 0);
    EXPECT_EQ(frames.size(), 0u) << "frames captured without the interface";
    EXPECT_NE(board.lid.read("calls.log").find("lid: packet capture on eth0.5 refused"), std::string::npos)
        << board.lid.read("calls.log");
    EXPECT_EQ(board.reply_to("PCAP STOP", 2), "LPCP/1.1 200 Ok");
    board.lid.expect_running_clean();
}

// The application on another host (the setting vantserver1): the LPCP
// connection crosses the captured interface. Its frames stay out of the
// capture, so the application's commands do not land in the trace and the
// PDUs sent are not captured again without end; the test's own datagrams
// are captured.
TEST(LidCapture, TheLpcpConnectionOnTheInterfaceIsNotCaptured) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    capture_board board;
    udp_collector sip;
    ASSERT_TRUE(board.start({"dhcp:RW:off", "vantserver1:RW:10.77.0.1"}, "10.77.0.1"));
    {
        namespace_guard inside(board.peer);
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(sip.open("10.77.0.1", 5060));
    }
    EXPECT_EQ(board.reply_to("PCAP START", 1), "LPCP/1.1 200 Ok");
    EXPECT_EQ(board.reply_to("TUNNEL UDP SETUP", 2, "Name: SIP\r\nPort: 5060\r\n"), "LPCP/1.1 200 Ok");
    const std::string options = "OPTIONS sip:10.77.0.1 SIP/2.0\r\nCall-ID: capture-1\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(board.connection->send(request(
            "TUNNEL UDP PDU", "Name: SIP\r\nRemote: 10.77.0.1:5060\r\nCSeq: " + std::to_string(10 + i) + "\r\n", options)));
    ASSERT_TRUE(sip.wait_for("capture-1", 3, 10s));
    size_t of_ours = 0;
    board.connection->until(
        [&](const lpcp_message& m) {
            of_ours += m.is_request("PCAP PDU") && m.body.find("capture-1") != std::string::npos;
            return of_ours >= 3;
        },
        20s);
    const std::vector<std::string> frames = board.captured_after(1s);
    EXPECT_EQ(board.reply_to("PCAP STOP", 3), "LPCP/1.1 200 Ok");
    size_t lpcp = 0, sip_frames = 0;
    for (const std::string& frame : frames) {
        lpcp += tcp_of_port(frame, board.application->port);
        sip_frames += frame.find("capture-1") != std::string::npos;
    }
    EXPECT_EQ(lpcp, 0u) << "frames of the LPCP connection among " << frames.size() << " captured";
    EXPECT_EQ(sip_frames, 3u);
    board.lid.expect_running_clean();
}

// An interface that goes away while capturing takes the capture with it: the
// socket stays bound to that interface (it is never bound again to every
// interface), so nothing of loopback comes after.
TEST(LidCapture, AnInterfaceThatGoesAwayLeavesNothingCaptured) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    capture_board board;
    ASSERT_TRUE(board.start({"dhcp:RW:off"}));
    EXPECT_EQ(board.reply_to("PCAP START", 1), "LPCP/1.1 200 Ok");
    ASSERT_TRUE(board.phone.ip({"link", "del", "eth0"})) << board.phone.error();
    std::optional<loopback_chatter> chatter;
    {
        namespace_guard inside(board.phone);
        ASSERT_TRUE(inside.entered());
        chatter.emplace();
    }
    const std::vector<std::string> frames = board.captured_after(2s);
    chatter->stop();
    EXPECT_GT(chatter->sent, 0);
    for (const std::string& frame : frames)
        EXPECT_EQ(frame.find(loopback_chatter::marker), std::string::npos) << "a frame of the loopback interface";
    EXPECT_LT(frames.size(), 20u);
    EXPECT_EQ(board.reply_to("PCAP STOP", 2), "LPCP/1.1 200 Ok");
    board.lid.expect_running_clean();
}

}  // namespace
