// RSA keys from primes, the raw operations with their limits, CRT against
// plain exponentiation, and the PKCS #1 v1.5 forms.
#include "security/rsa.h"

#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "security/big_number.h"

using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

// A 1024-bit key (e = 65537) and the encryption of "known message" under it.
const char known_p[] =
    "f12558f88e64593dc1fe85fca8c233f41617b0fb5c1dc5ab59fb5735310a3075e3dc438cf03eb49cc4ea1d6c4c44ed624c500c0d169e19"
    "6ac571f857bb0ed883";
const char known_q[] =
    "ca5cc87ece55a9ad6077899224039f27dfe774f7e7a20c237f2c957d90535630de839fd3461b3a81d9f1c204f68de9adf4a949ae34aa6e"
    "f139d42a7b228aa679";
const char known_n[] =
    "be9ede7cb9ef12e2ce54918fdb05c40d47b562021a7a5b07fce7c79feea31f41d6cbd2d36577d8996a2cd451be6ae020f7dbc94ca5285"
    "9f8ec77bf286378bcb15238bce559b8550643a2912904a3f68478c6c062b2018edc89c44403238e2d5bc84ca238b618512abca805de917"
    "0a56c95ca39aab5cadc95872d9876270747eb";
const char known_cipher[] =
    "9f05fce235afc6b524e018a13c6ff0872d812deb05a14dd56a8fdcef3b59eb3721301e87d2be56d130d421f59872309da649f91817fb3d"
    "95eb1c2c33009a7fd1cce700aac35f8b2289d18e3c602c8ff5d36fb682594d02474848e00547072cc4b5d3cabc6ae65ebd743ad84b6491"
    "d74aea7c8154350798ffd72bd1f14a1b78b7";

str modulus_of(const rsa_key& key) { return mp_hex_to_binary(key.N); }

// The public operation's result as long as the 1024-bit modulus, as a
// ciphertext travels.
str encrypted_of(const str& block, const rsa_key& key) {
    const str minimal = rsa_public_raw(block, key);
    return str(static_cast<char>(0), 128 - minimal.length()) + minimal;
}

// The signature block of `info` for a 1024-bit key.
str signature_block(const str& info) {
    const str zero(static_cast<char>(0), 1);
    return zero + str(static_cast<char>(1), 1) + str(static_cast<char>(0xff), 128 - 3 - info.length()) + zero + info;
}

// a·b^e ≡ 1 (mod n): b is the inverse of a's e-th root.
bool blinding_pair_holds(const mp_int& a, const mp_int& b, const mp_int& e, const mp_int& n) {
    big_number t;
    return t.ok() && mp_exptmod(&b, &e, &n, t.get()) == MP_OKAY && mp_mulmod(t.get(), &a, &n, t.get()) == MP_OKAY &&
           mp_cmp_d(t.get(), 1) == MP_EQ;
}

bool is_square_of(const mp_int& next, const mp_int& previous, const mp_int& n) {
    big_number t;
    return t.ok() && mp_sqrmod(&previous, &n, t.get()) == MP_OKAY && mp_cmp(t.get(), &next) == MP_EQ;
}

TEST(rsa, textbook_key_from_small_primes) {
    rsa_key key;
    EXPECT_EQ(key.type, 1);
    ASSERT_EQ(rsa_key_from_primes("11", "3d", "35", key), 1);  // e 17, p 61, q 53
    EXPECT_EQ(key.type, 2);
    EXPECT_EQ(to_hex(modulus_of(key)), "0ca1");  // 3233
    EXPECT_EQ(to_hex(mp_hex_to_binary(key.d)), "0ac1");  // 2753
    EXPECT_EQ(to_hex(rsa_public_raw(from_hex("41"), key)), "0ae6");  // 65 -> 2790
    EXPECT_EQ(to_hex(rsa_private_raw(from_hex("0ae6"), key)), "41");
}

TEST(rsa, known_1024_bit_key_decrypts_and_encrypts) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    EXPECT_EQ(key.type, 2);
    EXPECT_EQ(to_hex(modulus_of(key)), known_n);
    EXPECT_EQ(crypto_test::text(rsa_private_raw(from_hex(known_cipher), key)), "known message");
    EXPECT_EQ(to_hex(rsa_public_raw(str("known message"), key)), known_cipher);
}

TEST(rsa, crt_gives_what_plain_exponentiation_gives) {
    rsa_key crt;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, crt), 1);
    rsa_key plain = crt;
    plain.type = 0;
    for (int seed = 0; seed < 8; seed++) {
        const str input = crypto_test::pattern(127, seed);
        const str a = rsa_private_raw(input, crt), b = rsa_private_raw(input, plain);
        ASSERT_FALSE(a.is_empty());
        EXPECT_EQ(to_hex(a), to_hex(b));
        EXPECT_EQ(to_hex(rsa_public_raw(a, crt)), to_hex(input));
    }
}

TEST(rsa, exptmod_limits) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    const str n = modulus_of(key);
    unsigned char out[256];
    int length = sizeof out;
    // N itself is accepted and gives no bytes; N + 1 is refused.
    ASSERT_EQ(rsa_exptmod(reinterpret_cast<const unsigned char*>(n.data()), n.length(), out, length, 0, key), 1);
    EXPECT_EQ(length, 0);
    str above = n;
    above.set_character(n.length() - 1, static_cast<char>(n[n.length() - 1] + 1));
    length = sizeof out;
    EXPECT_EQ(rsa_exptmod(reinterpret_cast<const unsigned char*>(above.data()), above.length(), out, length, 0, key),
              0);
    EXPECT_TRUE(rsa_private_raw(above, key).is_empty());
    // Too little room for the result.
    const str input = crypto_test::pattern(100, 1);
    length = 10;
    EXPECT_EQ(rsa_exptmod(reinterpret_cast<const unsigned char*>(input.data()), input.length(), out, length, 0, key),
              0);
    // A result with leading zero bytes is shorter than the modulus: 1^d = 1.
    EXPECT_EQ(to_hex(rsa_private_raw(from_hex("01"), key)), "01");
    // Inputs past the 4096-byte work buffer are refused.
    EXPECT_TRUE(rsa_private_raw(str(static_cast<char>(0), 4097), key).is_empty());
}

TEST(rsa, public_keys_make_no_private_operation_and_bad_exponents_no_key) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    key.type = 1;
    EXPECT_TRUE(rsa_private_raw(str("x"), key).is_empty());
    unsigned char out[256];
    int length = sizeof out;
    EXPECT_EQ(rsa_exptmod(reinterpret_cast<const unsigned char*>("x"), 1, out, length, 0, key), 0);

    // e = 3 shares a factor with (61 - 1)(53 - 1); so does e = 13 (52).
    for (const char* e : {"3", "d", "0", "1"}) {
        rsa_key bad;
        bad.type = 0;
        EXPECT_EQ(rsa_key_from_primes(e, "3d", "35", bad), 0) << e;
        EXPECT_EQ(bad.type, 0);
        EXPECT_TRUE(mp_iszero(&bad.N));
    }
}

// The fixed-length private result keeps every leading zero byte of values
// the public operation encrypted, up to the whole modulus length.
TEST(rsa, padded_private_results_keep_their_leading_zero_bytes) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    const str n = modulus_of(key);
    ASSERT_EQ(n.length(), 128);
    big_number below;
    ASSERT_TRUE(below.ok() && mp_sub_d(&key.N, 1, below.get()) == MP_OKAY);
    const str zero(static_cast<char>(0), 1);
    struct row {
        const char* what;
        str value;  // 128 bytes
    } rows[] = {
        {"zero", str(static_cast<char>(0), 128)},
        {"one", str(static_cast<char>(0), 127) + str(static_cast<char>(1), 1)},
        {"a PKCS #1 block", zero + str(static_cast<char>(2), 1) + crypto_test::pattern(126, 3)},
        {"two zeros", str(static_cast<char>(0), 2) + str(static_cast<char>(0x80), 1) + crypto_test::pattern(125, 1)},
        {"7 zeros", str(static_cast<char>(0), 7) + str(static_cast<char>(1), 1) + crypto_test::pattern(120, 2)},
        {"8 zeros", str(static_cast<char>(0), 8) + str(static_cast<char>(0xff), 1) + crypto_test::pattern(119, 4)},
        {"15 zeros", str(static_cast<char>(0), 15) + str(static_cast<char>(0x0f), 1) + crypto_test::pattern(112, 5)},
        {"64 zeros", str(static_cast<char>(0), 64) + str(static_cast<char>(0x01), 1) + crypto_test::pattern(63, 6)},
        {"N - 1", mp_to_bytes(*below.get(), 128)},
    };
    for (const row& r : rows) {
        ASSERT_EQ(r.value.length(), 128) << r.what;
        const str decrypted = rsa_private_padded(encrypted_of(r.value, key), key);
        EXPECT_EQ(decrypted.length(), 128) << r.what;
        EXPECT_EQ(to_hex(decrypted), to_hex(r.value)) << r.what;
    }
    // N itself is 0; above it nothing comes out.
    EXPECT_EQ(to_hex(rsa_private_padded(n, key)), to_hex(str(static_cast<char>(0), 128)));
    str above = n;
    above.set_character(127, static_cast<char>(n[127] + 1));
    EXPECT_TRUE(rsa_private_padded(above, key).is_empty());

    // Premaster secrets that begin with zero bytes decrypt whole.
    for (int zeros : {1, 3, 47, 48}) {
        const str premaster = str(static_cast<char>(0), zeros) + crypto_test::pattern(48 - zeros, zeros);
        const str block = zero + str(static_cast<char>(2), 1) + str(static_cast<char>(0x5a), 77) + zero + premaster;
        EXPECT_EQ(to_hex(rsa_pkcs1_decrypt_premaster(key, encrypted_of(block, key), 48)), to_hex(premaster))
            << zeros;
    }

    // A signature whose value begins with a zero byte (about one in 256)
    // verifies as it comes out; the minimal form loses that byte.
    const str e = from_hex("010001");
    int found = 0;
    for (int seed = 0; seed < 4000 && found < 2; seed++) {
        const str info = from_hex("3020300c06082a864886f70d020505000410") + crypto_test::pattern(16, seed);
        const str signature = rsa_private_padded(signature_block(info), key);
        ASSERT_EQ(signature.length(), 128);
        if (signature[0] != 0) continue;
        found++;
        EXPECT_TRUE(rsa_pkcs1_verify(n, e, signature, info)) << seed;
        EXPECT_LT(rsa_private_raw(signature_block(info), key).length(), 128) << seed;
    }
    EXPECT_EQ(found, 2);
}

// The kept pair: each use gives r^e and r^-1 for an r the previous use
// squared, and every 32nd use draws a new r; another key gets a new pair at
// once, and a copy never goes on with the original's.
TEST(rsa_blinding, pairs_are_squared_for_each_use_and_renewed_every_32) {
    rsa_key key, small;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    ASSERT_EQ(rsa_key_from_primes("11", "3d", "35", small), 1);
    rsa_blinding blinding;
    big_number previous_vi, previous_vf;
    ASSERT_TRUE(previous_vi.ok() && previous_vf.ok());
    for (int use = 0; use < 3 * rsa_blinding::renewal_uses + 5; use++) {
        const mp_int* vi = nullptr;
        const mp_int* vf = nullptr;
        ASSERT_TRUE(blinding.next(key.N, key.e, vi, vf)) << use;
        EXPECT_TRUE(blinding_pair_holds(*vi, *vf, key.e, key.N)) << use;
        EXPECT_EQ(mp_cmp_d(vi, 1), MP_GT) << use;
        if (use > 0) {
            const bool renewed = use % rsa_blinding::renewal_uses == 0;
            EXPECT_EQ(is_square_of(*vi, *previous_vi.get(), key.N), !renewed) << use;
            EXPECT_EQ(is_square_of(*vf, *previous_vf.get(), key.N), !renewed) << use;
        }
        ASSERT_EQ(mp_copy(vi, previous_vi.get()), MP_OKAY);
        ASSERT_EQ(mp_copy(vf, previous_vf.get()), MP_OKAY);
    }

    // Another modulus in the middle of a run: a pair of its own at once.
    const mp_int* vi = nullptr;
    const mp_int* vf = nullptr;
    ASSERT_TRUE(blinding.next(small.N, small.e, vi, vf));
    EXPECT_TRUE(blinding_pair_holds(*vi, *vf, small.e, small.N));
    EXPECT_EQ(mp_cmp(vi, &small.N), MP_LT);

    // A copy's first pair is drawn afresh, not the square of the original's.
    rsa_blinding original;
    ASSERT_TRUE(original.next(key.N, key.e, vi, vf));
    ASSERT_EQ(mp_copy(vi, previous_vi.get()), MP_OKAY);
    rsa_blinding copy(original);
    ASSERT_TRUE(copy.next(key.N, key.e, vi, vf));
    EXPECT_TRUE(blinding_pair_holds(*vi, *vf, key.e, key.N));
    EXPECT_FALSE(is_square_of(*vi, *previous_vi.get(), key.N));
    EXPECT_NE(mp_cmp(vi, previous_vi.get()), MP_EQ);
}

// Many operations on one key, past several renewals of its pair, stay right
// in every form; so does a key record rebuilt in place with another modulus.
TEST(rsa, private_operations_stay_right_across_blinding_renewals) {
    rsa_key crt;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, crt), 1);
    rsa_key plain = crt;
    plain.type = 0;
    const str zero(static_cast<char>(0), 1);
    for (int use = 0; use < 3 * rsa_blinding::renewal_uses + 5; use++) {
        SCOPED_TRACE(use);
        const str input = str(static_cast<char>(0), use % 3) + crypto_test::pattern(127 - use % 3, use);
        const str encrypted = rsa_public_raw(input, crt);
        switch (use % 3) {
        case 0:
            EXPECT_EQ(to_hex(zero + rsa_private_raw(encrypted, crt)), to_hex(zero + input));
            break;
        case 1:
            EXPECT_EQ(to_hex(rsa_private_padded(encrypted, plain)), to_hex(zero + input));
            break;
        default: {
            const str block = zero + str(static_cast<char>(2), 1) + str(static_cast<char>(0x33), 77) + zero +
                              crypto_test::pattern(48, use);
            EXPECT_EQ(to_hex(rsa_pkcs1_decrypt_premaster(crt, encrypted_of(block, crt), 48)),
                      to_hex(crypto_test::pattern(48, use)));
        }
        }
    }
    ASSERT_EQ(rsa_key_from_primes("11", "3d", "35", crt), 1);
    EXPECT_EQ(to_hex(rsa_private_raw(from_hex("0ae6"), crt)), "41");
    EXPECT_EQ(to_hex(rsa_private_padded(from_hex("0ae6"), crt)), "0041");
}

TEST(rsa, pkcs1_encryption_pads_to_the_modulus_and_decrypts) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    const str premaster = str(static_cast<char>(3), static_cast<char>(1)) + crypto_test::pattern(46, 5);
    // A leading zero byte on the modulus (as certificates store it) is fine.
    const str modulus = str(static_cast<char>(0), 1) + modulus_of(key);
    for (int i = 0; i < 20; i++) {
        const str encrypted = rsa_pkcs1_encrypt(modulus, from_hex("010001"), premaster);
        ASSERT_EQ(encrypted.length(), 128);
        EXPECT_EQ(to_hex(rsa_pkcs1_decrypt_premaster(key, encrypted, 48)), to_hex(premaster));
    }
    // Longer than the modulus length less 11 bytes: no encryption.
    EXPECT_TRUE(rsa_pkcs1_encrypt(modulus, from_hex("010001"), crypto_test::pattern(118, 1)).is_empty());
    EXPECT_EQ(rsa_pkcs1_encrypt(modulus, from_hex("010001"), crypto_test::pattern(117, 1)).length(), 128);
}

// Blocks that break one rule each: every one gives 48 random bytes, unlike
// the message and unlike each other.
TEST(rsa, malformed_premaster_blocks_give_random_secrets) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    const str message = crypto_test::pattern(48, 9);
    const str padding = str(static_cast<char>(0x5a), 77);
    const str zero(static_cast<char>(0), 1);
    struct row {
        const char* what;
        str block;
    } rows[] = {
        {"block type 1", zero + str(static_cast<char>(1), 1) + padding + zero + message},
        {"zero byte in the padding", zero + str(static_cast<char>(2), 1) + padding.substr(0, 40) + zero +
                                         padding.substr(0, 36) + zero + message},
        {"no separator", zero + str(static_cast<char>(2), 1) + padding + str(static_cast<char>(1), 1) + message},
        {"message of 47 bytes", zero + str(static_cast<char>(2), 1) + padding + str(static_cast<char>(0x5a), 1) +
                                    zero + message.substr(0, 47)},
    };
    const str good_block = zero + str(static_cast<char>(2), 1) + padding + zero + message;
    ASSERT_EQ(good_block.length(), 128);
    EXPECT_EQ(to_hex(rsa_pkcs1_decrypt_premaster(key, rsa_public_raw(good_block, key), 48)), to_hex(message));
    for (const row& r : rows) {
        ASSERT_EQ(r.block.length(), 128) << r.what;
        str encrypted = rsa_public_raw(r.block, key);
        while (encrypted.length() < 128) encrypted = zero + encrypted;
        const str first = rsa_pkcs1_decrypt_premaster(key, encrypted, 48);
        const str second = rsa_pkcs1_decrypt_premaster(key, encrypted, 48);
        EXPECT_EQ(first.length(), 48) << r.what;
        EXPECT_NE(to_hex(first), to_hex(message)) << r.what;
        EXPECT_NE(to_hex(first), to_hex(second)) << r.what;
    }
    // A ciphertext that is not as long as the modulus.
    EXPECT_EQ(rsa_pkcs1_decrypt_premaster(key, str("short"), 48).length(), 48);
}

TEST(rsa, signature_check_covers_the_whole_block) {
    rsa_key key;
    ASSERT_EQ(rsa_key_from_primes("10001", known_p, known_q, key), 1);
    const str info = from_hex("3020300c06082a864886f70d020505000410") + crypto_test::pattern(16, 2);
    const str good = signature_block(info);
    const str modulus = modulus_of(key), e = from_hex("010001");
    EXPECT_TRUE(rsa_pkcs1_verify(modulus, e, rsa_private_padded(good, key), info));
    // The digest at the end alone is not enough: the filler must be 0xFF.
    str forged = good;
    forged.set_character(20, 0x7f);
    EXPECT_FALSE(rsa_pkcs1_verify(modulus, e, rsa_private_padded(forged, key), info));
    // Nor does a signature one byte short of the modulus length pass.
    EXPECT_FALSE(rsa_pkcs1_verify(modulus, e, rsa_private_padded(good, key).substr(1, -1), info));
}

}  // namespace
