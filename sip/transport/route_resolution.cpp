#include "sip/transport/route_resolution.h"

#include <cstdint>
#include <cstdlib>

#include "app/dns_message.h"
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/message/sip_uri.h"
#include "sip/transport/naptr.h"
#include "sip/transport/packet_output.h"

namespace {

const str word_udp("udp");
const str word_tcp("tcp");
const str word_tls("tls");
const str word_enum("enum");
const str prefix_sip_udp("_sip._udp.");
const str prefix_sip_tcp("_sip._tcp.");
const str prefix_sips_tcp("_sips._tcp.");
const str reason_not_found("Not Found");
const str reason_network_failure("Network Failure");
const str reason_dns_failure("DNS Server Failure");
// The local answer of a request whose lookups met DNS servers that failed
// to answer: timed out, as a request no destination answered. A REGISTER
// that gets it is tried again after a minute, not after half its expiry.
constexpr int dns_failure_code = 408;
// How long before the end of a request's lifetime its lookup deadline runs:
// the lifetime's end would drop it without an answer.
constexpr int deadline_margin_ms = 1000;

bool is_transport_word(const str& word) { return word == word_udp || word == word_tcp || word == word_tls; }

int default_port(const str& transport) { return transport == word_tls ? 5061 : 5060; }

}  // namespace

str transport_name(const str& word) {
    for (const str* known : {&word_udp, &word_tcp, &word_tls})
        if (word == *known) return *known;
    return word.to_lower();
}

namespace {

dns_resolver* current_dns() {
    phone* p = current_phone_or_null();
    return p ? &p->dns : nullptr;
}

// What a step of the walk leaves to do.
enum class step { again, stop };

// A lookup's outcome: the cache answered (maybe negatively), a query is on
// its way, or the message has asked too many and its candidates are gone.
enum class found { answer, waiting, given_up };

// The lookup deadline of a request ran out while it still waited: the DNS
// servers kept it waiting all its lifetime. It fails now as timed out.
void lookup_deadline_expired(void* agent_pointer, void* id_value) {
    sip& agent = *static_cast<sip*>(agent_pointer);
    const int id = pointer_id(id_value);
    pending_packet* p = agent.find_pending(id);
    if (!p) return;
    debug_log(2, "route_pending_packet %d: the DNS servers did not answer within the message's lifetime\n", id);
    p->candidates.clear();
    p->set_failure(dns_failure_code, reason_dns_failure);
    agent.pending_packet_timeout(id);
}

// A request waits for a lookup: its deadline runs shortly before its
// lifetime ends, unless its routing goes on before. One of the phone's own
// kept past its lifetime (it moved on to its next server when the last one
// stayed silent) has a transaction's time for it.
void await_lookup(sip& agent, pending_packet& p) {
    if (!p.is_request() || p.request.get().lookup_deadline.armed()) return;
    const int64_t now = clock_now_ms();
    const int64_t end = p.expires_ms - deadline_margin_ms > now ? p.expires_ms : now + 64LL * agent.t1();
    const int64_t left = end - deadline_margin_ms - now;
    p.request.edit().lookup_deadline.callback(left > 0 ? static_cast<int>(left) : 0, &lookup_deadline_expired, &agent,
                                              id_pointer(p.id));
}

// Looks `name` up (after its cached CNAME chain): the answer when the cache
// holds one, a negative entry included; otherwise a walk asks, whose end
// resumes the routing of the record. A name the resolver would refuse counts
// as a negative answer. The walks of one message ask max_lookups questions
// in all: each asks at most what the message has left, and once nothing is
// left the message fails. The questions of a message that is not the
// phone's own (an answer to a stranger's request, a NOTIFY to a watcher)
// are asked for a stranger: they give way to the phone's own.
found lookup(sip& agent, pending_packet& p, const char* tag, str& name, int type, str& answer) {
    const int id = p.id;
    answer = str();
    dns_resolver* dns = current_dns();
    if (!dns || name.is_empty() || !dns_resolver::is_valid_name(name)) {
        str n(name);
        debug_log(2, "route_pending_packet %d: cannot look up \"%s\"\n", id, n.c_str());
        return found::answer;
    }
    dns_question_budget budget;
    budget.limit = max_lookups;
    budget.asked = p.lookups;
    bool server_failed = false;
    const bool now = dns->lookup(str(tag), name, type, &route_pending_packet_callback, &agent, id_pointer(id), answer,
                                 &budget, &server_failed, p.owner == record_owner::stranger);
    p.lookups = budget.asked;
    if (!now) {
        await_lookup(agent, p);
        return found::waiting;
    }
    if (budget.spent) {
        static log_throttle given_up[record_owners];
        given_up[by_owner(p.owner)].write(1, "route_pending_packet %d: %d DNS questions asked, giving up\n", id,
                                          max_lookups);
        p.candidates.clear();
        return found::given_up;
    }
    if (server_failed) {
        // The routing goes on with the other candidates; should they run
        // out, the request fails as timed out.
        str n(name);
        debug_log(2, "route_pending_packet %d: the DNS servers failed to answer for %s\n", id, n.c_str());
        p.server_failed = true;
    }
    return found::answer;
}

// Counts an expansion of the record; past the bound its candidates are
// dropped so that the walk ends in the local failure answer.
bool count_expansion(pending_packet& p) {
    if (++p.expansions <= max_expansions) return true;
    static log_throttle given_up[record_owners];
    given_up[by_owner(p.owner)].write(1, "route_pending_packet %d: more than %d route expansions, giving up\n", p.id,
                                      max_expansions);
    p.candidates.clear();
    return false;
}

step direct(sip& agent, pending_packet& p, const str& candidate) {
    p.candidates.pop_front();
    p.transport = transport_name(candidate.get_field(0, ' '));
    p.host = candidate.get_field(1, ' ');
    const str port_text = candidate.get_field(2, ' ');
    // A plan of route_plan_to names the server its first message was routed
    // by; candidates that lookups made name none.
    if (p.is_request() && p.server_name().is_empty()) p.request.edit().server_name = candidate.get_field(3, ' ');
    p.port = port_text.value();
    if (p.transport == word_udp && p.port == 0) p.port = 5060;
    const int code = p.transport == word_udp ? 599 : p.transport == word_tcp ? 598 : 597;
    p.set_failure(code, reason_network_failure);
    if (!is_usable_host(p.host) || p.port < 0 || p.port > 65535 || port_text.value_overflows()) {
        str c(candidate);
        debug_log(1, "route_pending_packet %d: unusable destination %s\n", p.id, c.c_str());
        return step::again;
    }
    if (agent.is_dirty_host(p.transport, p.host, p.port)) {
        str t(p.transport), h(p.host);
        debug_log(6, "Did not route packet to %s:%s:%d because host is marked as unreachable\n", t.c_str(),
                  h.c_str(), p.port);
        return step::again;
    }
    send_first(agent, p);
    return step::stop;
}

step enum_candidate(sip& agent, pending_packet& p, const str& candidate) {
    sip_uri domain(candidate.get_field(1, ' '));
    domain.parse();
    str name = domain.host;
    if (name.is_empty()) {
        // The number was no E.164 digit string: nothing to look up, and no
        // answer will ever come. Fail now rather than at the lifetime.
        debug_log(1, "route_pending_packet %d: ENUM candidate without domain\n", p.id);
        p.candidates.clear();
        return step::again;
    }
    str answer;
    const found result = lookup(agent, p, "SIP ENUM", name, dns_resolver::type_naptr, answer);
    if (result != found::answer) return result == found::waiting ? step::stop : step::again;
    p.candidates.pop_front();
    if (!count_expansion(p) || answer.is_empty()) return step::again;
    return naptr_enum_step(agent, p, domain, answer) ? step::stop : step::again;
}

step url_candidate(sip& agent, pending_packet& p, const str& candidate) {
    str transport = candidate.get_field(1, ' ').to_lower();
    if (!is_transport_word(transport)) transport = str();
    sip_uri uri(candidate.get_field(2, ' '));
    const str uri_transport = uri.get_param(str("transport")).to_lower();
    if (is_transport_word(uri_transport)) transport = uri_transport;
    const str maddr = uri.get_param(str("maddr"));
    uri.parse();
    const str host = uri.host;
    const bool sips = uri.scheme == "sips";
    // The first URI a request is routed by names the server; what DNS makes
    // of it later (a NAPTR target among them) does not.
    if (p.is_request() && p.server_name().is_empty()) p.request.edit().server_name = host;

    if (!maddr.is_empty()) {
        p.candidates.pop_front();
        if (!count_expansion(p)) return step::again;
        const int port = uri.port.is_empty() ? default_port(transport) : uri.port.value();
        if (transport.is_empty()) transport = word_udp;
        p.candidates.push_front(str("a ") + transport + " " + maddr + " " + str(port, 0));
        return step::again;
    }
    if (host.is_empty()) {
        str c(candidate);
        debug_log(1, "route_pending_packet %d: URL without host %s\n", p.id, c.c_str());
        p.candidates.pop_front();
        return step::again;
    }
    if (is_ip_address(host)) {
        if (transport.is_empty()) transport = sips ? word_tls : word_udp;
        const int port = uri.port.is_empty() ? default_port(transport) : uri.port.value();
        p.candidates.pop_front();
        if (!count_expansion(p)) return step::again;
        p.candidates.push_front(transport + " " + host + " " + str(port, 0));
        return step::again;
    }
    str name = host;
    str answer;
    if (!uri.port.is_empty()) {
        const found result = lookup(agent, p, "SIP A", name, dns_resolver::type_a, answer);
        if (result != found::answer) return result == found::waiting ? step::stop : step::again;
        p.candidates.pop_front();
        if (!count_expansion(p) || answer.is_empty()) return step::again;
        if (transport.is_empty()) transport = sips ? word_tls : word_udp;
        p.candidates.push_front(transport + " " + answer.get_field(0, str::lws) + " " + uri.port);
        return step::again;
    }
    const found result = lookup(agent, p, "SIP NAPTR", name, dns_resolver::type_naptr, answer);
    if (result != found::answer) return result == found::waiting ? step::stop : step::again;
    if (!count_expansion(p)) return step::again;
    if (!answer.is_empty()) {
        naptr_url_step(p, uri.print(), sips, answer);
        return step::again;
    }
    p.candidates.pop_front();
    str host_part = name;
    const str alt = uri.get_param(str("alt"));
    if (p.sent->get_header(str("Event"), str("o")) == "sip-config" && !alt.is_empty()) host_part = alt + "." + name;
    p.candidates.push_front(str("a ") + (transport.is_empty() ? word_udp : transport) + " " + host_part + " " +
                            str(default_port(transport), 0));
    if (transport != word_tcp && transport != word_tls)
        p.candidates.push_front(str("srv udp ") + prefix_sip_udp + name);
    if (transport == word_tcp || transport == word_tls ||
        (transport.is_empty() && agent.local_address(0) == agent.contact_address(0)))
        p.candidates.push_front(str("srv tcp ") + (transport == word_tls ? prefix_sips_tcp : prefix_sip_tcp) + name);
    return step::again;
}

void check_transport_word(const str& transport) {
    if (is_transport_word(transport)) return;
    str t(transport);
    debug_log(0, "Unknown transport layer %s\n", t.c_str());
}

step a_candidate(sip& agent, pending_packet& p, const str& candidate) {
    p.set_failure(404, reason_not_found);
    const str transport = candidate.get_field(1, ' ');
    check_transport_word(transport);
    str host = candidate.get_field(2, ' ');
    str port = candidate.get_field(3, ' ');
    if (port.is_empty()) port = str(default_port(transport), 0);
    str answer;
    if (is_ip_address(host)) {
        answer = host;
    } else {
        const found result = lookup(agent, p, "SIP A", host, dns_resolver::type_a, answer);
        if (result != found::answer) return result == found::waiting ? step::stop : step::again;
    }
    p.candidates.pop_front();
    if (!count_expansion(p) || answer.is_empty()) return step::again;
    const str address = answer.get_field(0, str::lws);
    if (is_ip_address(answer))
        p.candidates.push_front(transport + " " + address + " " + port);
    else
        p.candidates.push_front(str("a ") + transport + " " + address + " " + port);
    return step::again;
}

step srv_candidate(sip& agent, pending_packet& p, const str& candidate) {
    p.set_failure(404, reason_not_found);
    const str transport = candidate.get_field(1, ' ');
    check_transport_word(transport);
    str name = candidate.get_field(2, ' ');
    str answer;
    const found result = lookup(agent, p, "SIP SRV", name, dns_resolver::type_srv, answer);
    if (result != found::answer) return result == found::waiting ? step::stop : step::again;
    p.candidates.pop_front();
    if (!count_expansion(p) || answer.is_empty()) return step::again;
    const list_str order = weighted_order(answer);
    for (auto it = order.last(); it != order.end(); --it) {
        const str target = it->get_field(2, ' ');
        const str port = it->get_field(3, ' ');
        if (is_ip_address(target))
            p.candidates.push_front(transport + " " + target + " " + port);
        else
            p.candidates.push_front(str("a ") + transport + " " + target + " " + port);
    }
    return step::again;
}

}  // namespace

str route_plan_to(const pending_packet& p) {
    str plan = p.transport + " " + p.host + " " + str(p.port, 0);
    if (!p.server_name().is_empty()) plan += str(" ") + p.server_name();
    return plan;
}

bool is_usable_host(const str& host) {
    if (host.is_empty()) return false;
    for (int i = 0; i < host.length(); i++) {
        const char c = host[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

void route_pending_packet_callback(void* agent, void* id) {
    route_pending_packet(*static_cast<sip*>(agent), pointer_id(id));
}

void route_pending_packet(sip& agent, int id) {
    // The routing goes on: the lookup it waited for, if any, is over.
    if (pending_packet* p = agent.find_pending(id); p && p->request.made()) p->request.edit().lookup_deadline.clear();
    for (;;) {
        pending_packet* p = agent.find_pending(id);
        if (!p) return;
        if (p->candidates.empty()) {
            if (p->is_request()) {
                // No destination was found, but a DNS server that failed
                // may have hidden one: the request timed out.
                if (p->server_failed && p->failure_code == 404) p->set_failure(dns_failure_code, reason_dns_failure);
                agent.pending_packet_timeout(id);
            } else {
                str call(p->call_id);
                debug_log(2, "Could not determine destination address on reply\n%s", call.c_str());
                agent.pending_packet_remove(id);
            }
            return;
        }
        const str candidate = *p->candidates.begin();
        str shown(candidate);
        debug_log(8, "route_pending_packet %d: entry=%s\n", id, shown.c_str());
        const str kind = candidate.get_field(0, ' ');
        step next;
        if (is_transport_word(kind))
            next = direct(agent, *p, candidate);
        else if (kind == word_enum)
            next = enum_candidate(agent, *p, candidate);
        else if (kind == "url")
            next = url_candidate(agent, *p, candidate);
        else if (kind == "a")
            next = a_candidate(agent, *p, candidate);
        else if (kind == "srv")
            next = srv_candidate(agent, *p, candidate);
        else {
            str k(kind);
            debug_log(0, "Internal error: Unknown DNS resolve type %s\n", k.c_str());
            // Nothing will ever resolve it: fail now instead of at the end
            // of the record's lifetime.
            p->candidates.clear();
            next = step::again;
        }
        if (next == step::stop) return;
    }
}

list_str weighted_order(const str& answer) {
    list_str lines;
    int i = 0;
    const int n = answer.length();
    while (i < n) {
        int j = i;
        while (j < n && answer[j] != '\r' && answer[j] != '\n') j++;
        if (j > i) lines.push_back(answer.substr(i, j - i));
        while (j < n && (answer[j] == '\r' || answer[j] == '\n')) j++;
        i = j;
    }
    list_str result;
    while (!lines.empty()) {
        unsigned lowest = 0;
        bool first = true;
        for (const str& line : lines) {
            const unsigned priority = line.get_field(0, ' ').uvalue();
            if (first || priority < lowest) lowest = priority;
            first = false;
        }
        list_str group;
        uint64_t sum = 0;
        for (auto it = lines.begin(); it != lines.end();) {
            if (it->get_field(0, ' ').uvalue() == lowest) {
                group.push_back(*it);
                sum += set_record_weight(it->get_field(1, ' ').uvalue());
                it = lines.erase(it);
            } else {
                ++it;
            }
        }
        while (!group.empty()) {
            for (auto it = group.begin(); it != group.end();) {
                const uint64_t weight = set_record_weight(it->get_field(1, ' ').uvalue());
                const uint64_t r = static_cast<uint64_t>(random() % 32768);
                if (weight * 32768 >= r * sum) {
                    result.push_back(*it);
                    sum -= weight;
                    it = group.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    return result;
}
