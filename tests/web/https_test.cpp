// HTTPS requests of the web client against a server-role connection of our
// TLS engine played by the test behind the tunnel: the server's certificate
// is checked against the trusted list, and a refused one ends the request
// without a byte of the request in the clear.
#include <gtest/gtest.h>

#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"
#include "security/tls_connection.h"
#include "security/trusted_certificates.h"
#include "web/webclient.h"
#include "web_client_fixture.h"

using namespace test_support;

namespace {

class Https : public web_client_fixture {
protected:
    // A failed check here would skip every test of the suite: each test's
    // set-up checks the keys instead.
    static void SetUpTestSuite() {
        keys_made = rsa_generate_key(1024, server_identity.key) == 1 && rsa_generate_key(1024, other_key) == 1;
        if (!keys_made) return;
        server_identity.certificate = self_signed_certificate(server_identity.key, str("192.0.2.4"), str("test"));
        other_certificate = self_signed_certificate(other_key, str("other"), str("test"));
    }
    void SetUp() override {
        web_client_fixture::SetUp();
        ASSERT_TRUE(keys_made) << "no RSA key";
    }
    void TearDown() override {
        trusted_certificates.clear();
        web_client_fixture::TearDown();
    }

    // Runs the exchange between the web client and our server on the
    // tunnel until nothing moves; the server answers the request once it
    // has it whole (and closes with close_notify when asked). Returns
    // every byte the client sent on the tunnel.
    std::string exchange(tls_connection& server, const std::string& page, bool close_notify = false, int tunnel = 1) {
        std::string request, sent_bytes;
        for (int round = 0; round < 20; round++) {
            std::string in;
            for (const auto& m : messages()) {
                seen.push_back(m);
                if (m.line == "TUNNEL TCP PDU LPCP/1.1") in += m.body;
            }
            if (in.empty()) break;
            sent_bytes += in;
            server.receive(bytes(in));
            request += text(server.take_received());
            if (request.find("\r\n\r\n") != std::string::npos) {
                server.send(bytes(page));
                if (close_notify) server.close();
                request.clear();
            }
            const std::string out = text(server.take_output());
            if (!out.empty()) pdu(tunnel, out);
        }
        return sent_bytes;
    }

    std::vector<lpcp_message> seen;  // every message of the exchanges
    static tls_identity server_identity;
    static rsa_key other_key;
    static str other_certificate;
    static inline bool keys_made = false;
};

tls_identity Https::server_identity;
rsa_key Https::other_key;
str Https::other_certificate;

}  // namespace

TEST_F(Https, ATrustedServerAnswers) {
    trusted_certificates.push_front(certificate(server_identity.certificate));
    tls_connection server(0, &server_identity);
    get("https://192.0.2.4/secure.xml");
    const std::string sent_bytes = exchange(server, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    EXPECT_TRUE(server.established());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "secret");
    EXPECT_EQ(answers[0].host, "192.0.2.4:443");
    EXPECT_EQ(sent_bytes.find("GET /secure.xml"), std::string::npos);  // never in the clear
}

TEST_F(Https, ATrustedCertificateForAnotherHostIsRefused) {
    // Trusted, but made out for "other", not for the host of the URL.
    const tls_identity other{other_certificate, other_key};
    trusted_certificates.push_front(certificate(other_certificate));
    tls_connection server(0, &other);
    get("https://192.0.2.4/secure.xml");
    const std::string sent_bytes = exchange(server, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    EXPECT_FALSE(server.established());
    EXPECT_EQ(server.alert_received(), tls_alert::bad_certificate);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(sent_bytes.find("GET /secure.xml"), std::string::npos);
}

TEST_F(Https, AServerOutsideTheTrustedListIsRefusedAndNothingGoesInTheClear) {
    trusted_certificates.push_front(certificate(other_certificate));
    tls_connection server(0, &server_identity);
    get("https://192.0.2.4/secure.xml");
    const std::string sent_bytes = exchange(server, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
    EXPECT_FALSE(server.established());
    EXPECT_EQ(server.alert_received(), tls_alert::unknown_ca);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(sent_bytes.find("GET /secure.xml"), std::string::npos);
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}

// An answer that ends with the connection is whole only with the server's
// close_notify: a bare end of the TCP connection may be anyone's cut.
TEST_F(Https, AnAnswerEndsWithTheConnectionOnlyAfterCloseNotify) {
    trusted_certificates.push_front(certificate(server_identity.certificate));
    struct row {
        const char* name;
        std::string page;
        bool close_notify;
        int status;
        std::string body;
    } rows[] = {
        {"open end, close_notify", "HTTP/1.0 200 OK\r\n\r\nthe whole file", true, 200, "the whole file"},
        {"open end, bare close", "HTTP/1.0 200 OK\r\n\r\nthe whole fi", false, 0, ""},
        {"short length, close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nthe whole", true, 0, ""},
        {"cut chunks, close_notify", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nthe", true, 0, ""},
        {"cut header, close_notify", "HTTP/1.1 200 OK\r\nContent-", true, 0, ""},
    };
    int tunnel = 0;
    for (const row& r : rows) {
        answers.clear();
        seen.clear();
        tls_connection server(0, &server_identity);
        get("https://192.0.2.4/file.txt");
        tunnel++;
        exchange(server, r.page, r.close_notify, tunnel);
        // The daemon reports the end of the TCP connection.
        if (!r.close_notify) tunnel_closed(tunnel);
        ASSERT_EQ(answers.size(), 1u) << r.name;
        EXPECT_EQ(answers[0].status, r.status) << r.name;
        EXPECT_EQ(answers[0].body, r.body) << r.name;
        for (const auto& m : messages()) seen.push_back(m);
        EXPECT_EQ(of(seen, "TUNNEL TCP CLOSE LPCP/1.1", tunnel).size(), 1u) << r.name;
        if (r.close_notify) tunnel_closed(tunnel);  // the server's end comes after: nothing more happens
        EXPECT_EQ(answers.size(), 1u) << r.name;
    }
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}
