/*
 * Converts code point arrays to Punycode and back, following RFC 3492. The encoder copies the
 * ASCII code points first, then writes each other one as a variable-length number, the delta,
 * telling how far to advance through the pairs of code point and insert position; the decoder
 * replays those advances and inserts as it goes. Both must derive the same thresholds and call
 * punycode_adapt with the same values after each delta, or they lose step. The output length is
 * the buffer's capacity on entry and the used length on success; a failure leaves it alone, though
 * the buffer may be partly written.
 */
#include "foundation/punycode.h"

#include <cstring>

namespace {

constexpr uint32_t base = 36;
constexpr uint32_t tmin = 1;
constexpr uint32_t tmax = 26;
constexpr uint32_t skew = 38;
constexpr uint32_t damp = 700;
constexpr uint32_t initial_bias = 72;
constexpr uint32_t initial_n = 0x80;
constexpr char delimiter = '-';

bool is_basic(uint32_t cp) { return cp < 0x80; }

// An upper-case ASCII letter; the decoder reads case flags from it.
bool flagged(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// A digit below the threshold ends its number. With the initial bias of 72, positions k = 36 and
// 72 give 1, and 108 gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return tmin;
    if (k >= bias + tmax) return tmax;
    return k - bias;
}

str make_basic_table() {
    char table[128];
    // Control characters and 127 become a newline, so the table can be indexed by any code below
    // 128.
    for (int i = 0; i < 128; i++) table[i] = (i >= 32 && i < 127) ? static_cast<char>(i) : '\n';
    return str(table, 128);
}

}  // namespace

const str& punycode_basic_table() {
    static const str table = make_basic_table();
    return table;
}

uint32_t punycode_decode_digit(uint32_t cp) {
    // Digits follow the 26 letters: '0' is 48 and gives 26, '9' gives 35.
    if (cp >= '0' && cp <= '9') return cp - 22;
    if (cp >= 'A' && cp <= 'Z') return cp - 'A';
    if (cp >= 'a' && cp <= 'z') return cp - 'a';
    // One past the largest digit value, which the decoder takes as bad input.
    return base;
}

char punycode_encode_digit(uint32_t d, bool flag) {
    if (d < 26) return static_cast<char>((flag ? 'A' : 'a') + d);
    return static_cast<char>('0' + (d - 26));
}

char punycode_encode_basic(uint32_t bcp, bool flag) {
    if (bcp >= 'a' && bcp <= 'z' && flag) return static_cast<char>(bcp - 'a' + 'A');
    if (bcp >= 'A' && bcp <= 'Z' && !flag) return static_cast<char>(bcp - 'A' + 'a');
    return static_cast<char>(bcp);
}

// Picks the bias for the next delta from the size of this one. For a delta of 1000 and 5 points,
// not the first time: 500, then 600, which is above 455 and so becomes 17 with k = 36; the result
// is 36 + 612 / 55 = 47. The count must not be 0, as it divides.
uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool firsttime) {
    delta = firsttime ? delta / damp : delta >> 1;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

punycode_status punycode_encode(uint32_t input_length, const uint32_t input[], const unsigned char case_flags[],
                                uint32_t& output_length, char output[]) {
    const uint32_t max_out = output_length;
    uint32_t n = initial_n;
    uint32_t delta = 0;
    uint32_t bias = initial_bias;
    uint32_t out = 0;

    for (uint32_t j = 0; j < input_length; j++) {
        if (!is_basic(input[j])) continue;
        // Asks for two free places so that the delimiter written after the loop has room without a
        // check of its own.
        if (max_out - out < 2) return punycode_big_output;
        output[out++] = case_flags ? punycode_encode_basic(input[j], case_flags[j] != 0)
                                   : static_cast<char>(input[j]);
    }

    uint32_t h = out;
    const uint32_t b = out;
    if (b > 0) output[out++] = delimiter;

    while (h < input_length) {
        uint32_t m = punycode_maxint;
        for (uint32_t j = 0; j < input_length; j++)
            if (input[j] >= n && input[j] < m) m = input[j];
        // Only code points above the limit are left once n has passed it;
        // they cannot be represented, and n must not run past m.
        if (m < n) return punycode_overflow;
        // Tested by division before the multiplication below, which could otherwise wrap. Each
        // step of n passes h + 1 insert positions.
        if ((punycode_maxint - delta) / (h + 1) < m - n) return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;

        for (uint32_t j = 0; j < input_length; j++) {
            // Each code point already handled that stands before the next insertion is one more
            // position to skip.
            if (input[j] < n) {
                if (++delta == 0) return punycode_overflow;
            }
            if (input[j] != n) continue;
            // Writes delta with the lowest digit first. For the single code point 0xfc, delta is
            // 124: digit 19 ('t') leaves 3, then 3 ('d') leaves 0, then 0 ('a') ends it, giving
            // "tda".
            uint32_t q = delta;
            for (uint32_t k = base;; k += base) {
                if (out >= max_out) return punycode_big_output;
                const uint32_t t = threshold(k, bias);
                if (q < t) break;
                output[out++] = punycode_encode_digit(t + (q - t) % (base - t), false);
                q = (q - t) / (base - t);
            }
            // The last digit is below a threshold of at most 26, so it is always a letter and its
            // case can carry the flag.
            output[out++] = punycode_encode_digit(q, case_flags && case_flags[j]);
            bias = punycode_adapt(delta, h + 1, h == b);
            delta = 0;
            h++;
        }
        // Steps over the position after the last character and on to the next code point value.
        delta++;
        n++;
    }

    output_length = out;
    return punycode_success;
}

punycode_status punycode_decode(uint32_t input_length, const char input[], uint32_t& output_length,
                                uint32_t output[], unsigned char case_flags[]) {
    const uint32_t max_out = output_length;
    uint32_t n = initial_n;
    uint32_t i = 0;
    uint32_t bias = initial_bias;
    uint32_t out = 0;

    // Everything before the last delimiter is basic code points.
    uint32_t b = 0;
    // When there is no delimiter, or only one at index 0, b stays 0 and digits are read from the
    // start; a leading delimiter then fails as a bad digit.
    for (uint32_t j = 0; j < input_length; j++)
        if (input[j] == delimiter) b = j;
    if (b > max_out) return punycode_big_output;

    for (uint32_t j = 0; j < b; j++) {
        const unsigned char c = static_cast<unsigned char>(input[j]);
        if (!is_basic(c)) return punycode_bad_input;
        if (case_flags) case_flags[out] = flagged(c);
        output[out++] = c;
    }

    // During a pass, out is the length before the insertion, so out + 1 is the number of positions
    // to choose from.
    for (uint32_t in = b > 0 ? b + 1 : 0; in < input_length; out++) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = base;; k += base) {
            if (in >= input_length) return punycode_bad_input;
            const uint32_t digit = punycode_decode_digit(static_cast<unsigned char>(input[in++]));
            if (digit >= base) return punycode_bad_input;
            if (digit > (punycode_maxint - i) / w) return punycode_overflow;
            i += digit * w;
            const uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > punycode_maxint / (base - t)) return punycode_overflow;
            w *= base - t;
        }

        // An old_i of 0 marks the first delta, since i is at least 1 after any insertion.
        bias = punycode_adapt(i - old_i, out + 1, old_i == 0);
        if (i / (out + 1) > punycode_maxint - n) return punycode_overflow;
        // The quotient moves the code point on and the remainder is the insert position: "tda"
        // gives i = 124 with one position, so n = 128 + 124 = 0xfc at index 0.
        n += i / (out + 1);
        i %= out + 1;

        // Must come before the moves, which shift the tail up by one place.
        if (out >= max_out) return punycode_big_output;
        if (case_flags) {
            std::memmove(case_flags + i + 1, case_flags + i, out - i);
            case_flags[i] = flagged(static_cast<unsigned char>(input[in - 1]));
        }
        std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }

    output_length = out;
    return punycode_success;
}
