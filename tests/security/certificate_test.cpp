// X.509 certificates made by openssl: their fields as "openssl x509 -text"
// prints them, dates in both time forms, and refusal of damaged DER.
#include "security/certificate.h"
#include "security/der_reader.h"

#include <gtest/gtest.h>

#include "certificate_peer.h"
#include "crypto_test_support.h"

using crypto_test::text;
using crypto_test::to_hex;

namespace {

class certificate_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(peer.ready());
    }

    crypto_test::certificate_peer peer;
};

std::string without_leading_zeros(std::string hex) {
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
    return hex;
}

// The name as openssl lists it, in our fields.
void expect_name(const certificate_name& ours, const std::vector<std::pair<std::string, std::string>>& printed,
                 const std::string& what) {
    std::map<std::string, std::string> last;
    std::vector<std::string> units;
    for (const auto& [kind, value] : printed) {
        last[kind] = value;
        if (kind == "OU") units.insert(units.begin(), value);
    }
    EXPECT_EQ(text(ours.country), last["C"]) << what;
    EXPECT_EQ(text(ours.state), last["ST"]) << what;
    EXPECT_EQ(text(ours.locality), last["L"]) << what;
    EXPECT_EQ(text(ours.organisation), last["O"]) << what;
    EXPECT_EQ(text(ours.common_name), last["CN"]) << what;
    std::vector<std::string> our_units;
    for (const str& u : ours.organisational_units) our_units.push_back(text(u));
    EXPECT_EQ(our_units, units) << what;
}

TEST_F(certificate_test, fields_match_what_openssl_prints) {
    // Five units of 60 characters make a name longer than 255 bytes.
    std::string units;
    for (char c : std::string("vwxyz")) units += "/OU=" + std::string(60, c);
    struct row {
        int bits;
        const char* digest;
        std::string subject;
    } rows[] = {
        {1024, "-sha256", "/CN=phone.example"},
        {1024, "-sha1", "/C=DE/ST=Bayern/L=München/O=Example GmbH/OU=Voice/OU=Lab/CN=pbx.example/emailAddress=a@b.c"},
        {2048, "-sha256", "/O=Only Organisation"},
        {2048, "-sha256", "/C=US/O=Long Names Inc" + units + "/CN=long.example"},
        {1024, "-md5", "/CN=Ünïcödé Name/O=Ωmega"},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string name = "c" + std::to_string(n++);
        ASSERT_TRUE(peer.make_key(name, r.bits));
        ASSERT_TRUE(peer.self_signed(name, r.subject, r.digest)) << r.subject;
        const certificate c(peer.der(name));
        const crypto_test::printed_certificate p = peer.printed(name);
        ASSERT_TRUE(c.valid) << r.subject;
        EXPECT_EQ(c.version, p.version) << r.subject;
        EXPECT_EQ(without_leading_zeros(to_hex(c.serial)), without_leading_zeros(p.serial_hex));
        EXPECT_EQ(c.serial_length, c.serial.length());
        EXPECT_EQ(text(c.not_before), p.not_before);
        EXPECT_EQ(text(c.not_after), p.not_after);
        EXPECT_EQ(to_hex(c.modulus), p.modulus_hex) << r.subject;
        EXPECT_EQ(c.modulus_length, r.bits / 8 + 1);
        EXPECT_EQ(to_hex(c.exponent), p.exponent_hex);
        expect_name(c.subject, p.subject, "subject " + r.subject);
        expect_name(c.issuer, p.issuer, "issuer " + r.subject);
        // A self-signed certificate verifies under its own key.
        EXPECT_TRUE(c.signed_by(c)) << r.subject;
    }
}

TEST_F(certificate_test, dates_in_both_time_forms) {
    ASSERT_TRUE(peer.make_key("d", 1024));
    ASSERT_TRUE(peer.dated("d", "/CN=dated", "050307000000Z", "091130120000Z"));
    const certificate utc(peer.der("d"));
    ASSERT_TRUE(utc.valid);
    EXPECT_EQ(utc.version, 2);
    EXPECT_EQ(text(utc.not_before), "07/03/05");
    EXPECT_EQ(text(utc.not_after), "30/11/09");
    EXPECT_EQ(utc.valid_from, 1110153600);   // 2005-03-07 00:00:00 UTC
    EXPECT_EQ(utc.valid_until, 1259582400);  // 2009-11-30 12:00:00 UTC
    EXPECT_EQ(to_hex(utc.modulus.substr(0, 1)), "00");
    EXPECT_TRUE(utc.valid_at(1200000000));
    EXPECT_FALSE(utc.valid_at(1259582401));

    // From 2050 on the times are GeneralizedTime.
    ASSERT_TRUE(peer.dated("d", "/CN=far", "20500101000000Z", "20600229000000Z"));
    const certificate generalized(peer.der("d"));
    ASSERT_TRUE(generalized.valid);
    EXPECT_EQ(text(generalized.not_before), "01/01/50");
    EXPECT_EQ(text(generalized.not_after), "29/02/60");
    EXPECT_EQ(generalized.valid_until, 2845238400);  // 2060-02-29 00:00:00 UTC
}

// Damage of every kind leaves a refused record with no field half-read.
TEST_F(certificate_test, damaged_der_is_refused_whole) {
    ASSERT_TRUE(peer.make_key("k", 1024));
    ASSERT_TRUE(peer.self_signed("k", "/C=DE/O=Example/CN=damage.example"));
    const str der = peer.der("k");
    ASSERT_TRUE(certificate(der).valid);

    auto expect_refused = [](const str& bytes, const std::string& what) {
        const certificate c(bytes);
        EXPECT_FALSE(c.valid) << what;
        EXPECT_TRUE(c.modulus.is_empty() && c.serial.is_empty() && c.subject.common_name.is_empty() &&
                    c.issuer.organisation.is_empty() && c.not_after.is_empty() && c.signed_part.is_empty())
            << what;
        EXPECT_TRUE(c.der.compare_sensitiv(bytes)) << what;
    };
    for (int cut = 0; cut < der.length(); cut += 7) expect_refused(der.substr(0, cut), "cut at " + std::to_string(cut));
    expect_refused(der + str("x"), "a byte after the certificate");

    // Lengths that claim more than their parent holds, indefinite lengths,
    // and an impossible date; the offsets are those of this layout.
    str longer = der;
    longer.set_character(3, static_cast<char>(der[3] + 1));  // outer length one more
    expect_refused(longer, "outer length");
    str indefinite = der;
    indefinite.set_character(1, static_cast<char>(0x80));
    expect_refused(indefinite, "indefinite length");
    const int at = der.find(str("\x17\x0d", 2));  // the first UTCTime
    ASSERT_GT(at, 0);
    str bad_month = der;
    bad_month.set_character(at + 4, '1');
    bad_month.set_character(at + 5, '3');
    expect_refused(bad_month, "month 13");
    str bad_zone = der;
    bad_zone.set_character(at + 14, 'X');
    expect_refused(bad_zone, "time without Z");

    // Every single-byte change either parses or is refused; none may crash
    // or read outside the bytes (the sanitizers watch).
    for (int i = 0; i < der.length(); i++) {
        str changed = der;
        changed.set_character(i, static_cast<char>(der[i] ^ 0x81));
        const certificate c(changed);
        if (!c.valid) {
            EXPECT_TRUE(c.modulus.is_empty());
        }
    }
}

TEST(der_reader, lengths_and_depth_are_bounded) {
    der_element e;
    // A length that runs past the bytes, an indefinite length, a long tag.
    for (const str& bytes : {str("\x30\x05\x02\x01\x01", 5), str("\x30\x80\x00\x00", 4), str("\x1f\x01\x00", 3),
                             str("\x30\x85\x00\x00\x00\x00\x01\x00", 8), str("\x30", 1)}) {
        der_reader r(bytes);
        EXPECT_FALSE(r.next(e));
        EXPECT_TRUE(r.failed());
        EXPECT_FALSE(r.next(e));  // failed for good
    }
    // Two-byte long form inside its parent.
    der_reader ok(str("\x04\x81\x02" "ab" "\x05\x00", 7));
    ASSERT_TRUE(ok.next(der_tag::octet_string, e));
    EXPECT_EQ(text(e.content), "ab");
    ASSERT_TRUE(ok.next(der_tag::null, e));
    EXPECT_TRUE(ok.done());

    // Nesting past the bound fails however well formed the bytes are.
    str nested("\x05\x00", 2);
    for (int i = 0; i < der_reader::max_depth + 2; i++)
        nested = str(static_cast<char>(0x30), static_cast<char>(nested.length())) + nested;
    der_reader level(nested);
    int depth = 0;
    while (level.next(der_tag::sequence, e)) {
        level = level.enter(e);
        depth++;
    }
    EXPECT_TRUE(level.failed());
    EXPECT_EQ(depth, der_reader::max_depth + 1);
}

}  // namespace
