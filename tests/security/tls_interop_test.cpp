// Our TLS engine against real TLS 1.0 peers over loopback: GnuTLS's
// command-line client and server for each of our suites (with session
// resumption and certificate checks), and the openssl client for the NULL
// suite that only our weak-suite switch admits. Tests whose peer is not
// installed skip.
#include <gtest/gtest.h>

#include "security/tls_sessions.h"
#include "security/trusted_certificates.h"
#include "tls_socket_pump.h"
#include "tls_test_support.h"

using namespace crypto_test;

namespace {

// The TLS 1.0 priority strings of GnuTLS for one suite each. The GnuTLS of
// Debian 12 (3.7) still speaks all three with TLS 1.0 once the very weak
// profile is allowed.
struct gnutls_suite {
    const char* name;
    int number;
    const char* priority;
};

const gnutls_suite gnutls_suites[] = {
    {"RC4-SHA", 0x0005, "NONE:+VERS-TLS1.0:+ARCFOUR-128:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
    {"RC4-MD5", 0x0004, "NONE:+VERS-TLS1.0:+ARCFOUR-128:+MD5:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
    {"DES-CBC3-SHA", 0x000A, "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
};

class tls_interop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new certificate_peer;
        identity = new tls_identity;
        ready = peer->ready() && peer->make_key("server", 1024) &&
                peer->self_signed("server", "/CN=127.0.0.1") && load_identity(*peer, "server", *identity);
    }
    static void TearDownTestSuite() {
        delete identity;
        delete peer;
        tls_clear_sessions();
        trusted_certificates.clear();
    }
    void SetUp() override {
        if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ready) << "openssl could not make a server identity";
        trusted_certificates.clear();
    }

    static certificate_peer* peer;
    static tls_identity* identity;
    static bool ready;
};

certificate_peer* tls_interop::peer = nullptr;
tls_identity* tls_interop::identity = nullptr;
bool tls_interop::ready = false;

}  // namespace

TEST_F(tls_interop, gnutls_client_completes_each_suite_and_resumes) {
    if (!program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed";
    for (const gnutls_suite& suite : gnutls_suites) {
        SCOPED_TRACE(suite.name);
        std::string output;
        const auto connections = serve_peer_client(
            {"gnutls-cli", "--port", "PORT", "--insecure", "--resume", "--priority", suite.priority, "127.0.0.1"},
            identity, false, "hello phone\n", "hello phone", output);
        ASSERT_EQ(connections.size(), 2u) << output;
        EXPECT_TRUE(connections[0]->established()) << output;
        EXPECT_EQ(connections[0]->suite()->number, suite.number);
        EXPECT_FALSE(connections[0]->resumed());
        EXPECT_TRUE(connections[1]->established()) << output;
        EXPECT_TRUE(connections[1]->resumed()) << output;
        EXPECT_NE(output.find("This is a resumed session"), std::string::npos) << output;
        EXPECT_NE(output.find("hello phone"), std::string::npos) << output;
    }
}

TEST_F(tls_interop, openssl_client_gets_null_sha_only_when_weak_suites_are_allowed) {
    if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "weak suites allowed" : "weak suites refused");
        std::string output;
        const auto connections = serve_peer_client(
            {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1", "-cipher", "NULL-SHA@SECLEVEL=0"}, identity,
            allow, "hello null\n", allow ? "hello null" : "alert", output);
        ASSERT_EQ(connections.size(), 1u) << output;
        if (allow) {
            EXPECT_TRUE(connections[0]->established()) << output;
            EXPECT_EQ(connections[0]->suite()->number, 0x0002);
            EXPECT_NE(output.find("Cipher is NULL-SHA"), std::string::npos) << output;
            EXPECT_NE(output.find("hello null"), std::string::npos) << output;
        } else {
            EXPECT_TRUE(connections[0]->failed());
            EXPECT_NE(output.find("handshake failure"), std::string::npos) << output;
        }
    }
}

// Our client against gnutls-serv (which echoes): each suite, first with an
// empty trusted list (not verified, a log line says so), then with the test
// CA that issued the server's certificate (verified), the same for a host
// the certificate does not name (refused), then with another CA (refused
// with unknown_ca before any data leaves).
TEST_F(tls_interop, our_client_against_gnutls_server_for_each_suite_and_trust) {
    if (!program_installed("gnutls-serv")) GTEST_SKIP() << "gnutls-serv is not installed";
    ASSERT_TRUE(peer->make_key("ca", 1024) && peer->self_signed("ca", "/CN=Test CA", "-addext basicConstraints=critical,CA:TRUE"));
    ASSERT_TRUE(peer->make_key("other", 1024) && peer->self_signed("other", "/CN=Other CA", "-addext basicConstraints=critical,CA:TRUE"));
    ASSERT_TRUE(peer->make_key("echo", 1024) && peer->issued("echo", "/CN=127.0.0.1", "ca"));
    for (const gnutls_suite& suite : gnutls_suites) {
        SCOPED_TRACE(suite.name);
        const int port = test_support::free_port();
        peer_program server;
        ASSERT_TRUE(server.start({"gnutls-serv", "--port", std::to_string(port), "--echo", "-a", "--noticket",
                                  "--x509certfile", peer->openssl().path("echo.pem"), "--x509keyfile",
                                  peer->openssl().path("echo.key"), "--priority", suite.priority},
                                 "", false));
        const struct {
            const char* trusted;  // certificate to trust, or none
            const char* host;     // the host the client means to reach
            bool verified;
            int alert;            // the alert of a refusal
        } cases[] = {{nullptr, "127.0.0.1", true, -1},
                     {"ca", "127.0.0.1", true, -1},
                     {"ca", "phone.example", false, tls_alert::bad_certificate},
                     {"other", "127.0.0.1", false, tls_alert::unknown_ca}};
        for (const auto& trust : cases) {
            SCOPED_TRACE(std::string(trust.trusted ? trust.trusted : "empty trusted list") + " for " + trust.host);
            trusted_certificates.clear();
            if (trust.trusted) { ASSERT_EQ(load_certificates_pem(bytes(peer->pem(trust.trusted))), 1); }
            tls_connection client(1);
            client.server_name = str(trust.host);
            const std::string echoed = client_exchange(port, client, "ping over tls\n", 14);
            if (trust.verified) {
                EXPECT_TRUE(client.established());
                ASSERT_NE(client.suite(), nullptr);
                EXPECT_EQ(client.suite()->number, suite.number);
                EXPECT_EQ(echoed, "ping over tls\n") << server.output;
            } else {
                EXPECT_TRUE(client.failed());
                EXPECT_EQ(client.alert_sent(), trust.alert);
                EXPECT_EQ(echoed, "");
            }
        }
    }
    trusted_certificates.clear();
}

// The anonymous Diffie-Hellman suites, both roles, only with the weak-suite
// switch on: GnuTLS names them ANON-DH.
TEST_F(tls_interop, anonymous_diffie_hellman_suites_with_gnutls_in_both_roles) {
    if (!program_installed("gnutls-cli") || !program_installed("gnutls-serv")) GTEST_SKIP() << "gnutls-bin is not installed";
    const gnutls_suite anonymous[] = {
        {"ADH-RC4-MD5", 0x0018, "NONE:+VERS-TLS1.0:+ANON-DH:+ARCFOUR-128:+MD5:+COMP-NULL:%PROFILE_VERY_WEAK"},
        {"ADH-DES-CBC3-SHA", 0x001B, "NONE:+VERS-TLS1.0:+ANON-DH:+3DES-CBC:+SHA1:+COMP-NULL:%PROFILE_VERY_WEAK"},
    };
    for (const gnutls_suite& suite : anonymous) {
        for (const bool allow : {true, false}) {
            SCOPED_TRACE(std::string(suite.name) + (allow ? " allowed" : " refused"));
            std::string output;
            const auto connections =
                serve_peer_client({"gnutls-cli", "--port", "PORT", "--priority", suite.priority, "127.0.0.1"}, identity,
                                  allow, "anonymous hello\n", allow ? "anonymous hello" : "Handshake has failed", output);
            ASSERT_GE(connections.size(), 1u) << output;
            if (allow) {
                EXPECT_TRUE(connections[0]->established()) << output;
                EXPECT_EQ(connections[0]->suite()->number, suite.number);
                EXPECT_NE(output.find("anonymous hello"), std::string::npos) << output;
            } else {
                EXPECT_EQ(connections[0]->alert_sent(), tls_alert::handshake_failure) << output;
            }
        }

        ASSERT_TRUE(peer->openssl().ok("genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem"));
        const int port = test_support::free_port();
        peer_program server;
        ASSERT_TRUE(server.start({"gnutls-serv", "--port", std::to_string(port), "--echo", "--dhparams",
                                  peer->openssl().path("dh.pem"), "--priority", suite.priority},
                                 "", false));
        tls_connection client(1);
        client.allow_weak_suites = true;
        EXPECT_EQ(client_exchange(port, client, "ping anonymous\n", 15), "ping anonymous\n") << server.output;
        ASSERT_NE(client.suite(), nullptr);
        EXPECT_EQ(client.suite()->number, suite.number);
    }
}

// A client that asks to renegotiate gets the no_renegotiation warning,
// protected under the session's keys; GnuTLS then gives up the connection
// itself.
TEST_F(tls_interop, renegotiation_is_declined_with_a_warning) {
    if (!program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed";
    std::string output;
    const auto connections = serve_peer_client({"gnutls-cli", "--port", "PORT", "--insecure", "--rehandshake",
                                                "--priority", gnutls_suites[0].priority, "127.0.0.1"},
                                               identity, false, "", "ReHandshake has failed", output);
    ASSERT_EQ(connections.size(), 1u) << output;
    EXPECT_EQ(connections[0]->alert_sent(), -1);
    EXPECT_NE(output.find("Handshake was completed"), std::string::npos) << output;
    EXPECT_NE(output.find("Received alert [100]: No renegotiation is allowed"), std::string::npos) << output;
}

// A connection of ours made in client role with an identity, on which the
// peer opens the handshake: it answers as a server, for GnuTLS's and
// OpenSSL's clients alike, and both see our close_notify answer theirs.
TEST_F(tls_interop, a_client_connection_serves_a_peer_that_opens_the_handshake) {
    const auto own = std::make_shared<const tls_identity>(*identity);
    const auto make = [own] { return new tls_connection(1, own); };
    if (!program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed (Debian package gnutls-bin)";
    {
        std::string output;
        const auto connections = serve_peer_program(
            {"gnutls-cli", "--port", "PORT", "--insecure", "--priority", gnutls_suites[2].priority, "127.0.0.1"}, make,
            "hello from the peer\n", "hello from the peer", output);
        ASSERT_EQ(connections.size(), 1u) << output;
        EXPECT_EQ(connections[0]->role(), 0);
        EXPECT_TRUE(connections[0]->established()) << output;
        EXPECT_EQ(connections[0]->suite()->number, 0x000A);
        EXPECT_TRUE(connections[0]->closed()) << output;
        EXPECT_NE(output.find("hello from the peer"), std::string::npos) << output;
        EXPECT_EQ(output.find("terminated abnormally"), std::string::npos) << output;
    }
    if (test_support::openssl_tool::installed()) {
        std::string output;
        const auto connections = serve_peer_program(
            {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1", "-cipher", "NULL-SHA@SECLEVEL=0"},
            [own] {
                // The only suite of ours that Debian's OpenSSL still speaks.
                auto* c = new tls_connection(1, own);
                c->allow_weak_suites = true;
                return c;
            },
            "hello again\n", "hello again", output);
        ASSERT_EQ(connections.size(), 1u) << output;
        EXPECT_EQ(connections[0]->role(), 0);
        EXPECT_TRUE(connections[0]->established()) << output;
        EXPECT_NE(output.find("hello again"), std::string::npos) << output;
    }
}
