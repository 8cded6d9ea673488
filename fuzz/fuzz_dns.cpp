// DNS replies from arbitrary bytes: the reader stays inside its input and
// takes only valid names with bounded TTLs. Names from arbitrary bytes make
// queries that read back as the same name.
//
// The resolver meets the bytes as a server's answers: the input is one
// reply, or several joined by the line "#next#". A caller looks up the
// first reply's own question; each query that goes out is answered, with
// its id, on its tunnel and from the server it was sent to, by the first
// reply that asks its question (name and type), else by the first reply.
// The caller looks again from its callback, as the phone's clients do. A
// lookup answers at once or calls back later, never both; a question just
// answered is not asked again at once, and no question is asked twice in
// the search (aliases that lead back end it); when the replies hold records of
// the type asked for the name asked, or for the end of its aliases within
// the bound, the caller gets them, not "does not resolve"; the cache stays
// within its size and prints no CR; once every answer has expired the
// cache is empty, nothing waits and every tunnel is closed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/timers.h"

namespace {

const char* const server = "127.0.0.1";

bool valid_target(const str& name) { return !name.is_empty() && dns_resolver::is_valid_name(name); }

// Each line of a set ends in CR LF and holds no other line end; a set
// holds a record once: no two of its lines are the same, letter case aside
// (copies of a record written another way would push out other records).
void check_set(const str& text) {
    std::vector<std::string> lines(1);
    for (int i = 0; i < text.length(); i++) {
        if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r');
        if (text[i] == '\r') check(text.at(i + 1) == '\n');
        const char c = text[i];
        lines.back() += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        if (c == '\n') lines.emplace_back();
    }
    if (!text.is_empty()) check(text[text.length() - 1] == '\n');
    lines.pop_back();
    for (size_t i = 0; i < lines.size(); i++)
        for (size_t j = i + 1; j < lines.size(); j++) check(lines[i] != lines[j]);
}

void check_reader(const str& packet, const dns_reply& reply) {
    if (reply.readable) {
        for (const dns_reply_record& r : reply.records) {
            check(valid_target(r.name));
            check(r.ttl >= 0 && r.ttl <= dns_resolver::max_ttl);
            if (r.type == dns_resolver::type_cname) check(valid_target(r.value));
        }
        check_set(reply.srv_text);
        check_set(reply.naptr_text);
        check(reply.srv_ttl >= 0 && reply.srv_ttl <= dns_resolver::max_ttl);
        check(reply.naptr_ttl >= 0 && reply.naptr_ttl <= dns_resolver::max_ttl);
    } else {
        check(reply.records.empty() || !reply.problem.is_empty());
    }

    // The input as a name: a query for it reads back as its labels.
    const str query = dns_resolver::make_query(packet, 0x4242, 1);
    if (!query.is_empty()) {
        const dns_reply q = read_dns_reply(query);
        check(q.readable && !q.success && q.question_count == 1 && q.question_type == 33);
        check(q.question_name.compare_sensitiv(dns_resolver::query_name(packet)));
    }
}

int resolver_type(int qtype) { return qtype == 33 ? dns_resolver::type_srv : qtype == 35 ? dns_resolver::type_naptr : 0; }

// The resolver's side of the daemon: the queries it sent, the tunnels it
// holds open, and the one caller's lookups.
struct exchange {
    dns_resolver resolver;
    // The replies of the input, the first one first.
    std::vector<str> replies;
    str name;
    int type = 0;
    struct query {
        int tunnel;
        str server;
        str packet;
    };
    std::vector<query> sent;
    std::vector<int> open;
    // Lookups made so far, whether one waits for its callback, and the
    // answer of the last one that answered.
    int lookups = 0;
    bool waiting = false;
    bool answered_now = false;
    str answer;
    // The question of the answer being handed over, and the questions
    // answered since the clock last moved.
    str answering;
    std::vector<str> answered;
    // Each question sent (name and type) with the id it went with: a search
    // asks no question twice, only sends it again.
    std::vector<std::pair<str, int>> questions;
};

// A caller looks again at most this many times (an alias chain asks once
// per hop, a failed query once more).
constexpr int lookups_per_input = 24;

void note_query(void* context, int tunnel, const str& to, const str& packet) {
    exchange& x = *static_cast<exchange*>(context);
    check(tunnel != 0);
    bool open = false;
    for (int t : x.open) open = open || t == tunnel;
    check(open);
    x.sent.push_back({tunnel, to, packet});
    const dns_reply q = read_dns_reply(packet);
    const str question = str(q.question_type, 0) + str::space + q.question_name;
    const int id = dns_resolver::reply_id(packet);
    for (const auto& [asked, asked_id] : x.questions) check(!(asked == question) || asked_id == id);
    x.questions.push_back({question, id});
}

void note_tunnel(void* context, int tunnel, bool open) {
    exchange& x = *static_cast<exchange*>(context);
    if (open) {
        for (int t : x.open) check(t != tunnel);
        x.open.push_back(tunnel);
        return;
    }
    for (auto it = x.open.begin(); it != x.open.end(); ++it) {
        if (*it != tunnel) continue;
        x.open.erase(it);
        return;
    }
    check(false);  // a tunnel closed that was never opened
}

void look(exchange& x);

void called_back(void* context, void*) {
    exchange& x = *static_cast<exchange*>(context);
    check(x.waiting);  // called back once, and only when the lookup said it would
    x.waiting = false;
    // Called back from an answer: its question is answered.
    if (!x.answering.is_empty()) x.answered.push_back(x.answering);
    look(x);
}

// The caller's lookup, from the name it began with. A lookup that answers
// now does not call back.
void look(exchange& x) {
    if (x.lookups >= lookups_per_input) return;
    x.lookups++;
    str name = x.name;
    str answer;
    const size_t sent_before = x.sent.size();
    x.waiting = true;
    if (x.resolver.lookup(str("FUZZ"), name, x.type, &called_back, &x, nullptr, answer)) {
        check(x.waiting);
        x.waiting = false;
        x.answered_now = true;
        x.answer = answer;
        return;
    }
    // A question just answered is in the cache: it is not asked again.
    for (size_t i = sent_before; i < x.sent.size(); i++) {
        const str asked = read_dns_reply(x.sent[i].packet).question_name;
        for (const str& done : x.answered) check(!asked.compare_sensitiv(done));
    }
}

// The first reply that asks the question (name, QTYPE, class IN) and can
// be read; null when none does.
const str* reply_asking(const exchange& x, const str& name, int qtype) {
    for (const str& r : x.replies) {
        const dns_reply read = read_dns_reply(r);
        if (read.readable && read.question_count > 0 && read.question_class == 1 && read.question_type == qtype &&
            read.question_name == name)
            return &r;
    }
    return nullptr;
}

// Answers every query that went out under the query's id, from the server,
// on the query's tunnel: with the reply that asks its question, else with
// the first reply.
void answer_queries(exchange& x) {
    for (size_t i = 0; i < x.sent.size(); i++) {
        const exchange::query q = x.sent[i];
        const int id = dns_resolver::reply_id(q.packet);
        const dns_reply asked = read_dns_reply(q.packet);
        const str* matching = reply_asking(x, asked.question_name, asked.question_type);
        const str& bytes = matching ? *matching : x.replies.front();
        const str reply = str(static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)) + bytes.substr(2, -1);
        x.answering = read_dns_reply(q.packet).question_name;
        x.resolver.receive(q.tunnel, reply, str(server), dns_resolver::server_port);
        x.answering = str();
        check(x.resolver.cache_entries() <= dns_resolver::cache_size);
    }
    x.sent.clear();
}

// What the resolver takes from a reply, as one text.
str summary(const dns_reply& r) {
    str out = str(r.readable ? "r" : "-") + str(r.success ? "s" : "-") + str(r.chain_hops, 0) + r.question_name +
              str::crlf + r.srv_text + r.naptr_text;
    for (const dns_reply_record& rec : r.records) out += str(rec.type, 0) + rec.name + str::space + rec.value + str::crlf;
    return out;
}

// The reply as the resolver reads it, whatever id the query drew: false when
// the reading depends on the id (a name points into it).
bool read_whatever_id(const str& bytes, dns_reply& reply) {
    const str rest = bytes.substr(2, -1);
    reply = read_dns_reply(str('\0', '\0') + rest);
    const str seen = summary(reply);
    for (const str id : {str('\xFF', '\xFF'), str('\x5A', '\xA5')})
        if (!summary(read_dns_reply(id + rest)).compare_sensitiv(seen)) return false;
    return true;
}

// True when the replies answer the caller's question with records: the
// reply to the first name holds records of the type for it, or leads by
// aliases to a name whose reply does, within the bound of aliases counted
// from the first name. Every step is asked of a reply of the input, read the
// same whatever the id of the query it answers.
bool replies_hold_records(const exchange& x) {
    const int qtype = dns_resolver::question_type(x.type);
    str name = dns_resolver::query_name(x.name);
    int hops = 0;
    for (int step = 0; step <= dns_resolver::max_cname_hops; step++) {
        if (dns_resolver::make_query(name, 0, x.type).is_empty()) return false;
        const str* bytes = reply_asking(x, name, qtype);
        dns_reply r;
        if (!bytes || !read_whatever_id(*bytes, r) || !r.success) return false;
        hops += r.chain_hops;
        if (hops > dns_resolver::max_cname_hops) return false;
        if (x.type == dns_resolver::type_srv && !r.srv_text.is_empty()) return true;
        if (x.type == dns_resolver::type_naptr && !r.naptr_text.is_empty()) return true;
        str next;
        for (const dns_reply_record& rec : r.records) {
            if (rec.type == x.type) return true;
            if (rec.type == dns_resolver::type_cname) next = rec.value;
        }
        if (next.is_empty()) return false;
        name = dns_resolver::query_name(next);
    }
    return false;
}

// The input split at the marker lines.
std::vector<str> replies_of(const str& input) {
    static const char marker[] = "\n#next#\n";
    const int marker_length = static_cast<int>(strlen(marker));
    std::vector<str> out;
    int start = 0;
    for (int i = 0; i + marker_length <= input.length(); i++) {
        if (memcmp(input.data() + i, marker, static_cast<size_t>(marker_length)) != 0) continue;
        out.push_back(input.substr(start, i - start));
        start = i + marker_length;
        i = start - 1;
    }
    out.push_back(input.substr(start, -1));
    return out;
}

void check_cache(const dns_resolver& resolver) {
    const str page = resolver.print_cache();
    for (int i = 0; i < page.length(); i++) check(page[i] != '\r');
}

// The phone whose settings the resolver reads: one DNS server, no domain.
// It is never started and sends nothing.
void make_phone() {
    static std::unique_ptr<phone> settings_phone;
    if (settings_phone) return;
    clock_stop(1700000000, 0);
    static const tcp no_listener;
    settings_phone = std::make_unique<phone>(no_listener);
    settings_phone->settings.load_defaults(str());
    settings_phone->settings.set(setting_id::dns_server1, str(server), true);
    phones.push_front(settings_phone.get());
    current_phone = phones.begin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    make_phone();
    set_log_level(9);
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    exchange x;
    x.replies = replies_of(input);
    const str& packet = x.replies.front();
    for (const str& r : x.replies) check_reader(r, read_dns_reply(r));
    const dns_reply reply = read_dns_reply(packet);
    x.resolver.set_sender(&note_query, &note_tunnel, &x);

    // A datagram on no tunnel of the resolver's: dropped.
    x.resolver.receive(0, packet, str(server), dns_resolver::server_port);
    check(x.resolver.cache_entries() == 0);

    if (!reply.readable || reply.question_count == 0) return 0;
    x.name = reply.question_name;
    x.type = resolver_type(reply.question_type);
    look(x);
    // Rounds of answers; the clock moves on only when nothing is left to
    // answer, so that queries that got no usable answer are retried, fail
    // and are looked up once more, until the caller has its answer.
    for (int round = 0; round < 4 * lookups_per_input && (!x.sent.empty() || x.resolver.waiting_requests() > 0);
         round++) {
        answer_queries(x);
        check_cache(x.resolver);
        if (x.sent.empty()) {
            x.answered.clear();
            test_support::advance_timers(10000);
        }
    }
    check(!x.waiting || x.lookups >= lookups_per_input);
    // Records the replies hold for the question reach the caller.
    if (replies_hold_records(x)) check(x.answered_now && !x.answer.is_empty());

    // Every answer expires within the longest TTL, with every negative entry
    // and every query still under way.
    x.sent.clear();
    test_support::advance_timers((dns_resolver::max_ttl + dns_resolver::negative_ttl + 60) * 1000LL);
    x.sent.clear();
    test_support::advance_timers(120 * 1000);
    check(x.resolver.waiting_requests() == 0);
    check(x.resolver.cache_entries() == 0);
    check(x.resolver.open_tunnels() == 0 && x.open.empty());
    return 0;
}
