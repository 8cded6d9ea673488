// Late answers of a call's far end, with the real lid and vant710: the user
// dials 300 by the keys of the idle phone, the dial plan sends the call to
// a far end that the test plays, and after the user hung up (BYE) or
// cancelled the call (CANCEL), both left unanswered, the far end answers
// the INVITE once more with 200 and a To tag of its own. That answer is no
// longer the call's: the phone acknowledges it and ends its dialog with BYE
// at once, sends no media and stays idle.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_far_end.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
using message = call_far_end::message;

// The soft keys of the idle screen.
const std::string idle_keys = "   DND   PhoneBk CallLog";

class FarEndAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registrar.open(own_address(93), 200ms, 600));
        ASSERT_TRUE(far.open(own_address(94)));
        const int sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
        std::vector<std::string> settings = wizard_answer_records();
        settings.insert(settings.end(),
                        {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:127.0.0.1",
                         "nat_detection:RW:static", "user_name1:RW:201", "user_pass1:RW:pw201",
                         "user_host1:RW:" + registrar.address + ":" + std::to_string(registrar.port),
                         "user_dp_str1:RW:!^300$!" + far.uri("300") + "!d"});
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
        for (const auto deadline = clock_type::now() + 30s; registrar.grants().empty();) {
            ASSERT_LT(clock_type::now(), deadline) << "the phone did not register\n" << registrar.log();
            std::this_thread::sleep_for(50ms);
        }
        // Past the start screen.
        relay->send_to_application(clock_skip(6000, 9700));
        ASSERT_TRUE(shows_idle()) << screen();
    }

    void TearDown() override {
        if (relay) lid.expect_running_clean();
    }

    bool shows_idle() {
        return wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1] == idle_keys; }, 10s).lines[1] ==
               idle_keys;
    }
    std::string screen() {
        const display_grid g = screen_of(relay->from_application());
        return "screen |" + g.lines[0] + "|" + g.lines[1] + "|\n";
    }
    void press(const std::string& key) { ASSERT_EQ(lid.control("key " + key), "ok") << key; }

    // The user dials 300; the far end has the INVITE.
    void dial() {
        for (const char* k : {"3", "0", "0"}) press(k);
        ASSERT_TRUE(far.wait_invite(10s)) << screen() << far.summary();
    }

    // How many times the application asked the daemon to send media.
    size_t media_starts() {
        size_t n = 0;
        for (const lpcp_message& m : relay->from_application()) n += m.start_line.compare(0, 8, "RTP SEND") == 0;
        return n;
    }

    // The far end answers the INVITE with 200, a new To tag and an SDP:
    // the phone acknowledges it and ends the dialog with BYE, starts no
    // media, and the screen stays idle.
    void expect_late_answer_ended(const std::string& tag) {
        const size_t starts = media_starts();
        ASSERT_TRUE(far.send(far.answer("200 OK", tag, "", true)));
        EXPECT_TRUE(far.wait_count([&](const message& m) { return m.is_request("ACK") && m.to_tag == tag; }, 1, 10s))
            << far.summary();
        EXPECT_TRUE(far.wait_count([&](const message& m) { return m.is_request("BYE") && m.to_tag == tag; }, 1, 10s))
            << "the dialog of the late answer was not ended\n" << far.summary();
        EXPECT_EQ(media_starts(), starts) << "media started for a call the user ended";
        EXPECT_TRUE(shows_idle()) << screen();
    }

    slow_registrar registrar;
    call_far_end far;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
};

}  // namespace

TEST_F(FarEndAnswers, AnAnswerWithANewTagAfterTheHangUpIsAcknowledgedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_TRUE(far.send(far.answer("200 OK", "call", "", true)));
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("ACK") && m.to_tag == "call"; }, 1, 10s))
        << far.summary();
    far.unanswered = {"BYE"};
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("BYE") && m.to_tag == "call"; }, 1, 10s))
        << far.summary() << screen();
    ASSERT_TRUE(shows_idle()) << screen();
    expect_late_answer_ended("again");
}

TEST_F(FarEndAnswers, AnAnswerWithANewTagAfterTheCancelIsAcknowledgedAndEnded) {
    ASSERT_NO_FATAL_FAILURE(dial());
    ASSERT_TRUE(far.send(far.answer("180 Ringing", "ring")));
    std::this_thread::sleep_for(500ms);
    far.unanswered = {"CANCEL", "BYE"};
    press("CANCEL");
    ASSERT_TRUE(far.wait_count([](const message& m) { return m.is_request("CANCEL"); }, 1, 10s)) << far.summary();
    expect_late_answer_ended("other");
}
