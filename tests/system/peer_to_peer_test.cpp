// A phone used peer to peer: no registrar, called by its address. The real
// daemon runs the real phone application; nothing is sent to the phone
// before the peers reach it, so what listens is what the phone opened by
// itself from its settings. A plain TCP client asks for OPTIONS on a
// connection it opens, and sipp calls the phone, which rings; with NAT
// detection left to its default the phone listens before the UPnP search
// that runs at its start is over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/lpcp_client.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class PeerToPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
    }

    // The phone with identity 201 and no user_host; `detection` is the
    // value of nat_detection (empty: its default).
    void start_phone(const std::string& detection) {
        directory = lid.board();
        ASSERT_FALSE(directory.empty());
        std::vector<std::string> settings = wizard_answer_records();
        settings.insert(settings.end(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                         "ip_adr:RW:127.0.0.1", "syslog_server:RW:" + own_address(64),
                                         "log_level:RW:5", "user_name1:RW:201"});
        if (!detection.empty()) settings.push_back("nat_detection:RW:" + detection);
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    }

    void TearDown() override {
        if (relay) lid.expect_running_clean();
    }

    // The index in the phone's requests to the daemon of the first one
    // that `wanted` accepts; -1 when there is none.
    template <class Wanted>
    int first_request(Wanted wanted) {
        const std::vector<lpcp_message> all = relay->from_application();
        for (size_t i = 0; i < all.size(); i++)
            if (wanted(all[i])) return static_cast<int>(i);
        return -1;
    }
    int tcp_listener() {
        return first_request(
            [](const lpcp_message& m) { return m.is_request("TUNNEL TCP RSETUP") && m.header("Name") == "SIP"; });
    }
    int udp_tunnel(const std::string& name) {
        return first_request(
            [&](const lpcp_message& m) { return m.is_request("TUNNEL UDP SETUP") && m.header("Name") == name; });
    }

    // sipp calls the phone, which rings; then the caller gives up.
    void call_and_ring() {
        t::dialog d;
        const std::string steps = t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) +
                                  t::recv_response(180) + t::send(t::cancel(d)) + t::recv_response(200) +
                                  t::recv_response(487) + t::send(t::failure_ack(d));
        sipp_background caller;
        ASSERT_TRUE(caller.start(directory, "caller", t::scenario(steps), "127.0.0.1:" + std::to_string(sip_port),
                                 own_address(61), 0, {"-mp", std::to_string(free_media_ports()), "-cid_str", "p2p@test"}));
        EXPECT_EQ(caller.wait(30s), 0) << caller.log() << diagnostics();
        bool rang = false;
        for (const std::string& e : stack_events(phone_log_text(*relay))) rang = rang || e.compare(0, 5, "RING|") == 0;
        EXPECT_TRUE(rang) << diagnostics();
    }

    std::string diagnostics() {
        return phone_log_text(*relay) + "--- tunnels:\n" + tunnel_traffic(*relay) + "--- stderr:\n" + lid.read("stderr");
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    std::string directory;
    int sip_port = -1;
};

// A connection of a plain client to the phone's SIP port, retried while
// the daemon has not yet opened its listener; -1 when none came.
int connect_to_phone(const std::string& local_address, int port) {
    const auto deadline = clock_type::now() + 20s;
    while (clock_type::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

}  // namespace

TEST_F(PeerToPeer, WithoutRegistrarOrNatDetectionThePhoneListensAndRings) {
    start_phone("static");
    if (HasFatalFailure()) return;
    call_and_ring();
    EXPECT_GE(udp_tunnel("SIP"), 0);
    EXPECT_GE(udp_tunnel("SIPM"), 0);
    EXPECT_GE(tcp_listener(), 0);
    EXPECT_LT(first_request([](const lpcp_message& m) { return m.body.compare(0, 9, "REGISTER ") == 0; }), 0)
        << "no registrar, no REGISTER";
}

// OPTIONS on a connection the peer opens, before any call: the answer comes
// back on that connection.
TEST_F(PeerToPeer, OptionsOverAConnectionThePeerOpensIsAnsweredOnIt) {
    start_phone("static");
    if (HasFatalFailure()) return;
    const std::string peer = own_address(62);
    const int fd = connect_to_phone(peer, sip_port);
    ASSERT_GE(fd, 0) << "the phone does not listen on TCP " << sip_port << "\n" << diagnostics();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string via = peer + ":" + std::to_string(ntohs(local.sin_port));
    const std::string options = "OPTIONS sip:201@127.0.0.1:" + std::to_string(sip_port) +
                                " SIP/2.0\r\nVia: SIP/2.0/TCP " + via +
                                ";branch=z9hG4bK-plain1\r\nFrom: <sip:plain@" + via +
                                ">;tag=pc1\r\nTo: <sip:201@127.0.0.1>\r\nCall-ID: plain-options@test\r\n"
                                "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(fd, options.data(), options.size(), MSG_NOSIGNAL), static_cast<ssize_t>(options.size()));
    std::string got;
    const auto deadline = clock_type::now() + 15s;
    bool closed = false;
    while (got.find("\r\n\r\n") == std::string::npos && !closed && clock_type::now() < deadline)
        receive_some(fd, clock_type::now() + 200ms, got, closed);
    close(fd);
    EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << got << diagnostics();
    EXPECT_NE(got.find("\r\nCall-ID: plain-options@test\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nVia: SIP/2.0/TCP " + via + ";branch=z9hG4bK-plain1"), std::string::npos) << got;
}

// Under the default NAT detection the tunnels are asked for before the
// first search datagram for a UPnP gateway, not after the search.
TEST_F(PeerToPeer, UnderTheDefaultNatDetectionTheTunnelsOpenBeforeTheSearch) {
    start_phone("");
    if (HasFatalFailure()) return;
    int search = -1;
    const auto deadline = clock_type::now() + 20s;
    while ((search = first_request([](const lpcp_message& m) {
                return m.is_request("TUNNEL UDP PDU") && m.header("Name") == "UPNP";
            })) < 0 &&
           clock_type::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(search, 0) << "no UPnP search\n" << diagnostics();
    for (const int opened : {udp_tunnel("SIP"), udp_tunnel("SIPM"), tcp_listener()}) {
        EXPECT_GE(opened, 0) << diagnostics();
        EXPECT_LT(opened, search);
    }
    call_and_ring();
}
