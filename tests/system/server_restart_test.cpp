// A server restarted without its state, end to end: the real device daemon
// and phone application, registered at kamailio as registrar and presence
// server (granted a minute), subscribed there to message waiting and to the
// busy lamp of a function key. kamailio stops for longer than the grant and
// starts again without its bindings and subscriptions. Once the line is
// granted again, both subscriptions are taken up as new dialogs at once,
// and message waiting and the watched party's state published at the
// restarted server light the lamps; the minutes after draw no more
// SUBSCRIBEs. The phone's clock is moved forward through its test entry.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/notifier_phone.h"
#include "system/sipp_peer.h"
#include "system/slow_registrar.h"
#include "system/test_requests.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class ServerRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        began = clock_type::now();
        server_port = free_port();
        const int sip_port = free_sip_port();
        ASSERT_GT(server_port, 0);
        ASSERT_GT(sip_port, 0);
        directory = lid.board();
        server.presence = true;
        ASSERT_TRUE(server.start(directory, server_address, server_port, {{"201", "pw201"}, {"202", "pw202"}}))
            << server.log();
        ASSERT_EQ(start_with_relay(lid, relay,
                                   settings_registering_at(server_text(), sip_port,
                                                           {"syslog_server:RW:" + own_address(64), "log_level:RW:5",
                                                            "user_expiry1:RW:60", "user_mailbox1:RW:201"})),
                  "");
        ASSERT_TRUE(registered()) << diagnostics();
    }

    void TearDown() override {
        if (!relay) return;
        EXPECT_EQ(lid.sanitizer_reports(), "");
        server.stop();
    }

    std::string server_text() const { return server_address + ":" + std::to_string(server_port); }
    bool registered() {
        return wait_until_done([&] { return server.bindings().find("AoR: 201") != std::string::npos; }, 20s);
    }
    void skip(int ms) { relay->send_to_application(clock_skip(ms, cseq++)); }
    // Moves the phone's clock on in steps of `step_ms`, a moment for each,
    // until `done` or `most_ms` have passed; whether it was done.
    bool skip_until(const std::function<bool()>& done, int step_ms, int most_ms) {
        for (int passed = 0; !done(); passed += step_ms) {
            if (passed >= most_ms) return false;
            skip(step_ms);
            std::this_thread::sleep_for(150ms);
        }
        return true;
    }

    // When the phone handed out each SUBSCRIBE of the package that starts a
    // new dialog (no To tag) and that the server granted, from `from` on.
    std::vector<clock_type::time_point> granted_new_dialogs(const std::string& event, clock_type::time_point from) {
        std::map<std::string, clock_type::time_point> sent;
        for (const recording_relay::stamped& s : relay->stamped_from_application()) {
            const std::string& body = s.message.body;
            if (s.when >= from && s.message.is_request("TUNNEL UDP PDU") && body.compare(0, 10, "SUBSCRIBE ") == 0 &&
                sip_header_value(body, "Event") == event &&
                sip_header_value(body, "To").find("tag=") == std::string::npos)
                sent.emplace(sip_header_value(body, "Call-ID"), s.when);
        }
        std::vector<clock_type::time_point> out;
        for (const lpcp_message& m : relay->from_lid()) {
            const auto found = sent.find(sip_header_value(m.body, "Call-ID"));
            if (found != sent.end() && m.body.compare(0, 9, "SIP/2.0 2") == 0 &&
                sip_header_value(m.body, "CSeq").find("SUBSCRIBE") != std::string::npos) {
                out.push_back(found->second);
                sent.erase(found);
            }
        }
        return out;
    }
    // The SUBSCRIBEs the phone handed out between the two times.
    int subscribes_between(clock_type::time_point from, clock_type::time_point to) {
        int n = 0;
        for (const recording_relay::stamped& s : relay->stamped_from_application())
            n += s.when >= from && s.when < to && s.message.is_request("TUNNEL UDP PDU") &&
                 s.message.body.compare(0, 10, "SUBSCRIBE ") == 0;
        return n;
    }
    // When the first 2xx to a REGISTER reached the phone from `from` on.
    clock_type::time_point register_granted(clock_type::time_point from) {
        for (const recording_relay::stamped& s : relay->stamped_from_lid())
            if (s.when >= from && s.message.body.compare(0, 9, "SIP/2.0 2") == 0 &&
                sip_header_value(s.message.body, "CSeq").find("REGISTER") != std::string::npos)
                return s.when;
        return clock_type::time_point::max();
    }
    int publish(const std::string& name, const std::string& user, const std::string& event, const std::string& type,
                const std::string& body) {
        return publish_state(directory, name, server_text(), own_address(65), user, event, type, body);
    }

    std::string diagnostics() {
        return phone_log_text(*relay) + "--- kamailio:\n" + server.log() + "--- tunnels:\n" + tunnel_traffic(*relay) +
               "--- stderr:\n" + lid.read("stderr") + lid.sanitizer_reports();
    }

    clock_type::time_point began;
    lid_process lid;
    kamailio_registrar server;
    std::unique_ptr<recording_relay> relay;
    std::string directory;
    std::string server_address = own_address(63);
    int server_port = -1;
    int cseq = 9500;
};

}  // namespace

TEST_F(ServerRestart, SubscriptionsAreTakenUpAgainWhenTheLineIsGrantedAfterTheRestart) {
    // The idle screen, then a function key that watches 202.
    skip(6000);
    wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                    10000ms);
    relay->send_to_application(setting_parm("fkey0", "dest <sip:202@" + server_text() + ">", cseq++));
    ASSERT_TRUE(wait_until_done(
        [&] {
            return !granted_new_dialogs("message-summary", began).empty() && !granted_new_dialogs("dialog", began).empty();
        },
        10s))
        << diagnostics();

    // Down for longer than the minute granted: the line's REGISTER fails.
    server.stop();
    ASSERT_TRUE(skip_until([&] { return phone_log_text(*relay).find("Registrar 201@") != std::string::npos; }, 5000,
                           150000))
        << "no REGISTER failed\n" << diagnostics();
    skip(60000);
    const clock_type::time_point back = clock_type::now();
    ASSERT_TRUE(server.restart_without_state()) << server.log();
    ASSERT_TRUE(skip_until([&] { return server.bindings().find("AoR: 201") != std::string::npos; }, 5000, 180000))
        << "the line was not granted again\n" << diagnostics();
    const clock_type::time_point granted = register_granted(back);
    ASSERT_NE(granted, clock_type::time_point::max());

    // Within 20 s of the grant (nothing skipped now) both subscriptions
    // stand again at the server, as new dialogs.
    for (const char* event : {"message-summary", "dialog"}) {
        SCOPED_TRACE(event);
        ASSERT_TRUE(wait_until_done([&] { return !granted_new_dialogs(event, back).empty(); }, 20s))
            << "not subscribed again\n" << diagnostics();
        EXPECT_LE(granted_new_dialogs(event, back)[0] - granted, 20s);
    }
    // What is published at the restarted server reaches the lamps.
    ASSERT_EQ(publish("mwi", "201", "message-summary", "application/simple-message-summary",
                      "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n"),
              0);
    ASSERT_EQ(publish("talking", "202", "dialog", "application/dialog-info+xml",
                      talking_dialog_info(0, "sip:202@example.test")),
              0);
    EXPECT_TRUE(wait_until_done(
        [&] {
            return lamp_state(*relay, 2) == lamp_slow_blink && lamp_state(*relay, 3) == lamp_on;
        },
        10s))
        << "message lamp: " << lamp_state(*relay, 2) << "key lamp: " << lamp_state(*relay, 3) << diagnostics();

    // No storm: the minutes after draw no SUBSCRIBE beyond those taken up.
    const clock_type::time_point settled = clock_type::now();
    std::string per_minute;
    int most = 0;
    for (int minute = 0; minute < 3; minute++) {
        const clock_type::time_point from = clock_type::now();
        for (int step = 0; step < 6; step++) {
            skip(10000);
            std::this_thread::sleep_for(150ms);
        }
        const int n = subscribes_between(from, clock_type::now());
        per_minute += std::to_string(n) + " ";
        most = std::max(most, n);
    }
    EXPECT_EQ(most, 0) << "SUBSCRIBEs per minute: " << per_minute << "\n" << diagnostics();
    EXPECT_LE(subscribes_between(back, settled), 4) << "the old dialogs ended and the new ones, once each\n"
                                                   << diagnostics();
    EXPECT_TRUE(registered()) << diagnostics();
    lid.expect_running_clean();
}
