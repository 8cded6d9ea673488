#include "foundation/sha1.h"

#include <cstdint>
#include <utility>

#include "foundation/digest_block.h"

using digest_block::load_be32;
using digest_block::rotate_left;

namespace {

// The context of one digest. It lives on the caller's stack, so the digest
// functions are re-entrant.
struct sha1_context {
    uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    digest_block::block_feed feed;

    void update(const str& data);
    str result() const;
};

constexpr uint32_t round_constant[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

template <int r>
inline uint32_t mix(uint32_t b, uint32_t c, uint32_t d) {
    if (r == 0) return d ^ (b & (c ^ d));
    if (r == 2) return (b & c) | (d & (b | c));
    return b ^ c ^ d;
}

// One step with the roles of the five words passed in their current order:
// the new word lands in `e` and `b` is rotated, so that five calls with the
// arguments shifted by one make the usual a..e shuffle without moves.
template <int r>
inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w) {
    e += rotate_left(a, 5) + mix<r>(b, c, d) + w + round_constant[r];
    b = rotate_left(b, 30);
}

// The message schedule is kept as a ring of the last 16 words and extended
// as the steps need it (an 80-word table computed in advance is slower: the
// compiler vectorises it into stores that the loads cannot forward from).
template <int t>
inline uint32_t word(uint32_t (&w)[16]) {
    if (t >= 16) w[t & 15] = rotate_left(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    return w[t & 15];
}

template <int t>
inline void five_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t (&w)[16]) {
    constexpr int r = t / 20;
    step<r>(a, b, c, d, e, word<t>(w));
    step<r>(e, a, b, c, d, word<t + 1>(w));
    step<r>(d, e, a, b, c, word<t + 2>(w));
    step<r>(c, d, e, a, b, word<t + 3>(w));
    step<r>(b, c, d, e, a, word<t + 4>(w));
}

template <int... group>
inline void all_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t (&w)[16],
                      std::integer_sequence<int, group...>) {
    (five_steps<5 * group>(a, b, c, d, e, w), ...);
}

void transform_block(uint32_t state[5], const unsigned char* block) {
    uint32_t w[16];
    for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    all_steps(a, b, c, d, e, w, std::make_integer_sequence<int, 16>());
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void sha1_context::update(const str& data) {
    if (data.is_empty()) return;
    feed.update(reinterpret_cast<const unsigned char*>(data.data()), static_cast<size_t>(data.length()),
                [this](const unsigned char* block) { transform_block(state, block); });
}

str sha1_context::result() const {
    uint32_t out[5] = {state[0], state[1], state[2], state[3], state[4]};
    feed.finish(true, [&out](const unsigned char* block) { transform_block(out, block); });
    unsigned char bytes[20];
    for (int k = 0; k < 5; k++) digest_block::store_be32(bytes + 4 * k, out[k]);
    return str(reinterpret_cast<const char*>(bytes), 20);
}

}  // namespace

str auth_sha1(const str& data) {
    sha1_context context;
    context.update(data);
    return context.result();
}

str auth_sha1(const str& first, const str& second) {
    sha1_context context;
    context.update(first);
    context.update(second);
    return context.result();
}
