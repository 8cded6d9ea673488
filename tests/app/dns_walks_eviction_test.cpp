// What answers of TTL 0, which the cache does not keep, push out of a full
// cache: the negative entry that stops a name past the bound from being
// asked again for a while.
#include <string>

#include "dns_resolver_fixture.h"

using namespace dns_resolver_test;

TEST_F(DnsResolver, AnswersOfTtlZeroDoNotPushOutTheNegativeEntryOfANamePastTheBound) {
    // A name whose every answer is an alias of TTL 0 to a new name: its walk
    // ends past the bound with a negative entry.
    looking_caller endless{&dns(), "endless.test", dns_resolver::type_a};
    endless.look();
    const zone new_alias = [](const std::string& q, int) { return records{{q, 5, 0, name_data("x" + q)}}; };
    const int first_search = serve(new_alias);
    ASSERT_TRUE(endless.done);
    ASSERT_TRUE(endless.answer.empty());
    // Other names fill the cache behind the negative entry (31 addresses of
    // TTL 600).
    for (int i = 0; i < 31; i++) {
        const std::string other = "other" + std::to_string(i) + ".test";
        request(other.c_str(), 0, "other");
        message o = reply_to(one_query_id(), other, 1, 1);
        answer(o.pointer(12).record(1, 1, 600, a_data(10, 2, 0, i)).bytes);
    }
    ASSERT_EQ(dns().cache_entries(), dns_resolver::cache_size);
    // One answer of eight addresses of TTL 0 for another caller, used once
    // and not kept.
    looking_caller zero{&dns(), "zero.test", dns_resolver::type_a};
    zero.look();
    serve([](const std::string& q, int) {
        records out;
        for (int i = 1; i <= 8; i++) out.push_back({q, 1, 0, a_data(10, 3, 0, i)});
        return out;
    });
    ASSERT_TRUE(zero.done);
    int others = 0;
    for (int i = 0; i < 31; i++) others += cached(("other" + std::to_string(i) + ".test").c_str(), 0) ? 1 : 0;
    EXPECT_EQ(others, 31) << "entries that are kept were pushed out by records that are not";
    // Within the negative entry's minute, the name past the bound is not
    // asked for again.
    looking_caller again{&dns(), "endless.test", dns_resolver::type_a};
    again.look();
    const int second_search = serve(new_alias);
    std::printf("first search %d questions, second search %d questions\n", first_search, second_search);
    EXPECT_EQ(second_search, 0) << "the negative entry was pushed out";
}
