// Registration of the phone's seven identities at a real registrar: the real
// device daemon and phone application register at kamailio, which asks for
// digest credentials; the test reads kamailio's location table. The clock of
// the phone is moved with its test entry to see the refresh. Skipped when
// kamailio is missing.
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "gtest/gtest.h"
#include "support/loopback.h"
#include "support/peer_program.h"
#include "support/openssl_tool.h"
#include "system/call_peers.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/dnsmasq_peer.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/sipp_peer.h"
#include "system/test_requests.h"
#include "system/tls_relay.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class RegistrationSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        registrar_port = free_port();
        sip_port = free_sip_port();
        ASSERT_GT(registrar_port, 0);
        ASSERT_GT(sip_port, 0);
        const std::string directory = lid.board();
        ASSERT_FALSE(directory.empty());
        // 208 shares 206's password: renaming identity 6 is one change.
        std::map<std::string, std::string> users = {{"208", "pw206"}};
        std::vector<std::string> settings = {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                             "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
                                             "log_level:RW:5"};
        for (int n = 1; n <= 7; n++) {
            const std::string user = "20" + std::to_string(n);
            users[user] = "pw" + user;
            settings.push_back("user_name" + std::to_string(n) + ":RW:" + user);
            settings.push_back("user_host" + std::to_string(n) + ":RW:" + registrar_address + ":" + std::to_string(registrar_port));
            settings.push_back("user_pass" + std::to_string(n) + ":RW:pw" + user);
        }
        // Identity 5 registers over TCP.
        settings.push_back("user_transport5:RW:tcp");
        settings.insert(settings.end(), extra_settings.begin(), extra_settings.end());
        ASSERT_TRUE(registrar.start(directory, registrar_address, registrar_port, users)) << registrar.log();
        if (tls_line != 0) {
            // That identity registers over TLS, through the relay in front
            // of the registrar's TCP listener.
            if (!tls_relay::available) GTEST_SKIP() << "GnuTLS's development files are not installed (libgnutls28-dev)";
            int relay_port = 0;
            tls.opens_handshake = tls_relay_opens_handshake;
            ASSERT_TRUE(tls.start(relay_address, relay_port, registrar_address, registrar_port, directory));
            const std::string n = std::to_string(tls_line);
            settings.push_back("user_host" + n + ":RW:" + relay_address + ":" + std::to_string(relay_port));
            settings.push_back("user_transport" + n + ":RW:tls");
        }
        // The web pages, for the trusted list's.
        ASSERT_EQ(start_with_relay(lid, relay, settings, " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"),
                  "");
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    // The users kamailio's location table holds (AoR user parts), with the
    // Contact lines of the table.
    std::vector<std::string> registered_users() {
        std::vector<std::string> out;
        const std::string dump = registrar.bindings();
        static const std::regex aor(R"(AoR: (\d+))");
        for (std::sregex_iterator i(dump.begin(), dump.end(), aor), end; i != end; ++i) out.push_back((*i)[1]);
        std::sort(out.begin(), out.end());
        return out;
    }
    bool wait_for_users(const std::vector<std::string>& wanted, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (registered_users() != wanted) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // The REGISTER requests the phone wrote to its SIP tunnels.
    std::vector<std::string> registers(const std::string& part = "") {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (((m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") || m.is_request("TUNNEL TCP PDU")) &&
                m.body.compare(0, 9, "REGISTER ") == 0 && m.body.find(part) != std::string::npos)
                out.push_back(m.body);
        return out;
    }
    // The keep-alives (four zero bytes) the phone sent to the registrar.
    int keep_alives() {
        int n = 0;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" && m.body == std::string(4, '\0')) {
                EXPECT_EQ(m.header("Remote"), registrar_address + ":" + std::to_string(registrar_port));
                n++;
            }
        return n;
    }
    void send_lpcp(const std::string& text) { relay->send_to_application(text); }
    void skip_clock(int ms) {
        send_lpcp("TEST CLOCK LPCP/1.1\r\nSkip: " + std::to_string(ms) + "\r\nCSeq: " + std::to_string(cseq++) +
                  "\r\n\r\n");
    }
    void store(const std::string& name, const std::string& value) {
        send_lpcp("SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nPermission: RW\r\nContent-Length: " +
                  std::to_string(value.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + value);
    }
    // Puts the certificates of a PEM file on the phone's trusted list
    // through its web page.
    void trust(const std::string& pem) {
        web_port = free_port();
        store("http_port", std::to_string(web_port));
        ASSERT_TRUE(test_support::await_loopback_listener(web_port));
        const curl_reply uploaded = upload_trusted_certificate(web_port, pem);
        ASSERT_EQ(uploaded.exit_status, 0) << uploaded.output;
    }
    // Starts a second relay in front of the registrar, with its files in a
    // folder of its own; its port, 0 when it did not start.
    int start_second_relay(tls_relay& second) {
        const std::string folder = lid.board() + "/second_relay";
        int port = 0;
        if (mkdir(folder.c_str(), 0700) != 0 ||
            !second.start(relay_address, port, registrar_address, registrar_port, folder))
            return 0;
        return port;
    }
    std::string second_relay_certificate() { return lid.board() + "/second_relay/relay_cert.pem"; }
    // The phone's log lines (its syslog datagrams).
    std::string phone_log() { return phone_log_text(*relay); }
    std::string diagnostics() {
        return phone_log() + "--- bindings:\n" + registrar.bindings() + "\n--- kamailio:\n" + registrar.log() + "--- tunnels:\n" + tunnel_traffic(*relay) +
               "--- stderr:\n" + lid.read("stderr") + "--- connections: " + std::to_string(relay->connections()) +
               "\n" + lid.sanitizer_reports();
    }

    lid_process lid;
    kamailio_registrar registrar;
    std::vector<std::string> extra_settings;  // more settings of the phone's start
    int tls_line = 0;  // the identity that registers over TLS; 0 for none
    bool tls_relay_opens_handshake = false;
    tls_relay tls;
    std::string relay_address = own_address(62);
    std::unique_ptr<recording_relay> relay;
    std::string registrar_address = own_address(63);
    int registrar_port = -1;
    int sip_port = -1;
    int web_port = 0;  // the phone's web server, once `trust` set it up
    int cseq = 9500;
};

const std::vector<std::string> all_seven = {"201", "202", "203", "204", "205", "206", "207"};

class RegistrationOverTls : public RegistrationSystem {
protected:
    RegistrationOverTls() { tls_line = 3; }
};

TEST_F(RegistrationOverTls, AnIdentityRegistersThroughATlsTunnel) {
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    EXPECT_GE(tls.established(), 1);
    // GnuTLS took the phone's first suite.
    EXPECT_EQ(tls.last_cipher(), "3DES-CBC");
    const std::string dump = registrar.bindings();
    static const std::regex over_tls(R"(AoR: 203[\s\S]*?Address: sip:127\.0\.0\.1:\d+;transport=tls;line=)");
    EXPECT_TRUE(std::regex_search(dump, over_tls)) << dump;
    EXPECT_NE(phone_log().find("the server certificate was not verified"), std::string::npos) << diagnostics();
    // Nothing of the registration crossed the daemon in the clear.
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("TUNNEL TCP PDU")) {
            EXPECT_EQ(m.body.find("From: <sip:203@"), std::string::npos) << m.body;
        }
}

// The relay passes over the phone's ClientHello and opens the handshake
// itself: the phone's connection answers as a server, with the certificate
// of its web server, and the registration goes through.
class RegistrationOverTlsOpenedByThePeer : public RegistrationSystem {
protected:
    RegistrationOverTlsOpenedByThePeer() {
        tls_line = 3;
        tls_relay_opens_handshake = true;
    }
};

TEST_F(RegistrationOverTlsOpenedByThePeer, ThePhoneAnswersAsTheServer) {
    ASSERT_TRUE(wait_for_users(all_seven, 20s)) << diagnostics();
    EXPECT_GE(tls.established(), 1);
    EXPECT_NE(phone_log().find("the peer opened the handshake, answering as the server"), std::string::npos)
        << diagnostics();
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("TUNNEL TCP PDU")) {
            EXPECT_EQ(m.body.find("From: <sip:203@"), std::string::npos) << m.body;
        }
}

// While the trusted list holds a certificate, a peer that answers the
// phone's hello with a hello of its own gets an alert and no byte of SIP:
// the phone's connection stays a client, whose server must show a
// certificate the list accepts.
TEST_F(RegistrationOverTlsOpenedByThePeer, WhileCertificatesAreTrustedThePhoneStaysTheClient) {
    if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
    ASSERT_TRUE(wait_for_users(all_seven, 20s)) << diagnostics();
    tls_relay second;
    second.opens_handshake = true;
    const int second_port = start_second_relay(second);
    ASSERT_GT(second_port, 0);
    // Any certificate sets the list; this one is the relay's own.
    trust(second_relay_certificate());

    store("user_host3", relay_address + ":" + std::to_string(second_port));
    EXPECT_NE(wait_logged(*relay, "ClientHello of its own", 20s), "") << diagnostics();
    const auto deadline = clock_type::now() + 5s;
    while (second.alert_received() < 0 && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.alert_received(), 10) << "unexpected_message";
    EXPECT_EQ(second.established(), 0);
    EXPECT_EQ(second.forwarded(), 0);
}

TEST_F(RegistrationOverTls, ATrustedCertificateForAnotherNameIsRefused) {
    if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    // A second relay, whose certificate (for the name "relay", not for its
    // address) the phone is told to trust through its web page.
    tls_relay second;
    const int second_port = start_second_relay(second);
    ASSERT_GT(second_port, 0);
    trust(second_relay_certificate());

    // Identity 3 moves to the second relay: its certificate chains to the
    // trusted list but does not name the address, so no handshake ends.
    store("user_host3", relay_address + ":" + std::to_string(second_port));
    EXPECT_NE(wait_logged(*relay, "Certificate refused: relay is not a certificate for " + relay_address, 20s), "")
        << diagnostics();
    EXPECT_EQ(second.established(), 0);
}

// kamailio itself takes TLS for a name that dnsmasq resolves, with a
// certificate that a CA on the phone's trusted list made out for that name.
// The phone checks the name it was given, not the address the name led to;
// a second name of the same address is refused.
class RegistrationOverTlsByName : public RegistrationSystem {
protected:
    void SetUp() override {
        if (kamailio_path().empty() || !kamailio_tls_available())
            GTEST_SKIP() << "kamailio's TLS module is not installed (Debian package kamailio-tls-modules)";
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(openssl.ready());
        openssl.write("name.ext", "subjectAltName=DNS:registrar.tls.test\n");
        ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                               "/CN=Test-CA -addext basicConstraints=critical,CA:TRUE"));
        ASSERT_TRUE(openssl.ok("req -newkey rsa:2048 -nodes -keyout registrar.key -out registrar.csr -subj "
                               "/CN=registrar.tls.test"));
        ASSERT_TRUE(openssl.ok("x509 -req -in registrar.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out "
                               "registrar.pem -extfile name.ext"));
        tls_port = free_port();
        registrar.tls_port = tls_port;
        registrar.tls_certificate = openssl.path("registrar.pem");
        registrar.tls_key = openssl.path("registrar.key");
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(81), "tls.test",
                              {"--host-record=registrar.tls.test," + registrar_address,
                               "--host-record=alias.tls.test," + registrar_address},
                              lid.board() + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53";
        extra_settings = {"dns_server1:RW:" + dns.address, "tls_weak_suites:RW:on"};
        RegistrationSystem::SetUp();
    }

    test_support::openssl_tool openssl;
    dnsmasq_server dns;
    int tls_port = 0;
};

TEST_F(RegistrationOverTlsByName, TheRegistrarsNameIsCheckedNotItsAddress) {
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    trust(openssl.path("ca.pem"));
    const std::string port = std::to_string(tls_port);
    store("user_transport3", "tls");
    store("user_host3", "registrar.tls.test:" + port);
    static const std::regex over_tls(R"(AoR: 203[\s\S]*?Address: sip:127\.0\.0\.1:\d+;transport=tls;line=)");
    const auto deadline = clock_type::now() + 20s;
    while (!std::regex_search(registrar.bindings(), over_tls) && clock_type::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::regex_search(registrar.bindings(), over_tls)) << diagnostics();
    EXPECT_EQ(phone_log().find("Certificate refused"), std::string::npos) << diagnostics();

    // Another name of the same address: the certificate does not name it.
    store("user_host3", "alias.tls.test:" + port);
    const std::string refused = "Certificate refused: registrar.tls.test is not a certificate for alias.tls.test";
    EXPECT_NE(wait_logged(*relay, refused, 20s), "") << diagnostics();
}

// The same registrar by name is also a proxy that records its address
// (Record-Route <sip:address:port;transport=tls;r2=on;lr>) and passes calls
// on to a sipp UAS. A connection that the phone opened for the name proves
// that name only: the dialog set up over it takes it back by the address,
// nothing else routed by the address does. A change of the trusted list
// retires the connections checked before it.
class CallsOverTlsByName : public RegistrationOverTlsByName {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        uas_port = free_port();
        ASSERT_GT(uas_port, 0);
        registrar.proxy = true;
        registrar.next_hop = uas_address + ":" + std::to_string(uas_port);
        RegistrationOverTlsByName::SetUp();
    }

    // The tunnels the phone asked for to the registrar's TLS port, by name.
    std::vector<std::string> tls_tunnels() {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL TCP RSETUP") && m.header("Remote") == registrar_address + ":" + std::to_string(tls_port))
                out.push_back(m.header("Name"));
        return out;
    }
    bool closed(const std::string& tunnel) {
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request("TUNNEL TCP CLOSE") && m.header("Name") == tunnel) return true;
        return false;
    }
    // The location table's lines of one user.
    std::string binding_of(const std::string& user) {
        const std::string dump = registrar.bindings();
        const size_t at = dump.find("AoR: " + user);
        if (at == std::string::npos) return std::string();
        return dump.substr(at, dump.find("AoR: ", at + 1) - at);
    }
    bool wait_for_tls_binding(const std::string& user, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (binding_of(user).find(";transport=tls") == std::string::npos) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::string uas_address = own_address(65);
    int uas_port = 0;
};

TEST_F(CallsOverTlsByName, AConnectionForTheNameCarriesOnlyItsDialogsByTheAddress) {
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    // The registrar's CA and another one are trusted.
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "
                           "/CN=Other-CA -addext basicConstraints=critical,CA:TRUE"));
    ASSERT_EQ(std::system(("cat '" + openssl.path("ca.pem") + "' '" + openssl.path("other.pem") + "' > '" +
                           openssl.path("both.pem") + "'").c_str()),
              0);
    trust(openssl.path("both.pem"));
    const std::string port = std::to_string(tls_port);
    store("user_transport3", "tls");
    store("user_host3", "registrar.tls.test:" + port);
    ASSERT_TRUE(wait_for_tls_binding("203", 20s)) << diagnostics();
    ASSERT_EQ(tls_tunnels().size(), 1u) << diagnostics();
    const std::string named = tls_tunnels()[0];

    // Identity 3 calls through the proxy by its name. The ACK and the BYE go
    // to the recorded address, over the connection of the INVITE.
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "rr", uas_scenario(
        "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
        uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) + "  <recv request=\"ACK\"/>\n"
        "  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        uas_address, uas_port));
    store("outgoing_identity", "3");
    send_lpcp(test_command("DIAL", {"c1", "sip:service@registrar.tls.test:" + port}, cseq++));
    EXPECT_NE(wait_logged(*relay, "Dialog c1/", 20s), "") << diagnostics();
    const std::string confirmed = wait_logged(*relay, "going to confirmed", 20s);
    EXPECT_NE(confirmed, "") << diagnostics() << uas.messages();
    send_lpcp(test_command("CLOSE", {"c1"}, cseq++));
    EXPECT_EQ(uas.wait(), 0) << "sipp had the ACK and the BYE\n" << uas.messages() << diagnostics();
    EXPECT_NE(uas.messages().find("Route: <sip:" + registrar_address + ":" + port + ";transport=tls"),
              std::string::npos)
        << "the proxy recorded its address\n" << uas.messages();
    EXPECT_EQ(tls_tunnels().size(), 1u) << "no connection of their own\n" << diagnostics();
    EXPECT_EQ(phone_log().find("Certificate refused"), std::string::npos) << diagnostics();

    // The other CA is deleted on the web page: the connection checked while
    // it was listed is closed before its next use, the refresh of identity 3
    // opens a new one, checked again.
    const curl_reply page = curl("http://127.0.0.1:" + std::to_string(web_port) + "/trusted.htm");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(page.output, id, std::regex(R"(CN&#32;=&#32;Other-CA[\s\S]*?namedel=(\d+))")))
        << page.output;
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(web_port) + "/trusted.htm?namedel=" + id[1].str())
                  .exit_status,
              0);
    skip_clock(1800000);
    EXPECT_NE(wait_logged(*relay, "was not checked against the trusted certificates as they are now", 20s), "")
        << diagnostics();
    const auto reopened = clock_type::now() + 20s;
    while (tls_tunnels().size() < 2 && clock_type::now() < reopened) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tls_tunnels().size(), 2u) << diagnostics();
    EXPECT_TRUE(closed(named)) << diagnostics();
    EXPECT_TRUE(wait_for_tls_binding("203", 20s)) << diagnostics();

    // Identity 2 moves to the registrar's address over TLS. Its REGISTER
    // does not take identity 3's connection, whose server proved only the
    // name: a connection of its own asks for the address, and is refused.
    store("user_transport2", "tls");
    store("user_host2", registrar_address + ":" + port);
    const std::string refused = "Certificate refused: registrar.tls.test is not a certificate for " + registrar_address;
    EXPECT_NE(wait_logged(*relay, refused, 20s), "") << diagnostics();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(binding_of("202").find(";transport=tls"), std::string::npos) << registrar.bindings() << diagnostics();
}

// The same proxy also relays calls to the users bound at it. Calls through
// it are not held to four a source, so callers may leave any number of
// calls ringing during a call; each comes over the connection identity 3
// registered on. However many ring, the call set up over that connection
// keeps it, and its BYE, routed by the proxy's recorded address, goes there
// instead of to a connection of its own whose server cannot prove the
// address.
class RingingOverTlsByName : public CallsOverTlsByName {
protected:
    void SetUp() override {
        registrar.relay_calls = true;
        CallsOverTlsByName::SetUp();
    }
    size_t rings() {
        size_t n = 0;
        for (const std::string& e : stack_events(phone_log())) n += e.compare(0, 5, "RING|") == 0;
        return n;
    }
};

TEST_F(RingingOverTlsByName, CallsLeftRingingThroughTheProxyLeaveALiveCallItsConnection) {
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    trust(openssl.path("ca.pem"));
    const std::string port = std::to_string(tls_port);
    store("user_transport3", "tls");
    store("user_host3", "registrar.tls.test:" + port);
    ASSERT_TRUE(wait_for_tls_binding("203", 20s)) << diagnostics();
    ASSERT_EQ(tls_tunnels().size(), 1u) << diagnostics();

    // Identity 3 calls through the proxy by its name; the call is set up
    // over the connection of its registration.
    sipp_uas uas;
    ASSERT_TRUE(uas.start(lid.board(), "live", uas_scenario(
        "  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 180 Ringing", "[last_Record-Route:]\n") +
        uas_send("SIP/2.0 200 OK", "[last_Record-Route:]\n", true) + "  <recv request=\"ACK\"/>\n"
        "  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK", "", false, "[last_To:]")),
        uas_address, uas_port, 1, {"-timeout", "60s"}));
    store("outgoing_identity", "3");
    send_lpcp(test_command("DIAL", {"c1", "sip:service@registrar.tls.test:" + port}, cseq++));
    ASSERT_NE(wait_logged(*relay, "going to confirmed", 20s), "") << diagnostics() << uas.messages();

    // 17 callers ring identity 3 through the proxy and wait.
    const std::string caller =
        "INVITE sip:203@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
        "branch=z9hG4bK-r[call_number]\nFrom: <sip:caller@[local_ip]:[local_port]>;tag=[call_number]\n"
        "To: <sip:203@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
        "Contact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n";
    const std::string cancel =
        "CANCEL sip:203@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
        "branch=z9hG4bK-r[call_number]\nFrom: <sip:caller@[local_ip]:[local_port]>;tag=[call_number]\n"
        "To: <sip:203@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n"
        "Content-Length: 0\n";
    const std::string ack =
        "ACK sip:203@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
        "branch=z9hG4bK-r[call_number]\nFrom: <sip:caller@[local_ip]:[local_port]>;tag=[call_number]\n"
        "To: <sip:203@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: 1 ACK\n"
        "Max-Forwards: 70\nContent-Length: 0\n";
    const auto sent = [](const std::string& text, bool retransmit) {
        return std::string("  <send") + (retransmit ? " retrans=\"500\"" : "") + "><![CDATA[\n" + text +
               "\n]]></send>\n";
    };
    const std::string steps = sent(caller, true) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                              "  <recv response=\"180\"/>\n  <pause milliseconds=\"20000\"/>\n" +
                              sent(cancel, false) + "  <recv response=\"200\"/>\n" +
                              "  <recv response=\"487\" rrs=\"true\"/>\n" + sent(ack, false);
    const size_t before = rings();
    sipp_background callers;
    ASSERT_TRUE(callers.start(lid.board(), "ringing",
                              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"ringing\">\n" +
                                  steps + "</scenario>\n",
                              registrar_address + ":" + std::to_string(registrar_port), own_address(67), 0,
                              {"-m", "17", "-l", "17", "-r", "50", "-cid_str", "ringing-%u@test", "-timeout", "60s"}));
    const auto ringing = clock_type::now() + 20s;
    while (rings() < before + 17 && clock_type::now() < ringing) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(rings(), before + 17) << callers.log() << diagnostics();

    // While they ring, the call is hung up: its BYE takes its connection.
    send_lpcp(test_command("CLOSE", {"c1"}, cseq++));
    EXPECT_EQ(uas.wait(), 0) << "sipp had the BYE\n" << uas.messages() << diagnostics();
    EXPECT_EQ(tls_tunnels().size(), 1u) << "no connection of its own\n" << diagnostics();
    EXPECT_EQ(phone_log().find("Certificate refused"), std::string::npos) << diagnostics();
    EXPECT_EQ(callers.wait(60s), 0) << callers.log();
}

TEST_F(RegistrationSystem, SevenIdentitiesRegisterRefreshAndFollowTheirSettings) {
    // Each identity answers the registrar's challenge and is bound.
    ASSERT_TRUE(wait_for_users(all_seven, 10s)) << diagnostics();
    const std::string dump = registrar.bindings();
    // Over UDP the Contact names the user and the phone's SIP port; the
    // stream tunnel puts its own local port in and drops the user.
    static const std::regex contact(R"(Address: sip:(?:(\d+)@)?127\.0\.0\.1:(\d+)(;transport=tcp)?;line=([0-9a-z]{8}))");
    int contacts = 0;
    for (std::sregex_iterator i(dump.begin(), dump.end(), contact), end; i != end; ++i, ++contacts)
        if (!(*i)[3].matched) { EXPECT_EQ((*i)[2], std::to_string(sip_port)) << (*i)[0]; }
    EXPECT_EQ(contacts, 7) << dump;
    EXPECT_NE(dump.find("Q: 1"), std::string::npos) << dump;
    // Each line told the user interface it is registered, with the
    // identity's address and the registrar's reason phrase.
    const auto confirmed = [this](int line) {
        for (const std::string& e : stack_events(phone_log()))
            if (e.compare(0, 33, "REGISTRATION|REGISTRAR|CONFIRMED|") == 0 &&
                e.compare(33, std::to_string(line).size() + 1, std::to_string(line) + "|") == 0)
                return e;
        return std::string();
    };
    for (int line = 0; line < 7; line++) {
        const std::string e = confirmed(line);
        EXPECT_NE(e.find("|" + all_seven[static_cast<size_t>(line)] + "@" + registrar_address), std::string::npos)
            << line << ": " << e << "\n" << diagnostics();
        EXPECT_EQ(e.substr(e.rfind('|')), "|OK") << e;
    }
    for (const std::string& user : all_seven)
        EXPECT_EQ(registers("From: <sip:" + user + "@").size(), 2u) << user << "\n" << diagnostics();
    for (const std::string& r : registers("Authorization:"))
        EXPECT_NE(r.find(",qop=auth,nc=00000001,cnonce=\""), std::string::npos) << r;
    const std::vector<std::string> over_tcp = registers("From: <sip:205@");
    ASSERT_FALSE(over_tcp.empty());
    EXPECT_NE(over_tcp[0].find("Via: SIP/2.0/TCP "), std::string::npos) << over_tcp[0];
    EXPECT_NE(sip_header_value(over_tcp[0], "Contact").find(";transport=tcp"), std::string::npos) << over_tcp[0];

    // The registrar asked for keep-alives every 30 s: one from each of the
    // six lines over UDP, and from the TCP line too (always over UDP).
    EXPECT_EQ(keep_alives(), 0);
    skip_clock(30000);
    const auto alive = clock_type::now() + 3s;
    while (keep_alives() < 7 && clock_type::now() < alive) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(keep_alives(), 7) << diagnostics();

    // Half of the granted 3600 s later every identity refreshes.
    const size_t before = registers().size();
    skip_clock(1769000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(registers().size(), before) << "no refresh before half the time";
    skip_clock(1000);
    const auto deadline = clock_type::now() + 5s;
    while (registers().size() < before + 14 && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(registers().size(), before + 14) << diagnostics();
    EXPECT_TRUE(wait_for_users(all_seven, 5s)) << diagnostics();

    // A new user for identity 6: the old binding is removed with Expires 0,
    // the new one registered.
    store("user_name6", "208");
    EXPECT_TRUE(wait_for_users({"201", "202", "203", "204", "205", "207", "208"}, 5s)) << diagnostics();
    std::vector<std::string> unregisters = registers("Expires: 0\r\n");
    ASSERT_FALSE(unregisters.empty()) << diagnostics();
    EXPECT_NE(unregisters[0].find("To: <sip:206@"), std::string::npos) << unregisters[0];

    // A wrong password: the line registers anew, and as the new REGISTER
    // would take the place of the old binding, that is not removed first;
    // the attempt answers one challenge and gives up, nothing more is sent
    // until the retry time, and the binding made before stays until it runs
    // out.
    const size_t before_wrong = registers("From: <sip:207@").size();
    store("user_pass7", "wrong");
    const auto tried = clock_type::now() + 5s;
    while (registers("From: <sip:207@").size() < before_wrong + 2 && clock_type::now() < tried)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    // The new REGISTER and its answer to the challenge: two requests.
    EXPECT_EQ(registers("From: <sip:207@").size(), before_wrong + 2) << diagnostics();
    EXPECT_TRUE(registers("From: <sip:207@").back().find("Expires: 0\r\n") == std::string::npos) << diagnostics();
    EXPECT_TRUE(wait_for_users({"201", "202", "203", "204", "205", "207", "208"}, 5s)) << diagnostics();
    skip_clock(10000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(registers("From: <sip:207@").size(), before_wrong + 2) << diagnostics();
    EXPECT_NE(phone_log().find("Registrar 207@" + registrar_address + ":" + std::to_string(registrar_port) +
                               " refused with code 401"),
              std::string::npos);
    // Ten seconds after the refusal the line is reported refused, with its
    // registrar and the reason of the last failure.
    bool refused = false;
    for (const std::string& e : stack_events(phone_log()))
        if (e.compare(0, 33, "REGISTRATION|REGISTRAR|REFUSED|6|") == 0) {
            refused = true;
            EXPECT_NE(e.find(registrar_address + ":" + std::to_string(registrar_port)), std::string::npos) << e;
        }
    EXPECT_TRUE(refused) << diagnostics();

    // A user the registrar does not know: 403, and the next attempt after
    // half of the time granted before (3600 s).
    store("user_name4", "299");
    EXPECT_TRUE(wait_for_users({"201", "202", "203", "205", "207", "208"}, 5s)) << diagnostics();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(registers("From: <sip:299@").size(), 1u) << diagnostics();
    EXPECT_NE(phone_log().find("Registrar 299@" + registrar_address + ":" + std::to_string(registrar_port) +
                               " refused with code 403"),
              std::string::npos);
    skip_clock(1799000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(registers("From: <sip:299@").size(), 1u);
    skip_clock(1000);
    const auto retry = clock_type::now() + 3s;
    while (registers("From: <sip:299@").size() < 2 && clock_type::now() < retry) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(registers("From: <sip:299@").size(), 2u) << diagnostics();
}

}  // namespace
