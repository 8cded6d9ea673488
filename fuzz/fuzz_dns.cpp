// DNS replies from arbitrary bytes: the reader stays inside its input and
// takes only valid names with bounded TTLs; the resolver, asked the reply's
// own question, takes the reply into its cache without harm. Names from
// arbitrary bytes make queries that read back as the same name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/dns_message.h"
#include "app/dns_resolver.h"
#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"

namespace {

bool valid_target(const str& name) { return !name.is_empty() && dns_resolver::is_valid_name(name); }

// Each line of a cached set ends in CR LF and holds no other line end.
void check_set(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r');
        if (text[i] == '\r') check(text.at(i + 1) == '\n');
    }
    if (!text.is_empty()) check(text[text.length() - 1] == '\n');
}

int resolver_type(int qtype) { return qtype == 33 ? dns_resolver::type_srv : qtype == 35 ? dns_resolver::type_naptr : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    set_log_level(9);
    const str packet(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const dns_reply reply = read_dns_reply(packet);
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

    // No phone is current: the resolver sends nothing and has no domain.
    dns_resolver resolver;
    resolver.receive(packet, str("127.0.0.1"), 53);
    check(resolver.cache_entries() == 0);
    if (reply.readable && reply.question_count > 0) {
        const int type = resolver_type(reply.question_type);
        resolver.request(str("FUZZ"), reply.question_name, type, nullptr, nullptr, nullptr);
        if (resolver.waiting_requests() == 1) {
            const int id = resolver.waiting().front().id;
            const str answer = str(static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)) + packet.substr(2, -1);
            resolver.receive(answer, str("127.0.0.1"), 53);
            check(resolver.cache_entries() <= dns_resolver::cache_size);
            str result;
            str name = reply.question_name;
            resolver.follow_cname(name, result);
            resolver.cache_lookup(name, type, result);
            const str page = resolver.print_cache();
            for (int i = 0; i < page.length(); i++) check(page[i] != '\r');
        }
    }
    return 0;
}
