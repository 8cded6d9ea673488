// The HTTPS certificate and key of a phone: made on first use when
// `webserver_cert` is empty and stored there, taken from the setting when
// it holds a pair.
#include "app/webserver_fixture.h"
#include "security/certificate.h"
#include "security/tls_sessions.h"
#include "web/web_certificate.h"

namespace {

using web_test::text;

class HttpsIdentity : public test_support::phone_fixture {};

TEST_F(HttpsIdentity, FirstUseMakesTheOwnPairAndStoresIt) {
    start();
    feed(parm("admin_mode", "false", 1) + end_of_settings(2));
    sent();
    const tls_identity& identity = the_phone->web.https_identity();
    ASSERT_FALSE(identity.certificate.is_empty());
    const certificate parsed(identity.certificate);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.modulus_length, 129);  // 1024 bits and its leading zero byte
    const std::string stored = sent();
    EXPECT_EQ(stored.find("SETTINGS STORE LPCP/1.1\r\nName: webserver_cert\r\n"), 0u) << stored;
    EXPECT_NE(stored.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    // Later uses keep the pair; a new value of the setting replaces it.
    EXPECT_TRUE(the_phone->web.https_identity().certificate.compare_sensitiv(identity.certificate));
    EXPECT_EQ(sent(), "");
    const str first = identity.certificate;
    the_phone->settings.set(setting_id::webserver_cert, web_make_certificate_pem(1024, str("other")), false);
    const certificate replaced(the_phone->web.https_identity().certificate);
    EXPECT_EQ(std::string(replaced.subject.common_name.data(), 5), "other");
    EXPECT_FALSE(replaced.der.compare_sensitiv(first));
}

TEST_F(HttpsIdentity, AStoredPairThatDoesNotLoadIsReplacedByANewOwnPair) {
    // A certificate without its key, as a form could once store it.
    const std::string own = text(web_make_certificate_pem(1024, str("phone")));
    const std::string corrupt = own.substr(0, own.find("-----BEGIN RSA"));
    start();
    feed(parm("webserver_cert", corrupt, 1) + parm("admin_mode", "false", 2) + end_of_settings(3));
    sent();
    const tls_identity& identity = the_phone->web.https_identity();
    ASSERT_FALSE(identity.certificate.is_empty());
    const certificate parsed(identity.certificate);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.modulus_length, 129);
    const std::string stored = sent();
    EXPECT_EQ(stored.find("SETTINGS STORE LPCP/1.1\r\nName: webserver_cert\r\n"), 0u) << stored;
    EXPECT_NE(stored.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(text(the_phone->settings.get(setting_id::webserver_cert)).find(corrupt), std::string::npos);
    // A later value that does not load keeps the pair in use.
    const str held = identity.certificate;
    the_phone->settings.set(setting_id::webserver_cert, str("garbage"), false);
    EXPECT_TRUE(the_phone->web.https_identity().certificate.compare_sensitiv(held));
}

TEST_F(HttpsIdentity, NewConnectionsSpeakWeakSuitesOnlyWhenTheSettingSaysSo) {
    start();
    feed(parm("admin_mode", "false", 1) + end_of_settings(2));
    sent();
    EXPECT_FALSE(the_phone->web.new_https_tls().allow_weak_suites);
    the_phone->settings.set(setting_id::tls_weak_suites, str("on"), false);
    const tls_connection c = the_phone->web.new_https_tls();
    EXPECT_TRUE(c.allow_weak_suites);
    EXPECT_EQ(c.role(), 0);
}

TEST_F(HttpsIdentity, StatisticsCountTheProgramsTlsSessions) {
    start();
    tls_clear_sessions();
    tls_cache_session(str('s', 32), str('m', 48), 0x0005, str("certificate"));
    tls_cache_session(str('t', 32), str('m', 48), 0x0005, str("certificate"));
    const std::string statistics(the_phone->web.print_statistics().data(), the_phone->web.print_statistics().length());
    EXPECT_NE(statistics.find("tls sessions: 2\r\n"), std::string::npos) << statistics;
    tls_clear_sessions();
}

}  // namespace
