// Identifiers from the clock and the random generator, parameter lists and
// dotted-quad texts.
#include "foundation/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class UtilsIdentifiers : public ::testing::Test {
protected:
    void TearDown() override { clock_run(); }
};

TEST_F(UtilsIdentifiers, FromTheClock) {
    clock_stop(1597643564, 160016);
    EXPECT_EQ(text(utils::time_id()), "5f3a1b2c2711");
    EXPECT_EQ(text(utils::time_hex()), "5f3a1b2c");
    EXPECT_EQ(text(utils::getdate(false)), "20200817055244");
    EXPECT_EQ(text(utils::getdate(true)), "2020081705524416");

    clock_stop(0x0000000a, 999999);  // microseconds / 16 is 62499, the largest
    EXPECT_EQ(text(utils::time_id()), "0000000af423");
    EXPECT_EQ(text(utils::getdate(true)), "1970010100001099");
}

TEST_F(UtilsIdentifiers, RandomIdentifiersComeFromTheKernelNotFromTheSeededGenerator) {
    // Seeding the C library's generator the same way twice must not give the
    // same identifiers: an attacker who knows the seed (a MAC address, a
    // received timestamp) would know them too.
    srandom(42);
    const std::string first = text(utils::random_string(200));
    srandom(42);
    const std::string second = text(utils::random_string(200));
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(first, second);
    EXPECT_EQ(text(utils::random_string(0)), "");
    EXPECT_EQ(text(utils::random_string(-3)), "");

    // Every one of the 36 characters turns up, none far more often than the
    // rest (36,000 draws: about 1,000 each).
    std::map<char, int> counts;
    for (const char c : text(utils::random_string(36000))) counts[c]++;
    EXPECT_EQ(counts.size(), 36u);
    for (const auto& [c, n] : counts) EXPECT_LT(n, 1300) << c;

    // Any alphabet: only its characters, all of them.
    const std::string digits = text(utils::random_text(1000, "0123456789abcdef"));
    ASSERT_EQ(digits.size(), 1000u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::set<char>(digits.begin(), digits.end()).size(), 16u);
    EXPECT_EQ(text(utils::random_text(4, "")), "");

    srandom(42);
    const std::string hex = text(utils::random_hex());
    srandom(42);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(hex, text(utils::random_hex()));
}

TEST(UtilsParameters, ParseParameters) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct row {
        std::string input;
        pairs expected;
    } rows[] = {
        {"username=\"bob\", realm=\"x\\\"y\", qop=auth", {{"username", "bob"}, {"realm", "x\"y"}, {"qop", "auth"}}},
        {" nonce = \"a b,c\" ,\r\n opaque=\"d\"", {{"nonce", "a b,c"}, {"opaque", "d"}}},
        {"a=\"xyz", {{"a", "xyz"}}},                          // unterminated quote runs to the end
        {"a=\"x\\", {{"a", "x"}}},                            // a last backslash takes nothing
        {"a=x\\,y, b=2", {{"a", "x\\,y"}, {"b", "2"}}},       // plain values keep their escapes
        {"a=1 , b=2", {{"a", "1 "}, {"b", "2"}}},             // plain values are not stripped at the end
        {"a=,b=", {{"a", ""}, {"b", ""}}},
        {"a=1, junk", {{"a", "1"}}},                          // no "=" left: stop
        {"=x, a=1", {}},                                      // "=" first: stop
        {"a=\"x\"b=1", {{"a", "x"}}},                         // the byte after the quote is dropped
        {"", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input);
        pairs got;
        for (const header_field& f : utils::parse_parameters(make(r.input)))
            got.emplace_back(text(f.name), text(f.value));
        EXPECT_EQ(got, r.expected);
    }

    const str digest = make("username=\"bob\", Realm=\"phone\", realm=\"second\", uri=\"/\"");
    EXPECT_EQ(text(utils::get_parameter(digest, make("REALM"))), "phone");
    EXPECT_EQ(text(utils::get_parameter(digest, make("nonce"))), "");
}

TEST(UtilsParameters, DottedQuad) {
    EXPECT_TRUE(utils::is_dotted_quad(make("192.168.0.1")));
    EXPECT_TRUE(utils::is_dotted_quad(make("999.1.1.1")));   // ranges are not checked
    EXPECT_TRUE(utils::is_dotted_quad(make("1.2.3.4.5")));   // nor a fifth field
    EXPECT_FALSE(utils::is_dotted_quad(make("1.2.3")));
    EXPECT_FALSE(utils::is_dotted_quad(make("1.2.x.4")));
    EXPECT_FALSE(utils::is_dotted_quad(make("pbx.example.com")));
    EXPECT_FALSE(utils::is_dotted_quad(make("")));
    EXPECT_EQ(text(utils::int2ip(10, 0, 0, 255)), "10.0.0.255");
}

}  // namespace
