// The trusted list: PEM uploads, ids, and the chain check of the TLS client
// against certificate authorities made by openssl.
#include "security/trusted_certificates.h"

#include <gtest/gtest.h>

#include "certificate_peer.h"
#include "crypto_test_support.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

using crypto_test::text;

namespace {

const char ca_extensions[] = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign";

// A root CA (RSA 2048), an intermediate CA and a server certificate under
// each, and an unrelated CA, made once for all tests of this file.
class trusted_list_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test_support::openssl_tool::installed()) return;
        peer = new crypto_test::certificate_peer();
        const crypto_test::certificate_peer& p = *peer;
        made = p.ready() && p.make_key("root", 2048) &&
               p.self_signed("root", "/C=DE/O=Test Root/CN=Test Root CA", "-addext 'basicConstraints=critical,CA:TRUE'") &&
               p.make_key("other", 1024) &&
               p.self_signed("other", "/C=DE/O=Test Root/CN=Test Root CA", "-addext 'basicConstraints=critical,CA:TRUE'") &&
               p.make_key("server", 1024) && p.issued("server", "/O=Phones/CN=server.example", "root") &&
               p.make_key("inter", 1024) && p.issued("inter", "/O=Test Root/CN=Intermediate", "root", ca_extensions) &&
               p.make_key("leaf", 1024) && p.issued("leaf", "/CN=leaf.example", "inter", "", "-sha1") &&
               p.make_key("plain", 1024) && p.issued("plain", "/CN=Not a CA", "root") &&
               p.make_key("under_plain", 1024) && p.issued("under_plain", "/CN=under.example", "plain") &&
               p.make_key("named", 1024) && p.make_key("ip_cn", 1024) &&
               p.issued("named", "/CN=cn.example", "root",
                        "subjectAltName=DNS:www.example.org,DNS:*.phones.example.org,IP:192.0.2.7,IP:2001:db8::7", "",
                        2) &&
               p.issued("ip_cn", "/CN=192.0.2.9", "root");
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(made);
        trusted_certificates.clear();
        log_buffer_clear();
        saved_log_level = log_level();
        set_log_level(9);
    }
    void TearDown() override {
        trusted_certificates.clear();
        clock_run();
        set_log_level(saved_log_level);
    }

    int saved_log_level = 0;

    static str der(const std::string& name) { return peer->der(name); }
    static list_str chain(std::initializer_list<const char*> names) {
        list_str out;
        for (const char* n : names) out.push_back(der(n));
        return out;
    }
    static bool log_holds(const char* text_part) {
        for (int i = 0;; i++) {
            const str line = log_buffer_line(i);
            if (line.is_empty()) return false;
            if (line.find(str(text_part)) >= 0) return true;
        }
    }

    static crypto_test::certificate_peer* peer;
    static bool made;
};

crypto_test::certificate_peer* trusted_list_test::peer = nullptr;
bool trusted_list_test::made = false;

TEST_F(trusted_list_test, pem_upload_adds_once_and_keeps_the_first_id) {
    const str root = crypto_test::bytes(peer->pem("root"));
    EXPECT_EQ(load_certificates_pem(root), 1);
    ASSERT_EQ(trusted_certificates.size(), 1);
    const unsigned id = trusted_certificates.front().id;
    EXPECT_EQ(load_certificates_pem(root), 0);
    ASSERT_EQ(trusted_certificates.size(), 1);
    EXPECT_EQ(trusted_certificates.front().id, id);
    EXPECT_EQ(text(trusted_certificates.front().subject.organisation), "Test Root");

    // Newest first, ids counting up; deletion by id.
    EXPECT_EQ(load_certificates_pem(crypto_test::bytes(peer->pem("server"))), 1);
    ASSERT_EQ(trusted_certificates.size(), 2);
    EXPECT_GT(trusted_certificates.front().id, id);
    auto it = find_certificate(id);
    ASSERT_TRUE(it != trusted_certificates.end());
    trusted_certificates.erase(it);
    EXPECT_TRUE(find_certificate(id) == trusted_certificates.end());
    EXPECT_EQ(trusted_certificates.size(), 1);
}

TEST_F(trusted_list_test, pem_texts_that_add_nothing_or_several) {
    const std::string root = peer->pem("root"), server = peer->pem("server");
    const std::string no_end = root.substr(0, root.find("-----END"));
    std::string blank_inside = root;
    blank_inside.insert(blank_inside.find('\n', 40) + 1, "\n");
    std::string garbage = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    for (const std::string& t : {no_end, blank_inside, garbage, std::string("no markers at all\n")}) {
        EXPECT_EQ(load_certificates_pem(crypto_test::bytes(t)), 0) << t;
        EXPECT_TRUE(trusted_certificates.empty());
    }
    EXPECT_TRUE(log_holds("does not parse"));
    // Two blocks in one text are two certificates (a bundle), with either
    // line end.
    std::string crlf_server;
    for (char c : server) crlf_server += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(load_certificates_pem(crypto_test::bytes(root + crlf_server)), 2);
    EXPECT_EQ(trusted_certificates.size(), 2);
}

TEST_F(trusted_list_test, chains_that_reach_the_list_verify) {
    load_certificates_pem(crypto_test::bytes(peer->pem("root")));
    struct row {
        std::initializer_list<const char*> chain;
        chain_verdict verdict;
    } rows[] = {
        {{"server"}, chain_verdict::trusted},
        {{"server", "root"}, chain_verdict::trusted},
        {{"root"}, chain_verdict::trusted},
        {{"leaf", "inter"}, chain_verdict::trusted},
        {{"leaf"}, chain_verdict::refused},                 // the intermediate is missing
        {{"under_plain", "plain"}, chain_verdict::refused},  // signed by a certificate that is no CA
        {{"other"}, chain_verdict::refused},                // same names, another key
        {{"server", "other"}, chain_verdict::trusted},      // a needless extra is passed over
    };
    for (const row& r : rows) {
        EXPECT_EQ(verify_certificate_chain(chain(r.chain)), r.verdict) << *r.chain.begin() << " " << r.chain.size();
    }
    EXPECT_EQ(certificate_trusted(der("server")), 1);
    EXPECT_EQ(certificate_trusted(der("other")), 0);
}

TEST_F(trusted_list_test, a_flipped_signature_byte_is_refused) {
    load_certificates_pem(crypto_test::bytes(peer->pem("root")));
    const str good = der("server");
    // The signature is the last part of the certificate.
    for (int back : {1, 60, 127}) {
        str bad = good;
        const int at = good.length() - back;
        bad.set_character(at, static_cast<char>(good[at] ^ 0x01));
        ASSERT_TRUE(certificate(bad).valid);
        list_str one;
        one.push_back(bad);
        EXPECT_EQ(verify_certificate_chain(one), chain_verdict::refused) << back;
    }
    EXPECT_TRUE(log_holds("does not chain to a trusted certificate"));
}

TEST_F(trusted_list_test, dates_outside_the_validity_are_refused) {
    load_certificates_pem(crypto_test::bytes(peer->pem("root")));
    const certificate server(der("server"));
    ASSERT_TRUE(server.valid);
    clock_stop(server.valid_until + 1, 0);
    EXPECT_EQ(verify_certificate_chain(chain({"server"})), chain_verdict::refused);
    EXPECT_TRUE(log_holds("is not valid from"));
    clock_stop(server.valid_from - 1, 0);
    EXPECT_EQ(verify_certificate_chain(chain({"server"})), chain_verdict::refused);
    clock_stop(server.valid_from + 60, 0);
    EXPECT_EQ(verify_certificate_chain(chain({"server"})), chain_verdict::trusted);
}

TEST_F(trusted_list_test, an_empty_list_checks_nothing_and_says_so) {
    EXPECT_EQ(verify_certificate_chain(chain({"server"})), chain_verdict::unchecked);
    EXPECT_TRUE(log_holds("server certificate was not verified"));
    EXPECT_EQ(certificate_trusted(der("server")), 0);
}

TEST_F(trusted_list_test, the_host_is_checked_against_the_alternative_names_else_the_common_name) {
    const certificate named(der("named")), by_cn(der("server")), ip_cn(der("ip_cn"));
    ASSERT_TRUE(named.valid && by_cn.valid && ip_cn.valid);
    ASSERT_EQ(named.dns_names.size(), 2);
    ASSERT_EQ(named.ip_addresses.size(), 2);
    const struct {
        const certificate* c;
        const char* host;
        bool names;
    } cases[] = {
        {&named, "www.example.org", true},
        {&named, "WWW.Example.ORG.", true},        // case and a final dot do not count
        {&named, "desk.phones.example.org", true},  // the wildcard takes one whole label
        {&named, "phones.example.org", false},
        {&named, "a.desk.phones.example.org", false},
        {&named, "cn.example", false},              // the common name does not count beside the list
        {&named, "example.org", false},
        {&named, "192.0.2.7", true},
        {&named, "2001:db8:0::7", true},
        {&named, "192.0.2.8", false},
        {&named, "", false},
        {&by_cn, "server.example", true},           // no alternative names: the common name
        {&by_cn, "Server.Example", true},
        {&by_cn, "other.example", false},
        {&by_cn, "127.0.0.1", false},
        {&ip_cn, "192.0.2.9", true},
        {&ip_cn, "192.0.2.90", false},
    };
    for (const auto& c : cases) EXPECT_EQ(certificate_names_host(*c.c, str(c.host)), c.names) << c.host;
}

TEST_F(trusted_list_test, certificate_message_lists) {
    const str a = der("server"), b = der("inter");
    auto length3 = [](int n) { return str(static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)); };
    const str list = length3(a.length()) + a + length3(b.length()) + b;
    const str message = str(static_cast<char>(0), 9) + length3(list.length()) + list;
    const list_str certificates = certificate_list_der(message);
    ASSERT_EQ(certificates.size(), 2);
    EXPECT_TRUE(certificates.front().compare_sensitiv(a));
    EXPECT_TRUE(certificates.back().compare_sensitiv(b));
    EXPECT_EQ(certificate_list_der(message.substr(0, message.length() - 1)).size(), 0);
    EXPECT_EQ(certificate_list_der(message + str("\x00\x00", 2)).size(), 0);
}

}  // namespace
