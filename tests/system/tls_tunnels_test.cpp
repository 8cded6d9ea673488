// Our TLS server behind the daemon's TCP tunnels: the test plays the phone
// application on lid's LPCP port, sets up the HTTPS listener and passes the
// TUNNEL TCP PDU blocks through a server-role connection of ours, as the
// web server will; gnutls-cli connects to lid's listener with TLS 1.0
// RC4-SHA, and a page larger than one block comes back whole. Then a
// client-role connection of ours reaches gnutls-serv through an outgoing
// tunnel, as the web client and SIP over TLS will.
#include <gtest/gtest.h>

#include <string>

#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"
#include "security/tls_connection.h"
#include "support/loopback.h"
#include "support/openssl_tool.h"
#include "support/peer_program.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// Content-Length appears only when there is a body, so the receiver can tell where the bytes after
// the blank line end. Requests that need other headers, such as Port or Remote, are written out by
// hand below.
std::string lpcp(const std::string& line, const std::string& name, int cseq, const std::string& body = "") {
    std::string out = line + " LPCP/1.1\r\nName: " + name + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "CSeq: " + std::to_string(cseq) + "\r\n\r\n" + body;
}

// A null data pointer must not reach the std::string constructor, hence the empty literal. The
// explicit length keeps zero bytes, which TLS records may contain.
std::string text(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }

}  // namespace

TEST(TlsOverLidTunnels, BothRolesThroughTheDaemonsTcpTunnels) {
    if (!test_support::program_installed("gnutls-cli") || !test_support::program_installed("gnutls-serv"))
        GTEST_SKIP() << "gnutls-bin is not installed";
    tls_identity identity;
    ASSERT_EQ(rsa_generate_key(1024, identity.key), 1);
    identity.certificate = self_signed_certificate(identity.key, str("127.0.0.1"), str("test"));
    ASSERT_FALSE(identity.certificate.is_empty());

    fake_application application;
    // The application's port has to be listening before lid starts, because lid is the side that
    // connects.
    ASSERT_TRUE(application.listening());
    lid_process lid;
    ASSERT_TRUE(lid.start("/bin/true", application.port));
    auto connection = application.accept(60s);
    ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
    ASSERT_FALSE(connection->until(is_request("SETTINGS END"), 20s).empty());

    const int port = free_port();
    // One counter numbers the requests of both tunnels, since they share this LPCP connection.
    int cseq = 1;
    ASSERT_TRUE(connection->send("TUNNEL TCP SETUP LPCP/1.1\r\nName: HTTPS\r\nPort: " + std::to_string(port) +
                                 "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n"));
    test_support::peer_program client;
    // The certificate is self-signed, so gnutls-cli needs --insecure, and the very weak profile
    // lets it take the 1024-bit key.
    ASSERT_TRUE(client.start({"gnutls-cli", "--port", std::to_string(port), "--insecure", "--priority",
                              "NONE:+VERS-TLS1.0:+ARCFOUR-128:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK",
                              "127.0.0.1"},
                             "GET /secure.htm HTTP/1.0\r\n\r\n", false));
    const auto accepted = connection->until(is_request("TUNNEL TCP ACCEPT"), 15s);
    ASSERT_FALSE(accepted.empty()) << "no accept for gnutls-cli\n" << client.output;
    // Blocks of the accepted connection carry the name given in the ACCEPT, so it is read from
    // there and not assumed to be the listener's HTTPS.
    const std::string name = accepted.back().header("Name");

    // The page is cut into blocks of at most 8000 bytes, as the web server
    // sends its replies.
    std::string page = "HTTP/1.0 200 OK\r\n\r\n";
    while (page.size() < 20000) page += "<p>line " + std::to_string(page.size()) + "</p>\n";
    page += "end of page\n";
    tls_connection server(0, &identity);
    std::string request;
    int blocks_in = 0;
    bool answered = false;
    const auto deadline = clock_type::now() + 20s;
    // Running out of time does not fail here; the expectations after the loop do that. The short
    // wait for a message keeps the client's output and the deadline checked even when lid is
    // silent.
    while (clock_type::now() < deadline && client.output.find("end of page") == std::string::npos) {
        client.collect();
        const auto message = connection->next(50ms);
        if (!message || !message->is_request("TUNNEL TCP PDU") || message->header("Name") != name) continue;
        blocks_in++;
        server.receive(str(message->body.data(), static_cast<int>(message->body.size())));
        request += text(server.take_received());
        // The request may come in pieces, so it is searched as a whole, and the flag keeps later
        // blocks from sending the page again.
        if (!answered && request.find("\r\n\r\n") != std::string::npos) {
            server.send(str(page.data(), static_cast<int>(page.size())));
            answered = true;
        }
        // Output is taken after every block, not just after the page, because the handshake
        // replies leave this way too. When there is none, the loop below sends nothing.
        const std::string out = text(server.take_output());
        for (size_t at = 0; at < out.size(); at += 8000)
            ASSERT_TRUE(connection->send(lpcp("TUNNEL TCP PDU", name, cseq++, out.substr(at, 8000))));
    }
    client.close_stdin();
    client.finish(3000);
    EXPECT_TRUE(server.established());
    ASSERT_NE(server.suite(), nullptr);
    // 0x0005 is TLS_RSA_WITH_RC4_128_SHA, the one suite the client's priority string allows.
    EXPECT_EQ(server.suite()->number, 0x0005);
    EXPECT_EQ(request, "GET /secure.htm HTTP/1.0\r\n\r\n");
    EXPECT_GE(blocks_in, 3);  // ClientHello, key exchange and Finished, request
    // The last 200 bytes hold the end line and about ten numbered lines before it.
    EXPECT_NE(client.output.find(page.substr(page.size() - 200)), std::string::npos) << client.output;

    // ---- our client through an outgoing tunnel to gnutls-serv, which echoes ----
    test_support::openssl_tool openssl;
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:1024 -nodes -keyout echo.key -out echo.pem -days 2 -subj /CN=echo"));
    const int echo_port = free_port();
    test_support::peer_program echo;
    ASSERT_TRUE(echo.start({"gnutls-serv", "--port", std::to_string(echo_port), "--echo", "-a", "--x509certfile",
                            openssl.path("echo.pem"), "--x509keyfile", openssl.path("echo.key"), "--priority",
                            "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
                           "", false));
    // gnutls-serv opens its port after a moment.
    int probe = -1;
    // Up to 100 tries with 50 ms between them give the server about five seconds.
    for (int i = 0; i < 100 && probe < 0; i++) {
        probe = test_support::connect_loopback(echo_port);
        if (probe < 0) usleep(50000);
    }
    ASSERT_GE(probe, 0) << echo.output;
    close(probe);
    // Here the test picks the tunnel's name. The blocks can follow without waiting for an answer,
    // as the connection keeps them behind this request.
    ASSERT_TRUE(connection->send("TUNNEL TCP RSETUP LPCP/1.1\r\nName: WC1\r\nRemote: 127.0.0.1:" +
                                 std::to_string(echo_port) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n"));
    tls_connection tls_client(1);
    // The text is handed over before the handshake has begun; the loop then carries whatever the
    // connection puts out until the echo is back.
    tls_client.send(str("ping through the daemon\n"));
    std::string echoed;
    const auto until = clock_type::now() + 15s;
    // 24 is the length of the ping line with its newline.
    while (clock_type::now() < until && echoed.size() < 24 && !tls_client.failed()) {
        // The client speaks first in TLS, so output goes out before waiting for a block, the
        // reverse of the server loop.
        const std::string out = text(tls_client.take_output());
        if (!out.empty()) { ASSERT_TRUE(connection->send(lpcp("TUNNEL TCP PDU", "WC1", cseq++, out))); }
        const auto message = connection->next(50ms);
        if (!message || !message->is_request("TUNNEL TCP PDU") || message->header("Name") != "WC1") continue;
        tls_client.receive(str(message->body.data(), static_cast<int>(message->body.size())));
        echoed += text(tls_client.take_received());
    }
    echo.collect();
    EXPECT_TRUE(tls_client.established()) << echo.output;
    ASSERT_NE(tls_client.suite(), nullptr);
    // 0x000A is TLS_RSA_WITH_3DES_EDE_CBC_SHA, so this half runs a block cipher where the first
    // ran a stream cipher.
    EXPECT_EQ(tls_client.suite()->number, 0x000A);
    EXPECT_EQ(echoed, "ping through the daemon\n");
    // Checked last so that it covers lid's work on both tunnels.
    EXPECT_EQ(lid.sanitizer_reports(), "");
}
