// Comparison of secrets (digest responses, message integrity codes) in a
// time that does not depend on where the texts differ.
#ifndef FOUNDATION_CONSTANT_TIME_H
#define FOUNDATION_CONSTANT_TIME_H

#include "foundation/str.h"

// True when both texts have the same length and the same bytes (case
// counts). The time taken depends on the length only, never on the content;
// texts of different lengths are unequal at once (lengths are not secret).
bool constant_time_equal(const str& a, const str& b);

#endif
