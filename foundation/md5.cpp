/*
 * Computes MD5 digests and writes bytes as hex. Data given to update goes through the feed, which
 * calls transform_block to mix each block into the four state words; final_bin lets the feed
 * finish on a copy of those words and encodes them, and final turns that into hex. The auth_
 * functions wrap this sequence for data that is already at hand, using a fresh object per call
 * because a digest object has no way to start over.
 */
#include "foundation/md5.h"

using digest_block::load_le32;
using digest_block::rotate_left;

using digest_block::bytes_of;

namespace {

inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Here z does the choosing: the bits of x where z has a 1, those of y where it has a 0.
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Differs from the MD4 step in adding b after the rotation. The constant t is an argument because
// each of the 64 steps has its own, where MD4 has one for a whole round.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + rotate_left(a + F(b, c, d) + x + t, s);
}

}  // namespace

void md5::transform_block(uint32_t state[4], const unsigned char* block) {
    uint32_t x[16];
    for (int k = 0; k < 16; k++) x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The four variables change roles from step to step instead of being moved: a is rewritten
    // first, then d, c and b, and after four steps the pattern starts again. The order of the
    // calls matters, since each step reads what the ones before it wrote. This round takes the
    // words in order, 0 to 15.
    step<f>(a, b, c, d, x[0], 7, 0xd76aa478);
    step<f>(d, a, b, c, x[1], 12, 0xe8c7b756);
    step<f>(c, d, a, b, x[2], 17, 0x242070db);
    step<f>(b, c, d, a, x[3], 22, 0xc1bdceee);
    step<f>(a, b, c, d, x[4], 7, 0xf57c0faf);
    step<f>(d, a, b, c, x[5], 12, 0x4787c62a);
    step<f>(c, d, a, b, x[6], 17, 0xa8304613);
    step<f>(b, c, d, a, x[7], 22, 0xfd469501);
    step<f>(a, b, c, d, x[8], 7, 0x698098d8);
    step<f>(d, a, b, c, x[9], 12, 0x8b44f7af);
    step<f>(c, d, a, b, x[10], 17, 0xffff5bb1);
    step<f>(b, c, d, a, x[11], 22, 0x895cd7be);
    step<f>(a, b, c, d, x[12], 7, 0x6b901122);
    step<f>(d, a, b, c, x[13], 12, 0xfd987193);
    step<f>(c, d, a, b, x[14], 17, 0xa679438e);
    step<f>(b, c, d, a, x[15], 22, 0x49b40821);

    // The word index now goes up by 5 from 1, modulo 16: 1, 6, 11, 0, 5 and so on.
    step<g>(a, b, c, d, x[1], 5, 0xf61e2562);
    step<g>(d, a, b, c, x[6], 9, 0xc040b340);
    step<g>(c, d, a, b, x[11], 14, 0x265e5a51);
    step<g>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    step<g>(a, b, c, d, x[5], 5, 0xd62f105d);
    step<g>(d, a, b, c, x[10], 9, 0x02441453);
    step<g>(c, d, a, b, x[15], 14, 0xd8a1e681);
    step<g>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    step<g>(a, b, c, d, x[9], 5, 0x21e1cde6);
    step<g>(d, a, b, c, x[14], 9, 0xc33707d6);
    step<g>(c, d, a, b, x[3], 14, 0xf4d50d87);
    step<g>(b, c, d, a, x[8], 20, 0x455a14ed);
    step<g>(a, b, c, d, x[13], 5, 0xa9e3e905);
    step<g>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    step<g>(c, d, a, b, x[7], 14, 0x676f02d9);
    step<g>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // The word index goes up by 3 from 5, modulo 16: 5, 8, 11, 14, 1 and so on.
    step<h>(a, b, c, d, x[5], 4, 0xfffa3942);
    step<h>(d, a, b, c, x[8], 11, 0x8771f681);
    step<h>(c, d, a, b, x[11], 16, 0x6d9d6122);
    step<h>(b, c, d, a, x[14], 23, 0xfde5380c);
    step<h>(a, b, c, d, x[1], 4, 0xa4beea44);
    step<h>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    step<h>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    step<h>(b, c, d, a, x[10], 23, 0xbebfbc70);
    step<h>(a, b, c, d, x[13], 4, 0x289b7ec6);
    step<h>(d, a, b, c, x[0], 11, 0xeaa127fa);
    step<h>(c, d, a, b, x[3], 16, 0xd4ef3085);
    step<h>(b, c, d, a, x[6], 23, 0x04881d05);
    step<h>(a, b, c, d, x[9], 4, 0xd9d4d039);
    step<h>(d, a, b, c, x[12], 11, 0xe6db99e5);
    step<h>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    step<h>(b, c, d, a, x[2], 23, 0xc4ac5665);

    // The word index goes up by 7 from 0, modulo 16: 0, 7, 14, 5, 12 and so on.
    step<i>(a, b, c, d, x[0], 6, 0xf4292244);
    step<i>(d, a, b, c, x[7], 10, 0x432aff97);
    step<i>(c, d, a, b, x[14], 15, 0xab9423a7);
    step<i>(b, c, d, a, x[5], 21, 0xfc93a039);
    step<i>(a, b, c, d, x[12], 6, 0x655b59c3);
    step<i>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    step<i>(c, d, a, b, x[10], 15, 0xffeff47d);
    step<i>(b, c, d, a, x[1], 21, 0x85845dd1);
    step<i>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    step<i>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    step<i>(c, d, a, b, x[6], 15, 0xa3014314);
    step<i>(b, c, d, a, x[13], 21, 0x4e0811a1);
    step<i>(a, b, c, d, x[4], 6, 0xf7537e82);
    step<i>(d, a, b, c, x[11], 10, 0xbd3af235);
    step<i>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    step<i>(b, c, d, a, x[9], 21, 0xeb86d391);

    // The sums wrap modulo 2^32, as the algorithm requires. Without adding the old state, the
    // steps of a block could simply be run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Works on the state directly and does not tell the feed, so a block given here is not part of the
// data the feed has seen.
void md5::transform(const str& block) {
    digest_block::transform_text(block, [this](const unsigned char* b) { transform_block(state, b); });
}

void md5::update(const unsigned char* data, int length) {
    // An empty piece changes nothing, so it may come anywhere in the sequence.
    if (!data || length <= 0) return;
    feed.update(data, static_cast<size_t>(length),
                [this](const unsigned char* block) { transform_block(state, block); });
}

void md5::update(const str& data) { update(bytes_of(data), data.length()); }

str md5::encode(const uint32_t* words, int length) {
    str out;
    if (!words || length <= 0) return out;
    out.touch(length);
    unsigned char bytes[4];
    // Only whole words are written: a length of 16 gives words 0 to 3, and a length of 6 would
    // give just word 0.
    for (int k = 0; k + 4 <= length; k += 4) {
        digest_block::store_le32(bytes, words[k / 4]);
        out.append(reinterpret_cast<const char*>(bytes), 4);
    }
    return out;
}

str md5::final_bin() const {
    uint32_t result[4] = {state[0], state[1], state[2], state[3]};
    feed.finish(false, [&result](const unsigned char* block) { transform_block(result, block); });
    return encode(result, 16);
}

str md5::final() const { return digest_hex(final_bin()); }

str auth_md5(const str& data) { return digest_hex(auth_md5_bin(data)); }

str auth_md5_bin(const str& data) {
    md5 digest;
    digest.update(data);
    return digest.final_bin();
}

// Gives the digest of the joined text, since the split between updates does not count: "ab" and
// "c" yield the same as "abc".
str auth_md5_bin(const str& first, const str& second) {
    md5 digest;
    digest.update(first);
    digest.update(second);
    return digest.final_bin();
}

str digest_hex(const str& bytes) {
    static const char digits[] = "0123456789abcdef";
    str out;
    out.touch(2 * bytes.length());
    for (int k = 0; k < bytes.length(); k++) {
        // As a signed char, a byte of 0x80 or more would be negative and index before the table.
        // The byte 0xaf gives "af".
        const unsigned char b = static_cast<unsigned char>(bytes[k]);
        const char pair[2] = {digits[b >> 4], digits[b & 15]};
        out.append(pair, 2);
    }
    return out;
}
