// DES after FIPS 46-3. The eight S-boxes are merged with the permutation P
// into lookup tables, and the initial and final permutations are done by
// byte tables; all tables are built once from the standard's own tables.
#include "security/des.h"

namespace {

// The standard's tables: bit numbers from 1, counted from the most
// significant bit.
const uint8_t initial_permutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of the initial permutation: that one moves bit 58 to place 1, and entry 58 here is
// 1. crypt_block relies on this when it leaves out the pair between two passes.
const uint8_t final_permutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
    62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
    51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25};

const uint8_t p_permutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// No multiple of 8 is listed, so the lowest bit of each key byte, the parity bit, is dropped, and
// keys that differ only there give the same schedule. The first 28 entries fill C, the last 28
// fill D.
const uint8_t permuted_choice_1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                       10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                       63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                       14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Numbers up to 28 select from C and higher ones from D, so the first four chunks of a round key
// come from C and the last four from D.
const uint8_t permuted_choice_2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                       23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The steps add up from round to round and sum to 28, a full turn, so C and D end where they
// began.
const uint8_t left_rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is stored row after row, four rows of 16, which is why it is indexed by row * 16 +
// column.
const uint8_t s_boxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5, 10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8, 11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (from 1, most significant first) of a value of `width` bits.
uint64_t bit_of(uint64_t value, int n, int width) { return value >> (width - n) & 1; }

// Holds 2 KB of S-box entries and 32 KB of permutation entries, so a round costs eight lookups and
// a block permutation another eight. Nothing here depends on a key, so one instance serves all
// contexts.
struct des_tables {
    // S-box j merged with P: the round function's output for one 6-bit input.
    uint32_t sp[8][64];
    // A 64-bit permutation as the OR of one entry per input byte.
    uint64_t initial[8][256];
    uint64_t final[8][256];

    des_tables() {
        for (int j = 0; j < 8; j++) {
            for (int v = 0; v < 64; v++) {
                // Row from the outer bits, column from the inner four.
                const int row = (v >> 4 & 2) | (v & 1);
                // For v = 27 (binary 011011) the row is 1 and the column 13, hence entry 29, which
                // is 5 in the first box.
                const int column = v >> 1 & 15;
                // Box j fills the j-th group of four bits from the top: the 5 of the first box
                // becomes 0x50000000. The groups do not overlap, so P can be applied to each box
                // alone and feistel can OR the results.
                const uint32_t s = static_cast<uint32_t>(s_boxes[j][row * 16 + column]) << (28 - 4 * j);
                uint32_t out = 0;
                for (int k = 0; k < 32; k++) out |= static_cast<uint32_t>(bit_of(s, p_permutation[k], 32)) << (31 - k);
                sp[j][v] = out;
            }
        }
        fill_permutation(initial, initial_permutation);
        fill_permutation(final, final_permutation);
    }

    static void fill_permutation(uint64_t table[8][256], const uint8_t* permutation) {
        for (int b = 0; b < 8; b++) {
            for (int v = 0; v < 256; v++) {
                // Byte 0 is the most significant one. Each output bit is taken from a single input
                // bit, so the images of the eight bytes never share a set bit and permute may OR
                // them together.
                const uint64_t input = static_cast<uint64_t>(v) << (56 - 8 * b);
                uint64_t out = 0;
                for (int k = 0; k < 64; k++) out |= bit_of(input, permutation[k], 64) << (63 - k);
                table[b][v] = out;
            }
        }
    }
};

// The tables are built at the first call and are read-only afterwards. The language runs the
// initialisation of a local static once, even when several threads arrive together.
const des_tables& tables() {
    static const des_tables built;
    return built;
}

uint64_t permute(const uint64_t table[8][256], uint64_t x) {
    uint64_t out = 0;
    // The shift must match the one in fill_permutation, so that byte b of x meets the table made
    // for that place.
    for (int b = 0; b < 8; b++) out |= table[b][x >> (56 - 8 * b) & 0xff];
    return out;
}

// Takes n from 0 to 31; 0 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t rotate_left(uint32_t x, int n) { return n == 0 ? x : (x << n | x >> (32 - n)); }

// The round function: expansion (chunk j is the right half's bits 4j to
// 4j + 5, wrapping round), key mixing, S-boxes and P.
uint32_t feistel(const des_tables& t, uint32_t right, const uint8_t* key) {
    uint32_t out = 0;
    // The rotation brings chunk j into the top six bits: 31 for j = 0 puts bit 32 in front of bits
    // 1 to 5, and 3 for j = 1 starts at bit 4. The shift binds tighter than the XOR, so the key
    // chunk meets just those six bits.
    for (int j = 0; j < 8; j++) out |= t.sp[j][(rotate_left(right, (4 * j + 31) & 31) >> 26 ^ key[j]) & 63];
    return out;
}

// The 16 rounds on the two halves; the halves come back swapped, as the
// final permutation (or the next DES of a Triple DES) takes them.
void rounds(const des_tables& t, uint32_t& left, uint32_t& right, const des_schedule& keys) {
    // Encryption and decryption share this loop; the order of the round keys alone decides the
    // direction.
    for (int i = 0; i < 16; i++) {
        const uint32_t next = left ^ feistel(t, right, keys.round[i]);
        left = right;
        right = next;
    }
    // This exchange is also what lets the same loop undo its own work when it is given the
    // reversed keys.
    const uint32_t swap = left;
    left = right;
    right = swap;
}

uint64_t read_block(const str& input) {
    uint64_t x = 0;
    // The first byte ends in the top eight bits, so its highest bit is bit 1 in the standard's
    // numbering.
    for (int i = 0; i < 8; i++) x = x << 8 | static_cast<unsigned char>(input.at(i));
    return x;
}

// Sets the output's first 8 bytes; bytes after the eighth stay as they were.
void set_block(const char* bytes, str& output) {
    // An output of 20 bytes keeps its bytes 8 to 19, while one of 8 bytes or fewer becomes exactly
    // 8 bytes long.
    output = output.length() > 8 ? str(bytes, 8) + output.substr(8, -1) : str(bytes, 8);
}

void write_block(uint64_t x, str& output) {
    char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>(x >> (56 - 8 * i));
    set_block(bytes, output);
}

// One to three DES passes with the given schedules between one initial and
// one final permutation (those in between cancel out).
void crypt_block(const str& input, str& output, const des_schedule* schedules, int count) {
    const des_tables& t = tables();
    // The whole block is in x before write_block touches the output, so input and output may be
    // the same string.
    const uint64_t x = permute(t.initial, read_block(input));
    uint32_t left = static_cast<uint32_t>(x >> 32), right = static_cast<uint32_t>(x);
    for (int i = 0; i < count; i++) rounds(t, left, right, schedules[i]);
    write_block(permute(t.final, static_cast<uint64_t>(left) << 32 | right), output);
}

// The 16 round keys of the 8 key bytes at `offset`, for encryption.
des_schedule key_schedule(const str& key, int offset) {
    uint64_t k = 0;
    for (int i = 0; i < 8; i++) k = k << 8 | static_cast<unsigned char>(key.at(offset + i));
    uint64_t cd = 0;  // 56 bits: C in the upper 28, D in the lower 28
    for (int i = 0; i < 56; i++) cd = cd << 1 | bit_of(k, permuted_choice_1[i], 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff, d = static_cast<uint32_t>(cd) & 0x0fffffff;
    // The chunks must start at zero, because the loop below shifts bits into them in place.
    des_schedule s{};
    for (int r = 0; r < 16; r++) {
        for (int n = 0; n < left_rotations[r]; n++) {
            // The bit at place 27 comes back at place 0, and the mask removes the copy that the
            // left shift moves to place 28. Without it the stray bit would spill from D into C
            // when the halves are joined.
            c = (c << 1 | c >> 27) & 0x0fffffff;
            d = (d << 1 | d >> 27) & 0x0fffffff;
        }
        const uint64_t joined = static_cast<uint64_t>(c) << 28 | d;
        for (int i = 0; i < 48; i++) {
            // Bits 0 to 5 of the selection fill chunk 0, bits 42 to 47 chunk 7. Six bits keep a
            // chunk below 64, in the form feistel mixes with its own six-bit chunks.
            s.round[r][i / 6] = static_cast<uint8_t>(s.round[r][i / 6] << 1 | bit_of(joined, permuted_choice_2[i], 56));
        }
    }
    return s;
}

// Running the rounds with the last key first inverts DES, so decryption needs its own schedule but
// no code of its own.
des_schedule reversed(const des_schedule& s) {
    des_schedule out{};
    for (int r = 0; r < 16; r++) {
        for (int j = 0; j < 8; j++) out.round[r][j] = s.round[15 - r][j];
    }
    return out;
}

// One single-block check. Where encrypt is 0, input holds the ciphertext and expected the
// plaintext.
struct des_test_row {
    int number;
    int encrypt;
    uint8_t key[8];
    uint8_t input[8];
    uint8_t expected[8];
};

// Known-answer rows; the decryption rows run published encryption vectors
// backwards.
const des_test_row des_test_rows[20] = {
    {1, 1, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
     {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15}},
    {2, 1, {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
     {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05}},
    {3, 1, {0x0e, 0x32, 0x92, 0x32, 0xea, 0x6d, 0x0d, 0x73}, {0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {4, 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x8c, 0xa6, 0x4d, 0xe9, 0xc1, 0xb1, 0x23, 0xa7}},
    {5, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     {0x73, 0x59, 0xb2, 0x16, 0x3e, 0x4e, 0xdc, 0x58}},
    {6, 1, {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
     {0x95, 0x8e, 0x6e, 0x62, 0x7a, 0x05, 0x55, 0x7b}},
    {7, 1, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
     {0xf4, 0x03, 0x79, 0xab, 0x9e, 0x0e, 0xc5, 0x33}},
    {8, 1, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
     {0x17, 0x66, 0x8d, 0xfc, 0x72, 0x92, 0x53, 0x2d}},
    {9, 1, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
     {0x8a, 0x5a, 0xe1, 0xf8, 0x1a, 0xb8, 0xf2, 0xdd}},
    {10, 1, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
     {0xed, 0x39, 0xd9, 0x50, 0xfa, 0x74, 0xbc, 0xc4}},
    {11, 0, {0x7c, 0xa1, 0x10, 0x45, 0x4a, 0x1a, 0x6e, 0x57}, {0x69, 0x0f, 0x5b, 0x0d, 0x9a, 0x26, 0x93, 0x9b},
     {0x01, 0xa1, 0xd6, 0xd0, 0x39, 0x77, 0x67, 0x42}},
    {12, 0, {0x01, 0x31, 0xd9, 0x61, 0x9d, 0xc1, 0x37, 0x6e}, {0x7a, 0x38, 0x9d, 0x10, 0x35, 0x4b, 0xd2, 0x71},
     {0x5c, 0xd5, 0x4c, 0xa8, 0x3d, 0xef, 0x57, 0xda}},
    {13, 0, {0x07, 0xa1, 0x13, 0x3e, 0x4a, 0x0b, 0x26, 0x86}, {0x86, 0x8e, 0xbb, 0x51, 0xca, 0xb4, 0x59, 0x9a},
     {0x02, 0x48, 0xd4, 0x38, 0x06, 0xf6, 0x71, 0x72}},
    {14, 0, {0x38, 0x49, 0x67, 0x4c, 0x26, 0x02, 0x31, 0x9e}, {0x71, 0x78, 0x87, 0x6e, 0x01, 0xf1, 0x9b, 0x2a},
     {0x51, 0x45, 0x4b, 0x58, 0x2d, 0xdf, 0x44, 0x0a}},
    {15, 0, {0x04, 0xb9, 0x15, 0xba, 0x43, 0xfe, 0xb5, 0xb6}, {0xaf, 0x37, 0xfb, 0x42, 0x1f, 0x8c, 0x40, 0x95},
     {0x42, 0xfd, 0x44, 0x30, 0x59, 0x57, 0x7f, 0xa2}},
    {16, 0, {0x01, 0x13, 0xb9, 0x70, 0xfd, 0x34, 0xf2, 0xce}, {0x86, 0xa5, 0x60, 0xf1, 0x0e, 0xc6, 0xd8, 0x5b},
     {0x05, 0x9b, 0x5e, 0x08, 0x51, 0xcf, 0x14, 0x3a}},
    {17, 0, {0x01, 0x70, 0xf1, 0x75, 0x46, 0x8f, 0xb5, 0xe6}, {0x0c, 0xd3, 0xda, 0x02, 0x00, 0x21, 0xdc, 0x09},
     {0x07, 0x56, 0xd8, 0xe0, 0x77, 0x47, 0x61, 0xd2}},
    {18, 0, {0x43, 0x29, 0x7f, 0xad, 0x38, 0xe3, 0x73, 0xfe}, {0xea, 0x67, 0x6b, 0x2c, 0xb7, 0xdb, 0x2b, 0x7a},
     {0x76, 0x25, 0x14, 0xb8, 0x29, 0xbf, 0x48, 0x6a}},
    {19, 0, {0x07, 0xa7, 0x13, 0x70, 0x45, 0xda, 0x2a, 0x16}, {0xdf, 0xd6, 0x4a, 0x81, 0x5c, 0xaf, 0x1a, 0x0f},
     {0x3b, 0xdd, 0x11, 0x90, 0x49, 0x37, 0x28, 0x02}},
    {20, 0, {0x04, 0x68, 0x91, 0x04, 0xc2, 0xfd, 0x3b, 0x2f}, {0x5c, 0x51, 0x3c, 0x9c, 0x48, 0x86, 0xc0, 0x88},
     {0x26, 0x95, 0x5f, 0x68, 0x35, 0xaf, 0x60, 0x9a}},
};

// The length is passed along because the rows contain zero bytes, at which a C string would end.
str bytes_of(const uint8_t* p, int n) { return str(reinterpret_cast<const char*>(p), n); }

}  // namespace

// Returns 0 and leaves the context untouched when an argument does not fit. A rounds value of 0 or
// 16 gives the same full 16-round schedule. Both directions are prepared here, so one context can
// encrypt and decrypt.
int des_init(const str& key, int key_length, int rounds, des_cbc& context) {
    if ((rounds != 0 && rounds != 16) || key_length != 8) return 0;
    context.encrypt_keys = key_schedule(key, 0);
    context.decrypt_keys = reversed(context.encrypt_keys);
    return 1;
}

// Prepares encrypt-decrypt-encrypt with three 8-byte keys; decryption takes the inverse passes in
// the opposite order. When all three keys are equal, the first two passes cancel and the result is
// single DES. The schedules are kept apart from those of des_init, so a context set up here must
// be used with the des3 functions.
int des3_init(const str& key, int key_length, int rounds, des_cbc& context) {
    if ((rounds != 0 && rounds != 16) || key_length != 24) return 0;
    const des_schedule k1 = key_schedule(key, 0), k2 = key_schedule(key, 8), k3 = key_schedule(key, 16);
    context.encrypt3_keys[0] = k1;
    context.encrypt3_keys[1] = reversed(k2);
    context.encrypt3_keys[2] = k3;
    context.decrypt3_keys[0] = reversed(k3);
    context.decrypt3_keys[1] = k2;
    context.decrypt3_keys[2] = reversed(k1);
    return 1;
}

// Works on the first 8 bytes of the input and neither reads nor changes the IV; chaining is left
// to the des_cbc functions.
void des_encrypt(const str& input, str& output, const des_cbc& context) {
    crypt_block(input, output, &context.encrypt_keys, 1);
}

void des_decrypt(const str& input, str& output, const des_cbc& context) {
    crypt_block(input, output, &context.decrypt_keys, 1);
}

// The order of the passes lies in the array that des3_init filled; crypt_block runs it from index
// 0 to 2.
void des3_encrypt(const str& input, str& output, const des_cbc& context) {
    crypt_block(input, output, context.encrypt3_keys, 3);
}

void des3_decrypt(const str& input, str& output, const des_cbc& context) {
    crypt_block(input, output, context.decrypt3_keys, 3);
}

// Must succeed before the first block is chained. The IV needs 8 bytes, since the block functions
// read places 0 to 7 of it, and the later calls must be given the same choice of triple as this
// one. On failure the IV, cipher and block length stay as they were.
int des_cbc_start(int cipher, const str& iv, const str& key, int key_length, int rounds, des_cbc& context,
                  int triple) {
    const int ok = triple ? des3_init(key, key_length, rounds, context) : des_init(key, key_length, rounds, context);
    if (!ok) return 0;
    context.block_length = 8;
    context.cipher = cipher;
    context.iv = iv;
    return 1;
}

int des_cbc_encrypt(const str& plaintext, str& ciphertext, des_cbc& context, int triple) {
    char bytes[8];
    // The mixed block is a separate copy, so the ciphertext may go into the string that held the
    // plaintext.
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>(plaintext.at(i) ^ context.iv.at(i));
    const str mixed(bytes, 8);
    if (triple)
        des3_encrypt(mixed, ciphertext, context);
    else
        des_encrypt(mixed, ciphertext, context);
    // The ciphertext just made is mixed into the next block, so blocks must be passed in message
    // order. The cut to 8 bytes matters when the output string is longer, because set_block keeps
    // its tail.
    context.iv = ciphertext.substr(0, 8);
    return 1;
}

int des_cbc_decrypt(const str& ciphertext, str& plaintext, des_cbc& context, int triple) {
    // The ciphertext may be the very string the plaintext goes to.
    const str block = ciphertext.substr(0, 8);
    // A fresh string, so the plaintext argument is not written before the IV has been mixed in.
    str mixed;
    if (triple)
        des3_decrypt(block, mixed, context);
    else
        des_decrypt(block, mixed, context);
    char bytes[8];
    // This needs the previous ciphertext block, so the IV may be replaced only after this loop.
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>(mixed.at(i) ^ context.iv.at(i));
    set_block(bytes, plaintext);
    // A block shorter than 8 bytes chains as if padded with zeros.
    context.iv = block.length() == 8 ? block : str(block) + str(static_cast<char>(0), 8 - block.length());
    return 1;
}

// Turns an offered key length into the one to use: 8 and anything above give 8, while a smaller
// size is left alone and refused with 0.
int des_keysize(int& size) {
    if (size < 8) return 0;
    size = 8;
    return 1;
}

// The same for Triple DES: 30 becomes 24, and 16 is refused, so a two-key caller has to supply the
// first key again as the third.
int des3_keysize(int& size) {
    if (size < 24) return 0;
    size = 24;
    return 1;
}

// Checks the single-block functions against the known answers and returns 0 at the first mismatch.
// Each row starts with a new context, so no row depends on the one before.
int des_self_test() {
    for (const des_test_row& row : des_test_rows) {
        des_cbc context;
        if (!des_init(bytes_of(row.key, 8), 8, 16, context)) return 0;
        str out;
        if (row.encrypt)
            des_encrypt(bytes_of(row.input, 8), out, context);
        else
            des_decrypt(bytes_of(row.input, 8), out, context);
        if (!out.compare_sensitiv(bytes_of(row.expected, 8))) return 0;
    }
    return 1;
}

// Checks single DES against its known answers first, then that Triple DES decryption restores an
// encrypted block.
int des3_self_test() {
    if (!des_self_test()) return 0;
    str key;
    // The bytes 0 to 23 give three different keys, so schedules taken in the wrong order in one
    // direction would not bring the block back.
    for (int i = 0; i < 24; i++) key += static_cast<char>(i);
    str block;
    for (int i = 0; i < 8; i++) block += static_cast<char>(i);
    des_cbc context;
    if (!des3_init(key, 24, 16, context)) return 0;
    str encrypted, decrypted;
    des3_encrypt(block, encrypted, context);
    des3_decrypt(encrypted, decrypted, context);
    return decrypted.compare_sensitiv(block) ? 1 : 0;
}
