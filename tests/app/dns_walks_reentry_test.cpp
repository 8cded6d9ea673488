// The resolver's log lines reach the syslog client, which looks its server
// up from a timer of its own soon after. A request dropped from a full waiting list
// settles its walk, and the walk's trace reaches the syslog client while the
// list is still being walked: the syslog client's own request must not be
// lost, and its walk must end.
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/dns_test_support.h"
#include "app/log_hooks.h"
#include "foundation/clock.h"
#include "support/timers.h"

namespace {

void ignore(void*, void*) {}

class DnsWalkReentry : public test_support::logging_phone_fixture {
protected:

    dns_resolver& dns() { return the_phone->dns; }

    int waiting_id(const std::string& name) {
        for (const dns_query& q : dns().waiting())
            if (q.name == name.c_str() && !q.packet.is_empty()) return q.id;
        return -1;
    }

    void answer_addresses(const std::string& name, int first, int n) {
        const int id = waiting_id(name);
        ASSERT_GE(id, 0) << name;
        dns_test::message m = dns_test::reply_to(id, name, 1, n);
        for (int i = 0; i < n; i++) m.pointer(12).record(1, 1, 3600, dns_test::a_data(192, 0, 2, first + i));
        feed(dns_test::server_reply(dns(), m.bytes, cseq++));
    }

    // A lookup of a caller other than the syslog client, one per name.
    bool look(const std::string& name) {
        str n(name.c_str()), result;
        return dns().lookup(str("TEST"), n, dns_resolver::type_a, &ignore, this, nullptr, result);
    }

    int cseq = 40;
};

// Log levels: 5 (the timers' traces), 8 (the cache's traces as well).
class DnsWalkReentryAtLevel : public DnsWalkReentry, public ::testing::WithParamInterface<int> {};

TEST_P(DnsWalkReentryAtLevel, TheSyslogClientsRequestSurvivesAFullWaitingList) {
    const std::string level = std::to_string(GetParam());
    the_phone->start();
    feed(parm("ip_adr", "192.0.2.7", 1) + parm("dns_server1", "10.0.0.53", 2) + parm("syslog_server", "logs.test", 3) +
         parm("log_level", level, 4) + end_of_settings(5));
    set_log_level(GetParam());
    sent();
    // The syslog server's address, kept for an hour: the oldest entry.
    debug_log(2, "first\n");
    ASSERT_TRUE(test_support::advance_timers_bounded(1));
    answer_addresses("logs.test", 60, 1);
    ASSERT_TRUE(test_support::advance_timers_bounded(0));
    ASSERT_FALSE(the_phone->syslog.waiting);
    // Other names fill the cache behind it: 31 addresses.
    const int fill[] = {8, 8, 8, 7};
    for (int i = 0; i < 4; i++) {
        const std::string name = "fill" + std::to_string(i) + ".test";
        ASSERT_FALSE(look(name));
        answer_addresses(name, 10 + 8 * i, fill[i]);
        ASSERT_TRUE(test_support::advance_timers_bounded(0));
    }
    ASSERT_EQ(dns().cache_entries(), dns_resolver::cache_size);
    ASSERT_TRUE(dns().cached().back().name == "logs.test");
    ASSERT_FALSE(the_phone->syslog.waiting);
    // A server that answers nothing else: the waiting list fills. The
    // request that finds it full drops the oldest; its short negative entry
    // pushes the syslog server's address out of the cache, and a trace
    // logged while the dropped requests are handed their callbacks sends the
    // syslog client asking for it.
    for (int i = 0; i <= dns_resolver::max_waiting; i++) ASSERT_FALSE(look("w" + std::to_string(i) + ".test"));
    sent();
    ASSERT_TRUE(test_support::advance_timers_bounded(1));
    const bool syslog_busy = the_phone->syslog.waiting;
    const bool syslog_asking = waiting_id("logs.test") >= 0;
    const std::string text = test_support::log_text();
    const size_t from = text.find("Requesting DNS 48");
    EXPECT_TRUE(!syslog_busy || syslog_asking) << "the syslog client waits for a question no longer waiting\n"
                                                << text.substr(from == std::string::npos ? 0 : from);
    // Every question times out; every walk ends with its callback.
    bool ran = true;
    for (int i = 0; i < 120 && ran; i++) ran = test_support::advance_timers_bounded(1000);
    EXPECT_TRUE(ran) << "the timers due now never run out";
    if (!ran) return;
    // The syslog client's lines keep it asking for its server once a
    // negative entry has expired: a question of its own may be out, and its
    // answer ends it.
    if (waiting_id("logs.test") >= 0) {
        answer_addresses("logs.test", 60, 1);
        ASSERT_TRUE(test_support::advance_timers_bounded(1));
    }
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_EQ(dns().walks_under_way(), 0) << "a walk without a request never calls back";
    EXPECT_FALSE(the_phone->syslog.waiting) << "the syslog client never forwards a line again";
    EXPECT_EQ(the_phone->syslog.busy, 0);
}

INSTANTIATE_TEST_SUITE_P(DnsWalkReentry, DnsWalkReentryAtLevel, ::testing::Values(5, 8));

}  // namespace
