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
    EXPECT_FALSE(dns().follow_cname(name, result));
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
    EXPECT_FALSE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "end.test");
    EXPECT_FALSE(cached("middle.test", 2));
}

// An answer with a TTL of 0 serves the requests that wait for it and is
// gone once the timers have run, whether the record or an alias of the
// chain that led to it has that TTL.
TEST_F(DnsResolver, AnswersOfTtlZeroAreNotKept) {
    struct alias {
        const char* from;
        const char* to;
        uint32_t ttl;
    };
    struct row {
        const char* what;
        std::vector<alias> chain;
        uint32_t address_ttl;
    } rows[] = {
        {"an address of TTL 0", {}, 0},
        {"an alias of TTL 0", {{"zero.test", "end.test", 0}}, 3600},
        {"a chain with one alias of TTL 0", {{"zero.test", "middle.test", 600}, {"middle.test", "end.test", 0}}, 3600},
    };
    for (const row& r : rows) {
        request("zero.test", 0);
        message m = reply_to(one_query_id(), "zero.test", 1, static_cast<int>(r.chain.size()) + 1);
        for (const alias& a : r.chain) m.name(a.from).record(5, 1, a.ttl, name_data(a.to));
        m.name(r.chain.empty() ? "zero.test" : r.chain.back().to).record(1, 1, r.address_ttl, a_data(10, 0, 0, 2));
        answer(m.bytes);
        EXPECT_EQ(lookup("zero.test", 0), "10.0.0.2\r\n") << r.what;
        advance(0);
        EXPECT_FALSE(cached("zero.test", 0)) << r.what;
        EXPECT_EQ(dns().cache_entries(), 0) << r.what;
    }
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
    EXPECT_FALSE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "s.test");
    name = "nothing.test";
    EXPECT_FALSE(dns().follow_cname(name, result));
    EXPECT_EQ(to_std(name), "nothing.test");
}

namespace {
// A caller as the clients of the resolver are: it looks its first name up,
// and looks it up again from the first name whenever its callback runs.
struct chain_caller {
    dns_resolver* resolver;
    std::string first;
    bool done = false;
    std::string answer;
    void look() {
        str name(first.c_str()), result;
        if (!resolver->lookup(str("TEST"), name, 0, &callback, this, nullptr, result)) return;
        done = true;
        answer = to_std(result);
    }
    static void callback(void* self, void*) { static_cast<chain_caller*>(self)->look(); }
};

// One record of a server's answer.
struct served {
    std::string owner;
    int type;
    uint32_t ttl;
    std::string data;
};
}  // namespace

// A caller that looks again from its first name gets an end with every
// server: an honest chain of aliases of TTL 0 whose ends are in other
// zones, each asked for in its own query, leads to the address; a name
// aliased to itself, aliases that turn back on themselves within an answer
// or across answers, and a chain that never ends do not resolve, after a
// few queries.
TEST_F(DnsResolver, LookupsFromTheFirstNameEnd) {
    using records = std::vector<served>;
    struct row {
        const char* what;
        std::function<records(const std::string&)> server;
        const char* answer;
        int most_queries;
    } rows[] = {
        {"a chain of TTL 0 in three zones",
         [](const std::string& q) {
             if (q == "zero.test") return records{{q, 5, 0, name_data("zero.other")}};
             if (q == "zero.other") return records{{q, 5, 0, name_data("zero.third")}};
             return records{{q, 1, 0, a_data(10, 0, 0, 9)}};
         },
         "10.0.0.9\r\n", 3},
        {"a name aliased to itself",
         [](const std::string& q) { return records{{q, 5, 60, name_data(q)}}; }, "", 1},
        {"two names aliased to each other in one answer",
         [](const std::string& q) {
             const std::string other = q == "one.test" ? "two.test" : "one.test";
             return records{{q, 5, 60, name_data(other)}, {other, 5, 60, name_data(q)}};
         },
         "", 1},
        {"two names aliased to each other across answers",
         [](const std::string& q) { return records{{q, 5, 60, name_data(q == "ping.test" ? "pong.test" : "ping.test")}}; },
         "", 3},
        {"a chain that never ends",
         [](const std::string& q) { return records{{q, 5, 60, name_data("x" + q)}}; }, "", 17},
        {"a chain of TTL 0 that never ends",
         [](const std::string& q) { return records{{q, 5, 0, name_data("y" + q)}}; }, "", 17},
    };
    const char* firsts[] = {"zero.test", "self.test", "one.test", "ping.test", "endless.test", "endless0.test"};
    int i = 0;
    for (const row& r : rows) {
        chain_caller caller{&dns(), firsts[i++], false, std::string()};
        caller.look();
        int queries = 0;
        for (std::vector<datagram> d = sent_dns(); !d.empty() && queries < 100; d = sent_dns()) {
            for (const datagram& q : d) {
                queries++;
                str asked;
                int next = 0;
                ASSERT_TRUE(dns_resolver::read_name(to_str(q.body), 12, asked, next));
                const records rs = r.server(to_std(asked));
                message m = reply_to(id_of(q), to_std(asked), 1, static_cast<int>(rs.size()));
                for (const served& x : rs) m.name(x.owner).record(x.type, 1, x.ttl, x.data);
                answer(m.bytes);
            }
            advance(0);
        }
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, r.answer) << r.what;
        EXPECT_LE(queries, r.most_queries) << r.what;
        EXPECT_EQ(dns().waiting_requests(), 0) << r.what;
    }
}
