// The web client's promises to its callers and to the phone's memory: every
// request with a handler is answered exactly once, and never from within
// `get` (callers note that they wait after it returns); requests in flight
// are bounded per handler and in all, without pushing out one in flight;
// and a body's room follows the bytes that came, not the length a server
// announced.
#include <gtest/gtest.h>

#include <functional>

#include "app/dns_test_support.h"
#include "support/random_refusal.h"
#include "web/webclient.h"
#include "web_client_fixture.h"

namespace {

using namespace test_support;

class WebClientBounds : public web_client_fixture {
protected:
    // The waiting query for `name`, answered with one record of `type`.
    void answer_query(const std::string& name, int type, const std::string& data) {
        dns_resolver& dns = the_phone->dns;
        int id = -1;
        for (const dns_query& q : dns.waiting())
            if (q.name == name.c_str() && !q.packet.is_empty()) id = q.id;
        ASSERT_GE(id, 0) << "no query for " << name;
        dns_test::message m = dns_test::reply_to(id, name, 1, 1);
        m.pointer(12).record(type, 1, 300, data);
        feed(dns_test::server_reply(dns, m.bytes, cseq++));
    }

    // A request with a handler of its own kind (N), answered into `answers`.
    template <int N>
    static void kind(void* context, const str& host, const str& path, int status, const str& body) {
        on_answer(context, host, path, status, body);
    }
    template <int N>
    void get_kind(const std::string& path) {
        the_phone->web_client.get(str("192.0.2.1:80"), bytes(path), str("GET"), str(), str(), &kind<N>, this, 0);
    }

    const webclient::request& request_of(int tunnel) {
        for (const webclient::request& r : the_phone->web_client.in_progress())
            if (r.number == tunnel) return r;
        ADD_FAILURE() << "no request on tunnel " << tunnel;
        return the_phone->web_client.in_progress().front();
    }
    static int room_of(const webclient::request& r) {
        return r.body.storage() ? r.body.storage()->capacity : 0;
    }
};

// Requests that end before or as soon as they are in flight, each as a
// caller meets it. Every one is answered once, after `get` returned.
struct early_end {
    const char* name;
    std::function<void()> start;
    int status;
    const char* logged;
    bool in_get;  // ended within `get`, so answered from a timer
};

TEST_F(WebClientBounds, EveryEarlyEndIsAnsweredOnceAfterGetReturns) {
    const auto plain = [this](const char* url) { return [this, url] { get(url); }; };
    const std::string long_label = "http://" + std::string(64, 'x') + ".example.org/a";
    const early_end cases[] = {
        {"a path with a line break", plain("http://192.0.2.1/a\r\nX: 1"), 0, "webclient: request refused", true},
        {"header lines that break the block", [this] { get("http://192.0.2.1/a", "A: 1"); }, 0,
         "webclient: request refused", true},
        {"a proxy setting with a line break",
         [this] {
             the_phone->settings.set(setting_id::http_proxy, str("192.0.2.50:3128\r\nX: 1"), true);
             get("http://192.0.2.1/a");
             the_phone->settings.set(setting_id::http_proxy, str(), true);
         },
         0, "the proxy setting holds a line break", true},
        {"a name no query can carry",
         [this, long_label] { get(long_label); }, 404, "Webclient: DNS resolution for", true},
        {"a name aliased to itself",
         [this] {
             the_phone->dns.request(str("TEST"), str("self.example.org"), dns_resolver::type_a, nullptr, nullptr,
                                      nullptr);
             answer_query("self.example.org", 5, dns_test::name_data("self.example.org"));
             get("http://self.example.org/a");
         },
         404, "Webclient: DNS resolution for self.example.org:80 failed", true},
        {"no query id to be had",
         [this] {
             ASSERT_TRUE(without_random([this] { get("http://norandom.example.org/a"); }));
         },
         404, "Webclient: Could not find host norandom.example.org", true},
        {"a connection closed without a byte",
         [this] {
             get("http://192.0.2.1/a");
             tunnel_closed(the_phone->web_client.in_progress().front().number);
         },
         0, "the connection closed without an answer", false},
    };
    the_phone->settings.set(setting_id::dns_server1, str("10.0.0.53"), true);
    for (const early_end& c : cases) {
        answers.clear();
        const int logged_before = log_lines_with(c.logged);
        c.start();
        if (c.in_get) {
            EXPECT_TRUE(answers.empty()) << c.name;
        }
        run_due_timers();
        EXPECT_EQ(answers.size(), 1u) << c.name;
        if (answers.size() != 1) continue;
        EXPECT_EQ(answers[0].status, c.status) << c.name;
        EXPECT_EQ(answers[0].path.substr(0, 2), "/a") << c.name;
        EXPECT_EQ(log_lines_with(c.logged), logged_before + 1) << c.name;
        // Nothing more, however long the phone runs on.
        advance_timers(webclient::request_time_ms + 1);
        EXPECT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(the_phone->web_client.requests_in_progress(), 0) << c.name;
        EXPECT_EQ(the_phone->web_client.answers_owed(), 0) << c.name;
    }
}

// A caller that notes its wait after `get` returns, as the dial screen's
// directory lookup does, still hears that a refused request ended.
TEST_F(WebClientBounds, ARefusedRequestIsAnsweredAfterTheCallerNotedItsWait) {
    bool waiting = false;
    struct caller {
        bool* waiting;
        static void reply(void* context, const str&, const str&, int, const str&) {
            *static_cast<caller*>(context)->waiting = false;
        }
    } c{&waiting};
    the_phone->web_client.get(str("192.0.2.1:80"), str("/a\nb"), str("GET"), str(), str(), &caller::reply, &c, 0);
    waiting = true;
    run_due_timers();
    EXPECT_FALSE(waiting);
}

// One kind of request (one handler, as the incoming-call action URL for a
// flood of INVITEs) holds at most its share of the places; the ones over
// it are refused with a log line and answered once, and nothing in flight
// is pushed out. Other kinds still go out, up to the bound of all.
TEST_F(WebClientBounds, RequestsInFlightAreBoundedPerHandlerAndInAll) {
    for (int i = 0; i < 3 * webclient::max_requests_per_handler; i++) get_kind<0>("/flood");
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), webclient::max_requests_per_handler);
    EXPECT_EQ(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").size(),
              static_cast<size_t>(webclient::max_requests_per_handler));
    EXPECT_EQ(log_lines_with("/flood refused: 8 requests of its kind in flight"),
              2 * webclient::max_requests_per_handler);
    EXPECT_TRUE(answers.empty());
    run_due_timers();
    EXPECT_EQ(answers.size(), static_cast<size_t>(2 * webclient::max_requests_per_handler));
    for (const client_answer& a : answers) EXPECT_EQ(a.status, 0);

    // The directory lookup (another handler) goes out and is answered.
    answers.clear();
    get_kind<1>("/lookup");
    ASSERT_EQ(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);
    const int lookup = the_phone->web_client.in_progress().front().number;
    pdu(lookup, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/lookup");
    EXPECT_EQ(answers[0].body, "ok");

    // Four kinds fill the places of all; one more of a fifth kind is
    // refused, and the first of the flood is still in flight.
    answers.clear();
    for (int i = 0; i < webclient::max_requests_per_handler; i++) {
        get_kind<1>("/one");
        get_kind<2>("/two");
        get_kind<3>("/three");
    }
    EXPECT_EQ(the_phone->web_client.requests_in_progress(), webclient::max_requests);
    get_kind<4>("/four");
    EXPECT_EQ(log_lines_with("/four refused: 32 requests in flight"), 1);
    run_due_timers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/four");
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_EQ(request_of(1).path, "/flood");

    // Once a place is free, a request of that kind goes out again.
    pdu(1, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    messages();
    get_kind<0>("/flood");
    EXPECT_EQ(of(messages(), "TUNNEL TCP RSETUP LPCP/1.1").size(), 1u);
}

// Heads that announce a megabyte and stall cost the phone what came, not
// what was announced; as the bytes come, the body's room grows with them,
// doubling, so that a large body moves to a new buffer a few times only,
// and never past its length.
TEST_F(WebClientBounds, ABodysRoomFollowsWhatArrived) {
    const int announced = 1024 * 1024;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    for (int i = 0; i < webclient::max_requests_per_handler; i++) get("http://192.0.2.1/stall", "", announced + 4096);
    for (int tunnel = 1; tunnel <= webclient::max_requests_per_handler; tunnel++) pdu(tunnel, head + "x");
    int held = 0;
    for (const webclient::request& r : the_phone->web_client.in_progress()) held += room_of(r);
    EXPECT_LE(held, webclient::max_requests_per_handler * 64) << "bytes held for 8 bytes of bodies";

    // One of them goes on in the tunnel's pieces.
    int arrived = 1;
    int moves = 0;
    const str::reference* room = request_of(1).body.storage();
    while (arrived < announced) {
        const int n = std::min(4000, announced - arrived);
        pdu(1, std::string(static_cast<size_t>(n), 'b'));
        arrived += n;
        if (arrived == announced) break;
        const webclient::request& r = request_of(1);
        ASSERT_EQ(r.body.length(), arrived);
        ASSERT_LE(room_of(r), 4 * arrived) << arrived;
        ASSERT_LE(room_of(r), announced) << arrived;
        if (r.body.storage() != room) moves++;
        room = r.body.storage();
    }
    EXPECT_LE(moves, 20);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body.size(), static_cast<size_t>(announced));
}

}  // namespace
