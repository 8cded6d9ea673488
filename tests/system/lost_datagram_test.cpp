// One datagram lost on the way, with the real lid and vant710:
// - the phone places a call through kamailio to baresip, and its first ACK
//   is lost (a rule in the namespace all of them run in drops it once):
//   baresip repeats its 200, the phone acknowledges it again, and the call
//   stays up well past the half minute after which baresip would end a
//   call whose ACK never came;
// - a far end that repeats its 200 to the phone's INVITE and to its
//   re-INVITE (the user holds the call) gets the ACK again each time, also
//   once the minute that the phone keeps its transactions has passed;
// - a registrar answers the REGISTER 100 Trying at once and its final
//   answer is lost: the phone sends the REGISTER again and is granted
//   within seconds, not after its five-minute retry.
// Skipped when kamailio or baresip is missing, or without network
// namespaces and nft.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/baresip_peer.h"
#include "system/call_peers.h"
#include "system/far_end_fixture.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/slow_registrar.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;

// The SIP messages of one direction through the relay whose text starts
// with `start`.
std::vector<std::string> sip_texts(const std::vector<lpcp_message>& messages, const std::string& start) {
    std::vector<std::string> out;
    for (const lpcp_message& m : messages)
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body.compare(0, start.size(), start) == 0)
            out.push_back(m.body);
    return out;
}

// Drops the first UDP datagram from `port` whose payload starts with "ACK "
// as it arrives (its sender sees nothing of it), and no other.
std::string lose_first_ack_from(int port) {
    const std::string from = "udp sport " + std::to_string(port) + " @th,64,32 0x41434b20";
    return "table inet lossy {\n"
           "  set lost { type inet_service; flags dynamic; }\n"
           "  chain lose {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    " + from + " udp sport @lost accept\n"
           "    " + from + " add @lost { udp sport } counter drop\n"
           "  }\n"
           "}\n";
}

TEST(LostDatagram, TheCallStaysUpWhenThePhonesFirstAckIsLost) {
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (kamailio_path().empty() || kamcmd_path().empty())
        GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
    if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    private_network network("lostack");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());

    kamailio_registrar proxy;
    proxy.proxy = true;
    ASSERT_TRUE(proxy.start(lid.board(), "127.0.0.20", 5070, {{"201", "pw201"}})) << proxy.log();
    baresip_peer far;
    far.answering = true;
    const std::string far_address = "127.0.0.30";
    ASSERT_TRUE(far.prepare(lid.board() + "/baresip", far_address, 5080, "alice"));
    ASSERT_TRUE(far.run(90));
    for (const auto deadline = clock_type::now() + 10s; !port_held_by(far.process(), far_address, 5080);) {
        ASSERT_LT(clock_type::now(), deadline) << "baresip does not listen\n" << far.log();
        std::this_thread::sleep_for(20ms);
    }

    const int sip_port = 5060;
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                "ip_adr:RW:127.0.0.1", "syslog_server:RW:127.0.0.88", "log_level:RW:5",
                                "user_name1:RW:201", "user_pass1:RW:pw201", "user_host1:RW:127.0.0.20:5070",
                                "user_outbound1:RW:127.0.0.20:5070"}),
              "");
    const auto diagnostics = [&] {
        return phone_log_text(*relay) + "--- tunnels:\n" + tunnel_traffic(*relay) + "--- baresip:\n" + far.log() +
               "--- kamailio:\n" + proxy.log() + "--- rules:\n" + network.ruleset();
    };
    for (const auto deadline = clock_type::now() + 30s; proxy.bindings().find("AoR: 201") == std::string::npos;) {
        ASSERT_LT(clock_type::now(), deadline) << "the phone did not register\n" << diagnostics();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(network.apply_ruleset(lose_first_ack_from(sip_port))) << network.ruleset();

    int cseq = 9700;
    relay->send_to_application(
        test_command("DIAL", {"c1", "sip:alice@" + far_address + ":5080"}, cseq++));
    const auto event_count = [&](const std::string& word) {
        const std::vector<std::string> words = call_event_words(phone_log_text(*relay), "c1");
        return std::count(words.begin(), words.end(), word);
    };
    for (const auto deadline = clock_type::now() + 15s; event_count("CONNECTED") == 0;) {
        ASSERT_LT(clock_type::now(), deadline) << "the call was not answered\n" << diagnostics();
        std::this_thread::sleep_for(50ms);
    }
    const auto answered = clock_type::now();
    // baresip's 200 comes again, and so does the phone's ACK.
    const auto acks = [&] { return sip_texts(relay->from_application(), "ACK ").size(); };
    for (const auto deadline = clock_type::now() + 10s; acks() < 2 && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(acks(), 2u) << "the ACK did not go again";
    EXPECT_NE(network.ruleset().find("counter packets 1 "), std::string::npos) << "no ACK was lost\n" << diagnostics();
    // baresip ends a call whose ACK never came after 32 s: 40 s on, the
    // call stands at both ends.
    std::this_thread::sleep_until(answered + 40s);
    EXPECT_TRUE(sip_texts(relay->from_lid(), "BYE ").empty()) << "baresip ended the call\n" << diagnostics();
    EXPECT_EQ(event_count("CLOSED"), 0) << diagnostics();
    // The user hangs up: baresip answers the BYE 200, as it does in a call
    // it holds (481 for one it ended).
    relay->send_to_application(test_command("CLOSE", {"c1"}, cseq++));
    const auto bye_answered = [&] {
        for (const std::string& a : sip_texts(relay->from_lid(), "SIP/2.0 "))
            if (sip_header_value(a, "CSeq").find(" BYE") != std::string::npos) return a.substr(0, a.find("\r\n"));
        return std::string();
    };
    for (const auto deadline = clock_type::now() + 10s; bye_answered().empty() && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bye_answered(), "SIP/2.0 200 OK") << diagnostics();
    lid.expect_running_clean();
    far.stop();
    proxy.stop();
}

class RepeatedAnswers : public far_end_fixture {
protected:
    // The phone's ACKs in the call of the far end's tag, of that CSeq.
    size_t acks(int cseq) {
        return far.received([&](const message& m) { return m.is_request("ACK") && m.to_tag == tag && m.cseq == cseq; })
            .size();
    }
    // Sends `answer` again T1 (500 ms) on, as a far end's timer does, and
    // waits for the ACK it draws.
    void repeat(const std::string& answer, int cseq, const char* when) {
        const size_t before = acks(cseq);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(far.send(answer));
        EXPECT_TRUE(far.wait_count(
            [&](const message& m) { return m.is_request("ACK") && m.to_tag == tag && m.cseq == cseq; }, before + 1,
            10s))
            << "no ACK for the 200 to CSeq " << cseq << " repeated " << when << "\n" << far.summary();
    }
    const std::string tag = "fe-repeats";
};

TEST_F(RepeatedAnswers, ARepeatedTwoHundredToTheInviteAndToTheHoldDrawsTheAckAgainEachTime) {
    dial();
    if (HasFatalFailure()) return;
    const std::string answer = far.answer("200 OK", tag, "", true);
    answer_call(tag);
    if (HasFatalFailure()) return;
    for (const char* when : {"once", "twice"}) repeat(answer, 1, when);
    EXPECT_EQ(acks(1), 3u) << far.summary();
    // Every ACK is the same request.
    const std::vector<message> first = far.received([&](const message& m) { return m.is_request("ACK") && m.cseq == 1; });
    for (const message& m : first) EXPECT_EQ(m.text, first[0].text);

    // The user holds the call: the far end answers the re-INVITE 200 (its
    // own way), the phone acknowledges it, and each repetition of that 200.
    press("RECALL");
    ASSERT_TRUE(far.wait_count([&](const message& m) { return m.is_request("ACK") && m.cseq == 2; }, 1, 10s))
        << screen() << far.summary();
    const std::vector<message> holds =
        far.received([&](const message& m) { return m.is_request("INVITE") && m.to_tag == tag; });
    ASSERT_EQ(holds.size(), 1u) << far.summary();
    ASSERT_FALSE(holds[0].text.empty());
    const std::string hold_answer = far.answer_request(holds[0].text, "200 OK", "", true);
    for (const char* when : {"once", "twice"}) repeat(hold_answer, 2, when);

    // A minute on the phone's clock: its records of the transactions are
    // gone, the call is still held, and its ACK comes all the same. (The
    // phone takes the skip, which it has answered, before any message that
    // comes after it.)
    ASSERT_TRUE(skip_clock(*relay, 61000, 990061, 10s)) << "the phone did not take the clock's skip";
    repeat(hold_answer, 2, "a minute on");
    EXPECT_EQ(acks(2), 4u) << far.summary();
    EXPECT_TRUE(far.received([&](const message& m) { return m.is_request("BYE"); }).empty()) << far.summary();
}

TEST(LostDatagram, ARegisterWhoseFinalAnswerIsLostAfterItsTryingIsGrantedWithinSeconds) {
    slow_registrar registrar;
    registrar.trying = true;
    registrar.finals_to_lose = 1;
    ASSERT_TRUE(registrar.open(own_address(99), 0ms, 3600));
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_registering_at(lid, relay, registrar, sip_port), "");
    const auto start = clock_type::now();
    for (const auto deadline = start + 30s; registrar.grants().empty();) {
        ASSERT_LT(clock_type::now(), deadline)
            << "the line was not granted\n" << registrar.log() << "--- phone log:\n" << phone_log_text(*relay);
        std::this_thread::sleep_for(100ms);
    }
    // The line shows registered.
    const std::string confirmed = "REGISTRATION|REGISTRAR|CONFIRMED|0|";
    const auto has_confirmed = [&] {
        for (const std::string& e : stack_events(phone_log_text(*relay)))
            if (e.compare(0, confirmed.size(), confirmed) == 0) return true;
        return false;
    };
    for (const auto deadline = clock_type::now() + 10s; !has_confirmed() && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(has_confirmed()) << phone_log_text(*relay);
    lid.expect_running_clean();
}

}  // namespace
