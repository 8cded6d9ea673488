// MD5 (RFC 1321) over byte strings. One object yields one digest: feed the
// data with `update` in pieces of any size, then read the result with
// `final` (hex) or `final_bin` (16 bytes). Reading the result leaves the
// object as it was.
#ifndef FOUNDATION_MD5_H
#define FOUNDATION_MD5_H

#include <cstdint>

#include "foundation/digest_block.h"
#include "foundation/str.h"

class md5 {
public:
    md5() = default;

    // Runs the block transform on the first 64 bytes of `block` (bytes past
    // its end count as 0) and adds the result to the state.
    void transform(const str& block);
    void update(const str& data);
    void update(const unsigned char* data, int length);

    // `length` bytes (a multiple of 4) of words, each least significant
    // byte first.
    static str encode(const uint32_t* words, int length);

    // The digest as 32 lowercase hex digits.
    str final() const;
    // The digest, 16 bytes.
    str final_bin() const;

private:
    static void transform_block(uint32_t state[4], const unsigned char* block);

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    digest_block::block_feed feed;
};

// MD5 of `data` as 32 lowercase hex digits.
str auth_md5(const str& data);
// MD5 of `data`, 16 bytes.
str auth_md5_bin(const str& data);
// MD5 of `first` followed by `second`, 16 bytes, without joining them.
str auth_md5_bin(const str& first, const str& second);

// Bytes as lowercase hex digits, high nibble first.
str digest_hex(const str& bytes);

#endif
