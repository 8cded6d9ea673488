#include "security/tls_suites.h"

#include "security/tls_records.h"

namespace {

// Our order of preference. Triple DES comes before RC4, whose keystream
// biases leak plaintext (RFC 7465); RC4 stays for peers that speak nothing
// else. The weak rows come last, so a client that offers a strong suite
// never gets a weak one.
const tls_suite suites[] = {
    {0x000A, tls_bulk::des3, tls_mac::sha1, false, false, "DES-CBC3-SHA"},
    {0x0005, tls_bulk::rc4, tls_mac::sha1, false, false, "RC4-SHA"},
    {0x0004, tls_bulk::rc4, tls_mac::md5, false, false, "RC4-MD5"},
    {0x0009, tls_bulk::des, tls_mac::sha1, true, false, "DES-CBC-SHA"},
    {0x001B, tls_bulk::des3, tls_mac::sha1, true, true, "ADH-DES-CBC3-SHA"},
    {0x0018, tls_bulk::rc4, tls_mac::md5, true, true, "ADH-RC4-MD5"},
    {0x001A, tls_bulk::des, tls_mac::sha1, true, true, "ADH-DES-CBC-SHA"},
    {0x0002, tls_bulk::none, tls_mac::sha1, true, false, "NULL-SHA"},
    {0x0001, tls_bulk::none, tls_mac::md5, true, false, "NULL-MD5"},
};

}  // namespace

const tls_suite* tls_find_suite(int number, bool allow_weak) {
    for (const tls_suite& s : suites)
        if (s.number == number && (allow_weak || !s.weak)) return &s;
    return nullptr;
}

namespace {

bool listed(const str& list, int number) {
    for (int i = 0; i + 1 < list.length(); i += 2)
        if (tls_read_u16(list, i) == number) return true;
    return false;
}

}  // namespace

str tls_offered_suites(bool allow_weak, const str& only) {
    str out;
    for (const tls_suite& s : suites)
        if ((allow_weak || !s.weak) && (only.is_empty() || listed(only, s.number))) out += tls_u16(s.number);
    return out;
}

const tls_suite* tls_choose_suite(const str& offered, bool allow_weak, const str& only) {
    for (const tls_suite& s : suites) {
        if (s.weak && !allow_weak) continue;
        if (!only.is_empty() && !listed(only, s.number)) continue;
        if (listed(offered, s.number)) return &s;
    }
    return nullptr;
}
