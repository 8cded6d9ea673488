// The phone's LPCP reader and writers against a socket standing in for the
// daemon.
#include "app/lpcp_request.h"
#include "app/app_fixture.h"

namespace {

using test_support::log_lines_with;

class LpcpLink : public test_support::phone_fixture {};

TEST_F(LpcpLink, StartOpensTheUpnpTunnelThenTheSyslogAndTimeTunnels) {
    the_phone->start();
    // The SIP agent's UPnP tunnel comes first, from its start; then the user
    // interface routes the speaker to the ringer and shows its start screen.
    EXPECT_EQ(sent(),
              "TUNNEL UDP SETUP LPCP/1.1\r\nName: UPNP\r\nContent-Length: 0\r\nPort: 1901\r\nCSeq: 1\r\n\r\n"
              "SPEAKER DESTINATION LPCP/1.1\r\nValue: RINGER\r\nCSeq: 2\r\n\r\n"
              "SPEAKER VOLUME LPCP/1.1\r\nValue: 9\r\nCSeq: 3\r\n\r\n"
              "MIC GAIN LPCP/1.1\r\nValue: 2\r\nCSeq: 4\r\n\r\n"
              "DISPLAY ASCII LPCP/1.1\r\nPos: 0 0\r\nCSeq: 5\r\nContent-Length: 1\r\n\r\n\f"
              "DISPLAY ASCII LPCP/1.1\r\nPos: 0 0\r\nCSeq: 6\r\nContent-Length: 24\r\n\r\ndrux 710                "
              "DISPLAY ASCII LPCP/1.1\r\nPos: 0 1\r\nCSeq: 7\r\nContent-Length: 24\r\n\r\nChecking Configuration.."
              "TUNNEL UDP SETUP LPCP/1.1\r\nName: SYSLOG\r\nPort: 0\r\nCSeq: 8\r\n\r\n"
              "TUNNEL UDP SETUP LPCP/1.1\r\nName: NTP\r\nPort: 0\r\nCSeq: 9\r\n\r\n");
}

TEST_F(LpcpLink, EveryRequestIsAnsweredInOrderAndRepliesAreNot) {
    start();
    // Two requests in one read, then a reply of the daemon, then a request
    // without CSeq.
    feed("SETTINGS INFO LPCP/1.1\r\nCSeq: 7\r\n\r\n"
         "EXTKEYS PRESSED LPCP/1.1\r\nCSeq: 8\r\n\r\n"
         "LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\n"
         "ETHERNET ON LPCP/1.1\r\n\r\n");
    // (The link event then brings the idle screen, whose requests follow.)
    const std::string answers =
        "LPCP/1.1 200 Ok\r\nCSeq: 7\r\n\r\n"
        "LPCP/1.1 200 Ok\r\nCSeq: 8\r\n\r\n"
        "LPCP/1.1 200 Ok\r\nCSeq: \r\n\r\n";
    EXPECT_EQ(sent().substr(0, answers.size() + 1), answers + "R");
}

TEST_F(LpcpLink, AMessageSplitOverReadsIsHandledWhenItsLastByteArrives) {
    start();
    const std::string message = parm("log_level", "7", 12);
    feed(message.substr(0, 30));
    EXPECT_EQ(sent(), "");
    feed(message.substr(30, message.size() - 31));
    EXPECT_EQ(sent(), "");
    feed(message.substr(message.size() - 1) + "KEYS DOWN LPCP/1.1\r\n");
    EXPECT_EQ(sent(), "LPCP/1.1 200 Ok\r\nCSeq: 12\r\n\r\n");
    EXPECT_EQ(the_phone->settings.get(setting_id::log_level), "7");
    // The start of the next message waits in the buffer.
    EXPECT_EQ(std::string(the_phone->rx_buffer.data(), the_phone->rx_buffer.length()), "KEYS DOWN LPCP/1.1\r\n");
}

TEST_F(LpcpLink, LowerCaseRequestLinesAreRecognised) {
    start();
    feed("settings parm lpcp/1.1\r\nname: phone_name\r\npermission: RW\r\ncontent-length: 4\r\ncseq: 5\r\n\r\ndesk");
    EXPECT_EQ(sent(), "LPCP/1.1 200 Ok\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(the_phone->settings.get(setting_id::phone_name), "desk");
}

TEST_F(LpcpLink, AnsweringDoesNotUseTheRequestCounter) {
    start();
    feed(parm("admin_mode", "false", 1) + end_of_settings(2));
    sent();
    // A change after the settings load goes back to the daemon with the
    // phone's next CSeq, not with the daemon's numbers.
    const int next = the_phone->cseq;
    the_phone->settings.set(setting_id::phone_name, str("hall"), false);
    EXPECT_EQ(sent(), "SETTINGS STORE LPCP/1.1\r\nName: phone_name\r\nContent-Length: 4\r\nCSeq: " +
                          std::to_string(next) + "\r\n\r\nhall");
    EXPECT_EQ(the_phone->cseq, next + 1);
}

TEST_F(LpcpLink, SettingsTakeEffectAtTheEndOfTheLoad) {
    start();
    feed(parm("log_level", "3", 1));
    EXPECT_EQ(log_level(), 9) << "observers stay silent while the settings load";
    feed(end_of_settings(2));
    EXPECT_EQ(log_level(), 3);
    set_log_level(9);
}

TEST_F(LpcpLink, MigrationOfAnObsoletePasswordRemovesItFromTheDaemon) {
    start();
    feed(parm("user_name4", "alice", 1) + parm("user_host4", "example.test", 2) +
         parm("auth_pass2", "secret", 3) + parm("auth_user2", "ALICE", 4) + parm("auth_realm2", "Example.Test", 5));
    sent();
    feed(end_of_settings(6));
    const std::string out = sent();
    EXPECT_EQ(the_phone->settings.get_indexed(setting_id::user_pass, 4), "secret");
    EXPECT_NE(out.find("SETTINGS STORE LPCP/1.1\r\nName: user_pass4\r\n"), std::string::npos);
    EXPECT_NE(out.find("SETTINGS DEL LPCP/1.1\r\nName: auth_pass2\r\nCSeq: "), std::string::npos);
}

TEST_F(LpcpLink, DispatchReachesTheRightHandlers) {
    start();
    struct row {
        const char* message;
        const char* log_part;
    } rows[] = {
        {"KEYS UP LPCP/1.1\r\nKey: 5\r\nTime: 100\r\nCSeq: 1\r\n\r\n", "gui_object::key: 5 released"},
        {"KEYS DOWN LPCP/1.1\r\nKey: 5\r\nCSeq: 2\r\n\r\n", "gui_object::key: 5 pressed"},
        {"KEYS OFFHOOK LPCP/1.1\r\nKey: 9\r\nCSeq: 3\r\n\r\n", "gui_object::key: OFFHOOK pressed"},
        {"TUNNEL TCP PDU LPCP/1.1\r\nName: HTTPS 4\r\nContent-Length: 3\r\nCSeq: 4\r\n\r\nGET",
         "3 bytes on HTTPS connection 4"},
        {"TUNNEL TCP PDU LPCP/1.1\r\nName: XMLSOCK 2\r\nContent-Length: 2\r\nCSeq: 5\r\n\r\n<x",
         "2 bytes on XMLSOCK connection 2"},
        {"TUNNEL TCP PDU LPCP/1.1\r\nName: WC7\r\nContent-Length: 2\r\nCSeq: 6\r\n\r\nhi", "2 bytes on WC7"},
        {"TUNNEL UDP PDU LPCP/1.1\r\nName: DNSR 3\r\nHost: 10.0.0.1:53\r\nContent-Length: 4\r\nCSeq: 7\r\n\r\nabcd",
         "dns_resolver: reply of 4 bytes from 10.0.0.1:53"},
        {"TUNNEL UDP PDU LPCP/1.1\r\nName: NTP\r\nContent-Length: 5\r\nCSeq: 8\r\n\r\nabcde",
         "ntp_client: reply of 5 bytes"},
    };
    for (const row& r : rows) {
        log_buffer_clear();
        feed(r.message);
        EXPECT_EQ(log_lines_with(r.log_part), 1) << r.message;
    }
    // An empty DNS datagram is ignored, and so is one on a tunnel that is
    // not one of the resolver's.
    const char* const ignored[] = {"DNSR 3", "DNSR", "DNSR x", "DNSR 0", "DNSR 3 4", "DNSR 99999999999"};
    for (const char* name : ignored) {
        log_buffer_clear();
        const std::string body = std::string(name) == "DNSR 3" ? "" : "abcd";
        feed("TUNNEL UDP PDU LPCP/1.1\r\nName: " + std::string(name) + "\r\nHost: 10.0.0.1:53\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nCSeq: 9\r\n\r\n" + body);
        EXPECT_EQ(log_lines_with("dns_resolver"), 0) << name;
    }
}

TEST_F(LpcpLink, CapturedPacketsGoToTheCaptureBuffer) {
    start();
    feed("PCAP PDU LPCP/1.1\r\nContent-Length: 6\r\nCSeq: 1\r\n\r\npacket");
    ASSERT_EQ(the_phone->pcap.records.size(), 1);
    EXPECT_EQ(the_phone->pcap.records.front(), "packet");
    EXPECT_EQ(the_phone->pcap.total, 6);
}

TEST_F(LpcpLink, BadFramingClosesTheConnectionWithALogLine) {
    const char* const streams[] = {
        "SETTINGS PARM LPCP/1.1\r\nContent-Length: -5\r\nCSeq: 1\r\n\r\n",
        "SETTINGS PARM LPCP/1.1\r\nContent-Length: many\r\nCSeq: 1\r\n\r\n",
        "TUNNEL TCP PDU LPCP/1.1\r\nContent-Length: 99999999\r\nCSeq: 1\r\n\r\n",
    };
    for (const char* stream : streams) {
        TearDown();
        SetUp();
        start();
        feed(stream);
        EXPECT_LT(the_phone->connection.descriptor(), 0) << stream;
        EXPECT_EQ(log_lines_with("closing the connection"), 1) << stream;
    }
    // A header block that never ends is not searched for ever.
    TearDown();
    SetUp();
    start();
    const std::string header_line = "X-Filler: " + std::string(100, 'x') + "\r\n";
    for (int i = 0; i < 700 && the_phone->connection.descriptor() >= 0; i++) feed(header_line);
    EXPECT_LT(the_phone->connection.descriptor(), 0);
    EXPECT_EQ(log_lines_with("closing the connection"), 1);
}

TEST_F(LpcpLink, HeaderValuesWithLineBreaksAreNeverWritten) {
    start();
    EXPECT_FALSE(lpcp_request("SETTINGS STORE").header("Name", str("a\r\nQUIT LPCP/1.1")).body(str("x")).send());
    EXPECT_FALSE(lpcp_request("SETTINGS DEL").header("Name", str("a\0b", 3)).send());
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(log_lines_with("holds a line break or NUL"), 2);
    // A folded CSeq from the daemon is not echoed back.
    feed("KEYS UP LPCP/1.1\r\nKey: 1\r\nCSeq: 1\r\n QUIT LPCP/1.1\r\n\r\n");
    EXPECT_EQ(sent(), "");
}

TEST_F(LpcpLink, DnsAndSyslogSendersWriteTheirTunnels) {
    start();
    const int next = the_phone->cseq;
    phone::dns_tunnel(nullptr, 12, true);
    phone::send_dns(nullptr, 12, str("192.0.2.1"), str("query"));
    phone::dns_tunnel(nullptr, 12, false);
    phone::send_syslog(nullptr, str("192.0.2.2"), str("line"));
    const auto cseq = [&](int n) { return std::to_string(next + n); };
    EXPECT_EQ(sent(),
              "TUNNEL UDP SETUP LPCP/1.1\r\nName: DNSR 12\r\nPort: 0\r\nCSeq: " + cseq(0) +
                  "\r\n\r\n"
                  "TUNNEL UDP PDU LPCP/1.1\r\nName: DNSR 12\r\nRemote: 192.0.2.1:53\r\nContent-Length: 5\r\nCSeq: " +
                  cseq(1) +
                  "\r\n\r\n"
                  "query"
                  "TUNNEL UDP CLOSE LPCP/1.1\r\nName: DNSR 12\r\nCSeq: " +
                  cseq(2) +
                  "\r\n\r\n"
                  "TUNNEL UDP PDU LPCP/1.1\r\nName: SYSLOG\r\nRemote: 192.0.2.2:514\r\nContent-Length: 4\r\nCSeq: " +
                  cseq(3) + "\r\n\r\nline");
}

}  // namespace

namespace {

class LpcpSeed : public test_support::phone_fixture {};

TEST_F(LpcpSeed, TheEndOfTheSettingsLoadLeavesTheGeneratorAlone) {
    // The C library's generator is seeded once, at the program's start,
    // from the kernel; the hardware address, which every frame carries,
    // neither seeds it nor draws from it: after the end of the settings come
    // the draws of the seed set before it.
    for (const char* mac : {"0011AABBCCDD", "00112233", ""}) {
        TearDown();
        SetUp();
        start();
        feed(parm("mac", mac, 1));
        srandom(7);
        const long first = random();
        const long second = random();
        srandom(7);
        feed(end_of_settings(2));
        EXPECT_EQ(random(), first) << mac;
        EXPECT_EQ(random(), second) << mac;
    }
}

}  // namespace
