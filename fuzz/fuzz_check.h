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

// Whether this run replays the target's seeds as a test (the test sets
// FUZZ_SEED_REPLAY=1) rather than fuzzing or trying one input: a check that
// holds over the whole seed set, not over each input (that every way in was
// used), runs only then, at the end of the run.
inline bool replaying_seeds() {
    const char* replay = getenv("FUZZ_SEED_REPLAY");
    return replay != nullptr && replay[0] == '1' && replay[1] == '\0';
}

// True when `part` is empty or lies inside the bytes of `whole`: a parsed
// part is a view on its input, never a copy from outside it.
inline bool inside(const str& part, const str& whole) {
    if (part.is_empty()) return true;
    return part.data() >= whole.data() && part.data() + part.length() <= whole.data() + whole.length();
}

#endif
