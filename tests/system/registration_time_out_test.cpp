// A registrar that answers REGISTER 100 Trying and never its final answer,
// end to end: the real device daemon and phone application, T1 set to 1 s,
// so that the REGISTER's transaction (64 x T1) ends after the 60 s for
// which the phone keeps a record of what it sent. The REGISTER still fails
// as timed out when its transaction ends, once, and the line tries again a
// minute later, not after the minutes of its own refresh. The phone's clock
// is moved on by its test entry, so that the test takes seconds.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// How many lines of the phone's log say that its registrar timed out.
size_t registrar_time_outs(const std::string& log) {
    size_t n = 0;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        n += line.find("Registrar ") != std::string::npos && line.find(" timed out") != std::string::npos;
        start = end + 1;
    }
    return n;
}

TEST(RegistrationTimeOut, ARegisterAnsweredOnlyTryingTimesOutOnceAndIsTriedAgainWithALongT1) {
    slow_registrar registrar;
    registrar.trying = true;
    // The final answer waits longer than the test runs.
    ASSERT_TRUE(registrar.open(own_address(96), 3600s, 3600));
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_registering_at(lid, relay, registrar, sip_port, {"sip_retry_t1:RW:1000"}), "");
    const auto diagnostics = [&] { return registrar.log() + "--- phone log:\n" + phone_log_text(*relay); };
    for (const auto deadline = clock_type::now() + 30s; registrar.registers() < 1;) {
        ASSERT_LT(clock_type::now(), deadline) << "no REGISTER\n" << diagnostics();
        std::this_thread::sleep_for(50ms);
    }
    // 130 s of the phone's clock in steps of 2 s: past the transaction's end
    // (64 s) and the minute after it, well before the line's own refresh
    // (300 s on).
    for (int i = 0; i < 65; i++)
        ASSERT_TRUE(skip_clock(*relay, 2000, 9600 + i, 10s)) << "the phone did not take the clock's skip";
    for (const auto deadline = clock_type::now() + 20s; registrar.registers() < 2;) {
        ASSERT_LT(clock_type::now(), deadline) << "the line did not try again\n" << diagnostics();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(registrar.registers(), 2u) << diagnostics();
    EXPECT_EQ(registrar_time_outs(phone_log_text(*relay)), 1u) << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
