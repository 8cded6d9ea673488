// The syslog client of a phone: log lines that go out as datagrams on the
// SYSLOG tunnel, their form and length, and the guard that keeps the log from
// re-entering the client.
#include <algorithm>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/dns_test_support.h"
#include "app/log_hooks.h"
#include "foundation/clock.h"
#include "support/random_refusal.h"
#include "support/timers.h"

namespace {

using test_support::log_lines_with;

// 5 March (of any year) at 14:07:09.
struct tm march_5() {
    struct tm when {};
    when.tm_year = 126;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 14;
    when.tm_min = 7;
    when.tm_sec = 9;
    return when;
}

struct datagram {
    std::string remote;
    std::string text;
};

// The SYSLOG datagrams in a stretch of output, in order.
std::vector<datagram> syslog_datagrams(const std::string& out) {
    std::vector<datagram> found;
    const std::string marker = "TUNNEL UDP PDU LPCP/1.1\r\nName: SYSLOG\r\nRemote: ";
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        const size_t remote = at + marker.size();
        const size_t length_at = out.find("Content-Length: ", remote) + 16;
        const size_t body = out.find("\r\n\r\n", remote) + 4;
        found.push_back({out.substr(remote, out.find("\r\n", remote) - remote),
                         out.substr(body, std::stoul(out.substr(length_at, out.find("\r\n", length_at) - length_at)))});
    }
    return found;
}

// The DNS questions in a stretch of output.
int dns_questions(const std::string& out) {
    const std::string marker = "TUNNEL UDP PDU LPCP/1.1\r\nName: DNSR ";
    int n = 0;
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) n++;
    return n;
}

class SyslogClient : public test_support::logging_phone_fixture {
protected:

    void load(const std::string& server, const std::string& phone_name = "") {
        start();
        feed(parm("ip_adr", "192.0.2.7", 1) + parm("mac", "0011aabbccdd", 2) + parm("phone_name", phone_name, 3) +
             parm("dns_server1", "10.0.0.53", 4) + parm("syslog_server", server, 5) + parm("log_level", "9", 6) +
             end_of_settings(7));
        sent();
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

    void answer_a(const char* name, std::initializer_list<std::string> addresses) {
        dns_test::message m = dns_test::reply_to(waiting_query(name), name, 1, static_cast<int>(addresses.size()));
        for (const std::string& a : addresses) m.pointer(12).record(1, 1, 3600, a);
        dns_reply(m);
    }

    // Answers the waiting query for `name` with the addresses 192.0.2.<first>
    // onwards, of TTL `ttl`.
    void answer_addresses(const std::string& name, int first, int n, int ttl = 3600) {
        int id = -1;
        for (const dns_query& q : the_phone->dns.waiting())
            if (q.name == name.c_str() && !q.packet.is_empty()) id = q.id;
        ASSERT_GE(id, 0) << name;
        dns_test::message m = dns_test::reply_to(id, name, 1, n);
        for (int i = 0; i < n; i++) m.pointer(12).record(1, 1, ttl, dns_test::a_data(192, 0, 2, first + i));
        dns_reply(m);
    }

    void answer_name_error(const char* name) { dns_reply(dns_test::reply_to(waiting_query(name), name, 1, 0, 0x8183)); }

    void advance(int ms) { test_support::advance_timers(ms); }

    static std::string ending(const datagram& d, size_t n) { return d.text.substr(d.text.size() - n); }

    syslog_client& syslog() { return the_phone->syslog; }
};

TEST_F(SyslogClient, ALogLineGoesOutWithStampHostAndHardwareAddress) {
    const struct {
        const char* phone_name;
        const char* host;
    } rows[] = {{"", "192.0.2.7"}, {"desk-12", "desk-12"}};
    for (const auto& r : rows) {
        TearDown();
        SetUp();
        load("10.0.0.9", r.phone_name);
        debug_log_at_tm(march_5(), 2, "Test\n");
        const std::vector<datagram> out = syslog_datagrams(sent());
        ASSERT_EQ(out.size(), 1u) << r.host;
        EXPECT_EQ(out[0].remote, "10.0.0.9:514");
        EXPECT_EQ(out[0].text, std::string("<134>Mar  5 14:07:09 ") + r.host + " 0011aabbccdd Test\n");
    }
    // The stamp pads the day with a blank and keeps two-digit days whole.
    struct tm when = march_5();
    when.tm_mon = 11;
    when.tm_mday = 24;
    when.tm_hour = 0;
    const str message = syslog().build_message(str("x"), when);
    EXPECT_EQ(std::string(message.data(), static_cast<size_t>(message.length())),
              "<134>Dec 24 00:07:09 desk-12 0011aabbccdd x");
}

TEST_F(SyslogClient, TheLogHandsOverEveryLineThatPassesItsLevel) {
    load("10.0.0.9");
    set_log_level(3);
    debug_log(3, "kept\n");
    debug_log(4, "filtered\n");
    const std::vector<datagram> out = syslog_datagrams(sent());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text.substr(out[0].text.size() - 5), "kept\n");
    EXPECT_EQ(out[0].text.substr(0, 5), "<134>");
}

TEST_F(SyslogClient, AMessageIsCutToTenTwentyFourBytes) {
    load("10.0.0.9");
    const int head = syslog().build_message(str(), march_5()).length();  // "<134>" to the blank after the MAC
    for (const int total : {1023, 1024, 1025, 5000}) {
        const std::string line(static_cast<size_t>(total - head), 'a');
        syslog().send(str(line.data(), static_cast<int>(line.size())), march_5());
        const std::vector<datagram> out = syslog_datagrams(sent());
        ASSERT_EQ(out.size(), 1u) << total;
        EXPECT_EQ(out[0].text.size(), static_cast<size_t>(total < 1024 ? total : 1024)) << total;
        EXPECT_EQ(out[0].text.substr(0, 5), "<134>");
    }
}

TEST_F(SyslogClient, NothingIsSentWithoutServerAndEmptyLinesAreNotSent) {
    load("");
    debug_log(2, "no server\n");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    the_phone->settings.set(setting_id::syslog_server, str("10.0.0.10"), false);
    syslog().send(str(), march_5());
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    debug_log(2, "now\n");
    const std::vector<datagram> out = syslog_datagrams(sent());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].remote, "10.0.0.10:514");
}

TEST_F(SyslogClient, LinesLoggedWhileSendingAreNotForwarded) {
    load("10.0.0.9");
    // With the daemon gone, every send logs a failure; that line must not
    // come back into the client (which would send, fail and log again).
    the_phone->connection.close();
    debug_log(2, "lost\n");
    EXPECT_EQ(log_lines_with("Could not set via TCP"), 1);
    EXPECT_EQ(syslog().busy, 0);
    debug_log(2, "lost too\n");
    EXPECT_EQ(log_lines_with("Could not set via TCP"), 2);
}

// Lines logged while the client is at its own work (here as if it were)
// are queued and start nothing; the next line logged outside it starts the
// batch, which takes them along, oldest first.
TEST_F(SyslogClient, LinesLoggedInsideTheClientsWorkWaitForItsNextBatch) {
    load("10.0.0.9");
    syslog().busy = 1;
    debug_log(2, "queued\n");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    EXPECT_EQ(syslog().queue.size(), 1);
    EXPECT_FALSE(syslog().flush_timer.armed());
    syslog().busy = 0;
    debug_log(2, "sent\n");
    EXPECT_TRUE(syslog_datagrams(sent()).empty()) << "the queue goes first";
    advance(0);
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ending(got[0], 7), "queued\n");
    EXPECT_EQ(ending(got[1], 5), "sent\n");
}

// A server given by name is looked up from the client's timer, never inside
// the log call; the lines logged while the lookup waits (the resolver's own
// among them) wait with the first, and all go out to the address found.
TEST_F(SyslogClient, AServerNameIsLookedUpFromATimerAndTheLinesWaitForTheAnswer) {
    load("logs.test");
    debug_log(2, "first\n");
    std::string out = sent();
    EXPECT_TRUE(syslog_datagrams(out).empty());
    EXPECT_EQ(out.find("Name: DNSR "), std::string::npos) << "a lookup inside the log call";
    EXPECT_TRUE(syslog().flush_timer.armed());
    advance(0);
    out = sent();
    EXPECT_NE(out.find("\r\nRemote: 10.0.0.53:53"), std::string::npos);
    EXPECT_TRUE(syslog().waiting);
    debug_log(2, "while resolving\n");
    EXPECT_FALSE(syslog().flush_timer.armed());
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(ending(got[0], 6), "first\n");
    int resolver_lines = 0;
    bool while_resolving = false;
    for (const datagram& d : got) {
        EXPECT_EQ(d.remote, "192.0.2.50:514");
        resolver_lines += d.text.find("DNS Cache: Add a logs.test = 192.0.2.50") != std::string::npos;
        while_resolving = while_resolving || ending(d, 16) == "while resolving\n";
    }
    EXPECT_EQ(resolver_lines, 1);
    EXPECT_TRUE(while_resolving);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_FALSE(syslog().waiting);
    EXPECT_TRUE(syslog().queue.empty());
    // The cached address serves the next line without a query.
    debug_log(2, "second\n");
    advance(0);
    out = sent();
    got = syslog_datagrams(out);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(ending(got[0], 7), "second\n");
    for (const datagram& d : got) EXPECT_EQ(d.remote, "192.0.2.50:514");
    EXPECT_EQ(out.find("Name: DNSR "), std::string::npos);
    EXPECT_TRUE(syslog().queue.empty());
}

TEST_F(SyslogClient, OfSeveralCachedAddressesTheFirstIsTaken) {
    load("logs.test");
    debug_log(2, "first\n");
    advance(0);
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 1), dns_test::a_data(192, 0, 2, 2)});
    str cached;
    ASSERT_TRUE(the_phone->dns.cache_lookup(str("logs.test"), 0, cached));
    const std::string first = std::string(cached.data(), static_cast<size_t>(cached.length())).substr(0, 9);
    for (const datagram& d : syslog_datagrams(sent())) EXPECT_EQ(d.remote, first + ":514");
    debug_log(2, "second\n");
    advance(0);
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_GE(got.size(), 1u);
    for (const datagram& d : got) EXPECT_EQ(d.remote, first + ":514");
}

// A server that does not resolve keeps the lines (bounded) for the next
// lookup, which a later line starts; while the negative entry lasts that
// lookup asks nothing.
TEST_F(SyslogClient, AServerThatDoesNotResolveKeepsTheWaitingLinesForTheNextLookup) {
    load("logs.test");
    set_log_level(2);
    debug_log(2, "kept\n");
    advance(0);
    answer_name_error("logs.test");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    EXPECT_EQ(log_lines_with("SYSLOG: Could not find host logs.test"), 1);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_FALSE(syslog().waiting);
    // While the negative entry lasts, the lookup fails at once.
    debug_log(2, "kept too\n");
    advance(0);
    EXPECT_EQ(log_lines_with("SYSLOG: DNS resolution for logs.test failed"), 1);
    EXPECT_EQ(syslog().busy, 0);
    for (const dns_query& q : the_phone->dns.waiting()) EXPECT_NE(q.name, "logs.test");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    // Once it has expired, the next line looks the name up again; when the
    // name resolves, every waiting line goes out, oldest first.
    advance(61000);
    debug_log(2, "next\n");
    advance(0);
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    std::vector<std::string> texts;
    for (const datagram& d : syslog_datagrams(sent())) {
        EXPECT_EQ(d.remote, "192.0.2.50:514");
        const std::string text = d.text.substr(d.text.find(" 0011aabbccdd ") + 14);
        // Other parts of the phone log at this level meanwhile.
        if (text.compare(0, 7, "SYSLOG:") == 0 || text.back() == '\n') texts.push_back(text);
    }
    EXPECT_EQ(texts.front(), "kept\n");
    EXPECT_EQ(texts.back(), "next\n");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "kept too\n"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "SYSLOG: Could not find host logs.test\n"), texts.end());
}

TEST_F(SyslogClient, AnAnswerWithAnAliasOnlyIsFollowedToTheAddress) {
    load("logs.test");
    debug_log(2, "waiting\n");
    advance(0);
    // The answer names a canonical name but carries no address for it: the
    // resolver asks for that name, and the lines wait.
    dns_test::message m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
    m.pointer(12).record(5, 1, 3600, dns_test::name_data("collector.test"));
    dns_reply(m);
    EXPECT_TRUE(syslog().waiting);
    EXPECT_FALSE(syslog().queue.empty());
    answer_a("collector.test", {dns_test::a_data(192, 0, 2, 60)});
    advance(0);
    EXPECT_FALSE(syslog().waiting) << "not stuck";
    EXPECT_EQ(syslog().busy, 0);
    std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_GE(got.size(), 1u);
    for (const datagram& d : got) EXPECT_EQ(d.remote, "192.0.2.60:514");
    EXPECT_EQ(ending(got[0], 8), "waiting\n");
    // The next line finds the chain in the cache.
    debug_log(2, "later\n");
    advance(0);
    const std::string out = sent();
    got = syslog_datagrams(out);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(ending(got[0], 6), "later\n");
    EXPECT_EQ(dns_questions(out), 0);
}

// The end of the server's alias serves only while the alias lasts: once the
// alias has expired the next batch asks for the configured name again, and
// follows an alias that now leads elsewhere.
TEST_F(SyslogClient, TheAliasOfTheServersNameIsFollowedOnlyForItsTtl) {
    load("logs.test");
    debug_log(2, "first\n");
    advance(0);
    dns_test::message m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
    m.pointer(12).record(5, 1, 60, dns_test::name_data("old.test"));
    dns_reply(m);
    answer_addresses("old.test", 60, 1);
    advance(0);
    for (const datagram& d : syslog_datagrams(sent())) EXPECT_EQ(d.remote, "192.0.2.60:514");
    advance(61000);
    sent();
    debug_log(2, "moved\n");
    advance(0);
    m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
    m.pointer(12).record(5, 1, 60, dns_test::name_data("new.test"));
    dns_reply(m);
    answer_addresses("new.test", 70, 1);
    advance(0);
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_GE(got.size(), 1u);
    bool moved = false;
    for (const datagram& d : got) {
        EXPECT_EQ(d.remote, "192.0.2.70:514");
        moved = moved || ending(d, 6) == "moved\n";
    }
    EXPECT_TRUE(moved);
}

// Answers of TTL 0 are not kept: the address found serves the batches of
// the next second (however busy the log, one search a second), then the
// next batch asks again, a question per name of the chain.
TEST_F(SyslogClient, BehindAnAliasOfTtlZeroTheAddressFoundServesTheBatchesOfASecond) {
    load("logs.test");
    set_log_level(2);
    // The questions for the server's chain (other clients ask meanwhile).
    const auto chain_questions = [](const std::string& out) {
        int n = 0;
        for (const char* name : {"logs.test", "collector.test"}) {
            const std::string wire = dns_test::name_data(name);
            for (size_t at = out.find(wire); at != std::string::npos; at = out.find(wire, at + 1)) n++;
        }
        return n;
    };
    for (int round = 0; round < 3; round++) {
        debug_log(2, "line\n");
        advance(0);
        dns_test::message m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
        m.pointer(12).record(5, 1, 0, dns_test::name_data("collector.test"));
        dns_reply(m);
        answer_addresses("collector.test", 60 + round, 1, 0);
        advance(0);
        std::string out = sent();
        EXPECT_EQ(chain_questions(out), 2) << round;
        const std::string address = "192.0.2." + std::to_string(60 + round) + ":514";
        std::vector<datagram> got = syslog_datagrams(out);
        ASSERT_EQ(got.size(), 1u) << round;
        EXPECT_EQ(got[0].remote, address) << round;
        // Batches within the second go to the same address, asking nothing.
        for (int batch = 0; batch < 5; batch++) {
            advance(100);
            debug_log(2, "busy\n");
            advance(0);
            out = sent();
            EXPECT_EQ(chain_questions(out), 0) << round;
            got = syslog_datagrams(out);
            ASSERT_EQ(got.size(), 1u) << round;
            EXPECT_EQ(got[0].remote, address) << round;
        }
        advance(syslog_client::hold_ms);
    }
}

TEST_F(SyslogClient, ANameThatNoQueryCanCarryDoesNotBlockTheClient) {
    const std::string label(64, 'a');  // one byte longer than a DNS label may be
    load(label + ".test");
    set_log_level(2);
    debug_log(2, "first\n");
    advance(0);
    EXPECT_EQ(syslog().busy, 0);
    debug_log(2, "second\n");
    advance(0);
    EXPECT_EQ(log_lines_with("SYSLOG: DNS resolution for " + label + ".test failed"), 2);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_FALSE(syslog().waiting);
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    for (const dns_query& q : the_phone->dns.waiting()) EXPECT_NE(dns_test::to_std(q.name), label + ".test");
}

// Without random bytes no query goes out: the lookup fails once, from its
// callback, and the lines wait for the next lookup.
TEST_F(SyslogClient, ALookupWithoutAQueryIdFailsOnce) {
    load("logs.test");
    set_log_level(2);
    debug_log(2, "kept\n");
    ASSERT_TRUE(test_support::without_random([this] { advance(0); }));
    advance(0);
    EXPECT_EQ(log_lines_with("SYSLOG: Could not find host logs.test"), 1);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_FALSE(syslog().waiting);
    EXPECT_FALSE(syslog().queue.empty());
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
}

TEST_F(SyslogClient, TheQueueIsBoundedAndDropsItsOldestMessage) {
    load("logs.test");
    set_log_level(2);
    for (int i = 0; i < syslog_client::max_queue; i++) syslog().queue.push_back(str("old ") + str(i, 0));
    debug_log(2, "newest\n");
    debug_log(2, "newer still\n");
    EXPECT_EQ(syslog().queue.size(), syslog_client::max_queue);
    EXPECT_EQ(log_lines_with("SYSLOG: 32 messages wait for the server, the oldest is dropped"), 1) << "logged once";
    advance(0);
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), static_cast<size_t>(syslog_client::max_queue));
    EXPECT_EQ(ending(got.back(), 12), "newer still\n");
}

TEST_F(SyslogClient, AServerChangedToAnAddressDuringTheLookupTakesTheWaitingLines) {
    load("logs.test");
    debug_log(2, "waiting\n");
    advance(0);
    const int id = waiting_query("logs.test");
    the_phone->settings.set(setting_id::syslog_server, str("10.0.0.9"), false);
    dns_reply(dns_test::reply_to(id, "logs.test", 1, 0, 0x8183));
    advance(0);
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_GE(got.size(), 1u);
    for (const datagram& d : got) EXPECT_EQ(d.remote, "10.0.0.9:514");
    EXPECT_EQ(ending(got[0], 8), "waiting\n");
    EXPECT_EQ(syslog().busy, 0);
}

}  // namespace

// A T1 set past its bound (T2, 4000 ms) when the phone starts is said once,
// and the line reaches the syslog server, though the line registers (and so
// uses T1) while the settings are still coming in, before the phone knows its
// syslog server. The same value set again says nothing more; another one says
// its own line.
TEST_F(SyslogClient, AT1PastItsBoundFoundAtStartIsLoggedOnceAndReachesTheServer) {
    start();
    feed(parm("ip_adr", "192.0.2.7", 1) + parm("mac", "0011aabbccdd", 2) + parm("dns_server1", "10.0.0.53", 3) +
         parm("sip_retry_t1", "9000", 4) + parm("user_name1", "alice", 5) + parm("user_host1", "192.0.2.60", 6) +
         parm("syslog_server", "10.0.0.9", 7) + parm("log_level", "5", 8) + end_of_settings(9));
    const std::string out = sent();
    ASSERT_NE(out.find("REGISTER sip:192.0.2.60"), std::string::npos) << "the line registered";
    const std::string line = "sip_retry_t1 9000 ms is longer than T2, T1 is 4000 ms\n";
    EXPECT_EQ(log_lines_with(line), 1);
    size_t told = 0;
    for (const datagram& d : syslog_datagrams(out)) told += d.text.find(line) != std::string::npos;
    EXPECT_EQ(told, 1u) << "the syslog server was told";
    EXPECT_EQ(the_phone->agent.t1(), 4000);
    the_phone->settings.set(setting_id::sip_retry_t1, str("9000"), false);
    EXPECT_EQ(the_phone->agent.t1(), 4000);
    EXPECT_EQ(log_lines_with(line), 1);
    the_phone->settings.set(setting_id::sip_retry_t1, str("8000"), false);
    EXPECT_EQ(the_phone->agent.t1(), 4000);
    EXPECT_EQ(log_lines_with("sip_retry_t1 8000 ms is longer than T2, T1 is 4000 ms\n"), 1);
}
