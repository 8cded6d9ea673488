// Notifiers that grant the phone's subscriptions less than it asked for,
// end to end: the real device daemon and phone application, registered at
// a registrar of the test, subscribe to a notifier of the test that ends
// each subscription when its grant runs out (it answers 481 to a refresh
// in such a dialog). The phone refreshes a grant of 10 s 15 s after it,
// the soonest it refreshes any grant, and since the grant has run out by
// then, as a new dialog; an answer that grants the hour puts the refresh
// back at 3540 s. Message waiting and a busy-lamp key stay subscribed
// through such grants. The phone's clock is moved forward through its test
// entry, and the notifier's with it.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/notifier_phone.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class ShortSubscription : public notifier_phone {};

}  // namespace

TEST_F(ShortSubscription, AMailboxThatGrantsTenSecondsIsRefreshedFifteenSecondsAfterEachGrant) {
    // The mailbox grants 10 s twice, then the hour.
    notifier.grant("message-summary", 10);
    command("MWI_SUBSCRIBE", {"0", "mwi0", notifier.target("vm")});
    for (size_t grant = 1; grant <= 2; grant++) {
        SCOPED_TRACE("grant " + std::to_string(grant));
        ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= grant; }, 10s)) << diagnostics();
        if (grant == 2) notifier.grant("message-summary", 3600);
        // Well short of 15 s, whatever time the machine takes in between:
        // no refresh yet.
        skip(12000);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(subscribes_sent(*relay).size(), grant) << diagnostics();
        skip(3000);
        ASSERT_TRUE(wait_until_done([&] { return subscribes_sent(*relay).size() > grant; }, 10s))
            << "no refresh 15 s after a grant of 10 s\n" << diagnostics();
    }
    ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= 3; }, 10s)) << diagnostics();
    const std::vector<std::string> sent = subscribes_sent(*relay);
    std::set<std::string> call_ids;
    for (const std::string& request : sent) {
        SCOPED_TRACE(request);
        EXPECT_EQ(sip_header_value(request, "Expires"), "3600") << "the phone asks for the hour each time";
        EXPECT_EQ(sip_header_value(request, "To").find("tag="), std::string::npos)
            << "each refresh of a grant that ran out is a new dialog";
        EXPECT_TRUE(call_ids.insert(sip_header_value(request, "Call-ID")).second);
    }
    for (const lapsing_notifier::answer& a : notifier.answers()) EXPECT_EQ(a.status, 200) << diagnostics();
    // The hour granted: no refresh follows until its 3540 s.
    skip(60000);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(subscribes_sent(*relay).size(), 3u) << diagnostics();
    lid.expect_running_clean();
}

// Message waiting granted 10 s and a busy-lamp key granted 1 s, each ended
// by the notifier when its grant runs out: over 90 s each is granted again
// and again, and never goes 30 s without a live subscription. None of the
// phone's SUBSCRIBEs goes into an ended dialog.
TEST_F(ShortSubscription, SubscriptionsThatANotifierEndsWhenTheirGrantRunsOutAreTakenUpAgainAtOnce) {
    notifier.grant("message-summary", 10);
    notifier.grant("dialog", 1);
    command("MWI_SUBSCRIBE", {"0", "mwi0", notifier.target("vm")});
    command("DIALOG", {"SUBSCRIBE", "blf1", "<" + notifier.target("bob") + ">"});
    ASSERT_TRUE(wait_until_done([&] { return subscribe_grants(*relay) >= 2; }, 10s)) << diagnostics();
    const clock_type::time_point start = notifier.now();
    // In steps of 3 s of the phone's time, each given a moment to act in.
    while (notifier.now() < start + 90s) {
        skip(3000);
        std::this_thread::sleep_for(250ms);
    }
    const clock_type::time_point end = start + 90s;
    for (const char* event : {"message-summary", "dialog"}) {
        SCOPED_TRACE(event);
        // The first grant came just before the start.
        const lapsing_notifier::coverage c = notifier.covered(event, start - 5s, end);
        EXPECT_GE(c.grants, 4) << diagnostics();
        EXPECT_LE(c.longest_lapse, 30.0) << diagnostics();
    }
    for (const lapsing_notifier::answer& a : notifier.answers())
        EXPECT_EQ(a.status, 200) << a.event << " " << a.call_id << "\n" << diagnostics();
    lid.expect_running_clean();
}
