// DES and Triple DES: known-answer vectors, the key checks, CBC chaining and
// the block functions' treatment of short and long strings.
#include "security/des.h"

#include <gtest/gtest.h>

#include "crypto_test_support.h"

using crypto_test::each_block;
using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

TEST(des, known_answer_tables_pass) {
    // The self-tests report a pass as exactly 1, the same success value that the init and start
    // functions return below.
    EXPECT_EQ(des_self_test(), 1);
    EXPECT_EQ(des3_self_test(), 1);
}

TEST(des, now_is_the_time_encrypts_and_decrypts) {
    des_cbc context;
    ASSERT_EQ(des_init(from_hex("0123456789abcdef"), 8, 16, context), 1);
    str out;
    des_encrypt(str("Now is t"), out, context);
    EXPECT_EQ(to_hex(out), "3fa40e8a984d4815");
    str back;
    // One key schedule serves both directions: the context that encrypted the block also decrypts
    // it, because a bare block call chains nothing from one call to the next.
    des_decrypt(out, back, context);
    EXPECT_EQ(crypto_test::text(back), "Now is t");
}

TEST(des, key_setup_takes_only_its_lengths_and_rounds) {
    // All rows share this 24-byte string, so the length argument decides, not the string's own
    // length: 8 is accepted for single DES although 24 bytes are at hand.
    const str key24 = crypto_test::pattern(24, 1);
    struct row {
        bool triple;
        int key_length;
        // 0 asks for the default and is accepted like 16; other counts, such as 8 or 12, are
        // refused.
        int rounds;
        int result;
    } rows[] = {{false, 8, 16, 1}, {false, 8, 0, 1},  {false, 8, 8, 0},  {false, 16, 16, 0}, {false, 24, 16, 0},
                {true, 24, 16, 1}, {true, 24, 0, 1},  {true, 16, 16, 0}, {true, 8, 16, 0},   {true, 24, 12, 0}};
    for (const row& r : rows) {
        des_cbc context;
        // A marker no successful start would leave: des_cbc_start sets 8, so a 5 that survives
        // shows the field was not touched.
        context.block_length = 5;
        const int result = r.triple ? des3_init(key24, r.key_length, r.rounds, context)
                                    : des_init(key24, r.key_length, r.rounds, context);
        EXPECT_EQ(result, r.result) << r.triple << " " << r.key_length << " " << r.rounds;
        // A failed CBC start leaves the context as it was.
        const int started = des_cbc_start(0, str("12345678"), key24, r.key_length, r.rounds, context, r.triple);
        EXPECT_EQ(context.block_length, started ? 8 : 5);
    }
    // The size is both input and output. Below the minimum the call returns 0; above it the size
    // is lowered to the one the cipher uses, so 20 becomes 8 and, for Triple DES, 32 becomes 24.
    int size = 7;
    EXPECT_EQ(des_keysize(size), 0);
    size = 20;
    EXPECT_EQ(des_keysize(size), 1);
    EXPECT_EQ(size, 8);
    size = 23;
    EXPECT_EQ(des3_keysize(size), 0);
    size = 32;
    EXPECT_EQ(des3_keysize(size), 1);
    EXPECT_EQ(size, 24);
}

TEST(des, parity_bits_do_not_change_the_key) {
    des_cbc a, b;
    ASSERT_EQ(des_init(from_hex("0123456789abcdef"), 8, 16, a), 1);
    // The same key with the lowest bit of each byte cleared: 01 becomes 00, 23 becomes 22, ef
    // becomes ee. DES uses that bit for parity only, so both key schedules must come out equal.
    ASSERT_EQ(des_init(from_hex("0022446688aaccee"), 8, 16, b), 1);
    str x, y;
    des_encrypt(str("parity!!"), x, a);
    des_encrypt(str("parity!!"), y, b);
    EXPECT_EQ(to_hex(x), to_hex(y));
}

TEST(des, triple_des_with_one_key_three_times_is_single_des) {
    const str k = from_hex("133457799bbcdff1");
    des_cbc single, triple;
    ASSERT_EQ(des_init(k, 8, 16, single), 1);
    // Triple DES encrypts, decrypts and encrypts again. With three equal keys the middle step
    // undoes the first, which leaves one single DES encryption.
    ASSERT_EQ(des3_init(k + k + k, 24, 16, triple), 1);
    str x, y;
    des_encrypt(from_hex("0123456789abcdef"), x, single);
    des3_encrypt(from_hex("0123456789abcdef"), y, triple);
    // The fixed value comes first, since two equally wrong results would still match each other.
    EXPECT_EQ(to_hex(y), "85e813540f0ab405");
    EXPECT_EQ(to_hex(x), to_hex(y));
}

TEST(des, triple_des_three_key_vectors) {
    // The worked example of three-key Triple DES, in ECB and chained with an IV.
    const str key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    // The odd spelling belongs to the vector; correcting it would change the second and later
    // ciphertext blocks under CBC. The text is 24 characters, exactly three blocks, so no padding
    // is involved.
    const str plain("The qufck brown fox jump");
    des_cbc ecb;
    ASSERT_EQ(des3_init(key, 24, 16, ecb), 1);
    const str ecb_out = each_block(plain, [&](const str& in, str& out) { des3_encrypt(in, out, ecb); });
    EXPECT_EQ(to_hex(ecb_out), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");

    des_cbc cbc;
    ASSERT_EQ(des_cbc_start(0, from_hex("f69f2445df4f9b17"), key, 24, 16, cbc, 1), 1);
    // The context is captured by reference because each call leaves its ciphertext in it for the
    // next block; a copy per block would restart from the IV.
    const str cbc_out = each_block(plain, [&](const str& in, str& out) { des_cbc_encrypt(in, out, cbc, 1); });
    EXPECT_EQ(to_hex(cbc_out), "a5c282bad0de3774becd2e04386b589fb5057d8552fc4336");

    des_cbc back;
    ASSERT_EQ(des_cbc_start(0, from_hex("f69f2445df4f9b17"), key, 24, 16, back, 1), 1);
    const str restored = each_block(cbc_out, [&](const str& in, str& out) { des_cbc_decrypt(in, out, back, 1); });
    EXPECT_EQ(crypto_test::text(restored), "The qufck brown fox jump");
}

TEST(des, cbc_chains_blocks_and_a_fresh_context_restores_them) {
    const str key = from_hex("0123456789abcdef"), iv = from_hex("1234567890abcdef");
    des_cbc enc;
    ASSERT_EQ(des_cbc_start(7, iv, key, 8, 16, enc, 0), 1);
    EXPECT_EQ(enc.cipher, 7);
    EXPECT_EQ(enc.block_length, 8);
    // The chained example "Now is the time for all " with the same key and IV.
    const str plain("Now is the time for all ");
    const str out = each_block(plain, [&](const str& in, str& o) { EXPECT_EQ(des_cbc_encrypt(in, o, enc, 0), 1); });
    EXPECT_EQ(to_hex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    // After a call the IV field holds the last ciphertext block, which the next plaintext block
    // would be XORed with.
    EXPECT_EQ(to_hex(enc.iv), "683788499a7c05f6");

    // Two equal plaintext blocks give different ciphertext blocks.
    des_cbc twice;
    ASSERT_EQ(des_cbc_start(0, iv, key, 8, 16, twice, 0), 1);
    str c1, c2;
    des_cbc_encrypt(str("samesame"), c1, twice, 0);
    des_cbc_encrypt(str("samesame"), c2, twice, 0);
    EXPECT_NE(to_hex(c1), to_hex(c2));
    // The context used for encrypting has moved on to c2, so decryption needs one started with the
    // original IV. The blocks must also go in order: c1 needs the IV, c2 needs c1.
    des_cbc fresh;
    ASSERT_EQ(des_cbc_start(0, iv, key, 8, 16, fresh, 0), 1);
    str p1, p2;
    des_cbc_decrypt(c1, p1, fresh, 0);
    des_cbc_decrypt(c2, p2, fresh, 0);
    EXPECT_EQ(crypto_test::text(p1 + p2), "samesamesamesame");
}

TEST(des, short_inputs_count_as_zero_padded_and_long_outputs_keep_their_tail) {
    des_cbc context;
    ASSERT_EQ(des_init(from_hex("0123456789abcdef"), 8, 16, context), 1);
    str short_out, padded_out;
    des_encrypt(str("abc"), short_out, context);
    // Three characters and five zero bytes make the full block that the short input is expected to
    // stand for.
    des_encrypt(str("abc") + str(static_cast<char>(0), 5), padded_out, context);
    EXPECT_EQ(short_out.length(), 8);
    EXPECT_EQ(to_hex(short_out), to_hex(padded_out));

    // Only the first 8 of these 12 characters are overwritten, so "89AB" stays behind the
    // ciphertext. An output string that starts empty ends up with just the block.
    str longer("0123456789AB");
    des_encrypt(str("Now is t"), longer, context);
    EXPECT_EQ(to_hex(longer), "3fa40e8a984d4815" + to_hex(str("89AB")));
}

}  // namespace
