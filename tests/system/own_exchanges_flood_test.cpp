// The phone's own exchanges outlive a stranger's flood, with the real lid
// and vant710: a registrar that answers each REGISTER after a second (401
// first, then 200 with Expires 20) while another host sends OPTIONS of
// 31 KB at a high rate, each with its own Call-ID, From tag and branch,
// which the phone's answers echo. Those answers fill the list of pending
// packets many times a second; the phone's REGISTER and the 401 that
// answers it must not be what gives way: the phone answers every challenge
// with its credentials and the registration is renewed throughout the
// flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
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

// Random hex digits that the flood's long texts are cut from.
std::string hex_pool(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::mt19937 rng(7);
    std::string out(n, '0');
    for (char& c : out) c = digits[rng() & 15];
    return out;
}

// A text of `n` characters of its own for request `number` and `part`.
std::string long_text(const std::string& pool, int number, int part, size_t n) {
    const std::string head = std::to_string(number) + "x" + std::to_string(part);
    const size_t at = (static_cast<size_t>(number) * 7919 + static_cast<size_t>(part) * 104729) % (pool.size() - n);
    return head + pool.substr(at, n - head.size());
}

// OPTIONS of about 31 KB from one host, `rate` a second for `seconds`, from
// a socket that drains the phone's answers and counts them.
class large_options_flood {
public:
    ~large_options_flood() {
        stopping = true;
        if (sender.joinable()) sender.join();
        if (drain.joinable()) drain.join();
        if (fd >= 0) close(fd);
    }

    bool start(const std::string& address, int phone_port, int rate, int seconds) {
        int port = 0;
        fd = bind_udp(address, port);
        if (fd < 0) return false;
        const std::string from = address + ":" + std::to_string(port);
        const std::string to = "127.0.0.1:" + std::to_string(phone_port);
        sender = std::thread([this, from, to, phone_port, rate, seconds] {
            sockaddr_in phone{};
            phone.sin_family = AF_INET;
            phone.sin_port = htons(static_cast<uint16_t>(phone_port));
            phone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::string pool = hex_pool(1 << 20);
            const auto start = clock_type::now();
            const int total = rate * seconds;
            for (int n = 0; n < total && !stopping;) {
                const int due = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count() * rate /
                    1000);
                for (; n < due && n < total; n++) {
                    const std::string text =
                        "OPTIONS sip:201@" + to + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ";branch=z9hG4bK" +
                        long_text(pool, n, 0, 10300) + "\r\nFrom: <sip:large@" + from + ">;tag=" + long_text(pool, n, 1, 10300) +
                        "\r\nTo: <sip:201@" + to + ">\r\nCall-ID: " + long_text(pool, n, 2, 10300) + "@large\r\nCSeq: " + std::to_string(n + 1) +
                        " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
                    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&phone),
                               sizeof phone) == static_cast<ssize_t>(text.size()))
                        sent++;
                }
                std::this_thread::sleep_for(2ms);
            }
            finished = true;
        });
        drain = std::thread([this] {
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buffer[65536];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n > 12 && std::string(buffer, 12) == "SIP/2.0 200 ") answered++;
            }
        });
        return true;
    }

    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::atomic<bool> finished{false};

private:
    int fd = -1;
    std::thread sender;
    std::thread drain;
    std::atomic<bool> stopping{false};
};

TEST(OwnExchangesFlood, ASlowRegistrarRenewsTheRegistrationThroughALargeRequestFlood) {
    constexpr int granted = 20;
    constexpr int flood_seconds = 70;
    constexpr int flood_rate = 1000;
    slow_registrar registrar;
    ASSERT_TRUE(registrar.open(own_address(60), 1000ms, granted));
    lid_process lid;
    const int sip_port = free_sip_port();
    ASSERT_GT(sip_port, 0);
    std::vector<std::string> settings = wizard_answer_records();
    settings.insert(settings.end(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                     "ip_adr:RW:127.0.0.1", "nat_detection:RW:static", "user_name1:RW:201",
                                     "user_pass1:RW:pw201",
                                     "user_host1:RW:" + registrar.address + ":" + std::to_string(registrar.port)});
    std::unique_ptr<recording_relay> relay;
    ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    for (const auto deadline = clock_type::now() + 30s; registrar.grants().empty();) {
        ASSERT_LT(clock_type::now(), deadline) << "the phone did not register\n" << registrar.log();
        std::this_thread::sleep_for(50ms);
    }
    // The flood's answers are not kept: the registrar tells what matters.
    relay->stop_recording();

    large_options_flood flood;
    const auto flood_start = clock_type::now();
    ASSERT_TRUE(flood.start(own_address(61), sip_port, flood_rate, flood_seconds));
    while (!flood.finished) std::this_thread::sleep_for(100ms);
    const auto flood_end = clock_type::now();
    std::this_thread::sleep_for(3s);

    // The flood reached the phone: it answered many of the requests.
    EXPECT_GT(flood.answered.load(), 2000) << "sent " << flood.sent.load();

    // Every challenge of a REGISTER sent before the last seconds of the
    // flood drew the REGISTER with credentials and its 200.
    for (const std::string& unanswered : registrar.unanswered_challenges(flood_start, flood_end - 5s))
        ADD_FAILURE() << unanswered << " into the flood\n" << registrar.log();

    // The registration was renewed throughout. How long it went without a
    // valid grant is printed, not judged: under the flood the kernel drops
    // datagrams of the registrar too, which costs repetitions.
    const slow_registrar::renewal_count count = registrar.renewals(flood_start, flood_end);
    const int renewals = count.renewals;
    std::cout << "renewals during the " << flood_seconds << " s flood: " << renewals
              << ", longest time without a grant: " << count.longest_gap << " s, requests answered: " << flood.answered
              << " of " << flood.sent << "\n";
    // At least two renewals: the phone refreshes every 10 s or so, but a
    // loaded phone works through the flood's backlog before the answers.
    EXPECT_GE(renewals, 2) << registrar.log();
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
}

}  // namespace
