// The fuzz targets' invariant check: a broken invariant is reported with its
// line and ends the run, so the fuzzer keeps the input that broke it.
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define check(condition) \
    do { \
        if (!(condition)) { \
            fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #condition); \
            abort(); \
        } \
    } while (0)

#endif
