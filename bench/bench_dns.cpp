// The resolver's cost per search, and the questions a search asks, as a
// client of the phone meets them: a caller looks its first name up and
// looks again from its callback until it has an answer; every query is
// answered at once by a server of the benchmark, handed to the resolver as
// the daemon's tunnel hands it over. The clock is stopped; the timers due
// now run between answers, as the main loop runs them.
//
// "cached": the name and its alias are cached (TTL 300): an answer now.
// "alias_then_address": an alias of TTL 0, then one address of TTL 0.
// "alias_then_forty": an alias of TTL 0, then forty addresses of TTL 0.
// "new_alias_every_answer": every answer an alias of TTL 0 to a new name;
// a new first name per search.
// "new_alias_same_name": the same, for the same first name every time.
// "alias_loop_ttl0": a new first name per search, aliased to a second name,
// which is aliased back to the first, both of TTL 0.
// "srv_2500_records": an SRV search whose answer holds 2,500 SRV records
// (TTL 300, a new name per search), as large as a datagram allows; the time
// includes the caller ordering the lines it is given, as the SIP routing
// does. "lines_taken" counts them.
// A search is given up after 100 questions (counted as 100).
//
// The reading of one large answer alone (read_dns_reply, no resolver), as
// the resolver reads a reply before it caches the set; each keeps 8 lines:
// "srv_2401_read": 2,401 SRV records, ten priorities and seven weights
// mixed, every target its own name.
// "srv_2401_one_rank_read": the same, all of one priority and weight (the
// most records that compare as possible copies of the ones kept).
// "naptr_1800_read": 1,800 NAPTR records (as many as a datagram holds), ten
// orders, one in three of a service the route follows ("SIP+D2U"), the
// others "SIP+D2W".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app/phone.h"
#include "bench_phone.h"
#include "foundation/clock.h"
#include "sip/transport/route_resolution.h"
#include "tests/support/timers.h"

namespace {

constexpr int most_questions = 100;

// A name as the wire carries it: the labels of the phone's own query.
std::string wire_name(const std::string& dotted) {
    const str query = dns_resolver::make_query(str(dotted.c_str()), 0, dns_resolver::type_a);
    return std::string(query.data() + 12, static_cast<size_t>(query.length() - 16));
}

struct record {
    int type;
    uint32_t ttl;
    std::string data;
};

// A reply to the query, its records owned by the question name.
std::string reply(const dns_query& q, const std::vector<record>& records) {
    std::string m;
    m += static_cast<char>(q.id >> 8);
    m += static_cast<char>(q.id & 0xFF);
    m += std::string("\x81\x80\x00\x01", 4);
    m += static_cast<char>(records.size() >> 8);
    m += static_cast<char>(records.size() & 0xFF);
    m += std::string(4, '\0');
    m += std::string(q.packet.data() + 12, static_cast<size_t>(q.packet.length() - 12));
    for (const record& r : records) {
        m += std::string("\xC0\x0C", 2);
        const char fixed[] = {0, static_cast<char>(r.type), 0, 1, static_cast<char>(r.ttl >> 24),
                              static_cast<char>(r.ttl >> 16), static_cast<char>(r.ttl >> 8), static_cast<char>(r.ttl),
                              static_cast<char>(r.data.size() >> 8), static_cast<char>(r.data.size() & 0xFF)};
        m += std::string(fixed, sizeof fixed);
        m += r.data;
    }
    return m;
}

std::string address(int last) { return std::string{10, 1, 0, static_cast<char>(last)}; }

// The records a server answers for a name.
using zone = std::vector<record> (*)(const std::string& name);

std::vector<record> alias_then_address(const std::string& name) {
    if (name.rfind("far.", 0) == 0) return {{1, 0, address(1)}};
    return {{5, 0, wire_name("far." + name)}};
}

std::vector<record> alias_then_forty(const std::string& name) {
    if (name.rfind("far.", 0) != 0) return {{5, 0, wire_name("far." + name)}};
    std::vector<record> out;
    for (int i = 1; i <= 40; i++) out.push_back({1, 0, address(i)});
    return out;
}

std::vector<record> new_alias(const std::string& name) { return {{5, 0, wire_name("x" + name)}}; }

std::vector<record> alias_loop(const std::string& name) {
    if (name.rfind("b.", 0) == 0) return {{5, 0, wire_name(name.substr(2))}};
    return {{5, 0, wire_name("b." + name)}};
}

constexpr int srv_records = 2500;

std::vector<record> srv_set(const std::string&) {
    std::vector<record> out;
    for (int i = 0; i < srv_records; i++) {
        std::string data{static_cast<char>(0), static_cast<char>(i % 10), 0, 1, static_cast<char>(5060 >> 8),
                         static_cast<char>(5060 & 0xFF)};
        out.push_back({33, 300, data + wire_name("t" + std::to_string(i))});
    }
    return out;
}

std::vector<record> cached_alias(const std::string& name) {
    if (name.rfind("far.", 0) == 0) return {{1, 300, address(1)}};
    return {{5, 300, wire_name("far." + name)}};
}

struct caller {
    dns_resolver* resolver;
    std::string first;
    int type = dns_resolver::type_a;
    bool done = false;
    str answer;
    void look() {
        str name(first.c_str());
        done = resolver->lookup(str("BENCH"), name, type, &called_back, this, nullptr, answer);
    }
    static void called_back(void* self, void*) { static_cast<caller*>(self)->look(); }
};

// One search of `first` against the zone; the questions it asked. The
// caller's answer is left in `answer`.
int search(bench_phone& p, const std::string& first, zone server, int type = dns_resolver::type_a,
           str* answer = nullptr) {
    dns_resolver& dns = p.the_phone().dns;
    current_phone = phones.begin();
    caller c{&dns, first, type};
    c.look();
    int questions = 0;
    while (!c.done && questions < most_questions) {
        const dns_query* sent = nullptr;
        for (const dns_query& q : dns.waiting())
            if (!q.packet.is_empty()) sent = &q;
        if (!sent) {
            test_support::run_due_timers();
            if (dns.waiting().empty()) break;
            continue;
        }
        questions++;
        const std::string name(sent->name.data(), static_cast<size_t>(sent->name.length()));
        const std::string bytes = reply(*sent, server(name));
        dns.receive(sent->tunnel, str(bytes.data(), static_cast<int>(bytes.size())), str("10.0.0.53"), 53);
        test_support::run_due_timers();
    }
    // A search given up leaves its queries: they fail on their own.
    while (!dns.waiting().empty()) test_support::advance_timers(10000);
    p.drain();
    if (answer) *answer = c.answer;
    return questions;
}

void run(benchmark::State& state, zone server, bool new_name, int type = dns_resolver::type_a) {
    clock_stop(1700000000, 0);
    bench_phone p;
    current_phone = phones.begin();
    // Only the benchmark's searches: the time server's lookup of the
    // phone's start is given up first.
    p.the_phone().settings.set(setting_id::ntp_server, str(), true);
    while (!p.the_phone().dns.waiting().empty()) test_support::advance_timers(10000);
    p.the_phone().settings.set(setting_id::dns_server1, str("10.0.0.53"), true);
    p.drain();
    int n = 0;
    int64_t questions = 0;
    int64_t lines = 0;
    if (server == &cached_alias) search(p, "cached.test", server);
    for (auto _ : state) {
        const std::string first = new_name ? "n" + std::to_string(n) + ".test" : std::string("same.test");
        if (server == &cached_alias) {
            questions += search(p, "cached.test", server);
        } else if (type == dns_resolver::type_srv) {
            str answer;
            questions += search(p, first, server, type, &answer);
            // The SIP routing orders the set it is given.
            const list_str order = weighted_order(answer);
            lines += order.size();
            benchmark::DoNotOptimize(order.size());
        } else {
            const int q = search(p, first, server);
            questions += q;
        }
        n++;
    }
    state.counters["questions_per_search"] = static_cast<double>(questions) / static_cast<double>(n);
    if (type == dns_resolver::type_srv) state.counters["lines_taken"] = static_cast<double>(lines) / static_cast<double>(n);
    current_phone = list_phonep::iterator();
    clock_run();
}

// One reply of `records` answer records for x.test, each written by `data`
// from its place; its owner is a pointer to the question name.
std::string large_reply(int type, int records, std::string (*data)(int)) {
    dns_query q;
    q.id = 7;
    const int question = type == 33 ? dns_resolver::type_srv : dns_resolver::type_naptr;
    q.packet = dns_resolver::make_query(str("x.test"), 7, question);
    std::vector<record> set;
    for (int i = 0; i < records; i++) set.push_back({type, 300, data(i)});
    return reply(q, set);
}

std::string u16_text(int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string mixed_srv(int i) {
    return u16_text(10 * (i % 10)) + u16_text(10 * (i % 7)) + u16_text(5060) + wire_name("t" + std::to_string(i));
}

std::string one_rank_srv(int i) {
    return u16_text(10) + u16_text(0) + u16_text(5060) + wire_name("t" + std::to_string(i));
}

std::string mixed_naptr(int i) {
    const std::string services = i % 3 ? "SIP+D2W" : "SIP+D2U";
    return u16_text(10 * (i % 10)) + u16_text(i % 7) + std::string(1, '\1') + "s" +
           static_cast<char>(services.size()) + services + std::string(1, '\0') + wire_name("t" + std::to_string(i));
}

void read_large(benchmark::State& state, int type, int records, std::string (*data)(int)) {
    const std::string bytes = large_reply(type, records, data);
    if (bytes.size() > 65535) {
        state.SkipWithError("the reply does not fit a datagram");
        return;
    }
    const str packet(bytes.data(), static_cast<int>(bytes.size()));
    int lines = 0;
    for (auto _ : state) {
        const dns_reply r = read_dns_reply(packet);
        const str& set = type == 33 ? r.srv_text : r.naptr_text;
        lines = 0;
        for (int i = 0; i < set.length(); i++) lines += set[i] == '\n';
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines_kept"] = lines;
    state.counters["reply_bytes"] = static_cast<double>(bytes.size());
}

void BM_srv_2401_read(benchmark::State& state) { read_large(state, 33, 2401, &mixed_srv); }
void BM_srv_2401_one_rank_read(benchmark::State& state) { read_large(state, 33, 2401, &one_rank_srv); }
void BM_naptr_1800_read(benchmark::State& state) { read_large(state, 35, 1800, &mixed_naptr); }

void BM_cached(benchmark::State& state) { run(state, &cached_alias, false); }
void BM_alias_then_address(benchmark::State& state) { run(state, &alias_then_address, true); }
void BM_alias_then_forty(benchmark::State& state) { run(state, &alias_then_forty, true); }
void BM_new_alias_every_answer(benchmark::State& state) { run(state, &new_alias, true); }
void BM_new_alias_same_name(benchmark::State& state) { run(state, &new_alias, false); }
void BM_alias_loop_ttl0(benchmark::State& state) { run(state, &alias_loop, true); }
void BM_srv_2500_records(benchmark::State& state) { run(state, &srv_set, true, dns_resolver::type_srv); }

}  // namespace

BENCHMARK(BM_cached);
BENCHMARK(BM_alias_then_address);
BENCHMARK(BM_alias_then_forty);
BENCHMARK(BM_new_alias_every_answer);
BENCHMARK(BM_new_alias_same_name);
BENCHMARK(BM_alias_loop_ttl0);
BENCHMARK(BM_srv_2500_records);
BENCHMARK(BM_srv_2401_read);
BENCHMARK(BM_srv_2401_one_rank_read);
BENCHMARK(BM_naptr_1800_read);
BENCHMARK_MAIN();
