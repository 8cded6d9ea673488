// The cipher suites the TLS engine speaks, in the order in which a client
// offers them and a server prefers them. RC4 with SHA-1, RC4 with MD5 and
// Triple DES with SHA-1 are always on; the weak suites (no cipher at all,
// single DES, and the anonymous Diffie-Hellman ones, which authenticate
// neither side) only when the connection's owner allows them.
#ifndef SECURITY_TLS_SUITES_H
#define SECURITY_TLS_SUITES_H

#include "foundation/str.h"

namespace tls_bulk {
const int none = 0;
const int rc4 = 1;
const int des = 3;     // DES-CBC, 8-byte keys
const int des3 = 5;    // Triple DES EDE CBC, 24-byte keys
}  // namespace tls_bulk

namespace tls_mac {
const int md5 = 1;   // 16-byte MAC
const int sha1 = 2;  // 20-byte MAC
}  // namespace tls_mac

struct tls_suite {
    int number;       // the two bytes on the wire, as a number
    int bulk;         // tls_bulk
    int mac;          // tls_mac
    bool weak;        // offered and accepted only when weak suites are allowed
    bool anonymous;   // anonymous Diffie-Hellman key exchange (no certificate), else RSA
    const char* name;

    int mac_length() const { return mac == tls_mac::md5 ? 16 : 20; }
    int key_length() const { return bulk == tls_bulk::rc4 ? 16 : bulk == tls_bulk::des ? 8 : bulk == tls_bulk::des3 ? 24 : 0; }
    int iv_length() const { return bulk == tls_bulk::des || bulk == tls_bulk::des3 ? 8 : 0; }
    bool block_cipher() const { return iv_length() != 0; }
    // MAC secrets, keys and IVs of both directions.
    int key_block_length() const { return 2 * (mac_length() + key_length() + iv_length()); }
};

// The suite with that number when the engine speaks it and `allow_weak`
// admits it; null otherwise.
const tls_suite* tls_find_suite(int number, bool allow_weak);

// The suite numbers a client offers, 2 bytes each, in order of preference;
// a non-empty `only` (2-byte numbers) keeps just those among them.
str tls_offered_suites(bool allow_weak, const str& only);

// The first suite of our own order that the 2-byte list `offered` holds
// (and a non-empty `only` too); null when none does.
const tls_suite* tls_choose_suite(const str& offered, bool allow_weak, const str& only);

#endif
