// The response of HTTP Digest authentication (RFC 2617, algorithm MD5), as
// SIP and HTTP authentication compute and check it.
#ifndef FOUNDATION_DIGEST_AUTH_H
#define FOUNDATION_DIGEST_AUTH_H

#include "foundation/str.h"

// The response as 32 lowercase hex digits. With an empty qop the response is
// MD5(HA1:nonce:HA2) and nc and cnonce are not used; otherwise
// MD5(HA1:nonce:nc:cnonce:qop:HA2). HA1 = MD5(user:realm:password),
// HA2 = MD5(method:uri), both in hex.
str digest_response(const str& nonce, const str& user, const str& realm, const str& password, const str& method,
                    const str& uri, const str& qop, const str& nc, const str& cnonce);

// The same from a stored HA1 (32 hex digits) instead of the password.
str digest_ha1(const str& nonce, const str& ha1, const str& method, const str& uri, const str& qop, const str& nc,
               const str& cnonce);

#endif
