// MD4 (RFC 1320) over byte strings, with the same shape as `md5`: feed the
// data with `update`, read the 16-byte digest with `final_bin`.
#ifndef FOUNDATION_MD4_H
#define FOUNDATION_MD4_H

#include <cstdint>

#include "foundation/digest_block.h"
#include "foundation/str.h"

class md4 {
public:
    md4() = default;

    // Runs the block transform on the first 64 bytes of `block` (bytes past
    // its end count as 0) and adds the result to the state.
    void transform(const str& block);
    void update(const str& data);

    // `length` bytes (a multiple of 4) of words, each least significant
    // byte first.
    static str encode(const uint32_t* words, int length);

    // The digest, 16 bytes; the object is left as it was.
    str final_bin() const;

private:
    static void transform_block(uint32_t state[4], const unsigned char* block);

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    digest_block::block_feed feed;
};

// MD4 of `data`, 16 bytes.
str auth_md4_bin(const str& data);

#endif
