// The LPCP command executor seen from the application's side of thePort:
// the status of every command word, the CSeq lines of replies, framing of
// split and joined blocks, and the bound of the receive buffer.
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "board/board.h"
#include "foundation/utils.h"
#include "lid/core/interface_address.h"
#include "lid/core/packet_capture.h"
#include "lid/media/matrix_display.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

using LpcpExecutor = LpcpPeer;

TEST_F(LpcpExecutor, RepliesByCommandWord) {
    struct row {
        std::string request;
        std::string reply;  // empty: nothing is sent
    } rows[] = {
        {"FOO bar LPCP/1.1\r\nCSeq: 3\r\n\r\n", "LPCP/1.1 500 Bad Format\r\nCSeq: 3\r\n\r\n"},
        // An RTP sub-command the daemon does not know.
        {"RTP START LPCP/1.1\r\nCSeq: 1\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 1\r\n\r\n"},
        {"SPEAKER FOO LPCP/1.1\r\nCSeq: 1\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 1\r\n\r\n"},
        {"MIC FOO LPCP/1.1\r\nCSeq: 1\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 1\r\n\r\n"},
        {"FILE PUT LPCP/1.1\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc", "LPCP/1.1 500 Bad Request\r\nCSeq: 1\r\n\r\n"},
        // PCAP: no capture without a capture socket (the board here has
        // none); STOP while off is fine; other words are refused.
        {"PCAP START LPCP/1.1\r\nCSeq: 1\r\n\r\n", "LPCP/1.1 503 Capture not started\r\nCSeq: 1\r\n\r\n"},
        {"pcap stop LPCP/1.1\r\nCSeq: 2\r\n\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 2\r\n\r\n"},
        {"PCAP STOP LPCP/1.1\r\nCSeq: 3\r\n\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 3\r\n\r\n"},
        {"PCAP PAUSE LPCP/1.1\r\nCSeq: 4\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 4\r\n\r\n"},
        // KEYS: words and values ignore case.
        {"keys click lpcp/1.1\r\nvalue: off\r\nCSeq: 4\r\n\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 4\r\n\r\n"},
        {"KEYS CLICK LPCP/1.1\r\nValue:\tOff \r\nCSeq: 4\r\n\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 4\r\n\r\n"},
        {"KEYS CLICK LPCP/1.1\r\nValue: on\r\nCSeq: 5\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 5\r\n\r\n"},
        {"KEYS CLICK LPCP/1.1\r\nCSeq: 5\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 5\r\n\r\n"},
        {"KEYS BEEP LPCP/1.1\r\nValue: off\r\nCSeq: 6\r\n\r\n", "LPCP/1.1 500 Bad Request\r\nCSeq: 6\r\n\r\n"},
        // A header line in the body is not a header.
        {"KEYS CLICK LPCP/1.1\r\nCSeq: 7\r\nContent-Length: 12\r\n\r\nValue: off\r\n",
         "LPCP/1.1 500 Bad Request\r\nCSeq: 7\r\n\r\n"},
        // Every CSeq line is copied whole, in order; none: status line only.
        {"KEYS CLICK LPCP/1.1\r\nCSeq: 1\r\nValue: off\r\ncseq:2\r\n\r\n", "LPCP/1.1 200 Ok\r\nCSeq: 1\r\ncseq:2\r\n\r\n"},
        {"FOO bar LPCP/1.1\r\n\r\n", "LPCP/1.1 500 Bad Format\r\n\r\n"},
        {"FOO bar LPCP/1.1\r\nContent-Length: 8\r\n\r\nCSeq: 99", "LPCP/1.1 500 Bad Format\r\n\r\n"},
        // Replies of the application are not answered.
        {"LPCP/1.1 200 Ok\r\nCSeq: 9\r\n\r\n", ""},
        {"lpcp/1.0 500 Bad Request\r\nCSeq: 9\r\n\r\n", ""},
    };
    for (const row& r : rows) {
        receive(r.request);
        EXPECT_EQ(output(), r.reply) << r.request;
        EXPECT_TRUE(theSP.pending().is_empty()) << r.request;
    }
    EXPECT_EQ(LPCP::cseq, 1);  // replies never use the counter
}

TEST_F(LpcpExecutor, ACapturedFrameIsOneLibpcapRecord) {
    const std::string frame(60, '\x5A');
    const int cseq = LPCP::cseq;
    theSP.pcap_pdu(pcap_record(0x01020304, 250000, str(frame.data(), 60)));
    const std::string record = std::string("\x04\x03\x02\x01\x90\xD0\x03\x00\x3C\x00\x00\x00\x3C\x00\x00\x00", 16);
    EXPECT_EQ(output(), "PCAP PDU LPCP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: 76\r\n\r\n" + record +
                            frame);
}

TEST_F(LpcpExecutor, InfoSendsTheRegistrationBeforeItsReply) {
    StoreSetting(str("mac"), str("025AC3000001"), str("R"));
    StoreSetting(str("phone_type"), str("drux710-SIP"), str("RW"));
    StoreSetting(str("ip_adr"), str("10.0.0.5"), str(""));
    receive("INFO X LPCP/1.1\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(output(),
              "SETTINGS INFO LPCP/1.1\r\nBuild: 3445\r\nType: drux710-SIP\r\nMAC: 025AC3000001\r\n"
              "IP-Adr: 10.0.0.5\r\nHostname: 10.0.0.5\r\nCSeq: 1\r\n\r\n"
              "SETTINGS PARM LPCP/1.1\r\nName: ip_adr\r\nPermission: RW\r\nCSeq: 2\r\nContent-Length: 8\r\n\r\n10.0.0.5"
              "SETTINGS PARM LPCP/1.1\r\nName: phone_type\r\nPermission: RW\r\nCSeq: 3\r\nContent-Length: 11\r\n\r\n"
              "drux710-SIP"
              "SETTINGS PARM LPCP/1.1\r\nName: mac\r\nPermission: R\r\nCSeq: 4\r\nContent-Length: 12\r\n\r\n"
              "025AC3000001"
              "SETTINGS END LPCP/1.1\r\nCSeq: 5\r\n\r\n"
              "LPCP/1.1 200 Ok\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(LPCP::cseq, 6);
}

TEST_F(LpcpExecutor, JoinedAndSplitBlocks) {
    // Two requests in one block: both answered, in order.
    receive("FOO a LPCP/1.1\r\nCSeq: 1\r\n\r\nKEYS CLICK LPCP/1.1\r\nCSeq: 2\r\nValue: off\r\n\r\n");
    EXPECT_EQ(output(), "LPCP/1.1 500 Bad Format\r\nCSeq: 1\r\n\r\nLPCP/1.1 200 Ok\r\nCSeq: 2\r\n\r\n");

    // Five body bytes announced, three arrived: nothing yet; the request
    // runs once, when its last byte arrives.
    receive("FOO b LPCP/1.1\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nabc");
    EXPECT_EQ(output(), "");
    receive("d");
    EXPECT_EQ(output(), "");
    receive("eFOO c LPCP/1.1\r\nCSe");
    EXPECT_EQ(output(), "LPCP/1.1 500 Bad Format\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(text(theSP.pending()), "FOO c LPCP/1.1\r\nCSe");
    receive("q: 4\r\n\r\n");
    EXPECT_EQ(output(), "LPCP/1.1 500 Bad Format\r\nCSeq: 4\r\n\r\n");
    EXPECT_TRUE(theSP.pending().is_empty());
}

// However a stream is cut into blocks, the executor runs exactly the
// messages that framing every block's buffer afresh would give: it skips
// framing attempts that cannot succeed, but never misses a message that
// became complete (a body completed, a header block ended by a pair of line
// ends, or a header block that ended at LF LF replaced by a later
// CR LF CR LF).
TEST_F(LpcpExecutor, AnyCuttingRunsTheMessagesThatFreshFramingFinds) {
    const std::string stream =
        "FOO a LPCP/1.1\r\nCSeq: 1\r\n\r\n"
        "KEYS CLICK LPCP/1.1\r\nCSeq: 2\r\nValue: off\r\nContent-Length: 4\r\n\r\n\r\n\r\n"
        "BAR b LPCP/1.1\nCSeq: 3\nl: 2\n\nxy"
        "KEYS CLICK LPCP/1.1\r\nCSeq: 4\r\nValue: off\r\n\r\n"
        "FOO c LPCP/1.1\r\nCSeq: 5\r\nContent-Length: 3000\r\n\r\n" +
        std::string(3000, 'z') + "FOO d LPCP/1.1\rCSeq: 6\r\r" + "FOO e LPCP/1.1\r\nCSeq: 7\r\n\r\n";

    std::mt19937 random(7);
    for (int round = 0; round < 16; round++) {
        std::vector<std::string> blocks;
        for (size_t at = 0; at < stream.size();) {
            const size_t n = round == 0 ? stream.size() : round == 1 ? 1 : 1 + random() % (round * 30);
            blocks.push_back(stream.substr(at, n));
            at += n;
        }

        // The replies that fresh framing of every block's buffer gives.
        std::string rest;
        for (const std::string& b : blocks) {
            rest += b;
            for (;;) {
                const str m = utils::get_first_packet_daemon(make(rest), true);
                if (m.is_empty()) break;
                theSP.lpcp_command(m);
                rest.erase(0, static_cast<size_t>(m.length()));
            }
        }
        const std::string expected = output();
        EXPECT_NE(expected.find("CSeq: 5"), std::string::npos);

        theSP.reset_buffer();
        for (const std::string& b : blocks) receive(b);
        EXPECT_EQ(output(), expected) << "round " << round;
        EXPECT_EQ(text(theSP.pending()), rest) << "round " << round;
    }
}

TEST_F(LpcpExecutor, ReceiveBufferIsBounded) {
    const int dropped = theSP.dropped_buffers();
    // Bytes that never end a header block.
    const std::string block(4000, 'x');
    for (int i = 0; i * 4000 <= LPCP::max_buffer; i++) receive(block);
    EXPECT_EQ(theSP.dropped_buffers(), dropped + 1);
    EXPECT_LT(theSP.pending().length(), 4001);

    // A body longer than the bound.
    theSP.reset_buffer();
    receive("FILE PUT LPCP/1.1\r\nCSeq: 1\r\nContent-Length: 5000000\r\n\r\n");
    for (int i = 0; i * 4000 <= LPCP::max_buffer; i++) receive(block);
    EXPECT_EQ(theSP.dropped_buffers(), dropped + 2);
    EXPECT_EQ(output(), "");

    // Later requests are served again.
    theSP.reset_buffer();
    receive("FOO a LPCP/1.1\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(output(), "LPCP/1.1 500 Bad Format\r\nCSeq: 8\r\n\r\n");
}

TEST_F(LpcpExecutor, RepliesWithoutConnectionAreDropped) {
    thePort.close();
    receive("FOO a LPCP/1.1\r\nCSeq: 1\r\n\r\n");
    EXPECT_FALSE(thePort.has_output());
    EXPECT_TRUE(theSP.pending().is_empty());
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// QUIT shows "Rebooting...", clears the interface address and ends the
// daemon for the board's restart (status 75 on the simulated board) before
// its queued reply is written.
TEST_F(LpcpExecutor, QuitEndsTheDaemonBeforeTheReplyLeaves) {
    char dir[] = "/tmp/lid-quit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The child is a fork of this process: it writes to the same directory.
    const std::string style = ::testing::FLAGS_gtest_death_test_style;
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
            board_init(str(dir));
            theDisplay.SetDevice(str("/dev/inca-port"));
            ethernet_device = str("eth0.5");
            receive("quit now LPCP/1.1\r\nCSeq: 3\r\n\r\n");
        },
        ::testing::ExitedWithCode(board_reboot_status), "");
    ::testing::FLAGS_gtest_death_test_style = style;
    EXPECT_EQ(output(), "");
    const std::string net = file_text(std::string(dir) + "/net.log");
    EXPECT_NE(net.find("interface eth0.5 address 0.0.0.0 netmask 255.255.255.255 gateway 0.0.0.0"), std::string::npos)
        << net;
    const std::string display = file_text(std::string(dir) + "/display.log");
    EXPECT_NE(display.find("|Rebooting...            |"), std::string::npos) << display;
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace lpcp_test
