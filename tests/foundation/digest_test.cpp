// MD4, MD5, SHA-1, HMAC, P_hash and the Digest authentication response,
// checked against the published test vectors and against Python's hashlib
// and hmac on random inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/constant_time.h"
#include "foundation/digest_auth.h"
#include "foundation/hmac.h"
#include "foundation/md4.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "tests/support/python.h"

namespace {

// Checks the digest code in three ways: against fixed vectors, against Python on random input, and
// by relations that must hold between the functions themselves. Raw digests may hold any byte,
// zero included, so they are compared as hex text. For the Python tests the inputs are written as
// hex literals into a program, its output is split into rows of words, and row k is compared with
// the result for input k. The generators have fixed seeds, so a failing input comes up again on
// the next run.
std::string hex(const str& s) {
    const str h = digest_hex(s);
    return h.is_empty() ? std::string() : std::string(h.data(), static_cast<size_t>(h.length()));
}

// Passes the length explicitly, so zero bytes inside random data don't end the text early.
str text(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

str repeated(char c, int n) { return str(c, n); }

// Takes the generator by reference: its state moves on, and the next call gives different bytes.
str random_bytes(std::mt19937& rng, int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return text(s);
}

// Splits Python's output into lines of blank-separated words.
std::vector<std::vector<std::string>> lines_of(const std::string& output) {
    // An empty output line still adds an empty row, so row numbers stay in step with the inputs.
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string w;
        while (words >> w) row.push_back(w);
        lines.push_back(row);
    }
    return lines;
}

// Python with the MD4 digest of the legacy provider loaded when the system's
// libcrypto has one; `md4(b)` gives "-" otherwise.
const char* python_prelude = R"(import hashlib, hmac
md4_ok = True
try:
    import ctypes, ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library('crypto'))
    lib.OSSL_PROVIDER_load.restype = ctypes.c_void_p
    lib.OSSL_PROVIDER_load.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.OSSL_PROVIDER_load(None, b'legacy')
    lib.OSSL_PROVIDER_load(None, b'default')
    hashlib.new('md4', b'')
except Exception:
    md4_ok = False
def md4(b):
    return hashlib.new('md4', b).hexdigest() if md4_ok else '-'
def p_hash(name, secret, seed, length):
    out, a = b'', hmac.new(secret, seed, name).digest()
    while len(out) < length:
        out += hmac.new(secret, a + seed, name).digest()
        a = hmac.new(secret, a, name).digest()
    return out
)";

// Feeds `data` to an md5 in pieces of random sizes (empty pieces included).
str md5_in_pieces(const str& data, std::mt19937& rng) {
    // Piece sizes run from 0 to 149, so one update may add nothing, fill part of a 64-byte block
    // or span several blocks. The last piece may ask for more than is left; the digests agree only
    // if substr stops at the end of the data. A size of 0 leaves the position unchanged and the
    // loop simply draws again.
    md5 digest;
    int at = 0;
    while (at < data.length()) {
        const int n = static_cast<int>(rng() % 150);
        digest.update(data.substr(at, n));
        at += n;
    }
    return digest.final_bin();
}

}  // namespace

// ---- published test vectors ---------------------------------------------

TEST(DigestVectors, Md5AndMd4OfTheRfcSuites) {
    struct row {
        const char* message;
        const char* md5_hex;
        const char* md4_hex;
    };
    const row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        const str m(r.message);
        // auth_md5_bin and final_bin give the 16 raw bytes, auth_md5 and final the 32 hex digits,
        // so the former go through hex() and the latter are compared directly. All of them must
        // agree with the same vector, whether the message is hashed in one call or through an
        // object.
        EXPECT_EQ(hex(auth_md5_bin(m)), r.md5_hex);
        EXPECT_TRUE(auth_md5(m).compare_sensitiv(r.md5_hex));
        md5 digest;
        digest.update(m);
        EXPECT_TRUE(digest.final().compare_sensitiv(r.md5_hex));
        EXPECT_EQ(hex(auth_md4_bin(m)), r.md4_hex);
    }
}

TEST(DigestVectors, Sha1OfFips180) {
    EXPECT_EQ(hex(auth_sha1(str())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(auth_sha1(str("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes long: the padding byte and the 8-byte length no longer fit in the first 64-byte
    // block, so a second one is needed.
    EXPECT_EQ(hex(auth_sha1(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are 8,000,000 bits, which takes more than the two lowest bytes of the length
    // field at the end of the padding.
    EXPECT_EQ(hex(auth_sha1(repeated('a', 1000000))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestVectors, HmacOfRfc2202) {
    struct row {
        // Some vectors use a key as long as the digest, 16 bytes for MD5 and 20 for SHA-1, so a
        // row carries one key for each.
        str md5_key;
        str sha_key;
        str data;
        const char* md5_hex;
        const char* sha_hex;
    };
    // The key of the fourth row: the bytes 1 to 25 in order.
    std::string counting;
    for (int k = 1; k <= 25; k++) counting += static_cast<char>(k);
    const row rows[] = {
        {repeated('\x0b', 16), repeated('\x0b', 20), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeated('\xaa', 16), repeated('\xaa', 20), repeated('\xdd', 50), "56be34521d144c88dbb8c733f0e8b3f6",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {text(counting), text(counting), repeated('\xcd', 50), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeated('\x0c', 16), repeated('\x0c', 20), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeated('\xaa', 80), repeated('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeated('\xaa', 80), repeated('\xaa', 80),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    int case_number = 0;
    for (const row& r : rows) {
        // Keys and data are partly unprintable, so a failure is reported by row number, counted
        // from 1.
        SCOPED_TRACE(++case_number);
        EXPECT_EQ(hex(hmac_md5(r.md5_key, r.data)), r.md5_hex);
        EXPECT_EQ(hex(hmac_sha(r.sha_key, r.data)), r.sha_hex);
    }
}

// ---- random inputs against Python -------------------------------------------

TEST(DigestPython, DigestsOfRandomInputsOfManyLengths) {
    std::mt19937 rng(1321);
    std::vector<str> inputs;
    // Covers the lengths 0 to 300 without a gap, so the padding is met at each possible fill of a
    // 64-byte block.
    for (int n = 0; n <= 300; n++) inputs.push_back(random_bytes(rng, n));
    for (int n : {1000, 4095, 4096, 65543, 300001}) inputs.push_back(random_bytes(rng, n));

    std::string program = python_prelude;
    program += "for h in [\n";
    // An empty input becomes the literal '', which bytes.fromhex turns into empty bytes, so length
    // 0 needs no special case.
    for (const str& in : inputs) program += "'" + hex(in) + "',\n";
    program +=
        "]:\n    d = bytes.fromhex(h)\n"
        "    print(hashlib.md5(d).hexdigest(), hashlib.sha1(d).hexdigest(), md4(d))\n";
    const auto lines = lines_of(test_support::run_python(program));
    // Has to stop the test: the loop below indexes lines by input number and would run past the
    // end if Python printed less.
    ASSERT_EQ(lines.size(), inputs.size()) << "python3 did not run";

    for (size_t k = 0; k < inputs.size(); k++) {
        SCOPED_TRACE(inputs[k].length());
        ASSERT_EQ(lines[k].size(), 3u);
        EXPECT_EQ(hex(auth_md5_bin(inputs[k])), lines[k][0]);
        EXPECT_EQ(hex(auth_sha1(inputs[k])), lines[k][1]);
        // The Python side prints "-" when its library offers no MD4. The comparison is then
        // skipped, while MD5 and SHA-1 are still checked.
        if (lines[k][2] != "-") {
            EXPECT_EQ(hex(auth_md4_bin(inputs[k])), lines[k][2]);
        }
        // The same text fed in pieces of random sizes gives the same digest.
        if (k % 7 == 0 || inputs[k].length() > 300) {
            // Up to length 300 the index k equals the input's length, so 0, 7, 14 and so on to 294
            // are fed in pieces, and the five long inputs as well.
            EXPECT_EQ(hex(md5_in_pieces(inputs[k], rng)), lines[k][0]);
        }
    }
}

TEST(DigestPython, HmacOfRandomKeysAndData) {
    std::mt19937 rng(2104);
    struct sample {
        str key;
        str data;
    };
    // Holds 9 x 7 = 63 pairs of chosen lengths, 100 pairs of random lengths and one with long
    // data. The members of a braced list are evaluated from left to right, so the key is drawn
    // before the data with any compiler and the seed gives the same samples.
    std::vector<sample> samples;
    // Keys around the 64-byte block: up to 64 bytes are used as they stand,
    // longer ones are hashed first.
    for (int key_length : {0, 1, 16, 20, 63, 64, 65, 100, 200})
        for (int data_length : {0, 1, 55, 56, 64, 65, 300})
            samples.push_back({random_bytes(rng, key_length), random_bytes(rng, data_length)});
    for (int k = 0; k < 100; k++)
        samples.push_back(
            {random_bytes(rng, static_cast<int>(rng() % 150)), random_bytes(rng, static_cast<int>(rng() % 301))});
    samples.push_back({random_bytes(rng, 33), random_bytes(rng, 70000)});

    std::string program = python_prelude;
    program += "for k, d in [\n";
    for (const sample& s : samples) program += "('" + hex(s.key) + "', '" + hex(s.data) + "'),\n";
    program +=
        "]:\n    k, d = bytes.fromhex(k), bytes.fromhex(d)\n"
        "    print(hmac.new(k, d, 'md5').hexdigest(), hmac.new(k, d, 'sha1').hexdigest())\n";
    const auto lines = lines_of(test_support::run_python(program));
    ASSERT_EQ(lines.size(), samples.size()) << "python3 did not run";

    for (size_t k = 0; k < samples.size(); k++) {
        // The lengths are what tells the cases apart: a failure limited to keys above 64 bytes
        // points to the step that hashes the key first.
        SCOPED_TRACE(testing::Message() << "key " << samples[k].key.length() << " data " << samples[k].data.length());
        ASSERT_EQ(lines[k].size(), 2u);
        EXPECT_EQ(hex(hmac_md5(samples[k].key, samples[k].data)), lines[k][0]);
        EXPECT_EQ(hex(hmac_sha(samples[k].key, samples[k].data)), lines[k][1]);
    }
}

TEST(DigestPython, PHashGivesWholeBlocksOfTheExpansion) {
    std::mt19937 rng(2246);
    struct sample {
        str secret;
        str seed;
        int length;
    };
    // The lengths include values below, at and above multiples of 16 and 20, the block sizes of
    // the two expansions, together with 0 and -1, which must give an empty result.
    std::vector<sample> samples;
    for (int length : {-1, 0, 1, 15, 16, 19, 20, 31, 32, 40, 48, 79, 80, 104, 160, 200})
        samples.push_back({random_bytes(rng, static_cast<int>(rng() % 80)),
                           random_bytes(rng, static_cast<int>(rng() % 100)), length});
    // Secret and seed both empty: the expansion must still deliver its full 80 bytes, five MD5
    // blocks or four SHA-1 blocks.
    samples.push_back({str(), str(), 80});
    samples.push_back({random_bytes(rng, 48), text("key expansion") + random_bytes(rng, 64), 104});

    std::string program = python_prelude;
    program += "for s, d, n in [\n";
    for (const sample& s : samples)
        program += "('" + hex(s.secret) + "', '" + hex(s.seed) + "', " + std::to_string(s.length) + "),\n";
    // p_hash runs until it has at least n bytes, and the slice cuts that back to whole blocks: for
    // 104 it keeps 96 bytes with MD5 and 100 with SHA-1. The leading 'x' makes an empty result
    // still a word; without it lines_of would return fewer than two words for that row.
    program +=
        "]:\n    s, d = bytes.fromhex(s), bytes.fromhex(d)\n"
        "    m = p_hash('md5', s, d, n)[:max(n, 0) // 16 * 16]\n"
        "    h = p_hash('sha1', s, d, n)[:max(n, 0) // 20 * 20]\n"
        "    print('x' + m.hex(), 'x' + h.hex())\n";
    const auto lines = lines_of(test_support::run_python(program));
    ASSERT_EQ(lines.size(), samples.size()) << "python3 did not run";

    for (size_t k = 0; k < samples.size(); k++) {
        const sample& s = samples[k];
        SCOPED_TRACE(s.length);
        ASSERT_EQ(lines[k].size(), 2u);
        const str p_md5 = tls_p_md5(s.secret, s.seed, s.length);
        const str p_sha1 = tls_p_sha1(s.secret, s.seed, s.length);
        // The integer division rounds down to whole blocks, so the result may be shorter than the
        // length asked for: 31 gives 16 bytes here and 20 from SHA-1, and 15 gives none from
        // either. A caller that needs an exact number of bytes has to ask for more and cut.
        EXPECT_EQ(p_md5.length(), s.length > 0 ? s.length / 16 * 16 : 0);
        EXPECT_EQ(p_sha1.length(), s.length > 0 ? s.length / 20 * 20 : 0);
        EXPECT_EQ("x" + hex(p_md5), lines[k][0]);
        EXPECT_EQ("x" + hex(p_sha1), lines[k][1]);
    }
}

// ---- behaviour of the digest objects ------------------------------------------

TEST(DigestMd5, PaddingBoundariesAgreeWithPiecewiseFeeding) {
    // 55 bytes take one byte of padding, 56 a whole extra block; fed one byte
    // at a time the buffer crosses every boundary.
    std::mt19937 rng(55);
    // 119 and 120 repeat the step from 55 to 56 one block later (64 + 55 and 64 + 56).
    for (int n : {55, 56, 63, 64, 65, 119, 120, 128}) {
        SCOPED_TRACE(n);
        const str data = random_bytes(rng, n);
        md5 bytewise;
        for (int k = 0; k < n; k++) bytewise.update(data.substr(k, 1));
        EXPECT_EQ(hex(bytewise.final_bin()), hex(auth_md5_bin(data)));
        // The two-argument forms hash both parts as if joined. The second substr asks for more
        // than remains and has to stop at the end of the data.
        EXPECT_EQ(hex(auth_md5_bin(data.substr(0, 7), data.substr(7, n))), hex(auth_md5_bin(data)));
        // With 55 or 56 bytes the cut at 60 lies behind the end, so the second part is empty and
        // must not change the digest.
        EXPECT_EQ(hex(auth_sha1(data.substr(0, 60), data.substr(60, n))), hex(auth_sha1(data)));
    }
}

TEST(DigestMd5, ReadingTheResultLeavesTheObjectUsable) {
    md5 digest;
    digest.update(str("mess"));
    // Reading must not put the padding into the running state: the second read would then differ
    // from the first, and "age digest" could not continue "mess" to the known digest of "message
    // digest".
    EXPECT_EQ(hex(digest.final_bin()), hex(auth_md5_bin(str("mess"))));
    EXPECT_EQ(hex(digest.final_bin()), hex(auth_md5_bin(str("mess"))));
    digest.update(str("age digest"));
    EXPECT_TRUE(digest.final().compare_sensitiv("f96b697d7cb7938d525a2f31aaf161d0"));
}

TEST(DigestMd5, TransformReadsMissingBytesAsZeroAndEncodeIsLittleEndian) {
    md5 short_block;
    md5 zero_filled;
    // Both objects go through the same calls, 3 bytes against 3 + 61 = 64, so their digests can
    // differ only if transform treated the missing bytes as something other than zero.
    short_block.transform(str("abc"));
    zero_filled.transform(str("abc") + str('\0', 61));
    EXPECT_EQ(hex(short_block.final_bin()), hex(zero_filled.final_bin()));

    const uint32_t words[2] = {0x01020304, 0xa0b0c0d0};
    // The second argument counts bytes, not words: 8 covers both words, 4 the first one and 0
    // none. The lowest byte comes first, so 0x01020304 is written as 04 03 02 01.
    EXPECT_EQ(hex(md5::encode(words, 8)), "04030201d0c0b0a0");
    EXPECT_TRUE(md5::encode(words, 0).is_empty());
    EXPECT_EQ(hex(md4::encode(words, 4)), "04030201");
}

TEST(DigestSha1, EarlierResultsStayUnchanged) {
    // The first result is held across the second call and compared afterwards; a buffer shared
    // between results would show the second digest in both.
    const str first = auth_sha1(str("abc"));
    const str second = auth_sha1(str(""));
    EXPECT_EQ(hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(second), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(DigestHmac, LongKeyIsReplacedByItsDigest) {
    std::mt19937 rng(65);
    const str data = random_bytes(rng, 40);
    // 65 bytes is the shortest key that no longer fits in the 64-byte block, so it must act
    // exactly like its own digest used as the key.
    const str key65 = random_bytes(rng, 65);
    EXPECT_EQ(hex(hmac_md5(key65, data)), hex(hmac_md5(auth_md5_bin(key65), data)));
    EXPECT_EQ(hex(hmac_sha(key65, data)), hex(hmac_sha(auth_sha1(key65), data)));
    // A key of exactly 64 bytes is still used as it stands, so putting its digest in its place
    // must change the result.
    const str key64 = random_bytes(rng, 64);
    EXPECT_NE(hex(hmac_md5(key64, data)), hex(hmac_md5(auth_md5_bin(key64), data)));
    // A key is filled up with zero bytes: trailing zeros within the block make
    // no difference.
    EXPECT_EQ(hex(hmac_sha(str("key"), data)), hex(hmac_sha(str("key") + str('\0', 61), data)));
}

// ---- Digest authentication response ---------------------------------------

TEST(DigestAuth, ResponseOfTheRfc2617Example) {
    const str nonce("dcd98b7102dd2f0e8b11d0f600bfb0c093");
    const str response = digest_response(nonce, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                         "/dir/index.html", "auth", "00000001", "0a4f113b");
    EXPECT_TRUE(response.compare_sensitiv("6629fae49393a05397450978507c4ef1"));

    // From the stored HA1 of the same user the same response comes out.
    const str ha1 = auth_md5(str("Mufasa:testrealm@host.com:Circle Of Life"));
    EXPECT_TRUE(ha1.compare_sensitiv("939e7578ed9e3c518a452acee763bce9"));
    EXPECT_TRUE(digest_ha1(nonce, ha1, "GET", "/dir/index.html", "auth", "00000001", "0a4f113b")
                    .compare_sensitiv("6629fae49393a05397450978507c4ef1"));
}

TEST(DigestAuth, WithoutQopTheNonceCountAndClientNonceAreLeftOut) {
    const str nonce("dcd98b7102dd2f0e8b11d0f600bfb0c093");
    const str expected("670fd8c2df070c60b045671b8b24ff02");  // MD5(HA1:nonce:HA2)
    EXPECT_TRUE(digest_response(nonce, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                str(), str(), str())
                    .compare_sensitiv(expected));
    // An empty qop alone selects the short form: the nonce count and client nonce given here must
    // leave the result unchanged.
    EXPECT_TRUE(digest_response(nonce, "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                str(), "00000001", "0a4f113b")
                    .compare_sensitiv(expected));

    // The qop value goes in as given, after nc and cnonce.
    const str ha1 = auth_md5(str("u:r:p"));
    // HA2 covers just the method and the URI, also for "auth-int"; no message body enters the
    // calculation.
    const str ha2 = auth_md5(str("REGISTER:sip:example.org"));
    EXPECT_TRUE(digest_ha1("n", ha1, "REGISTER", "sip:example.org", "auth-int", "2", "c")
                    .compare_sensitiv(auth_md5(ha1 + ":n:2:c:auth-int:" + ha2)));
}

// ---- constant-time comparison --------------------------------------------

TEST(ConstantTimeEqual, ComparesLengthAndEveryByteExactly) {
    struct row {
        str a;
        str b;
        bool equal;
    };
    // The rows differ in the last byte, the first byte, letter case or length, so a comparison
    // that skips either end or folds case fails. The two with a zero byte inside differ, or agree,
    // behind it, which a comparison of C strings would not notice. A default str and an empty one
    // count as equal.
    const row rows[] = {
        {str(), str(), true},
        {str(), str(""), true},
        {"6629fae49393a05397450978507c4ef1", "6629fae49393a05397450978507c4ef1", true},
        {"6629fae49393a05397450978507c4ef1", "6629fae49393a05397450978507c4ef0", false},
        {"7629fae49393a05397450978507c4ef1", "6629fae49393a05397450978507c4ef1", false},
        {"6629fae49393a05397450978507c4ef1", "6629FAE49393A05397450978507C4EF1", false},
        {"abc", "abcd", false},
        {"abc", str(), false},
        {str("a\0b", 3), str("a\0c", 3), false},
        {str("a\0b", 3), str("a\0b", 3), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a.length() << "/" << r.b.length());
        EXPECT_EQ(constant_time_equal(r.a, r.b), r.equal);
        // Swapping the arguments must not matter, above all where one text is the beginning of the
        // other.
        EXPECT_EQ(constant_time_equal(r.b, r.a), r.equal);
    }
    // Views on the same buffer at different places.
    const str both("secretsecret");
    EXPECT_TRUE(constant_time_equal(both.substr(0, 6), both.substr(6, 6)));
}
