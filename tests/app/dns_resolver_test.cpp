// The resolver of a phone: queries on the DNSR tunnel, replies fed back as
// the daemon hands them over, the retry schedule on a stopped clock, and the
// cache with its TTLs.
#include <sys/time.h>

#include <string>
#include <vector>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app_fixture.h"
#include "dns_test_support.h"
#include "foundation/clock.h"
#include "foundation/timeout.h"
#include "support/timers.h"

using namespace dns_test;
using test_support::log_lines_with;

namespace {

struct datagram {
    std::string remote;
    std::string body;
};

std::string header_of(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// The DNSR datagrams among the LPCP messages the phone wrote.
std::vector<datagram> dns_datagrams(const std::string& stream) {
    std::vector<datagram> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t end = stream.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        const std::string head = stream.substr(pos, end + 2 - pos);
        const std::string length = header_of(head, "Content-Length");
        const size_t n = length.empty() ? 0 : std::stoul(length);
        const std::string body = stream.substr(end + 4, n);
        if (head.rfind("TUNNEL UDP PDU LPCP/1.1\r\n", 0) == 0 && header_of(head, "Name") == "DNSR")
            out.push_back({header_of(head, "Remote"), body});
        pos = end + 4 + n;
    }
    return out;
}

// Callbacks note their tag in a list.
using call_list = std::vector<std::string>;
void note(void* calls, void* tag) { static_cast<call_list*>(calls)->push_back(static_cast<const char*>(tag)); }
void* tag(const char* t) { return const_cast<char*>(t); }

using test_support::run_due_timers;

int id_of(const datagram& d) { return dns_resolver::reply_id(to_str(d.body)); }

class DnsResolver : public test_support::phone_fixture {
protected:
    void SetUp() override {
        clock_stop(1700000000, 0);
        phone_fixture::SetUp();
        if (HasFatalFailure()) return;
        start();
        set(setting_id::dns_server1, "10.0.0.1");
        sent();
    }

    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    dns_resolver& dns() { return the_phone->dns; }
    void set(int id, const char* value) { the_phone->settings.set(id, str(value), true); }
    std::vector<datagram> sent_dns() { return dns_datagrams(sent()); }

    void request(const char* name, int type, const char* t = "first") {
        current_phone = phones.begin();
        dns().request(str("TEST"), str(name), type, &note, &calls, tag(t));
    }

    // The id of the one query sent since the last look.
    int one_query_id() {
        const std::vector<datagram> d = sent_dns();
        EXPECT_EQ(d.size(), 1u);
        return d.empty() ? -1 : id_of(d.front());
    }

    // A reply as the daemon hands it over.
    void answer(const std::string& packet) {
        feed("TUNNEL UDP PDU LPCP/1.1\r\nName: DNSR\r\nHost: 127.0.0.1:53\r\nContent-Length: " +
             std::to_string(packet.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + packet);
    }

    std::string lookup(const char* name, int type, bool expect_found = true) {
        str result;
        EXPECT_EQ(dns().cache_lookup(str(name), type, result), expect_found) << name;
        return to_std(result);
    }

    bool cached(const char* name, int type) {
        str result;
        return dns().cache_lookup(str(name), type, result);
    }

    // Moves the stopped clock forward, running each timer when it falls due.
    void advance(int64_t ms) {
        for (;;) {
            run_due_timers();
            if (timeout::empty()) break;
            timeval wait;
            timeout::delay(wait);
            const int64_t until = static_cast<int64_t>(wait.tv_sec) * 1000 + wait.tv_usec / 1000;
            if (until > ms) break;
            clock_advance(until);
            ms -= until;
        }
        clock_advance(ms);
        run_due_timers();
    }

    // Seconds left of the newest entry of this name and type (and value).
    int remaining_of(const char* name, int type, const char* value = nullptr) {
        for (const dns_cache_entry& e : dns().cached())
            if (e.type == type && e.name == name && (!value || e.value == value)) return e.expiry.remaining();
        return -1;
    }

    call_list calls;
    int cseq = 100;
};

}  // namespace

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

TEST_F(DnsResolver, CanonicalNamesLeadToTheAddress) {
    request("www.example.test", 0);
    answer(with_id(fixture("cname"), one_query_id()));
    EXPECT_EQ(lookup("www.example.test", 2), "sip1.example.test\r\n");
    str name("www.example.test");
    str result;
    dns().follow_cname(name, result);
    EXPECT_EQ(to_std(name), "sip1.example.test");
    EXPECT_EQ(lookup(name.c_str(), 0), "127.0.0.1\r\n");
}

TEST_F(DnsResolver, CanonicalNameChainsEnd) {
    request("c0.test", 0);
    message m = reply_to(one_query_id(), "c0.test", 1, 23);
    // c0 -> c1 -> ... -> c20, a loop of l1 and l2, and s that names itself.
    for (int i = 0; i < 20; i++) m.name("c" + std::to_string(i) + ".test").record(5, 1, 60, name_data("c" + std::to_string(i + 1) + ".test"));
    m.name("l1.test").record(5, 1, 60, name_data("l2.test"));
    m.name("l2.test").record(5, 1, 60, name_data("l1.test"));
    m.name("s.test").record(5, 1, 60, name_data("s.test"));
    answer(m.bytes);
    EXPECT_EQ(dns().cache_entries(), 23);
    str result;
    str name("c0.test");
    EXPECT_FALSE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "c16.test");
    EXPECT_EQ(log_lines_with("DNS: CNAME chain longer than 16 names"), 1);
    name = "l1.test";
    EXPECT_FALSE(dns().follow_cname(name, result));  // ends, wherever it stops
    name = "s.test";
    EXPECT_TRUE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "s.test");
    name = "nothing.test";
    EXPECT_FALSE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "nothing.test");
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
    EXPECT_EQ(lookup("sip1.example.test", 0), "");  // negative entry
    EXPECT_EQ(remaining_of("sip1.example.test", 0), 60);
    advance(60000);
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
        if (std::string(r.domain) == "example.test") EXPECT_FALSE(cached(r.name, 0)) << r.name;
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
    request("n0.test", 0);
    message m = reply_to(one_query_id(), "n0.test", 1, 33);
    for (int i = 0; i < 33; i++) m.name("n" + std::to_string(i) + ".test").record(1, 1, 100, a_data(10, 0, 0, i));
    answer(m.bytes);
    EXPECT_EQ(dns().cache_entries(), 32);
    EXPECT_FALSE(cached("n0.test", 0));  // the oldest added went
    EXPECT_EQ(lookup("n32.test", 0), "10.0.0.32\r\n");
    EXPECT_TRUE(calls.size() == 1u);

    // The same address refreshes its entry; another address stands beside it.
    advance(50000);
    request("n5.test", 0);
    m = reply_to(one_query_id(), "n5.test", 1, 2);
    m.pointer(12).record(1, 1, 300, a_data(10, 0, 0, 5));
    m.pointer(12).record(1, 1, 200, a_data(10, 0, 0, 99));
    answer(m.bytes);
    EXPECT_EQ(lookup("n5.test", 0), "10.0.0.99\r\n10.0.0.5\r\n");
    EXPECT_EQ(remaining_of("n5.test", 0, "10.0.0.5"), 300);
    EXPECT_EQ(remaining_of("n5.test", 0, "10.0.0.99"), 200);
    advance(50000);
    EXPECT_FALSE(cached("n6.test", 0));
    EXPECT_EQ(lookup("n5.test", 0), "10.0.0.99\r\n10.0.0.5\r\n");
}

TEST_F(DnsResolver, TheCachePageEscapesNetworkText) {
    request("x.test", 0);
    message m = reply_to(one_query_id(), "x.test", 1, 2);
    m.pointer(12).record(1, 1, 120, a_data(10, 0, 0, 1));
    m.name("<script>alert(1)</script>.test").record(1, 1, 60, a_data(10, 0, 0, 2));
    answer(m.bytes);
    const std::string page = to_std(dns().print_cache());
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    const int newest = dns().cached().front().id;
    EXPECT_EQ(page, "<tr><td class=\"normalText\">" + std::to_string(newest) +
                        "</td><td class=\"normalText\">a</td><td class=\"normalText\">&#60;script&#62;alert(1)&#60;/"
                        "script&#62;.test</td><td class=\"normalText\">10.0.0.2</td><td class=\"normalText\">60</td></tr>"
                        "<tr><td class=\"normalText\">" +
                        std::to_string(newest - 1) +
                        "</td><td class=\"normalText\">a</td><td class=\"normalText\">x.test</td><td "
                        "class=\"normalText\">10.0.0.1</td><td class=\"normalText\">120</td></tr>");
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
    EXPECT_EQ(log_lines_with("DNS: too many waiting requests, dropping the query for a oldest.test"), 1);
    EXPECT_EQ(dns().waiting_requests(), dns_resolver::max_waiting - 1);
    EXPECT_TRUE(calls.empty());  // not inside the request
    run_due_timers();
    EXPECT_EQ(calls, (call_list{"joined", "oldest"}));
    for (const dns_query& q : dns().waiting()) EXPECT_NE(q.id, oldest_id);
}

TEST_F(DnsResolver, NamesThatCannotBeAsked) {
    request("", 0);
    EXPECT_EQ(log_lines_with("Cannot resolve empty address"), 1);
    request((std::string(64, 'a') + ".test").c_str(), 0);
    EXPECT_TRUE(sent_dns().empty());
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_EQ(lookup((std::string(64, 'a') + ".test").c_str(), 0), "");
    advance(60000);
    EXPECT_TRUE(calls.empty());  // neither gets a callback
    EXPECT_EQ(dns().cache_entries(), 0);
}

TEST(DnsResolverIds, QueryIdsWrapTo0After65535) {
    // No phone is current: nothing is sent.
    dns_resolver resolver;
    int previous = -1;
    bool wrapped = false;
    for (int i = 0; i < 65537 && !wrapped; i++) {
        resolver.request(str("TEST"), str("n") + str(i, 0) + str(".test"), 0, nullptr, nullptr, nullptr);
        const int id = resolver.waiting().front().id;
        if (previous == 65535) {
            EXPECT_EQ(id, 0);
            wrapped = true;
        } else if (previous >= 0) {
            EXPECT_EQ(id, previous + 1);
        }
        previous = id;
    }
    EXPECT_TRUE(wrapped);
}
