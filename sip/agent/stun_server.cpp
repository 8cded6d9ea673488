// Finding the STUN server of an identity: the configured server (a dotted
// quad, or a name looked up by its A record), else, when none is
// configured, the SRV records of the identity's domain, their targets tried
// one after the other in the order a SIP route tries them. Lookups go
// through the phone's DNS resolver; when one has to wait, the resolver calls
// back here with the same line and the search goes on with what it found so
// far: the SRV set taken is kept by the search and not asked for again, so
// answers of TTL 0 (used once, not kept) still lead on.
//
// A lookup that finds nothing (the configured name, the SRV set, or every
// target of the set) is a failure of the moment (a DNS server that is
// silent or fails, a name not yet there): the search reports no stand-in,
// which the agent would keep, but begins again later, the delay doubling up
// to a bound. Each search asks a bounded number of questions, and a silent
// server is never asked in a tight loop.
//
// A configured name may lead elsewhere later: the STUN client checks it at
// each refresh of its binding (check_stun_server), so that once its TTL has
// passed, or the server went silent and the name moved, the refresh goes on
// at the name's new address. A check is a search of the configured name
// alone that begins only while no search or retry of the line is under way,
// and ends without a retry when it finds nothing.
#include <algorithm>

#include "app/dns_message.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/transport/route_resolution.h"

namespace {

enum class lookup_result { found, none, waiting };

// DNS questions one search asks in all: each of its names (the configured
// server, the SRV name, each SRV target the set holds) may lead through a
// chain of aliases, each asked for on its own. A walk asks at most what is
// left; once nothing is left the search gives up, whatever the server
// answers.
constexpr int max_stun_questions = (2 + dns_resolver::max_answer_records) * dns_resolver::max_walk_questions;

// Seconds before a search that found nothing begins again: first once the
// resolver's negative entry of the failure has surely run out (a retry that
// still met it would ask nothing), then twice as long after each failure,
// up to a quarter of an hour.
constexpr int first_retry = 2 * dns_resolver::negative_ttl;
constexpr int last_retry = 900;

// The cached answer for `name` (of an A record the first address, of an SRV
// set the whole set), or a walk whose end goes on with the search of
// `line`. A name the resolver would not ask about counts as one without
// records; so does every name that would need a question once the search
// has asked all it may.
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
    answer = type == dns_resolver::type_srv ? cached : cached.get_line(0, false);
    return answer.is_empty() ? lookup_result::none : lookup_result::found;
}

void search_again(void* agent, void* line) { static_cast<sip*>(agent)->resolve_stun_server(pointer_id(line)); }

// The search of `line` found its server: it ends, and the next failure
// waits the first delay again. The server of the setting stun_server is
// reported as such ("configured", or "checked" for a check of the name):
// its name may have moved since it was last looked up.
void report(sip& agent, int line, const str& server, const char* source = "") {
    agent.stun_searches[line].active = false;
    agent.stun_search_retries[line].delay = 0;
    agent.emit(str("STUN_SERVER"), str(line, 0), server, str(source));
}

// The search of `line` found nothing for `name`: a new one comes after the
// line's delay, which doubles for the next failure.
void retry_later(sip& agent, int line, const str& name) {
    agent.stun_searches[line].active = false;
    sip::stun_retry& retry = agent.stun_search_retries[line];
    retry.delay = retry.delay <= 0 ? first_retry : std::min(2 * retry.delay, last_retry);
    str n(name);
    debug_log(1, "STUN: server %s could not be resolved, looked up again in %d s\n", n.c_str(), retry.delay);
    retry.timer.callback(retry.delay * 1000, &search_again, &agent, id_pointer(line));
}

}  // namespace

void sip::resolve_stun_server_callback(void* agent, void* line) {
    static_cast<sip*>(agent)->continue_stun_search(pointer_id(line));
}

bool uses_stun(const str& nat_detection) { return nat_detection == "auto" || nat_detection == "stunclient"; }

void sip::resolve_stun_server(int line) {
    if (line < 0 || line >= line_count) return;
    // Without STUN no server is looked for, whoever asks (a REGISTER
    // answer, a retry that was due): DNS is not kept busy for nothing.
    const settings_store* settings = current_settings();
    if (!settings || !uses_stun(settings->get(setting_id::nat_detection))) {
        stun_searches[line] = stun_search();
        stun_search_retries[line].timer.clear();
        debug_log(6, "STUN: no server looked for on line %d, NAT detection does not use STUN\n", line);
        return;
    }
    stun_searches[line] = stun_search();
    stun_searches[line].active = true;
    // A retry due comes to nothing: this search retries itself should it
    // fail again.
    stun_search_retries[line].timer.clear();
    continue_stun_search(line);
}

void sip::check_stun_server(int line) {
    if (line < 0 || line >= line_count) return;
    const settings_store* settings = current_settings();
    if (!settings || !uses_stun(settings->get(setting_id::nat_detection))) return;
    const str configured = settings->get(setting_id::stun_server);
    if (configured.is_empty() || is_ip_address(configured.get_field(0, ':'))) return;
    // A search under way looks the name up already, and a retry that is
    // due will: a dead DNS server sees one question at a time.
    if (stun_searches[line].active || stun_search_retries[line].timer.armed()) return;
    stun_searches[line] = stun_search();
    stun_searches[line].active = true;
    stun_searches[line].check = true;
    continue_stun_search(line);
}

void sip::stop_stun_searches() {
    for (int line = 0; line < line_count; line++) {
        stun_searches[line] = stun_search();
        stun_search_retries[line].timer.clear();
        stun_search_retries[line].delay = 0;
    }
}

void sip::continue_stun_search(int line) {
    if (line < 0 || line >= line_count) return;
    stun_search& search = stun_searches[line];
    // An answer for a search that ended or was stopped leads nowhere.
    if (!search.active) return;
    const settings_store* current = current_settings();
    if (!current) return;
    const settings_store& settings = *current;
    const str configured = settings.get(setting_id::stun_server);
    if (!configured.is_empty()) {
        const str host = configured.get_field(0, ':');
        const str port = configured.get_field(1, ':');
        const str port_part = port.is_empty() ? str("3478") : port;
        str whole(configured);
        const char* source = search.check ? "checked" : "configured";
        if (is_ip_address(host)) {
            debug_log(4, "Using given STUN server IP %s\n", whole.c_str());
            report(*this, line, host + ":" + port_part, source);
            return;
        }
        str address;
        const lookup_result r = lookup(*this, line, "STUN DNS A", host, dns_resolver::type_a, address);
        if (r == lookup_result::waiting) return;
        if (r == lookup_result::found) {
            debug_log(search.check ? 7 : 4, "Using given STUN server %s\n", whole.c_str());
            report(*this, line, address + ":" + port_part, source);
            return;
        }
        if (search.check) {
            // The server in use stays; the next refresh checks again.
            search.active = false;
            debug_log(3, "STUN: server %s could not be looked up again, its last address stays\n", whole.c_str());
            return;
        }
        retry_later(*this, line, host);
        return;
    }
    str host = settings.get_indexed(setting_id::user_host, line + 1).get_field(0, ':');
    if (is_ip_address(host)) {
        debug_log(4, "Use STUN server IP %s\n", host.c_str());
        report(*this, line, host + ":3478");
        return;
    }
    if (dns_resolver::query_name(host).is_empty()) {
        debug_log(3, "STUN: line %d has no host to find a STUN server for\n", line);
        search.active = false;
        return;
    }
    const str srv_name = str("_stun._udp.") + host;
    if (!search.set_read) {
        str set;
        const lookup_result r = lookup(*this, line, "STUN SRV", srv_name, dns_resolver::type_srv, set);
        if (r == lookup_result::waiting) return;
        if (r == lookup_result::none) {
            debug_log(0, "Could not resolve STUN server for %s\n", host.c_str());
            retry_later(*this, line, srv_name);
            return;
        }
        // Kept for the search, in the order tried: a set of TTL 0 is gone
        // once the first target's address is in. The resolver keeps no
        // more records of a set than this.
        search.set_read = true;
        for (const str& record : weighted_order(set)) {
            if (static_cast<int>(search.targets.size()) >= dns_resolver::max_answer_records) break;
            search.targets.push_back(record);
        }
    }
    // An SRV record: priority, weight, target, port. A target without an
    // address gives way to the next of the set.
    while (!search.targets.empty()) {
        const str record = search.targets.front();
        const str target = record.get_field(2, ' ');
        const str srv_port = record.get_field(3, ' ');
        const str port = srv_port.is_empty() ? str("3478") : srv_port;
        str address = target;
        if (!is_ip_address(address)) {
            const lookup_result r = lookup(*this, line, "STUN DNS A", target, dns_resolver::type_a, address);
            if (r == lookup_result::waiting) return;
            if (r == lookup_result::none) {
                str t(target);
                debug_log(1, "STUN: SRV target %s has no address\n", t.c_str());
                search.targets.pop_front();
                continue;
            }
        }
        const str server = address + ":" + port;
        str s(server);
        debug_log(4, "Found STUN server %s\n", s.c_str());
        report(*this, line, server);
        return;
    }
    debug_log(0, "Could not resolve STUN server for %s\n", host.c_str());
    retry_later(*this, line, srv_name);
}
