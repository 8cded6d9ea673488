/*
 * Turns the NAPTR records of a DNS answer into the next routing step of a pending packet. Both
 * steps walk the records in weighted_order, pass over those whose services followed_naptr_services
 * does not select, then read the flags and work out a target. The URL step rewrites the record's
 * candidate list; the ENUM step feeds a local 302 into sip::receive, as if the destination had
 * redirected the request.
 */
#include "sip/transport/naptr.h"

#include "foundation/debug_log.h"
#include "foundation/regex.h"
#include "sip/transport/route_resolution.h"

namespace {

// A NAPTR word, "-" standing for the empty text.
str naptr_word(const str& line, int n) {
    const str word = line.get_field(n, ' ');
    return word == "-" ? str() : word;
}

// The target of a record for a subject: its expression applied, else its
// replacement. A target that cannot stand as one word of a candidate (a
// blank or a control character from the answer) is no target.
str naptr_target(const str& line, const str& subject) {
    str target = regex_substitute(subject, naptr_word(line, 4), str());
    if (target.is_empty()) target = naptr_word(line, 5);
    if (!target.is_empty() && !is_usable_host(target)) {
        str t(target);
        debug_log(1, "NAPTR: target \"%s\" ignored\n", t.c_str());
        return str();
    }
    return target;
}

}  // namespace

// Clears all four first, so nothing carries over from an earlier record; either case counts, other
// letters are skipped, and an empty text leaves none set.
void parse_naptr_flags(const str& flags, bool& s, bool& a, bool& u, bool& p) {
    s = a = u = p = false;
    for (int i = 0; i < flags.length(); i++) {
        switch (flags[i]) {
            case 's': case 'S': s = true; break;
            case 'a': case 'A': a = true; break;
            case 'u': case 'U': u = true; break;
            case 'p': case 'P': p = true; break;
            default: break;
        }
    }
}

void naptr_url_step(pending_packet& record, const str& printed_uri, bool sips, const str& answer) {
    list_str made;
    for (const str& line : weighted_order(answer)) {
        const int followed = followed_naptr_services(naptr_word(line, 3)) & (naptr_d2u | naptr_d2t);
        if (!followed) continue;
        bool s, a, u, p;
        parse_naptr_flags(naptr_word(line, 2), s, a, u, p);
        const str target = naptr_target(line, printed_uri);
        if (target.is_empty()) continue;
        if (!s && !a && !u && !p) debug_log(1, "NAPTR: No flag set\n");
        if (followed & naptr_d2u) {
            if (s) made.push_back(str("srv udp ") + target);
            if (a) made.push_back(str("a udp ") + target + " 5060");
            if (u) made.push_back(str("url udp ") + target);
            if (p) {
                made.push_back(str("url udp ") + target);
                debug_log(1, "P Flag on NAPTR record ignored\n");
            }
        }
        if (followed & naptr_d2t) {
            if (s) made.push_back(str("srv tcp ") + target);
            if (a) made.push_back(sips ? str("a tls ") + target + " 5061" : str("a tcp ") + target + " 5060");
            if (u || p) made.push_back((sips ? str("url tls ") : str("url tcp ")) + target);
        }
        // The first record to yield a candidate ends the walk. One with a target but no known flag
        // yields none, so `made` never mixes records.
        if (!made.empty()) break;
    }
    // The head goes even when no record yielded anything, which leaves the candidates behind it.
    if (!record.candidates.empty()) record.candidates.pop_front();
    // Pushing to the front reverses `made`: flags "sa" for UDP make "srv udp T", then "a udp T
    // 5060", and the list starts with the "a" candidate.
    for (const str& candidate : made) record.candidates.push_front(candidate);
}

bool naptr_enum_step(sip& agent, pending_packet& record, sip_uri& domain, const str& answer) {
    const str subject = domain.print();
    for (const str& line : weighted_order(answer)) {
        if (!(followed_naptr_services(naptr_word(line, 3)) & naptr_e2u)) continue;
        bool s, a, u, p;
        parse_naptr_flags(naptr_word(line, 2), s, a, u, p);
        const str target = naptr_target(line, subject);
        if (target.is_empty()) continue;
        if (u || p) {
            // A copy, so that the request stays whole whatever receive does to the record during
            // the redirect.
            const sip_packet request = *record.sent;
            agent.enum_redirect(request, target);
            return true;
        }
        // A record to go on from by SRV or address ends the step; one
        // without a flag gives way to the next.
        if (s || a) return false;
        debug_log(1, "NAPTR: No flag set\n");
    }
    return false;
}

void sip::enum_redirect(const sip_packet& request, const str& uri) {
    // SIP has no answer to an ACK, and a response cannot be redirected.
    if (!request.is_request || request.method == "ACK") return;
    sip_packet answer(0, request.from, request.to, request.call_id, request.cseq, request.cseq_method);
    answer.status = 302;
    answer.reason = "ENUM Redirection";
    // With the request's Vias, Call-ID and CSeq the answer can be matched to it like one from the
    // network.
    answer.via = request.via;
    answer.local_answer = 1;
    parse_address_list(answer.contact, str("<") + uri + ">");
    receive(answer, str(), str(), 0);
}
