// A self-signed X.509 version 3 certificate for an RSA key of our own: the
// HTTPS server's certificate that each phone makes at its first start.
#ifndef SECURITY_CERTIFICATE_BUILDER_H
#define SECURITY_CERTIFICATE_BUILDER_H

#include "foundation/str.h"
#include "security/rsa.h"

// The DER certificate: subject and issuer both the given common name and
// organisation, a random positive 64-bit serial number, valid from
// 1 January 2020 to 31 December 2049 (so that a phone whose clock is not yet
// set at its first start still makes a usable certificate), the key's public
// half, signed with SHA-256 and the key. Empty when a step fails.
str self_signed_certificate(const rsa_key& key, const str& common_name, const str& organisation);

#endif
