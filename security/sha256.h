// SHA-256 (FIPS 180-4) over byte strings, in one call; certificate
// signatures use it.
#ifndef SECURITY_SHA256_H
#define SECURITY_SHA256_H

#include "foundation/str.h"

// SHA-256 of `data`, 32 bytes.
str sha256(const str& data);

#endif
