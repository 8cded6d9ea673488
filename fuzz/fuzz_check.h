// The fuzz targets' invariant check: a broken invariant is reported with its
// line and ends the run, so the fuzzer keeps the input that broke it.
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#include "foundation/str.h"

#define check(condition) \
    do { \
        if (!(condition)) { \
            fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #condition); \
            abort(); \
        } \
    } while (0)

// True when `part` is empty or lies inside the bytes of `whole`: a parsed
// part is a view on its input, never a copy from outside it.
inline bool inside(const str& part, const str& whole) {
    if (part.is_empty()) return true;
    return part.data() >= whole.data() && part.data() + part.length() <= whole.data() + whole.length();
}

#endif
