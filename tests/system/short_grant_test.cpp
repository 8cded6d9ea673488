// A registrar that grants a binding for a single second, end to end: the
// real device daemon and phone application register at a registrar of the
// test whose 200 says expires=1. The phone takes the grant as given: it
// shows the line registered, reports it refused once the second has passed,
// and refreshes it after 15 s, neither at once (a refresh storm) nor after
// the 300 s it would take the grant for were it made longer.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// How many of the phone's logged events begin with `prefix`.
size_t events_with(recording_relay& relay, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : stack_events(phone_log_text(relay))) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
}

TEST(ShortGrant, AOneSecondGrantIsRefreshedAfterFifteenSecondsAndLapsesMeanwhile) {
    slow_registrar registrar;
    ASSERT_TRUE(registrar.open(own_address(97), 0ms, 1));
    const std::string registrar_remote = registrar.address + ":" + std::to_string(registrar.port);
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    // The phone's log (its events among it) goes out at level 5.
    const std::vector<std::string> settings = settings_registering_at(
        registrar_remote, sip_port, {"log_level:RW:5", "syslog_server:RW:" + own_address(98)});
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    const auto diagnostics = [&] { return registrar.log() + "--- phone log:\n" + phone_log_text(*relay); };
    for (const auto deadline = clock_type::now() + 30s; registrar.grants().empty();) {
        ASSERT_LT(clock_type::now(), deadline) << "the phone did not register\n" << diagnostics();
        std::this_thread::sleep_for(50ms);
    }
    // The refresh, well within the 300 s of a grant taken for longer (a
    // busy machine only delays it).
    for (const auto deadline = clock_type::now() + 60s; registrar.grants().size() < 2;) {
        ASSERT_LT(clock_type::now(), deadline) << "no refresh within a minute\n" << diagnostics();
        std::this_thread::sleep_for(100ms);
    }
    const std::vector<clock_type::time_point> grants = registrar.grants();
    const double gap = std::chrono::duration<double>(grants[1] - grants[0]).count();
    // Not before the 15 s (less a margin for the clocks' steps).
    EXPECT_GE(gap, 14.0) << diagnostics();
    // In between the line was confirmed and, the second past, refused.
    const auto deadline = clock_type::now() + 10s;
    while (events_with(*relay, "REGISTRATION|REGISTRAR|CONFIRMED|0|") < 2 && clock_type::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(events_with(*relay, "REGISTRATION|REGISTRAR|CONFIRMED|0|"), 2u) << diagnostics();
    EXPECT_GE(events_with(*relay, "REGISTRATION|REGISTRAR|REFUSED|0|"), 1u) << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
