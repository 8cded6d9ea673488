// Servers that fail to answer are not names that do not exist. A name error,
// or an answer without a record of the type, leaves a negative entry of a
// minute; SERVFAIL, REFUSED, any other failure, a truncated answer without
// records and no answer at all leave one of a few seconds, marked as a failure: the name is asked again soon,
// and a lookup tells its caller that the servers, not the name, failed.
#include <string>
#include <vector>

#include "dns_resolver_fixture.h"

using namespace dns_resolver_test;

namespace {

struct outcome {
    bool answered_now = false;
    std::string answer;
    bool server_failed = false;
};

}  // namespace

TEST_F(DnsResolver, AFailureOfTheServerIsNotANameError) {
    struct row {
        const char* what;
        int flags;  // of the answer; 0: no answer at all
        int ttl;
        bool failed;
    } rows[] = {
        {"name error", 0x8183, dns_resolver::negative_ttl, false},
        {"no record of the type", 0x8180, dns_resolver::negative_ttl, false},
        {"server failure", 0x8182, dns_resolver::failed_ttl, true},
        {"refused", 0x8185, dns_resolver::failed_ttl, true},
        {"not implemented", 0x8184, dns_resolver::failed_ttl, true},
        {"no answer", 0, dns_resolver::failed_ttl, true},
        {"truncated, without records", 0x8380, dns_resolver::failed_ttl, true},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string name = "n" + std::to_string(n++) + ".test";
        const auto look = [&] {
            outcome o;
            str at(name.c_str()), result;
            o.server_failed = !r.failed;
            o.answered_now = dns().lookup(str("TEST"), at, 0, &note, &calls, tag(r.what), result, nullptr,
                                          &o.server_failed);
            o.answer = to_std(result);
            return o;
        };
        // The caller that asked hears back from its walk, and learns which
        // kind of failure it met.
        looking_caller caller{&dns(), name, 0};
        caller.look();
        const int id = one_query_id();
        if (r.flags == 0) {
            advance(dns_resolver::give_up_ms);
            sent_dns();  // its retries
        } else {
            answer(reply_to(id, name, 1, 0, r.flags).bytes);
        }
        advance(0);
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, "") << r.what;
        EXPECT_EQ(caller.server_failed, r.failed) << r.what;
        // Its entry, as a later caller finds it.
        EXPECT_EQ(remaining_of(name.c_str(), 0), r.ttl) << r.what;
        const outcome cached = look();
        EXPECT_TRUE(cached.answered_now) << r.what;
        EXPECT_EQ(cached.answer, "") << r.what;
        EXPECT_EQ(cached.server_failed, r.failed) << r.what;
        // Nothing is asked again while the entry lasts; once it is gone the
        // next lookup asks.
        advance(r.ttl * 1000 - 1);
        EXPECT_TRUE(look().answered_now) << r.what;
        EXPECT_TRUE(sent_dns().empty()) << r.what;
        advance(1);
        EXPECT_FALSE(look().answered_now) << r.what;
        const int again = one_query_id();
        answer(reply_to(again, name, 1, 1).pointer(12).record(1, 1, 600, a_data(10, 0, 0, 7)).bytes);
        advance(0);
        const outcome resolved = look();
        EXPECT_EQ(resolved.answer, "10.0.0.7\r\n") << r.what;
        EXPECT_FALSE(resolved.server_failed) << r.what;
        calls.clear();
    }
}

// The failure of the server asked for an alias's target is the lookup's
// failure too: the first name may well resolve.
TEST_F(DnsResolver, AServerThatFailsForAnAliasTargetFailsTheLookup) {
    looking_caller caller{&dns(), "first.test", 0};
    caller.look();
    answer(reply_to(one_query_id(), "first.test", 1, 1).pointer(12).record(5, 1, 600, name_data("target.test")).bytes);
    answer(reply_to(one_query_id(), "target.test", 1, 0, 0x8182).bytes);
    advance(0);
    EXPECT_TRUE(caller.done);
    EXPECT_EQ(caller.answer, "");
    EXPECT_TRUE(caller.server_failed);
    EXPECT_EQ(caller.callbacks, 1);
}
