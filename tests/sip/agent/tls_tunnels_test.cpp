// SIP over TLS through the daemon's TCP tunnels: the phone's client-role
// engine against a server-role engine of ours playing the peer. Records cut
// anywhere between tunnel PDUs, the certificate check against the trusted
// list and the name it must carry, and the stream bounds on the decrypted
// side.
#include "foundation/utils.h"
#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"
#include "security/tls_connection.h"
#include "security/trusted_certificates.h"
#include "tunnel_fixture.h"

using namespace agent_test;

namespace {

class TlsTunnels : public tunnel_fixture {
protected:
    // A failed check here would skip every test of the suite: each test's
    // set-up checks the key instead.
    static void SetUpTestSuite() {
        key_made = rsa_generate_key(1024, server_identity().key) == 1;
        if (key_made)
            server_identity().certificate = self_signed_certificate(server_identity().key, str("192.0.2.20"), str("test"));
    }
    void SetUp() override {
        tunnel_fixture::SetUp();
        ASSERT_TRUE(key_made) << "no RSA key";
    }
    static inline bool key_made = false;
    static tls_identity& server_identity() {
        static tls_identity identity;
        return identity;
    }
    // The server's key with a certificate of its own made out for `name`.
    static tls_identity identity_for(const char* name) {
        return {self_signed_certificate(server_identity().key, str(name), str("test")), server_identity().key};
    }
    void TearDown() override {
        trusted_certificates.clear();
        tunnel_fixture::TearDown();
    }

    // Sends a request over TLS to 192.0.2.20:5061 and answers the tunnel's
    // set-up; returns the tunnel's name.
    std::string open_tunnel(const std::string& call_id) {
        send_tcp("OPTIONS", call_id, "tls 192.0.2.20 5061");
        const auto setups = written("TUNNEL TCP RSETUP");
        if (setups.empty()) return std::string();
        EXPECT_EQ(setups.back().header("Remote"), "192.0.2.20:5061");
        reply(std::stoi(setups.back().header("CSeq")), "200 Ok", "40130");
        return setups.back().header("Name");
    }

    // Sends a request over TLS routed by its URI (or, on line 0, by the
    // outbound proxy of identity 1), answering the address lookup of a name
    // with 192.0.2.20; returns the name of the tunnel it opened to `port`
    // (empty when it opened none).
    std::string open_routed(const std::string& uri, const std::string& call_id, int line = -1, int port = 5061) {
        std::string text = request("OPTIONS", uri);
        text.replace(text.find("Call-ID: call-1@10.0.0.2"), 24, "Call-ID: " + call_id);
        text.insert(text.find("Content-Length"), "Contact: <sip:alice@10.0.0.2:5060;transport=tls>\r\n");
        const size_t setups = written("TUNNEL TCP RSETUP").size();
        send(text, nullptr, line);
        if (!questions.empty()) answer({{1, dns_test::a_data(192, 0, 2, 20)}});
        const auto after = written("TUNNEL TCP RSETUP");
        if (after.size() == setups) return std::string();
        EXPECT_EQ(after.back().header("Remote"), "192.0.2.20:" + std::to_string(port));
        reply(std::stoi(after.back().header("CSeq")), "200 Ok", "40130");
        return after.back().header("Name");
    }

    // Moves records both ways until neither side has more: the phone's PDUs
    // to the server, the server's output back cut into pieces of `piece`
    // bytes. Returns the plaintext the server received.
    std::string exchange(tls_connection& server, const std::string& name, size_t piece) {
        std::string plaintext;
        for (int round = 0; round < 20; round++) {
            bool moved = false;
            const auto pdus = written("TUNNEL TCP PDU");
            for (; seen < pdus.size(); seen++) {
                if (pdus[seen].header("Name") != name) continue;
                server.receive(to_str(pdus[seen].body));
                moved = true;
            }
            plaintext += to_std(server.take_received());
            const std::string out = to_std(server.take_output());
            for (size_t at = 0; at < out.size(); at += piece) tcp("PDU", name, out.substr(at, piece));
            if (!moved && out.empty()) break;
        }
        return plaintext;
    }

    // Has the server send an INVITE over the tunnel `name` (with the extra
    // header lines), accepts the call and has it acknowledged; returns the
    // call's name, empty when the phone reported no call.
    std::string take_call(tls_connection& server, const std::string& name, const std::string& call_id,
                          const std::string& extra) {
        server.send(to_str("INVITE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.20:5061;branch=z9hG4bK-" +
                           call_id + "\r\n" + extra + "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\n"
                           "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
        exchange(server, name, 100000);
        std::string call;
        for (const event& e : events)
            if (e.word == "RING") call = e.subject;
        if (call.empty()) return call;
        agent().command(str("ACCEPT"), to_str(call), str(), str(), str(), str(), str());
        const std::string answered = exchange(server, name, 100000);
        EXPECT_NE(answered.find("SIP/2.0 200"), std::string::npos) << answered;
        if (answered.find("SIP/2.0 200") == std::string::npos) return call;
        server.send(to_str("ACK sip:alice@10.0.0.2:40130;transport=tls SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.20:5061;"
                           "branch=z9hG4bK-ack\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: " +
                           sip_header(answered.substr(answered.find("SIP/2.0 200")), "To") + "\r\nCall-ID: " +
                           call_id + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n"));
        exchange(server, name, 100000);
        return call;
    }

    size_t seen = 0;  // the phone's PDUs already given to the server
};

}  // namespace

TEST_F(TlsTunnels, RequestAndAnswerCrossTheTunnelEncryptedInAnyCut) {
    for (const size_t piece : {size_t(1), size_t(7), size_t(100000)}) {
        const std::string call_id = "tls-" + std::to_string(piece) + "@x";
        const std::string name = open_tunnel(call_id);
        ASSERT_FALSE(name.empty());
        const auto hello = written("TUNNEL TCP PDU");
        ASSERT_GT(hello.size(), seen);
        EXPECT_EQ(hello.back().body.find("OPTIONS"), std::string::npos) << "nothing in the clear";
        EXPECT_EQ(hello.back().body[0], '\x16') << "a handshake record first";

        const int unchecked = test_support::log_lines_with("the server certificate was not verified");
        tls_connection server(0, &server_identity());
        const std::string request = exchange(server, name, piece);
        EXPECT_TRUE(server.established()) << piece;
        EXPECT_EQ(test_support::log_lines_with("the server certificate was not verified"), unchecked + 1);
        ASSERT_EQ(request.rfind("OPTIONS sip:bob@192.0.2.20", 0), 0u) << request;
        // The queued request is traced as sent over the stream, "tcp:".
        bool traced = false;
        for (int i = 0; !agent().trace_html(i).is_empty(); i++) {
            const std::string entry = to_std(agent().trace_html(i));
            if (entry.find(call_id) != std::string::npos) traced = entry.find("tcp:192.0.2.20:5061") != std::string::npos;
        }
        EXPECT_TRUE(traced) << piece;
        EXPECT_NE(sip_header(request, "Via").find("SIP/2.0/TLS 10.0.0.2:40130;"), std::string::npos) << request;
        EXPECT_EQ(sip_header(request, "Contact"), "<sip:10.0.0.2:40130;transport=tcp>");

        // The answer comes back through the engine, cut as the daemon may.
        const int before = received().size();
        server.send(to_str(answer_to(request, 200, "s1")));
        exchange(server, name, piece);
        ASSERT_EQ(received().size(), before + 1) << piece;
        EXPECT_EQ(received().last()->message.status, 200);
        EXPECT_EQ(received().last()->transport, "tls");

        // A later request to the same peer takes the open tunnel.
        const size_t setups = written("TUNNEL TCP RSETUP").size();
        send_tcp("INFO", call_id + "-2", "tls 192.0.2.20 5061");
        EXPECT_EQ(written("TUNNEL TCP RSETUP").size(), setups);
        EXPECT_EQ(exchange(server, name, piece).rfind("INFO sip:", 0), 0u);
        tcp("CLOSE", name);
    }
}

TEST_F(TlsTunnels, AServerOutsideTheTrustedListEndsTheTunnelAndFailsThePacket) {
    rsa_key other;
    ASSERT_EQ(rsa_generate_key(1024, other), 1);
    trusted_certificates.push_front(certificate(self_signed_certificate(other, str("other"), str("test"))));
    const std::string name = open_tunnel("refused@x");
    ASSERT_FALSE(name.empty());
    tls_connection server(0, &server_identity());
    exchange(server, name, 100000);
    EXPECT_FALSE(server.established());
    EXPECT_EQ(server.alert_received(), tls_alert::unknown_ca);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), name);
    EXPECT_TRUE(agent().tcp_connections.empty());
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(received().last()->message.status, 597) << "the local failure answer over TLS";
}

TEST_F(TlsTunnels, ATrustedCertificateMustNameTheDestination) {
    // Trusted, and for the destination's address: the handshake completes.
    trusted_certificates.push_front(certificate(server_identity().certificate));
    const std::string name = open_tunnel("named@x");
    ASSERT_FALSE(name.empty());
    tls_connection server(0, &server_identity());
    EXPECT_EQ(exchange(server, name, 100000).rfind("OPTIONS sip:", 0), 0u);
    EXPECT_TRUE(server.established());
    tcp("CLOSE", name);

    // Trusted, but made out for another host: refused before a byte of SIP.
    rsa_key other;
    ASSERT_EQ(rsa_generate_key(1024, other), 1);
    const tls_identity elsewhere{self_signed_certificate(other, str("sip.example.org"), str("test")), other};
    trusted_certificates.push_front(certificate(elsewhere.certificate));
    const std::string second = open_tunnel("elsewhere@x");
    ASSERT_FALSE(second.empty());
    tls_connection impostor(0, &elsewhere);
    EXPECT_EQ(exchange(impostor, second, 100000), "");
    EXPECT_FALSE(impostor.established());
    EXPECT_EQ(impostor.alert_received(), tls_alert::bad_certificate);
    EXPECT_EQ(test_support::log_lines_with("is not a certificate for 192.0.2.20"), 1);
}

TEST_F(TlsTunnels, TheStreamBoundsHoldOnBothSidesOfTheEngine) {
    const std::string name = open_tunnel("bound@x");
    // During the handshake further messages wait in the bounded queue and
    // leave once it is done.
    send_tcp("INFO", "queued@x", "tls 192.0.2.20 5061");
    std::string big = request("INFO", "sip:bob@192.0.2.20");
    big.insert(big.find("Content-Length"), "X-Long: " + std::string(70000, 'a') + "\r\n");
    send(big, "tls 192.0.2.20 5061");
    EXPECT_EQ(test_support::log_lines_with("send queue full, message dropped"), 1);
    tls_connection server(0, &server_identity());
    const std::string plaintext = exchange(server, name, 100000);
    EXPECT_EQ(plaintext.rfind("OPTIONS sip:", 0), 0u);
    EXPECT_NE(plaintext.find("Call-ID: queued@x"), std::string::npos) << plaintext;
    EXPECT_EQ(plaintext.find("X-Long"), std::string::npos);
    ASSERT_TRUE(server.established());
    server.send(to_str("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nX-Long: " + std::string(70000, 'a')));
    exchange(server, name, 100000);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), name);
    EXPECT_TRUE(agent().tcp_connections.empty());
}

TEST_F(TlsTunnels, APeerThatOpensTheHandshakeItselfIsServedWithThePhonesCertificate) {
    const std::string name = open_tunnel("turned@x");
    ASSERT_FALSE(name.empty());
    // The peer passes over the phone's ClientHello and sends its own.
    seen = written("TUNNEL TCP PDU").size();
    tls_connection peer(1);
    peer.start();
    const std::string request = exchange(peer, name, 100000);
    EXPECT_TRUE(peer.established());
    ASSERT_EQ(request.rfind("OPTIONS sip:bob@192.0.2.20", 0), 0u) << request;
    EXPECT_TRUE(peer.peer_certificate().compare_sensitiv(the_phone->web.https_identity().certificate));

    // The answer comes back over the same connection.
    const int before = received().size();
    peer.send(to_str(answer_to(request, 200, "s1")));
    exchange(peer, name, 100000);
    ASSERT_EQ(received().size(), before + 1);
    EXPECT_EQ(received().last()->message.status, 200);
}

// The server's certificate must name the host of the URI the request was
// routed by, before its name was looked up: a name for a name, the address
// for an address.
TEST_F(TlsTunnels, TheNameCheckedIsTheHostTheRequestWasRoutedBy) {
    // Each row on a port of its own ("PORT" in the URI), as a refused
    // destination is not tried again for a while.
    const struct {
        const char* uri;
        int line;  // 0: identity 1, whose outbound proxy proxy.example.test routes it
        const char* certified;
        const char* refusal;  // empty when the handshake completes
    } rows[] = {
        {"sip:bob@registrar.example.test:PORT", -1, "registrar.example.test", ""},
        {"sip:bob@REGISTRAR.example.test:PORT", -1, "registrar.example.test", ""},
        {"sip:bob@registrar.example.test:PORT", -1, "192.0.2.20",
         "192.0.2.20 is not a certificate for registrar.example.test"},
        {"sip:bob@192.0.2.20:PORT", -1, "192.0.2.20", ""},
        {"sip:bob@192.0.2.20:PORT", -1, "registrar.example.test",
         "registrar.example.test is not a certificate for 192.0.2.20"},
        {"sip:bob@example.test", 0, "proxy.example.test", ""},
        {"sip:bob@registrar.example.test:PORT", 0, "registrar.example.test",
         "registrar.example.test is not a certificate for proxy.example.test"},
    };
    int port = 5100;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.uri) + " with a certificate for " + r.certified);
        port++;
        std::string uri = r.uri;
        if (uri.find("PORT") != std::string::npos) uri.replace(uri.find("PORT"), 4, std::to_string(port));
        set_indexed(setting_id::user_outbound, 1, ("sip:proxy.example.test:" + std::to_string(port)).c_str());
        trusted_certificates.clear();
        const tls_identity identity = identity_for(r.certified);
        trusted_certificates.push_front(certificate(identity.certificate));
        const std::string name = open_routed(uri, "named-" + std::to_string(port) + "@x", r.line, port);
        ASSERT_FALSE(name.empty());
        tls_connection server(0, &identity);
        const std::string request = exchange(server, name, 100000);
        if (*r.refusal) {
            EXPECT_EQ(request, "");
            EXPECT_EQ(server.alert_received(), tls_alert::bad_certificate);
            EXPECT_EQ(test_support::log_lines_with(r.refusal), 1) << test_support::log_text();
        } else {
            EXPECT_TRUE(server.established());
            EXPECT_EQ(request.rfind("OPTIONS " + uri + " SIP/2.0", 0), 0u) << request;
            tcp("CLOSE", name);
        }
        EXPECT_TRUE(agent().tcp_connections.empty());
    }
}

// The record keeps the name beside the address: a request routed by that
// name or sent on a plan of the address (a challenge's answer, a CANCEL)
// takes the open tunnel; a request routed by another name of the same
// address, or by the address itself outside a dialog set up over the
// tunnel, opens one of its own, whose server must prove that name or the
// address.
TEST_F(TlsTunnels, AnOpenTunnelCarriesOnlyItsOwnNameOnward) {
    trusted_certificates.push_front(certificate(server_identity().certificate));
    const std::string name = open_routed("sip:bob@registrar.example.test:5061", "first@x");
    ASSERT_FALSE(name.empty());
    const tls_identity identity = identity_for("registrar.example.test");
    trusted_certificates.push_front(certificate(identity.certificate));
    tls_connection server(0, &identity);
    exchange(server, name, 100000);
    ASSERT_TRUE(server.established());
    ASSERT_EQ(agent().tcp_connections.size(), 1u);
    EXPECT_EQ(to_std(agent().tcp_connections.begin()->server_name), "registrar.example.test");

    EXPECT_EQ(open_routed("sip:bob@registrar.example.test:5061", "again@x"), "");
    EXPECT_EQ(exchange(server, name, 100000).rfind("OPTIONS sip:bob@registrar.example.test:5061", 0), 0u);
    send_tcp("INFO", "planned@x", "tls 192.0.2.20 5061");
    EXPECT_EQ(exchange(server, name, 100000).rfind("INFO sip:", 0), 0u);

    // Another name of the address, and the address itself: the server proved
    // neither, and a new connection asks it to.
    const struct {
        const char* uri;
        const char* refusal;
    } others[] = {
        {"sip:bob@other.example.test:5061", "registrar.example.test is not a certificate for other.example.test"},
        {"sip:bob@192.0.2.20:5061", "registrar.example.test is not a certificate for 192.0.2.20"},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.uri);
        agent().dirty_hosts.clear();  // the refusal before marked the address
        const std::string other = open_routed(o.uri, std::string("other-") + o.uri + "@x");
        ASSERT_FALSE(other.empty());
        EXPECT_NE(other, name);
        tls_connection impostor(0, &identity);
        EXPECT_EQ(exchange(impostor, other, 100000), "");
        EXPECT_EQ(test_support::log_lines_with(o.refusal), 1);
    }
}

// A proxy that records its address (Record-Route <sip:192.0.2.20:5061;
// transport=tls;lr>) has the dialog's later requests routed by that address.
// They go back over the connection the dialog was set up over, whichever way
// its INVITE crossed it, although its server proved a name there. A request
// outside the dialog routed by the same address does not take it.
TEST_F(TlsTunnels, RequestsOfADialogRoutedByTheProxysAddressTakeTheConnectionItWasSetUpOver) {
    const tls_identity identity = identity_for("proxy.example.test");
    trusted_certificates.push_front(certificate(identity.certificate));
    set_indexed(setting_id::user_transport, 1, "tls");
    const std::string record_route = "Record-Route: <sip:192.0.2.20:5061;transport=tls;lr>\r\n";
    const std::string contact = "Contact: <sip:bob@192.0.2.30:5060;transport=tls>\r\n";
    // The connections the phone opens to peers (not its own listener).
    const auto to_peers = [this] {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : written("TUNNEL TCP RSETUP"))
            if (!m.header("Remote").empty()) out.push_back(m);
        return out;
    };
    const auto setups = [&] { return to_peers().size(); };

    // The phone's call: its INVITE routed by the proxy's name opens the
    // connection.
    const size_t before = setups();
    agent().sip::command(str("DIAL"), str("c1"), str("sip:bob@proxy.example.test:5061"), str("10002:10002"), str(),
                         str(), str());
    answer({{1, dns_test::a_data(192, 0, 2, 20)}});
    const auto opened = to_peers();
    ASSERT_EQ(opened.size(), before + 1);
    reply(std::stoi(opened.back().header("CSeq")), "200 Ok", "40130");
    const std::string name = opened.back().header("Name");
    tls_connection server(0, &identity);
    const std::string invite = exchange(server, name, 100000);
    ASSERT_EQ(invite.rfind("INVITE sip:bob@proxy.example.test:5061 SIP/2.0", 0), 0u) << invite;
    server.send(to_str(answer_to(invite, 200, "s1", record_route + contact)));
    std::string acked = exchange(server, name, 100000);
    EXPECT_EQ(acked.rfind("ACK sip:bob@192.0.2.30:5060;transport=tls SIP/2.0", 0), 0u) << acked;
    EXPECT_NE(acked.find("Route: <sip:192.0.2.20:5061;transport=tls;lr>"), std::string::npos) << acked;

    const size_t before_bye = setups();
    agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
    EXPECT_EQ(setups(), before_bye);
    EXPECT_EQ(exchange(server, name, 100000).rfind("BYE sip:bob@192.0.2.30:5060;transport=tls SIP/2.0", 0), 0u);

    // The peer's call: its INVITE comes over the connection the phone opened
    // by the proxy's name, and the phone's BYE goes back that way.
    const std::string call = take_call(server, name, "in@x", record_route + contact);
    ASSERT_FALSE(call.empty()) << "the call was not reported";
    const size_t before_hangup = setups();
    agent().command(str("CLOSE"), to_str(call), str(), str(), str(), str(), str());
    EXPECT_EQ(setups(), before_hangup);
    EXPECT_EQ(exchange(server, name, 100000).rfind("BYE sip:bob@192.0.2.30:5060;transport=tls SIP/2.0", 0), 0u);

    // A request of no dialog routed by the same address opens its own
    // connection, whose server must prove the address.
    const std::string own = open_routed("sip:bob@192.0.2.20:5061", "outside@x");
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own, name);
    tls_connection impostor(0, &identity);
    EXPECT_EQ(exchange(impostor, own, 100000), "");
    EXPECT_EQ(test_support::log_lines_with("proxy.example.test is not a certificate for 192.0.2.20"), 1);
}

// A dialog belongs to the connection its INVITE crossed first, and only
// INVITEs that made a call set one up. Another connection to the address
// (whose server proved another name) that sends an INVITE of the call's
// Call-ID, which its caller chose and anyone may have learnt, does not draw
// the call's requests. A live call keeps its connection whatever comes
// after it: INVITEs the proxy brings that make no call, any number of calls
// left ringing through the proxy (which the cap per source does not hold),
// or the phone's own records of more destinations than they are bounded to.
TEST_F(TlsTunnels, OnlyTheConnectionADialogWasSetUpOverCarriesItsRequestsRoutedByTheAddress) {
    const tls_identity proxy = identity_for("proxy.example.test");
    const tls_identity evil = identity_for("evil.example.test");
    trusted_certificates.push_front(certificate(proxy.certificate));
    trusted_certificates.push_front(certificate(evil.certificate));
    set_indexed(setting_id::user_transport, 1, "tls");
    // The proxy's address is configured (as another line's outbound proxy),
    // so all its callers may ring at once.
    set_indexed(setting_id::user_outbound, 3, "sip:192.0.2.20:5061;transport=tls");
    const std::string record_route = "Record-Route: <sip:192.0.2.20:5061;transport=tls;lr>\r\n";
    const std::string contact = "Contact: <sip:bob@192.0.2.30:5060;transport=tls>\r\n";
    const auto invite = [](const std::string& uri, const std::string& call_id, const std::string& tag) {
        return to_str("INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.20:5061;branch=z9hG4bK-" + call_id +
                      "\r\nFrom: <sip:bob@example.test>;tag=" + tag + "\r\nTo: <" + uri + ">\r\nCall-ID: " + call_id +
                      "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    };
    enum disturbance { other_connection, invites_of_no_call, ringing_calls, own_records };
    const struct {
        const char* name;
        disturbance kind;
    } rows[] = {
        {"another connection to the address sends an INVITE of the call's Call-ID", other_connection},
        {"the proxy brings 17 INVITEs that make no call", invites_of_no_call},
        {"17 calls through the proxy are left ringing", ringing_calls},
        {"the phone sends to more destinations than its records are bounded to", own_records},
    };
    int k = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string tag = std::to_string(k++);
        const std::string name = open_routed("sip:bob@proxy.example.test:5061", "p" + tag + "@x");
        ASSERT_FALSE(name.empty());
        tls_connection server(0, &proxy);
        seen = written("TUNNEL TCP PDU").size() - 1;
        ASSERT_EQ(exchange(server, name, 100000).rfind("OPTIONS", 0), 0u);
        const std::string call_id = "in" + tag + "@x";
        const std::string call = take_call(server, name, call_id, record_route + contact);
        ASSERT_FALSE(call.empty()) << "the call was not reported";

        const int refused = test_support::log_lines_with("not taken as one of its dialogs");
        if (r.kind == other_connection) {
            const std::string other = open_routed("sip:bob@evil.example.test:5061", "e" + tag + "@x");
            ASSERT_FALSE(other.empty());
            ASSERT_NE(other, name);
            tls_connection impostor(0, &evil);
            ASSERT_EQ(exchange(impostor, other, 100000).rfind("OPTIONS", 0), 0u);
            impostor.send(invite("sip:alice@10.0.0.2", call_id, "e1"));
            exchange(impostor, other, 100000);
            EXPECT_EQ(test_support::log_lines_with("not taken as one of its dialogs"), refused + 1);
        } else if (r.kind == own_records) {
            for (int n = 0; n < sip_agent::max_tcp_records; n++)
                send_tcp("OPTIONS", "far-" + std::to_string(n) + "@x",
                         ("udp 198.51.100.7 " + std::to_string(20000 + n)).c_str());
        } else {
            const bool ringing = r.kind == ringing_calls;
            int rings = 0;
            for (int n = 0; n < 17; n++) {
                events.clear();
                server.send(invite(ringing ? "sip:alice@10.0.0.2" : "sip:nobody@10.0.0.2",
                                   "more-" + tag + "-" + std::to_string(n) + "@x", "m" + std::to_string(n)));
                exchange(server, name, 100000);
                for (const event& e : events) rings += e.word == "RING";
            }
            EXPECT_EQ(rings, ringing ? 17 : 0);
        }

        const size_t setups = written("TUNNEL TCP RSETUP").size();
        const size_t pdus = written("TUNNEL TCP PDU").size();
        agent().command(str("CLOSE"), to_str(call), str(), str(), str(), str(), str());
        EXPECT_EQ(written("TUNNEL TCP RSETUP").size(), setups) << "no connection opened for the BYE";
        const auto after = written("TUNNEL TCP PDU");
        ASSERT_GT(after.size(), pdus);
        for (size_t n = pdus; n < after.size(); n++) EXPECT_EQ(after[n].header("Name"), name);
        EXPECT_EQ(exchange(server, name, 100000).rfind("BYE sip:bob@192.0.2.30:5060;transport=tls SIP/2.0", 0), 0u);
        agent().tcp_connections.clear();
    }
}

// Each connection keeps the count of the trusted list its server was checked
// under. While the list stays as it was the connection is used; once a
// certificate is added or removed, the next request closes it and opens one
// that is checked against the list as it is, and bytes that still come on it
// close it.
TEST_F(TlsTunnels, AChangeOfTheTrustedListRetiresTheConnectionsCheckedBeforeIt) {
    rsa_key other;
    ASSERT_EQ(rsa_generate_key(1024, other), 1);
    // A certificate as the web page's upload hands it to the loader.
    const auto as_pem = [](const str& der) {
        return str("-----BEGIN CERTIFICATE-----\n") + utils::base64_encode(der) + "\n-----END CERTIFICATE-----\n";
    };
    const str pem = as_pem(self_signed_certificate(other, str("ca.example.test"), str("test")));
    const struct {
        const char* change;
        bool by_request;  // the next request finds it, else bytes of the peer do
    } rows[] = {
        {"removed", true},
        {"added", true},
        {"removed", false},
        {"added", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("a certificate ") + r.change + (r.by_request ? ", then a request" : ", then bytes"));
        trusted_certificates.clear();
        ASSERT_EQ(load_certificates_pem(pem), 1);
        trusted_certificates.push_front(certificate(server_identity().certificate));
        const std::string name = open_tunnel(std::string("kept-") + r.change + "@x");
        ASSERT_FALSE(name.empty());
        seen = written("TUNNEL TCP PDU").size() - 1;
        tls_connection server(0, &server_identity());
        ASSERT_EQ(exchange(server, name, 100000).rfind("OPTIONS", 0), 0u);
        ASSERT_TRUE(server.established());
        // Checked under the list as it is: the connection carries on.
        const size_t setups = written("TUNNEL TCP RSETUP").size();
        send_tcp("INFO", "still@x", "tls 192.0.2.20 5061");
        EXPECT_EQ(written("TUNNEL TCP RSETUP").size(), setups);
        EXPECT_EQ(exchange(server, name, 100000).rfind("INFO", 0), 0u);

        if (std::string(r.change) == "removed") {
            ASSERT_TRUE(remove_certificate(trusted_certificates.last()->id));
        } else {
            rsa_key more;
            ASSERT_EQ(rsa_generate_key(512, more), 1);
            const str added = self_signed_certificate(more, str("more.example.test"), str("test"));
            ASSERT_EQ(load_certificates_pem(as_pem(added)), 1);
        }
        const size_t closes = written("TUNNEL TCP CLOSE").size();
        const int logged = test_support::log_lines_with("was not checked against the trusted certificates as they are now");
        if (r.by_request) {
            send_tcp("INFO", std::string("after-") + r.change + "@x", "tls 192.0.2.20 5061");
            ASSERT_EQ(written("TUNNEL TCP RSETUP").size(), setups + 1) << "a new connection for the request";
            EXPECT_NE(written("TUNNEL TCP RSETUP").back().header("Name"), name);
        } else {
            const int received_before = received().size();
            server.send(to_str(answer_to(request("INFO", "sip:bob@192.0.2.20"), 200)));
            exchange(server, name, 100000);
            EXPECT_EQ(received().size(), received_before) << "nothing taken from it";
        }
        ASSERT_EQ(written("TUNNEL TCP CLOSE").size(), closes + 1);
        EXPECT_EQ(written("TUNNEL TCP CLOSE").back().header("Name"), name);
        EXPECT_EQ(test_support::log_lines_with("was not checked against the trusted certificates as they are now"),
                  logged + 1);
        EXPECT_EQ(exchange(server, name, 100000), "") << "nothing more on the old connection";
        agent().tcp_connections.clear();
    }
}

// While certificates are trusted, a peer that answers the phone's hello
// with its own is refused: an alert, the tunnel closed, and every request
// that waited for the handshake fails as with a refused connection.
TEST_F(TlsTunnels, WhileCertificatesAreTrustedAPeerThatOpensTheHandshakeIsRefused) {
    trusted_certificates.push_front(certificate(server_identity().certificate));
    const std::string name = open_tunnel("turned@x");
    ASSERT_FALSE(name.empty());
    send_tcp("INFO", "queued@x", "tls 192.0.2.20 5061");
    seen = written("TUNNEL TCP PDU").size();
    tls_connection peer(1);
    peer.start();
    EXPECT_EQ(exchange(peer, name, 100000), "");
    EXPECT_FALSE(peer.established());
    EXPECT_EQ(peer.alert_received(), tls_alert::unexpected_message);
    EXPECT_EQ(test_support::log_lines_with("ClientHello of its own"), 1);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), name);
    EXPECT_TRUE(agent().tcp_connections.empty());
    int failed = 0;
    for (const received_message& m : received())
        failed += m.message.status == 597 && m.host.empty() &&
                  (to_std(m.message.call_id) == "turned@x" || to_std(m.message.call_id) == "queued@x");
    EXPECT_EQ(failed, 2);
}

// A connection made while nothing was trusted proved nothing about its
// peer: once a certificate is trusted, it carries no more messages either
// way. The next request closes it and opens one whose server must prove
// itself; bytes that still come on it close it.
TEST_F(TlsTunnels, ConnectionsMadeBeforeACertificateWasTrustedAreNotUsedOnceOneIs) {
    for (const bool turned : {false, true}) {
        SCOPED_TRACE(turned ? "the peer answered as the server" : "the server was not checked");
        trusted_certificates.clear();
        const std::string call_id = std::string(turned ? "turned" : "unchecked") + "@x";
        const std::string name = open_tunnel(call_id);
        ASSERT_FALSE(name.empty());
        seen = written("TUNNEL TCP PDU").size() - (turned ? 0 : 1);
        tls_connection server(0, &server_identity());
        tls_connection peer(1);
        if (turned) peer.start();
        tls_connection& other_end = turned ? peer : server;
        ASSERT_EQ(exchange(other_end, name, 100000).rfind("OPTIONS", 0), 0u);
        ASSERT_TRUE(other_end.established());

        trusted_certificates.push_front(certificate(server_identity().certificate));
        const size_t setups = written("TUNNEL TCP RSETUP").size();
        const size_t closes = written("TUNNEL TCP CLOSE").size();
        send_tcp("INFO", call_id + "-2", "tls 192.0.2.20 5061");
        ASSERT_EQ(written("TUNNEL TCP CLOSE").size(), closes + 1);
        EXPECT_EQ(written("TUNNEL TCP CLOSE").back().header("Name"), name);
        ASSERT_EQ(written("TUNNEL TCP RSETUP").size(), setups + 1) << "a new connection for the request";
        EXPECT_NE(written("TUNNEL TCP RSETUP").back().header("Name"), name);
        EXPECT_EQ(exchange(other_end, name, 100000), "") << "nothing more on the old connection";
        EXPECT_GE(test_support::log_lines_with("was not checked against the trusted certificates"), 1);
        agent().tcp_connections.clear();
    }

    // A request that comes on such a connection is not taken.
    trusted_certificates.clear();
    const std::string name = open_tunnel("incoming@x");
    ASSERT_FALSE(name.empty());
    tls_connection server(0, &server_identity());
    exchange(server, name, 100000);
    ASSERT_TRUE(server.established());
    trusted_certificates.push_front(certificate(server_identity().certificate));
    const int before = received().size();
    server.send(to_str("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.20:5061;branch=z9hG4bK-in\r\n"
                       "From: <sip:bob@192.0.2.20>;tag=f\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: in@x\r\n"
                       "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    const size_t closes = written("TUNNEL TCP CLOSE").size();
    exchange(server, name, 100000);
    EXPECT_EQ(received().size(), before);
    ASSERT_EQ(written("TUNNEL TCP CLOSE").size(), closes + 1);
    EXPECT_EQ(written("TUNNEL TCP CLOSE").back().header("Name"), name);
    EXPECT_TRUE(agent().tcp_connections.empty());
}

// A CANCEL goes where its INVITE went, on a plan of that address. When the
// INVITE's connection is gone by then, the CANCEL opens one of its own, whose
// server must prove the name the INVITE was routed by, as the first one did.
TEST_F(TlsTunnels, ACancelOnANewConnectionAsksForTheNameItsInviteWasRoutedBy) {
    const tls_identity identity = identity_for("registrar.example.test");
    trusted_certificates.push_front(certificate(identity.certificate));
    set_indexed(setting_id::user_transport, 1, "tls");
    // The connections the phone opens to peers (not its own listener).
    const auto to_peers = [this] {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : written("TUNNEL TCP RSETUP"))
            if (!m.header("Remote").empty()) out.push_back(m);
        return out;
    };
    const size_t setups = to_peers().size();
    agent().sip::command(str("DIAL"), str("c1"), str("sip:bob@registrar.example.test:5061"), str("10002:10002"),
                         str(), str(), str());
    answer({{1, dns_test::a_data(192, 0, 2, 20)}});
    auto opened = to_peers();
    ASSERT_EQ(opened.size(), setups + 1);
    EXPECT_EQ(opened.back().header("Remote"), "192.0.2.20:5061");
    reply(std::stoi(opened.back().header("CSeq")), "200 Ok", "40130");
    const std::string name = opened.back().header("Name");
    tls_connection server(0, &identity);
    const std::string invite = exchange(server, name, 100000);
    ASSERT_EQ(invite.rfind("INVITE sip:bob@registrar.example.test:5061 SIP/2.0", 0), 0u) << invite;
    server.send(to_str(answer_to(invite, 180, "s1")));
    exchange(server, name, 100000);
    tcp("CLOSE", name);
    ASSERT_TRUE(agent().tcp_connections.empty());

    agent().command(str("cancel"), str("c1"), str(), str(), str(), str(), str());
    opened = to_peers();
    ASSERT_EQ(opened.size(), setups + 2);
    EXPECT_EQ(opened.back().header("Remote"), "192.0.2.20:5061");
    reply(std::stoi(opened.back().header("CSeq")), "200 Ok", "40131");
    tls_connection second(0, &identity);
    const std::string cancel = exchange(second, opened.back().header("Name"), 100000);
    EXPECT_EQ(cancel.rfind("CANCEL sip:bob@registrar.example.test:5061 SIP/2.0", 0), 0u) << cancel;
    EXPECT_TRUE(second.established());
    EXPECT_EQ(test_support::log_lines_with("is not a certificate for"), 0);
}

// A stranger that draws the phone's answers to as many of its ports as the
// records are bounded to fills only the UDP destinations: the connection to
// the proxy, with no call on it, stays open, and the destinations stay
// within their bound.
TEST_F(TlsTunnels, AnswersToAStrangersManyPortsNeverPushOutAConnection) {
    const std::string name = open_tunnel("keep@x");
    ASSERT_FALSE(name.empty());
    for (int n = 0; n < sip_agent::max_tcp_records + 8; n++) {
        const int port = 20000 + n;
        deliver("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.71:" + std::to_string(port) +
                    ";branch=z9hG4bK-s" + std::to_string(n) + ";rport\r\nFrom: <sip:x@198.51.100.71>;tag=s1\r\n"
                    "To: <sip:alice@10.0.0.2>\r\nCall-ID: s" + std::to_string(n) + "@x\r\nCSeq: 1 OPTIONS\r\n"
                    "Content-Length: 0\r\n\r\n",
                "198.51.100.71", port);
    }
    for (const lpcp_message& m : written("TUNNEL TCP CLOSE")) EXPECT_NE(m.header("Name"), name);
    bool present = false;
    int destinations = 0;
    for (const sip_tcp_connection& c : agent().tcp_connections) {
        present = present || to_std(c.name) == name;
        destinations += c.is_tcp ? 0 : 1;
    }
    EXPECT_TRUE(present) << "the proxy connection's record is gone";
    EXPECT_EQ(destinations, sip_agent::max_tcp_records);
}
