// SHA-1 (FIPS 180-1) over byte strings, in one call.
#ifndef FOUNDATION_SHA1_H
#define FOUNDATION_SHA1_H

#include "foundation/str.h"

// SHA-1 of `data`, 20 bytes. Every call returns a string of its own.
str auth_sha1(const str& data);
// SHA-1 of `first` followed by `second`, 20 bytes, without joining them.
str auth_sha1(const str& first, const str& second);

#endif
