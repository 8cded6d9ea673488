// NAT detection end to end: the real device daemon on a simulated board runs
// the real phone application, which asks a STUN server (stund, listening on
// two loopback addresses) through the daemon's SIP tunnel. A relay between
// the two programs records the LPCP traffic and hands the phone the STUN
// server, its SIP port and a local address that differs from the one the
// server sees, after the daemon's settings load. The server answers the
// change-IP request from its other address, so the phone takes its public
// address from STUN and begins the binding-lifetime measurement on the SIPM
// tunnel. Skipped when stund is not installed (Debian package stun-server).
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/lid_process.h"

#ifndef VANT710_PATH
#error "VANT710_PATH names the phone application"
#endif

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const char* const stund_path = "/usr/sbin/stund";

// stund in the foreground on a primary and a secondary loopback address.
class stun_server {
public:
    ~stun_server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start(const std::string& log) {
        port = free_port();
        if (port <= 0) return false;
        const std::string primary_port = std::to_string(port);
        const std::string secondary_port = std::to_string(port + 1);
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0) _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execl(stund_path, stund_path, "-v", "-h", primary, "-a", secondary, "-p", primary_port.c_str(), "-o",
                  secondary_port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return true;
    }

    // The phone does not send to 127.0.0.1, so the server is elsewhere on
    // loopback.
    const char* primary = "127.0.0.2";
    const char* secondary = "127.0.0.3";
    int port = -1;

private:
    pid_t pid = -1;
};

std::vector<lpcp_message> pdus(const std::vector<lpcp_message>& messages, const std::string& name) {
    std::vector<lpcp_message> out;
    for (const lpcp_message& m : messages)
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == name) out.push_back(m);
    return out;
}

int u16_at(const std::string& bytes, size_t at) {
    return at + 1 < bytes.size()
               ? (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1])
               : -1;
}

// The MAPPED-ADDRESS of a Binding Response as "a.b.c.d:port"; empty when it
// has none.
std::string mapped_address(const std::string& response) {
    size_t at = 20;
    while (at + 4 <= response.size()) {
        const int type = u16_at(response, at);
        const int length = u16_at(response, at + 2);
        if (type == 1 && length == 8 && at + 12 <= response.size()) {
            const auto byte = [&](size_t i) { return std::to_string(static_cast<unsigned char>(response[i])); };
            return byte(at + 8) + "." + byte(at + 9) + "." + byte(at + 10) + "." + byte(at + 11) + ":" +
                   std::to_string(u16_at(response, at + 6));
        }
        at += 4 + static_cast<size_t>(length);
    }
    return std::string();
}

TEST(StunThroughTheDaemon, APublicAddressFoundByStundStartsTheLifetimeMeasurement) {
    if (access(stund_path, X_OK) != 0) GTEST_SKIP() << "stund is not installed (Debian package stun-server)";
    lid_process lid;
    stun_server stun;
    ASSERT_TRUE(stun.start(lid.board() + "/stund.log"));

    const int application_port = free_port();
    const int sip_port = free_port();
    ASSERT_GT(application_port, 0);
    ASSERT_GT(sip_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec '" << VANT710_PATH << "' \"$@\" --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    const std::string server = std::string(stun.primary) + ":" + std::to_string(stun.port);
    recording_relay relay(application_port,
                          settings_parm("ip_adr", "192.0.2.50", 9001) + settings_parm("use_nw_port", "on", 9002) +
                              settings_parm("network_id_port", std::to_string(sip_port), 9003) +
                              settings_parm("stun_server", server, 9004) +
                              settings_parm("nat_detection", "stunclient", 9005));
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    // Detection ends in STUN mode with the measurement request on SIPM.
    std::vector<lpcp_message> measure;
    for (int i = 0; i < 600 && measure.empty(); i++) {
        std::this_thread::sleep_for(100ms);
        measure = pdus(relay.from_application(), "SIPM");
    }
    ASSERT_FALSE(measure.empty()) << tunnel_traffic(relay) << lid.read("stund.log") << lid.read("stderr");
    EXPECT_EQ(measure[0].header("Remote"), server);

    // The detection requests left the SIP tunnel for the server.
    const std::vector<lpcp_message> requests = pdus(relay.from_application(), "SIP");
    ASSERT_GE(requests.size(), 2u);
    for (const lpcp_message& r : requests) {
        EXPECT_EQ(r.header("Remote"), server);
        EXPECT_EQ(u16_at(r.body, 0), 0x0001);
    }

    // Both answers came back through the SIP tunnel: the plain one from the
    // primary address, the change-IP one from the secondary; each shows the
    // SIP port as the server saw it.
    bool from_primary = false;
    bool from_secondary = false;
    for (const lpcp_message& a : pdus(relay.from_lid(), "SIP")) {
        if (u16_at(a.body, 0) != 0x0101) continue;
        EXPECT_EQ(mapped_address(a.body), "127.0.0.1:" + std::to_string(sip_port));
        from_primary |= a.header("Host") == server;
        from_secondary |= a.header("Host").compare(0, 10, "127.0.0.3:") == 0;
    }
    EXPECT_TRUE(from_primary) << tunnel_traffic(relay);
    EXPECT_TRUE(from_secondary) << tunnel_traffic(relay);

    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
