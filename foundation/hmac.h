// HMAC (RFC 2104) over MD5 and SHA-1, and the TLS 1.0 data expansion
// function P_hash (RFC 2246, section 5) over either HMAC.
#ifndef FOUNDATION_HMAC_H
#define FOUNDATION_HMAC_H

#include "foundation/str.h"

// HMAC-MD5 of `data` under `key`, 16 bytes.
str hmac_md5(const str& key, const str& data);
// HMAC-SHA1 of `data` under `key`, 20 bytes.
str hmac_sha(const str& key, const str& data);

// P_MD5 and P_SHA-1: `length` bytes rounded down to whole blocks (16 and 20
// bytes); the empty string for a length shorter than one block.
str tls_p_md5(const str& secret, const str& seed, int length);
str tls_p_sha1(const str& secret, const str& seed, int length);

#endif
