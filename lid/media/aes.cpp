/*
 * Encrypts and decrypts 16-byte blocks, makes counter-mode keystream and derives session keys from
 * a master key. `init_boxes` computes the substitution boxes, round tables and round constants
 * shared by the whole file, and `aes_init` needs them to expand a key into the context. The
 * expanded key is kept twice, as words for the table rounds and for decryption, and as bytes for
 * the processor's instructions. One file-wide flag picks between the two ways of encrypting. The
 * derivation runs the counter mode under the master key and then expands the session key over it,
 * so a context serves for one derivation per master key.
 */
#include "lid/media/aes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
// The instruction variants are compiled for x86-64 alone, each with its own target attribute, so
// the rest of the file needs no special compiler flags. Whether they run is decided at run time by
// `use_instructions`.
#define AES_WITH_INSTRUCTIONS 1
#endif

namespace {

// Both boxes hold zeros until `init_boxes` has run; a key expanded before that would get wrong
// round keys.
unsigned char sbox[256];
unsigned char inverse_sbox[256];
// Round tables: te[j][x] is the column that byte x in row j of the state
// adds after SubBytes and MixColumns.
uint32_t te[4][256];
// Indexed by i / Nk - 1 in the key schedule. The highest index comes with Nk = 1: 32 words, so i =
// 31 reads entry 30.
uint32_t round_constant[60];

// The processor has AES instructions (found by init_boxes), and they may be
// used.
bool have_instructions = false;
// Holds true only together with `have_instructions`; `init_boxes` and `aes_allow_instructions`
// keep it so.
bool use_instructions = false;

// Multiplies by 2 in GF(2^8). A bit shifted out of the top is folded back with 0x1B: 0x57 gives
// 0xAE, 0x80 gives 0x1B.
unsigned char xtime(unsigned char a) { return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add product in GF(2^8), where adding is XOR. For multiply(0x57, 3) the two set bits of
// 3 add 0x57 and 0xAE, which gives 0xF9.
unsigned char multiply(unsigned char a, unsigned char b) {
    unsigned char r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// Big-endian whatever the host's byte order: the bytes 01 02 03 04 become 0x01020304. The shifts
// in the round functions rely on row 0 being the top byte.
uint32_t word_of(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_word(uint32_t w, unsigned char* p) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

uint32_t sub_word(uint32_t w) {
    return static_cast<uint32_t>(sbox[w >> 24]) << 24 | static_cast<uint32_t>(sbox[(w >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(sbox[(w >> 8) & 0xFF]) << 8 | sbox[w & 0xFF];
}

// Adds n to a 16-byte big-endian number.
void add(unsigned char* block, unsigned long long n) {
    // Works from the last byte up and stops as soon as nothing is left to add. With a last byte of
    // 0xFF and n = 2 the sum is 0x101: the byte becomes 0x01 and 1 is carried to the byte before.
    // A carry out of byte 0 is dropped, so the number wraps at 128 bits.
    for (int i = 15; i >= 0 && n != 0; i--) {
        const unsigned long long sum = block[i] + (n & 0xFF);
        block[i] = static_cast<unsigned char>(sum);
        n = (n >> 8) + (sum >> 8);
    }
}

// One block encryption on the state as four big-endian words.
inline void encrypt_words(const aes_ctx& ctx, uint32_t* state) {
    const uint32_t* k = ctx.round_keys;
    uint32_t s0 = state[0] ^ k[0], s1 = state[1] ^ k[1], s2 = state[2] ^ k[2], s3 = state[3] ^ k[3];
    const int rounds = ctx.Nr;
    for (int round = 1; round < rounds; round++) {
        k += 4;
        // Each output column takes its row j byte from column c + j, which is ShiftRows; the
        // tables add SubBytes and MixColumns. All four results need the old words, so they go to
        // t0..t3 before any of s0..s3 changes.
        const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ k[0];
        const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ k[1];
        const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ k[2];
        const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    k += 4;
    // The last round has no MixColumns, so it takes bare `sbox` bytes instead of the round tables.
    const auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return static_cast<uint32_t>(sbox[a >> 24]) << 24 | static_cast<uint32_t>(sbox[(b >> 16) & 0xFF]) << 16 |
               static_cast<uint32_t>(sbox[(c >> 8) & 0xFF]) << 8 | sbox[d & 0xFF];
    };
    state[0] = last(s0, s1, s2, s3) ^ k[0];
    state[1] = last(s1, s2, s3, s0) ^ k[1];
    state[2] = last(s2, s3, s0, s1) ^ k[2];
    state[3] = last(s3, s0, s1, s2) ^ k[3];
}

#ifdef AES_WITH_INSTRUCTIONS

// Callers must have checked `use_instructions` first, as a processor without AES instructions
// cannot execute this. The round keys are read with aligned loads, which depend on the alignas(16)
// of `round_key_bytes`.
__attribute__((target("aes,sse2"))) inline __m128i encrypt_ni(const aes_ctx& ctx, __m128i b) {
    const __m128i* k = reinterpret_cast<const __m128i*>(ctx.round_key_bytes);
    b = _mm_xor_si128(b, _mm_load_si128(k));
    for (int round = 1; round < ctx.Nr; round++) b = _mm_aesenc_si128(b, _mm_load_si128(k + round));
    return _mm_aesenclast_si128(b, _mm_load_si128(k + ctx.Nr));
}

__attribute__((target("aes,sse2"))) void encrypt_block_ni(const aes_ctx& ctx, const unsigned char* in,
                                                          unsigned char* out) {
    // Unaligned load and store, so the caller's buffers may start at any address; the input is
    // read whole before the output is written, so both may be the same.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     encrypt_ni(ctx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
}

// Counter mode over whole blocks from the counter (high and low 64 bits),
// four blocks at a time; returns the counter after them.
__attribute__((target("aes,sse2"))) void ctr_blocks_ni(const aes_ctx& ctx, uint64_t& high, uint64_t& low,
                                                       const unsigned char* in, unsigned char* out, int blocks) {
    const __m128i* k = reinterpret_cast<const __m128i*>(ctx.round_key_bytes);
    const int rounds = ctx.Nr;
    // Returns the current counter as a block and steps it. The halves are host integers, so each
    // is byte-swapped to lie big-endian in memory; `low` is the block's last eight bytes.
    const auto counter_block = [&]() {
        const __m128i b = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                                         static_cast<long long>(__builtin_bswap64(high)));
        // When the low half wraps to 0 the carry goes into the high half, matching the 128-bit
        // carry of the table path.
        if (++low == 0) ++high;
        return b;
    };
    int done = 0;
    // The four blocks do not depend on each other, so the processor can overlap their rounds.
    for (; done + 4 <= blocks; done += 4) {
        __m128i b0 = counter_block(), b1 = counter_block(), b2 = counter_block(), b3 = counter_block();
        const __m128i k0 = _mm_load_si128(k);
        b0 = _mm_xor_si128(b0, k0);
        b1 = _mm_xor_si128(b1, k0);
        b2 = _mm_xor_si128(b2, k0);
        b3 = _mm_xor_si128(b3, k0);
        for (int round = 1; round < rounds; round++) {
            const __m128i kr = _mm_load_si128(k + round);
            b0 = _mm_aesenc_si128(b0, kr);
            b1 = _mm_aesenc_si128(b1, kr);
            b2 = _mm_aesenc_si128(b2, kr);
            b3 = _mm_aesenc_si128(b3, kr);
        }
        const __m128i kl = _mm_load_si128(k + rounds);
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * done);
        __m128i* dst = reinterpret_cast<__m128i*>(out + 16 * done);
        // Each input block is loaded before the store to the same position, which lets in and out
        // be the same buffer.
        _mm_storeu_si128(dst, _mm_xor_si128(_mm_aesenclast_si128(b0, kl), _mm_loadu_si128(src)));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_aesenclast_si128(b1, kl), _mm_loadu_si128(src + 1)));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_aesenclast_si128(b2, kl), _mm_loadu_si128(src + 2)));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_aesenclast_si128(b3, kl), _mm_loadu_si128(src + 3)));
    }
    // The one to three blocks left over from the groups of four.
    for (; done < blocks; done++) {
        const __m128i stream = encrypt_ni(ctx, counter_block());
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * done);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * done), _mm_xor_si128(stream, _mm_loadu_si128(src)));
    }
}

#endif

// Derives session key, salt and authentication key with the three labels,
// then makes the session key the context's key and the salt its counter.
void derive(aes_ctx& ctx, const str& master_salt, int key_label, int salt_label, int auth_label) {
    // Bytes 14 and 15 stay 0 whatever the salt's length: they count the keystream blocks within
    // one derivation.
    unsigned char base[16] = {};
    if (!master_salt.is_empty())
        std::memcpy(base, master_salt.data(), static_cast<size_t>(std::min(master_salt.length(), 14)));
    const auto keystream = [&](int label, unsigned char* out, int n) {
        unsigned char block[16];
        std::memcpy(block, base, 16);
        // The label goes into byte 7, just ahead of six bytes that stand for a packet index of 0.
        // A salt byte of 0x10 there with label 2 becomes 0x12.
        block[7] ^= static_cast<unsigned char>(label);
        // XOR into zeros leaves the bare keystream in `out`.
        std::memset(out, 0, static_cast<size_t>(n));
        aes_ctr_xor(ctx, block, 0, out, out, n);
    };
    // All three run under the master key and so must come before `aes_init` below, which replaces
    // the round keys.
    keystream(key_label, ctx.session_key, 16);
    keystream(salt_label, ctx.session_salt, 16);
    // 20 bytes take one whole block and the first four bytes of the next.
    keystream(auth_label, ctx.session_auth_key, 20);
    aes_init(ctx, str(reinterpret_cast<const char*>(ctx.session_key), 16), 4);
    // The keystream filled all 16 bytes, but the salt has 14. The last two are cleared so that the
    // counter block starts at block number 0.
    ctx.session_salt[14] = 0;
    ctx.session_salt[15] = 0;
    std::memcpy(ctx.counter, ctx.session_salt, 16);
}

}  // namespace

void init_boxes() {
    // Powers and logarithms of the generator 3 in GF(2^8) mod 0x11B.
    unsigned char power[256], log[256] = {};
    // Multiplying by 3 is x ^ 2x, and the powers of 3 pass through all 255 nonzero values before
    // returning to 1. `log[0]` is never set by this and is not used below.
    unsigned char x = 1;
    for (int i = 0; i < 255; i++) {
        power[i] = x;
        log[x] = static_cast<unsigned char>(i);
        x = static_cast<unsigned char>(x ^ xtime(x));
    }
    // For i = 1 the logarithm is 0 and the lookup below reads index 255, so that entry must hold
    // 1, the inverse of 1.
    power[255] = power[0];
    for (int i = 0; i < 256; i++) {
        // The inverse of 3^n is 3^(255 - n): for i = 3 the logarithm is 1 and power[254] is 0xF6.
        // Zero has no inverse and counts as 0.
        const unsigned char inverse = i == 0 ? 0 : power[255 - log[i]];
        unsigned char s = inverse, r = inverse;
        // XORs the inverse with its rotations by one to four bits. For i = 1 that is 01 ^ 02 ^ 04
        // ^ 08 ^ 10 = 0x1F, and with 0x63 the entry is 0x7C.
        for (int k = 0; k < 4; k++) {
            r = static_cast<unsigned char>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        sbox[i] = s;
        inverse_sbox[s] = static_cast<unsigned char>(i);
    }
    for (int i = 0; i < 256; i++) {
        const unsigned char s = sbox[i];
        // The MixColumns factors 2, 1, 1, 3 from the top byte down. For i = 0, s is 0x63 and the
        // column 0xC66363A5.
        const uint32_t column = static_cast<uint32_t>(multiply(s, 2)) << 24 | static_cast<uint32_t>(s) << 16 |
                                static_cast<uint32_t>(s) << 8 | multiply(s, 3);
        // Table j is table 0 rotated right by j bytes, so te[1][0] is 0xA5C66363. Row 0 is taken
        // apart because a shift by 32 bits is undefined.
        for (int j = 0; j < 4; j++) te[j][i] = j == 0 ? column : (column >> (8 * j)) | (column << (32 - 8 * j));
    }
#ifdef AES_WITH_INSTRUCTIONS
    have_instructions = __builtin_cpu_supports("aes");
    // Turns the instructions on wherever they exist, overwriting any earlier choice;
    // `aes_allow_instructions` therefore has to be called after this function.
    use_instructions = have_instructions;
#endif
    // Successive doublings of 1 in the top byte: 01, 02, 04 and so on to 80, then 1B and 36.
    unsigned char rc = 1;
    for (uint32_t& r : round_constant) {
        r = static_cast<uint32_t>(rc) << 24;
        rc = xtime(rc);
    }
}

void aes_allow_instructions(bool allowed) { use_instructions = allowed && have_instructions; }
bool aes_uses_instructions() { return use_instructions; }

void aes_init(aes_ctx& ctx, const str& key, int nk) {
    ctx.Nb = 4;
    // The limit of 8 keeps the schedule at 4 * 15 words, the size of the context's arrays, and the
    // limit of 1 keeps the divisions by Nk valid.
    ctx.Nk = std::max(1, std::min(nk, 8));
    ctx.Nr = ctx.Nk + 6;
    ctx.key = key;
    // Key bytes that are missing count as 0, and those past 4 * Nk are not used in the schedule.
    unsigned char bytes[32] = {};
    if (!key.is_empty()) std::memcpy(bytes, key.data(), static_cast<size_t>(std::min(key.length(), 4 * ctx.Nk)));
    const int total = ctx.Nb * (ctx.Nr + 1);
    for (int i = 0; i < ctx.Nk; i++) ctx.round_keys[i] = word_of(bytes + 4 * i);
    for (int i = ctx.Nk; i < total; i++) {
        uint32_t t = ctx.round_keys[i - 1];
        // Every Nk-th word is rotated by one byte, substituted and given a round constant: with Nk
        // = 4, word 8 uses entry 1, 0x02000000. Keys of more than six words get one extra
        // substitution halfway.
        if (i % ctx.Nk == 0) t = sub_word((t << 8) | (t >> 24)) ^ round_constant[i / ctx.Nk - 1];
        else if (ctx.Nk > 6 && i % ctx.Nk == 4) t = sub_word(t);
        ctx.round_keys[i] = ctx.round_keys[i - ctx.Nk] ^ t;
    }
    // The byte copy has to follow every change of the words, or the two ways of encrypting would
    // disagree.
    for (int i = 0; i < total; i++) put_word(ctx.round_keys[i], ctx.round_key_bytes + 4 * i);
}

void aes_encrypt(const aes_ctx& ctx, const unsigned char* in, unsigned char* out) {
#ifdef AES_WITH_INSTRUCTIONS
    if (use_instructions) return encrypt_block_ni(ctx, in, out);
#endif
    // The whole input is in `s` before anything is written, so in and out may be the same.
    uint32_t s[4] = {word_of(in), word_of(in + 4), word_of(in + 8), word_of(in + 12)};
    encrypt_words(ctx, s);
    for (int i = 0; i < 4; i++) put_word(s[i], out + 4 * i);
}

str aes_encrypt(const aes_ctx& ctx, const str& in) {
    unsigned char block[16] = {};
    if (!in.is_empty()) std::memcpy(block, in.data(), static_cast<size_t>(std::min(in.length(), 16)));
    aes_encrypt(ctx, block, block);
    return str(reinterpret_cast<const char*>(block), 16);
}

// Undoes the rounds byte by byte with the round keys in reverse order. It uses the word form of
// the keys and no processor instructions, whatever the flag says.
void aes_decrypt(const aes_ctx& ctx, const unsigned char* in, unsigned char* out) {
    unsigned char s[16];
    const auto add_round_key = [&](int round) {
        for (int c = 0; c < 4; c++) {
            unsigned char w[4];
            put_word(ctx.round_keys[4 * round + c], w);
            for (int r = 0; r < 4; r++) s[4 * c + r] ^= w[r];
        }
    };
    std::memcpy(s, in, 16);
    add_round_key(ctx.Nr);
    for (int round = ctx.Nr - 1; round >= 0; round--) {
        // A second buffer, as every byte moves: row 2 of column 3 goes to column (3 + 2) % 4 = 1.
        unsigned char t[16];
        // Inverse ShiftRows and SubBytes: row r moves r columns right.
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) t[4 * ((c + r) % 4) + r] = inverse_sbox[s[4 * c + r]];
        std::memcpy(s, t, 16);
        add_round_key(round);
        // Round key 0 was added before the first round, with no MixColumns to undo ahead of it.
        if (round == 0) break;
        // Inverse MixColumns, with the factors 14, 11, 13 and 9. `m` collects the result because
        // each new byte needs all four old ones.
        for (int c = 0; c < 4; c++) {
            const unsigned char* a = s + 4 * c;
            unsigned char m[4];
            for (int r = 0; r < 4; r++)
                m[r] = multiply(a[r], 14) ^ multiply(a[(r + 1) % 4], 11) ^ multiply(a[(r + 2) % 4], 13) ^
                       multiply(a[(r + 3) % 4], 9);
            std::memcpy(s + 4 * c, m, 4);
        }
    }
    std::memcpy(out, s, 16);
}

void aes_ctr_xor(const aes_ctx& ctx, const unsigned char* counter, long offset, const unsigned char* in,
                 unsigned char* out, int n) {
    unsigned char block[16];
    std::memcpy(block, counter, 16);
    // Offset 35 moves the counter on by 2 blocks and leaves 3 bytes to skip in the first block
    // made.
    if (offset > 0) add(block, static_cast<unsigned long long>(offset / 16));
    int skip = static_cast<int>(offset % 16);
    // The counter as four big-endian words; the whole 128 bits carry.
    uint32_t c[4] = {word_of(block), word_of(block + 4), word_of(block + 8), word_of(block + 12)};
    int done = 0;
#ifdef AES_WITH_INSTRUCTIONS
    // Takes the whole blocks when the start lies on a block boundary. For n = 40 it does two
    // blocks and the loop below the last 8 bytes; with a skip the loop does everything.
    if (use_instructions && skip == 0 && n >= 16) {
        uint64_t high = static_cast<uint64_t>(c[0]) << 32 | c[1], low = static_cast<uint64_t>(c[2]) << 32 | c[3];
        const int blocks = n / 16;
        ctr_blocks_ni(ctx, high, low, in, out, blocks);
        done = 16 * blocks;
        // Hands the advanced counter back, so that the loop continues the same keystream.
        c[0] = static_cast<uint32_t>(high >> 32);
        c[1] = static_cast<uint32_t>(high);
        c[2] = static_cast<uint32_t>(low >> 32);
        c[3] = static_cast<uint32_t>(low);
    }
#endif
    while (done < n) {
        uint32_t s[4] = {c[0], c[1], c[2], c[3]};
        encrypt_words(ctx, s);
        // Each word is stepped only if the one after it has just wrapped to 0.
        if (++c[3] == 0 && ++c[2] == 0 && ++c[1] == 0) ++c[0];
        unsigned char stream[16];
        for (int i = 0; i < 4; i++) put_word(s[i], stream + 4 * i);
        if (skip == 0 && n - done >= 16) {
            // memcpy rather than a cast, since in and out may lie at any address.
            uint64_t x[2], k[2];
            std::memcpy(x, in + done, 16);
            std::memcpy(k, stream, 16);
            x[0] ^= k[0];
            x[1] ^= k[1];
            std::memcpy(out + done, x, 16);
            done += 16;
            continue;
        }
        // At most the rest of this block: with skip 3 and n = 20 the first pass takes 13 bytes and
        // the second 7.
        const int take = std::min(16 - skip, n - done);
        for (int i = 0; i < take; i++) out[done + i] = in[done + i] ^ stream[skip + i];
        done += take;
        skip = 0;
    }
}

void aes_encrypt_block(const aes_ctx& ctx, str& out, int length) {
    if (length <= 0) {
        out = str();
        return;
    }
    // Zeros as input, so the XOR yields the keystream itself.
    std::vector<unsigned char> bytes(static_cast<size_t>(length), 0);
    aes_ctr_xor(ctx, ctx.counter, 0, bytes.data(), bytes.data(), length);
    out = str(reinterpret_cast<const char*>(bytes.data()), length);
}

// Leaves the session key in place of the master key. Before another derivation on the same
// context, `aes_init` must set the master key again.
void aes_128_prf_rtp(aes_ctx& ctx, const str& master_salt) { derive(ctx, master_salt, 0, 2, 1); }
void aes_128_prf_rtcp(aes_ctx& ctx, const str& master_salt) { derive(ctx, master_salt, 3, 5, 4); }
