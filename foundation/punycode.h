// The Punycode coder of RFC 3492 with its mixed-case annotation (one case
// flag per code point). Our integer limit is 65535 rather than the 32-bit
// maximum, so code points and deltas above it are reported as overflow.
#ifndef FOUNDATION_PUNYCODE_H
#define FOUNDATION_PUNYCODE_H

#include <cstdint>

#include "foundation/str.h"

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,   // input is malformed
    punycode_big_output = 2,  // output would exceed the room given
    punycode_overflow = 3,    // input needs wider integers to process
};

// The largest integer the coder works with.
constexpr uint32_t punycode_maxint = 65535;

// Maps a basic code point (0 to 127) to its character: the printable ASCII
// characters stand for themselves, control characters map to a newline.
const str& punycode_basic_table();

// Encodes input_length code points. case_flags may be null; when given,
// case_flags[j] nonzero asks for code point j in upper case. On entry
// output_length is the room in output (in characters), on success the number
// of characters written. On any other status output_length is untouched.
punycode_status punycode_encode(uint32_t input_length, const uint32_t input[], const unsigned char case_flags[],
                                uint32_t& output_length, char output[]);

// Decodes input_length characters (without the "xn--" prefix). On entry
// output_length is the room in output (and case_flags, when not null), on
// success the number of code points written.
punycode_status punycode_decode(uint32_t input_length, const char input[], uint32_t& output_length,
                                uint32_t output[], unsigned char case_flags[]);

// The bias adaptation function of RFC 3492, section 6.1.
uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool firsttime);

// The value of a digit character (0 to 35), or 36 for any other character.
uint32_t punycode_decode_digit(uint32_t cp);
// The character of digit d (0 to 35), upper case when flag is set.
char punycode_encode_digit(uint32_t d, bool flag);
// A basic code point with a letter forced to upper case (flag set) or lower
// case (flag clear); other characters unchanged.
char punycode_encode_basic(uint32_t bcp, bool flag);

#endif
