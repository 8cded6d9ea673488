// The trusted list, its PEM loader and the chain check of the TLS client.
#include "security/trusted_certificates.h"

#include <arpa/inet.h>

#include <vector>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

// Holds the process's trusted certificates in memory and judges TLS peers by them. A PEM text is
// cut into Base64 blocks, and each block that parses and is new goes to the front of the list. A
// load that adds something and a removal that succeeds both move the generation on, which dates
// any verdict reached before. For a check, the certificates are cut out of the handshake message
// and then followed link by link from the peer's own to a listed one. That verdict says nothing
// about the host name, which is a separate question for the caller to ask.
list_certificate trusted_certificates;

namespace {

unsigned list_generation = 0;

// Longer chains than this are not followed.
const int max_chain_length = 8;

bool listed(const str& der) {
    for (const certificate& c : trusted_certificates) {
        if (c.der.compare_sensitiv(der)) return true;
    }
    return false;
}

// Adds one block's Base64 text; 1 when a certificate was added.
int add_pem_block(const str& base64) {
    const str der = utils::base64_decode(base64);
    // Compared as DER bytes before parsing, so loading the same PEM text twice adds nothing and
    // leaves the generation alone.
    if (listed(der)) return 0;
    certificate c(der);
    if (!c.valid) {
        debug_log(2, "Refused a trusted certificate that does not parse (%d bytes)\n", der.length());
        return 0;
    }
    trusted_certificates.push_front(c);
    return 1;
}

// True when `c` is listed, or signed by a listed certificate in date.
bool anchored(const certificate& c, int64_t now) {
    for (const certificate& t : trusted_certificates) {
        // A listed certificate is accepted here without a look at its dates, so the caller must
        // have checked those of `c` first. The dates of `t` are tested only where it acts as
        // signer.
        if (t.der.compare_sensitiv(c.der)) return true;
        if (t.valid_at(now) && c.signed_by(t)) return true;
    }
    return false;
}

// The name in lower case without a final dot.
str plain_host_name(const str& name) {
    const str lower = name.to_lower();
    return lower.length() > 0 && lower[lower.length() - 1] == '.' ? lower.substr(0, lower.length() - 1) : lower;
}

// The host as the bytes of an IPv4 or IPv6 address; empty for a name.
str address_bytes(const str& host) {
    unsigned char bytes[16];
    str text(host);
    // Comparing bytes makes different spellings of one address equal: "::1" and "0:0:0:0:0:0:0:1"
    // both give the same 16 bytes.
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return str(reinterpret_cast<const char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return str(reinterpret_cast<const char*>(bytes), 16);
    return str();
}

// A dNSName (or common name) against the host name: equal, or a "*" that
// stands for exactly the host's first label while two labels or more follow.
bool name_matches(const str& pattern_text, const str& host) {
    const str pattern = plain_host_name(pattern_text);
    if (pattern.is_empty()) return false;
    if (pattern.compare_sensitiv(host)) return true;
    if (pattern.length() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
    const str suffix = pattern.substr(1, -1);  // ".example.com"
    // The part after "*." must itself contain a dot, so "*.com" matches nothing. With
    // "*.example.com", "a.example.com" is cut at its first dot to ".example.com" and matches,
    // while "a.b.example.com" leaves ".b.example.com" and does not. `host` must already have come
    // through `plain_host_name`.
    if (suffix.substr(1, -1).find(str(".")) < 0) return false;
    const int dot = host.find(str("."));
    return dot > 0 && host.substr(dot, -1).compare_sensitiv(suffix);
}

str name_of(const certificate& c) { return c.subject.common_name.is_empty() ? str("(no name)") : c.subject.common_name; }

}  // namespace

list_certificate::iterator find_certificate(unsigned int id) {
    for (auto it = trusted_certificates.begin(); it != trusted_certificates.end(); ++it) {
        if (it->id == id) return it;
    }
    return trusted_certificates.end();
}

unsigned trusted_list_generation() { return list_generation; }

bool remove_certificate(unsigned int id) {
    const auto c = find_certificate(id);
    if (c == trusted_certificates.end()) return false;
    trusted_certificates.erase(c);
    list_generation++;
    return true;
}

int load_certificates_pem(const str& text) {
    str rest = text;
    str collected;
    bool inside = false;
    int added = 0;
    while (!rest.is_empty()) {
        str line = rest.cut_line(true);
        if (line.is_empty()) break;
        if (line.find("BEGIN CERTIFICATE") >= 0) {
            // A new BEGIN line drops what an unfinished block had collected, so two blocks never
            // run together.
            inside = true;
            collected = str();
        } else if (line.find("END CERTIFICATE") >= 0) {
            if (inside) added += add_pem_block(collected);
            inside = false;
        } else if (inside) {
            collected += line;
        }
    }
    // One step for the whole text, however many blocks it added, and none when the list stayed as
    // it was.
    if (added > 0) list_generation++;
    return added;
}

list_str certificate_list_der(const str& message) {
    list_str out;
    const str list = message.substr(12, -1);
    int at = 0;
    while (at < list.length()) {
        if (list.length() - at < 3) return list_str();
        // The length is big-endian: the bytes 0, 1, 2 give 258, and the next entry starts 261
        // bytes further on. The casts keep bytes above 127 from turning negative.
        const int length = static_cast<unsigned char>(list[at]) << 16 | static_cast<unsigned char>(list[at + 1]) << 8 |
                           static_cast<unsigned char>(list[at + 2]);
        // One bad length discards the entries already read as well, so a damaged message never
        // yields a partial chain.
        if (length == 0 || length > list.length() - at - 3) return list_str();
        out.push_back(list.substr(at + 3, length));
        at += 3 + length;
    }
    return out;
}

chain_verdict verify_certificate_chain(const list_str& chain) {
    if (trusted_certificates.empty()) {
        debug_log(2, "No trusted certificates: the server certificate was not verified\n");
        return chain_verdict::unchecked;
    }
    std::vector<certificate> sent;
    for (const str& der : chain) {
        certificate c(der);
        if (!c.valid) {
            debug_log(2, "Certificate refused: the server sent one that does not parse\n");
            return chain_verdict::refused;
        }
        sent.push_back(c);
    }
    if (sent.empty()) {
        debug_log(2, "Certificate refused: the server sent none\n");
        return chain_verdict::refused;
    }
    const int64_t now = clock_now().seconds;
    // Marks the certificates already on the path, so that two which signed each other cannot send
    // the walk in a circle.
    std::vector<bool> used(sent.size(), false);
    size_t current = 0;
    used[0] = true;
    for (int step = 0; step < max_chain_length; step++) {
        const certificate& c = sent[current];
        // Comes before the search for an anchor, so even a listed certificate is refused when it
        // is out of date.
        if (!c.valid_at(now)) {
            debug_log(2, "Certificate refused: %s is not valid from %s to %s\n", name_of(c).c_str(),
                      str(c.not_before).c_str(), str(c.not_after).c_str());
            return chain_verdict::refused;
        }
        if (anchored(c, now)) return chain_verdict::trusted;
        size_t next = sent.size();
        // Starts at 1 because the peer's own certificate is never an issuer here. The issuer is
        // found by its signature, so those after the first may come in any order.
        for (size_t i = 1; i < sent.size(); i++) {
            if (!used[i] && sent[i].is_ca && c.signed_by(sent[i])) {
                next = i;
                break;
            }
        }
        if (next == sent.size()) break;
        used[next] = true;
        current = next;
    }
    debug_log(2, "Certificate refused: %s does not chain to a trusted certificate\n", name_of(sent[0]).c_str());
    return chain_verdict::refused;
}

bool certificate_names_host(const certificate& c, const str& host) {
    if (host.is_empty() || !c.valid) return false;
    const bool has_alt_names = !c.dns_names.empty() || !c.ip_addresses.empty();
    const str address = address_bytes(host);
    const str name = plain_host_name(host);
    if (!address.is_empty()) {
        for (const str& entry : c.ip_addresses)
            if (entry.compare_sensitiv(address)) return true;
    } else {
        for (const str& entry : c.dns_names)
            if (name_matches(entry, name)) return true;
    }
    // Either kind of entry rules out the common name: a certificate with only DNS names never
    // matches an address through it.
    if (has_alt_names) return false;
    // No alternative names: the common name, an address only as its text.
    return address.is_empty() ? name_matches(c.subject.common_name, name)
                              : c.subject.common_name.compare_sensitiv(host);
}

int certificate_trusted(const str& der) {
    list_str one;
    one.push_back(der);
    // An empty list would give 0 below as well; returning here spares the log line about an
    // unverified server.
    if (trusted_certificates.empty()) return 0;
    return verify_certificate_chain(one) == chain_verdict::trusted ? 1 : 0;
}
