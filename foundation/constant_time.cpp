/*
 * Compares two texts by OR-ing together the XOR of every byte pair, read through volatile pointers
 * so that no read is skipped; unequal lengths return early.
 */
#include "foundation/constant_time.h"

bool constant_time_equal(const str& a, const str& b) {
    const int n = a.length();
    if (n != b.length()) return false;
    const volatile unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
    const volatile unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
    unsigned difference = 0;
    for (int k = 0; k < n; k++) difference |= static_cast<unsigned>(x[k] ^ y[k]);
    return difference == 0;
}
