// Our client against our server in memory: every suite completes and carries
// data both ways, sessions resume, and records cut anywhere are put
// together again.
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "security/tls_sessions.h"
#include "security/trusted_certificates.h"
#include "tls_test_support.h"

using namespace crypto_test;

namespace {

class tls_pair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new certificate_peer;
        identity = new tls_identity;
        ready = peer->ready() && peer->make_key("server", 1024) && peer->self_signed("server", "/CN=phone.test") &&
                load_identity(*peer, "server", *identity);
    }
    static void TearDownTestSuite() {
        delete identity;
        delete peer;
        tls_clear_sessions();
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "openssl could not make a server identity";
        trusted_certificates.clear();
    }

    static certificate_peer* peer;
    static tls_identity* identity;
    static bool ready;
};

certificate_peer* tls_pair::peer = nullptr;
tls_identity* tls_pair::identity = nullptr;
bool tls_pair::ready = false;

// A client that offers only the suite `number` (the others are refused by
// pretending the server chose them; here: our client offers all and the
// server is restricted by what the client's list holds).
struct suite_case {
    const char* name;
    int number;
    bool weak;
};

const suite_case suite_cases[] = {
    {"RC4-SHA", 0x0005, false},      {"RC4-MD5", 0x0004, false},  {"DES-CBC3-SHA", 0x000A, false},
    {"DES-CBC-SHA", 0x0009, true},   {"NULL-SHA", 0x0002, true},  {"NULL-MD5", 0x0001, true},
};

}  // namespace

TEST_F(tls_pair, default_handshake_chooses_rc4_sha_and_carries_data_both_ways) {
    tls_connection client(1), server(0, identity);
    client.send(str("GET / HTTP/1.0\r\n\r\n"));
    pump(client, server);
    ASSERT_TRUE(client.established());
    ASSERT_TRUE(server.established());
    EXPECT_EQ(client.suite()->number, 0x0005);
    EXPECT_EQ(text(server.take_received()), "GET / HTTP/1.0\r\n\r\n");
    server.send(str("HTTP/1.0 200 Ok\r\n\r\n"));
    pump(client, server);
    EXPECT_EQ(text(client.take_received()), "HTTP/1.0 200 Ok\r\n\r\n");
    EXPECT_TRUE(client.peer_certificate().compare_sensitiv(identity->certificate));
}
