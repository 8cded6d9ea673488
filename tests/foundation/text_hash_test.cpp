// The keyed hash of the lookups of texts a peer chooses.
#include "foundation/text_hash.h"

#include <string>

#include "gtest/gtest.h"

namespace {

str bytes_from_zero(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>(i);
    return str(s.data(), n);
}

const unsigned char reference_key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

TEST(TextHash, IsSipHash24OverTheTextInLowerCase) {
    // The reference vectors of SipHash-2-4 (key 00 01 ... 0f, message
    // 00 01 ... of the given length): none of their bytes is a letter.
    EXPECT_EQ(text_hash(bytes_from_zero(0), reference_key), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(text_hash(bytes_from_zero(15), reference_key), 0xa129ca6149be45e5ULL);
    // Texts that compare equal hash alike; blocks of 8 and the rest.
    EXPECT_EQ(text_hash(str("Call-ID@Example.TEST"), reference_key),
              text_hash(str("call-id@example.test"), reference_key));
    EXPECT_NE(text_hash(str("call-1"), reference_key), text_hash(str("call-2"), reference_key));
    EXPECT_EQ(text_hash(str("ABC")), text_hash(str("abc")));
}

TEST(TextHash, TheProcessKeyIsNotAKnownOne) {
    // A peer that knows no key cannot compute where a text falls.
    const unsigned char zero_key[16] = {};
    const str text("a3f9c@192.0.2.8");
    EXPECT_NE(text_hash(text), static_cast<size_t>(text_hash(text, zero_key)));
    EXPECT_NE(text_hash(text), static_cast<size_t>(text_hash(text, reference_key)));
}
