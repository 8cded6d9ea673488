// Asynchronous name lookups of a phone, with a cache. Queries leave through
// the daemon's DNSR tunnel; the answers come back through it and fill the
// cache, after which the callers' callbacks run. Callers look in the cache
// first and again from their callback: the answer, or a negative entry that
// records the failure, is there by then.
#ifndef APP_DNS_RESOLVER_H
#define APP_DNS_RESOLVER_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

// One cached answer. Values are text: an A record as a dotted quad, a CNAME
// as the canonical name, an SRV or NAPTR set as one line per record. The
// empty value is a negative entry: the name does not resolve.
struct dns_cache_entry {
    int id = 0;
    str name;
    int type = 0;
    str value;
    timeout expiry;
};

// One request waiting for the answer to a query. Requests that joined a
// query already on its way have the query's id, an empty packet and no timer.
struct dns_query {
    int id = 0;
    void (*callback)(void* a, void* b) = nullptr;
    str name;
    int type = 0;
    void* a = nullptr;
    void* b = nullptr;
    str packet;
    int tries = 0;
    timeout retry;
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
    typedef void (*sender_function)(void* context, const str& server, const str& packet);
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
    // The longest TTL whose milliseconds still fit an int.
    static constexpr int max_ttl = 2147483;
    static constexpr int max_cname_hops = 16;
    static constexpr int transmissions = 10;

    dns_resolver() = default;
    dns_resolver(const dns_resolver&) = delete;
    dns_resolver& operator=(const dns_resolver&) = delete;

    void set_sender(sender_function fn, void* context);
    void request(const str& who, const str& name, int type, callback_function callback, void* a, void* b);
    void receive(const str& packet, const str& host, int port);
    bool cache_lookup(const str& name, int type, str& result);
    bool follow_cname(str& name, str& result);
    str print_cache() const;
    static str type_name(int type);

    int cache_entries() const { return cache.size(); }
    int waiting_requests() const { return queries.size(); }
    const list_dns_cache_entry& cached() const { return cache; }
    const list_dns_query& waiting() const { return queries; }
    int server_index() const { return server_number; }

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
    void cache_add(const str& name, const str& value, int ttl, int type);
    void cache_remove(int entry_id);
    void cache_negative(int query_id, int ttl);
    void complete(int query_id);
    void on_timeout(int query_id);
    void parse_answer(const dns_reply& reply, int query_id);
    str server() const;
    void next_server();
    void transmit(const str& packet) const;
    dns_query* query_sent(int query_id);
    void make_room();

    static void retry_expired(void* resolver, void* query_id);
    static void entry_expired(void* resolver, void* entry_id);
    static void run_owed(void* resolver, void*);

    int server_number = 0;
    sender_function sender = nullptr;
    void* sender_context = nullptr;
    list_dns_cache_entry cache;
    list_dns_query queries;
    list_dns_owed_callback owed;
    timeout owed_timer;
};

#endif
