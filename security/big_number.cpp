// Conversions between byte strings, hexadecimal text and libtommath numbers.
#include "security/big_number.h"

#include <string>
#include <vector>

#include "foundation/random_bytes.h"

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digit j of a number, 0 past its used digits: the used count selects by a
// mask, not a branch. Only digits the number has room for are read.
mp_digit digit_at(const mp_int& number, int j) {
    if (j >= number.alloc) return 0;
    const mp_digit in_use = static_cast<mp_digit>(0) - static_cast<mp_digit>(j < number.used);
    return number.dp[j] & in_use;
}

}  // namespace

big_number::big_number() : value{}, initialised(mp_init(&value) == MP_OKAY) {}

big_number::~big_number() {
    // mp_clear wipes the digits before it frees them; it skips a number
    // whose initialisation failed.
    mp_clear(&value);
}

bool mp_from_bytes(mp_int& number, const str& bytes) {
    if (bytes.is_empty()) {
        mp_zero(&number);
        return true;
    }
    return mp_from_ubin(&number, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<size_t>(bytes.length())) == MP_OKAY;
}

bool mp_from_hex(mp_int& number, const str& hex) {
    int n = 0;
    while (n < hex.length() && is_hex_digit(hex[n])) n++;
    if (n == 0) {
        mp_zero(&number);
        return true;
    }
    const std::string text(hex.data(), static_cast<size_t>(n));
    return mp_read_radix(&number, text.c_str(), 16) == MP_OKAY;
}

str mp_to_bytes(const mp_int& number, int length) {
    if (mp_isneg(&number) || length < 0) return str();
    const size_t size = mp_ubin_size(&number);
    if (size > static_cast<size_t>(length)) return str();
    std::vector<unsigned char> out(static_cast<size_t>(length) + 1, 0);
    size_t written = 0;
    if (size && mp_to_ubin(&number, out.data() + (length - size), size, &written) != MP_OKAY) return str();
    return str(reinterpret_cast<const char*>(out.data()), length);
}

str mp_to_bytes_constant_time(const mp_int& number, int length) {
    if (mp_isneg(&number) || length < 0) return str();
    const int bits = 8 * length;
    const int digits = (bits + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT;
    // Only a number beyond the room of `length` bytes has more digits.
    if (number.used > digits) return str();
    std::vector<unsigned char> out(static_cast<size_t>(length) + 1, 0);
    // Byte b (from the least significant) starts at bit 8b; which digits it
    // takes depends on b alone.
    for (int b = 0; b < length; b++) {
        const int j = 8 * b / MP_DIGIT_BIT, offset = 8 * b % MP_DIGIT_BIT;
        mp_digit value = digit_at(number, j) >> offset;
        if (offset + 8 > MP_DIGIT_BIT) value |= digit_at(number, j + 1) << (MP_DIGIT_BIT - offset);
        out[static_cast<size_t>(length - 1 - b)] = static_cast<unsigned char>(value & 0xff);
    }
    // Bits of the top digit above the `length` bytes: set only for a number
    // that does not fit.
    const int top_bits = bits - (digits - 1) * MP_DIGIT_BIT;
    const mp_digit overflow = digits > 0 && top_bits < MP_DIGIT_BIT ? digit_at(number, digits - 1) >> top_bits : 0;
    if (overflow != 0) return str();
    return str(reinterpret_cast<const char*>(out.data()), length);
}

str mp_hex_to_binary(const mp_int& number) {
    const int size = static_cast<int>(mp_ubin_size(&number));
    return mp_to_bytes(number, size ? size : 1);
}

str mp_exptmod_hex(const str& base, const str& exponent, const str& modulus) {
    big_number b, e, m, r;
    if (!b.ok() || !e.ok() || !m.ok() || !r.ok()) return str();
    if (!mp_from_hex(*b.get(), base) || !mp_from_hex(*e.get(), exponent) || !mp_from_hex(*m.get(), modulus))
        return str();
    if (mp_iszero(m.get())) return str();
    if (mp_exptmod(b.get(), e.get(), m.get(), r.get()) != MP_OKAY) return str();
    return mp_hex_to_binary(*r.get());
}

int mp_random(mp_int& number, int n) {
    mp_zero(&number);
    if (n <= 0) return 1;
    const str bytes = random_hex_words(n);
    if (bytes.is_empty()) return 0;
    return mp_from_bytes(number, bytes) ? 1 : 0;
}
