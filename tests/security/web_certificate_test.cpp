// The HTTPS server's own key and certificate: made at first start and
// checked by the openssl command line, read back from PEM text in either
// block order and in both key forms, refused when key and certificate do
// not belong together or the key is too short; a stored pair that does not
// load is replaced by a new one of the phone's own.
#include <gtest/gtest.h>

#include "certificate_peer.h"
#include "crypto_test_support.h"
#include "foundation/debug_log.h"
#include "security/certificate.h"
#include "security/rsa_key_coding.h"
#include "tls_test_support.h"
#include "web/web_certificate.h"

using namespace crypto_test;

namespace {

bool log_has(const char* text) {
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) return false;
        if (line.find(str(text)) >= 0) return true;
    }
}

std::string block(const std::string& pem, const std::string& label) {
    const size_t a = pem.find("-----BEGIN " + label);
    const std::string end = "-----END " + label + "-----\n";
    const size_t b = pem.find(end, a);
    return a == std::string::npos || b == std::string::npos ? std::string() : pem.substr(a, b + end.size() - a);
}

}  // namespace

TEST(web_certificate, own_pair_is_sound_for_openssl_and_in_the_key_layout) {
    certificate_peer peer;
    if (!peer.ready() || !test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
    const str pem = web_make_certificate_pem(1024, str("phone"));
    ASSERT_FALSE(pem.is_empty());
    const std::string pem_text = crypto_test::text(pem);
    peer.openssl().write("own.pem", block(pem_text, "CERTIFICATE"));
    peer.openssl().write("own.key", block(pem_text, "RSA PRIVATE KEY"));
    EXPECT_TRUE(peer.openssl().ok("rsa -in own.key -check -noout"));
    EXPECT_NE(peer.openssl().run("verify -CAfile own.pem own.pem").find("own.pem: OK"), std::string::npos);
    const std::string modulus = peer.openssl().run("x509 -in own.pem -noout -modulus");
    EXPECT_EQ(modulus, peer.openssl().run("rsa -in own.key -noout -modulus"));
    EXPECT_NE(peer.openssl().run("x509 -in own.pem -noout -text").find("Public-Key: (1024 bit)"), std::string::npos);

    // The fixed places of a 1024-bit key with exponent 65537.
    std::string key_block = block(pem_text, "RSA PRIVATE KEY");
    key_block = key_block.substr(key_block.find('\n') + 1);
    key_block = key_block.substr(0, key_block.find("-----"));
    const str der = utils::base64_decode(bytes(key_block));
    EXPECT_EQ(to_hex(der.substr(7, 4)), "02818100");
    EXPECT_EQ(to_hex(der.substr(139, 5)), "0203010001");
    const int p_at = der[146] == static_cast<char>(0x81) ? 276 : 275;
    EXPECT_EQ(to_hex(der.substr(p_at, 3)), "024100");
    EXPECT_EQ(to_hex(der.substr(p_at + 67, 3)), "024100");

    tls_identity identity;
    ASSERT_TRUE(web_load_certificate(identity, pem));
    const certificate parsed(identity.certificate);
    EXPECT_TRUE(parsed.valid);
    EXPECT_TRUE(parsed.signed_by(parsed));
    EXPECT_EQ(text(parsed.subject.common_name), "phone");
}

TEST(web_certificate, first_start_makes_a_pair_and_later_starts_load_the_setting) {
    tls_identity identity;
    const str made = web_certificate_start(identity, str());
    ASSERT_FALSE(made.is_empty());
    const str first = identity.certificate;
    ASSERT_FALSE(first.is_empty());

    tls_identity again;
    EXPECT_TRUE(web_certificate_start(again, made).is_empty());
    EXPECT_TRUE(again.certificate.compare_sensitiv(first));

    // A stored text that does not load (corrupt, or a certificate whose key
    // is missing) gives a new pair of the phone's own, to be stored.
    const int level = log_level();
    set_log_level(9);
    const str certificate_only = made.substr(0, made.find(str("-----BEGIN RSA")));
    for (const str& corrupt : {str("garbage"), certificate_only, made.substr(0, made.length() - 200)}) {
        log_buffer_clear();
        tls_identity replaced;
        const str remade = web_certificate_start(replaced, corrupt);
        ASSERT_FALSE(remade.is_empty());
        EXPECT_TRUE(log_has("the stored certificate does not load"));
        EXPECT_FALSE(replaced.certificate.is_empty());
        EXPECT_FALSE(replaced.certificate.compare_sensitiv(first));
        tls_identity stored;
        EXPECT_TRUE(web_load_certificate(stored, remade));
        EXPECT_TRUE(stored.certificate.compare_sensitiv(replaced.certificate));
    }
    set_log_level(level);

    // The pair serves a handshake.
    tls_connection client(1), server(0, &again);
    client.send(str("hi"));
    pump(client, server);
    EXPECT_TRUE(server.established());
    EXPECT_EQ(text(server.take_received()), "hi");
}

TEST(web_certificate, pem_texts_and_what_they_load) {
    certificate_peer peer;
    if (!peer.ready() || !test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(peer.make_key("a", 1024) && peer.self_signed("a", "/CN=a.test"));
    ASSERT_TRUE(peer.make_key("b", 1024) && peer.self_signed("b", "/CN=b.test"));
    ASSERT_TRUE(peer.make_key("short", 768) && peer.self_signed("short", "/CN=short.test"));
    ASSERT_TRUE(peer.openssl().ok("rsa -in a.key -traditional -out a.rsa"));
    ASSERT_TRUE(peer.openssl().ok("pkcs8 -topk8 -nocrypt -in a.key -out a.p8"));
    const std::string a_cert = peer.pem("a"), b_cert = peer.pem("b");
    const std::string a_rsa = peer.openssl().read("a.rsa"), a_p8 = peer.openssl().read("a.p8");
    const str a_der = peer.der("a"), b_der = peer.der("b");

    const struct {
        const char* name;
        std::string pem;
        bool taken;
        const str* holds;  // what the server holds afterwards, starting from b's pair
        const char* log;
    } cases[] = {
        {"certificate then traditional key", a_cert + a_rsa, true, &a_der, nullptr},
        {"key block first", a_rsa + a_cert, true, &a_der, nullptr},
        {"key in PKCS #8 form", a_cert + a_p8, true, &a_der, nullptr},
        {"line ends CR LF", std::string(), true, &a_der, nullptr},
        {"only a certificate", a_cert, false, &b_der, "needs a certificate and a private key block"},
        {"key of another certificate", b_cert + a_rsa, false, &b_der, "does not carry the key's modulus"},
        {"key shorter than 1024 bits", peer.pem("short") + peer.openssl().read("short.key"), false, &b_der,
         "shorter than 1024 bits"},
        {"key that does not decode", a_cert + "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
         false, &b_der, "not an RSA private key"},
    };
    const int level = log_level();
    set_log_level(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pem = c.pem;
        if (pem.empty()) {
            for (char ch : a_cert + a_rsa) {
                if (ch == '\n') pem += '\r';
                pem += ch;
            }
        }
        tls_identity identity;
        ASSERT_TRUE(web_load_certificate(identity, bytes(b_cert + peer.openssl().read("b.key"))));
        log_buffer_clear();
        EXPECT_EQ(web_load_certificate(identity, bytes(pem)), c.taken);
        EXPECT_TRUE(identity.certificate.compare_sensitiv(*c.holds));
        if (c.log) { EXPECT_TRUE(log_has(c.log)) << c.log; }
    }
    set_log_level(level);
}
