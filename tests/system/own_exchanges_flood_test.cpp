// The phone's own exchanges outlive a stranger's flood, with the real lid
// and vant710: a slow registrar (401 first, then 200 with Expires 20) while
// another host sends OPTIONS as large as a datagram allows, each with its
// own Call-ID, From tag and branch, which the phone's answers echo. Those
// answers fill the list of pending packets over and over; the phone's
// REGISTER and the 401 that answers it must not be what gives way: every
// challenge that reaches the phone draws the REGISTER with its credentials.
//
// The flood goes as fast as the phone answers it (a few requests waiting
// at a time, 1,000 a second at most): a faster one would fill lid's socket,
// and the kernel would drop the registrar's answers with the flood, which
// costs the phone repetitions and, when every answer of a transaction is
// lost, a minute, just as the fault would. The registrar answers each
// REGISTER once the flood has turned the list over (a second at least),
// so a loaded machine that answers the flood slowly tests as much as an
// idle one. A challenge is judged only once the relay has seen it reach
// the application.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"
#include "system/udp_flood.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(OwnExchangesFlood, EveryChallengeOfASlowRegistrarThatReachesThePhoneThroughALargeRequestFloodDrawsCredentials) {
    constexpr int granted = 20;
    // The flood's answers that fill the phone's list of pending packets
    // (some 6 MB of them, 200 of this size) one and a half times over.
    constexpr long turnover = 300;
    const std::string flood_address = own_address(61);
    udp_flood flood;  // outlives the registrar, which counts its answers
    slow_registrar registrar;
    ASSERT_TRUE(registrar.open(own_address(60), 1000ms, granted));
    const std::string registrar_remote = registrar.address + ":" + std::to_string(registrar.port);
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay, settings_registering_at(registrar_remote, sip_port)), "");
    for (const auto deadline = clock_type::now() + 30s; registrar.grants().empty();) {
        ASSERT_LT(clock_type::now(), deadline) << "the phone did not register\n" << registrar.log();
        std::this_thread::sleep_for(50ms);
    }
    // The flood's messages are not kept, only the datagrams from and to
    // the registrar.
    relay->record_only([registrar_remote](const lpcp_message& m) {
        return m.is_request("TUNNEL UDP PDU") &&
               (m.header("Host") == registrar_remote || m.header("Remote") == registrar_remote);
    });
    // Each REGISTER waits for its answer while the flood turns the list
    // over, however fast the machine (20 s at most, within the phone's
    // patience).
    registrar.hold_for([&flood] { return static_cast<long>(flood.answered()); }, turnover, 20s);

    const std::string phone = "127.0.0.1:" + std::to_string(sip_port);
    flood.window = 4;
    const auto flood_start = clock_type::now();
    ASSERT_TRUE(flood.start(flood_address, sip_port, 1000, [&flood, flood_address, phone](int n) {
        return large_options(n, flood_address + ":" + std::to_string(flood.port), phone);
    }));
    // A minute at least, and until three challenges have reached the phone
    // (three minutes at most).
    for (;;) {
        std::this_thread::sleep_for(500ms);
        const auto now = clock_type::now();
        if (now > flood_start + 180s ||
            (now > flood_start + 60s && challenges_received(*relay, flood_start, now).size() >= 3))
            break;
    }
    flood.stop();
    const auto flood_end = clock_type::now();
    // The REGISTER with credentials that the last challenge drew is
    // answered a second after it.
    registrar.hold_for(nullptr, 0, 0ms);
    std::this_thread::sleep_for(5s);

    // Every challenge that reached the phone during the flood drew the
    // REGISTER with credentials, which the registrar granted.
    const std::vector<slow_registrar::answer> answers = registrar.answers();
    const std::vector<slow_registrar::challenge> reached = challenges_received(*relay, flood_start, flood_end);
    for (const std::string& unanswered : registrar.unanswered_challenges(reached, flood_start))
        ADD_FAILURE() << unanswered << "\n" << registrar.log();
    std::vector<long> counted;  // flood answers while each judged REGISTER waited
    for (const slow_registrar::challenge& c : reached)
        for (const slow_registrar::answer& a : answers)
            if (a.status == 401 && a.call_id == c.call_id && a.cseq == c.cseq) counted.push_back(a.counted);
    EXPECT_GE(reached.size(), 3u) << registrar.log();
    // A judged REGISTER waited out the whole turnover at least once: the
    // phone answered the flood fast enough for the test to judge anything.
    const long fewest = counted.empty() ? 0 : *std::min_element(counted.begin(), counted.end());
    EXPECT_GE(counted.empty() ? 0 : *std::max_element(counted.begin(), counted.end()), turnover)
        << registrar.log();

    // How the registration fared is printed, not judged: the kernel may
    // still drop an answer of the registrar, which costs repetitions.
    const slow_registrar::renewal_count count = registrar.renewals(flood_start, flood_end);
    const long challenged = std::count_if(answers.begin(), answers.end(), [&](const slow_registrar::answer& a) {
        return a.status == 401 && a.when >= flood_start && a.when <= flood_end;
    });
    std::cout << "during the " << seconds_between(flood_start, flood_end) << " s flood: " << count.renewals
              << " renewals, " << reached.size() << " of " << challenged
              << " challenges reached the phone, the fewest requests answered while a judged REGISTER waited "
              << fewest << ", longest time without a grant " << count.longest_gap << " s, requests answered "
              << flood.answered() << " of " << flood.sent() << "\n";
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
}

}  // namespace
