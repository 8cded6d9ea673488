// The fixture of the system tests of what the other party of a call the
// phone places may send, with the real lid and vant710: a registrar that
// takes its time over each REGISTER (401 first, then 200), a far end that
// the test plays (the proxy the call goes through and the party called),
// and the phone registered there, past its start screen, whose dial plan
// sends 300 to the far end. The flood and the phone's answers to it are not
// kept in the relay's record (they would cost the test hundreds of
// megabytes): the far end sees them; what the registration exchanges and
// the screen stay.
#ifndef TESTS_SYSTEM_FAR_END_FIXTURE_H
#define TESTS_SYSTEM_FAR_END_FIXTURE_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_far_end.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"

namespace system_test {

using namespace std::chrono_literals;

class far_end_fixture : public ::testing::Test {
protected:
    using message = call_far_end::message;

    // The registrar answers each REGISTER after a second and grants 24 s, so
    // that the phone renews every 12 s or so: once at least in a flood of 20 s
    // (the first renewal comes 6 s early, as the test moves the phone's clock
    // past its start screen). Under the sanitizer the phone
    // works through some tens of large messages a second, five times fewer
    // than without it: what it sends for them fills its list of pending
    // packets in seconds, not within the one second a quick registrar leaves
    // its REGISTER waiting, so there the registrar takes four.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr auto registrar_delay = 4000ms;
#else
    static constexpr auto registrar_delay = 1000ms;
#endif
    static constexpr int granted = 24;
    // The soft keys of the idle screen.
    static constexpr const char* idle_keys = "   DND   PhoneBk CallLog";

    static double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

    void SetUp() override {
        ASSERT_TRUE(registrar.open(own_address(93), registrar_delay, granted));
        ASSERT_TRUE(far.open(own_address(94)));
        web_port = test_support::free_port();
        ASSERT_GT(web_port, 0);
        const int sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
        std::vector<std::string> settings = wizard_answer_records();
        settings.insert(settings.end(),
                        {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:127.0.0.1",
                         "nat_detection:RW:static", "user_name1:RW:201", "user_pass1:RW:pw201",
                         "user_host1:RW:" + registrar.address + ":" + std::to_string(registrar.port),
                         "user_dp_str1:RW:!^300$!" + far.uri("300") + "!d",
                         // The web server on ports of its own, off the host's 80 and 443.
                         "http_port:RW:" + std::to_string(web_port), "https_port:RW:" + std::to_string(test_support::free_port())});
        settings.insert(settings.end(), extra_settings.begin(), extra_settings.end());
        // Without the sanitizer's quarantine freed memory is reused at once,
        // so the resident set says what the phone holds.
        ASSERT_EQ(start_with_relay(lid, relay, settings, extra_arguments,
                                   ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"),
                  "");
        // The flood and the phone's answers to it are not kept (they would
        // cost the test hundreds of megabytes): the far end sees them. What
        // the registration exchanges and the screen stay.
        relay->record_only([](const lpcp_message& m) {
            if (!m.is_request("TUNNEL UDP PDU") || m.header("Name") != "SIP") return true;
            const std::string cseq = sip_header_value(m.body, "CSeq");
            return cseq.find(" REGISTER") != std::string::npos;
        });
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
    // The handset: "off" lifts it, "on" puts it down.
    void hook(const std::string& how) { ASSERT_EQ(lid.control("hook " + how), "ok") << how; }

    // The user dials 300; the far end has the INVITE (and answered 100).
    void dial() {
        for (const char* k : {"3", "0", "0"}) press(k);
        ASSERT_TRUE(far.wait_invite(10s)) << screen() << far.summary();
        invite_call_id = sip_header_value(far.invite(), "Call-ID");
    }

    // The far end answers the call (200 with its To tag) and has the ACK.
    void answer_call(const std::string& tag) {
        ASSERT_TRUE(far.send(far.answer("200 OK", tag, "", true)));
        ASSERT_TRUE(far.wait_count([&](const message& m) { return m.is_request("ACK") && m.to_tag == tag; }, 1, 10s))
            << far.summary();
    }

    // The user hangs up a call that has not been answered: the phone's
    // CANCEL, the far end's 200 and 487 (with the far end's `final_tag`),
    // the phone's ACK of it, and the idle screen.
    void hang_up_unanswered() {
        press("CANCEL");
        EXPECT_TRUE(far.wait_count([](const message& m) { return m.is_request("CANCEL"); }, 1, 10s))
            << "no CANCEL\n" << screen() << far.summary();
        const std::string invite_branch = sip_parameter(sip_header_value(far.invite(), "Via"), "branch");
        EXPECT_TRUE(far.wait_count(
            [&](const message& m) {
                return m.is_request("ACK") && m.call_id == invite_call_id && m.to_tag == far.final_tag &&
                       m.branch == invite_branch;
            },
            1, 10s))
            << "the 487 was not acknowledged\n" << far.summary();
        EXPECT_TRUE(shows_idle()) << screen();
    }

    // A flood of the far end's messages, `make(n)` the n-th, for at most
    // `count` messages or `longest`; how many went.
    int flood(int count, std::chrono::milliseconds longest, call_far_end::pacing pace,
              const std::function<std::string(int)>& make) {
        flood_start = clock_type::now();
        const int sent = far.flood(count, longest, pace, make);
        flood_end = clock_type::now();
        return sent;
    }

    // The registration renewed throughout the flood: every challenge that
    // reached the phone (but in the flood's last seconds, whose answer may
    // still be on its way) drew the REGISTER with credentials and its 200,
    // and the grants came often enough that the registration never lapsed.
    void expect_renewals_throughout() {
        std::this_thread::sleep_for(registrar_delay + 4s);
        for (const std::string& unanswered :
             registrar.unanswered_challenges(challenges_received(*relay, flood_start, flood_end - 2s), flood_start))
            ADD_FAILURE() << unanswered << "\n" << registrar.log();
        const slow_registrar::renewal_count count = registrar.renewals(flood_start, flood_end);
        std::cout << "renewals during the " << seconds(flood_end - flood_start) << " s flood: " << count.renewals
                  << ", longest time without a grant: " << count.longest_gap << " s\n";
        // The phone renews halfway through what was granted; each renewal
        // waits for two answers of the registrar.
        const int due = static_cast<int>(seconds(flood_end - flood_start)) / granted;
        EXPECT_GE(count.renewals, std::max(due, 1)) << registrar.log();
        EXPECT_LT(count.longest_gap, granted) << "the registration lapsed\n" << registrar.log();
    }

    long resident() { return resident_kb(lid.process(), "vant710"); }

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

    // Settings records ("name:RW:value") a test adds to the phone's, and
    // what it adds to the application's command line (" --html-dir '...'"),
    // set before SetUp.
    std::vector<std::string> extra_settings;
    std::string extra_arguments;
    int web_port = 0;  // the phone's HTTP port
    slow_registrar registrar;
    call_far_end far;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::string invite_call_id;
    clock_type::time_point flood_start, flood_end;
};

}  // namespace system_test

#endif
