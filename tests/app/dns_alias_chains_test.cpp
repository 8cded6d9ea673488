// The resolver's alias chains: what a chain leads to is the answer for the
// name asked, for no longer than the chain's TTL (0 included), and a caller
// that looks again from its first name reaches an end with any server,
// honest, looping or lying.
#include <functional>
#include <string>
#include <vector>

#include "dns_resolver_fixture.h"

using namespace dns_resolver_test;
using test_support::log_lines_with;

TEST_F(DnsResolver, CanonicalNamesLeadToTheAddress) {
    // The address an alias leads to is the answer for the name asked; the
    // alias's target gets no entry of its own from this reply.
    request("www.example.test", 0);
    answer(with_id(fixture("cname"), one_query_id()));
    EXPECT_EQ(lookup("www.example.test", 0), "127.0.0.1\r\n");
    str name("www.example.test");
    str result;
    EXPECT_TRUE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "www.example.test");
    EXPECT_FALSE(cached("sip1.example.test", 0));

    // A chain that ends without an address leaves one alias to its end,
    // whose address is asked for on its own.
    request("alias.test", 0);
    message m = reply_to(one_query_id(), "alias.test", 1, 2);
    m.name("alias.test").record(5, 1, 60, name_data("middle.test"));
    m.name("middle.test").record(5, 1, 60, name_data("end.test"));
    answer(m.bytes);
    name = "alias.test";
    EXPECT_TRUE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "end.test");
    EXPECT_FALSE(cached("middle.test", 2));
}

TEST_F(DnsResolver, CanonicalNameChainsEnd) {
    // c0 -> c1 -> ... -> c20, each alias from a reply of its own (a chain
    // is followed for 16 names), a loop of l1 and l2, and s that names
    // itself (which does not resolve).
    const auto alias = [&](const std::string& from, const std::string& to) {
        request(from.c_str(), 0);
        message m = reply_to(one_query_id(), from, 1, 1);
        m.name(from).record(5, 1, 60, name_data(to));
        answer(m.bytes);
    };
    for (int i = 0; i < 20; i++) alias("c" + std::to_string(i) + ".test", "c" + std::to_string(i + 1) + ".test");
    alias("l1.test", "l2.test");
    alias("l2.test", "l1.test");
    alias("s.test", "s.test");
    // s.test named itself: it does not resolve.
    EXPECT_EQ(lookup("s.test", 0), "");
    EXPECT_EQ(dns().cache_entries(), 20 + 2 + 1);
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
    EXPECT_TRUE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "nothing.test");
}


namespace {

// The aliases first -> prefix1.test -> ... -> prefix<n>.test, each of TTL
// `ttl`, and then the records of the last name.
records chain_to(const std::string& first, const std::string& prefix, int aliases, uint32_t ttl, records end) {
    records out;
    std::string from = first;
    for (int i = 1; i <= aliases; i++) {
        const std::string to = prefix + std::to_string(i) + ".test";
        out.push_back({from, 5, ttl, name_data(to)});
        from = to;
    }
    for (served& r : end) r.owner = from;
    out.insert(out.end(), end.begin(), end.end());
    return out;
}
}  // namespace

// An answer of TTL 0 (an address, an SRV or a NAPTR set, or what an alias of
// TTL 0 leads to) serves the request that waited for it, which looks from
// its callback, and is gone once the timers have run: one query, one answer.
TEST_F(DnsResolver, AnswersOfTtlZeroServeTheWaitingCallerAndAreNotKept) {
    const std::string srv_line = "10 1 a.test 5060\r\n";
    const std::string naptr_line = "10 20 s SIP+D2U - _sip._udp.a.test\r\n";
    const std::string naptr = naptr_data(10, 20, "s", "SIP+D2U", "", "_sip._udp.a.test");
    struct row {
        const char* what;
        int type;
        records answer;
        std::string found;
    } rows[] = {
        {"an address of TTL 0", 0, chain_to("zero.test", "c", 0, 0, {{"", 1, 0, a_data(10, 0, 0, 2)}}), "10.0.0.2\r\n"},
        {"an alias of TTL 0", 0, chain_to("zero.test", "c", 1, 0, {{"", 1, 3600, a_data(10, 0, 0, 2)}}),
         "10.0.0.2\r\n"},
        {"a chain with one alias of TTL 0", 0,
         {{"zero.test", 5, 600, name_data("middle.test")}, {"middle.test", 5, 0, name_data("end.test")},
          {"end.test", 1, 3600, a_data(10, 0, 0, 2)}},
         "10.0.0.2\r\n"},
        {"an SRV set of TTL 0", 1, chain_to("zero.test", "c", 0, 0, {{"", 33, 0, srv_data(10, 1, 5060, "a.test")}}),
         srv_line + "\r\n"},
        {"an SRV set behind an alias of TTL 0", 1,
         chain_to("zero.test", "c", 1, 0, {{"", 33, 300, srv_data(10, 1, 5060, "a.test")}}), srv_line + "\r\n"},
        {"an SRV set with one record of TTL 0", 1,
         chain_to("zero.test", "c", 0, 0,
                  {{"", 33, 300, srv_data(10, 1, 5060, "a.test")}, {"", 33, 0, srv_data(20, 1, 5060, "b.test")}}),
         srv_line + "20 1 b.test 5060\r\n\r\n"},
        {"a NAPTR set of TTL 0", 3, chain_to("zero.test", "c", 0, 0, {{"", 35, 0, naptr}}), naptr_line + "\r\n"},
        {"a NAPTR set behind an alias of TTL 0", 3, chain_to("zero.test", "c", 1, 0, {{"", 35, 300, naptr}}),
         naptr_line + "\r\n"},
    };
    for (const row& r : rows) {
        looking_caller caller{&dns(), "zero.test", r.type};
        caller.look();
        const int queries = serve([&](const std::string&, int) { return r.answer; });
        EXPECT_EQ(queries, 1) << r.what;
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, r.found) << r.what;
        EXPECT_EQ(caller.callbacks, 1) << r.what;
        EXPECT_FALSE(cached("zero.test", r.type)) << r.what;
        EXPECT_EQ(dns().cache_entries(), 0) << r.what;
    }
}

// A caller that looks again from its first name gets an end with every
// server, after a bounded number of queries: an honest chain of aliases of
// TTL 0 whose ends are in other zones, each asked for in its own query,
// leads to the address; a name aliased to itself, aliases that turn back on
// themselves within an answer or across answers, a chain that never ends,
// and a chain of more aliases than are followed (counted from the first
// name, in one answer or across answers) do not resolve, and neither does an
// answer that leaves nothing for the question.
TEST_F(DnsResolver, LookupsFromTheFirstNameEnd) {
    const auto address = [](const std::string& owner) { return served{owner, 1, 0, a_data(10, 0, 0, 9)}; };
    struct row {
        const char* what;
        const char* first;
        int type;
        zone server;
        const char* answer;
        int most_queries;
    } rows[] = {
        {"a chain of TTL 0 in three zones", "zero.test", 0,
         [&](const std::string& q, int) {
             if (q == "zero.test") return records{{q, 5, 0, name_data("zero.other")}};
             if (q == "zero.other") return records{{q, 5, 0, name_data("zero.third")}};
             return records{address(q)};
         },
         "10.0.0.9\r\n", 3},
        {"a name aliased to itself", "self.test", 0,
         [](const std::string& q, int) { return records{{q, 5, 60, name_data(q)}}; }, "", 1},
        {"two names aliased to each other in one answer", "one.test", 0,
         [](const std::string& q, int) {
             const std::string other = q == "one.test" ? "two.test" : "one.test";
             return records{{q, 5, 60, name_data(other)}, {other, 5, 60, name_data(q)}};
         },
         "", 1},
        {"two names aliased to each other across answers", "ping.test", 0,
         [](const std::string& q, int) {
             return records{{q, 5, 60, name_data(q == "ping.test" ? "pong.test" : "ping.test")}};
         },
         "", 3},
        {"a chain that never ends", "endless.test", 0,
         [](const std::string& q, int) { return records{{q, 5, 60, name_data("x" + q)}}; }, "", 17},
        {"a chain of TTL 0 that never ends", "endless0.test", 0,
         [](const std::string& q, int) { return records{{q, 5, 0, name_data("y" + q)}}; }, "", 17},
        {"eight aliases in each of two answers", "eight.test", 0,
         [&](const std::string& q, int) {
             if (q == "eight.test") return chain_to(q, "e", 8, 60, {});
             return chain_to(q, "f", 8, 60, {address("")});
         },
         "10.0.0.9\r\n", 2},
        {"ten aliases in each of two answers", "ten.test", 0,
         [&](const std::string& q, int) {
             if (q == "ten.test") return chain_to(q, "t", 10, 60, {});
             return chain_to(q, "u", 10, 60, {address("")});
         },
         "", 2},
        {"ten cached aliases, then ten in the answer", "cached.test", 0,
         [&](const std::string& q, int) {
             if (q == "cached.test") return records{{q, 5, 60, name_data("v1.test")}};
             const int n = std::stoi(q.substr(1));
             if (n < 10) return records{{q, 5, 60, name_data("v" + std::to_string(n + 1) + ".test")}};
             return chain_to(q, "w", 10, 60, {address("")});
         },
         "", 11},
        {"an answer of another type only", "_sip._udp.other.test", 1,
         [&](const std::string& q, int) { return records{address(q)}; }, "", 1},
        {"an SRV set whose every target is refused", "_sip._udp.none.test", 1,
         [](const std::string& q, int) { return records{{q, 33, 60, srv_data(10, 1, 5060, "")}}; }, "", 1},
    };
    for (const row& r : rows) {
        looking_caller caller{&dns(), r.first, r.type};
        caller.look();
        const int queries = serve(r.server);
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, r.answer) << r.what;
        EXPECT_LE(queries, r.most_queries) << r.what;
        EXPECT_LE(caller.callbacks, queries) << r.what;
        EXPECT_EQ(dns().waiting_requests(), 0) << r.what;
    }
}

// A name that an earlier answer aliased to one name and a later one to
// another has one alias, the later: the chain is followed to that name as
// it stands, not to the two joined into one text.
TEST_F(DnsResolver, ANewAliasReplacesTheOldOne) {
    for (const char* target : {"first.test", "second.test"}) {
        request("two.test", 0);
        message m = reply_to(one_query_id(), "two.test", 1, 1);
        m.pointer(12).record(5, 1, 300, name_data(target));
        answer(m.bytes);
    }
    EXPECT_EQ(lookup("two.test", 2), "second.test\r\n");
    looking_caller caller{&dns(), "two.test"};
    caller.look();
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].body, to_std(dns_resolver::make_query(str("second.test"), id_of(d[0]), 0)));
}
