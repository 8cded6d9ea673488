// A change of the DNS servers in the settings: nothing the old servers
// said is kept (failures and answers alike), the queries waiting at the old
// servers start again at the new ones, and so do the walks under way, each
// callback still running once.
#include <string>
#include <vector>

#include "dns_resolver_fixture.h"

using namespace dns_resolver_test;
using test_support::log_lines_with;

namespace {

class DnsServersChange : public DnsResolver {
protected:
    void SetUp() override {
        DnsResolver::SetUp();
        if (HasFatalFailure()) return;
        // As after the daemon's settings load: changes reach the observers.
        // No time server: its lookup would mix with the test's.
        set(setting_id::ntp_server, "");
        the_phone->settings.enable_notify(true);
        sent_dns();
    }

    // A setting as the daemon or the web page hands it over.
    void change(int id, const char* value) {
        current_phone = phones.begin();
        the_phone->settings.set_from_lpcp(the_phone->settings.name_of(id), str("RW"), str(value));
    }

    // Caches a failure of `failed` (name error) and an answer of a day for
    // `known`, both from the server 10.0.0.1.
    void learn_from_the_first_server(const char* failed, const char* known) {
        request(failed, 0);
        const int gone = one_query_id();
        answer(reply_to(gone, failed, 1, 0, 0x8183).bytes);
        request(known, 0);
        const int id = one_query_id();
        answer(reply_to(id, known, 1, 1).pointer(12).record(1, 1, 86400, a_data(10, 9, 9, 9)).bytes);
        calls.clear();
    }
};

}  // namespace

// Whichever server changes, and however the change comes, the cache is
// emptied: the name that failed at the old server is asked again at once,
// and so is the one it answered for a day. The same value again changes
// nothing.
TEST_F(DnsServersChange, AChangeOfServerEmptiesTheCache) {
    struct row {
        const char* what;
        int setting;
        const char* value;
        bool emptied;
        // Where the next question goes.
        const char* asked_at;
    } rows[] = {
        {"a new first server", setting_id::dns_server1, "10.0.0.2", true, "10.0.0.2:53"},
        {"a second server", setting_id::dns_server2, "10.0.0.3", true, "10.0.0.1:53"},
        {"the first server again, unchanged", setting_id::dns_server1, "10.0.0.1", false, ""},
    };
    for (const row& r : rows) {
        set(setting_id::dns_server1, "10.0.0.1");
        set(setting_id::dns_server2, "");
        advance(86400000);
        sent_dns();
        learn_from_the_first_server("gone.test", "known.test");
        ASSERT_EQ(dns().cache_entries(), 2) << r.what;
        change(r.setting, r.value);
        EXPECT_EQ(dns().cache_entries(), r.emptied ? 0 : 2) << r.what;
        EXPECT_EQ(cached("gone.test", 0), !r.emptied) << r.what;
        EXPECT_EQ(cached("known.test", 0), !r.emptied) << r.what;
        if (!r.emptied) continue;
        EXPECT_EQ(log_lines_with("DNS: the servers changed, 2 cached entries dropped"), 1) << r.what;
        log_buffer_clear();
        looking_caller caller{&dns(), "gone.test", 0};
        caller.look();
        EXPECT_FALSE(caller.done) << r.what;
        const std::vector<datagram> d = sent_dns();
        ASSERT_EQ(d.size(), 1u) << r.what;
        EXPECT_EQ(d[0].remote, r.asked_at) << r.what;
        answer(reply_to(id_of(d[0]), "gone.test", 1, 1).pointer(12).record(1, 1, 60, a_data(10, 0, 0, 5)).bytes);
        advance(0);
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, "10.0.0.5\r\n") << r.what;
        EXPECT_EQ(caller.callbacks, 1) << r.what;
    }
}

// A query waiting at the old server leaves again at once for the new one,
// as a new query: another id, another tunnel (the old one closes), its
// retries from the first. What the old server sends for it, with the old id
// or the new, is dropped; the new server's answer runs each callback once.
TEST_F(DnsServersChange, AQueryWaitingAtTheOldServerStartsAgainAtTheNewOne) {
    request("slow.test", 0, "one");
    request("slow.test", 0, "joined");
    const std::vector<datagram> old = sent_dns();
    ASSERT_EQ(old.size(), 1u);
    advance(500);  // a retry: the query has tried once
    ASSERT_EQ(sent_dns().size(), 1u);

    change(setting_id::dns_server1, "10.0.0.2");
    const std::vector<tunnel_message> m = dns_tunnel_messages(sent());
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].operation + " " + m[0].tunnel, "CLOSE " + old[0].tunnel);
    EXPECT_EQ(m[1].operation + " " + m[1].parameter, "SETUP 0");
    EXPECT_EQ(m[2].operation + " " + m[2].parameter, "PDU 10.0.0.2:53");
    EXPECT_EQ(m[2].tunnel, m[1].tunnel);
    const datagram renewed{m[2].parameter, m[2].body, m[2].tunnel};
    EXPECT_NE(id_of(renewed), id_of(old[0]));
    EXPECT_EQ(renewed.body, to_std(dns_resolver::make_query(str("slow.test"), id_of(renewed), 0)));
    EXPECT_EQ(dns().open_tunnels(), 1);

    // The old server answers, on either tunnel, with either id.
    const std::string lie = reply_to(0, "slow.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 6, 6, 6)).bytes;
    for (const datagram* d : {&old[0], &renewed}) {
        for (const datagram* i : {&old[0], &renewed}) {
            feed(tunnel_datagram(d->tunnel, "10.0.0.1:53", with_id(lie, id_of(*i)), cseq++));
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(dns().waiting_requests(), 2);
        }
    }
    // The retries begin again: the next one 500 ms later, to the new server.
    advance(499);
    EXPECT_TRUE(sent_dns().empty());
    advance(1);
    const std::vector<datagram> retry = sent_dns();
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].remote, "10.0.0.2:53");
    EXPECT_EQ(retry[0].body, renewed.body);

    answer(with_id(reply_to(0, "slow.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 2, 2, 2)).bytes,
                   id_of(renewed)));
    EXPECT_EQ(calls, (call_list{"joined", "one"}));
    EXPECT_EQ(lookup("slow.test", 0), "10.2.2.2\r\n");
    advance(60000);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(sent_dns().empty());
    EXPECT_EQ(dns().open_tunnels(), 0);
}

// A walk under way when the servers change starts again from its first
// name at the new server: the alias the old server gave does not lead it.
// An unanswered query at the new server fails as any does, once.
TEST_F(DnsServersChange, AWalkUnderWayStartsAgainFromItsFirstName) {
    looking_caller caller{&dns(), "first.test", 0};
    caller.look();
    const int id = one_query_id();
    answer(reply_to(id, "first.test", 1, 1).pointer(12).record(5, 1, 600, name_data("evil.test")).bytes);
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);  // the walk asks for the alias's end
    EXPECT_NE(d[0].body.find("evil"), std::string::npos);

    change(setting_id::dns_server1, "10.0.0.2");
    const int questions = serve([](const std::string& q, int) {
        if (q == "first.test") return records{{q, 1, 600, a_data(10, 2, 2, 2)}};
        return records{{q, 1, 600, a_data(10, 6, 6, 6)}};
    });
    EXPECT_EQ(questions, 2);
    EXPECT_TRUE(caller.done);
    EXPECT_EQ(caller.answer, "10.2.2.2\r\n");
    EXPECT_EQ(caller.callbacks, 1);
    EXPECT_EQ(dns().walks_under_way(), 0);

    // A walk whose new question is never answered ends once, when it fails.
    looking_caller silent{&dns(), "silent.test", 0};
    silent.look();
    ASSERT_EQ(sent_dns().size(), 1u);
    change(setting_id::dns_server1, "10.0.0.3");
    advance(46000);
    EXPECT_TRUE(silent.done);
    EXPECT_EQ(silent.answer, "");
    EXPECT_EQ(silent.callbacks, 1);
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_EQ(dns().walks_under_way(), 0);
}

// Servers that change more often than a query gives up do not keep it
// waiting: sent again at each change, it still ends 45.5 s after it was
// first sent, and its caller hears back once, of a failure of the servers.
TEST_F(DnsServersChange, ChangesOfTheServersKeepAQuerysGiveUpTime) {
    looking_caller caller{&dns(), "slow.test", 0};
    caller.look();
    ASSERT_EQ(sent_dns().size(), 1u);
    for (const char* server : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        advance(15000);
        change(setting_id::dns_server1, server);
        EXPECT_FALSE(sent_dns().empty()) << server;
    }
    advance(dns_resolver::give_up_ms - 45000 - 1);
    EXPECT_FALSE(caller.done);
    advance(1);
    EXPECT_TRUE(caller.done);
    EXPECT_EQ(caller.answer, "");
    EXPECT_TRUE(caller.server_failed);
    EXPECT_EQ(caller.callbacks, 1);
    EXPECT_EQ(dns().waiting_requests(), 0);
    EXPECT_EQ(dns().walks_under_way(), 0);
    EXPECT_EQ(dns().open_tunnels(), 0);
}

// A walk that a change sends back to its first name counts its questions
// from there: a chain of twelve aliases, interrupted after eight questions,
// is walked again in full and resolves, instead of passing the bound of
// questions with what the old server was asked.
TEST_F(DnsServersChange, AWalkStartedAgainCountsItsQuestionsAfresh) {
    const auto chain = [](const std::string& q, int) {
        // c0.test -> c1.test -> ... -> c12.test, which has the address.
        const int n = std::stoi(q.substr(1, q.find('.') - 1));
        if (n < 12) return records{{q, 5, 600, name_data("c" + std::to_string(n + 1) + ".test")}};
        return records{{q, 1, 600, a_data(10, 12, 12, 12)}};
    };
    looking_caller caller{&dns(), "c0.test", 0};
    caller.look();
    EXPECT_EQ(serve(chain, 8), 8);
    EXPECT_FALSE(caller.done);
    change(setting_id::dns_server1, "10.0.0.2");
    serve(chain);
    EXPECT_TRUE(caller.done);
    EXPECT_EQ(caller.answer, "10.12.12.12\r\n");
    EXPECT_EQ(caller.callbacks, 1);
    EXPECT_EQ(log_lines_with("it does not resolve"), 0);
    EXPECT_FALSE(cached("c0.test", 0));
}

// A query that went to a server still set waits on for it when the other
// server changes: no question again. The cache is emptied all the same.
TEST_F(DnsServersChange, AQueryAtAServerStillSetWaitsOn) {
    learn_from_the_first_server("gone.test", "known.test");
    request("slow.test", 0);
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    change(setting_id::dns_server2, "10.0.0.3");
    EXPECT_EQ(dns().cache_entries(), 0);
    EXPECT_TRUE(sent_dns().empty());
    answer(with_id(reply_to(0, "slow.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 2, 2, 2)).bytes, id_of(d[0])));
    EXPECT_EQ(calls, call_list{"first"});
    EXPECT_EQ(lookup("slow.test", 0), "10.2.2.2\r\n");
}

// While the daemon loads the settings, their changes reach no observer and
// the queries go at once to the server loaded. When the load ends, the
// servers the queries went to are those of the settings: nothing is asked
// again, and what they answered stays.
TEST_F(DnsResolver, TheEndOfTheSettingsLoadAsksNothingAgain) {
    current_phone = phones.begin();
    the_phone->settings.set(setting_id::ntp_server, str(), true);
    the_phone->settings.set_from_lpcp(str("dns_server1"), str("RW"), str("10.0.0.5"));
    request("early.test", 0, "early");
    const int early = one_query_id();
    answer(reply_to(early, "early.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 5, 5, 5)).bytes);
    request("waiting.test", 0, "waiting");
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].remote, "10.0.0.5:53");

    the_phone->settings.enable_notify(true);
    EXPECT_TRUE(sent_dns().empty());
    EXPECT_EQ(lookup("early.test", 0), "10.5.5.5\r\n");
    answer(with_id(reply_to(0, "waiting.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 5, 5, 6)).bytes,
                   id_of(d[0])));
    EXPECT_EQ(calls, (call_list{"early", "waiting"}));
}

// A query that has gone nowhere yet (no server was set) is not sent at the
// change: its next retry goes to the new server, on the schedule it had.
TEST_F(DnsServersChange, AQueryThatWentNowhereGoesWithItsNextRetry) {
    change(setting_id::dns_server1, "");
    request("early.test", 0);
    EXPECT_TRUE(sent_dns().empty());
    change(setting_id::dns_server1, "10.0.0.2");
    EXPECT_TRUE(sent_dns().empty());
    advance(500);
    const std::vector<datagram> d = sent_dns();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].remote, "10.0.0.2:53");
    answer(reply_to(id_of(d[0]), "early.test", 1, 1).pointer(12).record(1, 1, 600, a_data(10, 2, 2, 3)).bytes);
    EXPECT_EQ(calls, call_list{"first"});
}

// A provisioning file sets the servers with the observers held off and,
// before they are let go, a fetch looks a new host up: the question goes to
// the new server, and what the old one said is dropped all the same.
TEST_F(DnsServersChange, AQuerySentWhileTheObserversAreHeldOffTakesTheChangeFirst) {
    learn_from_the_first_server("gone.test", "known.test");
    ASSERT_EQ(dns().cache_entries(), 2);
    current_phone = phones.begin();
    the_phone->settings.enable_notify(false);
    the_phone->settings.set_from_lpcp(str("dns_server1"), str("RW"), str("10.0.0.2"));
    request("next-file-host.test", 0, "fetch");
    const std::vector<datagram> asked = sent_dns();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].remote, "10.0.0.2:53");
    EXPECT_EQ(dns().cache_entries(), 0) << "what the old server said is kept";
    the_phone->settings.enable_notify(true);
    EXPECT_TRUE(sent_dns().empty()) << "the question is asked once";
    EXPECT_FALSE(cached("gone.test", 0));
    EXPECT_FALSE(cached("known.test", 0));
}
