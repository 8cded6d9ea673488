// The web client on a phone whose daemon is the test: requests through the
// "WC" tunnels, answers in pieces, bounds, the proxy and the answer time.
#include <gtest/gtest.h>

#include "app/dns_test_support.h"
#include "web/webclient.h"
#include "web_client_fixture.h"

using namespace test_support;

namespace {

// The return value alone cannot tell a plain URL from a refused one, since both give 0. A refused
// URL is known by its empty host and path, so each row states all three results.
struct split_case {
    const char* url;
    int https;
    const char* host;
    const char* path;
};

}  // namespace

TEST(WebClientUrls, SplitTable) {
    // The host comes back with its port. A URL that names none gets 80, or 443 for https, and one
    // that names a port keeps it. An IPv6 address keeps its brackets, so that the port's colon
    // stays apart from those of the address. A missing path becomes "/", and the scheme may be in
    // capitals.
    const split_case cases[] = {
        {"http://h/cfg/a.xml", 0, "h:80", "/cfg/a.xml"},
        {"https://h", 1, "h:443", "/"},
        {"HTTP://h:8080/x?y=1", 0, "h:8080", "/x?y=1"},
        {"ftp://h/file", 0, "", ""},
        {"no scheme", 0, "", ""},
        {"http://[2001:db8::1]/p", 0, "[2001:db8::1]:80", "/p"},
    };
    for (const auto& c : cases) {
        str host, path;
        EXPECT_EQ(webclient::split_url(str(c.url), host, path), c.https) << c.url;
        EXPECT_EQ(text(host), c.host) << c.url;
        EXPECT_EQ(text(path), c.path) << c.url;
    }
}

// build_request is told host and port but not the scheme, so only ":80" is left out of Host and
// ":443" stays. The caller's headers go in before the fixed tail, which brings the blank line, so
// they must end with their own line end. Content-Length appears only in the row with a body:
// "hello" gives 5.
TEST(WebClientUrls, RequestTextKeepsPortsOtherThan80AndCountsTheBody) {
    const std::string tail =
        "Accept-Language: en-us\r\nConnection: Keep-Alive\r\nKeep-Alive: 5\r\n"
        "User-Agent: Mozilla/4.0 (compatible; drux710-SIP 3.56y)\r\n\r\n";
    EXPECT_EQ(text(webclient::build_request(str("h:80"), str("/a"), str("GET"), str(), str("Accept: */*\r\n"))),
              "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n" + tail);
    EXPECT_EQ(text(webclient::build_request(str("h:8080"), str("/"), str("GET"), str(), str())),
              "GET / HTTP/1.1\r\nHost: h:8080\r\n" + tail);
    EXPECT_EQ(text(webclient::build_request(str("h:443"), str("/p"), str("POST"), str("hello"), str("X: 1\r\n"))),
              "POST /p HTTP/1.1\r\nHost: h:443\r\nContent-Length: 5\r\nX: 1\r\n" + tail + "hello");
}

// The bounds work on the size without its leading zeros. Seven digits, fffffff, are a valid size
// over the limit, so too_large, while eight digits are malformed whatever their value. With limit
// 12 the first chunk of 8 fits and the second makes 16, so too_large. The size line has a length
// bound of its own: 1020 zeros and a "4" pass, 1030 zeros and a "4" do not. A row ending in
// "0\r\n" is complete, so the decoder does not wait for the blank line after the last chunk.
TEST(WebClientChunks, DecodeTable) {
    struct chunk_case {
        std::string rest;
        int limit;
        chunked_status status;
        std::string body;
    } cases[] = {
        {"4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", 100, chunked_status::complete, "abcdefghij"},
        {"a;ext=1\r\n0123456789\r\n0\r\n\r\n", 100, chunked_status::complete, "0123456789"},
        {"4\r\nab", 100, chunked_status::incomplete, ""},
        {"4\r\nabcd\r\n", 100, chunked_status::incomplete, ""},
        {"4\r\nabcdXY0\r\n\r\n", 100, chunked_status::malformed, ""},
        {"zz\r\nabcd\r\n", 100, chunked_status::malformed, ""},
        {"ffffffff\r\n", 100, chunked_status::malformed, ""},
        {"8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n", 12, chunked_status::too_large, ""},
        {" 4 \t;name=\"v\"\r\nabcd\r\nA\r\n0123456789\r\n0\r\n", 100, chunked_status::complete, "abcd0123456789"},
        {"4\nabcd\r\n0\r\n\r\n", 100, chunked_status::malformed, ""},
        {"4\r\nabcd\n0\r\n\r\n", 100, chunked_status::malformed, ""},
        {"4 4\r\nabcd\r\n", 100, chunked_status::malformed, ""},
        {";x\r\nabcd\r\n", 100, chunked_status::malformed, ""},
        {"4;" + std::string(1100, 'e'), 100, chunked_status::malformed, ""},
        {"fffffff\r\n", 100, chunked_status::too_large, ""},
        // Leading zeros are no digits of the size, and change no bound.
        {"00000004\r\nabcd\r\n000000000000000\r\n\r\n", 100, chunked_status::complete, "abcd"},
        {"0000000000000fffffff\r\n", 100, chunked_status::too_large, ""},
        {"000000000000000ffffffff\r\n", 100, chunked_status::malformed, ""},
        {"0000000010000000\r\n", 100, chunked_status::malformed, ""},
        {std::string(1020, '0') + "4\r\nabcd\r\n0\r\n\r\n", 100, chunked_status::complete, "abcd"},
        {std::string(1030, '0') + "4\r\nabcd\r\n0\r\n\r\n", 100, chunked_status::malformed, ""},
    };
    for (const auto& c : cases) {
        str body;
        // The body is compared only for a complete answer; what it holds after another status is
        // left open here.
        EXPECT_EQ(decode_chunked(bytes(c.rest), body, c.limit), c.status) << c.rest;
        if (c.status == chunked_status::complete) { EXPECT_EQ(text(body), c.body) << c.rest; }
        // Fed a byte at a time, the decoder ends the same way.
        chunked_decoder decoder(c.limit);
        // One string takes the output of all feeds, so the decoder has to append to it and keep
        // its place between calls, even inside a size line or between \r and \n.
        str pieces;
        chunked_status status = chunked_status::incomplete;
        // Only the status of the last byte is kept, so an end state has to last. In "0\r\n\r\n"
        // the decoder is complete after the first line end and must still say so for the two bytes
        // that follow; likewise a malformed chunk must not recover on later bytes.
        for (char b : c.rest) status = decoder.feed(str(&b, 1), pieces);
        EXPECT_EQ(status, c.status) << "by bytes: " << c.rest;
        if (c.status == chunked_status::complete) { EXPECT_EQ(text(pieces), c.body) << "by bytes: " << c.rest; }
    }
}

using WebClient = web_client_fixture;

// Each request gives two messages, the setup and then the data, so m[0] and m[1] belong to the
// first request and m[2] and m[3] to the second. The number after "WC" goes up by one per request,
// which later tests rely on to address a tunnel.
TEST_F(WebClient, OpensItsTunnelAndSendsTheRequestThenNumbersTheNext) {
    get("http://192.0.2.1/cfg/a.xml", "Accept: */*\r\n");
    get("http://192.0.2.1:8080/b");
    const auto m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].line, "TUNNEL TCP RSETUP LPCP/1.1");
    EXPECT_EQ(m[0].header("Name"), "WC1 1");
    EXPECT_EQ(m[0].header("Remote"), "192.0.2.1:80");
    EXPECT_EQ(m[1].line, "TUNNEL TCP PDU LPCP/1.1");
    EXPECT_EQ(m[1].header("Name"), "WC1 1");
    // rfind with position 0 is a test of the beginning only; the fixed headers that follow are not
    // compared here.
    EXPECT_EQ(m[1].body.rfind("GET /cfg/a.xml HTTP/1.1\r\nHost: 192.0.2.1\r\nAccept: */*\r\n", 0), 0u) << m[1].body;
    EXPECT_EQ(m[2].header("Name"), "WC2 1");
    EXPECT_EQ(m[2].header("Remote"), "192.0.2.1:8080");
    EXPECT_NE(m[3].body.find("Host: 192.0.2.1:8080\r\n"), std::string::npos);
}

// The requests go straight to the web client, not through a URL, so that host, path and headers
// arrive exactly as written. Three paths, one host, one path with a zero byte and three header
// texts make the 8 refusals counted below.
TEST_F(WebClient, RefusesRequestsThatWouldBreakTheHeaderBlock) {
    const char* const bad_paths[] = {"/a\r\nX-Evil: 1", "/a\nb", "/a\rb"};
    for (const char* path : bad_paths)
        the_phone->web_client.get(str("192.0.2.1:80"), str(path), str("GET"), str(), str(), &on_answer, this, 0);
    the_phone->web_client.get(str("192.0.2.1:80\r\nX: y"), str("/"), str("GET"), str(), str(), &on_answer, this, 0);
    // The length 4 has to be given: without it the text would end at the zero byte and "/a" would
    // be a valid path.
    the_phone->web_client.get(str("192.0.2.1:80"), str("/a\0b", 4), str("GET"), str(), str(), &on_answer, this, 0);
    // The first lacks its closing line end and would run into the next header, the second holds a
    // blank line that would end the block early and start another request, and the third has a
    // bare line feed.
    const char* const bad_headers[] = {"Accept: */*", "A: 1\r\n\r\nGET / HTTP/1.1\r\n", "A: 1\nB: 2\r\n"};
    for (const char* extra : bad_headers)
        the_phone->web_client.get(str("192.0.2.1:80"), str("/"), str("GET"), str(), str(extra), &on_answer, this, 0);
    // The refusal comes before a tunnel is opened, and the request never counts as in progress.
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
    EXPECT_EQ(log_lines_with("webclient: request refused"), 8);
    // Each is answered once, from a timer.
    EXPECT_TRUE(answers.empty());
    // No handler has run inside get() itself, so a caller is not called back before get() returns.
    // Status 0 stands for a request that got no usable HTTP answer.
    run_due_timers();
    ASSERT_EQ(answers.size(), 8u);
    for (const client_answer& a : answers) EXPECT_EQ(a.status, 0);
}

// The text cut into pieces of one byte.
std::vector<std::string> by_bytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

// A chunked answer after `head` with a chunk for each byte of the body.
std::string one_byte_chunks(const std::string& head, const std::string& body) {
    // For example "ab" becomes "1\r\na\r\n1\r\nb\r\n0\r\n\r\n" after the head: six bytes for each
    // body byte, then the last chunk.
    std::string out = head;
    for (char c : body) out += std::string("1\r\n") + c + "\r\n";
    return out + "0\r\n\r\n";
}

// Answers as the daemon hands them over, in pieces; then the tunnel closes
// when `close` says so.
struct answer_case {
    const char* name;
    // Each piece is handed over as one PDU, so a cut may fall inside the status line, a header
    // name or a line end.
    std::vector<std::string> pieces;
    bool close;
    // The most body bytes the request accepts; over it the answer fails with status 0 and an empty
    // body.
    int limit;
    int status;  // -1: no answer yet
    std::string body;
};

TEST_F(WebClient, AnswersInPiecesTable) {
    // A body ends by its length, by its last chunk or, with neither, by the close of the tunnel; a
    // close before a promised end is a failure. The bound acts as early as it can: a length of
    // 5000 fails on the header alone, and with chunks the size 300 is hexadecimal, 768 bytes, so
    // the second size line makes 1536 against 1000 and fails before its data comes. A status such
    // as 404 is passed on as it is, not turned into 0.
    const answer_case cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, false, 1000, 200, "abc"},
        {"length in odd pieces", {"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 3\r\n\r", "\na", "bc"}, false, 1000,
         200, "abc"},
        {"length still short", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"}, false, 1000, -1, ""},
        {"chunked 4 and 6",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", "cd\r\n6\r\nefghij\r", "\n0\r\n\r\n"},
         false, 1000, 200, "abcdefghij"},
        {"chunked waits for the last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n"},
         false, 1000, -1, ""},
        {"ends with the connection", {"HTTP/1.0 404 Not Found\r\n\r\nno ", "such file"}, true, 1000, 404,
         "no such file"},
        {"closed without a byte", {}, true, 1000, 0, ""},
        {"length over the bound", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"}, false, 1000, 0, ""},
        {"chunks over the bound",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n300\r\n", std::string(768, 'x') + "\r\n300\r\n"},
         false, 1000, 0, ""},
        {"open end over the bound", {"HTTP/1.0 200 OK\r\n\r\n", std::string(1200, 'y')}, false, 1000, 0, ""},
        {"malformed chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"}, false, 1000, 0, ""},
        {"closed inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true, 1000, 0, ""},
        {"closed inside the chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab"}, true, 1000,
         0, ""},
        {"closed inside the header block", {"HTTP/1.1 200 OK\r\nContent-Le"}, true, 1000, 0, ""},
        {"closed after the status line", {"HTTP/1.1 200 OK\r\n"}, true, 1000, 0, ""},
        {"length ignores what follows", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}, false, 1000, 200,
         "abc"},
        {"length 0", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, false, 1000, 204, ""},
        // A negative length is no length: the first piece must not pass
        // for the whole answer.
        {"negative length", {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", "def"}, false, 1000, 0, ""},
        {"blank lines before, a byte at a time", by_bytes("\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         false, 1000, 200, "ok"},
        {"bare line feeds, a byte at a time", by_bytes("HTTP/1.0 200 OK\nContent-Length: 2\n\nok"), false, 1000, 200,
         "ok"},
        {"blank lines only, then closed", {"\r\n\r\n"}, true, 1000, 0, ""},
        {"one-byte chunks a byte at a time", by_bytes(one_byte_chunks("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0123456789")), false, 1000, 200,
         "0123456789"},
    };
    // Follows the client's own numbering, so each case must make exactly one request; a second
    // get() in the loop would send the pieces to the wrong tunnel.
    int tunnel = 0;
    for (const auto& c : cases) {
        answers.clear();
        get("http://192.0.2.1/c", "", c.limit);
        tunnel++;
        // Takes away the setup and the request, so that the search for the CLOSE below sees only
        // what the pieces caused.
        messages();
        for (const auto& piece : c.pieces) pdu(tunnel, piece);
        if (c.close) tunnel_closed(tunnel);
        if (c.status < 0) {
            EXPECT_TRUE(answers.empty()) << c.name;
        } else {
            // Exactly one answer, even where pieces or the close of the tunnel still arrive after
            // the request has ended.
            ASSERT_EQ(answers.size(), 1u) << c.name;
            EXPECT_EQ(answers[0].status, c.status) << c.name;
            EXPECT_EQ(answers[0].body, c.body) << c.name;
            EXPECT_EQ(answers[0].path, "/c") << c.name;
            // A finished request closes its tunnel (once).
            EXPECT_EQ(of(messages(), "TUNNEL TCP CLOSE LPCP/1.1", tunnel).size(), 1u) << c.name;
        }
        // The answer this causes is cleared at the start of the next case. Without it the
        // unfinished requests would still count in the check after the loop.
        if (c.status < 0 && !c.close) tunnel_closed(tunnel);  // end it for the next case
    }
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}

TEST_F(WebClient, GoesThroughTheProxyWithTheRequestsOwnHostAndPath) {
    the_phone->settings.set(setting_id::http_proxy, str("192.0.2.50:3128"), true);
    // Drops anything the change of setting may have sent, so that the two messages counted below
    // are the request's own.
    messages();
    get("http://files.example.org/cfg/a.xml");
    const auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    // The tunnel leads to the proxy and is set up at once, without waiting for an address of
    // files.example.org. Only the Host header tells the proxy where the request is meant to go, as
    // the request line carries the bare path.
    EXPECT_EQ(m[0].header("Remote"), "192.0.2.50:3128");
    EXPECT_EQ(m[1].body.rfind("GET /cfg/a.xml HTTP/1.1\r\nHost: files.example.org\r\n", 0), 0u);
}

TEST_F(WebClient, AServerThatNeverAnswersFailsAfterTheAnswerTime) {
    get("http://192.0.2.1/slow");
    messages();
    // One millisecond short of the limit nothing may happen. After the status line the same wait
    // is run again, and the single millisecond that follows completes a full answer time since the
    // last byte. The 200 already received is not reported: the request fails with 0.
    advance_timers(webclient::answer_time_ms - 1);
    EXPECT_TRUE(answers.empty());
    // A byte of the answer restarts the wait.
    pdu(1, "HTTP/1.1 200 OK\r\n");
    advance_timers(webclient::answer_time_ms - 1);
    EXPECT_TRUE(answers.empty());
    advance_timers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_FALSE(of(messages(), "TUNNEL TCP CLOSE LPCP/1.1").empty());
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}

TEST_F(WebClient, ADrippingAnswerFailsAtTheRequestDeadline) {
    get("http://192.0.2.1/drip");
    messages();
    // A byte every 20 s keeps the silence timer from ever running out.
    pdu(1, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    int elapsed = 0;
    // The step of 20 s is added after the pass in which the answer came, so elapsed is the time of
    // failure. For it to equal request_time_ms that time must be a multiple of 20 s, and the
    // answer time must be longer than one step. The bound of three times the deadline ends the
    // loop if no answer comes.
    for (; answers.empty() && elapsed < 3 * webclient::request_time_ms; elapsed += 20000) {
        advance_timers(20000);
        if (answers.empty()) pdu(1, "x");
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(elapsed, webclient::request_time_ms);
    EXPECT_EQ(log_lines_with("/drip: the whole answer did not come in time"), 1);
    EXPECT_EQ(of(messages(), "TUNNEL TCP CLOSE LPCP/1.1").size(), 1u);
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0);
}

TEST_F(WebClient, ANameWaitsForTheResolver) {
    get("http://files.example.org:8080/a");
    // Other messages are allowed here; only the setup of a TCP tunnel must wait until the address
    // is known.
    for (const auto& m : messages()) EXPECT_NE(m.line, "TUNNEL TCP RSETUP LPCP/1.1");
    ASSERT_EQ(the_phone->web_client.requests_in_progress(), 1);
    EXPECT_TRUE(the_phone->web_client.in_progress().front().dns_pending);
}

// A name whose chain of aliases ends without an address: the request
// asks for the address of the chain's end, whether the answer with the
// chain comes while it waits or was cached before it started.
TEST_F(WebClient, AnAliasWithoutAnAddressLeadsToItsEndsAddress) {
    // Gives the resolver a server to ask, so that its queries have a packet to which the test can
    // reply.
    the_phone->settings.set(setting_id::dns_server1, str("10.0.0.53"), true);
    dns_resolver& dns = the_phone->dns;
    // The waiting query for `name`, answered with one record of `type`.
    const auto answer = [&](const char* name, int type, const std::string& data) {
        int id = -1;
        // Only a query with a packet can be answered. The ASSERT below leaves just this lambda, so
        // the test goes on after a missing query, with its failure recorded.
        for (const dns_query& q : dns.waiting())
            if (q.name == name && !q.packet.is_empty()) id = q.id;
        ASSERT_GE(id, 0) << "no query for " << name;
        dns_test::message m = dns_test::reply_to(id, name, 1, 1);
        // Offset 12 is where the question's name starts, right after the 12-byte DNS header, so
        // the record belongs to the name asked for. Type 5 is an alias and type 1 an IPv4 address.
        m.pointer(12).record(type, 1, 300, data);
        feed(dns_test::server_reply(dns, m.bytes, cseq++));
    };
    // Reading the messages also removes them, so each call returns only the tunnels set up since
    // the call before.
    const auto remotes = [&]() {
        std::vector<std::string> out;
        for (const auto& m : of(messages(), "TUNNEL TCP RSETUP LPCP/1.1")) out.push_back(m.header("Remote"));
        return out;
    };

    get("http://files.example.org:8080/a");
    answer("files.example.org", 5, dns_test::name_data("cdn.example.net"));
    EXPECT_TRUE(remotes().empty());
    answer("cdn.example.net", 1, dns_test::a_data(192, 0, 2, 7));
    EXPECT_EQ(remotes(), std::vector<std::string>{"192.0.2.7:8080"});

    // The alias alone in the cache: the chain's end is asked at once.
    dns.request(str("TEST"), str("www.example.org"), dns_resolver::type_a, nullptr, nullptr, nullptr);
    // This query was started by no web request, so its alias is in the cache, without an address,
    // before the two requests below begin.
    answer("www.example.org", 5, dns_test::name_data("www.example.net"));
    get("http://www.example.org/b");
    get("http://www.example.org/c");
    int asked = 0;
    for (const dns_query& q : dns.waiting()) asked += q.name == "www.example.net" ? 1 : 0;
    EXPECT_EQ(asked, 1);  // one query, one callback: the requests share it
    answer("www.example.net", 1, dns_test::a_data(192, 0, 2, 8));
    // One answer lets both waiting requests go on, each with a tunnel of its own.
    EXPECT_EQ(remotes(), (std::vector<std::string>{"192.0.2.8:80", "192.0.2.8:80"}));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(log_lines_with("did not resolve in time"), 0);
}

TEST_F(WebClient, ClosingThePhoneClosesTheTunnelsOfOpenRequests) {
    get("http://192.0.2.1/a");
    get("http://192.0.2.1/b");
    messages();
    delete phones.front();
    // Takes the deleted phone's pointer out of the list, which would otherwise keep it dangling.
    phones.pop_front();
    EXPECT_EQ(of(messages(), "TUNNEL TCP CLOSE LPCP/1.1").size(), 2u);
    // The handlers are not called while the phone is being destroyed: open requests end without an
    // answer, not with status 0.
    EXPECT_TRUE(answers.empty());
}
