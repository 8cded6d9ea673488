// A soak run, not part of the test suite (the test is disabled): sipp sends
// OPTIONS to the phone at 500 per second for ten minutes through the real
// lid, and the resident memory of lid and vant710 is printed once a minute.
// Both should stay flat after the first minute, when the lists of received
// and pending messages have reached their steady size. Run it by hand, best
// from a build without the sanitizer:
//
//     tests/test_system --gtest_also_run_disabled_tests --gtest_filter='*SipSoak*'
//
// SIP_SOAK_SECONDS and SIP_SOAK_RATE change the length and the rate.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/sipp_peer.h"
#include "system/test_requests.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

int setting_from_environment(const char* name, int fallback) {
    const char* text = getenv(name);
    return text && atoi(text) > 0 ? atoi(text) : fallback;
}

TEST(SipSoak, DISABLED_AnOptionsFloodLeavesTheResidentSetsFlat) {
    if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
    const int seconds = setting_from_environment("SIP_SOAK_SECONDS", 600);
    const int rate = setting_from_environment("SIP_SOAK_RATE", 500);
    lid_process lid;
    udp_collector peer;
    const std::string peer_address = own_address(62);
    ASSERT_TRUE(peer.open(peer_address, 0));
    const int sip_port = free_sip_port();
    const std::string directory = lid.board();
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:10.9.8.7"}),
              "");
    // The first request of the phone opens its SIP tunnels.
    relay->send_to_application(test_send(
        sip_request("OPTIONS", "probe@" + peer_address + ":" + std::to_string(peer.port), "soak-open@test"), 9500));
    ASSERT_TRUE(peer.wait_for("soak-open@test", 1, 10s));

    const std::string scenario = one_request_scenario(
        "OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch];rport\n"
        "From: <sip:soak@[local_ip]:[local_port]>;tag=[pid]s[call_number]\nTo: <sip:alice@[remote_ip]:[remote_port]>\n"
        "Call-ID: [call_id]\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n",
        200);
    {
        std::ofstream out(directory + "/soak.xml");
        out << scenario;
    }
    namespace_program flood;
    ASSERT_TRUE(flood.start(std::string(), {sipp_path(), "-sf", directory + "/soak.xml", "127.0.0.1:" + std::to_string(sip_port),
                                            "-i", peer_address, "-p", "0", "-t", "u1", "-r", std::to_string(rate), "-m",
                                            std::to_string(rate * seconds), "-nostdin", "-timeout",
                                            std::to_string(seconds + 30) + "s", "-trace_stat", "-stf",
                                            directory + "/soak_stat.csv"},
                            directory + "/soak.out"));
    relay->stop_recording();
    const pid_t group = lid.process();
    std::cout << "minute  lid kB  vant710 kB\n";
    for (int minute = 0; minute * 60 < seconds; minute++) {
        std::this_thread::sleep_for(60s);
        std::cout << minute + 1 << "  " << resident_kb(group, "lid") << "  " << resident_kb(group, "vant710") << "\n"
                  << std::flush;
    }
    std::this_thread::sleep_for(5s);
    std::cout << lid.read("soak.out").substr(0, 4000) << "\n";
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
}

}  // namespace
