// Modular exponentiation on hexadecimal text and the random byte sources.
#include "security/big_number.h"

#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "foundation/random_bytes.h"

using crypto_test::to_hex;

namespace {

TEST(big_number, exptmod_hex_results_as_minimal_bytes) {
    struct row {
        const char* base;
        const char* exponent;
        const char* modulus;
        const char* result;
    } rows[] = {
        {"3", "2", "7", "02"},
        {"ABC", "1", "FFFF", "0abc"},         // an odd count of digits gets a 0 in front
        {"abc", "01", "ffff", "0abc"},        // either case, leading zeros
        {"7", "1", "7", "00"},                // 0 is one zero byte
        {"2", "10", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "010000"},
        {"2", "10001xyz", "FFFB", "9e33"},    // reading ends at the first non-digit
        {"2", "", "FFFF", "01"},              // an empty exponent is 0
    };
    for (const row& r : rows) {
        EXPECT_EQ(to_hex(mp_exptmod_hex(str(r.base), str(r.exponent), str(r.modulus))), r.result)
            << r.base << "^" << r.exponent << " mod " << r.modulus;
    }
    EXPECT_TRUE(mp_exptmod_hex(str("3"), str("2"), str("0")).is_empty());
}

// Diffie-Hellman private exponents count in full: a change in their last
// digit changes the result, and both sides agree on the shared secret.
TEST(big_number, exponents_count_to_their_last_digit) {
    // The 1024-bit prime of the second Oakley group.
    const str p(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD"
        "3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F"
        "24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    const str g("2");
    const str a = utils::bin2hex(random_hex_words(32), true), b = utils::bin2hex(random_hex_words(32), true);
    const str ya = mp_exptmod_hex(g, a, p), yb = mp_exptmod_hex(g, b, p);
    const str za = mp_exptmod_hex(utils::bin2hex(yb, true), a, p);
    const str zb = mp_exptmod_hex(utils::bin2hex(ya, true), b, p);
    EXPECT_FALSE(za.is_empty());
    EXPECT_EQ(to_hex(za), to_hex(zb));

    const str e1("123456789abcdef0"), e2("123456789abcdef1");
    EXPECT_NE(to_hex(mp_exptmod_hex(g, e1, p)), to_hex(mp_exptmod_hex(g, e2, p)));
    // Bases and moduli longer than 256 digits count in full too.
    const str long_base = utils::bin2hex(crypto_test::pattern(200, 4), true);
    const str long_modulus = str("F") + utils::bin2hex(crypto_test::pattern(200, 5), true);
    EXPECT_EQ(to_hex(mp_exptmod_hex(long_base, str("1"), long_modulus)),
              to_hex(crypto_test::pattern(200, 4)));
}

TEST(big_number, byte_conversions) {
    big_number n;
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(mp_from_hex(*n.get(), str("abc")));
    EXPECT_EQ(to_hex(mp_hex_to_binary(*n.get())), "0abc");
    EXPECT_EQ(to_hex(mp_to_bytes(*n.get(), 4)), "00000abc");
    EXPECT_TRUE(mp_to_bytes(*n.get(), 1).is_empty());
    ASSERT_TRUE(mp_from_bytes(*n.get(), str()));
    EXPECT_EQ(to_hex(mp_hex_to_binary(*n.get())), "00");
    for (int words : {1, 7, 32}) {
        ASSERT_EQ(mp_random(*n.get(), words), 1);
        EXPECT_LE(mp_ubin_size(n.get()), static_cast<size_t>(4 * words));
    }
}

// The fixed-length form writes the same bytes as the minimal one with zeros
// in front, across the digit boundaries of the number (a digit holds 60 or 28
// bits, so bytes straddle two digits), and refuses what does not fit.
TEST(big_number, constant_time_bytes_at_a_fixed_length) {
    struct row {
        const char* hex;
        int length;
        const char* bytes;  // nullptr: refused
    } rows[] = {
        {"", 4, "00000000"},
        {"", 0, ""},
        {"1", 1, "01"},
        {"abc", 4, "00000abc"},
        {"abc", 1, nullptr},
        {"ff", 0, nullptr},
        {"fffffffffffffff", 8, "0fffffffffffffff"},    // 60 bits: one whole digit
        {"1000000000000000", 8, "1000000000000000"},   // 61 bits
        {"ffffffffffffffff", 8, "ffffffffffffffff"},   // 64 bits in 8 bytes exactly
        {"1ffffffffffffffff", 8, nullptr},             // 65 bits in 8 bytes
        {"123456789abcdef0123456789abcdef", 20, "000000000123456789abcdef0123456789abcdef"},
        {"80000000000000000000000000000000", 16, "80000000000000000000000000000000"},
        {"80000000000000000000000000000000", 15, nullptr},
    };
    for (const row& r : rows) {
        big_number n;
        ASSERT_TRUE(n.ok() && mp_from_hex(*n.get(), str(r.hex)));
        const str out = mp_to_bytes_constant_time(*n.get(), r.length);
        if (!r.bytes) {
            EXPECT_TRUE(out.is_empty()) << r.hex << " in " << r.length;
            continue;
        }
        EXPECT_EQ(out.length(), r.length) << r.hex;
        EXPECT_EQ(to_hex(out), r.bytes) << r.hex << " in " << r.length;
    }
    // Random values of 1 to 128 bytes in 128, as a 1024-bit result has them.
    for (int length = 1; length <= 128; length++) {
        big_number n;
        ASSERT_TRUE(n.ok() && mp_from_bytes(*n.get(), random_bytes(length)));
        EXPECT_EQ(to_hex(mp_to_bytes_constant_time(*n.get(), 128)), to_hex(mp_to_bytes(*n.get(), 128))) << length;
    }
    big_number negative;
    ASSERT_TRUE(negative.ok() && mp_from_hex(*negative.get(), str("5")));
    ASSERT_EQ(mp_neg(negative.get(), negative.get()), MP_OKAY);
    EXPECT_TRUE(mp_to_bytes_constant_time(*negative.get(), 4).is_empty());
}

TEST(random_bytes, counts_and_nibbles) {
    EXPECT_EQ(random_hex_words(7).length(), 28);
    EXPECT_TRUE(random_hex_words(0).is_empty());
    EXPECT_TRUE(random_hex_words(-3).is_empty());
    EXPECT_NE(to_hex(random_hex_words(8)), to_hex(random_hex_words(8)));

    const str digits = random_hex_digits(46);
    ASSERT_EQ(digits.length(), 46);
    EXPECT_TRUE(random_hex_digits(0).is_empty());
    // Over many draws every nibble 1 to 14 turns up, and 0 and 15 never do.
    int seen[16] = {};
    for (int round = 0; round < 50; round++) {
        const str d = round ? random_hex_digits(46) : digits;
        for (int i = 0; i < d.length(); i++) {
            const unsigned char c = static_cast<unsigned char>(d[i]);
            seen[c >> 4]++;
            seen[c & 15]++;
        }
    }
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[15], 0);
    for (int nibble = 1; nibble <= 14; nibble++) EXPECT_GT(seen[nibble], 0) << nibble;
}

}  // namespace
