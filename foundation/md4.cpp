/*
 * Computes MD4 by running a three-round, 48-step transform over 64-byte blocks and adding each
 * result into four 32-bit words. Updates pass their bytes through the feed, which calls
 * transform_block on the running state, while final_bin finishes on a copy of it. Turning the
 * words into bytes is left to md5::encode, as both digests write them in the same order.
 */
#include "foundation/md4.h"

#include "foundation/md5.h"

using digest_block::load_le32;
using digest_block::rotate_left;

using digest_block::bytes_of;

namespace {

// Takes the bits of y where x has a 1 and those of z where it has a 0.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// One operation of each round: a = (a + F(b, c, d) + x + t) <<< s.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), uint32_t t>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s) {
    a = rotate_left(a + F(b, c, d) + x + t, s);
}

constexpr uint32_t round2 = 0x5a827999;
constexpr uint32_t round3 = 0x6ed9eba1;

}  // namespace

void md4::transform_block(uint32_t state[4], const unsigned char* block) {
    uint32_t x[16];
    for (int k = 0; k < 16; k++) x[k] = load_le32(block + 4 * k);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    for (int k = 0; k < 16; k += 4) {
        step<f, 0>(a, b, c, d, x[k], 3);
        step<f, 0>(d, a, b, c, x[k + 1], 7);
        step<f, 0>(c, d, a, b, x[k + 2], 11);
        step<f, 0>(b, c, d, a, x[k + 3], 19);
    }
    // The second round reads the words by column: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
    for (int k = 0; k < 4; k++) {
        step<g, round2>(a, b, c, d, x[k], 3);
        step<g, round2>(d, a, b, c, x[k + 4], 5);
        step<g, round2>(c, d, a, b, x[k + 8], 9);
        step<g, round2>(b, c, d, a, x[k + 12], 13);
    }
    // With the offsets 0, 8, 4 and 12 below, the third round reads words 0, 8, 4, 12, then 2, 10,
    // 6, 14 and so on.
    static const int order3[4] = {0, 2, 1, 3};
    for (int k : order3) {
        step<h, round3>(a, b, c, d, x[k], 3);
        step<h, round3>(d, a, b, c, x[k + 8], 9);
        step<h, round3>(c, d, a, b, x[k + 4], 11);
        step<h, round3>(b, c, d, a, x[k + 12], 15);
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md4::transform(const str& block) {
    digest_block::transform_text(block, [this](const unsigned char* b) { transform_block(state, b); });
}

void md4::update(const str& data) {
    if (data.is_empty()) return;
    feed.update(bytes_of(data), static_cast<size_t>(data.length()),
                [this](const unsigned char* block) { transform_block(state, block); });
}

str md4::encode(const uint32_t* words, int length) { return md5::encode(words, length); }

str md4::final_bin() const {
    // The closing blocks change this copy and not the member state, so more data can still be fed
    // afterwards.
    uint32_t result[4] = {state[0], state[1], state[2], state[3]};
    feed.finish(false, [&result](const unsigned char* block) { transform_block(result, block); });
    return encode(result, 16);
}

str auth_md4_bin(const str& data) {
    md4 digest;
    digest.update(data);
    return digest.final_bin();
}
