// Asynchronous name lookups of a phone, with a cache. Each query leaves
// through a UDP tunnel of the daemon of its own, opened on a port the kernel
// picks at random and closed once the query is answered or given up; the
// answer comes back through it and fills the cache, after which the callers'
// callbacks run. Callers look in the cache first and again from their
// callback: the answer, or a negative entry that records the failure, is
// there by then. An answer of TTL 0 is there for the callbacks of the
// requests that waited for it, and gone once the timers run.
//
// An answer counts only when it comes from port 53 of a server the query
// went to, through the query's tunnel, with the query's random id and its
// question (RFC 5452): a host off the path has to guess about 30 bits to
// forge one.
#ifndef APP_DNS_RESOLVER_H
#define APP_DNS_RESOLVER_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

// One cached answer. Values are text: an A record as a dotted quad, a CNAME
// as the canonical name, an SRV or NAPTR set as one line per record. The
// empty value is a negative entry: the name does not resolve. A name has at
// most one alias and one SRV and one NAPTR set: a new one replaces it.
struct dns_cache_entry {
    int id = 0;
    str name;
    int type = 0;
    str value;
    // The aliases of the answer between this name and the records (or, for
    // an alias, between this name and its target), counted into the bound
    // of a chain's aliases.
    int hops = 0;
    timeout expiry;
    // An alias past its TTL, kept while the end of its chain is asked for.
    bool expired = false;
};

// One request waiting for the answer to a query. Requests that joined a
// query already on its way have the query's id, an empty packet and no timer.
struct dns_query {
    // The DNS message id, random and unique among the waiting queries.
    int id = 0;
    void (*callback)(void* a, void* b) = nullptr;
    str name;
    int type = 0;
    void* a = nullptr;
    void* b = nullptr;
    str packet;
    int tries = 0;
    timeout retry;
    // The tunnel the query leaves from (0 until it is first sent) and the
    // servers it was sent to.
    int tunnel = 0;
    list_str servers;
};

// A callback that is owed to a request dropped from a full waiting list.
struct dns_owed_callback {
    void (*callback)(void* a, void* b) = nullptr;
    void* a = nullptr;
    void* b = nullptr;
};

using list_dns_cache_entry = generic_list<dns_cache_entry>;
using list_dns_query = generic_list<dns_query>;
using list_dns_owed_callback = generic_list<dns_owed_callback>;

struct dns_reply;

class dns_resolver {
public:
    // Sends a query through a tunnel to port 53 of the server.
    typedef void (*sender_function)(void* context, int tunnel, const str& server, const str& packet);
    // Opens (open true) or closes a tunnel.
    typedef void (*tunnel_function)(void* context, int tunnel, bool open);
    typedef void (*callback_function)(void* a, void* b);

    // Record types of the interface.
    static constexpr int type_a = 0;
    static constexpr int type_srv = 1;
    static constexpr int type_cname = 2;
    static constexpr int type_naptr = 3;

    static constexpr int cache_size = 32;
    // Requests beyond this many fail their oldest query.
    static constexpr int max_waiting = 48;
    // From this many waiting requests on, every new one is logged.
    static constexpr int busy_waiting = 26;
    static constexpr int negative_ttl = 60;
    // Seconds a name is taken as not resolving after its query was dropped
    // to make room for newer ones.
    static constexpr int crowded_ttl = 5;
    // The longest an answer is kept: one day. A forged or mistaken answer
    // does not outlive it.
    static constexpr int max_ttl = 86400;
    static constexpr int max_cname_hops = 16;
    static constexpr int transmissions = 10;
    // Tunnels open at once; beyond, new queries share the newest one.
    static constexpr int max_tunnels = 16;
    static constexpr int server_port = 53;

    dns_resolver() = default;
    dns_resolver(const dns_resolver&) = delete;
    dns_resolver& operator=(const dns_resolver&) = delete;

    void set_sender(sender_function send, tunnel_function tunnels, void* context);
    // Asks for the records of `name`. The callback runs exactly once, never
    // inside this call: when the answer is in, when the query is given up,
    // or, for a request that fails at once (an empty name, a name no query
    // can carry, no random query id), from a timer. The cache holds the
    // answer or a negative entry by then (an empty name has none: it never
    // resolves).
    void request(const str& who, const str& name, int type, callback_function callback, void* a, void* b);
    // A datagram that arrived on a tunnel from host:port.
    void receive(int tunnel, const str& packet, const str& host, int port);
    // The cached records of `name` itself (no alias followed), one line
    // each: true when the cache holds an answer, false when it holds none.
    // An empty name does not resolve.
    bool cache_lookup(const str& name, int type, str& result);
    // Follows the cached aliases of `name`, which becomes the last name
    // reached; `result` is the last alias read (empty when none). False when
    // the chain goes on past max_cname_hops aliases.
    bool follow_cname(str& name, str& result);
    // Follows the cached alias chain of `name`, which becomes the chain's
    // end, and looks the end up. Either answers now or calls back later,
    // never both:
    // - true: the answer is `answer` (empty when the name does not resolve),
    //   and the callback does not run for this call;
    // - false: the callback runs once, later, and the caller looks again
    //   from its first name (a callback already waiting for the end is not
    //   doubled).
    // A chain that ended without an address is followed on this way, to the
    // address of its end. A chain's aliases are counted from the first name
    // to the records, in one answer or across cached ones: a chain of more
    // than max_cname_hops (it turns back on itself, or never ends) does not
    // resolve. An alias of TTL 0 stays while the end it leads to is asked
    // for, so that the caller that looks again from the first name still
    // reaches that end. An empty name, or one no query can carry, does not
    // resolve.
    bool lookup(const str& who, str& name, int type, callback_function callback, void* a, void* b, str& answer);
    str print_cache() const;
    static str type_name(int type);

    int cache_entries() const { return cache.size(); }
    int waiting_requests() const { return queries.size(); }
    const list_dns_cache_entry& cached() const { return cache; }
    const list_dns_query& waiting() const { return queries; }
    int server_index() const { return server_number; }
    int open_tunnels() const { return tunnels.size(); }

    // The DNS message format (dns_message.cpp).
    static str make_query(const str& name, int id, int type);
    static int reply_id(const str& packet);
    static bool read_name(const str& packet, int position, str& name, int& next);
    static bool is_valid_name(const str& name);
    // The name as a query carries it: its labels joined by single dots.
    static str query_name(const str& name);
    // The question type sent for a record type.
    static int question_type(int type);

private:
    void cache_add(const str& name, const str& value, int ttl, int type, int hops = 0);
    void cache_remove(int entry_id);
    void cache_negative(int query_id, int ttl);
    void complete(int query_id);
    void on_timeout(int query_id);
    void parse_answer(const dns_reply& reply, int query_id);
    str server() const;
    void next_server();
    void transmit(dns_query& q);
    dns_query* query_sent(int query_id);
    int new_query_id();
    int take_tunnel();
    void release_tunnels();
    void make_room();
    // The callback runs from a timer, not inside the request.
    void owe(callback_function callback, void* a, void* b);
    // The cached alias of `name`, or null.
    const dns_cache_entry* alias_of(const str& name) const;
    // Follows the cached aliases of `name` as follow_cname does; the number
    // of aliases followed, or -1 past max_cname_hops.
    int follow_aliases(str& name) const;
    // The records of `name` as cache_lookup gives them, for a chain of
    // `hops` aliases that led to it: records further away than the bound
    // allows are no answer.
    bool cached_answer(const str& name, int type, int hops, str& result) const;
    // True when a query waits for the end of the chain the alias leads on to.
    bool leads_to_query(const str& alias_value);
    void drop_expired_aliases();

    static void retry_expired(void* resolver, void* query_id);
    static void entry_expired(void* resolver, void* entry_id);
    static void run_owed(void* resolver, void*);

    int server_number = 0;
    sender_function sender = nullptr;
    tunnel_function tunnel_switch = nullptr;
    void* sender_context = nullptr;
    // The open tunnels, newest first.
    generic_list<int> tunnels;
    list_dns_cache_entry cache;
    list_dns_query queries;
    list_dns_owed_callback owed;
    timeout owed_timer;
};

#endif
