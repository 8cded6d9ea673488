// How the STUN client finds its server: a configured address or name, the
// identity's domain by SRV, names that move, fail or never end, and the
// refresh that follows a configured name to its new address.
#include "stun_client_fixture.h"

using namespace stun_test;

namespace {

using dns_test::a_data;
using dns_test::srv_data;

constexpr int wire_a = 1;
constexpr int wire_srv = 33;

class StunServerDiscovery : public StunClient {
protected:
    // Starts detection with no server known; the discovery is asked first.
    void start() {
        agent().stun_server = str();
        log_buffer_clear();
        set(setting_id::nat_detection, "stunclient");
        take();
    }
    std::string first_remote() {
        advance(1000);
        const std::vector<request_seen> r = sip_requests();
        return r.empty() ? std::string() : r[0].remote;
    }
    // Where detection sends its first binding request from now on.
    std::string next_remote() {
        sip_sent.clear();
        return first_remote();
    }
    // Answers every open question of `name` (name "/" type as on the
    // wire) with a server failure, the others (the time server's) with no
    // such name, as long as the resolver asks; the number failed.
    int fail(const std::string& name) {
        int failed = 0;
        for (int answered = 0; !next_question().empty() && answered < 50; answered++) {
            const bool failing = next_question() == name;
            answer({}, failing ? 0x8182 : 0x8183);
            failed += failing ? 1 : 0;
            test_support::advance_timers(0);
        }
        return failed;
    }
    // Moves the clock on by `seconds` in steps of ten, failing every
    // question of `name` asked meanwhile; the number failed.
    int fail_for(const std::string& name, int seconds) {
        int failed = fail(name);
        for (int t = 0; t < seconds; t += 10) {
            advance(10000);
            failed += fail(name);
        }
        return failed;
    }
};

TEST_F(StunServerDiscovery, AConfiguredAddressIsUsedAsItStands) {
    set(setting_id::stun_server, "192.0.2.1");
    start();
    EXPECT_EQ(log_lines_with("Using given STUN server IP 192.0.2.1"), 1);
    EXPECT_EQ(log_lines_with("Found STUN server 192.0.2.1:3478"), 1);
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.1:3478");
    EXPECT_EQ(first_remote(), "192.0.2.1:3478");
    // A later report keeps the first server but starts detection again.
    agent().on_stun_server(str("192.0.2.99:3478"));
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.1:3478");
    EXPECT_TRUE(agent().stun_timer.armed());
}

TEST_F(StunServerDiscovery, AConfiguredNameIsLookedUpAndKeepsItsPort) {
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    EXPECT_EQ(next_question(), "stun.example.test/1");
    EXPECT_TRUE(agent().stun_server.is_empty());
    answer({{wire_a, a_data(192, 0, 2, 9)}});
    EXPECT_EQ(log_lines_with("Using given STUN server stun.example.test:3479"), 1);
    EXPECT_EQ(first_remote(), "192.0.2.9:3479");
}

TEST_F(StunServerDiscovery, WithoutASettingTheIdentitysDomainNamesTheServer) {
    set_indexed(setting_id::user_host, 1, "example.test:5070");
    start();
    EXPECT_EQ(next_question(), "_stun._udp.example.test/33");
    answer({{wire_srv, srv_data(0, 0, 3480, "stun1.example.test")}});
    EXPECT_EQ(next_question(), "stun1.example.test/1");
    answer({{wire_a, a_data(192, 0, 2, 12)}});
    EXPECT_EQ(log_lines_with("Found STUN server 192.0.2.12:3480"), 2);  // discovery and agent
    EXPECT_EQ(first_remote(), "192.0.2.12:3480");
}

// Each new search (a REGISTER answer that shows a NAT starts one) looks the
// configured name up again: once it leads to another address, detection
// asks the server there rather than the address it had. A search of the
// domain that finds another server keeps the first.
TEST_F(StunServerDiscovery, AConfiguredNameThatMovedIsFollowed) {
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    int last = 9;
    const auto zone = [&](const std::string& q, int type) -> std::vector<owned_record> {
        if (q == "stun.example.test" && type == wire_a) return {{q, wire_a, 1, a_data(192, 0, 2, last)}};
        return {};
    };
    serve(zone, 10);
    EXPECT_EQ(first_remote(), "192.0.2.9:3479");
    last = 10;
    advance(2000);  // past the address's TTL
    agent().nat_mode = 1;  // detection runs again
    agent().resolve_stun_server(0);
    serve(zone, 10);
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.10:3479");
    EXPECT_EQ(log_lines_with("configured server moved from 192.0.2.9:3479 to 192.0.2.10:3479"), 1);
    EXPECT_EQ(next_remote(), "192.0.2.10:3479");
}

// While detection works, the refresh of the binding checks the configured
// name: the cache answers while its TTL holds, so nothing is asked; once
// the TTL has passed the name is asked again, and when it leads elsewhere
// (its old server silent) the refresh goes on at once at the new address.
// A DNS server that does not answer then keeps the server in use, and sees
// one lookup at a time. An address as the setting is never looked up.
TEST_F(StunServerDiscovery, TheRefreshFollowsAConfiguredNameThatMoved) {
    const std::string name = "stun.example.test";
    set(setting_id::stun_server, "stun.example.test:3479");
    start();
    int last = 9;
    const auto zone = [&](const std::string& q, int type) -> std::vector<owned_record> {
        if (q == name && type == wire_a) return {{q, wire_a, 60, a_data(192, 0, 2, last)}};
        return {};
    };
    const auto asked = [&] {
        take();
        int n = 0;
        for (const question& q : questions) n += q.name == name;
        return n;
    };
    // The refresh's requests, without the lifetime probes.
    const auto refreshes = [&] {
        std::vector<request_seen> out;
        for (const request_seen& r : sip_requests())
            if (r.response_address.empty()) out.push_back(r);
        return out;
    };
    ASSERT_EQ(serve(zone, 10), 1);
    advance(1000);
    const std::string first = id_of(0);
    const std::string second = id_of(4);
    const std::string old_server = "192.0.2.9:3479";
    deliver("SIP", response(first, {{1, address("203.0.113.5", 40000)}, {5, address("192.0.2.2", 3479)}}), old_server);
    deliver("SIP", response(second, {{1, address("203.0.113.5", 40000)}}), old_server);
    ASSERT_EQ(agent().nat_mode, 5);
    questions.clear();

    // Answered refreshes within the TTL: the cache answers the checks.
    for (int i = 0; i < 2; i++) {
        clear();
        advance(15000);
        const std::vector<request_seen> r = refreshes();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].remote, old_server);
        deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}), old_server);
    }
    EXPECT_EQ(asked(), 0);

    // The name moves and its old server falls silent.
    last = 10;
    const std::string new_server = "192.0.2.10:3479";
    clear();
    std::vector<request_seen> to_new;
    int seconds = 0;
    for (; seconds < 120 && to_new.empty(); seconds++) {
        advance(1000);
        serve(zone, 10);
        for (const request_seen& r : refreshes())
            if (r.remote == new_server) to_new.push_back(r);
    }
    ASSERT_FALSE(to_new.empty()) << "the refresh never reached the name's new address";
    EXPECT_EQ(to_std(agent().stun_server), new_server);
    EXPECT_EQ(log_lines_with("configured server moved from 192.0.2.9:3479 to 192.0.2.10:3479"), 1);
    EXPECT_EQ(agent().nat_mode, 5);
    // The new server answers: the refresh goes on there at the lifetime.
    deliver("SIP", response(to_new.back().id, {{1, address("203.0.113.5", 40000)}}), new_server);
    clear();
    advance(15000);
    std::vector<request_seen> r = refreshes();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].remote, new_server);
    deliver("SIP", response(r[0].id, {{1, address("203.0.113.5", 40000)}}), new_server);

    // The DNS server goes silent: ten minutes of refreshes keep the server,
    // and each lookup is one query at a time (ten transmissions over the
    // resolver's 45.5 s), not one per refresh.
    questions.clear();
    std::vector<int> ids;
    for (int t = 0; t < 600; t++) {
        advance(1000);
        take();
        for (const question& q : questions)
            if (q.name == name && std::find(ids.begin(), ids.end(), q.id) == ids.end()) ids.push_back(q.id);
        questions.clear();
        for (const request_seen& q : sip_requests()) {
            EXPECT_EQ(q.remote, new_server);
            deliver("SIP", response(q.id, {{1, address("203.0.113.5", 40000)}}), new_server);
        }
        sip_sent.clear();
    }
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 600u / 45 + 1);
    EXPECT_EQ(to_std(agent().stun_server), new_server);

    // A configured address: no refresh asks anything.
    set(setting_id::nat_detection, "off");
    set(setting_id::stun_server, "192.0.2.20:3479");
    set(setting_id::nat_detection, "stunclient");
    clear();
    advance(1000);
    const std::string plain = id_of(0);
    deliver("SIP", response(plain, {{1, address("203.0.113.5", 40000)}}), "192.0.2.20:3479");
    advance(6000);  // classified without the change-IP answer
    ASSERT_EQ(agent().nat_mode, 5);
    questions.clear();
    for (int t = 0; t < 200; t++) advance(1000);
    for (const question& q : questions) EXPECT_EQ(q.name, "pool.ntp.org") << "only the time server is asked for";
}

// A server whose every answer aliases the name asked to a new one is asked
// no longer than a chain is followed; the name then does not resolve.
TEST_F(StunServerDiscovery, AChainOfAliasesWithoutEndIsGivenUp) {
    set(setting_id::stun_server, "stun.example.test");
    start();
    int queries = 0;
    for (std::string q = next_question(); q.find("stun.example.test/1") != std::string::npos && queries < 100;
         q = next_question()) {
        queries++;
        answer({{5, dns_test::name_data("x" + q.substr(0, q.find('/')))}});
    }
    EXPECT_LE(queries, dns_resolver::max_cname_hops + 1);
    EXPECT_EQ(log_lines_with("do not end, it does not resolve"), 1);
    EXPECT_TRUE(agent().stun_server.is_empty());
}

// Answers of TTL 0 serve the search that waited for them: the SRV record
// taken leads on to its target's address however short the TTLs are, with
// one question per name. A server that aliases every name to a new one is
// asked a bounded number of times, and an identity without a host asks
// nothing.
TEST_F(StunServerDiscovery, AnswersOfTtlZeroLeadToTheServerWithOneQuestionPerName) {
    using zone = std::function<std::vector<owned_record>(const std::string&, int)>;
    // The SRV set of `owner` names stunN.example.test; its address, and what
    // else the zone holds, come from the row.
    const auto srv = [](const std::string& owner, uint32_t ttl, int n) {
        return owned_record{owner, wire_srv, ttl, srv_data(0, 0, 3480, "stun" + std::to_string(n) + ".example.test")};
    };
    const auto address = [](const std::string& owner, uint32_t ttl) {
        return owned_record{owner, wire_a, ttl, a_data(192, 0, 2, 12)};
    };
    struct row {
        const char* what;
        const char* user_host;
        zone server;
        const char* found;
        int most_questions;
    } rows[] = {
        {"an alias of TTL 0 before the SRV set", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv)
                 return {{q, 5, 0, dns_test::name_data("_stun._udp.real.example.test")},
                         srv("_stun._udp.real.example.test", 300, 1)};
             return {address(q, 300)};
         },
         "192.0.2.12:3480", 2},
        {"an SRV set of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 2)};
             return {address(q, 300)};
         },
         "192.0.2.12:3480", 2},
        {"an SRV set and an address of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 3)};
             return {address(q, 0)};
         },
         "192.0.2.12:3480", 2},
        {"a target that is an alias of TTL 0", "example.test",
         [&](const std::string& q, int type) -> std::vector<owned_record> {
             if (type == wire_srv) return {srv(q, 0, 4)};
             if (q == "stun4.example.test") return {{q, 5, 0, dns_test::name_data("other.example.net")}};
             return {address(q, 0)};
         },
         "192.0.2.12:3480", 3},
        {"every name an alias of a new one", "example.test",
         [](const std::string& q, int) -> std::vector<owned_record> {
             return {{q, 5, 0, dns_test::name_data("x" + q)}};
         },
         "", dns_resolver::max_cname_hops + 1},
        {"no host", "", [](const std::string&, int) { return std::vector<owned_record>{}; }, "", 0},
    };
    for (const row& r : rows) {
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, r.user_host);
        log_buffer_clear();
        start();
        const int questions = serve(r.server, 200);
        EXPECT_LE(questions, r.most_questions) << r.what;
        const std::string found = std::string("Found STUN server ") + r.found;
        EXPECT_EQ(log_lines_with(found), *r.found ? 2 : 0) << r.what;  // discovery and agent
    }
}

// Without random bytes the SRV question is not asked: the search ends once.
TEST_F(StunServerDiscovery, ALookupWithoutAQueryIdEndsTheSearchOnce) {
    set_indexed(setting_id::user_host, 1, "example.test");
    ASSERT_TRUE(test_support::without_random([this] { start(); }));
    advance(0);
    EXPECT_EQ(log_lines_with("Could not resolve STUN server for example.test"), 1);
    EXPECT_TRUE(questions.empty());
}

TEST_F(StunServerDiscovery, AnUnknownDomainLeavesTheGivenAddress) {
    set_indexed(setting_id::user_host, 1, "example.test");
    start();
    EXPECT_EQ(next_question(), "_stun._udp.example.test/33");
    answer_none();
    EXPECT_EQ(log_lines_with("Could not resolve STUN server for example.test"), 1);
    EXPECT_TRUE(first_remote().empty());
    EXPECT_EQ(log_lines_with("STUN: No STUN server available. Trying given address now."), 1);
    // An identity host given as an address is the server itself.
    set(setting_id::nat_detection, "off");
    set_indexed(setting_id::user_host, 1, "192.0.2.7:5070");
    start();
    EXPECT_EQ(first_remote(), "192.0.2.7:3478");
}

// Without a configured server, a failed SRV lookup of the identity's domain,
// or one of its target's address, is a failure of the moment: the search
// begins again later, and finds the server once DNS answers.
TEST_F(StunServerDiscovery, ASearchOfTheDomainThatFailedBeginsAgain) {
    for (const bool target_fails : {false, true}) {
        const std::string domain = target_fails ? "two.example.test" : "one.example.test";
        const std::string srv_name = "_stun._udp." + domain + "/33";
        const std::string target = "stun." + domain;
        const std::string failing = target_fails ? target + "/1" : srv_name;
        const std::string gave_up = "Could not resolve STUN server for " + domain;
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, domain.c_str());
        clear();
        start();
        if (target_fails) {
            ASSERT_EQ(next_question(), srv_name);
            answer({{wire_srv, srv_data(0, 0, 3480, target)}});
        }
        EXPECT_GE(fail(failing), 1) << failing;
        EXPECT_EQ(log_lines_with(gave_up), 1) << failing;
        EXPECT_TRUE(agent().stun_server.is_empty()) << failing;
        // Asked again after a while, failing again; never in a loop.
        EXPECT_GE(fail_for(failing, 130), 1) << failing;
        EXPECT_EQ(log_lines_with(gave_up), 2) << failing;
        EXPECT_EQ(fail_for(failing, 130), 0) << failing;
        // DNS answers now: the next search finds the server.
        bool asked = false;
        for (int i = 0; i < 100 && !asked; i++) {
            advance(10000);
            for (std::string q = next_question(); !q.empty() && !asked; q = next_question()) {
                asked = q == srv_name || q == target + "/1";
                if (!asked) answer_none();
            }
        }
        ASSERT_TRUE(asked) << failing;
        serve(
            [&](const std::string& q, int type) -> std::vector<owned_record> {
                if (type == wire_srv) return {{q, wire_srv, 300, srv_data(0, 0, 3480, target)}};
                return {{q, wire_a, 300, a_data(192, 0, 2, 12)}};
            },
            10);
        EXPECT_EQ(to_std(agent().stun_server), "192.0.2.12:3480") << failing;
        EXPECT_EQ(next_remote(), "192.0.2.12:3480") << failing;
        agent().stun_server = str();
    }
}

// A target of the SRV set without an address gives way to the next one in
// the order a route tries them; no more are asked about than the set holds.
TEST_F(StunServerDiscovery, ATargetWithoutAnAddressGivesWayToTheNext) {
    struct row {
        const char* domain;
        int dead;   // targets at priority 10 without an address
        bool live;  // a target at priority 20 with one
        const char* found;
        int questions;
    } rows[] = {
        {"one-dead.test", 1, true, "192.0.2.12:3480", 3},
        {"twelve-dead.test", 12, true, "192.0.2.12:3480", 1 + dns_resolver::max_answer_records},
        {"all-dead.test", 12, false, "", 1 + dns_resolver::max_answer_records},
    };
    for (const row& r : rows) {
        const std::string domain = r.domain;
        set(setting_id::nat_detection, "off");
        set_indexed(setting_id::user_host, 1, r.domain);
        clear();
        start();
        const int questions = serve(
            [&](const std::string& q, int type) -> std::vector<owned_record> {
                if (type == wire_srv) {
                    std::vector<owned_record> set;
                    for (int i = 0; i < r.dead; i++)
                        set.push_back({q, wire_srv, 300, srv_data(10, 0, 3480, "dead" + std::to_string(i) + "." + domain)});
                    if (r.live) set.push_back({q, wire_srv, 300, srv_data(20, 0, 3480, "live." + domain)});
                    return set;
                }
                if (q == "live." + domain) return {{q, wire_a, 300, a_data(192, 0, 2, 12)}};
                return {};
            },
            100);
        EXPECT_EQ(questions, r.questions) << r.domain;
        EXPECT_EQ(to_std(agent().stun_server), r.found) << r.domain;
        EXPECT_EQ(log_lines_with("Could not resolve STUN server for " + domain), *r.found ? 0 : 1) << r.domain;
        agent().stun_server = str();
    }
}

// A changed stun_server setting is looked for at once, whatever server was
// found before and whatever retry was due; a server a registrar names does
// not stand in for a configured one; without STUN nothing is asked again.
TEST_F(StunServerDiscovery, AChangedSettingIsLookedForAtOnce) {
    const std::string name = "stun.example.test/1";
    set(setting_id::stun_server, "stun.example.test");
    start();
    EXPECT_GE(fail_for(name, 60 + 120 + 240), 3);  // a retry is due in 480 s
    EXPECT_TRUE(agent().stun_server.is_empty());
    // The registrar names a server while the configured name is retried.
    sip_agent::on_event(&agent(), str("STUN_SERVER2"), str("0"), str("192.0.2.99:3478"), str(), str(), str(), str(),
                        str(), str());
    EXPECT_TRUE(agent().stun_server.is_empty());
    EXPECT_TRUE(next_remote().empty());

    set(setting_id::stun_server, "192.0.2.1");
    EXPECT_EQ(next_remote(), "192.0.2.1:3478");
    set(setting_id::stun_server, "192.0.2.2:3479");
    EXPECT_EQ(next_remote(), "192.0.2.2:3479");

    // A name again: asked at once, failing, then STUN turned off.
    set(setting_id::stun_server, "stun.example.test");
    EXPECT_GE(fail(name), 1);
    EXPECT_TRUE(agent().stun_server.is_empty());
    set(setting_id::nat_detection, "off");
    EXPECT_EQ(fail_for(name, 3600), 0);

    // Without a configured server, the registrar's is taken.
    set(setting_id::stun_server, "");
    sip_agent::on_event(&agent(), str("STUN_SERVER2"), str("0"), str("192.0.2.99:3478"), str(), str(), str(), str(),
                        str(), str());
    EXPECT_EQ(to_std(agent().stun_server), "192.0.2.99:3478");
}

}  // namespace
