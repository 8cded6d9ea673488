// Finding the STUN server of an identity: the configured server (a dotted
// quad, or a name looked up by its A record), else, when none is
// configured, the SRV records of the identity's domain, tried in the order
// a SIP route tries them. Lookups go through the phone's DNS resolver; when one
// has to wait, the resolver calls back here with the same line and the
// search goes on with what it found so far: an SRV record taken is not asked
// for again, so answers of TTL 0 (used once, not kept) still lead on.
//
// A configured name that does not resolve is a failure of the moment (a
// DNS server that is silent or fails, a name not yet there): the search
// reports no stand-in for it, which the agent would keep for good, but
// looks the name up again later, the delay doubling up to a bound. Each
// retry asks at most one walk of questions, and a silent server is never
// asked in a tight loop.
#include <algorithm>

#include "app/dns_message.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/transport/route_resolution.h"

namespace {

enum class lookup_result { found, none, waiting };

// DNS questions one search asks in all: each of its three names (the
// configured server, the SRV name, the SRV target) may lead through a chain
// of aliases, each asked for on its own. A walk asks at most what is left;
// once nothing is left the search gives up, whatever the server answers.
constexpr int max_stun_questions = 3 * dns_resolver::max_walk_questions;

// Seconds before a configured name that did not resolve is looked up again:
// first once the resolver's negative entry of the failure has surely run
// out (a retry that still met it would ask nothing), then twice as long
// after each failure, up to a quarter of an hour.
constexpr int first_name_retry = 2 * dns_resolver::negative_ttl;
constexpr int last_name_retry = 900;

// The first line of the cached answer for `name` (of an SRV set, the
// record to try first, as a SIP route tries them), or a walk whose end goes
// on with the search of `line`. A name the resolver would not ask about
// counts as one without records; so does every name that would need a
// question once the search has asked all it may.
lookup_result lookup(sip& agent, int line, const char* tag, const str& host, int type, str& answer) {
    answer = str();
    phone* p = current_phone_or_null();
    if (!p) return lookup_result::none;
    dns_resolver& dns = p->dns;
    if (host.is_empty() || !dns_resolver::is_valid_name(host)) return lookup_result::none;
    sip::stun_search& search = agent.stun_searches[line];
    dns_question_budget budget;
    budget.limit = max_stun_questions;
    budget.asked = search.lookups;
    str name(host);
    str cached;
    const bool now =
        dns.lookup(str(tag), name, type, &sip::resolve_stun_server_callback, &agent, id_pointer(line), cached, &budget);
    search.lookups = budget.asked;
    if (!now) return lookup_result::waiting;
    if (budget.spent) debug_log(1, "STUN: %d DNS questions for line %d, no more asked\n", max_stun_questions, line);
    if (type == dns_resolver::type_srv) {
        const list_str order = weighted_order(cached);
        if (!order.empty()) answer = order.front();
    } else {
        answer = cached.get_line(0, false);
    }
    return answer.is_empty() ? lookup_result::none : lookup_result::found;
}

void look_up_again(void* agent, void* line) { static_cast<sip*>(agent)->resolve_stun_server(pointer_id(line)); }

// The configured name of `line` did not resolve: a new search comes after
// the line's delay, which doubles for the next failure.
void retry_name_later(sip& agent, int line, const str& name) {
    sip::stun_name_retry& retry = agent.stun_name_retries[line];
    retry.delay = retry.delay <= 0 ? first_name_retry : std::min(2 * retry.delay, last_name_retry);
    str n(name);
    debug_log(1, "STUN: server %s could not be resolved, looked up again in %d s\n", n.c_str(), retry.delay);
    retry.timer.callback(retry.delay * 1000, &look_up_again, &agent, id_pointer(line));
}

}  // namespace

void sip::resolve_stun_server_callback(void* agent, void* line) {
    static_cast<sip*>(agent)->continue_stun_search(pointer_id(line));
}

void sip::resolve_stun_server(int line) {
    if (line < 0 || line >= line_count) return;
    stun_searches[line] = stun_search();
    // A retry due comes to nothing: this search retries itself should the
    // configured name fail again.
    stun_name_retries[line].timer.clear();
    continue_stun_search(line);
}

void sip::continue_stun_search(int line) {
    if (line < 0 || line >= line_count) return;
    const settings_store* current = current_settings();
    if (!current) return;
    const settings_store& settings = *current;
    stun_search& search = stun_searches[line];
    const str line_text(line, 0);
    const str configured = settings.get(setting_id::stun_server);
    if (!configured.is_empty()) {
        const str host = configured.get_field(0, ':');
        const str port = configured.get_field(1, ':');
        const str port_part = port.is_empty() ? str("3478") : port;
        str whole(configured);
        if (is_ip_address(host)) {
            debug_log(4, "Using given STUN server IP %s\n", whole.c_str());
            emit(str("STUN_SERVER"), line_text, host + ":" + port_part);
            return;
        }
        str address;
        const lookup_result r = lookup(*this, line, "STUN DNS A", host, dns_resolver::type_a, address);
        if (r == lookup_result::waiting) return;
        if (r == lookup_result::found) {
            stun_name_retries[line].delay = 0;
            debug_log(4, "Using given STUN server %s\n", whole.c_str());
            emit(str("STUN_SERVER"), line_text, address + ":" + port_part);
            return;
        }
        retry_name_later(*this, line, host);
        return;
    }
    str host = settings.get_indexed(setting_id::user_host, line + 1).get_field(0, ':');
    if (is_ip_address(host)) {
        debug_log(4, "Use STUN server IP %s\n", host.c_str());
        emit(str("STUN_SERVER"), line_text, host + ":3478");
        return;
    }
    if (dns_resolver::query_name(host).is_empty()) {
        debug_log(3, "STUN: line %d has no host to find a STUN server for\n", line);
        return;
    }
    lookup_result r;
    if (search.target.is_empty()) {
        str record;
        r = lookup(*this, line, "STUN SRV", str("_stun._udp.") + host, dns_resolver::type_srv, record);
        if (r == lookup_result::waiting) return;
        if (r == lookup_result::none) {
            debug_log(0, "Could not resolve STUN server for %s\n", host.c_str());
            return;
        }
        // An SRV record: priority, weight, target, port. Kept for the
        // search: a set of TTL 0 is gone once the target's address is in.
        search.target = record.get_field(2, ' ');
        const str srv_port = record.get_field(3, ' ');
        search.port = srv_port.is_empty() ? str("3478") : srv_port;
    }
    str address = search.target;
    if (!is_ip_address(address)) {
        r = lookup(*this, line, "STUN DNS A", search.target, dns_resolver::type_a, address);
        if (r == lookup_result::waiting) return;
        if (r == lookup_result::none) {
            debug_log(0, "Could not resolve STUN server for %s\n", host.c_str());
            return;
        }
    }
    const str server = address + ":" + search.port;
    str s(server);
    debug_log(4, "Found STUN server %s\n", s.c_str());
    emit(str("STUN_SERVER"), line_text, server);
}
