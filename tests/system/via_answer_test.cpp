// Answers go where the request came from, seen from outside: the real
// device daemon on a simulated board runs the real phone application, and a
// stranger (a loopback address of its own) sends it an OPTIONS and an INVITE
// to a user the phone does not have, over UDP and over TCP, with a top Via
// that names a second host in every form the grammar allows and in forms
// that break it. Every answer reaches the stranger (over TCP on the
// connection it opened); the host its Via names listens on UDP and TCP at
// the ports the Vias name and receives nothing.
//
// One daemon serves the tests of the suite. The suite runs in a network of
// its own: its fixed ports (5060 and 5070 of its own addresses) are free
// whatever holds them on the machine's wildcard address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/connection_counter.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/lpcp_client.h"
#include "system/private_network.h"
#include "system/shared_suite.h"
#include "system/test_requests.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

struct environment : suite_environment {
    // First: everything after it lives in the network and ends before it.
    std::unique_ptr<private_network> network;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::string stranger = own_address(71);
    std::string named = own_address(73);
    std::string probe_address = own_address(75);
    udp_collector probe;
    // The stranger's sending socket, and what it holds at the ports its
    // Vias name (answers without rport go there).
    udp_collector stranger_socket, stranger_5060, stranger_5070;
    // The named host at the ports the Vias name.
    udp_collector named_5060, named_5070;
    connection_counter named_tcp_5060, named_tcp_5070;
    int sip_port = -1;
    int next_cseq = 9400;

    std::string diagnostics() { return tunnel_traffic(*relay) + "--- stderr:\n" + lid.read("stderr"); }

    bool start() {
        const std::string why = private_network::unavailable();
        if (!why.empty()) return skip(why);
        network = std::make_unique<private_network>("via");
        if (!network->entered()) return fail(network->error());
        lid.run_in_namespace(network->name());
        if (!probe.open(probe_address, 0) || !stranger_socket.open(stranger, 0) ||
            !stranger_5060.open(stranger, 5060) || !stranger_5070.open(stranger, 5070) ||
            !named_5060.open(named, 5060) || !named_5070.open(named, 5070) ||
            !named_tcp_5060.open(named, 5060) || !named_tcp_5070.open(named, 5070))
            return fail("cannot bind the stranger's or the named host's ports");
        sip_port = free_sip_port();
        if (sip_port <= 0) return fail("no free port");
        const std::string started =
            start_with_relay(lid, relay,
                             {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                              "ip_adr:RW:10.9.8.7", "user_name1:RW:alice", "user_host1:RW:10.9.8.7"});
        if (!started.empty()) return fail(started);
        // The first request the phone sends opens its SIP tunnels.
        relay->send_to_application(
            test_send(sip_request("OPTIONS", "probe@" + probe_address + ":" + std::to_string(probe.port), "open@test"),
                      next_cseq++));
        if (!probe.wait_for("open@test", 1, 10s)) return fail("the phone's first request never came\n" + diagnostics());
        return true;
    }

    void finish() {
        EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }
};

struct via_form {
    const char* name;
    std::string via;  // after "Via: "; "UDP" becomes "TCP" over TCP
    int udp_port;     // 0: the stranger's sending port (rport, or a refused Via)
};

class ViaAnswer : public shared_suite<environment> {
protected:
    std::vector<via_form> forms() {
        const std::string v = env().named;
        const std::string s = env().stranger;
        const std::string b = ";branch=z9hG4bK-x";
        return {
            {"plain", "SIP/2.0/UDP " + v + ":5070" + b, 5070},
            {"backslash after the branch", "SIP/2.0/UDP " + v + ":5070" + b + "\\", 5070},
            {"backslash after rport", "SIP/2.0/UDP " + v + ":5070" + b + ";rport\\", 5070},
            {"backslash after a quoted parameter", "SIP/2.0/UDP " + v + ":5070" + b + ";x=\"q\"\\", 5070},
            {"tab before two hosts", "SIP/2.0/UDP\t" + v + ":5070 " + s + b, 0},
            {"tab before two hosts, rport", "SIP/2.0/UDP\t" + v + ":5070 " + s + b + ";rport", 0},
            {"empty items", "SIP/2.0/UDP " + v + ":5070" + b + ";;", 5070},
            {"empty item before rport", "SIP/2.0/UDP " + v + ":5070" + b + ";;rport", 0},
            {"unclosed quote", "SIP/2.0/UDP " + v + ":5070" + b + ";x=\";rport", 5070},
            {"maddr", "SIP/2.0/UDP " + v + ":5070" + b + ";maddr=" + v, 5070},
            {"the sender's received", "SIP/2.0/UDP " + v + ":5070" + b + ";received=" + v + ";rport=6000", 0},
            {"upper case", "SIP/2.0/UDP " + v + ":5070;BRANCH=z9hG4bK-x;RPORT;RECEIVED=" + v + ";MADDR=" + v, 0},
            {"tabs", "SIP/2.0/UDP\t" + v + ":5070\t;\tbranch=z9hG4bK-x\t;\trport", 0},
            {"folded lines", "SIP/2.0/UDP\r\n " + v + ":5070\r\n\t" + b + ";rport", 0},
            {"two values", "SIP/2.0/UDP " + v + ":5070" + b + ", SIP/2.0/UDP " + s + ":5080;branch=z9hG4bK-y", 5070},
            {"IPv6", "SIP/2.0/UDP [2001:db8::73]:5070" + b + ";rport", 0},
            {"no port", "SIP / 2.0 / UDP " + v + " ; branch=z9hG4bK-x", 5060},
        };
    }

    static std::vector<std::string> requests_with(const std::string& via, const std::string& tag) {
        std::vector<std::string> out;
        for (const char* method : {"OPTIONS", "INVITE"}) {
            const std::string user = std::string(method) == "INVITE" ? "nobody" : "alice";
            out.push_back(std::string(method) + " sip:" + user + "@10.9.8.7 SIP/2.0\r\nVia: " + via +
                          "\r\nFrom: <sip:x@example.test>;tag=" + tag + "\r\nTo: <sip:" + user +
                          "@10.9.8.7>\r\nCall-ID: " + method + "-" + tag + "@test\r\nCSeq: 1 " + method +
                          "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        }
        return out;
    }

    // Nothing reached the host the Vias name, over UDP or TCP.
    void expect_nothing_at_the_named_host() {
        EXPECT_TRUE(env().named_5060.with("").empty()) << env().named_5060.with("")[0].bytes;
        EXPECT_TRUE(env().named_5070.with("").empty()) << env().named_5070.with("")[0].bytes;
        EXPECT_EQ(env().named_tcp_5060.connections, 0);
        EXPECT_EQ(env().named_tcp_5070.connections, 0);
    }
};

TEST_F(ViaAnswer, OverUdpEveryAnswerReachesTheStrangerOnly) {
    int row = 0;
    for (const via_form& f : forms()) {
        SCOPED_TRACE(f.name);
        const std::string tag = "u" + std::to_string(row++);
        for (const std::string& text : requests_with(f.via, tag))
            ASSERT_TRUE(env().stranger_socket.send_to("127.0.0.1", env().sip_port, text));
        udp_collector& at = f.udp_port == 0 ? env().stranger_socket : f.udp_port == 5060 ? env().stranger_5060
                                                                                         : env().stranger_5070;
        EXPECT_TRUE(at.wait_for("OPTIONS-" + tag + "@test", 1, 5s)) << env().diagnostics();
        EXPECT_TRUE(at.wait_for("INVITE-" + tag + "@test", 1, 5s));
    }
    // The 404s are sent again until their transaction ends: they too reach
    // only the stranger.
    std::this_thread::sleep_for(5s);
    expect_nothing_at_the_named_host();
}

TEST_F(ViaAnswer, OverTcpEveryAnswerTakesTheStrangersConnection) {
    int row = 0;
    for (const via_form& f : forms()) {
        SCOPED_TRACE(f.name);
        const std::string tag = "t" + std::to_string(row++);
        std::string via = f.via;
        for (size_t at = via.find("UDP"); at != std::string::npos; at = via.find("UDP", at)) via.replace(at, 3, "TCP");
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, env().stranger.c_str(), &local.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(env().sip_port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        for (const std::string& text : requests_with(via, tag))
            ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::string got;
        for (const auto deadline = clock_type::now() + 5s;
             got.find("INVITE-" + tag) == std::string::npos && clock_type::now() < deadline;) {
            bool closed = false;
            receive_some(fd, clock_type::now() + 200ms, got, closed);
            if (closed) break;
        }
        close(fd);
        EXPECT_NE(got.find("Call-ID: OPTIONS-" + tag + "@test"), std::string::npos) << got << env().diagnostics();
        EXPECT_NE(got.find("Call-ID: INVITE-" + tag + "@test"), std::string::npos) << got;
        for (udp_collector* c : {&env().stranger_socket, &env().stranger_5060, &env().stranger_5070})
            EXPECT_TRUE(c->with("-" + tag + "@test").empty()) << "a datagram instead";
    }
    expect_nothing_at_the_named_host();
}

}  // namespace
