// The resolver of a phone: each query on a DNS tunnel of its own, replies
// fed back as the daemon hands them over, the retry schedule on a stopped
// clock, and the cache with its TTLs.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/dns_message.h"
#include "dns_resolver_fixture.h"
#include "support/random_refusal.h"

using namespace dns_resolver_test;
using test_support::log_lines_with;

TEST_F(DnsResolver, CapturedAnswersAreCachedWithTheirTtls) {
    struct row {
        const char* fixture;
        const char* name;
        int type;
        const char* result;
        int ttl;
    } rows[] = {
        {"a", "sip1.example.test", 0, "127.0.0.1\r\n", 300},
        // The lookup lists the addresses newest first.
        {"a_three", "multi.example.test", 0, "127.0.0.13\r\n127.0.0.11\r\n127.0.0.12\r\n", 300},
        {"srv", "_sip._udp.example.test", 1, "20 40 sip2.example.test 5080\r\n10 60 sip1.example.test 5070\r\n\r\n", 300},
        {"naptr", "example.test", 3,
         "20 60 - - !^.*$!sip:info@example.test! \r\n10 50 S SIP+D2U - _sip._udp.example.test\r\n\r\n", 300},
        {"nxdomain", "missing.example.test", 0, "", 60},
        {"nodata", "sip1.example.test", 1, "", 60},
    };
    for (const row& r : rows) {
        calls.clear();
        request(r.name, r.type);
        const std::vector<datagram> d = sent_dns();
        ASSERT_EQ(d.size(), 1u) << r.fixture;
        EXPECT_EQ(d[0].remote, "10.0.0.1:53");
        const int id = id_of(d[0]);
        EXPECT_EQ(d[0].body, to_std(dns_resolver::make_query(str(r.name), id, r.type)));
        answer(with_id(fixture(r.fixture), id));
        EXPECT_EQ(calls, call_list{"first"}) << r.fixture;
        EXPECT_EQ(dns().waiting_requests(), 0);
        EXPECT_EQ(lookup(r.name, r.type), r.result) << r.fixture;
        EXPECT_EQ(remaining_of(r.name, r.type), r.ttl) << r.fixture;
    }
    EXPECT_EQ(dns().cache_entries(), 8);
    EXPECT_NE(to_std(the_phone->print_statistics()).find("dns.cache_entries: 8\r\ndns.requests: 0\r\n"), std::string::npos);

    advance(59999);
    EXPECT_TRUE(cached("missing.example.test", 0));
    advance(1);
    EXPECT_FALSE(cached("missing.example.test", 0));
    EXPECT_FALSE(cached("sip1.example.test", 1));
    EXPECT_EQ(dns().cache_entries(), 6);
    advance(240000);
    EXPECT_EQ(dns().cache_entries(), 0);
    EXPECT_EQ(log_lines_with("DNS Cache: Removing a sip1.example.test"), 1);
}

TEST_F(DnsResolver, RequestsForAWaitingQueryJoinIt) {
    request("sip1.example.test", 0, "first");
    request("SIP1.example.test", 0, "second");
    const int id = one_query_id();
    EXPECT_EQ(dns().waiting_requests(), 2);
    request("sip1.example.test", 1, "service");  // another type: a query of its own
    const int srv_id = one_query_id();
    EXPECT_NE(srv_id, id);

    answer(with_id(fixture("a"), id));
    EXPECT_EQ(calls, (call_list{"second", "first"}));  // the later request first
    EXPECT_EQ(dns().waiting_requests(), 1);
    EXPECT_TRUE(sent_dns().empty());
}

namespace {
struct asking_again {
    dns_resolver* resolver;
    int answers = 0;
    static void callback(void* self, void*) {
        asking_again& me = *static_cast<asking_again*>(self);
        if (me.answers++ == 0) me.resolver->request(str("TEST"), str("sip1.example.test"), 0, &callback, self, nullptr);
    }
};
}  // namespace

TEST_F(DnsResolver, ACallbackThatAsksAgainStartsANewQuery) {
    asking_again first{&dns()};
    asking_again second{&dns()};
    dns().request(str("TEST"), str("sip1.example.test"), 0, &asking_again::callback, &first, nullptr);
    dns().request(str("TEST"), str("sip1.example.test"), 0, &asking_again::callback, &second, nullptr);
    const int id = one_query_id();
    answer(with_id(fixture("nxdomain"), id));  // not this question: dropped
    answer(with_id(fixture("a"), id));
    EXPECT_EQ(first.answers, 1);
    EXPECT_EQ(second.answers, 1);
    // Both asked again: one new query, which both wait for.
    const int again = one_query_id();
    EXPECT_NE(again, id);
    EXPECT_EQ(dns().waiting_requests(), 2);
    answer(with_id(fixture("a"), again));
    EXPECT_EQ(first.answers, 2);
    EXPECT_EQ(second.answers, 2);
    EXPECT_EQ(dns().waiting_requests(), 0);
}

TEST_F(DnsResolver, UnansweredQueriesFollowTheRetrySchedule) {
    request("sip1.example.test", 0);
    std::vector<int64_t> at;
    int64_t now = 0;
    const std::vector<datagram> first = sent_dns();
    ASSERT_EQ(first.size(), 1u);
    at.push_back(0);
    while (calls.empty() && now < 100000) {
        advance(100);
        now += 100;
        for (const datagram& d : sent_dns()) {
            EXPECT_EQ(d.body, first[0].body);  // the stored query again
            EXPECT_EQ(d.remote, "10.0.0.1:53");
            at.push_back(now);
        }
    }
    EXPECT_EQ(at, (std::vector<int64_t>{0, 500, 1500, 3500, 6500, 10500, 15500, 21500, 28500, 36500}));
    EXPECT_EQ(now, 45500);
    EXPECT_EQ(calls, call_list{"first"});
    EXPECT_EQ(log_lines_with("DNS: Timeout on sip1.example.test"), 1);
    EXPECT_EQ(log_lines_with("No more DNS servers available"), 1);
    EXPECT_EQ(dns().server_index(), 0);
    EXPECT_EQ(lookup("sip1.example.test", 0), "");  // negative entry, of a failure
    EXPECT_EQ(remaining_of("sip1.example.test", 0), dns_resolver::failed_ttl);
    advance(dns_resolver::failed_ttl * 1000);
    EXPECT_FALSE(cached("sip1.example.test", 0));
}

TEST_F(DnsResolver, TheOtherServerTakesOverAfterAFailure) {
    set(setting_id::dns_server2, "10.0.0.2");
    request("one.test", 0);
    EXPECT_EQ(sent_dns().at(0).remote, "10.0.0.1:53");
    advance(45500);
    EXPECT_EQ(sent_dns().size(), 9u);
    EXPECT_EQ(dns().server_index(), 1);
    request("two.test", 0);
    std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].remote, "10.0.0.2:53");
    answer(with_id(fixture("a"), id_of(d[0])));  // question sip1: not this query's answer
    EXPECT_EQ(dns().waiting_requests(), 1);
    advance(45500);
    sent();
    EXPECT_EQ(dns().server_index(), 0);
    EXPECT_EQ(log_lines_with("No more DNS servers available"), 0);

    // Without a server nothing is sent, and the query fails in the end.
    set(setting_id::dns_server1, "");
    set(setting_id::dns_server2, "");
    request("three.test", 0);
    advance(45000);
    EXPECT_TRUE(sent_dns().empty());
    advance(500);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(lookup("three.test", 0), "");
}

TEST_F(DnsResolver, NamesWithoutADotGetTheDomain) {
    struct row {
        const char* domain;
        const char* name;
        const char* queried;
        const char* fixture;
        const char* found;
    } rows[] = {
        {"example.test", "sip1", "sip1.example.test", "a", "127.0.0.1\r\n"},
        {"example.test", "multi.", "multi.example.test", "a_three", "127.0.0.13\r\n127.0.0.11\r\n127.0.0.12\r\n"},
        {"other.test", "sip1.example.test", "sip1.example.test", "a", "127.0.0.1\r\n"},
        {"", "example", "example", nullptr, nullptr},
    };
    for (const row& r : rows) {
        set(setting_id::dns_domain, r.domain);
        request(r.name, 0);
        const std::vector<datagram> d = sent_dns();
        ASSERT_EQ(d.size(), 1u) << r.name;
        EXPECT_EQ(d[0].body, to_std(dns_resolver::make_query(str(r.queried), id_of(d[0]), 0))) << r.name;
        if (!r.fixture) continue;
        answer(with_id(fixture(r.fixture), id_of(d[0])));
        EXPECT_EQ(dns().waiting_requests(), 0) << r.name;
        EXPECT_EQ(lookup(r.name, 0), r.found) << r.name;
        set(setting_id::dns_domain, "");
        if (std::string(r.domain) == "example.test") { EXPECT_FALSE(cached(r.name, 0)) << r.name; }
    }
}

TEST_F(DnsResolver, RepliesThatDoNotAnswerTheQueryAreDropped) {
    request("sip1.example.test", 0);
    const int id = one_query_id();
    struct row {
        const char* what;
        std::string packet;
        const char* log;
    } rows[] = {
        {"other id", with_id(fixture("a"), (id + 1) & 0xFFFF), "without a waiting request"},
        {"other name", with_id(fixture("a_three"), id), "does not answer the query"},
        {"other type", with_id(fixture("nodata"), id), "does not answer the query"},
        {"failure for another name", with_id(fixture("nxdomain"), id), "does not answer the query"},
        {"no question", with_id(message().header(0, 0x8180, 0, 1).name("sip1.example.test").record(1, 1, 60, a_data(6, 6, 6, 6)).bytes, id),
         "does not answer the query"},
        // The question as asked but of another class (CH); its record is of
        // class IN, so only the question's class tells it apart.
        {"other class",
         message()
             .header(id, 0x8180, 1, 1)
             .name("sip1.example.test")
             .u16(1)
             .u16(3)
             .pointer(12)
             .record(1, 1, 60, a_data(6, 6, 6, 6))
             .bytes,
         "does not answer the query"},
    };
    for (const row& r : rows) {
        log_buffer_clear();
        answer(r.packet);
        EXPECT_EQ(log_lines_with(r.log), 1) << r.what;
        EXPECT_EQ(dns().cache_entries(), 0) << r.what;
        EXPECT_EQ(dns().waiting_requests(), 1) << r.what;
        EXPECT_TRUE(calls.empty()) << r.what;
    }
    answer(with_id(fixture("a"), id));
    EXPECT_EQ(calls, call_list{"first"});
    EXPECT_EQ(lookup("sip1.example.test", 0), "127.0.0.1\r\n");
}

TEST_F(DnsResolver, DamagedRepliesLeaveNoEntry) {
    request("sip1.example.test", 0);
    const int id = one_query_id();
    std::vector<std::string> packets;
    const std::string whole = with_id(fixture("a"), id);
    for (size_t n = 2; n < whole.size(); n++) packets.push_back(whole.substr(0, n));
    std::string counts = whole;
    counts[6] = counts[7] = '\xFF';
    packets.push_back(counts);
    counts = whole;
    counts[4] = counts[5] = '\xFF';
    packets.push_back(counts);
    message loop = reply_to(id, "sip1.example.test", 1, 1);
    const int owner = loop.size();
    loop.u8(4).u8('a').pointer(owner).u8('b').pointer(owner).record(1, 1, 60, a_data(1, 2, 3, 4));
    packets.push_back(loop.bytes);
    message bad_address = reply_to(id, "sip1.example.test", 1, 1);
    packets.push_back(bad_address.pointer(12).record(1, 1, 60, "\x01\x02").bytes);

    for (const std::string& p : packets) {
        log_buffer_clear();
        answer(p);
        EXPECT_EQ(log_lines_with("DNS: unreadable reply for sip1.example.test"), 1) << p.size();
        EXPECT_EQ(dns().cache_entries(), 0);
        EXPECT_EQ(dns().waiting_requests(), 1);
    }
    EXPECT_TRUE(calls.empty());
    answer(whole);
    EXPECT_EQ(calls, call_list{"first"});
}

TEST_F(DnsResolver, CacheEntriesRefreshReplaceAndAreBounded) {
    // 33 addresses, in answers of as many records as one answer keeps.
    for (int first = 0; first < 33; first += dns_resolver::max_answer_records) {
        const int n = std::min(dns_resolver::max_answer_records, 33 - first);
        request("n.test", 0);
        message m = reply_to(one_query_id(), "n.test", 1, n);
        for (int i = first; i < first + n; i++) m.pointer(12).record(1, 1, 100, a_data(10, 0, 0, i));
        answer(m.bytes);
    }
    EXPECT_EQ(dns().cache_entries(), 32);
    const std::string all = lookup("n.test", 0);
    EXPECT_EQ(all.substr(0, 11), "10.0.0.32\r\n");
    EXPECT_EQ(all.find("10.0.0.0\r\n"), std::string::npos);  // the oldest added went
    EXPECT_TRUE(calls.size() == 5u);

    // The same address refreshes its entry; another address stands beside it.
    advance(50000);
    request("n.test", 0);
    message m = reply_to(one_query_id(), "n.test", 1, 2);
    m.pointer(12).record(1, 1, 300, a_data(10, 0, 0, 5));
    m.pointer(12).record(1, 1, 200, a_data(10, 0, 0, 99));
    answer(m.bytes);
    EXPECT_EQ(remaining_of("n.test", 0, "10.0.0.5"), 300);
    EXPECT_EQ(remaining_of("n.test", 0, "10.0.0.99"), 200);
    advance(50000);
    EXPECT_EQ(dns().cache_entries(), 2);
    EXPECT_EQ(lookup("n.test", 0), "10.0.0.99\r\n10.0.0.5\r\n");
}

TEST_F(DnsResolver, TheCachePageEscapesNetworkText) {
    request("x.test", 0);
    message m = reply_to(one_query_id(), "x.test", 1, 1);
    m.pointer(12).record(5, 1, 120, name_data("<script>alert(1)</script>.test"));
    answer(m.bytes);
    const std::string page = to_std(dns().print_cache());
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    const int newest = dns().cached().front().id;
    EXPECT_EQ(page, "<tr><td class=\"normalText\">" + std::to_string(newest) +
                        "</td><td class=\"normalText\">cname</td><td class=\"normalText\">x.test</td><td "
                        "class=\"normalText\">&#60;script&#62;alert(1)&#60;/script&#62;.test</td><td "
                        "class=\"normalText\">120</td></tr>");
}

TEST_F(DnsResolver, TheWaitingListIsBounded) {
    set(setting_id::dns_server1, "");
    request("oldest.test", 0, "oldest");
    request("oldest.test", 0, "joined");
    for (int i = 0; i < dns_resolver::max_waiting - 2; i++) {
        const std::string name = "n" + std::to_string(i) + ".test";
        dns().request(str("TEST"), to_str(name), 0, &note, &calls, tag("other"));
    }
    EXPECT_EQ(dns().waiting_requests(), dns_resolver::max_waiting);
    EXPECT_EQ(log_lines_with("Requesting DNS"), dns_resolver::max_waiting - dns_resolver::busy_waiting);
    const int oldest_id = dns().waiting().back().id;
    request("newest.test", 0, "newest");
    EXPECT_EQ(log_lines_with("DNS: the phone's own lookups fill the list, dropping the query for a oldest.test"), 1);
    EXPECT_EQ(dns().waiting_requests(), dns_resolver::max_waiting - 1);
    EXPECT_TRUE(calls.empty());  // not inside the request
    run_due_timers();
    EXPECT_EQ(calls, (call_list{"joined", "oldest"}));
    for (const dns_query& q : dns().waiting()) EXPECT_NE(q.id, oldest_id);
}

// Strangers choose the names the phone looks up for them (a host in a Via,
// a watcher's Contact): a flood of names of a silent domain must not push
// the lookup of the phone's own REGISTER out of the waiting list.
TEST_F(DnsResolver, AStrangersFloodDoesNotPushOutThePhonesOwnLookup) {
    looking_caller registrar{&dns(), "registrar.test", 0};
    registrar.look();
    const int id = one_query_id();
    std::vector<std::string> names;
    names.reserve(60);
    for (int i = 0; i < 60; i++) {
        names.push_back("s" + std::to_string(i) + ".silent.test");
        str at(names.back().c_str()), result;
        EXPECT_FALSE(dns().lookup(str("SIP A"), at, 0, &note, &calls, tag(names.back().c_str()), result, nullptr,
                                  nullptr, true));
    }
    sent_dns();
    EXPECT_LE(dns().waiting_requests(), dns_resolver::max_waiting);
    run_due_timers();
    EXPECT_EQ(calls.size(), 60u - (dns_resolver::max_waiting - 1));  // strangers' lookups gave way
    EXPECT_FALSE(registrar.done);
    answer(reply_to(id, "registrar.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 0, 0, 9)).bytes);
    advance(0);
    EXPECT_TRUE(registrar.done);
    EXPECT_EQ(registrar.answer, "10.0.0.9\r\n");
    EXPECT_FALSE(registrar.server_failed);
    EXPECT_EQ(log_lines_with("own lookups fill the list"), 0);
}

// Which query gives way in a full waiting list: the oldest of strangers
// only; the phone's own only when nothing else is left, and never for a
// stranger's request, which fails instead.
TEST_F(DnsResolver, StrangersQueriesGiveWayFirstInAFullList) {
    set(setting_id::dns_server1, "");
    struct row {
        const char* what;
        std::set<int> own;  // the queries of the phone's own, 0 the oldest
        bool own_joins_oldest;  // a request of the phone's own joins query 0
        bool new_is_own;
        int dropped;  // the query that gives way; -1: the new request fails
        bool logged;  // the phone's own lookups fill the list
    } rows[] = {
        {"strangers only, for the phone's own", {}, false, true, 0, false},
        {"strangers only, for a stranger", {}, false, false, 0, false},
        {"the oldest is the phone's own", {0, 1}, false, true, 2, false},
        {"a stranger's between the phone's own", {0, 1, 2, 4, 5}, false, false, 3, false},
        {"a query the phone's own joined is its own", {}, true, true, 1, false},
        {"the phone's own fill the list, for its own", {-1}, false, true, 0, true},
        {"the phone's own fill the list, for a stranger", {-1}, false, false, -1, false},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string prefix = "r" + std::to_string(n++) + "q";
        std::vector<std::string> names;
        names.reserve(dns_resolver::max_waiting + 1);
        const int queries = dns_resolver::max_waiting - (r.own_joins_oldest ? 1 : 0);
        for (int i = 0; i < queries; i++) {
            names.push_back(prefix + std::to_string(i) + ".test");
            const bool own = r.own.count(-1) || r.own.count(i);
            dns().request(str("TEST"), to_str(names.back()), 0, &note, &calls, tag(names.back().c_str()), !own);
            if (i == 0 && r.own_joins_oldest)
                dns().request(str("TEST"), to_str(names.back()), 0, &note, &calls, tag("joined"), false);
        }
        ASSERT_EQ(dns().waiting_requests(), dns_resolver::max_waiting) << r.what;
        dns().request(str("TEST"), str("new.test"), 0, &note, &calls, tag("new"), !r.new_is_own);
        run_due_timers();
        call_list expected;
        if (r.dropped < 0) expected.push_back("new");
        else if (r.dropped == 0 && r.own_joins_oldest) expected = {"joined", names[0]};
        else expected.push_back(names[r.dropped]);
        EXPECT_EQ(calls, expected) << r.what;
        EXPECT_EQ(log_lines_with("own lookups fill the list, dropping the query for a " + names[0]), r.logged ? 1 : 0)
            << r.what;
        // Every query gives up; the next row begins with an empty list.
        advance(dns_resolver::give_up_ms);
        EXPECT_EQ(dns().waiting_requests(), 0) << r.what;
        calls.clear();
    }
}

// A request is answered once, later, also when no query can be asked: an
// empty name never resolves; a name no query can carry gets a negative
// entry.
TEST_F(DnsResolver, NamesThatCannotBeAskedAreAnsweredFromATimer) {
    const std::string too_long = std::string(64, 'a') + ".test";
    request("", 0, "empty");
    EXPECT_EQ(log_lines_with("Cannot resolve empty address"), 1);
    request(too_long.c_str(), 0, "too long");
    EXPECT_TRUE(sent_dns().empty());
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_TRUE(calls.empty());  // not inside the request
    run_due_timers();
    EXPECT_EQ(calls, (call_list{"empty", "too long"}));
    EXPECT_EQ(lookup("", 0), "");
    EXPECT_EQ(lookup(too_long.c_str(), 0), "");
    advance(60000);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(dns().cache_entries(), 0);
}

// A lookup answers now or calls back later, never both, whatever becomes of
// its query; an empty or blank name is never completed with the phone's
// domain into a question about the domain itself.
TEST_F(DnsResolver, ALookupAnswersNowOrCallsBackLater) {
    set(setting_id::dns_domain, "example.test");
    request("example.test", 0);
    message m = reply_to(one_query_id(), "example.test", 1, 1);
    answer(m.pointer(12).record(1, 1, 300, a_data(10, 0, 0, 7)).bytes);
    calls.clear();
    const std::string too_long = std::string(64, 'a') + ".test";
    struct row {
        const char* what;
        std::string name;
        bool without_random;
        bool now;
        const char* answer;
    } rows[] = {
        {"an empty name", "", false, true, ""},
        {"a blank name", " ", false, true, ""},
        {"a dot", ".", false, true, ""},
        {"a name no query can carry", too_long, false, true, ""},
        {"a cached name", "example.test", false, true, "10.0.0.7\r\n"},
        {"a name asked for", "asked.test", false, false, "10.0.0.8\r\n"},
        {"no random query id", "norandom.test", true, false, ""},
    };
    for (const row& r : rows) {
        looking_caller caller{&dns(), r.name};
        bool answered_now = false;
        const auto look = [&] {
            caller.look();
            answered_now = caller.done;
        };
        if (r.without_random) {
            ASSERT_TRUE(test_support::without_random(look)) << r.what;
        } else {
            look();
        }
        EXPECT_EQ(answered_now, r.now) << r.what;
        serve([](const std::string& q, int) { return records{{q, 1, 300, a_data(10, 0, 0, 8)}}; });
        run_due_timers();
        EXPECT_EQ(caller.callbacks, r.now ? 0 : 1) << r.what;
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, r.answer) << r.what;
    }
    EXPECT_EQ(log_lines_with("DNS: no query for a norandom.test"), 1);
}

// A query with an id anyone could foresee is never sent: without random
// bytes the request fails at once as an unanswered one does, its callback
// run from a timer, and the next request once the kernel gives random bytes
// again has its query sent.
TEST_F(DnsResolver, WithoutRandomBytesNoQueryGoesOut) {
    ASSERT_TRUE(test_support::without_random([this] { request("norandom.test", 0, "refused"); }));
    EXPECT_TRUE(sent_dns().empty());
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_EQ(log_lines_with("DNS: no query for a norandom.test without a random id"), 1);
    EXPECT_TRUE(calls.empty());  // not inside the request
    run_due_timers();
    EXPECT_EQ(calls, (call_list{"refused"}));
    EXPECT_EQ(lookup("norandom.test", 0), "");
    request("again.test", 0);
    EXPECT_GE(one_query_id(), 0);
}

TEST_F(DnsResolver, QueryIdsAreRandom) {
    std::vector<int> ids;
    for (int i = 0; i < 40; i++) {
        request(("n" + std::to_string(i) + ".test").c_str(), 0);
        ids.push_back(one_query_id());
    }
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
    int in_order = 0;
    for (size_t i = 1; i < ids.size(); i++) in_order += ids[i] == ((ids[i - 1] + 1) & 0xFFFF);
    EXPECT_LT(in_order, 3);
}

TEST_F(DnsResolver, RepliesCountOnlyFromTheServerThroughTheQuerysTunnel) {
    request("sip1.example.test", 0);
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    const std::string reply = with_id(fixture("a"), id_of(d[0]));
    const int tunnel = std::stoi(d[0].tunnel.substr(5));
    struct row {
        const char* what;
        std::string tunnel;
        const char* from;
    } rows[] = {
        {"another host", d[0].tunnel, "10.0.0.66:53"},
        {"another port of the server", d[0].tunnel, "10.0.0.1:5353"},
        {"no sender", d[0].tunnel, ""},
        {"another tunnel", "DNSR " + std::to_string(tunnel + 1), "10.0.0.1:53"},
        {"a tunnel without a number", "DNSR", "10.0.0.1:53"},
    };
    for (const row& r : rows) {
        feed(tunnel_datagram(r.tunnel, r.from, reply, cseq++));
        EXPECT_EQ(dns().waiting_requests(), 1) << r.what;
        EXPECT_EQ(dns().cache_entries(), 0) << r.what;
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log_lines_with("DNS: reply for sip1.example.test from 10.0.0.66:53, where the query did not go"), 1);
    feed(tunnel_datagram(d[0].tunnel, "10.0.0.1:53", reply, cseq++));
    EXPECT_EQ(calls, call_list{"first"});
    EXPECT_EQ(lookup("sip1.example.test", 0), "127.0.0.1\r\n");
}

TEST_F(DnsResolver, EachQueryLeavesFromATunnelOfItsOwnThatClosesWithIt) {
    request("sip1.example.test", 0, "one");
    request("sip1.example.test", 0, "joined");
    request("multi.example.test", 0, "two");
    std::vector<tunnel_message> m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 4u);
    // Each tunnel is set up on port 0 (the kernel picks one at random)
    // before its query leaves; the request that joined sends nothing.
    EXPECT_EQ(m[0].operation + " " + m[0].parameter, "SETUP 0");
    EXPECT_EQ(m[1].operation + " " + m[1].tunnel, "PDU " + m[0].tunnel);
    EXPECT_EQ(m[2].operation + " " + m[2].parameter, "SETUP 0");
    EXPECT_EQ(m[3].operation + " " + m[3].tunnel, "PDU " + m[2].tunnel);
    EXPECT_NE(m[0].tunnel, m[2].tunnel);
    const std::string one = m[0].tunnel;
    const std::string two = m[2].tunnel;

    // An answer closes its query's tunnel at once.
    answer(with_id(fixture("a_three"), dns_resolver::reply_id(to_str(m[3].body))));
    m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].operation + " " + m[0].tunnel, "CLOSE " + two);
    EXPECT_EQ(calls, call_list{"two"});

    // Unanswered, the other is sent again on its own tunnel until it fails;
    // then its tunnel closes.
    advance(45499);
    m = dns_tunnel_messages(sent());
    EXPECT_EQ(m.size(), 9u);
    for (const tunnel_message& t : m) EXPECT_EQ(t.operation + " " + t.tunnel, "PDU " + one);
    advance(1);
    m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].operation + " " + m[0].tunnel, "CLOSE " + one);
    EXPECT_EQ(calls, (call_list{"two", "joined", "one"}));
    EXPECT_EQ(dns().open_tunnels(), 0);
}

TEST_F(DnsResolver, TunnelsOpenAtOnceAreBounded) {
    const int bound = dns_resolver::max_tunnels;
    const int n = bound + 4;
    for (int i = 0; i < n; i++) request(("n" + std::to_string(i) + ".test").c_str(), 0);
    const std::string out = sent();
    std::vector<std::string> setups;
    for (const tunnel_message& t : dns_tunnel_messages(out))
        if (t.operation == "SETUP") setups.push_back(t.tunnel);
    const std::vector<datagram> queries = dns_datagrams(out);
    ASSERT_EQ(setups.size(), static_cast<size_t>(bound));
    ASSERT_EQ(queries.size(), static_cast<size_t>(n));
    EXPECT_EQ(dns().open_tunnels(), bound);
    // The queries beyond the bound share the newest tunnel, which closes
    // with the last of them.
    for (int i = bound - 1; i < n; i++) EXPECT_EQ(queries[i].tunnel, setups.back()) << i;
    for (int i = n - 1; i >= bound - 1; i--) {
        EXPECT_TRUE(dns_tunnel_messages(sent()).empty()) << i;
        answer(reply_to(id_of(queries[i]), "n" + std::to_string(i) + ".test", 1, 0, 0x8183).bytes);
    }
    std::vector<tunnel_message> m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].operation + " " + m[0].tunnel, "CLOSE " + setups.back());
    // A new query has a tunnel of its own again.
    request("new.test", 0);
    m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].operation, "SETUP");
    EXPECT_EQ(std::count(setups.begin(), setups.end(), m[0].tunnel), 0);
}

TEST_F(DnsResolver, RecordsOutsideTheQuestionAreNotCachedAndTtlsEndWithinADay) {
    request("www.example.test", 0);
    message m = reply_to(one_query_id(), "www.example.test", 1, 6);
    m.name("registrar.example.test").record(1, 1, 300, a_data(6, 6, 6, 6));
    m.pointer(12).record(5, 1, 3000000, name_data("sip1.example.test"));
    m.name("sip1.example.test").record(1, 1, 2000000, a_data(10, 0, 0, 1));
    m.name("update.example.test").record(5, 1, 300, name_data("evil.test"));
    m.name("_sip._udp.example.test").record(33, 1, 300, srv_data(1, 1, 5060, "evil.test"));
    m.name("evil.test").record(1, 1, 300, a_data(6, 6, 6, 7));
    answer(m.bytes);
    EXPECT_EQ(calls, call_list{"first"});
    EXPECT_FALSE(cached("registrar.example.test", 0));
    EXPECT_FALSE(cached("update.example.test", 2));
    EXPECT_FALSE(cached("_sip._udp.example.test", 1));
    EXPECT_FALSE(cached("evil.test", 0));
    EXPECT_EQ(log_lines_with("DNS: 4 records of the answer for www.example.test are about other names (first "
                             "registrar.example.test), left out"),
              1);
    // The alias's address is the answer for the name asked, for a day at
    // most; the alias's target gets no entry from this reply.
    EXPECT_EQ(lookup("www.example.test", 0), "10.0.0.1\r\n");
    EXPECT_EQ(remaining_of("www.example.test", 0), 86400);
    EXPECT_FALSE(cached("sip1.example.test", 0));
}

// An answer whose records of the name are all of other types or classes
// says the name has none of the type asked, as an empty answer does: a
// negative entry, so that a caller that looks again from its callback finds
// it instead of asking the same question again at once.
TEST_F(DnsResolver, AnAnswerWithOnlyOtherKindsOfRecordsIsNegative) {
    struct row {
        const char* what;
        const char* name;
        int type, qtype, rtype, rclass;
        std::string data;
    } rows[] = {
        {"an address for a service", "_sip._udp.example.test", 1, 33, 1, 1, a_data(127, 0, 0, 1)},
        {"an address of another class", "host.example.test", 0, 1, 1, 3, a_data(127, 0, 0, 2)},
        {"a text record for a NAPTR question", "example.test", 3, 35, 16, 1, "\x05hello"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        calls.clear();
        request(r.name, r.type);
        message m = reply_to(one_query_id(), r.name, r.qtype, 1);
        m.pointer(12).record(r.rtype, r.rclass, 300, r.data);
        answer(m.bytes);
        EXPECT_EQ(calls, call_list{"first"});
        EXPECT_EQ(lookup(r.name, r.type), "");
        EXPECT_EQ(remaining_of(r.name, r.type, ""), dns_resolver::negative_ttl);
        str name(r.name), found;
        EXPECT_TRUE(dns().lookup(str("TEST"), name, r.type, &note, &calls, tag("again"), found));
        EXPECT_TRUE(sent_dns().empty());
    }
}

// A request that finds the waiting list full pushes out the oldest query;
// that query's caller, looking again, finds its name not resolving for a
// while instead of asking again and pushing out the next one.
TEST_F(DnsResolver, AQueryDroppedForRoomIsNotAskedAgainAtOnce) {
    std::vector<looking_caller> callers;
    callers.reserve(dns_resolver::max_waiting + 1);
    for (int i = 0; i <= dns_resolver::max_waiting; i++) {
        callers.push_back(looking_caller{&dns(), "n" + std::to_string(i) + ".test", dns_resolver::type_a});
        callers.back().look();
    }
    EXPECT_EQ(sent_dns().size(), static_cast<size_t>(dns_resolver::max_waiting + 1));
    // Runs the timers due now, a bounded number of them: a resolver that
    // asks again at once would keep one due for ever.
    for (int i = 0; i < 1000 && !timeout::empty(); i++) {
        timeval wait;
        timeout::delay(wait);
        if (wait.tv_sec != 0 || wait.tv_usec != 0) break;
        timeout::next();
    }
    EXPECT_TRUE(sent_dns().empty()) << "a dropped query was asked again";
    EXPECT_EQ(callers[0].callbacks, 1);
    EXPECT_TRUE(callers[0].done);
    EXPECT_EQ(callers[0].answer, "");
    EXPECT_EQ(dns().waiting_requests(), dns_resolver::max_waiting);
}

// An answer as large as a datagram allows, of 2,500 SRV records, leaves an
// entry of 8 lines, not one of 2,500.
TEST_F(DnsResolver, AnAnswerOfThousandsOfServiceRecordsLeavesASetOfEight) {
    request("_sip._udp.big.test", 1);
    const int id = one_query_id();
    message m = reply_to(id, "_sip._udp.big.test", 33, 2500);
    for (int i = 0; i < 2500; i++) m.pointer(12).record(33, 1, 300, srv_data(i % 10, 1, 5060, "t" + std::to_string(i)));
    ASSERT_LE(m.size(), dns_max_reply);
    answer(m.bytes);
    EXPECT_EQ(calls, call_list{"first"});
    const std::string set = lookup("_sip._udp.big.test", 1);
    // One record of each of the eight lowest priorities.
    EXPECT_EQ(set, "0 1 t0 5060\r\n1 1 t1 5060\r\n2 1 t2 5060\r\n3 1 t3 5060\r\n4 1 t4 5060\r\n5 1 t5 5060\r\n"
                   "6 1 t6 5060\r\n7 1 t7 5060\r\n\r\n");
    ASSERT_EQ(dns().cache_entries(), 1);
    EXPECT_LT(dns().cached().front().value.length(), 200);
    EXPECT_EQ(log_lines_with("DNS: 2500 srv records for _sip._udp.big.test, the 8 that rank first taken"), 1);
}
