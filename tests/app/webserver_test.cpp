// The web server of a phone, driven with the daemon's tunnel messages: the
// listeners, request framing, authentication, path checks, replies in
// pieces, keep-alive closes; and the template expansion, html_encode and
// the trace buffer.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/webserver_fixture.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/digest_auth.h"
#include "foundation/utils.h"
#include "support/random_refusal.h"
#include "support/timers.h"
#include "web/html_encode.h"
#include "web/page_template.h"
#include "web/pcap_buffer.h"

namespace {

using namespace web_test;

// Adds nothing to the fixture but a suite name. GoogleTest builds a new object for each test, so
// the phone, the web root and the stopped clock start afresh and no test may rely on another.
class WebServer : public webserver_fixture {};

// Reads the listener set-up from the phone's own messages. The word after "TUNNEL TCP " (11
// characters) is the verb, so "TUNNEL TCP RSETUP LPCP/1.1" with Name HTTP and Port 80 becomes
// "RSETUP HTTP 80". The SIP tunnel is left out because it is not the web server's.
TEST_F(WebServer, SettingsOpenTheListenersInOrder) {
    start();
    feed(end_of_settings(1));
    std::vector<std::string> lines;
    for (const lpcp_out& m : split(sent()))
        if (m.start_line.compare(0, 10, "TUNNEL TCP") == 0 && m.header("Name") != "SIP")
            lines.push_back(m.start_line.substr(11, m.start_line.find(' ', 11) - 11) + " " + m.header("Name") + " " +
                            m.header("Port"));
    // The whole list is compared, so an extra, missing or reordered message fails too. HTTP and
    // HTTPS are each closed, with port 0, before they are set up, while XMLSOCK is set up without
    // a close.
    EXPECT_EQ(lines, (std::vector<std::string>{"CLOSE HTTP 0", "RSETUP HTTP 80", "RSETUP XMLSOCK 1800",
                                               "CLOSE HTTPS 0", "RSETUP HTTPS 443"}));
    the_phone->settings.set(setting_id::http_port, str("8080"), false);
    const auto moved = split(sent());
    // This has to be an ASSERT: the indexes below subtract from an unsigned size, and with fewer
    // than three messages they would wrap around and read outside the vector.
    ASSERT_GE(moved.size(), 3u);
    // Counted from the end, the message that names the old port comes directly before the one that
    // names the new port, so the old listener is dealt with first.
    EXPECT_EQ(moved[moved.size() - 3].header("Port"), "80");
    EXPECT_EQ(moved[moved.size() - 2].header("Port"), "8080");
    // A port that is not a number is stored as 0 and does not leave the earlier 8080 in place.
    the_phone->settings.set(setting_id::http_port, str("x"), false);
    EXPECT_EQ(the_phone->web.http_port, 0);
    the_phone->settings.set(setting_id::webserver_type, str("HTTPS"), false);
    EXPECT_EQ(the_phone->web.server_type, 1);
    // An empty type does not keep the 1 set just before; it gives 3.
    the_phone->settings.set(setting_id::webserver_type, str(""), false);
    EXPECT_EQ(the_phone->web.server_type, 3);
}

TEST_F(WebServer, PagesFilesAndErrors) {
    start_with({{"http_pass", ""}});
    const std::string page = get("/");
    EXPECT_EQ(page.find("HTTP/1.1 200 Ok\r\nServer: drux embedded\r\nContent-Type: text/html\r\n"
                        "Cache-Control: no-cache\r\nCache-Control: no-store\r\nContent-Length: "),
              0u)
        << page;
    // The 4 skips the blank line "\r\n\r\n" that ends the head, so body holds exactly what
    // Content-Length has to count.
    const std::string body = page.substr(page.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("home Dial</body>"), std::string::npos) << body;
    // No password: the page says that the interface is open.
    EXPECT_NE(body.find("<body><div class=\"open-notice\""), std::string::npos);
    // The length must be that of the page as sent, after the template tag became "Dial" and the
    // notice was inserted, not the size of index.htm on disk.
    EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

    EXPECT_EQ(get("/style.css"), "HTTP/1.1 200 Ok\r\nContent-Length: 21\r\nLast-Modified: 8 Apr 2005 14:54:05 GMT\r\n"
                                 "Cache-Control: public\r\nContent-Type: text/css\r\n\r\nbody { color: black }");
    // "yesterday" is not a date and still gives 304, so here the presence of the header decides
    // and not a comparison with Last-Modified.
    EXPECT_EQ(get("/style.css", "If-Modified-Since: yesterday\r\n"),
              "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(get("/secret.txt"), "") << "no type, no reply";
    // The path comes back inside an HTML page, so its angle brackets must arrive as character
    // references. The spaces of the message turn into &#32; by the same encoding.
    const std::string missing = get("/missing<b>.htm");
    EXPECT_EQ(missing.find("HTTP/1.1 404 Not Found\r\n"), 0u);
    EXPECT_NE(missing.find("missing&#60;b&#62;.htm&#32;not&#32;found"), std::string::npos) << "the message is escaped";
    EXPECT_EQ(get("/x", "", 2).find("HTTP/1.1 404"), 0u);
    // A method the server does not know gets a bare HTML text with no status line, which is why
    // the whole reply is compared.
    EXPECT_EQ(reply_of(exchange("HTTP 3", "HEAD / HTTP/1.1\r\n\r\n")), "<html>Unknown request</html>");
}

TEST_F(WebServer, PathsThatLeaveTheRootAreRefused) {
    start_with({});
    // The link lies inside the web root but points outside it, so a check of the path's text alone
    // would let it through; the file it resolves to has to be checked.
    symlink((directory + "/outside.css").c_str(), (directory + "/html/link.css").c_str());
    // The same way out is written in several forms: plain dots, escaped dots (%2e), escaped or
    // literal backslashes (%5c), escaped slashes (%2F) and a doubled slash. The others are an
    // escaped zero byte that could cut the name short of its .htm ending, a malformed escape (%zz)
    // and the symbolic link.
    for (const char* path : {"/../outside.css", "/%2e%2e/outside.css", "/..%5coutside.css", "/%2E%2E%2Foutside.css",
                             "/style.css%00.htm", "/a\\..\\outside.css", "/%zz", "/link.css", "//../outside.css"}) {
        const std::string reply = get(path);
        EXPECT_EQ(reply.find("HTTP/1.1 404 Not Found"), 0u) << path << "\n" << reply;
        // Looks for the content of outside.css as well, so a reply that carried the file under a
        // 404 status would still fail.
        EXPECT_EQ(reply.find("outside the root"), std::string::npos) << path;
    }
    // %73 is the letter s, so this asks for style.css. It shows that the refusals above do not
    // come from turning down escapes as such.
    EXPECT_EQ(get("/%73tyle.css").find("HTTP/1.1 200 Ok"), 0u) << "escapes are decoded once";
}

TEST_F(WebServer, ALargeReplyLeavesInPiecesOfEightThousandBytes) {
    // The reply head for this file takes 67 bytes, so head and body together make exactly 20000
    // bytes. A change to the head's fields shifts the size of the last piece expected below.
    write("html/big.bmp", std::string(20000 - 67, 'x'));
    start_with({});
    const auto messages = exchange("HTTP 4", "GET /big.bmp HTTP/1.1\r\n\r\n");
    std::vector<size_t> sizes;
    for (const lpcp_out& m : messages)
        if (m.start_line == "TUNNEL TCP PDU LPCP/1.1") {
            EXPECT_EQ(m.header("Name"), "HTTP 4");
            sizes.push_back(m.body.size());
        }
    // The head counts towards the first piece: 8000 + 8000 + 4000 = 20000. The order of the sizes
    // matters too, since the pieces are one stream to the client.
    EXPECT_EQ(sizes, (std::vector<size_t>{8000, 8000, 4000}));
    // The request had no Connection header, so the server closes the tunnel once the last piece
    // has gone out.
    EXPECT_TRUE(closes(messages, "HTTP 4"));
}

TEST_F(WebServer, RequestsArriveInPiecesAndTooLargeOnesAreRefused) {
    start_with({});
    // The cut falls inside the protocol version, before the head is complete. The server must hold
    // these bytes under the tunnel's name and say nothing yet.
    EXPECT_EQ(reply_of(exchange("HTTP 5", "GET /style.css HT")), "");
    EXPECT_EQ(reply_of(exchange("HTTP 5", "TP/1.1\r\n\r\n")).find("HTTP/1.1 200 Ok"), 0u);
    // Three body bytes are sent but 2000000 are announced, so the 413 has to come from the
    // Content-Length field without waiting for the body.
    const auto big = exchange("HTTP 6", "POST /index.htm HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nabc");
    EXPECT_EQ(reply_of(big).find("HTTP/1.1 413"), 0u) << reply_of(big);
    EXPECT_TRUE(closes(big, "HTTP 6"));
    // Covers HTTP 5 as well as HTTP 6: a served connection without keep-alive and a refused one
    // both leave the list.
    EXPECT_EQ(the_phone->web.http_connections.size(), 0);
}

TEST_F(WebServer, KeepAliveConnectionsCloseWhenIdle) {
    start_with({});
    auto first = exchange("HTTP 7", "GET /style.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_FALSE(closes(first, "HTTP 7"));
    EXPECT_EQ(the_phone->print_statistics().find(str("http connections: 1\r\n")) >= 0, true);
    // 999 ms without a close and then one more with it pin the idle time of plain HTTP at exactly
    // 1000 ms. The sent() call in between takes the output so far, so the second check sees new
    // messages only.
    test_support::advance_timers(999);
    EXPECT_FALSE(closes(split(sent()), "HTTP 7"));
    test_support::advance_timers(1);
    EXPECT_TRUE(closes(split(sent()), "HTTP 7"));
    EXPECT_EQ(text(the_phone->web.print_statistics()),
              "http connections: 0\r\nhttps connections: 0\r\nxml connections: 0\r\ntls sessions: 0\r\n");
    // A CLOSE from the daemon removes a connection; its timer never fires.
    exchange("HTTP 8", "GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: HTTP 8\r\nCSeq: 3\r\n\r\n");
    sent();
    // Five times the idle time: a timer left behind by the removed connection would have fired by
    // now and sent a second close.
    test_support::advance_timers(5000);
    EXPECT_FALSE(closes(split(sent()), "HTTP 8"));
    // XML sockets come with ACCEPT and go with CLOSE.
    accept_tunnel("XMLSOCK 2", "1.2.3.4:5", 4);
    // Unlike the HTTP tunnels of these tests, which get a connection with their first bytes, an
    // XML socket is counted as soon as it is accepted.
    EXPECT_EQ(the_phone->web.xml_connections.size(), 1);
    feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: XMLSOCK 2\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(the_phone->web.xml_connections.size(), 0);
}

// An XML socket's bytes are requests on its own connection, answered and
// closed under its own name; bytes of a socket never accepted make nothing,
// and CLOSE leaves no record of the tunnel in any list.
TEST_F(WebServer, XmlSocketBytesStayOnTheirOwnConnection) {
    start_with({});
    accept_tunnel("XMLSOCK 3", "1.2.3.4:5", 4);
    const auto answer = exchange("XMLSOCK 3", "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply_of(answer).find("HTTP/1.1 200 Ok"), 0u);
    // The phone's "200 Ok" to our own PDU message is left out; what remains are the messages the
    // phone sends about the tunnel, and these must bear its name.
    for (const lpcp_out& m : answer)
        if (m.start_line != "LPCP/1.1 200 Ok") { EXPECT_EQ(m.header("Name"), "XMLSOCK 3") << m.start_line; }
    EXPECT_TRUE(closes(answer, "XMLSOCK 3"));
    EXPECT_EQ(count_connections(), 0);

    // The bytes are a complete, valid request, so the missing ACCEPT is the only reason for the
    // empty reply.
    EXPECT_TRUE(reply_of(exchange("XMLSOCK 4", "GET /style.css HTTP/1.1\r\n\r\n")).empty());
    EXPECT_EQ(count_connections(), 0);

    accept_tunnel("XMLSOCK 5", "1.2.3.4:6", 5);
    // Sends 50000 of 600000 announced body bytes, so the request stays incomplete and the
    // connection is still held when CLOSE arrives. The count of 1 below makes sure that CLOSE has
    // something to remove.
    exchange("XMLSOCK 5", "POST /index.htm HTTP/1.1\r\nContent-Length: 600000\r\n\r\n" + std::string(50000, 'x'));
    EXPECT_EQ(count_connections(), 1);
    feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: XMLSOCK 5\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(count_connections(), 0);
}

// A request head must be complete within ten seconds of its first byte (the
// TLS handshake counted), a client may not fall silent that long within a
// body, and an accepted tunnel that sends nothing is closed after that time
// too; a request that completes in time is not cut.
TEST_F(WebServer, RequestsAndSilentTunnelsHaveTheirTime) {
    start_with({});
    const int limit = webserver::request_time_ms;
    // Each case tells from which moment the time runs. With no bytes it is the accept. An
    // unfinished head counts from its first byte, so HTTP 13, whose second piece comes a second
    // after the first, has limit - 1000 left. A body counts from its latest piece, so HTTP 15 has
    // the full limit again. HTTPS 14 sends a record header whose 64 bytes never follow.
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // one a second, after the accept
        int closed_after;                 // ms after the last piece
    } cases[] = {
        {"HTTP 11", {}, limit},
        {"HTTPS 12", {}, limit},
        {"HTTP 13", {"GET /style.css HTTP/1.1\r\n", "Host: phone\r\n"}, limit - 1000},
        {"HTTPS 14", {std::string("\x16\x03\x01\x00\x40", 5)}, limit},
        // A body fast enough for its average rate, then silent.
        {"HTTP 15",
         {"POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", std::string(20000, 'a'), std::string(20000, 'b')},
         limit},
    };
    for (const auto& c : cases) {
        // The names differ from case to case, so that neither a connection nor a timer of an
        // earlier case can be mistaken for this one's.
        accept_tunnel(c.name, "1.2.3.4:5", 7);
        for (const std::string& piece : c.pieces) {
            test_support::advance_timers(1000);
            exchange(c.name, piece);
        }
        // Throws away what the phone has written so far; the two checks below then see only
        // messages caused by the passing time.
        sent();
        // Stops one millisecond short of the deadline and then steps onto it, so a close that
        // comes early fails just as one that comes late.
        test_support::advance_timers(c.closed_after - 1);
        EXPECT_FALSE(closes(split(sent()), c.name)) << c.name;
        test_support::advance_timers(1);
        EXPECT_TRUE(closes(split(sent()), c.name)) << c.name;
    }
    EXPECT_EQ(text(the_phone->web.print_statistics()).find("http connections: 0\r\nhttps connections: 0\r\n"), 0u);

    // The request arrives one millisecond before the silent tunnel would be closed. Afterwards
    // nearly the whole keep-alive time passes without a close, so the timer from the accept must
    // have been replaced and not merely left running.
    accept_tunnel("HTTP 16", "1.2.3.4:5", 7);
    test_support::advance_timers(limit - 1);
    EXPECT_EQ(reply_of(exchange("HTTP 16", "GET /style.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"))
                  .find("HTTP/1.1 200 Ok"),
              0u);
    test_support::advance_timers(webserver::http_keep_alive_ms - 1);
    EXPECT_FALSE(closes(split(sent()), "HTTP 16")) << "the keep-alive time rules after the reply";
}

// All connections together hold at most max_buffered request bytes: beyond
// it the oldest incomplete request of the client address that holds the
// most goes with its connection (here all come from one address).
TEST_F(WebServer, BufferedRequestBytesAreBoundedTogether) {
    start_with({});
    const std::string head = "POST /index.htm HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    const int each = 900000;
    // The number of requests of 900000 bytes that fit whole. If the limit were 4000000, fit would
    // be 4, and the fifth request would bring the total to 4500000 and push one out.
    const int fit = webserver::max_buffered / each;
    // Runs to fit inclusive, one request more than there is room for. The names start at HTTP 30,
    // so that is the oldest one, and its close must come in the exchange that goes over the limit
    // and in none before it.
    for (int i = 0; i <= fit; i++) {
        const std::string name = "HTTP " + std::to_string(30 + i);
        // Head and filler together make exactly 900000 bytes, less than the 1000000 announced for
        // the body alone, so each request stays incomplete and keeps its bytes buffered.
        const auto messages = exchange(name, head + std::string(each - head.size(), 'x'));
        EXPECT_EQ(closes(messages, "HTTP 30"), i == fit) << name;
    }
    // The newcomer takes the place of the one dropped, so the count is fit and not fit + 1.
    EXPECT_EQ(the_phone->web.http_connections.size(), fit);
    EXPECT_EQ(the_phone->web.find_http(30), the_phone->web.http_connections.end());
}

TEST_F(WebServer, BasicAuthenticationIsExact) {
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}});
    const std::string challenge = get("/style.css");
    EXPECT_EQ(challenge, "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"drux\"\r\n"
                         "Content-Type: text/plain\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n");
    // The near misses are a different case in password or user, a longer password that starts with
    // the right one, an empty password, and credentials without a colon.
    const struct {
        const char* credentials;
        bool passes;
    } cases[] = {{"admin:Secret", true}, {"admin:secret", false}, {"ADMIN:Secret", false},
                 {"admin:Secret2", false}, {"admin:", false}, {"", false}};
    for (const auto& c : cases) {
        const std::string reply =
            get("/style.css", "Authorization: Basic " + text(utils::base64_encode(str(c.credentials))) + "\r\n");
        // Comparing with passes tests both directions: good credentials must get the file and bad
        // ones must not.
        EXPECT_EQ(reply.find("HTTP/1.1 200 Ok") == 0, c.passes) << c.credentials;
    }
    // With a password set, pages carry no notice.
    const std::string page = get("/", "Authorization: Basic " + text(utils::base64_encode(str("admin:Secret"))) + "\r\n");
    EXPECT_EQ(page.find("open-notice"), std::string::npos);
    EXPECT_NE(page.find("home Dial"), std::string::npos);
}

// A Digest challenge is never built from no random bytes: the request is
// answered 503 with a log line, and once the kernel gives
// random bytes again the challenge comes as usual.
TEST_F(WebServer, WithoutRandomBytesNoDigestChallengeGoesOut) {
    // http_scheme "on" makes the server challenge with Digest instead of Basic, and that challenge
    // needs a random nonce.
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}, {"http_scheme", "on"}});
    std::string refused;
    ASSERT_TRUE(test_support::without_random([&] { refused = get("/style.css"); }));
    EXPECT_EQ(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << refused;
    // The 503 reply must not carry a nonce at all, since one made without random bytes could be
    // predicted or repeated.
    EXPECT_EQ(refused.find("nonce"), std::string::npos) << refused;
    EXPECT_EQ(test_support::log_lines_with("webserver: no random nonce for "), 1);
    const std::string challenge = get("/style.css");
    EXPECT_EQ(challenge.find("HTTP/1.1 401 Unauthorized\r\n"), 0u) << challenge;
    // Skips the 7 characters of nonce=" and 32 more; a quote at that place proves that the nonce
    // is exactly 32 characters long.
    EXPECT_EQ(challenge.substr(challenge.find("nonce=\"") + 7 + 32, 1), "\"") << challenge;
}

TEST_F(WebServer, DigestTakesOnlyOurOwnFreshNoncesOnce) {
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}, {"http_scheme", "on"}, {"dns_domain", "example.org"}});
    const std::string challenge = get("/style.css");
    ASSERT_EQ(challenge.find("HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Digest REALM=\"example.org\", "
                             "qop=\"auth\", nonce=\""),
              0u)
        << challenge;
    const size_t at = challenge.find("nonce=\"") + 7;
    const std::string nonce = challenge.substr(at, 32);

    // uri is what the client hashes and names in its header, request_uri is what the GET line asks
    // for. They are separate so that one case can let them differ.
    struct attempt {
        const char* what;
        std::string nonce, nc, realm, uri, request_uri, user, password;
        bool passes;
    };
    // The order matters, as the attempts share one nonce and the server remembers its counts. The
    // refused cases after "next count" each use a count not seen before, so they fail for the
    // reason in their name and not as a replay.
    const std::vector<attempt> attempts = {
        {"good", nonce, "00000001", "example.org", "/style.css", "/style.css", "admin", "Secret", true},
        {"replayed count", nonce, "00000001", "example.org", "/style.css", "/style.css", "admin", "Secret", false},
        {"next count", nonce, "00000002", "example.org", "/style.css", "/style.css", "admin", "Secret", true},
        {"made-up nonce", std::string(32, 'a'), "00000001", "example.org", "/style.css", "/style.css", "admin", "Secret", false},
        {"other realm", nonce, "00000003", "other", "/style.css", "/style.css", "admin", "Secret", false},
        {"other uri", nonce, "00000004", "example.org", "/index.htm", "/style.css", "admin", "Secret", false},
        {"other user", nonce, "00000005", "example.org", "/style.css", "/style.css", "root", "Secret", false},
        {"wrong password", nonce, "00000006", "example.org", "/style.css", "/style.css", "admin", "secret", false},
    };
    for (const attempt& a : attempts) {
        // The response is computed from the attempt's own values, so it agrees with its header.
        // The made-up nonce, for instance, comes with a correct digest and must be refused because
        // the server never issued it.
        const str response = digest_response(s(a.nonce), s(a.user), s(a.realm), s(a.password), str("GET"), s(a.uri),
                                             str("auth"), s(a.nc), str("c0ffee"));
        const std::string header = "Authorization: Digest username=\"" + a.user + "\", realm=\"" + a.realm +
                                   "\", nonce=\"" + a.nonce + "\", uri=\"" + a.uri + "\", qop=auth, nc=" + a.nc +
                                   ", cnonce=\"c0ffee\", response=\"" + text(response) + "\"\r\n";
        EXPECT_EQ(get(a.request_uri, header).find("HTTP/1.1 200 Ok") == 0, a.passes) << a.what;
    }
    // A nonce is good for a bounded time.
    clock_advance(301 * 1000);
    // Count 9 has not been used and user, realm and password are right, so the nonce's age of 301
    // seconds is what brings the 401.
    const str late = digest_response(s(nonce), str("admin"), str("example.org"), str("Secret"), str("GET"),
                                     str("/style.css"), str("auth"), str("00000009"), str("c0ffee"));
    EXPECT_EQ(get("/style.css", "Authorization: Digest username=\"admin\", realm=\"example.org\", nonce=\"" + nonce +
                                    "\", uri=\"/style.css\", qop=auth, nc=00000009, cnonce=\"c0ffee\", response=\"" +
                                    text(late) + "\"\r\n")
                  .find("HTTP/1.1 401"),
              0u);
}

// The Digest header of a right answer for that nonce and count.
std::string digest_header(const std::string& nonce, const std::string& nc, const std::string& realm,
                          const std::string& password = "Secret") {
    // Method, path and client nonce are fixed here and repeated in the header text below; both
    // places must agree or the digest no longer matches. The header therefore fits GET requests
    // for /style.css only.
    const str response = digest_response(s(nonce), str("admin"), s(realm), s(password), str("GET"), str("/style.css"),
                                         str("auth"), s(nc), str("c0ffee"));
    return "Authorization: Digest username=\"admin\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"/style.css\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + text(response) +
           "\"\r\n";
}

std::string nonce_of(const std::string& challenge) {
    // A reply without a challenge gives an empty string. Callers have to check for it, or they
    // would go on with an empty nonce.
    const size_t at = challenge.find("nonce=\"");
    return at == std::string::npos ? std::string() : challenge.substr(at + 7, 32);
}

TEST_F(WebServer, DigestRenewsStaleNoncesAndTakesCountsOutOfOrder) {
    // Without a domain the realm is the one of the Basic challenge.
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}, {"http_scheme", "on"}});
    const std::string challenge = get("/style.css");
    ASSERT_EQ(challenge.find("HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Digest REALM=\"drux\", "), 0u)
        << challenge;
    // The first challenge answers a request without credentials, so there is no old nonce that
    // could be stale.
    EXPECT_EQ(challenge.find("stale"), std::string::npos);
    const std::string nonce = nonce_of(challenge);

    // Parallel requests arrive out of order: each count once, within the
    // window below the highest.
    const struct {
        const char* nc;
        bool passes;
    } counts[] = {{"00000003", true}, {"00000001", true}, {"00000002", true}, {"00000002", false},
                  {"00000028", true}, {"00000009", true}, {"00000008", false}, {"00000009", false}};
    for (const auto& c : counts) {
        const std::string reply = get("/style.css", digest_header(nonce, c.nc, "drux"));
        EXPECT_EQ(reply.find("HTTP/1.1 200 Ok") == 0, c.passes) << c.nc;
        // A refused count with the right password gets a new nonce, stale.
        if (!c.passes) { EXPECT_NE(reply.find("\", stale=true\r\n"), std::string::npos) << reply; }
    }

    // Past its lifetime the nonce is renewed without asking for the password.
    clock_advance(301 * 1000);
    // Count 30 is higher than those before it and the password is right, so age is the one thing
    // wrong. The stale mark tells a browser to retry with the new nonce without asking its user.
    const std::string renewed = get("/style.css", digest_header(nonce, "00000030", "drux"));
    EXPECT_EQ(renewed.find("HTTP/1.1 401 Unauthorized"), 0u);
    EXPECT_NE(renewed.find("stale=true"), std::string::npos) << renewed;
    const std::string fresh = nonce_of(renewed);
    EXPECT_NE(fresh, nonce);
    // A new nonce has its own counts: 1 is accepted again although the old nonce has used it.
    EXPECT_EQ(get("/style.css", digest_header(fresh, "00000001", "drux")).find("HTTP/1.1 200 Ok"), 0u);
    // A wrong password is no stale nonce.
    const std::string wrong = get("/style.css", digest_header(nonce, "00000031", "drux", "secret"));
    EXPECT_EQ(wrong.find("HTTP/1.1 401"), 0u);
    // Same expired nonce, wrong password: with stale=true a browser would retry the bad password
    // by itself, so the mark must depend on a correct digest.
    EXPECT_EQ(wrong.find("stale"), std::string::npos);
}

TEST_F(WebServer, OneClientCannotPushOutTheDigestNoncesOfOthers) {
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}, {"http_scheme", "on"}, {"dns_domain", "example.org"}});
    int cseq = 500;
    // The remote address is given with the accept, because that is how the server learns which
    // client a tunnel belongs to. Each message takes a new CSeq.
    auto accept = [&](int tunnel, const std::string& remote) {
        accept_tunnel("HTTP " + std::to_string(tunnel), remote, cseq++);
    };
    accept(1, "192.0.2.1:40000");
    const std::string nonce = nonce_of(get("/style.css", "", 1));
    // Stops the test if no challenge came; with an empty nonce the last check would say nothing
    // about nonces being pushed out.
    ASSERT_EQ(nonce.size(), 32u);
    // Another client asks for challenge after challenge.
    for (int tunnel = 100; tunnel < 200; tunnel++) {
        // A hundred tunnels from one address but with different ports, 30100 to 30199. Nonces have
        // to be accounted for by address, or each of these would count as a client of its own.
        accept(tunnel, "192.0.2.66:" + std::to_string(30000 + tunnel));
        get("/style.css", "", tunnel);
    }
    // The first client comes back on another tunnel and from another port, so its nonce must not
    // be bound to the connection that fetched it.
    accept(2, "192.0.2.1:40001");
    EXPECT_EQ(get("/style.css", digest_header(nonce, "00000001", "example.org"), 2).find("HTTP/1.1 200 Ok"), 0u);
}

TEST_F(WebServer, TheDigestRealmCannotEndItsHeader) {
    start_with({{"http_user", "admin"}, {"http_pass", "Secret"}, {"http_scheme", "on"},
                {"dns_domain", "evil\"\r\nSet-Cookie: x=1"}});
    const std::string challenge = get("/style.css");
    // Quote, carriage return and line feed are dropped from the realm and the rest stays as plain
    // text inside the quotes. Position 27 is where the status line "HTTP/1.1 401 Unauthorized\r\n"
    // ends, so the challenge is the first header.
    EXPECT_EQ(challenge.find("Www-Authenticate: Digest REALM=\"evilSet-Cookie: x=1\", qop="), 27u) << challenge;
    EXPECT_EQ(challenge.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(WebServer, CrossSiteRequestsThatChangeStateAreRefused) {
    start_with({});
    // Requests without any of these headers pass, as do those whose origin or referer names the
    // host in the Host field, "phone". The refused referer has "phone" in its path, so searching
    // for the host name anywhere in the address would not be enough.
    const struct {
        const char* headers;
        bool refused;
    } cases[] = {{"", false},
                 {"Origin: http://phone\r\n", false},
                 {"Referer: http://phone/index.htm\r\n", false},
                 {"Origin: http://evil.example\r\n", true},
                 {"Origin: null\r\n", true},
                 {"Referer: http://evil.example/phone/\r\n", true},
                 {"Sec-Fetch-Site: cross-site\r\n", true}};
    for (const auto& c : cases) {
        // A GET with a query counts as a change of state, like the POST below; the last check
        // shows that the same page without a query does not.
        EXPECT_EQ(get("/index.htm?reboot=1", c.headers).find("HTTP/1.1 403") == 0, c.refused) << c.headers;
        const std::string post = reply_of(exchange(
            "HTTP 9", std::string("POST /index.htm HTTP/1.1\r\nHost: phone\r\n") + c.headers + "Content-Length: 3\r\n\r\na=b"));
        EXPECT_EQ(post.find("HTTP/1.1 403") == 0, c.refused) << c.headers;
    }
    // Reading a page is no state change.
    EXPECT_EQ(get("/index.htm", "Origin: http://evil.example\r\n").find("HTTP/1.1 200"), 0u);
}

TEST_F(WebServer, ServerTypeRefusesPlainHttp) {
    start_with({{"webserver_type", "https"}});
    const auto messages = exchange("HTTP 3", "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply_of(messages).find("HTTP/1.1 403 Forbidden"), 0u);
    // The expected text goes through html_encode because the error page is encoded too: its spaces
    // arrive as &#32;, and a search for the plain sentence would find nothing.
    EXPECT_NE(reply_of(messages).find(text(html_encode(str("This request requires a secure connection")))), std::string::npos);
    EXPECT_TRUE(closes(messages, "HTTP 3"));
}

TEST_F(WebServer, ServerTypeRefusesTls) {
    start_with({{"webserver_type", "http"}});
    // A TLS handshake record of five bytes whose content is no real handshake message. The
    // explicit length of 10 keeps the zero byte, which would otherwise end the string.
    const auto messages = exchange("HTTPS 5", std::string("\x16\x03\x01\x00\x05hello", 10));
    const std::string alert = reply_of(messages);
    // The alert is the whole reply, sent unencrypted since no handshake took place: record type,
    // version, a length of 2, then level 2 for fatal and 0x31 (49) for access_denied.
    EXPECT_EQ(alert, std::string("\x15\x03\x01\x00\x02\x02\x31", 7)) << "one fatal access_denied alert";
    EXPECT_TRUE(closes(messages, "HTTPS 5"));
    EXPECT_EQ(the_phone->web.https_connections.size(), 0);
}

TEST_F(WebServer, HttpsServesAPageAndKeepsAnIdleConnectionTenSeconds) {
    start_with({});
    tls_connection client(1);
    client.start();
    std::string page;
    bool closed = false;
    // Our client's records go in as the tunnel's PDUs; the phone's records
    // come back to it.
    for (int round = 0; round < 10 && page.find("home Dial") == std::string::npos; round++) {
        // The request must wait for the end of the handshake. Once part of a page has arrived,
        // page is no longer empty, so it is not sent again.
        if (client.established() && round < 9 && page.empty())
            client.send(str("GET /index.htm HTTP/1.1\r\nHost: phone\r\nConnection: Keep-Alive\r\n\r\n"));
        const str records = client.take_output();
        // With nothing left to send the client cannot move the exchange forward, so the loop ends
        // here and the checks below report how far it came.
        if (records.is_empty()) break;
        const auto messages = exchange("HTTPS 3", text(records));
        // Gathers closes over the rounds, so that one during the handshake is noticed as well and
        // not only one in the last round.
        closed |= closes(messages, "HTTPS 3");
        client.receive(s(reply_of(messages)));
        page += text(client.take_received());
    }
    EXPECT_TRUE(client.established());
    EXPECT_NE(page.find("HTTP/1.1 200 Ok"), std::string::npos) << page;
    EXPECT_NE(page.find("home Dial"), std::string::npos);
    EXPECT_FALSE(closed);
    // An idle HTTPS connection is kept for 10000 ms, ten times as long as a plain one, again
    // checked to the millisecond.
    test_support::advance_timers(9999);
    EXPECT_FALSE(closes(split(sent()), "HTTPS 3"));
    test_support::advance_timers(1);
    EXPECT_TRUE(closes(split(sent()), "HTTPS 3"));
    EXPECT_EQ(the_phone->web.https_connections.size(), 0);
}

// A phone-book upload (CSV of `rows` rows) as a browser posts it.
std::string phone_book_post(int rows) {
    // The heading line counts as a row when the phone reads the file, so a book of 70 contacts
    // reports 71 rows.
    std::string book = "Name,Number\r\n";
    for (int i = 0; i < rows; i++) book += "Contact with a rather longer name " + std::to_string(i) + "," + std::to_string(100000 + i) + "\r\n";
    const std::string boundary = "----form7MA4YWxk";
    // Three parts: the file, its type and the page to show afterwards. Each delimiter is the
    // boundary with two dashes in front, and the last has two more behind it, which marks the end
    // of the form.
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"user_file\"; "
                             "filename=\"book.csv\"\r\nContent-Type: text/csv\r\n\r\n" + book + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file_type\"\r\n\r\ncsv\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"redirect_page\"\r\n\r\nprev.htm\r\n--" +
                             boundary + "--\r\n";
    // Content-Length is taken from the finished body. If it were too small, the server would stop
    // before the closing boundary; if too large, it would wait for bytes that never come.
    return "POST /adr.htm HTTP/1.1\r\nHost: phone\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(WebServer, HttpsUploadsSpanRecordsAndPdus) {
    start_with({});
    // This is the page named by redirect_page in the form, so the answer to the upload shows the
    // outcome. The square brackets let the test compare the message from end to end.
    write("html/prev.htm", "[<?ssi upload_message?>]");
    const struct {
        int rows;
        size_t record;  // plaintext bytes per record
        size_t piece;   // bytes per tunnel PDU
    } cases[] = {
        {70, 16000, 100000},  // about 3.4 KB: one record in one PDU
        {70, 1000, 4000},     // the same in records that the daemon's reads of
                              // 4000 bytes cut between the request's parts
        {900, 16000, 4000},   // about 40 KB: records span PDUs
        {900, 700, 1500},     // many small records, cut anywhere
        {900, 5000, 333},
        {900, 16000, 100000}, // records that come all at once
    };
    int tunnel = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, records of " + std::to_string(c.record) + ", PDUs of " +
                     std::to_string(c.piece));
        const std::string request = phone_book_post(c.rows);
        // A tunnel of its own for each case, from HTTPS 20 on, so no TLS state or half-read
        // request passes from one case to the next.
        const std::string name = "HTTPS " + std::to_string(tunnel++);
        tls_connection client(1);
        client.start();
        std::string reply;
        bool request_sent = false, closed = false;
        for (int round = 0; round < 20 && !closed; round++) {
            if (client.established() && !request_sent) {
                // Cuts the plaintext without regard to its content, so a record may end inside a
                // header, a boundary or a row. The last one is shorter, since substr stops at the
                // end.
                for (size_t at = 0; at < request.size(); at += c.record) client.send(s(request.substr(at, c.record)));
                request_sent = true;
            }
            const std::string out = text(client.take_output());
            if (out.empty()) break;
            std::string back;
            // Cuts the encrypted stream independently of the records. With pieces of 333 bytes and
            // records of 5000 one record spans many PDUs; with pieces of 100000 several records
            // share one.
            for (size_t at = 0; at < out.size(); at += c.piece) {
                const auto messages = exchange(name, out.substr(at, c.piece));
                back += reply_of(messages);
                closed |= closes(messages, name);
            }
            // The replies to a round's pieces are joined first and given to the client together,
            // in the order in which they were sent.
            client.receive(s(back));
            reply += text(client.take_received());
        }
        EXPECT_EQ(reply.find("HTTP/1.1 200 Ok"), 0u) << reply;
        // A lost or doubled piece would change the number of rows. The expected number is one more
        // than the contacts: 71 for 70 and 901 for 900.
        EXPECT_NE(reply.find("[Rows read: " + std::to_string(c.rows + 1) + "]"), std::string::npos) << reply;
    }
    // Guards the sizes that the cases above count on: should the generated book shrink, the large
    // uploads might no longer span several PDUs.
    EXPECT_GE(phone_book_post(70).size(), 3400u);
    EXPECT_GE(phone_book_post(900).size(), 40000u);
}

TEST_F(WebServer, TheTraceFileIsServedFromTheCaptureBuffer) {
    start_with({});
    the_phone->pcap.add(str("0123456789abcdef-packet"));
    const std::string reply = get("/trace.pcap");
    // 47 is the capture file's header of 24 bytes plus the 23 bytes added above.
    EXPECT_EQ(reply.find("HTTP/1.1 200 Ok\r\nContent-Length: 47\r\nContent-Type: application/unknown\r\n\r\n"), 0u)
        << reply;
    EXPECT_EQ(reply.substr(reply.size() - 23), "0123456789abcdef-packet");
}

TEST(PcapBuffer, KeepsLessThanHalfAMegabyte) {
    pcap_buffer buffer;
    // An empty buffer still gives a valid file, the 24-byte header alone. The length is written
    // out because the header contains zero bytes.
    EXPECT_EQ(text(buffer.get_file()), std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x01\0\0\0", 24));
    buffer.add(str('a', 250123));
    buffer.add(str('b', 200456));
    // The first two records hold 450579 bytes; this one would make 551368, so the oldest is
    // dropped and 200456 + 100789 = 301245 remain.
    buffer.add(str('c', 100789));
    EXPECT_EQ(buffer.total, 301245);
    EXPECT_EQ(buffer.records.size(), 2);
    pcap_buffer exact;
    exact.add(str('a', 499000));
    // Brings the total to 499999, one byte under the limit, and nothing is dropped.
    exact.add(str('b', 999));
    EXPECT_EQ(exact.total, 499999);
    pcap_buffer huge;
    // A single record of 500000 bytes reaches the limit by itself and is not kept, even in an
    // empty buffer.
    huge.add(str('a', 500000));
    EXPECT_EQ(huge.total, 0);
    EXPECT_EQ(huge.records.size(), 0);
}

TEST(HtmlEncode, EscapesEverythingButHarmlessPrintables) {
    // Line feeds become a break and carriage returns vanish, so "\r\n" gives one break and not
    // two. Quotes pass unchanged, so this encoding alone does not suit a quoted attribute. Bytes
    // from 127 up are written as unsigned numbers: 0xc3 gives 195, not a negative value.
    const struct {
        std::string in, out;
    } cases[] = {{"a<b\r\n\r\nc", "a&#60;b<br>\n<br>\nc"},
                 {"x y%z&", "x&#32;y&#37;z&#38;"},
                 {"\n\n\r\r", "<br>\n<br>\n"},
                 {"\"'", "\"'"},
                 {"\x7f\xc3", "&#127;&#195;"}};
    for (const auto& c : cases) EXPECT_EQ(text(html_encode(s(c.in))), c.out) << c.in;
}

class PageTemplate : public WebServer {};

TEST_F(PageTemplate, ExpansionTable) {
    // admin_mode "false" makes the ADMIN sections disappear. The user name contains a quote and
    // angle brackets so that the variable tag has something to escape; the quote becomes &quot;
    // there, which html_encode does not do.
    start_with({{"admin_mode", "false"}, {"http_user", "a\"<b>"}});
    write("html/part.htm", "[part <?lng index_dialnumberbutton ?>]");
    // When skips are nested, the end of the inner LDAP section does not end the ADMIN one, so z
    // stays hidden. skiponv goes by whether a setting has a value: http_user has one and shows its
    // text, dns_domain has none. A tag that is never closed is copied as it stands, and an
    // included file is expanded as well.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a<?xml version=\"1.0\"?>b", "ab"},
        {"<?lng index_dialnumberbutton ?>", "Dial"},
        {"<?lng no_such_key ?>!", "!"},
        {"<?LNG index_dialnumberbutton ?>", "Dial"},
        {"<?ssi?>x", "x"},
        {"a<?ssi skipon ADMIN ?>hidden<?lng index_dialnumberbutton ?><?ssi skipoff ADMIN ?>b", "ab"},
        {"a<?ssi skipon SIP ?>shown<?ssi skipoff SIP ?>b", "ashownb"},
        {"<?ssi skipon ADMIN ?>x<?ssi skipon LDAP ?>y<?ssi skipoff LDAP ?>z<?ssi skipoff ADMIN ?>!", "!"},
        {"<?ssi skipon ADMIN ?>dropped<?ssi variable http_user ?>tail", "tail"},
        {"<?ssi skiponv http_user ?>kept<?ssi skiponv dns_domain ?>dropped<?ssi skipoffv dns_domain ?>.", "kept."},
        {"v=<?ssi variable http_user ?>", "v=a&quot;&#60;b&#62;"},
        {"<?ssi file part.htm ?>", "[part Dial]"},
        {"<?ssi file ../outside.css ?>", ""},
        {"before <?ssi variable http_user", "before <?ssi variable http_user"},
        {"<?unknown tag ?>z", "z"},
    };
    for (const auto& c : cases) {
        // The flag is both read and written by the expansion, so it is reset for each case; a
        // section left open in one would otherwise hide the start of the next.
        int skip = 0;
        EXPECT_EQ(text(expand_template(the_phone->web, str(c.in), skip)), c.out) << c.in;
    }
    // Text after the last tag is kept while skipping; the caller's flag
    // stays set.
    int skip = 0;
    EXPECT_EQ(text(expand_template(the_phone->web, str("<?ssi skipon ADMIN ?>gone<?lng x ?>end"), skip)), "end");
    EXPECT_EQ(skip, 1);
    // German.
    the_phone->web.language = 1;
    skip = 0;
    // Compares with the translation table itself, so a reworded German text does not break the
    // test, which is about the language being passed on.
    EXPECT_EQ(text(expand_template(the_phone->web, str("<?lng index_dialnumberbutton ?>"), skip)),
              text(translate_web(str("index_dialnumberbutton"), 1)));
}

}  // namespace
