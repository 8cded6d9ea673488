// The phone's web server on the simulated board: lid listens on the web
// ports of the settings, the phone application serves its pages through
// the daemon's tunnels, curl is the browser. The phone starts with an
// empty flash, on its default ports (SIP on 5060, the XML socket on 1800):
// it runs in a network of its own, where it takes no port from a test
// beside it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "security/tls_probe.h"
#include "support/command_output.h"
#include "support/loopback.h"
#include "support/peer_program.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/shared_suite.h"
#include "system/tls_relay.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

struct web_phone : suite_environment {
    // First: everything after it lives in the network and ends before it.
    std::unique_ptr<private_network> network;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int http_port = -1;
    int https_port = -1;
    int cseq = 9000;
    std::string html;

    void write(const std::string& name, const std::string& content) {
        std::ofstream(html + name, std::ios::binary) << content;
    }

    bool start() {
        if (!test_support::program_installed("curl")) return skip("curl is not installed");
        const std::string why = private_network::unavailable();
        if (!why.empty()) return skip(why);
        network = std::make_unique<private_network>("web");
        if (!network->entered()) return fail(network->error());
        lid.run_in_namespace(network->name());
        const std::string board = lid.board();
        html = board + "/html/";
        mkdir(html.c_str(), 0700);
        write("index.htm", "<html><body><h1>phone home</h1><?lng index_dialnumberbutton ?></body></html>");
        write("style.css", "body { color: black }");
        write("pushlet.htm", "<html><body>pushed</body></html>");
        std::string big;
        while (big.size() < 19933) big += "0123456789abcdef";
        write("big.bmp", big.substr(0, 20000 - 67));
        std::ofstream(board + "/secret.css") << "outside the web root";

        const int application_port = free_port();
        http_port = free_port();
        https_port = free_port();
        if (application_port <= 0 || http_port <= 0 || https_port <= 0) return fail("no free port");
        // The test entry moves the clock past a Digest nonce's lifetime.
        const std::string wrapper = lid.application_wrapper(application_port, true, " --html-dir '" + html + "'");
        if (wrapper.empty()) return fail("cannot write the wrapper");
        // One CSeq after the other: the two calls are not ordered within one
        // expression.
        std::string ports = settings_parm("http_port", std::to_string(http_port), cseq++);
        ports += settings_parm("https_port", std::to_string(https_port), cseq++);
        relay = std::make_unique<recording_relay>(application_port, ports);
        if (relay->port <= 0) return fail("no relay");
        if (!lid.start(wrapper, relay->port)) return fail("lid does not start");
        const auto deadline = clock_type::now() + 60s;
        while (clock_type::now() < deadline) {
            // The phone answers, not some other program on the port.
            if (relay->injected() &&
                curl(url("/style.css"), {}, 3000).status_line() == "HTTP/1.1 200 Ok")
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return fail("the web port never opened\n" + lid.read("stderr"));
    }

    void skip_clock(int ms) { relay->send_to_application(clock_skip(ms, cseq++)); }

    void set(const std::string& name, const std::string& value) {
        relay->send_to_application(settings_parm(name, value, cseq++));
        std::this_thread::sleep_for(200ms);  // the relay hands it over between two messages of lid
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }

    void finish() {
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }
};

class WebServerOnBoard : public shared_suite<web_phone> {};

// A probe's transport to the phone's HTTPS port: each call writes the bytes
// on one TCP connection and reads until the answer is complete, the phone
// closes the connection or a generous deadline passes.
struct https_probe_socket {
    int fd;
    explicit https_probe_socket(int port) : fd(test_support::connect_loopback(port)) {}
    ~https_probe_socket() {
        if (fd >= 0) close(fd);
    }
    str operator()(const str& bytes) const {
        if (fd < 0 || ::send(fd, bytes.data(), static_cast<size_t>(bytes.length()), MSG_NOSIGNAL) != bytes.length())
            return str();
        str got;
        const auto deadline = clock_type::now() + 20s;
        while (clock_type::now() < deadline && !crypto_test::probe_read(got).complete()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[16384];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += str(buffer, static_cast<int>(n));
        }
        return got;
    }
};

TEST_F(WebServerOnBoard, PagesFilesNotFoundAndNotModified) {
    const curl_reply page = curl(env().url("/"));
    EXPECT_EQ(page.status_line(), "HTTP/1.1 200 Ok") << page.output;
    EXPECT_TRUE(page.has("<h1>phone home</h1>"));
    EXPECT_TRUE(page.has("Dial</body>"));
    EXPECT_TRUE(page.has("open-notice")) << "no password set";
    const curl_reply css = curl(env().url("/style.css"));
    EXPECT_EQ(css.status_line(), "HTTP/1.1 200 Ok");
    EXPECT_TRUE(css.has("Content-Type: text/css\r\n"));
    EXPECT_EQ(css.body(), "body { color: black }");
    EXPECT_EQ(curl(env().url("/missing.htm")).status_line(), "HTTP/1.1 404 Not Found");
    const curl_reply cached = curl(env().url("/style.css"), {"-H", "If-Modified-Since: Sat, 1 Jan 2000 00:00:00 GMT"});
    EXPECT_EQ(cached.status_line(), "HTTP/1.1 304 Not Modified") << cached.output;
}

// The pages' texts follow the web language setting.
TEST_F(WebServerOnBoard, PagesSpeakTheWebLanguage) {
    const struct {
        const char* language;
        std::vector<std::string> dial;  // as UTF-8 or as a character reference
    } rows[] = {
        {"Deutsch", {"W\xC3\xA4hlen</body>", "W&#228;hlen</body>"}},
        {"Francais", {"Appeler</body>"}},
        {"Svenska", {"Ring</body>"}},
        {"English", {"Dial</body>"}},
    };
    for (const auto& r : rows) {
        env().set("web_language", r.language);
        const curl_reply page = curl(env().url("/"));
        bool found = false;
        for (const std::string& text : r.dial) found = found || page.has(text);
        EXPECT_TRUE(found) << r.language << ":\n" << page.output;
    }
}

TEST_F(WebServerOnBoard, PythonFetchesAPageAndAFile) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string script =
        "import sys, urllib.request\n"
        "for path in sys.argv[2:]:\n"
        "    with urllib.request.urlopen(sys.argv[1] + path, timeout=10) as r:\n"
        "        print(r.status, r.headers.get('Content-Type'), r.read().decode())\n";
    std::ofstream(env().lid.board() + "/fetch.py") << script;
    const std::string out = test_support::command_output("python3 " + env().lid.board() + "/fetch.py " +
                                                         env().url("") + " /index.htm /style.css");
    EXPECT_NE(out.find("200 text/html"), std::string::npos) << out;
    EXPECT_NE(out.find("<h1>phone home</h1>"), std::string::npos) << out;
    EXPECT_NE(out.find("200 text/css body { color: black }"), std::string::npos) << out;
}

TEST_F(WebServerOnBoard, ALargeReplyLeavesInThreePieces) {
    const curl_reply big = curl(env().url("/big.bmp"));
    ASSERT_EQ(big.status_line(), "HTTP/1.1 200 Ok");
    EXPECT_EQ(big.body().size(), 20000u - 67u);
    // The application's PDUs to the connection that carried the reply.
    std::map<std::string, std::vector<size_t>> pieces;
    for (const lpcp_message& m : env().relay->from_application())
        if (m.is_request("TUNNEL TCP PDU") && m.header("Name").compare(0, 5, "HTTP ") == 0)
            pieces[m.header("Name")].push_back(m.body.size());
    bool found = false;
    for (const auto& connection : pieces) found |= connection.second == std::vector<size_t>{8000, 8000, 4000};
    EXPECT_TRUE(found);
}

// A raw connection to the web port: what arrives until the server closes
// it or `quiet` passes without a byte, and whether it closed.
struct raw_exchange {
    std::string received;
    bool closed = false;
};

raw_exchange talk(int fd, const std::string& request, std::chrono::milliseconds quiet) {
    raw_exchange out;
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return out;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.received.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST_F(WebServerOnBoard, KeepAliveServesTwoRequestsThenClosesWhenIdle) {
    const int fd = test_support::connect_loopback(env().http_port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /style.css HTTP/1.1\r\nHost: phone\r\nConnection: Keep-Alive\r\n\r\n";
    const raw_exchange first = talk(fd, request, 300ms);
    EXPECT_EQ(first.received.compare(0, 15, "HTTP/1.1 200 Ok"), 0) << first.received;
    EXPECT_FALSE(first.closed);
    // The next request on the same connection; then, idle, the server closes
    // it (after a second).
    const raw_exchange second = talk(fd, request, 5000ms);
    close(fd);
    EXPECT_EQ(second.received.compare(0, 15, "HTTP/1.1 200 Ok"), 0) << second.received;
    EXPECT_TRUE(second.closed);
    // Without keep-alive the connection closes after the reply.
    const int once = test_support::connect_loopback(env().http_port);
    ASSERT_GE(once, 0);
    const raw_exchange closing = talk(once, "GET /style.css HTTP/1.1\r\n\r\n", 5000ms);
    close(once);
    EXPECT_TRUE(closing.closed);
}

TEST_F(WebServerOnBoard, ThePushletPageStreamsChunkedAndStaysOpen) {
    const int fd = test_support::connect_loopback(env().http_port);
    ASSERT_GE(fd, 0);
    const raw_exchange pushed = talk(fd, "GET /pushlet.htm HTTP/1.1\r\n\r\n", 1500ms);
    close(fd);
    EXPECT_NE(pushed.received.find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos) << pushed.received;
    EXPECT_NE(pushed.received.find("\r\n<html><body>"), std::string::npos);
    EXPECT_FALSE(pushed.closed) << "the pushlet connection stays open";
}

TEST_F(WebServerOnBoard, PathTraversalReadsNothingOutsideTheRoot) {
    for (const char* path : {"/../secret.css", "/%2e%2e/secret.css", "/..%5csecret.css", "/%2E%2E%2Fsecret.css",
                             "/style.css%00.htm", "/..\\secret.css"}) {
        const curl_reply reply = curl(env().url(path));
        EXPECT_EQ(reply.status_line(), "HTTP/1.1 404 Not Found") << path << "\n" << reply.output;
        EXPECT_FALSE(reply.has("outside the web root")) << path;
    }
    // A NUL byte in the raw request line.
    const int fd = test_support::connect_loopback(env().http_port);
    ASSERT_GE(fd, 0);
    const std::string raw("GET /style.css\0/../../secret.css HTTP/1.1\r\n\r\n", 46);
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string answer;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(answer.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << answer;
}

TEST_F(WebServerOnBoard, BasicAndDigestChallengeThenServe) {
    env().set("http_user", "admin");
    env().set("http_pass", "S3cret pass");
    EXPECT_EQ(curl(env().url("/style.css")).status_line(), "HTTP/1.1 401 Unauthorized");
    const curl_reply basic = curl(env().url("/style.css"), {"--basic", "-u", "admin:S3cret pass"});
    EXPECT_EQ(basic.status_line(), "HTTP/1.1 200 Ok") << basic.output;
    EXPECT_EQ(curl(env().url("/style.css"), {"--basic", "-u", "admin:s3cret pass"}).status_line(),
              "HTTP/1.1 401 Unauthorized");
    const curl_reply page = curl(env().url("/"), {"--basic", "-u", "admin:S3cret pass"});
    EXPECT_FALSE(page.has("open-notice")) << "a password is set";

    env().set("http_scheme", "on");
    env().set("dns_domain", "phone.test");
    const curl_reply digest = curl(env().url("/style.css"), {"--digest", "-u", "admin:S3cret pass"});
    EXPECT_EQ(digest.status_line(), "HTTP/1.1 401 Unauthorized") << "the challenge first";
    EXPECT_NE(digest.output.find("HTTP/1.1 200 Ok"), std::string::npos) << digest.output;
    EXPECT_EQ(digest.body(), "body { color: black }");
    const curl_reply wrong = curl(env().url("/style.css"), {"--digest", "-u", "admin:S3cret Pass"});
    EXPECT_EQ(wrong.output.find("HTTP/1.1 200"), std::string::npos) << wrong.output;
    // A made-up nonce.
    const curl_reply made_up = curl(
        env().url("/style.css"),
        {"-H", "Authorization: Digest username=\"admin\", realm=\"phone.test\", nonce=\"0123456789abcdef0123456789abcdef\", "
               "uri=\"/style.css\", qop=auth, nc=00000001, cnonce=\"ab\", response=\"0123456789abcdef0123456789abcdef\""});
    EXPECT_EQ(made_up.status_line(), "HTTP/1.1 401 Unauthorized");

    env().set("http_scheme", "Basic");
    env().set("http_pass", "");
    EXPECT_EQ(curl(env().url("/style.css")).status_line(), "HTTP/1.1 200 Ok");
}

// A Digest client that, as a browser does, answers later requests with
// the nonce it holds: one request with the first challenge's nonce, then
// (once its input ends) another with the same nonce, and a last one with
// the nonce of that answer's challenge. Prints each status line and whether
// the second answer said stale=true.
const char* const digest_client = R"py(
import hashlib, re, socket, sys
port, user, password = int(sys.argv[1]), "admin", "S3cret pass"
def request(path, auth=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(("GET %s HTTP/1.1\r\nHost: phone\r\n%s\r\n" % (path, auth)).encode())
    data = b""
    while True:
        more = s.recv(65536)
        if not more: break
        data += more
    s.close()
    return data.decode("latin-1")
def md5(text): return hashlib.md5(text.encode()).hexdigest()
def answer(path, challenge, nc):
    realm = re.search(r'realm="([^"]*)"', challenge, re.I).group(1)
    nonce = re.search(r' nonce="([^"]*)"', challenge).group(1)
    response = md5("%s:%s:%08x:c0ffee:auth:%s" % (md5("%s:%s:%s" % (user, realm, password)), nonce, nc, md5("GET:" + path)))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%08x, '
            'cnonce="c0ffee", response="%s"\r\n' % (user, realm, nonce, path, nc, response))
first = request("/style.css")
print("realm drux" if 'REALM="drux"' in first else "other realm", flush=True)
print(request("/style.css", answer("/style.css", first, 1)).split("\r\n")[0], flush=True)
sys.stdin.read()
late = request("/index.htm", answer("/index.htm", first, 2))
print(late.split("\r\n")[0], "stale" if "stale=true" in late else "not stale", flush=True)
print(request("/index.htm", answer("/index.htm", late, 1)).split("\r\n")[0], flush=True)
)py";

TEST_F(WebServerOnBoard, DigestKeepsWorkingAcrossANonceExpiryAndWithParallelRequests) {
    env().set("http_user", "admin");
    env().set("http_pass", "S3cret pass");
    env().set("http_scheme", "on");
    env().set("dns_domain", "");
    // The nonce the client holds ages past its lifetime on the phone's
    // clock: the right password gets a new nonce with stale=true, which a
    // browser takes without asking its user again.
    test_support::peer_program client;
    ASSERT_TRUE(client.start({"python3", "-c", digest_client, std::to_string(env().http_port)}, "", false));
    const auto deadline = clock_type::now() + 20s;
    while (clock_type::now() < deadline && client.output.find("HTTP/1.1 200 Ok") == std::string::npos) {
        client.collect();
        std::this_thread::sleep_for(50ms);
    }
    // The relay hands the clock request over between two messages of lid:
    // a request of its own makes sure that it has passed.
    env().skip_clock(301000);
    EXPECT_EQ(curl(env().url("/style.css")).status_line(), "HTTP/1.1 401 Unauthorized");
    client.close_stdin();
    EXPECT_EQ(client.finish(30000), 0) << client.output;
    EXPECT_EQ(client.output, "realm drux\nHTTP/1.1 200 Ok\nHTTP/1.1 401 Unauthorized stale\nHTTP/1.1 200 Ok\n");

    // Parallel requests of one curl, each with its own challenge.
    std::vector<std::string> arguments = {"--digest", "-u", "admin:S3cret pass", "--parallel", "--parallel-max", "8"};
    for (int i = 0; i < 12; i++) arguments.push_back(env().url("/style.css"));
    const curl_reply parallel = curl(env().url("/style.css"), arguments, 30000);
    size_t served = 0;
    for (size_t at = 0; (at = parallel.output.find("HTTP/1.1 200 Ok", at)) != std::string::npos; at++) served++;
    EXPECT_EQ(served, 13u) << parallel.output;

    env().set("http_scheme", "Basic");
    env().set("http_pass", "");
}

}  // namespace

namespace {

// The Base64 lines of the first PEM certificate in a text, joined.
std::string certificate_base64(const std::string& text) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const size_t from = text.find(begin);
    const size_t to = text.find("-----END CERTIFICATE-----");
    if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
    std::string out;
    for (char c : text.substr(from + begin.size(), to - from - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

}  // namespace

TEST_F(WebServerOnBoard, HttpsServesAPageWithThePhonesOwnCertificate) {
    if (!test_support::program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-bin is not installed";
    const std::string saved = env().lid.board() + "/peer_certificate.pem";
    // Each of the suites the phone speaks by default.
    for (const char* suite : {"+3DES-CBC:+SHA1", "+ARCFOUR-128:+SHA1", "+ARCFOUR-128:+MD5"}) {
        test_support::peer_program client;
        ASSERT_TRUE(client.start({"gnutls-cli", "--port", std::to_string(env().https_port), "--insecure",
                                  "--save-cert", saved, "--priority",
                                  std::string("NONE:+VERS-TLS1.0:") + suite +
                                      ":+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK",
                                  "127.0.0.1"},
                                 "GET /index.htm HTTP/1.0\r\n\r\n", false));
        const auto deadline = clock_type::now() + 30s;
        while (clock_type::now() < deadline && client.output.find("</html>") == std::string::npos) {
            client.collect();
            std::this_thread::sleep_for(50ms);
        }
        client.close_stdin();
        client.finish(3000);
        EXPECT_NE(client.output.find("HTTP/1.1 200 Ok"), std::string::npos) << suite << "\n" << client.output;
        EXPECT_NE(client.output.find("<h1>phone home</h1>"), std::string::npos) << suite;
    }

    // The certificate presented is the one the phone made and stored.
    std::string stored;
    for (const lpcp_message& m : env().relay->from_application())
        if (m.is_request("SETTINGS STORE") && m.header("Name") == "webserver_cert") stored = m.body;
    std::ifstream file(saved);
    const std::string presented((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(certificate_base64(stored).empty()) << "no certificate stored";
    EXPECT_EQ(certificate_base64(presented), certificate_base64(stored));
}

TEST_F(WebServerOnBoard, HttpsEndsWithCloseNotifyAndAnswersProbesAsItShould) {
    using namespace crypto_test;
    if (!test_support::program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-bin is not installed";
    // The phone closes after an HTTP/1.0 answer: gnutls-cli sees its
    // close_notify, not a connection cut.
    {
        test_support::peer_program client;
        ASSERT_TRUE(client.start({"gnutls-cli", "--port", std::to_string(env().https_port), "--insecure",
                                  "--priority", "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK",
                                  "127.0.0.1"},
                                 "GET /index.htm HTTP/1.0\r\n\r\n", false));
        const auto deadline = clock_type::now() + 30s;
        while (clock_type::now() < deadline && client.output.find("closed the GnuTLS connection") == std::string::npos &&
               client.collect())
            std::this_thread::sleep_for(50ms);
        client.close_stdin();
        client.finish(3000);
        EXPECT_NE(client.output.find("<h1>phone home</h1>"), std::string::npos) << client.output;
        EXPECT_NE(client.output.find("Peer has closed the GnuTLS connection"), std::string::npos) << client.output;
        EXPECT_EQ(client.output.find("terminated abnormally"), std::string::npos) << client.output;
    }

    // Hellos of newer versions get TLS 1.0; malformed ones the right alert.
    for (const hello_probe& h : hello_probes()) {
        SCOPED_TRACE(h.name);
        const https_probe_socket phone(env().https_port);
        ASSERT_GE(phone.fd, 0);
        const probe_answer answer = h.send(std::cref(phone));
        EXPECT_EQ(answer.alert, h.alert);
        str body;
        if (h.alert < 0) {
            ASSERT_EQ(probe_message_type(answer.handshake, 0, &body), tls_message::server_hello);
            EXPECT_EQ(to_hex(body.substr(0, 2)), "0301");
        }
    }
    {
        // A hello of 64 KB: many suites, RC4-SHA last.
        str suites;
        for (int i = 0; i < 32000; i++) suites += tls_u16(0x1300 + i % 200);
        suites += tls_u16(0x0005);
        const https_probe_socket phone(env().https_port);
        ASSERT_GE(phone.fd, 0);
        const str hello = probe_message(tls_message::client_hello,
                                        probe_hello_body(from_hex("0303"), suites, from_hex("00"), str()));
        const probe_answer answer = probe_read(phone(probe_records(tls_content::handshake, hello)));
        EXPECT_EQ(answer.alert, -1);
        EXPECT_EQ(probe_message_type(answer.handshake, 0), tls_message::server_hello);
    }

    // A spoiled premaster secret fails at the Finished, with the alert a
    // wrong Finished gets; a sound one completes.
    for (const premaster_fault fault : {premaster_fault::none, premaster_fault::version_of_the_record,
                                        premaster_fault::other_version, premaster_fault::no_separator}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const https_probe_socket phone(env().https_port);
        ASSERT_GE(phone.fd, 0);
        const probe_answer answer = probe_rsa_handshake(std::cref(phone), 0x000A, fault);
        if (fault == premaster_fault::none) {
            EXPECT_EQ(answer.alert, -1);
            EXPECT_EQ(answer.cipher_changes, 1);
        } else {
            EXPECT_EQ(answer.alert, tls_alert::bad_record_mac);
            EXPECT_EQ(answer.records, 1);
        }
    }
}

TEST_F(WebServerOnBoard, APhoneBookOf40KbUploadsOverHttpsInRecordsAndSegmentsOfSeveralSizes) {
    if (!tls_relay::available) GTEST_SKIP() << "GnuTLS's development files are not installed";
    env().write("book_done.htm", "<html>[<?ssi upload_message?>]</html>");
    // curl speaks plain HTTP to the relay, which speaks TLS 1.0 to the phone.
    const struct {
        int rows;  // 70 rows make 3.4 KB, 900 rows 40 KB
        size_t record, segment;
    } cuts[] = {{70, 16384, 1 << 20}, {900, 16384, 1 << 20}, {900, 16384, 1400}, {900, 4096, 3000}, {900, 700, 1000}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(std::to_string(cut.rows) + " rows, records of " + std::to_string(cut.record) +
                     ", segments of " + std::to_string(cut.segment));
        const std::string book = env().lid.board() + "/book" + std::to_string(cut.rows) + ".csv";
        {
            std::ofstream file(book, std::ios::binary);
            file << "Name,Number\r\n";
            for (int i = 0; i < cut.rows; i++)
                file << "Contact with a rather longer name " << i << "," << 100000 + i << "\r\n";
        }
        tls_relay relay;
        int port = 0;
        ASSERT_TRUE(relay.start_client("127.0.0.1", port, "127.0.0.1", env().https_port, cut.record, cut.segment));
        const curl_reply reply =
            curl("http://127.0.0.1:" + std::to_string(port) + "/adr.htm",
                 {"-F", "user_file=@" + book + ";type=text/csv", "-F", "file_type=csv", "-F", "redirect_page=book_done.htm"},
                 30000);
        EXPECT_EQ(reply.status_line(), "HTTP/1.1 200 Ok") << reply.output.substr(0, 400);
        EXPECT_TRUE(reply.has("[Rows read: " + std::to_string(cut.rows + 1) + "]")) << reply.output.substr(0, 400);
        EXPECT_EQ(relay.established(), 1);
    }
    EXPECT_GT(std::ifstream(env().lid.board() + "/book900.csv", std::ios::binary | std::ios::ate).tellg(), 40000);
}

TEST_F(WebServerOnBoard, APageRendersInHeadlessChromium) {
    if (!test_support::program_installed("chromium")) GTEST_SKIP() << "chromium is not installed";
    // The picture stays beside the test program, outside the sources.
    const std::string picture = "web_server_page.png";
    unlink(picture.c_str());
    char profile[] = "/tmp/web_chromium.XXXXXX";
    ASSERT_TRUE(mkdtemp(profile));
    test_support::peer_program browser;
    ASSERT_TRUE(browser.start({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               "--disable-background-networking", "--no-first-run",
                               std::string("--user-data-dir=") + profile, "--window-size=800,600",
                               "--screenshot=" + picture, env().url("/")},
                              ""));
    const int status = browser.finish(60000);
    std::system((std::string("rm -rf '") + profile + "'").c_str());
    EXPECT_EQ(status, 0) << browser.output;
    std::ifstream file(picture, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(png.size(), 1000u) << browser.output;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

