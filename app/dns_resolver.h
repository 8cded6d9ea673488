// Asynchronous name lookups of a phone, with a cache. Each query leaves
// through a UDP tunnel of the daemon of its own, opened on a port the kernel
// picks at random and closed once the query is answered or given up; the
// answer comes back through it and fills the cache, after which the callers'
// callbacks run. Callers look in the cache first and again from their
// callback: the answer, or a negative entry that records the failure, is
// there by then. A negative entry says either that the name does not
// resolve (a name error, no record of the type, a chain past its bounds) or
// that the servers failed to say (no answer, an answer of failure such as
// SERVFAIL or REFUSED, a query that could not be sent): the second kind is
// marked, lives a few seconds only, and a lookup tells its caller which of
// the two it met. An answer of TTL 0 is there for the callbacks of the
// requests that waited for it, and gone once they have run.
//
// A lookup that has to ask (`lookup`) is a walk along the name's aliases,
// kept by the resolver until its caller has its answer: where the chain has
// reached, the aliases passed and the questions asked. The caller that
// looks again from its first name resumes the walk where it stood, whatever
// the cache has dropped meanwhile, and every walk ends within a bound of
// aliases and questions, for every caller.
//
// Each log line of the resolver is written while its lists are whole (a
// request dropped is out of the waiting list, an entry removed out of the
// cache): a log hook may look a name up from inside it.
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
// A name has at most one negative entry of a type.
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
    // An entry of TTL 0: there for the callbacks of the requests that
    // waited for the answer that brought it, and dropped once they have run.
    bool transient = false;
    // A negative entry made because the servers failed to answer, not
    // because the name does not resolve: it may well resolve, and is asked
    // again once the entry (of failed_ttl seconds) is gone.
    bool failed = false;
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
    // When the query is given up, whatever the servers it went to: armed
    // with the first transmission, and kept when a change of the servers
    // sends the query again, so that changes cannot keep it waiting.
    timeout give_up;
    // The tunnel the query leaves from (0 until it is first sent) and the
    // servers it was sent to.
    int tunnel = 0;
    list_str servers;
    // A request the phone makes for itself, not for a stranger. On the
    // request that sent the query: the query is the phone's own, made so by
    // any of its requests (one that joins it makes it so).
    bool own = true;
};

// A lookup under way, from the caller's first name to the records at the
// end of its aliases. Its state is its own, not the cache's: an answer
// that pushes the aliases out of the cache, or an alias of TTL 0 gone once
// the timers run, does not send it back to its first name. The answer is
// taken when it arrives and kept until the caller's callback has returned.
// A walk under way has its request in the waiting list, which is bounded
// (max_waiting), or its next step due from a timer now; one at its end is
// dropped once its callback has run, whether the caller looked or not.
struct dns_walk {
    int id = 0;
    // The caller: its first name (domain completed, labels joined by single
    // dots), the type asked and the callback with its arguments.
    str first;
    int type = 0;
    void (*callback)(void* a, void* b) = nullptr;
    void* a = nullptr;
    void* b = nullptr;
    str who;
    // The name the chain has reached: the one asked for, or its end.
    str at;
    // Aliases passed from the first name, and questions asked.
    int hops = 0;
    int questions = 0;
    // The names asked, as the queries carry them: a chain that leads back
    // to one of them turns in a loop, and the walk ends there.
    list_str asked;
    // Questions it may ask: max_walk_questions, or what was left of its
    // caller's budget when it began.
    int most_questions = 0;
    // Its questions were taken from its caller's budget.
    bool charged = false;
    // The walk has its end: the records of `at`, or empty when the name
    // does not resolve.
    bool done = false;
    str answer;
    // The empty end came from servers that failed to answer.
    bool failed = false;
    // Made for a stranger: its questions give way first in a full list.
    bool stranger = false;
};

// The questions that a caller's lookups may ask in all, whatever their
// walks: a SIP message's routing, a STUN search. A walk begun for the
// caller asks at most what is left; its questions are taken from the budget
// when the caller looks again and gets its end.
struct dns_question_budget {
    int limit = 0;
    int asked = 0;
    // Set by a lookup that would have had to ask with nothing left: it
    // answered "does not resolve" for this caller, without a question.
    bool spent = false;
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
using list_dns_walk = generic_list<dns_walk>;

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

    // Entries kept; entries of TTL 0 come on top while the callbacks of
    // their answer run.
    static constexpr int cache_size = 32;
    // Requests beyond this many fail a query: the oldest that only
    // strangers' requests wait for, else the oldest of the phone's own.
    static constexpr int max_waiting = 48;
    // From this many waiting requests on, every new one is logged.
    static constexpr int busy_waiting = 26;
    static constexpr int negative_ttl = 60;
    // Seconds a name whose query the servers failed (no answer, an answer of
    // failure, a query that could not be sent) is taken as not resolving:
    // long enough that the callers, which look again from their callbacks,
    // do not ask again at once; short enough that the next try of a client
    // (a REGISTER again after 60 s) asks again.
    static constexpr int failed_ttl = 5;
    // Seconds a name is taken as not resolving after its query was dropped
    // to make room for newer ones (a failure of the kind above).
    static constexpr int crowded_ttl = 5;
    // The longest an answer is kept: one day. A forged or mistaken answer
    // does not outlive it.
    static constexpr int max_ttl = 86400;
    static constexpr int max_cname_hops = 16;
    // Questions one walk asks at most: one per name of a chain within the
    // bound. Past it the first name does not resolve for negative_ttl.
    static constexpr int max_walk_questions = max_cname_hops + 1;
    // Records of one answer that are kept: of its addresses the last ones,
    // those the callers find first; of an SRV or NAPTR set those that rank
    // first (dns_message.h). An answer of many addresses does not push the
    // rest of the cache out, and no set grows past this many lines.
    static constexpr int max_answer_records = 8;
    static constexpr int transmissions = 10;
    // Milliseconds from a query's first transmission to its giving up: the
    // delays between its transmissions.
    static constexpr int give_up_ms = 45500;
    // Tunnels open at once; beyond, new queries share the newest one.
    static constexpr int max_tunnels = 16;
    static constexpr int server_port = 53;

    dns_resolver() = default;
    dns_resolver(const dns_resolver&) = delete;
    dns_resolver& operator=(const dns_resolver&) = delete;

    void set_sender(sender_function send, tunnel_function tunnels, void* context);
    // Watches the DNS server settings of the current phone (dns_server1 and
    // dns_server2), as they are now and whenever they change.
    void start();
    static void on_setting(int id, const str& value, void* context, void* argument);
    // The servers of the settings differ from those the resolver last saw:
    // nothing learnt from the old ones is kept. The cache is emptied,
    // negative entries and answers alike; every waiting query that went to a
    // server no longer set starts again at the new servers, as a new query
    // (a new id, a new tunnel, its retries from the first, but its give-up
    // time as it was), and its requests keep waiting for it, so each
    // callback still runs once (one that went nowhere yet goes with its next
    // retry, as before); a walk under way starts again from its first name,
    // whatever aliases the old servers gave it, with its count of questions
    // from zero. A walk already at its end keeps the answer its callback,
    // already due, hands over. A change of dns_server1 to a server sends the
    // queries there first; otherwise the server in use stays, unless its
    // setting is now empty and the other one's is not.
    void servers_changed();
    // Whether anything was learnt from or asked of a server: entries in the
    // cache, or a query sent.
    bool heard_from_servers() const;
    // Takes a change of the servers that no observer reported yet (one made
    // while they were held off) before a query goes out.
    void take_change_of_servers();
    // Asks for the records of `name`. The callback runs exactly once, never
    // inside this call: when the answer is in, when the query is given up,
    // or, for a request that fails at once (an empty name, a name no query
    // can carry, no random query id), from a timer. The cache holds the
    // answer or a negative entry by then (an empty name has none: it never
    // resolves). A request made for a stranger (`stranger`) gives way to the
    // phone's own in a full waiting list, and fails at once, as a dropped
    // one does, when only the phone's own queries fill it.
    void request(const str& who, const str& name, int type, callback_function callback, void* a, void* b,
                 bool stranger = false);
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
    // - false: a walk goes on from where the cache left off, and the
    //   callback runs once, later, when it has its end (or it passed a
    //   bound); the caller then looks again from its first name and gets
    //   that end. A walk is one per first name, type, callback and
    //   arguments: a caller that looks again while its walk is under way
    //   gets false again, and its callback is not doubled.
    // A chain's aliases are counted from the first name to the records, in
    // one answer or across cached ones. A walk whose aliases lead back to a
    // name it asked for before (a loop, of aliases of TTL 0 too), that
    // passes max_cname_hops aliases (the chain turns back on itself, or
    // never ends) or asks max_walk_questions questions ends with a log line
    // and a negative entry for the first name, which then does not resolve
    // for negative_ttl without a question: a first name with a negative entry
    // does not resolve, whatever aliases of it are cached. An empty name,
    // or one no query can carry, does not resolve.
    // With a budget, the walk asks at most what is left of it, and the
    // questions of the walk are taken from it when the caller gets the end;
    // a walk cut short by the budget leaves no negative entry (the name may
    // resolve for others). A lookup that would have to ask with nothing left
    // answers "does not resolve" and sets `spent`.
    // With `server_failed`, a lookup that answers now says there whether a
    // "does not resolve" comes from servers that failed to answer (the
    // name may exist) rather than from the name; false for any other answer.
    // A lookup made for a stranger (`stranger`: the answer to a stranger's
    // request, a NOTIFY to a watcher) asks questions that give way to the
    // phone's own in a full waiting list (request).
    bool lookup(const str& who, str& name, int type, callback_function callback, void* a, void* b, str& answer,
                dns_question_budget* budget = nullptr, bool* server_failed = nullptr, bool stranger = false);
    str print_cache() const;
    static str type_name(int type);

    int cache_entries() const { return cache.size(); }
    int waiting_requests() const { return queries.size(); }
    int walks_under_way() const { return walks.size(); }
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
    // `failed` marks a negative entry as made from a failure of the servers.
    void cache_add(const str& name, const str& value, int ttl, int type, int hops = 0, bool failed = false);
    void cache_remove(int entry_id);
    // Arms the entry's expiry, or marks an entry of TTL 0 transient.
    void expire_after(dns_cache_entry& e, int ttl);
    void drop_transient();
    void cache_negative(int query_id, int ttl, bool failed = false);
    void complete(int query_id);
    void on_timeout(int query_id);
    // The query's give-up time came: a failure entry for its name, and the
    // callbacks.
    void give_up_query(int query_id);
    // `truncated`: the reply has its TC bit set.
    void parse_answer(const dns_reply& reply, int query_id, bool truncated);
    str server() const;
    void next_server();
    // Sends the waiting query again (or first). Everything it calls out to
    // may log, and a log line may bring a lookup: the query is found again
    // by its id after each call.
    void transmit(int query_id);
    dns_query* query_sent(int query_id);
    int new_query_id();
    int take_tunnel();
    void release_tunnels();
    // Makes room for one more request: false when the request, a
    // stranger's, is to fail instead, the list being full of the phone's
    // own queries.
    bool make_room(bool stranger);
    // The request that sent the query to give way first in a full list:
    // the oldest of strangers only, else the oldest.
    list_dns_query::iterator query_to_drop();
    // The callbacks run from a timer, not inside the request; the walks
    // among them take their answer first.
    void owe(callback_function callback, void* a, void* b);
    void owe(const list_dns_owed_callback& due);
    // The cached alias of `name`, or null.
    const dns_cache_entry* alias_of(const str& name) const;
    // Follows the cached aliases of `name` as follow_cname does; the number
    // of aliases followed, or -1 past max_cname_hops.
    int follow_aliases(str& name) const;
    // The records of `name` as cache_lookup gives them, for a chain of
    // `hops` aliases that led to it: records further away than the bound
    // allows are no answer, and set `too_far`.
    bool cached_answer(const str& name, int type, int hops, str& result, bool* too_far = nullptr) const;
    // True when the name's only entries of the type are negative ones.
    bool cached_negative(const str& name, int type) const;
    // True when the name's only entries of the type are negative and made
    // from a failure of the servers.
    bool cached_failure(const str& name, int type) const;

    // Walks.
    dns_walk* find_walk(int walk_id);
    dns_walk* find_walk(const str& first, int type, callback_function callback, void* a, void* b);
    void start_walk(const str& who, const str& first, const str& at, int hops, int most_questions, int type,
                    callback_function callback, void* a, void* b, bool stranger);
    // Asks the question for the name the walk has reached.
    void ask(dns_walk& w);
    // The walk asked for `name` before.
    static bool asked_before(const dns_walk& w, const str& name);
    // Sends the waiting query again as a new one: a new id and packet, no
    // tunnel yet, no server it went to, its retries from the first; its
    // give-up time stays. The id
    // it has now, or -1 when it waits no more.
    int renew_query(int query_id);
    // Takes what the cache holds for the walk's name as soon as its query
    // is over, before any callback runs: its end, or the next name to ask.
    void settle(int walk_id);
    // The walk ends without an answer, past the bound of aliases or of
    // questions: a log line and a negative entry for its first name (none
    // when only its caller's budget ran out).
    void give_up(dns_walk& w, bool past_aliases);
    void step_walk(int walk_id);
    void drop_walk(int walk_id);
    // A request that leaves the waiting list: a walk's takes its answer now.
    void settle_if_walk(callback_function callback, void* a, void* b);

    static void retry_expired(void* resolver, void* query_id);
    static void give_up_expired(void* resolver, void* query_id);
    static void entry_expired(void* resolver, void* entry_id);
    static void run_owed(void* resolver, void*);
    static void walk_step(void* resolver, void* walk_id);

    int server_number = 0;
    // The servers of the settings when the resolver last took a change of
    // them: dns_server1, a line end, dns_server2. While the daemon loads the
    // settings (or a provisioning file sets them) their changes reach no
    // observer, and a query sent meanwhile takes the change first; what was
    // asked of the servers loaded is not asked again when the load ends.
    str servers_seen;
    sender_function sender = nullptr;
    tunnel_function tunnel_switch = nullptr;
    void* sender_context = nullptr;
    // The open tunnels, newest first.
    generic_list<int> tunnels;
    list_dns_cache_entry cache;
    list_dns_query queries;
    // Newest first.
    list_dns_walk walks;
    list_dns_owed_callback owed;
    timeout owed_timer;
};

#endif
