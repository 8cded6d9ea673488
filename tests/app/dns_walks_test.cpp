// The walks of the resolver's lookups: a lookup that has to ask goes on
// from where its chain stood, whatever the cache drops meanwhile; the
// records of one answer do not push out the rest of the cache; every walk,
// whoever its caller, ends within a bound of questions; and one that passes
// a bound leaves its first name not resolving for a while.
#include <functional>
#include <string>
#include <vector>

#include "dns_resolver_fixture.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

using namespace dns_resolver_test;
using test_support::log_lines_with;

namespace {

// The addresses 10.1.0.1 to 10.1.0.<n> of `owner`, each of TTL `ttl`.
records addresses(const std::string& owner, int n, uint32_t ttl) {
    records out;
    for (int i = 1; i <= n; i++) out.push_back({owner, 1, ttl, a_data(10, 1, 0, i)});
    return out;
}

// The lookup's answer for the addresses 10.1.0.<from> to 10.1.0.<to>:
// newest first.
std::string listed(int from, int to) {
    std::string out;
    for (int i = to; i >= from; i--) out += "10.1.0." + std::to_string(i) + "\r\n";
    return out;
}

// A server that answers the name only with an alias of TTL 0 to another
// name, and that name with 40 addresses of TTL 0.
zone forty_behind_an_alias(const std::string& first) {
    return [first](const std::string& q, int) {
        if (q == first) return records{{q, 5, 0, name_data("far." + first)}};
        return addresses(q, 40, 0);
    };
}

// A server that answers every question with an alias of TTL 0 to a name
// never asked before.
records new_alias(const std::string& q, int) { return records{{q, 5, 0, name_data("x" + q)}}; }

}  // namespace

// A walk waits for the end of its chain while the cache loses the alias
// that led there (its TTL of 0 ran out, or other answers pushed it out); the
// caller, looking again from its first name, gets the end without a
// question more. A caller that does not look again leaves no walk behind.
TEST_F(DnsResolver, AWalkResumesWhereItStoodWhateverTheCacheDropped) {
    struct row {
        const char* what;
        uint32_t alias_ttl;
        bool run_timers;
        int other_answers;
        int records;
        uint32_t records_ttl;
        bool looks_again;
    } rows[] = {
        {"an alias of TTL 0 gone once the timers ran", 0, true, 0, 1, 300, true},
        {"an alias pushed out by other answers", 300, false, dns_resolver::cache_size, 1, 300, true},
        {"an alias of TTL 0 before forty addresses of TTL 0", 0, false, 0, 40, 0, true},
        {"an alias pushed out, forty addresses of TTL 0", 300, true, dns_resolver::cache_size, 40, 0, true},
        {"a caller that does not look again", 0, true, 0, 40, 0, false},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string first = "first" + std::to_string(n) + ".test";
        const std::string target = "target" + std::to_string(n++) + ".test";
        looking_caller caller{&dns(), first, dns_resolver::type_a};
        caller.look();
        message m = reply_to(one_query_id(), first, 1, 1);
        answer(m.pointer(12).record(5, 1, r.alias_ttl, name_data(target)).bytes);
        const std::vector<datagram> asked = sent_dns();
        ASSERT_EQ(asked.size(), 1u) << r.what;
        const int target_id = id_of(asked[0]);
        if (r.run_timers) run_due_timers();
        for (int i = 0; i < r.other_answers; i++) {
            const std::string other = "other" + std::to_string(i) + ".test";
            request(other.c_str(), 0, "other");
            message o = reply_to(one_query_id(), other, 1, 1);
            answer(o.pointer(12).record(1, 1, 300, a_data(10, 2, 0, i)).bytes);
        }
        if (r.other_answers > 0) {
            str end(first.c_str()), ignored;
            dns().follow_cname(end, ignored);
            EXPECT_EQ(to_std(end), first) << r.what << ": the alias is still cached";
        }
        if (!r.looks_again) caller.first = "";
        message t = reply_to(target_id, target, 1, r.records);
        for (const served& a : addresses("", r.records, r.records_ttl)) t.pointer(12).record(1, 1, a.ttl, a.data);
        answer(t.bytes);
        EXPECT_EQ(caller.callbacks, 1) << r.what;
        if (r.looks_again) {
            EXPECT_TRUE(caller.done) << r.what;
            EXPECT_EQ(caller.answer, listed(r.records > 8 ? r.records - 7 : 1, r.records)) << r.what;
            EXPECT_TRUE(sent_dns().empty()) << r.what << ": asked again";
        } else {
            sent_dns();
        }
        EXPECT_EQ(dns().walks_under_way(), 0) << r.what;
        advance(301000);
        sent_dns();
        calls.clear();
    }
}

// An answer of many records keeps its last ones, those a lookup lists
// first (records of TTL 0 only for the callbacks that waited for them); the
// alias that led to it and the rest of the cache stay.
TEST_F(DnsResolver, TheRecordsOfOneAnswerDoNotPushOutTheRest) {
    struct row {
        int records;
        uint32_t ttl;
    } rows[] = {{40, 0}, {40, 300}, {dns_resolver::max_answer_records + 1, 300},
                {dns_resolver::max_answer_records, 300}, {3, 0}};
    for (const row& r : rows) {
        const std::string what = std::to_string(r.records) + " records of TTL " + std::to_string(r.ttl);
        // Cached before: twenty names and the alias.
        for (int i = 0; i < 20; i++) {
            const std::string other = "other" + std::to_string(i) + ".test";
            request(other.c_str(), 0, "other");
            message o = reply_to(one_query_id(), other, 1, 1);
            answer(o.pointer(12).record(1, 1, 600, a_data(10, 2, 0, i)).bytes);
        }
        looking_caller caller{&dns(), "many.test", dns_resolver::type_a};
        caller.look();
        message m = reply_to(one_query_id(), "many.test", 1, 1);
        answer(m.pointer(12).record(5, 1, 600, name_data("records.test")).bytes);
        const int before = dns().cache_entries();
        message t = reply_to(one_query_id(), "records.test", 1, r.records);
        for (const served& a : addresses("", r.records, r.ttl)) t.pointer(12).record(1, 1, a.ttl, a.data);
        answer(t.bytes);
        const int kept = r.records < dns_resolver::max_answer_records ? r.records : dns_resolver::max_answer_records;
        EXPECT_EQ(dns().cache_entries(), before + (r.ttl > 0 ? kept : 0)) << what;
        str end("many.test"), ignored;
        dns().follow_cname(end, ignored);
        EXPECT_EQ(to_std(end), "records.test") << what;
        for (int i = 0; i < 20; i++) EXPECT_TRUE(cached(("other" + std::to_string(i) + ".test").c_str(), 0)) << what;
        EXPECT_EQ(caller.answer, listed(r.records - kept + 1, r.records)) << what;
        EXPECT_EQ(log_lines_with("records for records.test, the first"), r.records > kept ? 1 : 0) << what;
        advance(601000);
        EXPECT_EQ(dns().cache_entries(), 0) << what;
        log_buffer_clear();
    }
}

// Each client of the resolver asks a few questions per search, bounded by
// the resolver itself: a name that only an alias of TTL 0 leads from, to
// forty addresses of TTL 0, takes two questions and the client reaches an
// address; a server that answers every question with a new alias takes at
// most one question per name of a chain within the bound, after which the
// name does not resolve and the client's next search asks nothing. Every
// log line passes the level, so that the syslog client would hear of any
// line a search leaves behind once it has its answer.
TEST_F(DnsResolver, EveryClientAsksAFewQuestionsPerSearch) {
    const auto reached_remote = [this] { return written.find("\r\nRemote: 10.1.0.") != std::string::npos; };
    struct client {
        const char* what;
        const char* name;
        std::function<void(const std::string& name)> search;
        std::function<bool()> reached;
    } clients[] = {
        {"the SNTP client", "ntp.test",
         [this](const std::string& name) {
             the_phone->ntp.set_server(str());
             the_phone->ntp.set_server(to_str(name));
         },
         reached_remote},
        {"the syslog client", "log.test",
         [this](const std::string& name) {
             the_phone->syslog.set_server(to_str(name));
             struct tm when = {};
             the_phone->syslog.send(str("a line"), when);
             run_due_timers();  // the client looks its server up from its timer
         },
         reached_remote},
        {"the update host", "images.test",
         [this](const std::string& name) {
             the_phone->settings.set(setting_id::update_host_f, str(), true);
             the_phone->gui.firmware_url = to_str("http://" + name + ":8080/fw.bin");
             the_phone->gui.start_update();
         },
         [this] { return to_std(the_phone->settings.get(setting_id::update_host_f)).rfind("10.1.0.", 0) == 0; }},
        {"the web client", "web.test",
         [this](const std::string& name) {
             the_phone->web_client.get(to_str(name + ":80"), str("/"), str("GET"), str(), str(),
                                       [](void*, const str&, const str&, int, const str&) {}, nullptr, 0);
         },
         reached_remote},
    };
    for (const client& c : clients) {
        const std::string honest = std::string("a.") + c.name;
        const std::string endless = std::string("b.") + c.name;
        written.clear();
        current_phone = phones.begin();
        c.search(honest);
        EXPECT_EQ(serve(forty_behind_an_alias(honest)), 2) << c.what;
        EXPECT_TRUE(c.reached()) << c.what;
        EXPECT_EQ(dns().walks_under_way(), 0) << c.what;

        current_phone = phones.begin();
        c.search(endless);
        const int questions = serve(&new_alias);
        EXPECT_LE(questions, dns_resolver::max_walk_questions) << c.what;
        EXPECT_GE(questions, dns_resolver::max_cname_hops) << c.what;
        EXPECT_EQ(dns().walks_under_way(), 0) << c.what;
        EXPECT_EQ(lookup(endless.c_str(), 0), "") << c.what;
        EXPECT_EQ(remaining_of(endless.c_str(), 0, ""), dns_resolver::negative_ttl) << c.what;
        current_phone = phones.begin();
        c.search(endless);
        EXPECT_EQ(serve(&new_alias), 0) << c.what << ": the next search asks again";

        the_phone->quit_timer.clear();
        the_phone->ntp.set_server(str());
        the_phone->syslog.set_server(str());
        advance(61000);
        sent_dns();
    }
}

// A walk that passes the bound of aliases, in one answer or across many,
// of TTL 0 or not, ends with a log line and a negative entry for its first
// name: the next lookup of that name is answered at once, without a
// question, until the entry expires.
TEST_F(DnsResolver, AWalkPastTheBoundLeavesItsFirstNameNotResolving) {
    const auto chain = [](const std::string& q, const std::string& prefix, int aliases, records end) {
        records out;
        std::string from = q;
        for (int i = 1; i <= aliases; i++) {
            const std::string to = prefix + std::to_string(i) + "." + q;
            out.push_back({from, 5, 60, name_data(to)});
            from = to;
        }
        for (served& r : end) r.owner = from;
        out.insert(out.end(), end.begin(), end.end());
        return out;
    };
    struct row {
        const char* what;
        const char* first;
        int type;
        zone server;
    } rows[] = {
        {"a new alias of TTL 0 in every answer", "zero.test", 0, &new_alias},
        {"a new alias of TTL 60 in every answer", "sixty.test", 0,
         [](const std::string& q, int) { return records{{q, 5, 60, name_data("y" + q)}}; }},
        {"a new SRV alias of TTL 0 in every answer", "_sip._udp.srv.test", 1, &new_alias},
        {"two names aliased to each other across answers", "ping.test", 0,
         [](const std::string& q, int) {
             return records{{q, 5, 0, name_data(q == "ping.test" ? "pong.test" : "ping.test")}};
         }},
        {"ten aliases in each of two answers", "ten.test", 0,
         [&](const std::string& q, int) {
             if (q == "ten.test") return chain(q, "t", 10, {});
             return chain(q, "u", 10, {{"", 1, 60, a_data(10, 0, 0, 9)}});
         }},
    };
    set_log_level(5);
    for (const row& r : rows) {
        looking_caller caller{&dns(), r.first, r.type};
        caller.look();
        const int questions = serve(r.server);
        EXPECT_LE(questions, dns_resolver::max_walk_questions) << r.what;
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, "") << r.what;
        EXPECT_EQ(caller.callbacks, 1) << r.what;
        EXPECT_EQ(lookup(r.first, r.type), "") << r.what;
        EXPECT_EQ(remaining_of(r.first, r.type, ""), dns_resolver::negative_ttl) << r.what;
        EXPECT_EQ(log_lines_with(std::string(r.first) + " do not end, it does not resolve"), 1) << r.what;
        // Another caller, a while later: answered at once.
        advance(30000);
        looking_caller later{&dns(), r.first, r.type};
        later.look();
        EXPECT_TRUE(later.done) << r.what;
        EXPECT_EQ(later.answer, "") << r.what;
        EXPECT_TRUE(sent_dns().empty()) << r.what;
        EXPECT_EQ(dns().walks_under_way(), 0) << r.what;
        advance(61000);
        sent_dns();
        log_buffer_clear();
    }
}

// Aliases of TTL 0 that lead back to a name the walk asked for: the walk
// stops there, at the first name it would ask twice, with the log line and
// the negative entry of a walk past its bound; the loop costs one question
// per name of it, and the next search within the minute none.
TEST_F(DnsResolver, AWalkBackAtANameItAskedEndsAtOnce) {
    // Each name of the loop answered with an alias of TTL 0 to the next.
    const auto loop = [](std::vector<std::string> names) {
        return [names](const std::string& q, int) {
            for (size_t i = 0; i < names.size(); i++)
                if (q == names[i]) return records{{q, 5, 0, name_data(names[(i + 1) % names.size()])}};
            return records{};
        };
    };
    struct row {
        const char* what;
        const char* first;
        int type;
        zone server;
        int questions;
    } rows[] = {
        {"a to b to a", "a.loop.test", 0, loop({"a.loop.test", "b.loop.test"}), 2},
        {"a to b to c to a", "a.three.test", 0, loop({"a.three.test", "b.three.test", "c.three.test"}), 3},
        {"an SRV name to b and back", "_sip._udp.s.test", 1, loop({"_sip._udp.s.test", "b.s.test"}), 2},
        {"into a loop that leaves the first name out", "in.test", 0,
         [](const std::string& q, int) {
             const std::string next = q == "in.test" ? "x.test" : q == "x.test" ? "y.test" : "x.test";
             return records{{q, 5, 0, name_data(next)}};
         },
         3},
        {"a to b in one answer, b back to a", "a.one.test", 0,
         [](const std::string& q, int) {
             if (q == "a.one.test") return records{{q, 5, 0, name_data("b.one.test")}};
             return records{{q, 5, 0, name_data("a.one.test")}};
         },
         2},
    };
    set_log_level(5);
    for (const row& r : rows) {
        looking_caller caller{&dns(), r.first, r.type};
        caller.look();
        EXPECT_EQ(serve(r.server), r.questions) << r.what;
        EXPECT_TRUE(caller.done) << r.what;
        EXPECT_EQ(caller.answer, "") << r.what;
        EXPECT_EQ(caller.callbacks, 1) << r.what;
        EXPECT_EQ(dns().walks_under_way(), 0) << r.what;
        EXPECT_EQ(remaining_of(r.first, r.type, ""), dns_resolver::negative_ttl) << r.what;
        EXPECT_EQ(log_lines_with(std::string(r.first) + " do not end, it does not resolve"), 1) << r.what;
        advance(59000);
        looking_caller later{&dns(), r.first, r.type};
        later.look();
        EXPECT_TRUE(later.done) << r.what;
        EXPECT_EQ(serve(r.server), 0) << r.what;
        advance(2000);
        sent_dns();
        log_buffer_clear();
    }
}
