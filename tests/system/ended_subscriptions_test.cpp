// Subscriptions a notifier ends, end to end: the real device daemon and
// phone application, registered at a registrar of the test, subscribe to a
// notifier of the test for message waiting and for the busy lamp of a
// function key. The notifier lights both lamps, then ends both dialogs with
// a NOTIFY whose Subscription-State is terminated, with each reason; the
// lamps go off with the ended dialogs, and the phone subscribes anew when
// the reason says: at once, after the retry-after, or at the 300 s retry
// of a refusal. NOTIFYs that say terminated from outside the dialogs end
// nothing. The provisioning package fetches its settings on a
// subscription's first grant only, not at each of the renewals that short
// grants make. The phone's clock is moved forward through its test entry,
// and the notifier's with it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/notifier_phone.h"
#include "system/path_logging_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const mwi_event = "message-summary";
const char* const dialog_event = "dialog";

class EndedSubscriptions : public notifier_phone {
protected:
    // The idle screen, with the function keys' observers in place.
    void to_idle() {
        skip(6000);
        wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                        10000ms);
    }
    // The message lamp (LED 2) and the first function key's lamp (LED 3).
    std::string message_lamp() { return lamp_state(*relay, 2); }
    std::string key_lamp() { return lamp_state(*relay, 3); }
    std::string lamps() { return "message lamp: " + message_lamp() + "key lamp: " + key_lamp(); }

    // Both lamps lit by a NOTIFY in each live dialog.
    void light_lamps() {
        notifier.notify(mwi_event, "active;expires=3600", "application/simple-message-summary",
                        "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n");
        notifier.notify(dialog_event, "active;expires=3600", "application/dialog-info+xml", talking_dialog_info(version++));
        ASSERT_TRUE(wait_until_done([&] { return message_lamp() == lamp_slow_blink && key_lamp() == lamp_on; }, 10s))
            << lamps() << diagnostics();
    }
    int version = 0;
};

}  // namespace

// Each row ends both dialogs with one state and judges when the new
// dialogs come (seconds of the phone's time; -1: not at all); rows follow
// each other 16 s apart, past the 15 s between the new dialogs of a
// subscription. Every SUBSCRIBE the phone sends is one of the new dialogs
// the rows ask for.
TEST_F(EndedSubscriptions, ANotifierThatEndsTheDialogsIsFollowedAsItsReasonSays) {
    to_idle();
    command("MWI_SUBSCRIBE", {"0", "mwi0", notifier.target("vm")});
    setting("fkey0", "dest <" + notifier.target("bob") + ">");
    ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= 2; }, 10s)) << diagnostics();
    const struct {
        const char* state;
        int after;  // seconds until the new dialogs; -1: none
        bool outside;  // sent from outside the dialogs
    } rows[] = {
        {"terminated;reason=deactivated", 0, false},
        {"terminated;reason=deactivated", -1, true},
        {"terminated;reason=timeout", 0, false},
        {"terminated", 0, false},
        {"terminated;reason=probation;retry-after=40", 40, false},
        {"terminated;reason=giveup;retry-after=60", 60, false},
        {"terminated;reason=rejected", 300, false},
        {"terminated;reason=noresource", 300, false},
    };
    size_t expected_subscribes = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.state) + (row.outside ? ", from outside the dialogs" : ""));
        skip(16000);
        light_lamps();
        const clock_type::time_point ended = notifier.now();
        const auto new_dialogs = [&] {
            return std::min(notifier.new_dialogs(mwi_event, ended).size(),
                            notifier.new_dialogs(dialog_event, ended).size());
        };
        if (row.outside) {
            notifier.notify_outside(mwi_event, row.state, 100);
            notifier.notify_outside(dialog_event, row.state, 100);
            std::this_thread::sleep_for(2s);
            EXPECT_EQ(new_dialogs(), 0u) << diagnostics();
            // The busy lamp stays as its dialog said. (The message lamp
            // follows any message-summary NOTIFY to the line, in a dialog
            // or not, as a voicemail system may send them unsolicited.)
            EXPECT_EQ(key_lamp(), lamp_on) << lamps();
            continue;
        }
        ASSERT_EQ(notifier.notify(mwi_event, row.state), 1) << diagnostics();
        ASSERT_EQ(notifier.notify(dialog_event, row.state), 1) << diagnostics();
        // What the ended dialogs showed goes with them.
        EXPECT_TRUE(wait_until_done([&] { return message_lamp() == lamp_off && key_lamp() == lamp_off; }, 10s))
            << lamps() << diagnostics();
        if (row.after > 0) {
            std::this_thread::sleep_for(500ms);
            skip((row.after - 3) * 1000);
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(new_dialogs(), 0u) << "not before " << row.after << " s\n" << diagnostics();
            skip(5000);
        }
        ASSERT_TRUE(wait_until_done([&] { return new_dialogs() == 1; }, 10s))
            << "no new dialogs " << row.after << " s after the end\n" << diagnostics();
        expected_subscribes += 2;
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(subscribes_sent(*relay).size(), expected_subscribes) << diagnostics();
    lid.expect_running_clean();
}

namespace {

// A phone whose settings come from an HTTP server of the test, with a
// provisioning subscription at the notifier.
class ProvisioningSubscription : public notifier_phone {
protected:
    void SetUp() override {
        if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
        const std::string folder = lid.board() + "/served";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        {
            std::ofstream out(folder + "/drux710.htm");
            out << "redirect_number: 4711\r\n";
        }
        ASSERT_TRUE(server.start(folder));
        extra_settings = {"setting_server:RW:" + server.base() + "/"};
        notifier_phone::SetUp();
    }
    // How often the settings file for all phones was fetched.
    int fetches() { return server.asked("/drux710\\.htm", 0, 0ms); }
    path_logging_server server;
};

}  // namespace

// The notifier grants 10 s each time: the phone renews the subscription
// as a new dialog every 15 s, and fetches its settings once, on the first
// grant. Ended by the notifier and taken up again, it fetches once more.
TEST_F(ProvisioningSubscription, TheSettingsAreFetchedOnTheFirstGrantOnly) {
    // The fetch at the start, without a provisioning subscription.
    ASSERT_EQ(server.asked("/drux710\\.htm", 1, 20s), 1) << diagnostics();
    notifier.grant("sip-config", 10);
    command("CONFIG_SUBSCRIBE", {"<" + notifier.target("cfg") + ">"});
    ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= 1; }, 10s)) << diagnostics();
    ASSERT_EQ(server.asked("/drux710\\.htm", 2, 10s), 2) << "the first grant fetches\n" << diagnostics();
    for (size_t renewal = 1; renewal <= 6; renewal++) {
        skip(15000);
        ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= renewal + 1; }, 10s))
            << "renewal " << renewal << "\n" << diagnostics();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fetches(), 2) << "no fetch for a renewal\n" << diagnostics();
    ASSERT_EQ(notifier.notify("sip-config", "terminated;reason=deactivated"), 1);
    EXPECT_EQ(server.asked("/drux710\\.htm", 3, 10s), 3) << "the grant of a subscription taken up again fetches\n"
                                                          << diagnostics();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fetches(), 3) << diagnostics();
    lid.expect_running_clean();
}
