// RC4: key-stream vectors at several offsets, and the stream's continuity.
#include "security/rc4.h"

#include <gtest/gtest.h>

#include "crypto_test_support.h"

using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

// Key stream of published test vectors (the key stream is the encryption of
// zero bytes) at offsets 0, 240 and 4096.
TEST(rc4, key_stream_vectors) {
    struct row {
        const char* key;
        int offset;
        const char* stream;
    } rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 240, "9636ebc9841926f4f7d1f362bddf6e18"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"c109163908ebe51debb46227c6cc8b37641910833222772a", 0, "54b64e6b5a20b5e2ec84593dc7989da7"},
        {"c109163908ebe51debb46227c6cc8b37641910833222772a", 4096, "e4dd2e98d6960fae0b43545456743391"},
    };
    for (const row& r : rows) {
        rc4_state context;
        // Each row needs its own setup, as a context used before would continue in the middle of
        // its stream.
        rc4_setup(context, from_hex(r.key));
        // The stream can't be entered at an offset, so everything before it is generated and
        // dropped: for offset 240 that is 256 zero bytes in, of which the last 16 are compared.
        const str zeros(static_cast<char>(0), r.offset + 16);
        EXPECT_EQ(to_hex(rc4_crypt(context, zeros).substr(r.offset, 16)), r.stream) << r.key << " @" << r.offset;
    }
}

TEST(rc4, calls_continue_one_stream_and_empty_input_changes_nothing) {
    const str key("Secret");
    rc4_state whole, pieces;
    rc4_setup(whole, key);
    rc4_setup(pieces, key);
    const str all = rc4_crypt(whole, str("ab"));
    // The empty call comes before the first byte, so if it advanced the stream, both joined bytes
    // would differ from the single call's.
    EXPECT_TRUE(rc4_crypt(pieces, str()).is_empty());
    str joined = rc4_crypt(pieces, str("a"));
    joined += rc4_crypt(pieces, str("b"));
    EXPECT_EQ(to_hex(all), to_hex(joined));
    // Equal output covers only these two bytes; equal x and y show that the split left the
    // contexts in step as well.
    EXPECT_EQ(pieces.x, whole.x);
    EXPECT_EQ(pieces.y, whole.y);
}

TEST(rc4, decryption_with_a_twin_context_restores_the_plaintext) {
    rc4_state sender, receiver;
    rc4_setup(sender, str("Key"));
    // RC4 XORs data with its key stream, so the same call decrypts. It takes a second context
    // because the sender's has already moved nine bytes on.
    rc4_setup(receiver, str("Key"));
    const str cipher = rc4_crypt(sender, str("Plaintext"));
    EXPECT_EQ(to_hex(cipher), "bbf316e8d940af0ad3");
    EXPECT_EQ(crypto_test::text(rc4_crypt(receiver, cipher)), "Plaintext");
}

TEST(rc4, an_empty_key_keys_as_one_zero_byte) {
    rc4_state empty, zero;
    // Key setup repeats the key bytes cyclically, which has no meaning at length zero, so the
    // empty key needs a defined substitute.
    rc4_setup(empty, str());
    rc4_setup(zero, str(static_cast<char>(0), 1));
    const str input = crypto_test::pattern(64, 3);
    EXPECT_EQ(to_hex(rc4_crypt(empty, input)), to_hex(rc4_crypt(zero, input)));
}

}  // namespace
