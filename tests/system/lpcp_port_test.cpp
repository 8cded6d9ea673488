// The application's LPCP port seen from the network. The phone runs in a
// namespace "ph" (10.0.0.1/24 on eth0) joined to a namespace "lan" whose host
// (10.0.0.2/24, and 10.9.0.2 as an address of another network that the
// phone routes back to it) plays an outside host. LPCP has no
// authentication, so the port listens on 127.0.0.1 unless the application is
// told another address, and even then takes no peer from outside that
// address's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr int lpcp_port = 1298;  // each namespace has its own ports

// What a peer got from the port.
struct attempt {
    bool connected = false;
    int error = 0;             // the connect's error when not connected
    std::string received;      // what the application wrote
    bool closed = false;       // the application closed the connection
};

// Connects from inside `ns` (from `source` when not empty) to `to`:port and
// reads what the application says within the time; the connection is
// closed afterwards.
attempt try_port(network_namespace& ns, const std::string& source, const std::string& to, int port) {
    attempt out;
    int fd = -1;
    {
        namespace_guard inside(ns);
        if (!inside.entered()) return out;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return out;
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            out.error = errno;
            close(fd);
            return out;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        out.error = errno;
        close(fd);
        return out;
    }
    out.connected = true;
    // A phone opens with its tunnel requests; a refused peer sees the end of
    // the stream.
    const auto deadline = clock_type::now() + 10s;
    while (out.received.find("TUNNEL UDP SETUP") == std::string::npos && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

class LpcpPort : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = network_namespace_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        phone_ns = std::make_unique<network_namespace>("ph");
        lan_ns = std::make_unique<network_namespace>("lan");
        ASSERT_TRUE(phone_ns->ok() && lan_ns->ok()) << phone_ns->error() << lan_ns->error();
        ASSERT_TRUE(connect_namespaces(*phone_ns, "eth0", "10.0.0.1/24", *lan_ns, "eth0", "10.0.0.2/24"))
            << phone_ns->error() << lan_ns->error();
        ASSERT_TRUE(lan_ns->add_address("eth0", "10.9.0.2/32")) << lan_ns->error();
        ASSERT_TRUE(phone_ns->ip({"route", "add", "10.9.0.2/32", "dev", "eth0"})) << phone_ns->error();
    }

    std::unique_ptr<network_namespace> phone_ns;
    std::unique_ptr<network_namespace> lan_ns;
};

// The daemon and the application as they start by default: the daemon's
// connection on 127.0.0.1 is served, the port is closed to the LAN.
TEST_F(LpcpPort, ByDefaultOnlyTheDaemonOnLoopbackIsServed) {
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    {
        namespace_guard inside(*phone_ns);
        ASSERT_TRUE(inside.entered());
        relay = std::make_unique<recording_relay>(lpcp_port);
    }
    ASSERT_GT(relay->port, 0);
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"dhcp:RW:off"}));
    const std::string wrapper = lid.application_wrapper(lpcp_port);
    ASSERT_FALSE(wrapper.empty());
    lid.run_in_namespace(phone_ns->name());
    ASSERT_TRUE(lid.start(wrapper, relay->port));

    auto application_serves = [&] {
        const auto deadline = clock_type::now() + 60s;
        while (clock_type::now() < deadline) {
            for (const lpcp_message& m : relay->from_application())
                if (m.is_request("TUNNEL UDP SETUP")) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(application_serves()) << lid.read("stderr");

    const attempt from_lan = try_port(*lan_ns, "", "10.0.0.1", lpcp_port);
    EXPECT_FALSE(from_lan.connected) << from_lan.received;
    EXPECT_EQ(from_lan.error, ECONNREFUSED);
    // A local program that takes the phone's LAN address is refused too.
    const attempt on_lan_address = try_port(*phone_ns, "", "10.0.0.1", lpcp_port);
    EXPECT_FALSE(on_lan_address.connected) << on_lan_address.received;
    EXPECT_EQ(on_lan_address.error, ECONNREFUSED);

    EXPECT_EQ(relay->connections(), 1);
    lid.expect_running_clean();
}

// An application host for daemons elsewhere (the daemon's vantserver1 and
// vantserver2): told its address, the application serves a daemon of that
// address's network and refuses one routed in from another network.
TEST_F(LpcpPort, AGivenAddressServesItsNetworkOnly) {
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                          ("lpcp_port_test." + std::to_string(getpid()));
    std::filesystem::create_directories(scratch / "html");
    const std::string log = (scratch / "vant710.log").string();
    namespace_program application;
    ASSERT_TRUE(application.start(*phone_ns,
                                  {VANT710_PATH, "--html-dir", (scratch / "html").string() + "/", "--server-address",
                                   "10.0.0.1", "--server-port", std::to_string(lpcp_port)},
                                  log));

    // The daemon of a host on the phone's network gets a phone.
    attempt from_network;
    const auto deadline = clock_type::now() + 30s;
    do {
        from_network = try_port(*lan_ns, "10.0.0.2", "10.0.0.1", lpcp_port);
        if (!from_network.connected) std::this_thread::sleep_for(50ms);
    } while (!from_network.connected && clock_type::now() < deadline);
    ASSERT_TRUE(from_network.connected) << "error " << from_network.error;
    EXPECT_NE(from_network.received.find("TUNNEL UDP SETUP LPCP/1.1\r\n"), std::string::npos)
        << from_network.received;

    // The same host from an address of another network: taken and closed
    // at once, without a word.
    const attempt from_elsewhere = try_port(*lan_ns, "10.9.0.2", "10.0.0.1", lpcp_port);
    EXPECT_TRUE(from_elsewhere.connected) << "error " << from_elsewhere.error;
    EXPECT_TRUE(from_elsewhere.closed);
    EXPECT_EQ(from_elsewhere.received, "");

    // Loopback is not listened on now.
    const attempt on_loopback = try_port(*phone_ns, "", "127.0.0.1", lpcp_port);
    EXPECT_FALSE(on_loopback.connected);
    EXPECT_EQ(on_loopback.error, ECONNREFUSED);

    EXPECT_TRUE(application.running()) << test_support::read_binary(log);
    application.stop();
    const std::string output = test_support::read_binary(log);
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
