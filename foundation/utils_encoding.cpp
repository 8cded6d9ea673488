// Hexadecimal, big-endian integer and Base64 conversion of byte strings.
#include "foundation/utils.h"

namespace {

const char lower_digits[] = "0123456789abcdef";
const char upper_digits[] = "0123456789ABCDEF";
const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Groups of three bytes per line of Base64 text (72 characters).
constexpr int base64_groups_per_line = 18;

// The value of a hexadecimal digit; -1 for any other byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The six bits of a Base64 character; -1 for any other byte.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Digits of a value without leading zeros, cut or zero-filled to `width`
// when width is above 0 (at most `max_width`).
str hex_digits(uint64_t value, int width, int max_width) {
    char digits[16];
    int n = 0;
    do {
        // Digits are gathered least significant first, and the loop runs once even for 0, so zero
        // gives "0".
        digits[n++] = upper_digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    if (width > max_width) width = max_width;
    // A width of 4 turns 0x1F into "001F" and 0xABCDE into "BCDE": the high digits are the ones
    // cut.
    const int count = width > 0 ? width : n;
    str out;
    for (int i = count - 1; i >= 0; i--) out += i < n ? digits[i] : '0';
    return out;
}

}  // namespace

str utils::hex2bin(const str& hex) {
    str out;
    const int len = hex.length();
    for (int i = 0; i < len; i += 2) {
        // A zero byte ends the text as its length would, keeping the bytes converted so far,
        // whereas any other non-digit discards the whole result.
        if (hex[i] == 0) break;
        const int high = hex_digit(hex[i]);
        if (high < 0) return str();
        if (i + 1 >= len || hex[i + 1] == 0) break;  // a last single digit is dropped
        const int low = hex_digit(hex[i + 1]);
        if (low < 0) return str();
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

str utils::bin2hex(const str& bytes, bool upper) {
    const char* digits = upper ? upper_digits : lower_digits;
    str out;
    for (int i = 0; i < bytes.length(); i++) {
        // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the
        // digit table.
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

uint32_t utils::hex2int(const str& hex) {
    uint32_t value = 0;
    for (int i = 0; i < hex.length(); i++) {
        const int d = hex_digit(hex[i]);
        if (d < 0) return 0;
        // More than eight digits wrap modulo 2^32, so only the last eight count: "123456789" gives
        // 0x23456789.
        value = value * 16u + static_cast<uint32_t>(d);
    }
    return value;
}

unsigned char utils::hex2char(const str& hex) {
    const str bytes = hex2bin(hex);
    // Empty or malformed text gives 0, the same result as "00".
    return bytes.is_empty() ? 0 : static_cast<unsigned char>(bytes[0]);
}

str utils::int2hex(uint32_t value, int width) { return hex_digits(value, width, 8); }

str utils::int2hex(uint64_t value, int width) { return hex_digits(value, width, 16); }

str utils::int2bin(uint64_t value, int n) {
    // `n` counts hexadecimal digits, two to a byte: 0x1234 with n = 4 gives the bytes 0x12, 0x34.
    const int count = n / 2;
    str out;
    // Positions past the eighth byte become zero bytes, because shifting a 64-bit value by 64 or
    // more is undefined.
    for (int i = count - 1; i >= 0; i--) out += i < 8 ? static_cast<char>(value >> (8 * i) & 0xff) : '\0';
    return out;
}

str utils::base64_encode(const str& bytes) {
    const int len = bytes.length();
    str out;
    int groups = 0;
    for (int i = 0; i < len; i += 3) {
        // The line break goes in front of the next group, so the text never ends with one: 54
        // bytes give a single line of 72 characters.
        if (groups == base64_groups_per_line) {
            out += str::crlf;
            groups = 0;
        }
        const int left = len - i;
        const uint32_t b0 = static_cast<unsigned char>(bytes[i]);
        const uint32_t b1 = left > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const uint32_t b2 = left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        // Missing bytes count as zero: "Ma" makes 0x4D6100, whose six-bit parts 19, 22 and 4 give
        // "TWE", and '=' fills the fourth place.
        const uint32_t group = b0 << 16 | b1 << 8 | b2;
        out += base64_alphabet[group >> 18 & 0x3f];
        out += base64_alphabet[group >> 12 & 0x3f];
        out += left > 1 ? base64_alphabet[group >> 6 & 0x3f] : '=';
        out += left > 2 ? base64_alphabet[group & 0x3f] : '=';
        groups++;
    }
    return out;
}

str utils::base64_decode(const str& text) {
    str out;
    uint32_t bits = 0;
    int bit_count = 0;
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c == '=') break;
        const int d = base64_digit(c);
        // Skipping other bytes lets the line breaks of base64_encode through.
        if (d < 0) continue;
        bits = (bits << 6 | static_cast<uint32_t>(d)) & 0xffffff;
        bit_count += 6;
        // At most 12 bits are pending here. For "TWE=", 'W' completes 0x4D and leaves 4 bits, 'E'
        // completes 0x61, and the last 2 bits are dropped.
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>(bits >> bit_count & 0xff);
        }
    }
    return out;
}
