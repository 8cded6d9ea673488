// What one client may take of the web server: the XML socket under each
// server type, the time a request body may take, and which connection goes
// when all of them together hold too many request bytes.
#include <algorithm>
#include <string>

#include "app/webserver_fixture.h"
#include "support/timers.h"

namespace {

using namespace web_test;

class WebServerLimits : public webserver_fixture {
protected:
    static std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
};

// Port 1800 serves what port 80 serves under the same server type, and
// refuses what it refuses, with the same answer.
TEST_F(WebServerLimits, TheXmlSocketAnswersUnderEachServerTypeAsPlainHttpDoes) {
    start_with({});
    const struct {
        const char* type;
        bool served;
    } types[] = {{"http_https", true}, {"http", true}, {"https", false}, {"off", false}};
    int tunnel = 10;
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        the_phone->settings.set(setting_id::webserver_type, str(t.type), false);
        const std::string request = "GET /index.htm HTTP/1.1\r\nHost: phone\r\n\r\n";
        const std::string http = "HTTP " + std::to_string(tunnel++);
        const std::string xml = "XMLSOCK " + std::to_string(tunnel++);
        accept_tunnel(http);
        const std::string plain = reply_of(exchange(http, request));
        accept_tunnel(xml);
        const auto answer = exchange(xml, request);
        EXPECT_EQ(status_of(reply_of(answer)), status_of(plain));
        EXPECT_EQ(status_of(plain), t.served ? "HTTP/1.1 200 Ok" : "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(reply_of(answer).find("home Dial") != std::string::npos, t.served) << reply_of(answer);
        EXPECT_TRUE(closes(answer, xml));
        EXPECT_EQ(count_connections(), 0);
    }
    // As on an HTTP connection, the type is checked with the first bytes: a
    // socket accepted before the type changed is refused all the same.
    the_phone->settings.set(setting_id::webserver_type, str("http_https"), false);
    accept_tunnel("XMLSOCK 30");
    the_phone->settings.set(setting_id::webserver_type, str("https"), false);
    EXPECT_EQ(status_of(reply_of(exchange("XMLSOCK 30", "GET /index.htm HTTP/1.1\r\n\r\n"))),
              "HTTP/1.1 403 Forbidden");
}

// Once its head is complete, a request's body must arrive at one kilobyte a
// second on average, checked every ten seconds: a trickle is closed however
// often its bytes come, a slow but steady upload is served.
TEST_F(WebServerLimits, ABodyMustKeepUpItsAverageRate) {
    start_with({});
    const int check = webserver::rate_check_ms;
    const struct {
        const char* name;
        int length;           // Content-Length of the body
        int first;            // body bytes sent with the head
        int each;             // body bytes sent every `every` ms after it
        int every;
        int closed_at;        // ms after the head; 0 when it is served
    } cases[] = {
        {"one byte every nine seconds", 1000000, 0, 1, 9000, check},
        {"ten bytes a second", 1000000, 0, 10, 1000, check},
        {"a quick start, then a trickle", 1000000, 25000, 1, 5000, 3 * check},
        {"a megabyte at 64 kB/s", 1000000, 0, 64000, 1000, 0},
        {"two kilobytes a second", 60000, 0, 2000, 1000, 0},
        {"a small body at once", 100, 100, 0, 1000, 0},
    };
    int tunnel = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "HTTP " + std::to_string(tunnel++);
        accept_tunnel(name);
        int sent_bytes = c.first;
        std::string reply = reply_of(exchange(name, "POST /index.htm HTTP/1.1\r\nHost: phone\r\nContent-Length: " +
                                                        std::to_string(c.length) + "\r\n\r\n" +
                                                        std::string(c.first, 'x')));
        // The clock moves a second at a time; the body bytes follow their
        // pace.
        bool closed = false;
        int elapsed = 0;
        while (!closed && reply.empty() && elapsed < 20 * check) {
            test_support::advance_timers(1000);
            elapsed += 1000;
            closed = closes(split(sent()), name);
            if (closed || elapsed % c.every != 0) continue;
            const int n = std::min(c.each, c.length - sent_bytes);
            sent_bytes += n;
            const auto messages = exchange(name, std::string(n, 'x'));
            reply = reply_of(messages);
            closed = closes(messages, name);
        }
        if (c.closed_at) {
            EXPECT_TRUE(closed);
            EXPECT_TRUE(reply.empty()) << reply.substr(0, 100);
            EXPECT_GT(elapsed, c.closed_at - check);
            EXPECT_LE(elapsed, c.closed_at);
            EXPECT_GE(test_support::log_lines_with("since its request head"), 1);
        } else {
            EXPECT_EQ(status_of(reply), "HTTP/1.1 200 Ok");
            EXPECT_EQ(sent_bytes, c.length);
        }
        EXPECT_EQ(count_connections(), 0);
        log_buffer_clear();
    }
}

// Once answered, a connection is closed or waits for its next request for
// the keep-alive time, however large the answer and whether or not its
// client reads; only a pushlet page that is there keeps it open.
TEST_F(WebServerLimits, AnsweredConnectionsEndUnlessAPushletPageWasServed) {
    write("html/big.bmp", std::string(200000, 'b'));
    start_with({});
    const struct {
        const char* request;
        bool pushlet_page;  // whether the web root holds pushlet.htm
        const char* status;
        int closed_after;  // ms after the answer; -1 when it stays open
    } cases[] = {
        {"GET /big.bmp HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 Ok", 0},
        {"GET /big.bmp HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", false, "HTTP/1.1 200 Ok",
         webserver::http_keep_alive_ms},
        {"GET /pushlet.htm HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", 0},
        {"GET /pushlet.htm HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", false, "HTTP/1.1 404 Not Found",
         webserver::http_keep_alive_ms},
        {"GET /pushlet.htm HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 Ok", -1},
    };
    int tunnel = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        if (c.pushlet_page) write("html/pushlet.htm", "<html><body>pushed</body></html>");
        const std::string name = "HTTP " + std::to_string(tunnel++);
        accept_tunnel(name);
        const auto answer = exchange(name, c.request);
        EXPECT_EQ(status_of(reply_of(answer)), c.status);
        EXPECT_EQ(closes(answer, name), c.closed_after == 0);
        if (c.closed_after > 0) {
            test_support::advance_timers(c.closed_after);
            EXPECT_TRUE(closes(split(sent()), name));
        }
        if (c.closed_after >= 0) { EXPECT_EQ(count_connections(), 0); }
    }
    test_support::advance_timers(3600 * 1000);
    EXPECT_EQ(count_connections(), 1) << "the served pushlet stays";
}

// When all connections together hold more than the bound, a connection of
// the client address that holds the most request bytes goes: one host's
// partial bodies cannot push out another host's upload, even one that
// started earlier.
TEST_F(WebServerLimits, OneHostsPartialBodiesCannotPushOutAnotherHostsUpload) {
    start_with({});
    const std::string head = "POST /index.htm HTTP/1.1\r\nHost: phone\r\nContent-Length: 1000000\r\n\r\n";
    const int part = 900000;
    const std::string rest(1000000 - (part - head.size()), 'u');
    // As many partial bodies of the other host as fit beside the upload,
    // and one more.
    const int fit = (webserver::max_buffered - part) / part;
    int cseq = 100;
    for (const char* kind : {"HTTP", "XMLSOCK"}) {
        SCOPED_TRACE(kind);
        const int first = kind[0] == 'H' ? 50 : 70;
        const auto name = [&](int i) { return std::string(kind) + " " + std::to_string(first + i); };
        accept_tunnel(name(0), "10.0.0.7:4000");
        exchange(name(0), head + std::string(part - head.size(), 'u'));
        for (int i = 1; i <= fit + 1; i++) {
            accept_tunnel(name(i), "10.0.0.9:" + std::to_string(5000 + i));
            const auto messages = exchange(name(i), head + std::string(part - head.size(), 'x'));
            EXPECT_FALSE(closes(messages, name(0))) << name(i);
            // The other host loses its own oldest.
            EXPECT_EQ(closes(messages, name(1)), i == fit + 1) << name(i);
        }
        // The upload completes and is answered.
        EXPECT_EQ(status_of(reply_of(exchange(name(0), rest))), "HTTP/1.1 200 Ok");
        for (int i = 2; i <= fit + 1; i++)
            feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + name(i) + "\r\nCSeq: " + std::to_string(cseq++) +
                 "\r\n\r\n");
        sent();
        EXPECT_EQ(count_connections(), 0);
    }
}

}  // namespace
