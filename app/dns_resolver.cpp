// The resolver of a phone: waiting requests with their retry schedule over
// the two configured servers, a tunnel per query, replies matched to the
// query they answer, the cache with its expiry timers and negative entries,
// and the walks of the lookups along their aliases.
#include "app/dns_resolver.h"

#include <climits>
#include <cstdint>

#include "app/dns_message.h"
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/random_bytes.h"
#include "web/html_encode.h"

namespace {

int next_entry_id = 0;
int next_walk_id = 0;
// Shared by every phone of the process, so that no two tunnels of the
// process meet in a name. The daemon keeps the tunnels of an application
// that went away: the numbers start at random, so that a new start of the
// application does not meet them either. 0 until the first tunnel.
int next_tunnel = 0;
constexpr int max_tunnel_number = 1 << 30;

// Delay before the next transmission, by transmissions so far modulo 10.
constexpr int retry_delay_ms[dns_resolver::transmissions] = {500,  1000, 2000, 3000, 4000,
                                                              5000, 6000, 7000, 8000, 9000};

// A name without a second label gets the phone's domain.
str with_domain(const str& name) {
    const settings_store* settings = current_settings();
    if (!settings) return name;
    const str& domain = settings->get(setting_id::dns_domain);
    if (domain.is_empty() || !name.get_field(1, '.').is_empty()) return name;
    return name + str(".") + domain;
}

// The first field of a value: up to a blank or a line end.
str first_field(const str& value) {
    int i = 0;
    while (i < value.length() && value[i] != ' ' && value[i] != '\r' && value[i] != '\n') i++;
    return value.substr(0, i);
}

void* as_pointer(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
int as_int(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Names are compared as the queries carry them, so that "host." and
// "host..domain" meet the records of "host" and "host.domain".
bool same_name(const str& entry_name, const str& key) { return dns_resolver::query_name(entry_name) == key; }

}  // namespace

void dns_resolver::set_sender(sender_function send, tunnel_function tunnels_fn, void* context) {
    sender = send;
    tunnel_switch = tunnels_fn;
    sender_context = context;
}

str dns_resolver::type_name(int type) {
    switch (type) {
    case type_a:
        return str("a");
    case type_srv:
        return str("srv");
    case type_cname:
        return str("cname");
    case type_naptr:
        return str("naptr");
    default:
        return str();
    }
}

// ---- requests ----------------------------------------------------------------

void dns_resolver::request(const str& who, const str& name, int type, callback_function callback, void* a, void* b,
                           bool stranger) {
    if (queries.size() >= busy_waiting) debug_log(1, "Requesting DNS %d from %s\n", queries.size(), str(who).c_str());
    if (query_name(name).is_empty()) {
        debug_log(0, "Cannot resolve empty address\n");
        owe(callback, a, b);
        return;
    }
    const str key = with_domain(name);
    if (!make_room(stranger)) {
        // A stranger's request does not push out the phone's own: it fails
        // as a dropped one does, with a short entry of failure, so that its
        // caller, looking again, does not ask again at once.
        cache_add(key, str(), crowded_ttl, type, 0, true);
        debug_log(1, "DNS: the phone's own lookups fill the list, no query for %s %s from %s\n",
                  type_name(type).c_str(), str(key).c_str(), str(who).c_str());
        owe(callback, a, b);
        return;
    }

    for (const dns_query& q : queries) {
        if (q.type == type && q.name == key) {
            const int id = q.id;
            dns_query joined;
            joined.id = id;
            joined.callback = callback;
            joined.name = key;
            joined.type = type;
            joined.a = a;
            joined.b = b;
            joined.own = !stranger;
            queries.push_front(joined);
            // A query the phone's own request waits for is the phone's own.
            if (dns_query* sent = query_sent(id)) sent->own = sent->own || !stranger;
            return;
        }
    }

    const int id = new_query_id();
    if (id < 0) {
        // A query whose id can be foreseen is not sent: the request fails as
        // an unanswered one does, with a negative entry and its callback,
        // run from a timer and not inside the request.
        debug_log(0, "DNS: no query for %s %s without a random id\n", type_name(type).c_str(), str(key).c_str());
        cache_add(key, str(), failed_ttl, type, 0, true);
        owe(callback, a, b);
        return;
    }
    const str packet = make_query(key, id, type);
    if (packet.is_empty()) {
        // A name that no query can carry does not resolve; callers that look
        // again find the negative entry.
        cache_add(key, str(), negative_ttl, type);
        owe(callback, a, b);
        return;
    }
    dns_query q;
    q.id = id;
    q.callback = callback;
    q.name = key;
    q.type = type;
    q.a = a;
    q.b = b;
    q.packet = packet;
    q.own = !stranger;
    dns_query& added = *queries.push_front(q);
    added.retry.callback(retry_delay_ms[0], &dns_resolver::retry_expired, this, as_pointer(id));
    added.give_up.callback(give_up_ms, &dns_resolver::give_up_expired, this, as_pointer(id));
    transmit(id);
}

int dns_resolver::new_query_id() {
    // Another draw when a waiting query has the id: a reply is matched to
    // its query by the id.
    for (int attempt = 0; attempt < 8; attempt++) {
        const str bytes = random_bytes(2);
        if (bytes.length() != 2) break;
        const int id = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
        if (!query_sent(id)) return id;
    }
    debug_log(1, "DNS: no query id to be had\n");
    return -1;
}

int dns_resolver::renew_query(int query_id) {
    // The old servers learnt the id and the tunnel's port: an answer from
    // them, or one forged with what they know, finds no query. Without
    // random bytes for a new id the query keeps its own, drawn at random
    // before; its answer still counts only from the servers it goes to now.
    int id = new_query_id();
    dns_query* q = query_sent(query_id);
    if (!q) return -1;
    if (id < 0) id = query_id;
    const str packet = make_query(q->name, id, q->type);
    if (packet.is_empty()) return -1;
    for (dns_query& r : queries)
        if (r.id == query_id) r.id = id;
    q->packet = packet;
    q->tries = 0;
    q->tunnel = 0;
    q->servers.clear();
    q->retry.callback(retry_delay_ms[0], &dns_resolver::retry_expired, this, as_pointer(id));
    // The give-up time is the query's, not the servers': servers that
    // change more often than it would otherwise keep its callers waiting.
    const int left = q->give_up.armed() ? q->give_up.remaining_ms() : give_up_ms;
    q->give_up.callback(left > 0 ? left : 0, &dns_resolver::give_up_expired, this, as_pointer(id));
    return id;
}

list_dns_query::iterator dns_resolver::query_to_drop() {
    // One pass over the list, from the oldest request. The oldest request
    // always sent its query: requests that join come later.
    for (list_dns_query::iterator it = queries.last(); it != queries.end(); --it)
        if (!it->packet.is_empty() && !it->own) return it;
    return queries.last();
}

bool dns_resolver::make_room(bool stranger) {
    // Every dropped request leaves the list before anything is logged or
    // called: a log line may bring a lookup, which finds the list as it
    // stands and does not drop the same query again.
    list_dns_owed_callback dropped;
    bool room = true;
    while (queries.size() >= max_waiting) {
        // Strangers' queries give way first: their names are theirs to
        // choose, and a flood of them must not push out the phone's own
        // (its REGISTER, its keep-alives). The query fails with all that
        // joined it; their callbacks run from a timer, not inside the
        // caller's request.
        const list_dns_query::iterator oldest = query_to_drop();
        const bool own = oldest->own;
        if (own && stranger) {
            room = false;
            break;
        }
        const int id = oldest->id;
        const str name = oldest->name;
        const int type = oldest->type;
        for (list_dns_query::iterator it = queries.begin(); it != queries.end();) {
            if (it->id == id) {
                dropped.push_back(dns_owed_callback{it->callback, it->a, it->b});
                it = queries.erase(it);
            } else {
                ++it;
            }
        }
        static log_throttle own_dropped;
        static log_throttle dropped;
        if (own)
            own_dropped.write(1, "DNS: the phone's own lookups fill the list, dropping the query for %s %s\n",
                              type_name(type).c_str(), str(name).c_str());
        else
            dropped.write(1, "DNS: too many waiting requests, dropping the query for %s %s\n", type_name(type).c_str(),
                          str(name).c_str());
        // Its callers find a short negative entry when they look again, as
        // after a time-out: without one each would ask again at once and
        // push out the next oldest, a query on every pass. No server said
        // the name does not resolve: the entry is one of failure.
        cache_add(name, str(), crowded_ttl, type, 0, true);
    }
    if (dropped.empty()) return room;
    release_tunnels();
    owe(dropped);
    return room;
}

void dns_resolver::owe(callback_function callback, void* a, void* b) {
    list_dns_owed_callback one;
    one.push_back(dns_owed_callback{callback, a, b});
    owe(one);
}

void dns_resolver::owe(const list_dns_owed_callback& due) {
    // The walks take their answer before anything else is logged or runs,
    // as when a query completes.
    for (const dns_owed_callback& c : due) settle_if_walk(c.callback, c.a, c.b);
    for (const dns_owed_callback& c : due) owed.push_back(c);
    owed_timer.callback(0, &dns_resolver::run_owed, this, nullptr);
}

void dns_resolver::run_owed(void* resolver, void*) {
    dns_resolver& r = *static_cast<dns_resolver*>(resolver);
    list_dns_owed_callback due;
    due = r.owed;
    r.owed.clear();
    for (const dns_owed_callback& c : due)
        if (c.callback) c.callback(c.a, c.b);
}

void dns_resolver::transmit(int query_id) {
    take_change_of_servers();
    const str to = server();
    // Without a server there is nowhere to send; the retry schedule runs on
    // and the query fails in the end.
    if (to.is_empty() || !sender) return;
    dns_query* q = query_sent(query_id);
    if (q && q->tunnel == 0) {
        const int tunnel = take_tunnel();
        q = query_sent(query_id);
        if (!q) {
            // Dropped while the tunnel opened: the tunnel goes again.
            release_tunnels();
            return;
        }
        q->tunnel = tunnel;
    }
    if (!q || q->tunnel == 0) return;
    bool known = false;
    for (const str& s : q->servers) known = known || s == to;
    if (!known) q->servers.push_back(to);
    const int tunnel = q->tunnel;
    const str packet = q->packet;
    sender(sender_context, tunnel, to, packet);
}

int dns_resolver::take_tunnel() {
    if (tunnels.size() >= max_tunnels) return tunnels.front();
    if (next_tunnel == 0) {
        // The first tunnel number is drawn; without random bytes no tunnel
        // is opened, and the query waits for its retry.
        const str bytes = random_bytes(4);
        if (bytes.length() != 4) {
            debug_log(0, "DNS: no random tunnel number, query not sent\n");
            return 0;
        }
        uint32_t r = 0;
        for (int i = 0; i < bytes.length(); i++) r = (r << 8) | static_cast<unsigned char>(bytes[i]);
        next_tunnel = 1 + static_cast<int>(r % max_tunnel_number);
    }
    const int n = next_tunnel;
    next_tunnel = n >= max_tunnel_number ? 1 : n + 1;
    tunnels.push_front(n);
    if (tunnel_switch) tunnel_switch(sender_context, n, true);
    return n;
}

void dns_resolver::release_tunnels() {
    // The tunnels leave the list before they are closed: closing one may
    // log, and a log line may bring a lookup that opens one.
    generic_list<int> unused;
    for (generic_list<int>::iterator t = tunnels.begin(); t != tunnels.end();) {
        bool used = false;
        for (const dns_query& q : queries) used = used || (q.tunnel == *t && !q.packet.is_empty());
        if (used) {
            ++t;
            continue;
        }
        unused.push_back(*t);
        t = tunnels.erase(t);
    }
    if (!tunnel_switch) return;
    for (int t : unused) tunnel_switch(sender_context, t, false);
}

dns_query* dns_resolver::query_sent(int query_id) {
    for (dns_query& q : queries)
        if (q.id == query_id && !q.packet.is_empty()) return &q;
    return nullptr;
}

void dns_resolver::retry_expired(void* resolver, void* query_id) {
    static_cast<dns_resolver*>(resolver)->on_timeout(as_int(query_id));
}

void dns_resolver::on_timeout(int query_id) {
    dns_query* q = query_sent(query_id);
    if (!q) return;
    q->tries++;
    const int index = q->tries % transmissions;
    if (index != 0) {
        q->retry.callback(retry_delay_ms[index], &dns_resolver::retry_expired, this, as_pointer(query_id));
        transmit(query_id);
        return;
    }
    give_up_query(query_id);
}

void dns_resolver::give_up_expired(void* resolver, void* query_id) {
    static_cast<dns_resolver*>(resolver)->give_up_query(as_int(query_id));
}

void dns_resolver::give_up_query(int query_id) {
    const dns_query* q = query_sent(query_id);
    if (!q) return;
    const str name = q->name;
    const int type = q->type;
    next_server();
    debug_log(3, "DNS: Timeout on %s\n", str(name).c_str());
    // No server answered: the name may resolve, and is asked again soon.
    cache_add(name, str(), failed_ttl, type, 0, true);
    complete(query_id);
}

void dns_resolver::complete(int query_id) {
    // Every request of the query leaves the list before the first callback
    // runs: a callback that asks again starts a new query.
    list_dns_owed_callback due;
    for (list_dns_query::iterator it = queries.begin(); it != queries.end();) {
        if (it->id == query_id) {
            due.push_back(dns_owed_callback{it->callback, it->a, it->b});
            it = queries.erase(it);
        } else {
            ++it;
        }
    }
    release_tunnels();
    // The walks take the answer before any callback runs: a callback that
    // asks and is answered at once from the cache (a negative entry, a
    // refused name) adds entries that could push it out.
    for (const dns_owed_callback& c : due) settle_if_walk(c.callback, c.a, c.b);
    for (const dns_owed_callback& c : due)
        if (c.callback) c.callback(c.a, c.b);
}

// ---- replies -----------------------------------------------------------------

void dns_resolver::receive(int tunnel, const str& packet, const str& host, int port) {
    const int id = reply_id(packet);
    const dns_query* q = query_sent(id);
    if (!q || q->tunnel != tunnel) {
        debug_log(3, "dns_resolver: reply of %d bytes from %s:%d without a waiting request (id %d), dropped\n",
                  packet.length(), str(host).c_str(), port, id);
        return;
    }
    bool from_server = false;
    for (const str& s : q->servers) from_server = from_server || same_host(s, host);
    if (!from_server || port != server_port) {
        debug_log(2, "DNS: reply for %s from %s:%d, where the query did not go, dropped\n", str(q->name).c_str(),
                  str(host).c_str(), port);
        return;
    }
    const dns_reply reply = read_dns_reply(packet);
    if (!reply.readable) {
        debug_log(2, "DNS: unreadable reply for %s from %s (%s), dropped\n", str(q->name).c_str(), str(host).c_str(),
                  str(reply.problem).c_str());
        return;
    }
    if (reply.question_count == 0 || reply.question_name != query_name(q->name) ||
        reply.question_type != question_type(q->type) || reply.question_class != 1) {
        debug_log(2, "DNS: reply from %s about %s (type %d) does not answer the query for %s %s, dropped\n",
                  str(host).c_str(), str(reply.question_name).c_str(), reply.question_type,
                  type_name(q->type).c_str(), str(q->name).c_str());
        return;
    }
    // The TC bit: the server had more to say than the datagram holds.
    const bool truncated = (static_cast<unsigned char>(packet[2]) & 0x02) != 0;
    parse_answer(reply, id, truncated);
    complete(id);
    drop_transient();
}

void dns_resolver::parse_answer(const dns_reply& reply, int query_id, bool truncated) {
    if (!reply.success) {
        debug_log(5, "DNS: reply with response code %d for %s\n", reply.rcode, str(reply.question_name).c_str());
        // Only a name error says the name does not exist. Any other failure
        // (SERVFAIL, REFUSED, NOTIMP, not a standard response) is the
        // server's, which may answer soon.
        constexpr int name_error = 3;
        if (reply.rcode == name_error)
            cache_negative(query_id, negative_ttl);
        else
            cache_negative(query_id, failed_ttl, true);
        return;
    }
    const dns_query* q = query_sent(query_id);
    const int asked = q ? q->type : -1;
    // Entries of TTL 0, sets as well as addresses, are there for the
    // callbacks of the waiting requests, which run before any timer does.
    // Of many records the last ones are kept, those a lookup lists first:
    // one answer pushes out at most that many entries of the others.
    int left_out = reply.records.size() - max_answer_records;
    if (left_out > 0)
        debug_log(3, "DNS: %d records for %s, the first %d left out\n", reply.records.size(),
                  str(reply.question_name).c_str(), left_out);
    bool answered = false;
    for (const dns_reply_record& r : reply.records) {
        if (left_out-- > 0) continue;
        cache_add(r.name, r.value, r.ttl, r.type, reply.chain_hops);
        answered = answered || r.type == asked || r.type == type_cname;
    }
    if (!reply.srv_text.is_empty()) {
        cache_add(reply.question_name, reply.srv_text, reply.srv_ttl, type_srv, reply.chain_hops);
        answered = answered || asked == type_srv;
    }
    if (!reply.naptr_text.is_empty()) {
        cache_add(reply.question_name, reply.naptr_text, reply.naptr_ttl, type_naptr, reply.chain_hops);
        answered = answered || asked == type_naptr;
    }
    // Whatever else the reply held (nothing of the name, aliases without
    // end, records of another type, records all refused), the question has
    // no answer: the negative entry says so, and the callers that look again
    // do not ask again. A truncated reply without the answer is no word
    // that the name lacks one: the server failed to say, as with SERVFAIL.
    if (answered) return;
    if (truncated) {
        debug_log(3, "DNS: truncated reply without an answer for %s\n", str(reply.question_name).c_str());
        cache_negative(query_id, failed_ttl, true);
        return;
    }
    cache_negative(query_id, negative_ttl);
}

// ---- cache -------------------------------------------------------------------

void dns_resolver::cache_negative(int query_id, int ttl, bool failed) {
    const dns_query* q = query_sent(query_id);
    if (!q) return;
    const str name = q->name;
    cache_add(name, str(), ttl, q->type, 0, failed);
}

void dns_resolver::cache_add(const str& name, const str& value, int ttl, int type, int hops, bool failed) {
    debug_log(8, "DNS Cache: Add %s %s = %s (ttl=%d)\n", type_name(type).c_str(), str(name).c_str(), str(value).c_str(),
              ttl);
    if (ttl < 0) ttl = 0;
    if (ttl > max_ttl) ttl = max_ttl;
    const str key = query_name(name);
    const str first = first_field(value);
    // An address stands beside the name's other addresses; an alias or a
    // set replaces the one the name had.
    const bool one_per_name = type != type_a;
    bool taken = false;
    for (dns_cache_entry& e : cache) {
        if (e.type != type || !same_name(e.name, key) || (!one_per_name && first_field(e.value) != first)) continue;
        e.value = value;
        e.hops = hops;
        e.failed = failed && value.is_empty();
        expire_after(e, ttl);
        taken = true;
    }
    if (taken) return;
    dns_cache_entry fresh;
    fresh.id = next_entry_id++;
    fresh.name = name;
    fresh.type = type;
    fresh.value = value;
    fresh.hops = hops;
    fresh.failed = failed && value.is_empty();
    dns_cache_entry& added = *cache.push_front(fresh);
    expire_after(added, ttl);
    // Entries of TTL 0 are extra while their callbacks run (at most
    // max_answer_records and a set per answer): they push out no entry
    // that is kept, and only kept ones count toward the size.
    if (added.transient) return;
    int kept = 0;
    for (const dns_cache_entry& e : cache) kept += e.transient ? 0 : 1;
    if (kept <= cache_size) return;
    for (list_dns_cache_entry::iterator it = cache.last(); it != cache.end(); --it) {
        if (it->transient) continue;
        cache.erase(it);
        return;
    }
}

void dns_resolver::expire_after(dns_cache_entry& e, int ttl) {
    e.transient = ttl == 0;
    if (e.transient) {
        e.expiry.clear();
        return;
    }
    e.expiry.callback(ttl * 1000, &dns_resolver::entry_expired, this, as_pointer(e.id));
}

void dns_resolver::drop_transient() {
    // Without a log line: the entries were never kept, and a line here,
    // after the callbacks, would reach the syslog client, whose next search
    // for a name of TTL 0 would end here again.
    for (list_dns_cache_entry::iterator it = cache.begin(); it != cache.end();)
        it = it->transient ? cache.erase(it) : ++it;
}

void dns_resolver::entry_expired(void* resolver, void* entry_id) {
    static_cast<dns_resolver*>(resolver)->cache_remove(as_int(entry_id));
}

void dns_resolver::cache_remove(int entry_id) {
    for (list_dns_cache_entry::iterator it = cache.begin(); it != cache.end(); ++it) {
        if (it->id != entry_id) continue;
        // Logged once the entry is gone: a log line may bring a lookup.
        const str name = it->name;
        const int type = it->type;
        cache.erase(it);
        debug_log(8, "DNS Cache: Removing %s %s\n", type_name(type).c_str(), str(name).c_str());
        return;
    }
}

bool dns_resolver::cache_lookup(const str& name, int type, str& result) {
    return cached_answer(name, type, 0, result);
}

bool dns_resolver::cached_answer(const str& name, int type, int hops, str& result, bool* too_far) const {
    result = str();
    if (too_far) *too_far = false;
    // Domain completion would make the domain's own name of it.
    if (query_name(name).is_empty()) return true;
    const str key = query_name(with_domain(name));
    bool found = false;
    bool beyond = false;
    for (const dns_cache_entry& e : cache) {
        if (e.type != type || !same_name(e.name, key)) continue;
        found = true;
        if (e.value.is_empty()) continue;
        if (hops + e.hops > max_cname_hops) {
            beyond = true;
            continue;
        }
        result += e.value;
        result += str::crlf;
    }
    if (too_far) *too_far = beyond;
    // Logged after the cache was read: a log line may bring a lookup, which
    // may change the cache.
    if (beyond)
        debug_log(3, "DNS: %s is reached through more than %d aliases, not taken\n", str(name).c_str(),
                  max_cname_hops);
    if (found)
        debug_log(8, "DNS cache_lookup: %s %s -> %s\n", type_name(type).c_str(), str(key).c_str(),
                  result.is_empty() ? "none" : str(result.get_line(0, false)).c_str());
    return found;
}

bool dns_resolver::cached_negative(const str& name, int type) const {
    str result;
    return cached_answer(name, type, 0, result) && result.is_empty();
}

bool dns_resolver::cached_failure(const str& name, int type) const {
    if (query_name(name).is_empty()) return false;
    const str key = query_name(with_domain(name));
    bool failed = false;
    for (const dns_cache_entry& e : cache) {
        if (e.type != type || !same_name(e.name, key)) continue;
        if (!e.value.is_empty()) return false;
        failed = failed || e.failed;
    }
    return failed;
}

const dns_cache_entry* dns_resolver::alias_of(const str& name) const {
    if (query_name(name).is_empty()) return nullptr;
    const str key = query_name(with_domain(name));
    for (const dns_cache_entry& e : cache)
        if (e.type == type_cname && same_name(e.name, key) && !e.value.is_empty()) return &e;
    return nullptr;
}

int dns_resolver::follow_aliases(str& name) const {
    // Every alias counts at least once, so a chain that turns back on
    // itself ends here too.
    int hops = 0;
    for (const dns_cache_entry* alias = alias_of(name); alias; alias = alias_of(name)) {
        const int after = hops + (alias->hops > 1 ? alias->hops : 1);
        if (after > max_cname_hops) {
            debug_log(3, "DNS: CNAME chain longer than %d names, stopped at %s\n", max_cname_hops, str(name).c_str());
            return -1;
        }
        hops = after;
        name = alias->value;
    }
    return hops;
}

bool dns_resolver::follow_cname(str& name, str& result) {
    const str first = name;
    const bool ended = follow_aliases(name) >= 0;
    result = name == first ? str() : name;
    return ended;
}

bool dns_resolver::lookup(const str& who, str& name, int type, callback_function callback, void* a, void* b,
                          str& answer, dns_question_budget* budget, bool* server_failed, bool stranger) {
    answer = str();
    bool failed_here = false;
    if (!server_failed) server_failed = &failed_here;
    *server_failed = false;
    // Nothing to ask for: an empty name does not resolve.
    if (query_name(name).is_empty()) return true;
    const str first = query_name(with_domain(name));
    if (dns_walk* w = find_walk(first, type, callback, a, b)) {
        // The caller's walk: under way, its callback still to come; or at
        // its end, which is the answer until the callback has returned.
        name = w->at;
        if (!w->done) return false;
        answer = w->answer;
        *server_failed = w->failed && answer.is_empty();
        if (budget && !w->charged) budget->asked += w->questions;
        w->charged = true;
        return true;
    }
    // A name whose walk passed a bound, or whose question failed, does not
    // resolve for a while, whatever aliases of it are still cached.
    if (cached_negative(name, type)) {
        *server_failed = cached_failure(name, type);
        return true;
    }
    const int hops = follow_aliases(name);
    // The chain goes on past the bound: it turns back on itself, or is
    // longer than any real one. Asking for where it stopped would bring the
    // same aliases again, without end.
    if (hops < 0) {
        debug_log(2, "DNS: the aliases of %s do not end, it does not resolve\n", str(first).c_str());
        cache_add(first, str(), negative_ttl, type);
        return true;
    }
    bool too_far = false;
    if (cached_answer(name, type, hops, answer, &too_far)) {
        if (too_far && answer.is_empty()) cache_add(first, str(), negative_ttl, type);
        *server_failed = !too_far && answer.is_empty() && cached_failure(name, type);
        return true;
    }
    // No query can carry it: it does not resolve, now, and no callback
    // follows.
    if (make_query(with_domain(name), 0, type).is_empty()) return true;
    int most = max_walk_questions;
    if (budget) {
        const int left = budget->limit - budget->asked;
        if (left <= 0) {
            budget->spent = true;
            return true;
        }
        if (left < most) most = left;
    }
    start_walk(who, first, name, hops, most, type, callback, a, b, stranger);
    return false;
}

// ---- walks -------------------------------------------------------------------

dns_walk* dns_resolver::find_walk(int walk_id) {
    for (dns_walk& w : walks)
        if (w.id == walk_id) return &w;
    return nullptr;
}

dns_walk* dns_resolver::find_walk(const str& first, int type, callback_function callback, void* a, void* b) {
    for (dns_walk& w : walks)
        if (w.type == type && w.callback == callback && w.a == a && w.b == b && w.first == first) return &w;
    return nullptr;
}

void dns_resolver::start_walk(const str& who, const str& first, const str& at, int hops, int most_questions, int type,
                              callback_function callback, void* a, void* b, bool stranger) {
    dns_walk fresh;
    fresh.id = next_walk_id;
    next_walk_id = next_walk_id == INT_MAX ? 0 : next_walk_id + 1;
    fresh.first = first;
    fresh.type = type;
    fresh.callback = callback;
    fresh.a = a;
    fresh.b = b;
    fresh.who = who;
    fresh.at = at;
    fresh.hops = hops;
    fresh.most_questions = most_questions;
    fresh.stranger = stranger;
    ask(*walks.push_front(fresh));
}

bool dns_resolver::asked_before(const dns_walk& w, const str& name) {
    const str key = query_name(with_domain(name));
    for (const str& n : w.asked)
        if (n == key) return true;
    return false;
}

void dns_resolver::ask(dns_walk& w) {
    w.questions++;
    w.asked.push_back(query_name(with_domain(w.at)));
    // Copies: the request may settle the walk (a query that fails at once)
    // and so change what it was given.
    const str who = w.who;
    const str at = w.at;
    request(who, at, w.type, &dns_resolver::walk_step, this, as_pointer(w.id), w.stranger);
}

void dns_resolver::settle_if_walk(callback_function callback, void* a, void* b) {
    if (callback == &dns_resolver::walk_step && a == this) settle(as_int(b));
}

void dns_resolver::settle(int walk_id) {
    dns_walk* w = find_walk(walk_id);
    if (!w || w->done) return;
    str end = w->at;
    const int more = follow_aliases(end);
    if (more < 0 || w->hops + more > max_cname_hops) {
        give_up(*w, true);
        return;
    }
    w->hops += more;
    w->at = end;
    str result;
    bool too_far = false;
    // Nothing cached for the name reached: an alias to a name of its own
    // query, asked by the next step; unless the walk asked for it before.
    // Then the aliases turn in a loop, which aliases of TTL 0, gone before
    // each next question, would make it ask along until its bound.
    if (!cached_answer(end, w->type, w->hops, result, &too_far)) {
        if (!asked_before(*w, end)) return;
        debug_log(3, "DNS: the aliases of %s lead back to %s, asked before\n", str(w->first).c_str(),
                  str(end).c_str());
        w = find_walk(walk_id);
        if (w && !w->done) give_up(*w, true);
        return;
    }
    if (result.is_empty() && too_far) {
        give_up(*w, true);
        return;
    }
    w->done = true;
    w->answer = result;
    w->failed = result.is_empty() && cached_failure(end, w->type);
}

void dns_resolver::give_up(dns_walk& w, bool past_aliases) {
    w.done = true;
    w.answer = str();
    const str first = w.first;
    const int type = w.type;
    const int questions = w.questions;
    // Only the caller's budget ran out: the name may still resolve for
    // others, within the bound.
    const bool caller_spent = !past_aliases && questions < max_walk_questions;
    if (past_aliases)
        debug_log(2, "DNS: the aliases of %s %s do not end, it does not resolve (%d questions)\n",
                  type_name(type).c_str(), str(first).c_str(), questions);
    else if (caller_spent)
        debug_log(2, "DNS: the lookup of %s %s by %s asked the %d questions left to its caller\n",
                  type_name(type).c_str(), str(first).c_str(), str(w.who).c_str(), questions);
    else
        debug_log(2, "DNS: the lookup of %s %s asked %d questions, it does not resolve\n", type_name(type).c_str(),
                  str(first).c_str(), questions);
    if (!caller_spent) cache_add(first, str(), negative_ttl, type);
}

void dns_resolver::walk_step(void* resolver, void* walk_id) {
    static_cast<dns_resolver*>(resolver)->step_walk(as_int(walk_id));
}

void dns_resolver::step_walk(int walk_id) {
    dns_walk* w = find_walk(walk_id);
    if (!w) return;
    if (!w->done) {
        if (w->questions < w->most_questions) {
            ask(*w);
            return;
        }
        give_up(*w, false);
    }
    const callback_function callback = w->callback;
    void* const a = w->a;
    void* const b = w->b;
    // The caller looks again from its first name and finds the end; a
    // caller that does not is not waited for.
    if (callback) callback(a, b);
    drop_walk(walk_id);
}

void dns_resolver::drop_walk(int walk_id) {
    for (list_dns_walk::iterator it = walks.begin(); it != walks.end(); ++it) {
        if (it->id != walk_id) continue;
        walks.erase(it);
        return;
    }
}

str dns_resolver::print_cache() const {
    static const str cell("</td><td class=\"normalText\">");
    str out;
    for (const dns_cache_entry& e : cache) {
        out += "<tr><td class=\"normalText\">";
        out += str(e.id, 0);
        out += cell;
        out += html_encode(type_name(e.type));
        out += cell;
        out += html_encode(e.name);
        out += cell;
        out += html_encode(e.value);
        out += cell;
        out += str(e.expiry.remaining(), 0);
        out += "</td></tr>";
    }
    return out;
}
