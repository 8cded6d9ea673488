// The syslog client of a phone: log lines that go out as datagrams on the
// SYSLOG tunnel, their form and length, and the guard that keeps the log from
// re-entering the client.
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

class SyslogClient : public test_support::phone_fixture {
protected:
    void SetUp() override {
        phone_fixture::SetUp();
        install_log_hooks();
        clock_stop(1000000000, 0);
    }
    void TearDown() override {
        phone_fixture::TearDown();
        set_log_phone_hooks(log_phone_hooks{});
        clock_run();
    }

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

TEST_F(SyslogClient, WhileBusyLinesAreDroppedAndNotKept) {
    load("10.0.0.9");
    syslog().busy = 1;
    debug_log(2, "dropped\n");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    EXPECT_TRUE(syslog().queue.empty());
    syslog().busy = 0;
    debug_log(2, "sent\n");
    EXPECT_EQ(syslog_datagrams(sent()).size(), 1u);
}

TEST_F(SyslogClient, AServerNameIsLookedUpByTheFirstLineWhichWaitsForTheAnswer) {
    load("logs.test");
    debug_log(2, "first\n");
    std::string out = sent();
    EXPECT_TRUE(syslog_datagrams(out).empty());
    EXPECT_NE(out.find("\r\nRemote: 10.0.0.53:53"), std::string::npos);
    EXPECT_EQ(syslog().busy, 1);
    debug_log(2, "dropped while resolving\n");
    EXPECT_EQ(syslog().queue.size(), 1);
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    // Only the waiting line goes out: the resolver's own lines while it
    // answered are not forwarded.
    std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, "192.0.2.50:514");
    EXPECT_EQ(ending(got[0], 6), "first\n");
    EXPECT_GT(log_lines_with("DNS Cache: Add a logs.test = 192.0.2.50"), 0);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_TRUE(syslog().queue.empty());
    // The cached address serves the next line without a query.
    debug_log(2, "second\n");
    out = sent();
    got = syslog_datagrams(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, "192.0.2.50:514");
    EXPECT_EQ(out.find("Name: DNSR "), std::string::npos);
}

TEST_F(SyslogClient, OfSeveralCachedAddressesTheFirstIsTaken) {
    load("logs.test");
    debug_log(2, "first\n");
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 1), dns_test::a_data(192, 0, 2, 2)});
    str cached;
    ASSERT_TRUE(the_phone->dns.cache_lookup(str("logs.test"), 0, cached));
    const std::string first = std::string(cached.data(), static_cast<size_t>(cached.length())).substr(0, 9);
    for (const datagram& d : syslog_datagrams(sent())) EXPECT_EQ(d.remote, first + ":514");
    debug_log(2, "second\n");
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, first + ":514");
}

TEST_F(SyslogClient, AServerThatDoesNotResolveKeepsTheWaitingLineForTheNextLookup) {
    load("logs.test");
    debug_log(2, "kept\n");
    answer_name_error("logs.test");
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    EXPECT_EQ(log_lines_with("SYSLOG: Could not find host logs.test"), 1);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_EQ(syslog().queue.size(), 1);
    // While the negative entry lasts, lines are lost at once.
    debug_log(2, "lost\n");
    EXPECT_EQ(log_lines_with("SYSLOG: DNS resolution for logs.test failed"), 1);
    EXPECT_EQ(syslog().busy, 0);
    for (const dns_query& q : the_phone->dns.waiting()) EXPECT_NE(q.name, "logs.test");
    // Once it has expired, the next line looks the name up again; when the
    // name resolves, both waiting lines go out, oldest first.
    advance(61000);
    debug_log(2, "next\n");
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ending(got[0], 5), "kept\n");
    EXPECT_EQ(ending(got[1], 5), "next\n");
    EXPECT_EQ(log_lines_with("lost"), 1) << "only in the ring";
    for (const datagram& d : got) EXPECT_EQ(d.text.find("SYSLOG:"), std::string::npos) << "own lines never go out";
}

TEST_F(SyslogClient, AnAnswerWithAnAliasOnlyIsFollowedToTheAddress) {
    load("logs.test");
    debug_log(2, "waiting\n");
    // The answer names a canonical name but carries no address for it: the
    // client asks for that name, and waits.
    dns_test::message m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
    m.pointer(12).record(5, 1, 3600, dns_test::name_data("collector.test"));
    dns_reply(m);
    EXPECT_EQ(syslog().busy, 1);
    EXPECT_EQ(syslog().queue.size(), 1);
    answer_a("collector.test", {dns_test::a_data(192, 0, 2, 60)});
    EXPECT_EQ(syslog().busy, 0) << "not stuck";
    std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, "192.0.2.60:514");
    EXPECT_EQ(ending(got[0], 8), "waiting\n");
    // The next line finds the chain in the cache.
    debug_log(2, "later\n");
    got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ending(got[0], 6), "later\n");
}

// Answers of TTL 0 serve the line that waited for them and are not kept:
// the next line asks again, but only for the end of the alias, which the
// client keeps; every line that needs the address asks one question.
TEST_F(SyslogClient, AfterAnAliasOfTtlZeroEachLineAsksOnlyForTheEndOfTheAlias) {
    load("logs.test");
    const auto dns_questions = [](const std::string& out) {
        int n = 0;
        for (size_t at = out.find("Name: DNSR "); at != std::string::npos; at = out.find("Name: DNSR ", at + 1))
            n += out.compare(out.rfind("TUNNEL UDP ", at), 14, "TUNNEL UDP PDU") == 0;
        return n;
    };
    const auto answer_address = [this](const char* name, int last) {
        dns_test::message m = dns_test::reply_to(waiting_query(name), name, 1, 1);
        m.pointer(12).record(1, 1, 0, dns_test::a_data(192, 0, 2, last));
        dns_reply(m);
    };
    debug_log(2, "first\n");
    dns_test::message m = dns_test::reply_to(waiting_query("logs.test"), "logs.test", 1, 1);
    m.pointer(12).record(5, 1, 0, dns_test::name_data("collector.test"));
    dns_reply(m);
    answer_address("collector.test", 60);
    advance(0);
    std::string out = sent();
    EXPECT_EQ(dns_questions(out), 2);
    std::vector<datagram> got = syslog_datagrams(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, "192.0.2.60:514");
    for (int line = 0; line < 3; line++) {
        debug_log(2, "next\n");
        answer_address("collector.test", 61 + line);
        advance(0);
        out = sent();
        EXPECT_EQ(dns_questions(out), 1) << line;
        got = syslog_datagrams(out);
        ASSERT_EQ(got.size(), 1u) << line;
        EXPECT_EQ(got[0].remote, "192.0.2." + std::to_string(61 + line) + ":514") << line;
    }
    EXPECT_EQ(the_phone->dns.cache_entries(), 0);
}

TEST_F(SyslogClient, ANameThatNoQueryCanCarryDoesNotBlockTheClient) {
    const std::string label(64, 'a');  // one byte longer than a DNS label may be
    load(label + ".test");
    debug_log(2, "first\n");
    EXPECT_EQ(syslog().busy, 0);
    debug_log(2, "second\n");
    EXPECT_EQ(log_lines_with("SYSLOG: DNS resolution for " + label + ".test failed"), 2);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
    for (const dns_query& q : the_phone->dns.waiting()) EXPECT_NE(dns_test::to_std(q.name), label + ".test");
}

// Without random bytes no query goes out: the lookup fails once, from its
// callback, and the line waits for the next lookup.
TEST_F(SyslogClient, ALookupWithoutAQueryIdFailsOnce) {
    load("logs.test");
    ASSERT_TRUE(test_support::without_random([] { debug_log(2, "kept\n"); }));
    EXPECT_EQ(syslog().busy, 1);
    advance(0);
    EXPECT_EQ(log_lines_with("SYSLOG: Could not find host logs.test"), 1);
    EXPECT_EQ(syslog().busy, 0);
    EXPECT_EQ(syslog().queue.size(), 1);
    EXPECT_TRUE(syslog_datagrams(sent()).empty());
}

TEST_F(SyslogClient, TheQueueIsBoundedAndDropsItsOldestMessage) {
    load("logs.test");
    for (int i = 0; i < syslog_client::max_queue; i++) syslog().queue.push_back(str("old ") + str(i, 0));
    debug_log(2, "newest\n");
    EXPECT_EQ(syslog().queue.size(), syslog_client::max_queue);
    EXPECT_EQ(log_lines_with("SYSLOG: 32 messages wait for the server, the oldest is dropped"), 1);
    answer_a("logs.test", {dns_test::a_data(192, 0, 2, 50)});
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), static_cast<size_t>(syslog_client::max_queue));
    EXPECT_EQ(got.front().text, "old 1");
    EXPECT_EQ(ending(got.back(), 7), "newest\n");
}

TEST_F(SyslogClient, AServerChangedToAnAddressDuringTheLookupTakesTheWaitingLine) {
    load("logs.test");
    debug_log(2, "waiting\n");
    const int id = waiting_query("logs.test");
    the_phone->settings.set(setting_id::syslog_server, str("10.0.0.9"), false);
    dns_reply(dns_test::reply_to(id, "logs.test", 1, 0, 0x8183));
    const std::vector<datagram> got = syslog_datagrams(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote, "10.0.0.9:514");
    EXPECT_EQ(syslog().busy, 0);
}

}  // namespace
