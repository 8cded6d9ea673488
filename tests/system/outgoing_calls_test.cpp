// Calls the phone places, with the real device daemon and phone
// application: the user interface's DIAL, CANCEL and CLOSE given through the
// phone's test request, the called party a sipp UAS (its built-in one
// behind kamailio as a record-routing proxy, or scenarios of the tests
// answered directly), and what the stack reported read from the phone's
// log. Skipped when sipp (or kamailio) is missing.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/call_peers.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/test_requests.h"

#ifndef VANT710_PATH
#error "VANT710_PATH names the phone application"
#endif

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class OutgoingCallSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        sip_port = free_port();
        ASSERT_GT(sip_port, 0);
    }

    // Starts the daemon and the phone; with `proxy` set the identity's
    // registrar and outbound proxy is kamailio.
    void start_phone(bool proxy) {
        const std::string directory = lid.board();
        ASSERT_FALSE(directory.empty());
        std::vector<std::string> settings = {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                             "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
                                             "log_level:RW:5", "user_name1:RW:201"};
        if (proxy) {
            if (kamailio_path().empty() || kamcmd_path().empty())
                GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
            const int port = free_port();
            ASSERT_GT(port, 0);
            registrar.proxy = true;
            ASSERT_TRUE(registrar.start(directory, own_address(63), port, {{"201", "pw201"}})) << registrar.log();
            const std::string host = registrar.address + ":" + std::to_string(port);
            settings.insert(settings.end(), {"user_host1:RW:" + host, "user_pass1:RW:pw201",
                                             "user_outbound1:RW:" + host});
        }
        ASSERT_TRUE(test_support::write_settings_log(directory, settings));
        const int application_port = free_port();
        const std::string wrapper = lid.application_wrapper(application_port, true);
        ASSERT_FALSE(wrapper.empty());
        relay = std::make_unique<recording_relay>(application_port);
        ASSERT_GT(relay->port, 0);
        ASSERT_TRUE(lid.start(wrapper, relay->port));
        const auto deadline = clock_type::now() + 60s;
        while (!relay->settings_loaded()) {
            ASSERT_LT(clock_type::now(), deadline) << "lid never ended its settings load\n" << lid.read("stderr");
            std::this_thread::sleep_for(50ms);
        }
    }

    void TearDown() override {
        if (!relay) return;
        EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
        EXPECT_EQ(lid.sanitizer_reports(), "");
        registrar.stop();
    }

    void command(const std::string& word, const std::vector<std::string>& args) {
        relay->send_to_application(test_command(word, args, cseq++));
    }
    void dial(const std::string& target) { command("DIAL", {"c1", target}); }
    void skip_clock(int ms) {
        relay->send_to_application("TEST CLOCK LPCP/1.1\r\nSkip: " + std::to_string(ms) + "\r\nCSeq: " +
                                   std::to_string(cseq++) + "\r\n\r\n");
    }

    std::string phone_log() {
        std::string out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SYSLOG") out += m.body + "\n";
        return out;
    }
    std::vector<std::string> events() { return call_event_words(phone_log(), "c1"); }
    // Waits until the call's events hold `word` `count` times.
    bool wait_for_event(const std::string& word, std::chrono::milliseconds within = 10s, size_t count = 1) {
        const auto deadline = clock_type::now() + within;
        for (;;) {
            const std::vector<std::string> w = events();
            if (static_cast<size_t>(std::count(w.begin(), w.end(), word)) >= count) return true;
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The SIP messages the phone sent whose first line starts with `start`,
    // with the destination ("host:port") before each.
    struct sent_message {
        std::string remote, text;
    };
    std::vector<sent_message> sent(const std::string& start) {
        std::vector<sent_message> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, start.size(), start) == 0)
                out.push_back({m.header("Remote"), m.body});
        return out;
    }
    // Media of the call started in the daemon, or reported for it.
    bool media_sent() {
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("RTP SEND")) return true;
        for (const std::string& e : stack_events(phone_log()))
            if (e.compare(0, 8, "RTPT|c1|") == 0 && e.compare(8, 9, "0.0.0.0:0") != 0) return true;
        return false;
    }
    std::string diagnostics(sipp_uas& uas) {
        std::string received;
        for (const lpcp_message& m : relay->from_lid())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") received += m.body + "\n";
        return phone_log() + "--- sipp:\n" + uas.messages() + "--- phone received:\n" + received +
               "--- tunnels:\n" + tunnel_traffic(*relay) +
               "--- kamailio:\n" + registrar.log() + "--- stderr:\n" + lid.read("stderr");
    }

    lid_process lid;
    kamailio_registrar registrar;
    std::unique_ptr<recording_relay> relay;
    int sip_port = -1;
    int cseq = 9700;
};

std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

TEST_F(OutgoingCallSystem, ACallThroughTheProxyRingsIsAnsweredAndClosed) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "uas", "", own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);

    const std::vector<sent_message> invites = sent("INVITE ");
    ASSERT_FALSE(invites.empty());
    const std::string& invite = invites[0].text;
    EXPECT_EQ(first_line(invite), "INVITE " + uas.target("service") + " SIP/2.0");
    EXPECT_EQ(invites[0].remote, registrar.address + ":" + std::to_string(registrar.port)) << "to the outbound proxy";
    EXPECT_TRUE(std::regex_search(invite, std::regex("\r\nm=audio \\d+ RTP/AVP 0 8 3 18 4 9 101\r\n"))) << invite;
    EXPECT_NE(invite.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n"),
              std::string::npos)
        << invite;
    // Ringing, then the answer and its media.
    const std::vector<std::string> words = events();
    const auto free = std::find(words.begin(), words.end(), "FREE");
    const auto connected = std::find(words.begin(), words.end(), "CONNECTED");
    EXPECT_TRUE(free < connected) << diagnostics(uas);
    EXPECT_TRUE(media_sent()) << diagnostics(uas);
    // sipp's own UAS does not return kamailio's Record-Route: the ACK goes
    // by the outbound proxy, which passes it on.
    const std::vector<sent_message> acks = sent("ACK ");
    ASSERT_EQ(acks.size(), 1u) << diagnostics(uas);
    EXPECT_EQ(acks[0].remote, registrar.address + ":" + std::to_string(registrar.port));
    EXPECT_NE(acks[0].text.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos) << acks[0].text;

    command("CLOSE", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << "sipp had the ACK and the BYE\n" << diagnostics(uas);
    ASSERT_EQ(sent("BYE ").size(), 1u);
    EXPECT_TRUE(wait_for_event("FINISHED"));
}

// A called party that returns the Record-Route of the INVITE (as sipp's
// own UAS does not): the ACK and the BYE carry kamailio's loose route.
TEST_F(OutgoingCallSystem, TheRouteSetOfALooseRoutingProxyLeadsTheAckAndTheBye) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "rr", uas_scenario(
        "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
        uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) + "  <recv request=\"ACK\"/>\n"
        "  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("CONNECTED")) << diagnostics(uas);
    command("CLOSE", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
    const std::string route = "\r\nRoute: <sip:" + registrar.address + ":" + std::to_string(registrar.port) + ";lr";
    for (const char* method : {"ACK ", "BYE "}) {
        const std::vector<sent_message> requests = sent(method);
        ASSERT_EQ(requests.size(), 1u) << method << diagnostics(uas);
        EXPECT_EQ(first_line(requests[0].text), std::string(method) + "sip:" + uas.address + ":" +
                                                     std::to_string(uas.port) + ";transport=UDP SIP/2.0");
        EXPECT_NE(requests[0].text.find(route), std::string::npos) << requests[0].text;
    }
}

TEST_F(OutgoingCallSystem, CancelBeforeTheAnswerThroughTheProxy) {
    start_phone(true);
    if (IsSkipped()) return;
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "cancel", uas_scenario(
        // The 487 answers the INVITE: its Via list and CSeq, the rest as
        // the CANCEL's.
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"1\" assign_to=\"via1\"/>\n"
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"2\" assign_to=\"via2\"/>\n"
        "    </action>\n  </recv>\n" + uas_send("SIP/2.0 180 Ringing") +
        "  <recv request=\"CANCEL\"/>\n" + uas_send("SIP/2.0 200 OK") +
        "  <send>\n    <![CDATA[\nSIP/2.0 487 Request Terminated\nVia:[$via1]\nVia:[$via2]\n[last_From:]\n"
        "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: 1 INVITE\nContent-Length: 0\n\n    ]]>\n  </send>\n"
        "  <recv request=\"ACK\"/>\n"), own_address(65), free_port()));
    dial(uas.target("service"));
    ASSERT_TRUE(wait_for_event("FREE")) << diagnostics(uas);
    command("CANCEL", {"c1"});
    EXPECT_EQ(uas.wait(), 0) << diagnostics(uas);
    ASSERT_TRUE(wait_for_event("UNREACH")) << diagnostics(uas);
    const std::vector<sent_message> cancels = sent("CANCEL ");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(first_line(cancels[0].text), "CANCEL " + uas.target("service") + " SIP/2.0");
    const std::vector<sent_message> acks = sent("ACK ");
    ASSERT_EQ(acks.size(), 1u) << "the 487 is acknowledged\n" << diagnostics(uas);
    EXPECT_NE(acks[0].text.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos) << acks[0].text;
    const std::vector<std::string> all = stack_events(phone_log());
    EXPECT_NE(std::find(all.begin(), all.end(), "CONTINUED|c1"), all.end()) << diagnostics(uas);
    EXPECT_NE(std::find(all.begin(), all.end(), "UNREACH|c1|Request Terminated||487"), all.end())
        << diagnostics(uas);
}

}  // namespace
