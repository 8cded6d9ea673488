// Our ciphers and RSA against the openssl command line on the same keys and
// inputs: DES, Triple DES and RC4 against "openssl enc" (legacy provider),
// raw and PKCS #1 RSA against "openssl pkeyutl".
#include <gtest/gtest.h>

#include "certificate_peer.h"
#include "crypto_test_support.h"
#include "security/des.h"
#include "foundation/random_bytes.h"
#include "security/rc4.h"
#include "security/rsa.h"

using crypto_test::bytes;
using crypto_test::text;
using crypto_test::to_hex;

namespace {

class openssl_cross_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(tool.ready());
    }

    // "openssl enc" of `input` with the cipher, key and IV (hex), no padding.
    std::string openssl_enc(const std::string& cipher, const str& key, const str& iv, const str& input,
                            bool decrypt = false) const {
        tool.write("in.bin", text(input));
        const std::string iv_option = iv.is_empty() ? "" : " -iv " + to_hex(iv);
        tool.run("enc -" + cipher + " -provider legacy -provider default -nopad" + (decrypt ? " -d" : "") + " -K " +
                 to_hex(key) + iv_option + " -in in.bin -out out.bin");
        return crypto_test::to_hex(bytes(tool.read("out.bin")));
    }

    // Our DES or Triple DES CBC over whole blocks.
    static str our_cbc(const str& key, const str& iv, const str& input, int triple, bool decrypt) {
        des_cbc context;
        if (!des_cbc_start(0, iv, key, key.length(), 16, context, triple)) return str();
        return crypto_test::each_block(input, [&](const str& in, str& out) {
            if (decrypt)
                des_cbc_decrypt(in, out, context, triple);
            else
                des_cbc_encrypt(in, out, context, triple);
        });
    }

    test_support::openssl_tool tool;
};

TEST_F(openssl_cross_test, des_and_triple_des_cbc_equal_openssl_enc) {
    for (int round = 0; round < 6; round++) {
        const int triple = round % 2;
        const str key = random_bytes(triple ? 24 : 8), iv = random_bytes(8);
        const str plain = random_bytes(8 * (1 + round * 37));
        const std::string cipher = triple ? "des-ede3-cbc" : "des-cbc";
        const str ours = our_cbc(key, iv, plain, triple, false);
        ASSERT_EQ(ours.length(), plain.length());
        EXPECT_EQ(to_hex(ours), openssl_enc(cipher, key, iv, plain)) << cipher << " " << plain.length();
        // And what openssl encrypts, we decrypt.
        EXPECT_EQ(to_hex(our_cbc(key, iv, ours, triple, true)), to_hex(plain));
        EXPECT_EQ(openssl_enc(cipher, key, iv, ours, true), to_hex(plain));
    }
}

TEST_F(openssl_cross_test, single_blocks_equal_openssl_ecb) {
    for (int round = 0; round < 4; round++) {
        const str key = random_bytes(8), block = random_bytes(8);
        des_cbc context;
        ASSERT_EQ(des_init(key, 8, 16, context), 1);
        str out;
        des_encrypt(block, out, context);
        EXPECT_EQ(to_hex(out), openssl_enc("des-ecb", key, str(), block));
    }
}

TEST_F(openssl_cross_test, rc4_equals_openssl_enc) {
    for (int length : {1, 17, 1000, 5000}) {
        const str key = random_bytes(16), plain = random_bytes(length);
        rc4_state context;
        rc4_setup(context, key);
        // In two pieces: the stream runs on across calls.
        str ours = rc4_crypt(context, plain.substr(0, length / 3));
        ours += rc4_crypt(context, plain.substr(length / 3, -1));
        EXPECT_EQ(to_hex(ours), openssl_enc("rc4", key, str(), plain)) << length;
    }
}

// Keys made by openssl, read back from its text form into our key record.
class openssl_rsa_test : public openssl_cross_test, public ::testing::WithParamInterface<int> {
protected:
    bool load_key(rsa_key& key) {
        const int bits = GetParam();
        if (!tool.ok("genrsa -out k.key " + std::to_string(bits))) return false;
        const std::string printed = tool.run("rsa -in k.key -noout -text");
        const std::string p = crypto_test::certificate_peer::hex_block(printed, "prime1:");
        const std::string q = crypto_test::certificate_peer::hex_block(printed, "prime2:");
        modulus = crypto_test::from_hex(crypto_test::certificate_peer::hex_block(printed, "modulus:").c_str());
        return rsa_key_from_primes("10001", p.c_str(), q.c_str(), key) == 1;
    }
    // "openssl pkeyutl" with the private key; `padding` none or pkcs1.
    std::string pkeyutl(const std::string& operation, const str& input, const std::string& padding) const {
        tool.write("in.bin", text(input));
        tool.run("pkeyutl -" + operation + " -inkey k.key -pkeyopt rsa_padding_mode:" + padding +
                 " -in in.bin -out out.bin");
        return tool.read("out.bin");
    }
    // A random number below the modulus, as many bytes long.
    str below_modulus() const {
        str x = random_bytes(modulus.length());
        x.set_character(0, 0);
        x.set_character(1, static_cast<char>(x[1] & 0x7f));
        return x;
    }
    static str padded(const str& s, int length) {
        str out = s;
        while (out.length() < length) out = str(static_cast<char>(0), 1) + out;
        return out;
    }

    str modulus;  // with its leading zero byte
};

TEST_P(openssl_rsa_test, raw_operations_equal_pkeyutl_without_padding) {
    rsa_key key;
    ASSERT_TRUE(load_key(key));
    rsa_key plain = key;
    plain.type = 0;
    const int k = GetParam() / 8;
    for (int round = 0; round < 3; round++) {
        const str x = below_modulus().substr(1, -1);
        ASSERT_EQ(x.length(), k);
        const std::string theirs = pkeyutl("encrypt", x, "none");
        ASSERT_EQ(static_cast<int>(theirs.size()), k);
        EXPECT_EQ(to_hex(padded(rsa_public_raw(x, key), k)), to_hex(bytes(theirs)));
        // Their encryption, our private operation with and without CRT.
        EXPECT_EQ(to_hex(padded(rsa_private_raw(bytes(theirs), key), k)), to_hex(x));
        EXPECT_EQ(to_hex(padded(rsa_private_raw(bytes(theirs), plain), k)), to_hex(x));
        // Our private operation is their raw decryption.
        EXPECT_EQ(to_hex(padded(rsa_private_raw(x, key), k)), to_hex(bytes(pkeyutl("decrypt", x, "none"))));
    }
}

TEST_P(openssl_rsa_test, pkcs1_encryption_both_ways) {
    rsa_key key;
    ASSERT_TRUE(load_key(key));
    const str secret = random_bytes(48);
    const str ours = rsa_pkcs1_encrypt(modulus, crypto_test::from_hex("010001"), secret);
    ASSERT_EQ(ours.length(), GetParam() / 8);
    EXPECT_EQ(to_hex(bytes(pkeyutl("decrypt", ours, "pkcs1"))), to_hex(secret));
    const std::string theirs = pkeyutl("encrypt", secret, "pkcs1");
    EXPECT_EQ(to_hex(rsa_pkcs1_decrypt_premaster(key, bytes(theirs), 48)), to_hex(secret));
}

INSTANTIATE_TEST_SUITE_P(key_sizes, openssl_rsa_test, ::testing::Values(1024, 2048));

}  // namespace
