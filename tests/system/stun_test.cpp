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
#include "support/flash_images.h"
#include "system/lid_process.h"
#include "system/stun_peers.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(StunThroughTheDaemon, APublicAddressFoundByStundStartsTheLifetimeMeasurement) {
    if (stund_server::path().empty()) GTEST_SKIP() << "stund is not installed (Debian package stun-server)";
    lid_process lid;
    // The phone does not send to 127.0.0.1, so the server is elsewhere on
    // loopback.
    stund_server stun;
    ASSERT_TRUE(stun.start(lid.board() + "/stund.log", "127.0.0.2", "127.0.0.3", free_port()));

    const int application_port = free_port();
    const int sip_port = free_sip_port();
    ASSERT_GT(application_port, 0);
    ASSERT_GT(sip_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    const std::string server = stun.server();
    // The SIP port is in the flash: the phone opens its SIP tunnels on it
    // as its settings are loaded, before the changes below arrive.
    ASSERT_TRUE(test_support::write_settings_log(
        lid.board(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port)}));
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
        measure = tunnel_pdus(relay.from_application(), "SIPM");
    }
    ASSERT_FALSE(measure.empty()) << tunnel_traffic(relay) << lid.read("stund.log") << lid.read("stderr");
    EXPECT_EQ(measure[0].header("Remote"), server);

    // The detection requests left the SIP tunnel for the server.
    const std::vector<lpcp_message> requests = tunnel_pdus(relay.from_application(), "SIP");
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
    for (const lpcp_message& a : tunnel_pdus(relay.from_lid(), "SIP")) {
        if (u16_at(a.body, 0) != 0x0101) continue;
        EXPECT_EQ(mapped_address(a.body), "127.0.0.1:" + std::to_string(sip_port));
        from_primary |= a.header("Host") == server;
        from_secondary |= a.header("Host").compare(0, 10, "127.0.0.3:") == 0;
    }
    EXPECT_TRUE(from_primary) << tunnel_traffic(relay);
    EXPECT_TRUE(from_secondary) << tunnel_traffic(relay);

    lid.expect_running_clean();
}

}  // namespace
