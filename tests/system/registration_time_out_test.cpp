// A registrar that answers REGISTER 100 Trying and never its final answer,
// end to end: the real device daemon and phone application, T1 set to 1 s,
// so that the REGISTER's transaction (64 x T1) ends after the 60 s for
// which the phone keeps a record of what it sent. The REGISTER still fails
// as timed out when its transaction ends, once, and the line tries again a
// minute later, not after the minutes of its own refresh. With T1 set far
// longer, past the line's 300 s retry, the registrar still sees one
// REGISTER transaction of the line at a time. The phone's clock is moved on
// by its test entry, so that the test takes seconds.
#include <chrono>
#include <cstdlib>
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

// The phone registering at a registrar that answers each REGISTER 100 at
// once and its final answer never (it waits longer than the test runs).
class RegistrationTimeOut : public ::testing::Test {
protected:
    // Starts both programs with T1 set to `t1` ms and waits for the first
    // REGISTER.
    void start(int t1) {
        registrar.trying = true;
        ASSERT_TRUE(registrar.open(own_address(96), 3600s, 3600));
        const int sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
        ASSERT_EQ(start_registering_at(lid, relay, registrar, sip_port, {"sip_retry_t1:RW:" + std::to_string(t1)}),
                  "");
        for (const auto deadline = clock_type::now() + 30s; registrar.registers() < 1;) {
            ASSERT_LT(clock_type::now(), deadline) << "no REGISTER\n" << diagnostics();
            std::this_thread::sleep_for(50ms);
        }
    }
    std::string diagnostics() { return registrar.log() + "--- phone log:\n" + phone_log_text(*relay); }

    slow_registrar registrar;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
};

TEST_F(RegistrationTimeOut, ARegisterAnsweredOnlyTryingTimesOutOnceAndIsTriedAgainWithALongT1) {
    start(1000);
    if (HasFatalFailure()) return;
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

// The REGISTER datagrams the phone sent through lid so far, in order, by
// their CSeq number.
std::vector<int> register_cseqs(recording_relay& relay) {
    std::vector<int> out;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 9, "REGISTER ") == 0)
            out.push_back(std::atoi(sip_header_value(m.body, "CSeq").c_str()));
    return out;
}

// T1 set to a minute is taken as T2, 4 s: the REGISTER that the registrar
// answers only 100 is sent every 4 s until its transaction ends (64 x T1,
// 256 s on), fails as timed out, and the line tries again a minute later.
// Past the line's 300 s retry the registrar never has two of its REGISTER
// transactions open: no datagram of an older one after a newer one began,
// and never two datagrams within one step of the phone's clock (2 s, below
// T2). The phone's log says once that T1 is taken as T2.
TEST_F(RegistrationTimeOut, UnderAT1OfAMinuteTheLineKeepsOneRegisterOpenAtATime) {
    start(60000);
    if (HasFatalFailure()) return;
    // 340 s of the phone's clock in steps of 2 s; each datagram is given the
    // step after which it was seen.
    constexpr int step_ms = 2000;
    constexpr int steps = 170;
    std::vector<int> step_of;  // by datagram, in order
    for (int i = 0; i < steps; i++) {
        ASSERT_TRUE(skip_clock(*relay, step_ms, 9600 + i, 10s)) << "the phone did not take the clock's skip";
        // What the skip made due goes out after the skip's answer.
        std::this_thread::sleep_for(40ms);
        const size_t seen = register_cseqs(*relay).size();
        while (step_of.size() < seen) step_of.push_back(i);
    }
    std::this_thread::sleep_for(200ms);
    const std::vector<int> cseqs = register_cseqs(*relay);
    std::string sent;
    for (size_t k = 0; k < cseqs.size(); k++)
        sent += "CSeq " + std::to_string(cseqs[k]) + " after step " +
                std::to_string(k < step_of.size() ? step_of[k] : steps) + "\n";
    ASSERT_GE(cseqs.size(), 2u);
    EXPECT_GE(cseqs.back(), 2) << "the line did not try again after the time-out\n" << sent << diagnostics();
    for (size_t k = 1; k < cseqs.size(); k++) {
        EXPECT_GE(cseqs[k], cseqs[k - 1]) << "an older REGISTER went on after a newer one\n" << sent;
        if (k < step_of.size() && step_of[k] == step_of[k - 1] && step_of[k] >= 0)
            ADD_FAILURE() << "two REGISTER datagrams within " << step_ms << " ms\n" << sent;
    }
    EXPECT_LE(cseqs.size(), static_cast<size_t>(steps * step_ms / 4000 + 2)) << sent;
    EXPECT_EQ(registrar_time_outs(phone_log_text(*relay)), 1u) << diagnostics();
    // The value lid held at the start, past the bound, is said once, and
    // the line reaches the syslog server.
    size_t bound_told = 0;
    for (const std::string& line : phone_log_lines(*relay))
        bound_told += line.find("sip_retry_t1 60000 ms is longer than T2, T1 is 4000 ms") != std::string::npos;
    EXPECT_EQ(bound_told, 1u) << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
