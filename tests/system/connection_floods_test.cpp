// Connection floods from outside hosts against the real lid and vant710,
// both in a network namespace of their own (so that the XML socket's fixed
// port is this test's): 127.0.0.2 and 127.0.0.3 stand for outside hosts,
// 127.0.0.1 for another one. XML-socket connections that each send a large
// request and go leave the application's memory and its connection lists
// where they were; hundreds of trickling connections leave HTTP, HTTPS and
// SIP over TCP open to the other host, and each is closed by its time limit;
// so do request bodies trickled from two hosts that fill the HTTP listener,
// and requests for a pushlet page that is not there.
// The XML socket serves no page where plain HTTP is refused.
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/peer_program.h"
#include "security/tls_connection.h"
#include "security/tls_socket_pump.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const outside_host = "127.0.0.2";
constexpr int xml_socket_port = 1800;

// What arrives on a connection until the peer closes it or the deadline
// passes; `closed` says whether the peer closed it.
std::string read_to_close(int fd, clock_type::time_point deadline, bool* closed = nullptr) {
    std::string got;
    bool ended = false;
    for (pollfd p{fd, POLLIN, 0}; !ended;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        ended = n <= 0;
    }
    if (closed) *closed = ended;
    return got;
}

class ConnectionFloods : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        ASSERT_TRUE(ns.ok()) << ns.error();
        lid.run_in_namespace(ns.name());
        const std::string board = lid.board();
        ASSERT_FALSE(board.empty());
        std::vector<std::string> settings = complete_settings_records();
        settings.insert(settings.end(), {"http_port:RW:" + std::to_string(http_port),
                                         "https_port:RW:" + std::to_string(https_port),
                                         "network_id_port:RW:" + std::to_string(sip_port)});
        ASSERT_TRUE(test_support::write_settings_log(board, settings));
        application_port = free_port();
        ASSERT_GT(application_port, 0);
        // Without the sanitizer's quarantine freed memory is reused at once,
        // so the resident set says whether buffers are given back.
        const std::string wrapper =
            lid.application_wrapper(application_port, false, std::string(" --html-dir '") + PHONE_SOURCE_DIR +
                                                                 "/web/html/'",
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        ASSERT_FALSE(wrapper.empty());
        ASSERT_TRUE(lid.start(wrapper, application_port));
        const auto deadline = clock_type::now() + 60s;
        while (fetch("http", "/style.css").compare(0, 15, "HTTP/1.1 200 Ok") != 0) {
            ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << lid.read("stderr");
            std::this_thread::sleep_for(100ms);
        }
    }

    void TearDown() override {
        if (!lid.board().empty()) lid.expect_running_clean();
    }

    // A page or file fetched by curl from 127.0.0.1 inside the namespace,
    // with curl's further arguments: the reply head and body, empty when
    // none came within `seconds`.
    std::string fetch(const std::string& scheme, const std::string& path, std::vector<std::string> extra = {},
                      int seconds = 5) {
        const int port = scheme == "https" ? https_port : http_port;
        std::vector<std::string> argv{program_path({"/usr/bin/curl", "/bin/curl"}), "-s", "-k", "--interface",
                                      "127.0.0.1", "-D", "-", "--max-time", std::to_string(seconds)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + path);
        std::string out;
        ns.run(argv, &out);
        return out;
    }

    // A request on the XML socket from 127.0.0.1: what came back until the
    // phone closed the connection or five seconds passed.
    std::string xml_socket_exchange(const std::string& request) {
        const int fd = connect_from("127.0.0.1", xml_socket_port);
        if (fd < 0) return std::string();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string got = read_to_close(fd, clock_type::now() + 5s);
        close(fd);
        return got;
    }

    // A page fetched over HTTPS from 127.0.0.1 by the project's own TLS
    // client (the phone speaks TLS 1.0, which curl no longer offers): the
    // reply head, empty when none came.
    std::string https_get(const std::string& path, std::chrono::seconds within) {
        const int fd = connect_from("127.0.0.1", https_port);
        if (fd < 0) return std::string();
        tls_connection client(1);
        client.start();
        bool asked = false;
        std::string got;
        for (const auto until = clock_type::now() + within; clock_type::now() < until && !client.failed();) {
            if (client.established() && !asked) {
                client.send(str(("GET " + path + " HTTP/1.1\r\nHost: phone\r\n\r\n").c_str()));
                asked = true;
            }
            if (!crypto_test::flush_to(fd, client)) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (!crypto_test::feed_from(fd, client)) break;
            const str plain = client.take_received();
            if (!plain.is_empty()) got.append(plain.data(), static_cast<size_t>(plain.length()));
            if (got.find("\r\n\r\n") != std::string::npos) break;
        }
        close(fd);
        return got;
    }

    // Connections from two outside hosts to the HTTP port, as many as one
    // host may hold, each sending `request`: together they take all of the
    // listener's places. The descriptors of those made.
    std::vector<int> fill_http_from_two_hosts(const std::string& request) {
        std::vector<int> fds;
        for (const char* host : {"127.0.0.2", "127.0.0.3"})
            for (int i = 0; i < 32; i++) {
                const int fd = connect_from(host, http_port);
                if (fd < 0) continue;
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                fds.push_back(fd);
            }
        return fds;
    }

    // The web server's counts of the statistics page.
    std::string connection_lists() {
        const std::string page = fetch("http", "/memory.htm");
        const size_t from = page.find("http connections: ");
        return from == std::string::npos ? "(none in " + page.substr(0, 200) + ")"
                                         : page.substr(from, page.find("tls sessions") - from);
    }

    // A connection from the outside host to a port in the namespace; -1
    // when none is made.
    int connect_from(const char* host, int port) {
        const namespace_guard inside(ns);
        if (!inside.entered()) return -1;
        return test_support::connect_loopback(port, host);
    }

    network_namespace ns{"floods"};
    lid_process lid;
    // Inside the namespace every port is the test's own.
    int http_port = 8080;
    int https_port = 8443;
    int sip_port = 5060;
    int application_port = -1;
};

// Whether the peer has closed the connection (without waiting).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(ConnectionFloods, XmlSocketRequestsLeaveMemoryAndConnectionListsWhereTheyWere) {
    // The page's own request is the one HTTP connection it counts.
    const std::string idle_lists = connection_lists();
    ASSERT_EQ(idle_lists.find("http connections: 1\r\n"), 0u) << idle_lists;
    const std::string head = "POST /index.htm HTTP/1.1\r\nHost: phone\r\nContent-Length: 700000\r\n\r\n";
    const std::string request = head + std::string(600 * 1000 - head.size(), 'x');
    // Ten connections at a time each send their 600 kB and go: together
    // they would hold more than the web server's bound.
    const auto flood = [&](int connections) {
        for (int done = 0; done < connections; done += 10) {
            std::vector<int> group;
            for (int i = 0; i < 10; i++) {
                const int fd = connect_from(outside_host, xml_socket_port);
                ASSERT_GE(fd, 0) << "XML socket port not open";
                group.push_back(fd);
            }
            for (const int fd : group) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            for (const int fd : group) close(fd);
        }
    };
    // A first round warms the allocator's pools up.
    ASSERT_NO_FATAL_FAILURE(flood(20));
    const auto settle = [&] {
        const auto deadline = clock_type::now() + 60s;
        std::string lists;
        while ((lists = connection_lists()) != idle_lists && clock_type::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return lists;
    };
    ASSERT_EQ(settle(), idle_lists);
    const long before = resident_kb(lid.process(), "vant710");
    ASSERT_GT(before, 0);

    ASSERT_NO_FATAL_FAILURE(flood(150));
    EXPECT_EQ(settle(), idle_lists) << "records left behind";
    const long after = resident_kb(lid.process(), "vant710");
    std::cout << "vant710 VmRSS before 150 XML-socket connections of 600 kB: " << before << " kB; after: " << after
              << " kB\n";
    RecordProperty("vmrss_before_kb", std::to_string(before));
    RecordProperty("vmrss_after_kb", std::to_string(after));
    // 150 requests of 600 kB kept would be 90 MB.
    EXPECT_LT(after - before, 8 * 1024) << "the request bytes were kept";
}

TEST_F(ConnectionFloods, TricklingConnectionsLeaveEveryServiceToAnotherHostAndEndInTime) {
    // The SIP listener opens with the phone's first request (its
    // registration).
    const auto opened = clock_type::now() + 30s;
    for (int probe; (probe = connect_from("127.0.0.1", sip_port)) < 0 || close(probe) != 0;) {
        ASSERT_LT(clock_type::now(), opened) << "the SIP listener never opened";
        std::this_thread::sleep_for(200ms);
    }

    struct trickler {
        int fd;
        const char* service;
        std::string bytes;  // sent one a second
        size_t sent = 0;
        bool closed = false;
        clock_type::time_point opened, ended;
    };
    const std::string client_hello("\x16\x03\x01\x00\xff\x01\x00\x00\xfb\x03\x01", 11);
    const struct {
        const char* service;
        int port;
        std::string bytes;
    } services[] = {
        {"HTTP", http_port, "GET /index.htm HTTP/1.1\r\nHost: phone\r\n"},
        {"HTTPS", https_port, client_hello + std::string(200, 'r')},
        {"SIP", sip_port, "OPTIONS sip:phone SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.2;branch=z9hG4bK-x\r\nX: " +
                              std::string(200, 'x')},
    };
    // The first HTTPS request makes the phone's key pair: it is made
    // before the flood.
    for (const auto made = clock_type::now() + 60s;
         https_get("/style.css", 20s).compare(0, 15, "HTTP/1.1 200 Ok") != 0;) {
        ASSERT_LT(clock_type::now(), made) << "HTTPS never served";
        std::this_thread::sleep_for(500ms);
    }
    std::vector<trickler> flood;
    for (int i = 0; i < 270; i++) {
        const auto& service = services[i % 3];
        const int fd = connect_from(outside_host, service.port);
        ASSERT_GE(fd, 0) << service.service;
        flood.push_back({fd, service.service, service.bytes, 0, false, clock_type::now(), {}});
    }
    const auto trickle = [&flood] {
        for (trickler& t : flood) {
            if (t.closed) continue;
            if (closed_by_peer(t.fd)) {
                t.closed = true;
                t.ended = clock_type::now();
                close(t.fd);
            } else if (t.sent < t.bytes.size()) {
                ::send(t.fd, t.bytes.data() + t.sent++, 1, MSG_NOSIGNAL);
            }
        }
    };
    for (int second = 0; second < 3; second++) {
        trickle();
        std::this_thread::sleep_for(1s);
    }

    // The other host is served meanwhile by every service.
    EXPECT_EQ(fetch("http", "/style.css").compare(0, 15, "HTTP/1.1 200 Ok"), 0);
    EXPECT_EQ(https_get("/style.css", 10s).compare(0, 15, "HTTP/1.1 200 Ok"), 0);
    // The other host's SIP connection is taken and kept (one beyond a
    // host's part would be closed at once).
    const int sip = connect_from("127.0.0.1", sip_port);
    ASSERT_GE(sip, 0);
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(closed_by_peer(sip)) << "the other host's SIP connection was refused";
    close(sip);

    // Every connection of the flood ends: those beyond one host's part at
    // once, the others by their time limit (ten seconds for a web request
    // head, a minute for a SIP connection without a complete message).
    for (const auto deadline = clock_type::now() + 120s; clock_type::now() < deadline;) {
        trickle();
        bool all = true;
        for (const trickler& t : flood) all &= t.closed;
        if (all) break;
        std::this_thread::sleep_for(1s);
    }
    for (const char* service : {"HTTP", "HTTPS", "SIP"}) {
        int open = 0, held = 0;
        for (trickler& t : flood) {
            if (std::string(t.service) != service) continue;
            if (!t.closed) {
                open++;
                close(t.fd);
            } else if (t.ended - t.opened > 5s) {
                held++;
            }
        }
        EXPECT_EQ(open, 0) << service << ": connections never closed";
        // One host holds at most its part of a listener, until the time
        // limit ends them.
        EXPECT_GT(held, 0) << service;
        EXPECT_LE(held, 32) << service;
        if (held > 32)
            for (const trickler& t : flood)
                if (std::string(t.service) == service)
                    std::cout << std::chrono::duration_cast<std::chrono::milliseconds>(t.ended - t.opened).count() << " ";
    }
}

// Two hosts fill the HTTP listener's places with requests whose bodies
// trickle a byte a second, each connection often enough to stay within the
// silence allowed between bytes: each is closed once its body falls behind
// the average rate a body must keep, and a third host is served meanwhile.
TEST_F(ConnectionFloods, TrickledBodiesFromTwoHostsLeaveAThirdHostServedAndEndInTime) {
    struct trickler {
        int fd;
        clock_type::time_point opened, ended;
        bool closed = false;
    };
    const std::string head = "POST /index.htm HTTP/1.1\r\nHost: phone\r\nContent-Length: 1000000\r\n\r\n";
    std::vector<trickler> flood;
    const auto opened = clock_type::now();
    for (const int fd : fill_http_from_two_hosts(head)) flood.push_back({fd, opened, {}});
    ASSERT_EQ(flood.size(), 64u);
    // The bodies trickle on while the third host asks, until the phone has
    // closed every connection or a minute has passed; only this thread
    // looks at the connections until it ends.
    std::thread trickle([&flood] {
        for (const auto deadline = clock_type::now() + 65s; clock_type::now() < deadline;) {
            bool all = true;
            for (trickler& t : flood) {
                if (t.closed) continue;
                if (closed_by_peer(t.fd)) {
                    t.closed = true;
                    t.ended = clock_type::now();
                } else {
                    ::send(t.fd, "x", 1, MSG_NOSIGNAL);
                    all = false;
                }
            }
            if (all) return;
            std::this_thread::sleep_for(1s);
        }
    });
    // The listener's places are taken before the third host comes.
    std::this_thread::sleep_for(3s);
    const auto asked = clock_type::now();
    const std::string page = fetch("http", "/style.css", {}, 30);
    const auto served = clock_type::now();
    EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 Ok"), 0) << "the third host was not served";
    std::cout << "the third host waited "
              << std::chrono::duration_cast<std::chrono::milliseconds>(served - asked).count() << " ms\n";

    trickle.join();
    int open = 0;
    long longest = 0;
    for (trickler& t : flood) {
        close(t.fd);
        if (!t.closed) {
            open++;
            continue;
        }
        longest = std::max<long>(longest, std::chrono::duration_cast<std::chrono::seconds>(t.ended - t.opened).count());
    }
    EXPECT_EQ(open, 0) << "trickled requests never closed";
    std::cout << "the longest trickled request lasted " << longest << " s\n";
}

// The phone's web root has no pushlet page: asking for it from two hosts,
// 32 connections each, gets the missing page's answer and the close, and
// leaves the listener to a third host.
TEST_F(ConnectionFloods, AskingForAMissingPushletPageHoldsNoConnection) {
    const std::string request = "GET /pushlet.htm HTTP/1.1\r\nHost: phone\r\n\r\n";
    const std::vector<int> held = fill_http_from_two_hosts(request);
    ASSERT_EQ(held.size(), 64u);
    EXPECT_EQ(fetch("http", "/style.css", {}, 20).compare(0, 15, "HTTP/1.1 200 Ok"), 0) << "the third host was not served";
    int open = 0, not_found = 0;
    std::string other;  // an answer that is not the missing page's
    const auto deadline = clock_type::now() + 20s;
    for (const int fd : held) {
        bool closed = false;
        const std::string answer = read_to_close(fd, deadline, &closed);
        if (answer.compare(0, 22, "HTTP/1.1 404 Not Found") == 0) not_found++;
        else other = answer;
        open += closed ? 0 : 1;
        close(fd);
    }
    EXPECT_EQ(not_found, 64) << other.substr(0, 300);
    EXPECT_EQ(open, 0) << "connections left open after the missing page";
}

// Port 1800 answers as the HTTP port does under each server type: pages
// while plain HTTP is served, the refusal while the server type is "https"
// or "off". The type is changed by the security page's form, over HTTP and
// then over HTTPS.
TEST_F(ConnectionFloods, TheXmlSocketServesNoPageWherePlainHttpIsRefused) {
    const std::string request = "GET /index.htm HTTP/1.1\r\nHost: phone\r\n\r\n";
    EXPECT_EQ(xml_socket_exchange(request).compare(0, 15, "HTTP/1.1 200 Ok"), 0);
    const std::string saved = fetch("http", "/security.htm", {"--data", "webserver_type=https&SETTINGS=Save"});
    ASSERT_EQ(saved.compare(0, 15, "HTTP/1.1 200 Ok"), 0) << saved.substr(0, 300);
    const auto refused = [&](const char* type) {
        SCOPED_TRACE(type);
        const std::string http = fetch("http", "/index.htm");
        EXPECT_EQ(http.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << http.substr(0, 300);
        const std::string xml = xml_socket_exchange(request);
        EXPECT_EQ(xml.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << xml.substr(0, 300);
        EXPECT_NE(xml.find("secure"), std::string::npos) << "the refusal says why";
        EXPECT_EQ(xml.find("security.htm"), std::string::npos) << "a page of the phone was served";
    };
    refused("https");
    // HTTPS still serves the form that turns the web server off.
    for (const auto made = clock_type::now() + 60s;
         https_get("/security.htm?webserver_type=off&SETTINGS=Save", 20s).compare(0, 15, "HTTP/1.1 200 Ok") != 0;) {
        ASSERT_LT(clock_type::now(), made) << "HTTPS never served";
        std::this_thread::sleep_for(500ms);
    }
    refused("off");
    EXPECT_EQ(https_get("/index.htm", 10s), "") << "HTTPS is off too";
}

}  // namespace
