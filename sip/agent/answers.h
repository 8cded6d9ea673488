// Helpers of the answers to the requests of a call.
#ifndef SIP_AGENT_ANSWERS_H
#define SIP_AGENT_ANSWERS_H

#include "foundation/str.h"

// The decimal product of a count and a multiplier with up to three digits
// after the point ("250" and "0.01" give "2.5"), computed in 64 bits; the
// count unchanged without multiplier, empty without count.
str aoc_multiply(const str& count, const str& multiplier);

#endif
