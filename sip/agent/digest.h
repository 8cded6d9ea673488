// The client side of Digest authentication: the credentials with which the
// phone answers one challenge of a registrar or proxy (sip/agent/digest.cpp).
#ifndef SIP_AGENT_DIGEST_H
#define SIP_AGENT_DIGEST_H

#include "foundation/str.h"
#include "sip/agent/registration.h"

struct digest_credentials {
    str realm, username, uri, nonce, response, qop, nc, cnonce, opaque;
};

// Fills the credentials of an identity (user_name, user_host, user_pass and
// user_hash are used) for one challenge value
// ("Digest realm=..., nonce=..."), answered for the method and Request-URI
// with the client nonce given. Returns false, with a log line, for a scheme
// other than Digest and for an algorithm other than MD5: nothing may then be
// sent. HA1 comes from user_pass, or is user_hash itself when only that is
// set; qop is "auth" when the challenge offers it, else empty.
bool match_challenge(const identity_values& identity, const str& challenge, const str& method, const str& request_uri, bool pingtel,
                     const str& cnonce, digest_credentials& out);

#endif
