// The SNTP client of a phone against a socket standing in for the daemon:
// requests on the NTP tunnel, the retry and resync schedule, and the clock
// correction taken from a reply. The clock is stopped and moved by hand.
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/dns_test_support.h"
#include "foundation/clock.h"
#include "support/random_refusal.h"
#include "support/timers.h"

namespace {

using test_support::log_lines_with;

constexpr long long unix_2001 = 1000000000LL;        // 2001-09-09 01:46:40 UTC
constexpr long long unix_2036 = 2082758400LL;        // 2036-01-01 00:00:00 UTC
constexpr uint32_t ntp_2024 = 3913056000u;           // 2024-01-01 00:00:00 UTC
constexpr long long ntp_era_1 = 4294967296LL;        // 2036-02-07 06:28:16 UTC
constexpr long long unix_era_1 = ntp_era_1 - 2208988800LL;

// The request: the fixed header and the cycle's random transmit timestamp.
std::string request_bytes(const str& stamp) {
    return std::string(reinterpret_cast<const char*>(ntp_client::request_template), ntp_client::transmit_at) +
           dns_test::to_std(stamp);
}

std::string request_to(const std::string& remote, int cseq, const str& stamp) {
    return "TUNNEL UDP PDU LPCP/1.1\r\nName: NTP\r\nRemote: " + remote + "\r\nContent-Length: 48\r\nCSeq: " +
           std::to_string(cseq) + "\r\n\r\n" + request_bytes(stamp);
}

// The transmit timestamps of the NTP requests in a stretch of output.
std::vector<std::string> ntp_stamps(const std::string& out) {
    std::vector<std::string> stamps;
    const std::string marker = "\r\nContent-Length: 48\r\n";
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        const size_t body = out.find("\r\n\r\n", at) + 4;
        stamps.push_back(out.substr(body + 40, 8));
    }
    return stamps;
}

// The remotes of the NTP requests in a stretch of output, in order.
std::vector<std::string> ntp_remotes(const std::string& out) {
    std::vector<std::string> remotes;
    const std::string marker = "TUNNEL UDP PDU LPCP/1.1\r\nName: NTP\r\nRemote: ";
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        remotes.push_back(out.substr(start, out.find("\r\n", start) - start));
    }
    return remotes;
}

// An SNTP reply of `length` bytes to the request whose transmit timestamp
// was `originate`, with the transmit seconds `seconds`.
std::string reply_body(uint32_t seconds, const std::string& originate, size_t length = 48) {
    std::string body(48, '\0');
    body[0] = 0x1C;  // version 3, server
    body[1] = 2;
    body.replace(24, 8, originate.substr(0, 8));
    for (int i = 0; i < 4; i++) body[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));
    body[44] = 0x12;  // a fraction that is not read
    body.resize(length, '\0');
    return body;
}

class NtpClient : public test_support::phone_fixture {
protected:
    void SetUp() override {
        phone_fixture::SetUp();
        clock_stop(unix_2001, 0);
    }
    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    // Starts the phone and ends the settings load with this time server.
    void load(const std::string& server) {
        start();
        feed(parm("ntp_server", server, 1) + end_of_settings(2));
    }

    void advance(int ms) { test_support::advance_timers(ms); }

    // A datagram on the NTP tunnel, from the server 10.0.0.1 unless `from`
    // says otherwise.
    void reply(const std::string& body, const std::string& from = "10.0.0.1:123") {
        feed(dns_test::tunnel_datagram("NTP", from, body, 9));
    }

    // The server's answer to the request out.
    std::string answer(uint32_t seconds, size_t length = 48) {
        return reply_body(seconds, dns_test::to_std(ntp().stamp), length);
    }

    // Starts the phone with a DNS server and this time server.
    void load_with_dns(const std::string& server) {
        start();
        feed(parm("dns_server1", "10.0.0.53", 1) + parm("ntp_server", server, 2) + end_of_settings(3));
    }

    // The id of the newest query waiting for an answer, after checking its name.
    int waiting_query(const char* name) {
        EXPECT_FALSE(the_phone->dns.waiting().empty());
        if (the_phone->dns.waiting().empty()) return -1;
        const dns_query& q = the_phone->dns.waiting().front();
        EXPECT_EQ(q.name, name);
        return q.id;
    }

    void dns_reply(const dns_test::message& m) { feed(dns_test::server_reply(the_phone->dns, m.bytes, 30)); }

    ntp_client& ntp() { return the_phone->ntp; }
    int offset_clock() const { return the_phone->gui.clock_offset; }
};

TEST_F(NtpClient, TheEndOfTheSettingsLoadSendsARequestWithARandomTransmitTimestamp) {
    start();
    // The time request follows the three that open the SIP tunnels at the
    // end of the settings.
    const int next = the_phone->cseq + 3;
    feed(parm("ntp_server", "10.0.0.1", 1) + end_of_settings(2));
    const std::string out = sent();
    ASSERT_EQ(ntp().stamp.length(), 8);
    EXPECT_NE(out.find(request_to("10.0.0.1:123", next, ntp().stamp)), std::string::npos) << out;
    EXPECT_EQ(ntp_remotes(out).size(), 1u);
    const std::string bytes = request_bytes(ntp().stamp);
    EXPECT_EQ(bytes.substr(0, 40), std::string("\x1b") + std::string(39, '\0'));
    // The retries of a cycle repeat its stamp; the next cycle draws anew.
    std::vector<std::string> stamps = ntp_stamps(out);
    for (int i = 0; i < 5; i++) {
        advance(5000);
        for (const std::string& stamp : ntp_stamps(sent())) stamps.push_back(stamp);
    }
    advance(300000 - 25000);  // the resync, five minutes after the start
    for (const std::string& stamp : ntp_stamps(sent())) stamps.push_back(stamp);
    ASSERT_EQ(stamps.size(), 7u);
    for (int i = 1; i < 6; i++) EXPECT_EQ(stamps[i], stamps[0]);
    EXPECT_NE(stamps[6], stamps[0]);
    EXPECT_NE(stamps[0], std::string(8, '\0'));
}

TEST_F(NtpClient, ThePortIsTakenOnlyWhenItIsAPortNumber) {
    const struct {
        const char* server;
        const char* remote;
    } rows[] = {{"10.0.0.1:0", "10.0.0.1:0"},       {"10.0.0.1", "10.0.0.1:123"},
                {"10.0.0.1:", "10.0.0.1:123"},      {"10.0.0.1:1234", "10.0.0.1:1234"},
                {"10.0.0.1:12a", "10.0.0.1:123"},   {"10.0.0.1:65535", "10.0.0.1:65535"},
                {"10.0.0.1:65536", "10.0.0.1:123"}, {"10.0.0.1:-5", "10.0.0.1:123"}};
    start();
    for (const auto& r : rows) {
        ntp().set_server(str(r.server));
        EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{r.remote}) << r.server;
        ntp().set_server(str());
    }
}

TEST_F(NtpClient, ACycleIsSixRequestsFiveSecondsApartThenTheResyncAfterFiveMinutes) {
    load("10.0.0.1:4123");
    EXPECT_EQ(ntp_remotes(sent()).size(), 1u);
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 300000);
    for (int i = 2; i <= 6; i++) {
        advance(4999);
        EXPECT_TRUE(ntp_remotes(sent()).empty()) << "request " << i << " comes after 5 s";
        advance(1);
        EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"10.0.0.1:4123"}) << "request " << i;
    }
    // The sixth request is awaited as the others are, and then no seventh
    // follows: a late reply after that wait is not taken.
    EXPECT_EQ(ntp().retry_timer.remaining_ms(), 5000);
    advance(5000);
    EXPECT_TRUE(ntp_remotes(sent()).empty()) << "no seventh request";
    EXPECT_FALSE(ntp().retry_timer.armed());
    reply(answer(ntp_2024));
    EXPECT_EQ(offset_clock(), 0);
    EXPECT_EQ(log_lines_with("ntp_client: reply of 48 bytes while no request is out"), 1);
    // Silence until the resync, five minutes after the server was applied.
    advance(300000 - 30000 - 1);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    advance(1);
    EXPECT_EQ(ntp_remotes(sent()).size(), 1u);
    EXPECT_TRUE(ntp().retry_timer.armed());
}

// A server that did not answer its first cycles (down at start, or its
// replies lost) is asked again five minutes after each silent cycle, and the
// first reply it gives sets the clock.
TEST_F(NtpClient, AServerSilentForCyclesIsAskedAgainEveryFiveMinutesUntilItAnswers) {
    load("10.0.0.1");
    // The first cycle's resync comes five minutes after the server was set.
    advance(300000);
    sent();
    for (int cycle = 3; cycle <= 5; cycle++) {
        // The cycle before goes unanswered: five more requests, then its
        // wait ends and the next cycle comes five minutes later.
        advance(30000);
        EXPECT_EQ(ntp_remotes(sent()).size(), 5u) << "the tries of cycle " << cycle - 1;
        advance(300000 - 1);
        EXPECT_TRUE(ntp_remotes(sent()).empty()) << "before cycle " << cycle;
        advance(1);
        EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"10.0.0.1:123"}) << "cycle " << cycle;
    }
    reply(answer(ntp_2024));
    EXPECT_NE(offset_clock(), 0);
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 3600000);
}

// The transmit stamp that a reply must carry back does not follow the C
// library's generator, whose seed a forger could learn: the same seed gives
// two cycles different stamps.
TEST_F(NtpClient, TheStampDoesNotFollowTheSeededGenerator) {
    load("10.0.0.1");
    srandom(7);
    ntp().resync();
    const str stamp = ntp().stamp;
    const std::string first(stamp.data(), static_cast<size_t>(stamp.length()));
    srandom(7);
    ntp().resync();
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(ntp().stamp.length(), 8);
    EXPECT_NE(std::string(ntp().stamp.data(), 8), first);
}

// The server's answer to the last request of a cycle sets the clock as an
// answer to any other does.
TEST_F(NtpClient, TheAnswerToTheSixthRequestIsTaken) {
    load("10.0.0.1");
    for (int i = 2; i <= 6; i++) advance(5000);
    ASSERT_EQ(ntp_remotes(sent()).size(), 6u);
    advance(4999);
    reply(answer(ntp_2024));
    EXPECT_NE(offset_clock(), 0);
    EXPECT_FALSE(ntp().retry_timer.armed());
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 3600000);
}

// A try without a random stamp sends nothing and passes as a lost request:
// the hourly resync that meets a refusing kernel still asks the server at
// its next try, and the answer to that sets the clock.
TEST_F(NtpClient, ATryWithoutRandomBytesIsFollowedByTheNextTry) {
    load("10.0.0.1");
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL)));
    ASSERT_EQ(ntp().resync_timer.remaining_ms(), 3600000);
    advance(3600000 - 1);
    sent();
    ASSERT_TRUE(test_support::without_random([this] { advance(1); }));
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    EXPECT_EQ(log_lines_with("NTP: no random transmit timestamp, no request sent"), 1);
    EXPECT_EQ(ntp().stamp.length(), 0);
    advance(5000);
    const std::vector<std::string> stamps = ntp_stamps(sent());
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0], dns_test::to_std(ntp().stamp));
    EXPECT_EQ(ntp().tries, 2) << "the refused try counts";
    reply(answer(static_cast<uint32_t>(unix_2001 + 3600 + 5 + 99 + 2208988800LL)));
    EXPECT_EQ(offset_clock(), 99);
}

TEST_F(NtpClient, AReplySetsTheCorrectionAndArmsTheHourlyResync) {
    load("10.0.0.1");
    sent();
    advance(5000);  // the second request is out
    sent();
    const long long server_unix = unix_2001 + 5 + 1234;  // the server is 1234 s ahead
    const std::string good = answer(static_cast<uint32_t>(server_unix + 2208988800LL));
    // The time server's answer neither seeds the C library's generator nor
    // draws from it: after it come the draws of the seed set before it.
    srandom(7);
    const long first = random();
    const long second = random();
    srandom(7);
    reply(good);
    EXPECT_EQ(random(), first);
    EXPECT_EQ(random(), second);
    EXPECT_EQ(offset_clock(), 1234);
    EXPECT_FALSE(ntp().retry_timer.armed()) << "a reply stops the retries at once";
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 3600000);
    advance(3600000 - 1);
    EXPECT_TRUE(ntp_remotes(sent()).empty()) << "no retries after a reply";
    advance(1);
    EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"10.0.0.1:123"});
    EXPECT_TRUE(ntp().retry_timer.armed());
    EXPECT_EQ(ntp().tries, 1) << "a resync starts a new cycle";
}

TEST_F(NtpClient, TheCorrectionIsComputedInSixtyFourBitsAcrossTheNtpEras) {
    const struct {
        long long system;   // board clock, seconds since 1970
        uint32_t transmit;  // server's transmit seconds (modulo 2^32)
        long long offset;   // expected correction
    } rows[] = {
        {0, ntp_2024, 1704067200LL},                                   // a board clock that restarted in 1970
        {unix_2001, ntp_2024, 1704067200LL - unix_2001},
        {unix_2036, 100000, unix_era_1 + 100000 - unix_2036},          // just after the 2036 rollover
        {0, 100000, unix_era_1 + 100000},                              // rollover seen from 1970
        {unix_era_1 + 10, 0xFFFFFF00u, -266},                          // the server still before the rollover
        {2147483647LL + 100, static_cast<uint32_t>(2147483647LL + 2208988800LL - 60), -160},  // 2038
        {unix_2036 + 100LL * 365 * 86400, static_cast<uint32_t>(unix_2036 + 100LL * 365 * 86400 + 2208988800LL + 5), 5},
    };
    for (const auto& r : rows) {
        TearDown();
        SetUp();
        clock_stop(r.system, 0);
        load("10.0.0.1");
        reply(answer(r.transmit));
        EXPECT_EQ(offset_clock(), r.offset) << r.system << " " << r.transmit;
        EXPECT_EQ(ntp_client::place_in_era(r.transmit, r.system), r.system + r.offset + 2208988800LL);
    }
}

TEST_F(NtpClient, RepliesThatCarryNoTimeAreIgnored) {
    const struct {
        uint32_t seconds;
        size_t length;
        const char* log;
    } rows[] = {{ntp_2024, 47, "ntp_client: reply of 47 bytes is too short"},
                {ntp_2024, 44, "ntp_client: reply of 44 bytes is too short"},
                {0, 48, "ntp_client: reply without transmit time"}};
    for (const auto& r : rows) {
        TearDown();
        SetUp();
        load("10.0.0.1");
        reply(answer(r.seconds, r.length));
        EXPECT_EQ(offset_clock(), 0) << r.log;
        EXPECT_EQ(log_lines_with(r.log), 1);
        EXPECT_TRUE(ntp().retry_timer.armed()) << "the cycle goes on: " << r.log;
        // A good reply of more than 48 bytes is still taken.
        reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 60), 60));
        EXPECT_EQ(offset_clock(), 60);
    }
}

TEST_F(NtpClient, ACorrectionBeyondThirtyTwoBitsIsRefused) {
    clock_stop(0, 0);
    load("10.0.0.1");
    // 2040 as seen from a board clock in 1970: more than 68 years apart.
    reply(answer(static_cast<uint32_t>(2208988800LL + 2208988800LL - ntp_era_1)));
    EXPECT_EQ(offset_clock(), 0);
    EXPECT_EQ(log_lines_with("NTP: Correction of 2208988800 seconds is out of range"), 1);
}

TEST_F(NtpClient, ApplyingTheSameServerAgainChangesNothingAndTheEmptyServerStops) {
    load("10.0.0.1");
    sent();
    the_phone->settings.set(setting_id::ntp_server, str("10.0.0.1"), false);
    ntp().set_server(str("10.0.0.1"));
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    // A new value through the setting starts a cycle towards it.
    the_phone->settings.set(setting_id::ntp_server, str("10.0.0.2:1123"), false);
    EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"10.0.0.2:1123"});
    the_phone->settings.set(setting_id::ntp_server, str(), false);
    EXPECT_FALSE(ntp().retry_timer.armed());
    EXPECT_FALSE(ntp().resync_timer.armed());
    advance(3600000);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
}

TEST_F(NtpClient, AnEmptyTunnelDatagramDoesNotReachTheClient) {
    load("10.0.0.1");
    reply("");
    EXPECT_TRUE(ntp().retry_timer.armed());
    EXPECT_EQ(log_lines_with("ntp_client: reply"), 0);
}

TEST_F(NtpClient, AHostNameIsLookedUpFirstAndThenCached) {
    load_with_dns("time.test:1123");
    const std::string out = sent();
    EXPECT_TRUE(ntp_remotes(out).empty()) << "no request before the address is known";
    EXPECT_NE(out.find("\r\nRemote: 10.0.0.53:53"), std::string::npos) << out;
    const int id = waiting_query("time.test");
    dns_reply(
        dns_test::reply_to(id, "time.test", 1, 1).pointer(12).record(1, 1, 3600, dns_test::a_data(192, 0, 2, 123)));
    EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"192.0.2.123:1123"});
    EXPECT_EQ(ntp().host, "192.0.2.123");
    EXPECT_TRUE(ntp().retry_timer.armed());
    // Unanswered, the cycle is tried again after five minutes, as for a
    // server given by its address.
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 300000);
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 30)), "10.0.0.1:1123");
    EXPECT_EQ(offset_clock(), 0) << "not from the address the name led to";
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 30)), "192.0.2.123:1123");
    EXPECT_EQ(offset_clock(), 30);

    // The cached address serves a new value of the setting without a query.
    the_phone->settings.set(setting_id::ntp_server, str("time.test"), false);
    const std::string again = sent();
    EXPECT_EQ(ntp_remotes(again), std::vector<std::string>{"192.0.2.123:123"});
    EXPECT_EQ(again.find("Name: DNSR "), std::string::npos);
}

TEST_F(NtpClient, ACanonicalNameLeadsToTheAddress) {
    load_with_dns("time.test");
    const int id = waiting_query("time.test");
    dns_test::message m = dns_test::reply_to(id, "time.test", 1, 2);
    m.pointer(12).record(5, 1, 3600, dns_test::name_data("ntp1.pool.test"));
    m.name("ntp1.pool.test").record(1, 1, 3600, dns_test::a_data(198, 51, 100, 4));
    dns_reply(m);
    EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"198.51.100.4:123"});
}

TEST_F(NtpClient, AHostThatDoesNotResolveSendsNothingUntilItsNextCycle) {
    load_with_dns("nowhere.test");
    const int id = waiting_query("nowhere.test");
    dns_reply(dns_test::reply_to(id, "nowhere.test", 1, 0, 0x8183));  // name error
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    EXPECT_EQ(log_lines_with("NTP: Host nowhere.test could not be resolved"), 1);
    EXPECT_FALSE(ntp().retry_timer.armed());
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), 300000);
    // While the negative entry lasts, applying the name again gives up at once.
    the_phone->settings.set(setting_id::ntp_server, str("nowhere.test:123"), false);
    EXPECT_EQ(log_lines_with("NTP: Host nowhere.test could not be resolved"), 2);
    EXPECT_TRUE(the_phone->dns.waiting().empty());
    EXPECT_TRUE(ntp_remotes(sent()).empty());
}

// The ways a lookup of the time server's name fails without the name being
// wrong: the server answers "no such name" (and may know better later), the
// server is silent until the query is given up, or sixty other lookups push
// the query out of the resolver's full waiting list.
enum class lookup_failure { name_error, silent_server, pushed_out };

std::string failure_name(const ::testing::TestParamInfo<lookup_failure>& info) {
    static const char* const names[] = {"NameError", "SilentServer", "PushedOut"};
    return names[static_cast<int>(info.param)];
}

class NtpLookupFailure : public NtpClient, public ::testing::WithParamInterface<lookup_failure> {
protected:
    // The questions for `name` waiting for an answer.
    int waiting_for(const char* name) {
        int n = 0;
        for (const dns_query& q : the_phone->dns.waiting()) n += q.name == name && !q.packet.is_empty();
        return n;
    }
    // Ends the lookup of time.test whose query is `id` the way of the
    // parameter; an error answer carries `error_flags`.
    void end_lookup(int id, int error_flags) {
        switch (GetParam()) {
        case lookup_failure::name_error:
            dns_reply(dns_test::reply_to(id, "time.test", 1, 0, error_flags));
            break;
        case lookup_failure::silent_server:
            advance(45500);  // ten transmissions, then the query is given up
            break;
        case lookup_failure::pushed_out:
            for (int i = 0; i < 60; i++)
                the_phone->dns.request(str("TEST"), str("other") + str(i, 0) + str(".test"), 0, nullptr, nullptr,
                                       nullptr);
            advance(0);
            break;
        }
    }
};

// Whatever ended the lookup, the client's next cycle, five minutes on, looks
// the name up again, and asks nothing before: the request goes out once the
// name resolves.
TEST_P(NtpLookupFailure, TheNextCycleLooksTheNameUpAgain) {
    load_with_dns("time.test");
    const int id = waiting_query("time.test");
    end_lookup(id, 0x8183);
    ASSERT_EQ(log_lines_with("NTP: Host time.test could not be resolved"), 1);
    EXPECT_EQ(waiting_for("time.test"), 0);
    advance(ntp_client::first_resync_ms - 1000);
    EXPECT_EQ(waiting_for("time.test"), 0) << "asked again before the next cycle";
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    advance(1000);
    ASSERT_EQ(waiting_for("time.test"), 1) << "not asked again at the next cycle";
    dns_reply(dns_test::reply_to(waiting_query("time.test"), "time.test", 1, 1)
                  .pointer(12)
                  .record(1, 1, 3600, dns_test::a_data(192, 0, 2, 123)));
    EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"192.0.2.123:123"});
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 60 + 330)), "192.0.2.123:123");
    EXPECT_NE(offset_clock(), 0);
}

// The name's lookup at the hourly resync fails while the time server it
// named still answers: the cycle goes to the address in use, and the clock
// is set again from it.
TEST_P(NtpLookupFailure, AResyncWhoseLookupFailsAsksTheServerInUse) {
    load_with_dns("time.test");
    dns_reply(dns_test::reply_to(waiting_query("time.test"), "time.test", 1, 1)
                  .pointer(12)
                  .record(1, 1, 60, dns_test::a_data(192, 0, 2, 1)));
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 30)), "192.0.2.1:123");
    ASSERT_EQ(log_lines_with("NTP: Clock set from 192.0.2.1"), 1);
    sent();
    advance(ntp_client::resync_ms);
    const int id = waiting_query("time.test");
    end_lookup(id, 0x8182);  // a server failure (SERVFAIL) for the error answer
    const std::vector<std::string> remotes = ntp_remotes(sent());
    ASSERT_FALSE(remotes.empty()) << "the server in use is not asked while its name does not resolve";
    EXPECT_EQ(remotes.front(), "192.0.2.1:123");
    reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 3700)), "192.0.2.1:123");
    EXPECT_EQ(log_lines_with("NTP: Clock set from 192.0.2.1"), 2);
    EXPECT_EQ(ntp().resync_timer.remaining_ms(), ntp_client::resync_ms);
}

INSTANTIATE_TEST_SUITE_P(Ways, NtpLookupFailure,
                         ::testing::Values(lookup_failure::name_error, lookup_failure::silent_server,
                                           lookup_failure::pushed_out),
                         failure_name);

// A name that never resolves is asked for once a cycle, the resolver's
// negative entry answering every lookup in between.
TEST_F(NtpClient, ANameThatNeverResolvesIsAskedForOnceACycle) {
    load_with_dns("nowhere.test");
    int questions = 0;
    for (int cycle = 0; cycle < 4; cycle++) {
        const int id = waiting_query("nowhere.test");
        ASSERT_EQ(the_phone->dns.waiting().size(), 1u) << cycle;
        dns_reply(dns_test::reply_to(id, "nowhere.test", 1, 0, 0x8183));
        questions++;
        EXPECT_TRUE(the_phone->dns.waiting().empty()) << cycle;
        advance(ntp_client::first_resync_ms);
    }
    EXPECT_EQ(log_lines_with("NTP: Host nowhere.test could not be resolved"), questions);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
}

// The time server's name moves to another address after the clock was set
// and the old server stops answering. Each new cycle looks the name up
// again: the cache answers while the answer's TTL runs, and once it is over
// a question finds the new address, for the hourly resync after a reply as
// for the resync five minutes after a cycle without one.
TEST_F(NtpClient, EachNewCycleLooksTheNameUpAgainAndFollowsItToANewAddress) {
    const struct {
        const char* name;
        bool answered;  // the first cycle drew a reply
        int ttl;        // of the first answer, in seconds
        int resync_ms;  // the first cycle's resync
    } rows[] = {{"time.test", true, 300, ntp_client::resync_ms},
                {"clock.test", false, 500, ntp_client::first_resync_ms}};
    load_with_dns(rows[0].name);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answered ? "after a reply" : "after a cycle without a reply");
        the_phone->settings.set(setting_id::ntp_server, str(r.name), false);
        dns_reply(dns_test::reply_to(waiting_query(r.name), r.name, 1, 1)
                      .pointer(12)
                      .record(1, 1, r.ttl, dns_test::a_data(192, 0, 2, 1)));
        EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"192.0.2.1:123"});
        if (r.answered) reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 30)), "192.0.2.1:123");
        EXPECT_EQ(ntp().resync_timer.remaining_ms(), r.resync_ms);
        std::vector<std::string> remotes;
        // Within the TTL the cached address serves the next cycle, without a
        // question.
        if (r.resync_ms < r.ttl * 1000) {
            advance(r.resync_ms);
            EXPECT_TRUE(the_phone->dns.waiting().empty()) << "asked again while the TTL runs";
            remotes = ntp_remotes(sent());
            ASSERT_FALSE(remotes.empty());
            EXPECT_EQ(remotes.front(), "192.0.2.1:123");
            EXPECT_EQ(ntp().resync_timer.remaining_ms(), ntp_client::first_resync_ms);
            // This cycle's retries go there too.
            advance(ntp_client::first_resync_ms - 1000);
            for (const std::string& remote : ntp_remotes(sent())) EXPECT_EQ(remote, "192.0.2.1:123");
            advance(1000);
        } else {
            advance(r.resync_ms);
        }
        remotes = ntp_remotes(sent());
        EXPECT_TRUE(remotes.empty()) << "sent to " << remotes.front() << " past the TTL";
        dns_reply(dns_test::reply_to(waiting_query(r.name), r.name, 1, 1)
                      .pointer(12)
                      .record(1, 1, 300, dns_test::a_data(192, 0, 2, 2)));
        EXPECT_EQ(ntp_remotes(sent()), std::vector<std::string>{"192.0.2.2:123"});
        EXPECT_EQ(ntp().host, "192.0.2.2");
        reply(answer(static_cast<uint32_t>(unix_2001 + 2208988800LL + 90)), "192.0.2.2:123");
        EXPECT_EQ(log_lines_with("NTP: Clock set from 192.0.2.2"), 1);
        log_buffer_clear();
    }
}

TEST_F(NtpClient, ANameThatNoQueryCanCarryIsRefusedAtOnce) {
    const std::string label(64, 'a');  // one byte longer than a DNS label may be
    load_with_dns(label + ".test");
    EXPECT_EQ(log_lines_with("NTP: Host " + label + ".test could not be resolved"), 1);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
}

// A server text without a host, and a name whose lookup cannot ask (no
// random query id), send nothing; least of all to the phone's own domain,
// which an empty name becomes when it is completed with the domain.
TEST_F(NtpClient, WithoutAHostOrAnAddressNothingIsSent) {
    start();
    feed(parm("dns_server1", "10.0.0.53", 1) + parm("dns_domain", "example.test", 2) + end_of_settings(3));
    the_phone->dns.request(str("TEST"), str("example.test"), 0, nullptr, nullptr, nullptr);
    dns_reply(dns_test::reply_to(waiting_query("example.test"), "example.test", 1, 1)
                  .pointer(12)
                  .record(1, 1, 3600, dns_test::a_data(192, 0, 2, 99)));
    sent();
    struct row {
        const char* server;
        bool without_random;
        const char* log;
    } rows[] = {
        {":", false, "NTP: server : names no host"},
        {" :1123", false, "NTP: server  :1123 names no host"},
        {"time.test", true, "NTP: Host time.test could not be resolved"},
    };
    for (const row& r : rows) {
        log_buffer_clear();
        const auto apply = [&] { the_phone->settings.set(setting_id::ntp_server, str(r.server), false); };
        if (r.without_random) {
            ASSERT_TRUE(test_support::without_random(apply)) << r.server;
        } else {
            apply();
        }
        advance(0);
        EXPECT_EQ(log_lines_with(r.log), 1) << r.server;
        for (const dns_query& q : the_phone->dns.waiting()) EXPECT_EQ(q.name, "pool.ntp.org") << r.server;
        // Until every query has been given up.
        advance(46000);
        EXPECT_TRUE(ntp_remotes(sent()).empty()) << r.server;
    }
}

TEST_F(NtpClient, TheResyncOfAnEarlierServerSendsNothingWithoutAnAddress) {
    load_with_dns("10.0.0.1");
    EXPECT_EQ(ntp_remotes(sent()).size(), 1u);
    advance(290000);  // the cycle ends unanswered; the resync is armed
    sent();
    // The new server's name is still being looked up when the old server's
    // resync comes: it sends nothing, and does not ask a second time.
    ntp().set_server(str("slow.test"));
    advance(10000);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
    int asked = 0;
    for (const dns_query& q : the_phone->dns.waiting()) asked += q.name == "slow.test";
    EXPECT_EQ(asked, 1);
    // The name does not resolve: still nothing is sent.
    advance(290000);
    EXPECT_EQ(log_lines_with("NTP: Host slow.test could not be resolved"), 1);
    EXPECT_TRUE(ntp_remotes(sent()).empty());
}

TEST_F(NtpClient, RepliesThatDoNotAnswerTheRequestOutAreIgnored) {
    const uint32_t later = static_cast<uint32_t>(unix_2001 + 2208988800LL + 3600);
    // Each row changes one thing in the server's answer.
    const struct {
        const char* what;
        const char* from;
        int offset;  // the byte changed, -1 for none
        int value;
    } rows[] = {
        {"another host", "10.0.0.66:123", -1, 0},
        {"another port", "10.0.0.1:124", -1, 0},
        {"no sender", "", -1, 0},
        {"the originate time another request had", "10.0.0.1:123", 31, -1},
        {"a client's (mode 3)", "10.0.0.1:123", 0, 0x1B},
        {"a broadcast (mode 5)", "10.0.0.1:123", 0, 0x1D},
        {"a kiss-o'-death (stratum 0)", "10.0.0.1:123", 1, 0},
        {"stratum 16", "10.0.0.1:123", 1, 16},
        {"an unsynchronised clock (leap indicator 3)", "10.0.0.1:123", 0, 0xDC},
    };
    load("10.0.0.1");
    for (const auto& r : rows) {
        std::string body = answer(later);
        if (r.offset >= 0) body[r.offset] = static_cast<char>(r.value < 0 ? body[r.offset] ^ 1 : r.value);
        log_buffer_clear();
        reply(body, r.from);
        EXPECT_EQ(offset_clock(), 0) << r.what;
        EXPECT_TRUE(ntp().retry_timer.armed()) << r.what;
        EXPECT_EQ(log_lines_with("ntp_client: reply from"), 1) << r.what;
    }
    // An answer of the previous cycle is not one of this cycle.
    const std::string previous = answer(later);
    advance(300000);
    sent();
    reply(previous);
    EXPECT_EQ(offset_clock(), 0);
    // The server's own answer counts, once: a copy finds no request out.
    const std::string good = answer(later);
    reply(good);
    EXPECT_EQ(offset_clock(), 3600 - 300);
    reply(reply_body(later + 60, good.substr(24, 8)));
    EXPECT_EQ(offset_clock(), 3600 - 300);
}

}  // namespace
