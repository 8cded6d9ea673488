// Hexadecimal in and out for the cryptography tests.
#ifndef TESTS_SECURITY_CRYPTO_TEST_SUPPORT_H
#define TESTS_SECURITY_CRYPTO_TEST_SUPPORT_H

#include <functional>
#include <string>

#include "foundation/str.h"
#include "foundation/utils.h"

namespace crypto_test {

inline str from_hex(const char* hex) { return utils::hex2bin(str(hex)); }

inline std::string to_hex(const str& bytes) {
    const str hex = utils::bin2hex(bytes, false);
    return std::string(hex.data() ? hex.data() : "", static_cast<size_t>(hex.length()));
}

inline std::string text(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }

inline str bytes(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// n bytes of a fixed pattern.
inline str pattern(int n, int seed) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 17 + 7) & 0xff);
    return bytes(s);
}

// `data` cut into 8-byte blocks, each passed through `block` (input, output)
// in order, the outputs joined.
inline str each_block(const str& data, const std::function<void(const str&, str&)>& block) {
    str out;
    for (int i = 0; i < data.length(); i += 8) {
        str piece;
        block(data.substr(i, 8), piece);
        out += piece;
    }
    return out;
}

}  // namespace crypto_test

#endif
