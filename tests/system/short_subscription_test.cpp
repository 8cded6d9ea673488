// A mailbox server that grants the phone's message-waiting subscription
// less than it asked for, end to end: the real device daemon and phone
// application, registered at a registrar of the test, subscribe to a
// mailbox played by sipp, whose 200 grants 10 s of the 3600 s asked. The
// phone refreshes the subscription 15 s after each such answer, the
// soonest it refreshes any grant, not after the 3540 s it would for the
// hour it asked for; an answer that grants the hour puts the refresh back
// there. The phone's clock is moved forward through its test entry.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/lid_process.h"
#include "system/sipp_peer.h"
#include "system/slow_registrar.h"
#include "system/test_requests.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The SUBSCRIBE requests the phone handed its daemon, one per CSeq:
// retransmissions are left out.
std::vector<std::string> subscribes_sent(recording_relay& relay) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 10, "SUBSCRIBE ") == 0 &&
            seen.insert(sip_header_value(m.body, "CSeq")).second)
            out.push_back(m.body);
    return out;
}

// How many 2xx answers to a SUBSCRIBE reached the phone.
size_t subscribe_grants(recording_relay& relay) {
    size_t n = 0;
    for (const lpcp_message& m : relay.from_lid())
        n += m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 9, "SIP/2.0 2") == 0 &&
             sip_header_value(m.body, "CSeq").find("SUBSCRIBE") != std::string::npos;
    return n;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds within) {
    for (const auto deadline = clock_type::now() + within; !done(); std::this_thread::sleep_for(50ms))
        if (clock_type::now() > deadline) return false;
    return true;
}

}  // namespace

TEST(ShortSubscription, AMailboxThatGrantsTenSecondsIsRefreshedFifteenSecondsAfterEachGrant) {
    if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
    slow_registrar registrar;
    ASSERT_TRUE(registrar.open(own_address(97), 0ms, 3600));
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    const std::vector<std::string> settings =
        settings_registering_at(registrar.address + ":" + std::to_string(registrar.port), sip_port,
                                {"log_level:RW:5", "syslog_server:RW:" + own_address(98)});
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    ASSERT_TRUE(wait_for([&] { return !registrar.grants().empty(); }, 30s))
        << "the phone did not register\n" << registrar.log() << phone_log_text(*relay);

    // The mailbox grants 10 s twice, then the hour. The first answer starts
    // the dialog (its To tag); the refreshes carry it already.
    const std::string in_dialog = "[last_To:]";
    const std::string steps = "  <recv request=\"SUBSCRIBE\"/>\n" + uas_send("SIP/2.0 200 OK", "Expires: 10\n") +
                              "  <recv request=\"SUBSCRIBE\"/>\n" +
                              uas_send("SIP/2.0 200 OK", "Expires: 10\n", false, in_dialog) +
                              "  <recv request=\"SUBSCRIBE\"/>\n" +
                              uas_send("SIP/2.0 200 OK", "Expires: 3600\n", false, in_dialog);
    sipp_uas mailbox;
    ASSERT_TRUE(mailbox.start(lid.board(), "mailbox", uas_scenario(steps), own_address(99), free_port()));
    int cseq = 9600;
    relay->send_to_application(test_command("MWI_SUBSCRIBE", {"0", "mwi0", mailbox.target("vm")}, cseq++));
    const auto diagnostics = [&] {
        return mailbox.messages() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay);
    };

    for (size_t grant = 1; grant <= 2; grant++) {
        SCOPED_TRACE("grant " + std::to_string(grant));
        ASSERT_TRUE(wait_for([&] { return subscribe_grants(*relay) >= grant; }, 10s)) << diagnostics();
        // Well short of 15 s, whatever time the machine takes in between:
        // no refresh yet.
        relay->send_to_application(clock_skip(12000, cseq++));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(subscribes_sent(*relay).size(), grant) << diagnostics();
        relay->send_to_application(clock_skip(3000, cseq++));
        ASSERT_TRUE(wait_for([&] { return subscribes_sent(*relay).size() > grant; }, 10s))
            << "no refresh 15 s after a grant of 10 s\n" << diagnostics();
    }
    const std::vector<std::string> sent = subscribes_sent(*relay);
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(sent[i]);
        EXPECT_EQ(sip_header_value(sent[i], "Expires"), "3600") << "the phone asks for the hour each time";
        EXPECT_EQ(sip_header_value(sent[i], "Call-ID"), sip_header_value(sent[0], "Call-ID"));
        EXPECT_EQ(sip_header_value(sent[i], "To").find("tag=") != std::string::npos, i > 0)
            << "the refreshes stay in the mailbox's dialog";
    }
    // The hour granted: the scenario is through, and no refresh follows
    // until its 3540 s.
    EXPECT_EQ(mailbox.wait(10s), 0) << diagnostics();
    ASSERT_TRUE(wait_for([&] { return subscribe_grants(*relay) >= 3; }, 10s)) << diagnostics();
    relay->send_to_application(clock_skip(60000, cseq++));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(subscribes_sent(*relay).size(), 3u) << diagnostics();
    lid.expect_running_clean();
}
