// The hash under which lookups keep the texts a peer chooses (the user
// agent's Call-IDs, branches, CSeq numbers): SipHash-2-4 of the text with
// its letters in lower case, as the texts compare, keyed with 16 random
// bytes drawn once per process. A peer that does not know the key cannot
// choose texts that all fall under one hash, which would make every lookup
// walk all records.
#ifndef FOUNDATION_TEXT_HASH_H
#define FOUNDATION_TEXT_HASH_H

#include <cstddef>
#include <cstdint>

#include "foundation/str.h"

// The hash of the text under the process's key.
size_t text_hash(const str& text);

// SipHash-2-4 of the text under a 16-byte key, the letters A to Z taken as
// a to z.
uint64_t text_hash(const str& text, const unsigned char key[16]);

// Two hashes in one, in that order.
inline size_t combine_hashes(size_t first, size_t second) {
    return first * 0x9e3779b97f4a7c15ULL + second;
}

#endif
