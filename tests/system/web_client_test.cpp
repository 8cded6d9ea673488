// The web client with the real lid and vant710: the screens' action URL for
// "offhook" (the handset lifted on the board) fetches documents through the
// daemon's outgoing tunnels from real servers on loopback: Python's
// http.server, a small server that answers chunked in odd pieces, the same
// through tinyproxy, and a server that never answers, which fails once the
// application's clock has passed the answer time. Answers cut by the end
// of the connection fail, over HTTPS also those that end without the
// server's close_notify (a GnuTLS relay in front of the server), and a
// server that drips its answer fails at the request's deadline.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/peer_program.h"
#include "support/openssl_tool.h"
#include "system/display_requests.h"
#include "system/dnsmasq_peer.h"
#include "system/file_servers.h"
#include "system/lid_process.h"
#include "system/tls_relay.h"

namespace {

using namespace system_test;

// Answers every request with a chunked body of "chunked-body-0123456789",
// written in pieces that cut through the chunk sizes and line ends.
const char* const chunked_server = R"(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(4096)
        if not more: break
        data += more
    if b"\r\n\r\n" not in data:
        c.close(); continue  # a probe of the port
    print(data.split(b"\r\n")[0].decode(), flush=True)
    answer = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nchunked-body-\r\n5;x=y\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n"
    for piece in (answer[:20], answer[20:47], answer[47:49], answer[49:61], answer[61:75], answer[75:]):
        c.sendall(piece); time.sleep(0.05)
    time.sleep(0.5); c.close()
)";

// Answers each GET with the text its path names in the JSON map of the
// second argument, then closes the connection; "/drip" goes on with a
// byte every 100 ms after its answer's header block.
const char* const fixed_answers_server = R"(
import json, socket, sys, threading, time
answers = json.loads(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
print("ready", flush=True)
def serve(c):
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(4096)
        if not more:
            c.close(); return  # a probe of the port
        data += more
    path = data.split(b" ")[1].decode()
    print("GET " + path, flush=True)
    try:
        c.sendall(answers.get(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").encode("latin-1"))
        if path == "/drip":
            for _ in range(600):
                time.sleep(0.1); c.sendall(b"x")
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

std::string output_of(test_support::peer_program& program) {
    program.collect();
    return program.output;
}

class WebClientSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start_with_relay(lid, relay), "");
        setting("log_level", "9");
        setting("syslog_server", "127.0.0.1");
        folder = lid.board() + "/served";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }

    void TearDown() override {
        lid.expect_running_clean();
    }

    void setting(const std::string& name, const std::string& value) {
        relay->send_to_application(setting_parm(name, value, next_cseq++));
    }
    void skip(int ms) { relay->send_to_application(clock_skip(ms, next_cseq++)); }

    // Lifts the handset with the action URL set, and puts it back.
    void lift_with_action(const std::string& url) {
        setting("action_offhook_url", url);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(lid.control("hook off"), "ok");
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(lid.control("hook on"), "ok");
    }

    std::string logged(const std::string& text, std::chrono::milliseconds within = 10s) {
        return wait_logged(*relay, text, within);
    }

    // Starts a server and waits until it listens on the port, or its
    // program ended (then with what it wrote).
    bool serve(test_support::peer_program& server, const std::vector<std::string>& arguments, int port) {
        if (server.start(arguments, "", false) &&
            test_support::await_loopback_listener(port, [&server] { return server.running(); }))
            return true;
        ADD_FAILURE() << arguments[0] << " does not listen on port " << port << ":\n" << output_of(server);
        return false;
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 9000;
    std::string folder;
};

TEST_F(WebClientSystem, FetchesFromRealServersDirectAndThroughAProxy) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string document(3000, 'd');
    {
        std::ofstream out(folder + "/page.txt");
        out << document;
    }
    const int http_port = free_port();
    test_support::peer_program http;
    ASSERT_TRUE(serve(http, {"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                             "--directory", folder},
                      http_port));
    const int chunked_port = free_port();
    test_support::peer_program chunked;
    ASSERT_TRUE(serve(chunked, {"python3", "-c", chunked_server, std::to_string(chunked_port)}, chunked_port));

    // Python's http.server: the whole file, by its Content-Length.
    const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
    lift_with_action(base + "/page.txt");
    EXPECT_NE(logged("127.0.0.1:" + std::to_string(http_port) + "/page.txt answered 200 with 3000 bytes"), "")
        << output_of(http);
    lift_with_action(base + "/missing.txt");
    EXPECT_NE(logged("/missing.txt answered 404"), "");

    // The chunked server's pieces make one body of 23 bytes.
    lift_with_action("http://127.0.0.1:" + std::to_string(chunked_port) + "/chunks");
    EXPECT_NE(logged("/chunks answered 200 with 23 bytes"), "") << output_of(chunked);

    // Through nginx as a forward proxy: the request reaches the file
    // server by the proxy, which marks its answers.
    if (!test_support::program_installed("nginx")) {
        ADD_FAILURE() << "nginx is not installed";
        return;
    }
    const int proxy_port = free_port();
    ASSERT_TRUE(nginx_forward_proxy::write_config(folder, proxy_port));
    test_support::peer_program proxy;
    ASSERT_TRUE(serve(proxy, {"nginx", "-p", folder, "-c", folder + "/nginx-forward-proxy.conf"}, proxy_port));
    setting("http_proxy", "127.0.0.1:" + std::to_string(proxy_port));
    lift_with_action(base + "/page.txt?proxied");
    EXPECT_NE(logged("/page.txt?proxied answered 200 with 3000 bytes"), "") << output_of(proxy);
    bool via_proxy = false;
    for (const lpcp_message& m : relay->from_application())
        via_proxy = via_proxy || (m.is_request("TUNNEL TCP RSETUP") &&
                                  m.header("Remote") == "127.0.0.1:" + std::to_string(proxy_port));
    EXPECT_TRUE(via_proxy);
    bool marked = false;
    for (const lpcp_message& m : relay->from_lid())
        marked = marked || (m.is_request("TUNNEL TCP PDU") && m.body.find("X-Proxy: nginx-forward") != std::string::npos);
    EXPECT_TRUE(marked);
}

// The handset's two action URLs, each fetched when its event happens.
TEST_F(WebClientSystem, LiftingAndReplacingTheHandsetFetchTheirActionUrls) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    for (const char* name : {"/off.txt", "/on.txt"}) std::ofstream(folder + name) << name;
    const int http_port = free_port();
    test_support::peer_program http;
    ASSERT_TRUE(serve(http, {"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                             "--directory", folder},
                      http_port));
    const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
    setting("action_offhook_url", base + "/off.txt");
    setting("action_onhook_url", base + "/on.txt");
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(lid.control("hook off"), "ok");
    EXPECT_NE(logged("/off.txt answered 200 with 8 bytes"), "") << output_of(http);
    EXPECT_EQ(logged("/on.txt answered", 500ms), "") << "nothing before the handset goes back";
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_NE(logged("/on.txt answered 200 with 7 bytes"), "") << output_of(http);
}

TEST_F(WebClientSystem, AServerThatNeverAnswersFailsAfterTheAnswerTime) {
    int port = 0;
    const int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    lift_with_action("http://127.0.0.1:" + std::to_string(port) + "/silent");
    // The tunnel is up and the request went out; no answer comes.
    ASSERT_NE(logged("webclient: GET http://127.0.0.1:" + std::to_string(port) + "/silent"), "");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logged("/silent answered", 0ms), "");
    skip(31000);
    EXPECT_NE(logged("/silent: no answer in time"), "");
    EXPECT_NE(logged("/silent answered 0 with 0 bytes"), "");
    close(listener);
}

TEST_F(WebClientSystem, ANameIsResolvedByDnsmasqThroughTheDaemon) {
    const std::string program = dnsmasq_path();
    if (program.empty()) GTEST_SKIP() << "dnsmasq is not installed";
    dnsmasq_server dns;
    if (!dns.start(program, own_address(34), "example.test",
                   {"--host-record=files.example.test,127.0.0.1", "--cname=www.example.test,files.example.test"},
                   lid.board() + "/dnsmasq.log") ||
        !dns.serving())
        GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << lid.read("dnsmasq.log");
    {
        std::ofstream out(folder + "/named.txt");
        out << "by name";
    }
    const int http_port = free_port();
    test_support::peer_program http;
    ASSERT_TRUE(serve(http, {"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                             "--directory", folder},
                      http_port));
    setting("dns_server1", dns.address);
    lift_with_action("http://www.example.test:" + std::to_string(http_port) + "/named.txt");
    EXPECT_NE(logged("www.example.test:" + std::to_string(http_port) + "/named.txt answered 200 with 7 bytes"), "")
        << lid.read("dnsmasq.log");
    bool tunnel_by_address = false;
    for (const lpcp_message& m : relay->from_application())
        tunnel_by_address = tunnel_by_address || (m.is_request("TUNNEL TCP RSETUP") &&
                                                  m.header("Remote") == "127.0.0.1:" + std::to_string(http_port));
    EXPECT_TRUE(tunnel_by_address);
    // A name without a record fails with 404.
    lift_with_action("http://nowhere.example.test/x");
    EXPECT_NE(logged("Webclient: Could not find host nowhere.example.test:80"), "");
}

TEST_F(WebClientSystem, HttpsFromGnutlsServ) {
    if (!test_support::program_installed("gnutls-serv")) GTEST_SKIP() << "gnutls-bin is not installed";
    test_support::openssl_tool openssl;
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:1024 -nodes -keyout web.key -out web.pem -days 2 -subj /CN=127.0.0.1"));
    const int port = free_port();
    test_support::peer_program server;
    ASSERT_TRUE(serve(server,
                      {"gnutls-serv", "--port", std::to_string(port), "--http", "--x509certfile",
                       openssl.path("web.pem"), "--x509keyfile", openssl.path("web.key"), "--priority",
                       "NONE:+VERS-TLS1.0:+3DES-CBC:+ARCFOUR-128:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
                      port));
    lift_with_action("https://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_NE(logged("127.0.0.1:" + std::to_string(port) + "/ answered 200"), "") << output_of(server);
    // The request itself never crossed the daemon in the clear.
    for (const lpcp_message& m : relay->from_application())
        if (m.is_request("TUNNEL TCP PDU")) {
            EXPECT_EQ(m.body.find("GET / HTTP/1.1"), std::string::npos);
        }
}

TEST_F(WebClientSystem, HttpsRefusesATrustedCertificateMadeOutForAnotherHost) {
    if (!test_support::program_installed("gnutls-serv") || !test_support::program_installed("curl"))
        GTEST_SKIP() << "gnutls-bin or curl is not installed";
    // A CA, a server certificate it signed for another name, and one for
    // the address the phone fetches from.
    test_support::openssl_tool openssl;
    openssl.write("san.ext", "subjectAltName=DNS:elsewhere.example\n");
    openssl.write("ip.ext", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
                           "-addext basicConstraints=critical,CA:TRUE"));
    for (const char* name : {"elsewhere", "here"}) {
        const std::string n = name;
        ASSERT_TRUE(openssl.ok("req -newkey rsa:1024 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" +
                               (n == "here" ? "127.0.0.1" : "elsewhere.example")));
        ASSERT_TRUE(openssl.ok("x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                               n + ".pem -extfile " + (n == "here" ? "ip.ext" : "san.ext")));
    }

    // The CA goes on the phone's trusted list through its web page.
    const int web_port = free_port();
    setting("http_port", std::to_string(web_port));
    ASSERT_TRUE(test_support::await_loopback_listener(web_port));
    test_support::peer_program upload;
    ASSERT_TRUE(upload.start({"curl", "-s", "--max-time", "20", "-F", "tcert_file=@" + openssl.path("ca.pem"),
                              "http://127.0.0.1:" + std::to_string(web_port) + "/trusted.htm"},
                             ""));
    ASSERT_EQ(upload.finish(25000), 0) << upload.output;

    const std::string priority =
        "NONE:+VERS-TLS1.0:+3DES-CBC:+ARCFOUR-128:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK";
    for (const char* name : {"elsewhere", "here"}) {
        SCOPED_TRACE(name);
        const int port = free_port();
        test_support::peer_program server;
        ASSERT_TRUE(serve(server,
                          {"gnutls-serv", "--port", std::to_string(port), "--http", "--x509cafile", openssl.path("ca.pem"),
                           "--x509certfile", openssl.path(std::string(name) + ".pem"), "--x509keyfile",
                           openssl.path(std::string(name) + ".key"), "--priority", priority},
                          port));
        lift_with_action("https://127.0.0.1:" + std::to_string(port) + "/");
        const std::string answered = "127.0.0.1:" + std::to_string(port) + "/ answered 200";
        if (std::string(name) == "here") {
            EXPECT_NE(logged(answered), "") << output_of(server);
        } else {
            EXPECT_NE(logged("Certificate refused: elsewhere.example is not a certificate for 127.0.0.1"), "")
                << output_of(server);
            EXPECT_EQ(logged(answered, 1s), "");
        }
    }
}

// Answers that the end of the connection cuts fail; one that ends with the
// connection is whole over HTTP, and over HTTPS only when the server's
// close_notify came before the end.
TEST_F(WebClientSystem, CutAnswersFailAndHttpsEndsOnlyWithCloseNotify) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    if (!tls_relay::available) GTEST_SKIP() << "GnuTLS's development files are not installed (libgnutls28-dev)";
    const int port = free_port();
    test_support::peer_program server;
    const std::string answers = R"({"/cut-head": "HTTP/1.1 200 OK\r\nContent-Le",
        "/short": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
        "/cut-chunks": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly ten b",
        "/open": "HTTP/1.0 200 OK\r\n\r\nopen ended"})";
    ASSERT_TRUE(serve(server, {"python3", "-c", fixed_answers_server, std::to_string(port), answers}, port));
    // GnuTLS in front of the server: one relay ends with close_notify
    // when the server closes, the other closes the TCP connection bare.
    tls_relay bare, notifying;
    notifying.ends_with_close_notify = true;
    int bare_port = 0, notifying_port = 0;
    ASSERT_TRUE(bare.start("127.0.0.1", bare_port, "127.0.0.1", port, folder));
    ASSERT_TRUE(notifying.start("127.0.0.1", notifying_port, "127.0.0.1", port, folder));

    const std::string plain = "http://127.0.0.1:" + std::to_string(port);
    const std::string bare_tls = "https://127.0.0.1:" + std::to_string(bare_port);
    const std::string notifying_tls = "https://127.0.0.1:" + std::to_string(notifying_port);
    const char* const whole = "";  // no failure: the answer is whole
    struct row {
        const std::string& base;
        const char* path;
        const char* failure;  // why the log says the fetch failed
    } rows[] = {
        {plain, "/cut-head", "the connection closed inside the answer's header block"},
        {plain, "/short", "the connection closed before the whole answer came"},
        {plain, "/cut-chunks", "the connection closed inside a chunked answer"},
        {plain, "/open", whole},
        {bare_tls, "/open", "the connection closed without the server's close_notify"},
        {bare_tls, "/short", "the connection closed before the whole answer came"},
        {notifying_tls, "/open", whole},
        {notifying_tls, "/short", "the connection closed before the whole answer came"},
        {notifying_tls, "/cut-head", "the connection closed inside the answer's header block"},
    };
    for (const row& r : rows) {
        const std::string url = r.base + r.path;
        SCOPED_TRACE(url);
        lift_with_action(url);
        const std::string where = url.substr(url.find("//") + 2);
        const bool fails = *r.failure != '\0';
        const std::string line = logged(where + (fails ? ": " + std::string(r.failure) : " answered 200 with 10 bytes"));
        EXPECT_NE(line, "") << phone_log_text(*relay) << output_of(server);
        if (fails) {
            EXPECT_NE(logged(where + " answered 0 with 0 bytes", 2s), "");
        }
    }
    EXPECT_EQ(bare.established(), 2);
    EXPECT_EQ(notifying.established(), 3);
}

// A server that sends a byte of its answer every 100 ms keeps the silence
// timer from running out; the request's deadline ends it all the same.
TEST_F(WebClientSystem, ADrippingServerEndsAtTheRequestDeadline) {
    if (!test_support::program_installed("python3")) GTEST_SKIP() << "python3 is not installed";
    const int port = free_port();
    test_support::peer_program server;
    const std::string answers = R"({"/drip": "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"})";
    ASSERT_TRUE(serve(server, {"python3", "-c", fixed_answers_server, std::to_string(port), answers}, port));
    const std::string where = "127.0.0.1:" + std::to_string(port) + "/drip";
    lift_with_action("http://" + where);
    ASSERT_NE(logged("webclient: GET http://" + where), "");
    // The application's clock moves 20 s at a time, each step a few
    // drops apart: past 120 s the request ends as failed.
    std::string ended;
    for (int step = 0; step < 8 && ended.empty(); step++) {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(logged(where + ": no answer in time", 0ms), "");
        skip(20000);
        ended = logged(where + ": the whole answer did not come in time", step >= 5 ? 2s : 0ms);
    }
    EXPECT_NE(ended, "") << phone_log_text(*relay);
    EXPECT_NE(logged(where + " answered 0 with 0 bytes"), "");
    // The drops had arrived all along: the tunnel carried more than the
    // answer's header block.
    size_t dripped = 0;
    for (const lpcp_message& m : relay->from_lid())
        if (m.is_request("TUNNEL TCP PDU") && m.body == "x") dripped++;
    EXPECT_GE(dripped, 10u);
}

}  // namespace
