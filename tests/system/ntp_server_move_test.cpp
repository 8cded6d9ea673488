// The time server's name moving to another address, end to end, in a
// network of the test's own: the real device daemon and phone application
// look the time server up by name at a scripted DNS server of the test
// (TTL 300) and set the clock from chronyd on 127.0.0.1. The name then
// moves to 127.0.0.2, where a second chronyd serves the same port, and the
// first server stops. The phone's clock is moved on by its test entry to
// the hourly resync, which looks the name up again (the answer's TTL is
// over by then) and asks the new server. Skipped when chronyd is missing or
// no network namespace can be made (it needs root).
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/chrony_peer.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/scripted_dns_server.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(NtpServerMove, TheHourlyResyncFollowsTheNameToItsNewAddress) {
    const std::string chronyd = chronyd_path();
    if (chronyd.empty()) GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    private_network network("ntpmove");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());

    const std::string name = "ntp.moving.test";
    const std::string old_address = "127.0.0.1";
    const std::string new_address = "127.0.0.2";
    std::mutex answer_mutex;
    std::string answer = old_address;
    scripted_dns_server dns;
    ASSERT_TRUE(dns.start("127.0.0.53", [&](const std::string& q, int qtype) {
        if (q != name || qtype != 1) return std::vector<scripted_record>{};
        std::lock_guard<std::mutex> lock(answer_mutex);
        return std::vector<scripted_record>{{q, 1, 300, address_data(answer)}};
    })) << "cannot bind 127.0.0.53:53 in the test's network";

    // Two servers on one port, each on an address of its own.
    const int port = free_port();
    ASSERT_GT(port, 0);
    chrony_server old_server, new_server;
    old_server.bind_address = old_address;
    new_server.bind_address = new_address;
    const std::string old_directory = lid.board() + "/chrony-old", new_directory = lid.board() + "/chrony-new";
    ASSERT_EQ(mkdir(old_directory.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(new_directory.c_str(), 0700), 0);
    ASSERT_TRUE(old_server.start(chronyd, old_directory, port, "127.0.0.0/8"));
    ASSERT_TRUE(new_server.start(chronyd, new_directory, port, "127.0.0.0/8"));

    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay,
                               {"log_level:RW:5", "ip_adr:RW:127.0.0.1", "dns_server1:RW:" + dns.address,
                                "syslog_server:RW:127.0.0.88", "ntp_server:RW:" + name + ":" + std::to_string(port)}),
              "");
    const auto requests = [&] { return ntp_request_remotes(*relay); };
    const auto diagnostics = [&] {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- tunnels:\n" +
               tunnel_traffic(*relay) + "--- old chronyd:\n" + lid.read("chrony-old/chronyd.log") +
               "--- new chronyd:\n" + lid.read("chrony-new/chronyd.log") + "--- stderr:\n" + lid.read("stderr");
    };

    // The clock is set from the address the name had.
    ASSERT_FALSE(wait_logged(*relay, "NTP: Clock set from " + old_address, 30s).empty()) << diagnostics();
    const int asked_before = dns.questions(name);
    const size_t sent_before = requests().size();

    // The name moves and the old server stops answering.
    {
        std::lock_guard<std::mutex> lock(answer_mutex);
        answer = new_address;
    }
    old_server.stop();

    // The hourly resync, past the answer's TTL, asks for the name again and
    // sends its request to the new address.
    relay->send_to_application(clock_skip(3600000, 1));
    EXPECT_FALSE(wait_logged(*relay, "NTP: Clock set from " + new_address, 30s).empty()) << diagnostics();
    EXPECT_GT(dns.questions(name), asked_before) << diagnostics();
    const std::vector<std::string> sent = requests();
    ASSERT_GT(sent.size(), sent_before) << diagnostics();
    for (size_t i = sent_before; i < sent.size(); i++)
        EXPECT_EQ(sent[i], new_address + ":" + std::to_string(port)) << "request " << i << "\n" << diagnostics();
    lid.expect_running_clean();
}

}  // namespace
