// Diffie-Hellman for the anonymous TLS suites: the group a server offers
// (the 2048-bit group "ffdhe2048" of RFC 7919, generator 2), private values,
// the checks on a peer's public value, and the shared secret.
#ifndef SECURITY_TLS_DH_H
#define SECURITY_TLS_DH_H

#include "foundation/str.h"

// The prime and generator of the server's group, as big-endian bytes.
str tls_dh_prime();
str tls_dh_generator();

// A private value of `length` random bytes; empty when none could be drawn.
str tls_dh_private(int length);

// base^exponent mod prime, as big-endian bytes of minimal length (the TLS
// form of a premaster secret); empty on failure.
str tls_dh_power(const str& base, const str& exponent, const str& prime);

// True when 1 < value < prime − 1 (a public value that is not degenerate).
bool tls_dh_public_ok(const str& value, const str& prime);

#endif
