// The agent's observer of the NAT and RTP port settings.
#include <string>

#include "transport_fixture.h"

using namespace transport_test;
using test_support::log_lines_with;

namespace {

// Prepares the phone for tests that count log lines: the log level is raised first and the buffer
// emptied last, so the counts hold only what a test itself causes.
class AgentSettings : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would go on with a phone that may not be set up.
        if (HasFatalFailure()) return;
        the_phone->settings.enable_notify(true);
        set_log_level(9);
        take();
        log_buffer_clear();
    }
};

// The settings the phone is given open the SIP tunnels, before any packet
// and whatever finds the public address: a phone without registrar listens.
// They open once.
TEST_F(AgentSettings, TheFirstSettingsOpenTheTunnelsOnce) {
    EXPECT_EQ(agent().tunnels_open, 1);
    EXPECT_TRUE(sip_sent.empty());
    // Rereads the whole of `others` on each call and keeps its order, so a tunnel opened a second
    // time would show up as an extra entry. The three-character comparison lets both SIP and SIPM
    // through.
    const auto setups = [&] {
        std::vector<std::string> out;
        for (const lpcp_message& m : others)
            if (m.line().find("SETUP") != std::string::npos && m.header("Name").compare(0, 3, "SIP") == 0)
                out.push_back(m.line() + " " + m.header("Name") + " " + m.header("Port"));
        return out;
    };
    const std::vector<std::string> expected = {"TUNNEL UDP SETUP LPCP/1.1 SIP 5060",
                                               "TUNNEL UDP SETUP LPCP/1.1 SIPM 5061",
                                               "TUNNEL TCP RSETUP LPCP/1.1 SIP 5060"};
    EXPECT_EQ(setups(), expected);
    // Each of these changes touches how the public address is found or what the local one is, and
    // none may send another setup.
    for (const char* detection : {"static", "auto", "stunclient"}) set(setting_id::nat_detection, detection);
    set(setting_id::ip_adr, "10.0.0.9");
    take();
    EXPECT_EQ(setups(), expected);
}

// The steps build on each other through next_rtp_port. Raising the start to 20000 pulls it up,
// lowering the start to 12000 leaves it at 20000, and only an end of 20000, no longer above it,
// sends it back to 12000.
TEST_F(AgentSettings, TheRtpPortRangeTakesValidPortsOnly) {
    set(setting_id::rtp_port_start, "20000");
    EXPECT_EQ(agent().rtp_port_start, 20000);
    EXPECT_EQ(agent().next_rtp_port, 20000);
    set(setting_id::rtp_port_end, "20002");
    EXPECT_EQ(agent().rtp_port_end, 20002);
    set(setting_id::rtp_port_start, "12000");
    EXPECT_EQ(agent().next_rtp_port, 20000);  // only moves up
    set(setting_id::rtp_port_end, "20000");   // at or below the next port: back to the start
    EXPECT_EQ(agent().next_rtp_port, 12000);

    // 65535 is refused although it fits a port number, so the accepted range stops below it; "12a"
    // shows that a number with trailing characters is refused as a whole.
    const char* refused[] = {"0", "70000", "65535", "-5", "12a"};
    for (const char* value : refused) {
        SCOPED_TRACE(value);
        log_buffer_clear();
        set(setting_id::rtp_port_start, value);
        set(setting_id::rtp_port_end, value);
        // A refused end port logs the same text as a refused start port, so giving the value to
        // both settings makes two lines.
        EXPECT_EQ(log_lines_with(std::string("Could not set RTP start port ") + value), 2);
        EXPECT_EQ(agent().rtp_port_start, 12000);
        EXPECT_EQ(agent().rtp_port_end, 20000);
        set(setting_id::rtp_port_start, "12000");
        set(setting_id::rtp_port_end, "20000");
    }
    log_buffer_clear();
    set(setting_id::rtp_port_start, "");
    // An empty value is not reported as a bad port.
    EXPECT_EQ(log_lines_with("Could not set RTP start port"), 0);
}

// Each allocation moves the next port up by 2. From 10000 it goes to 10002 and 10004; the third
// step would reach the end, 10006, so it returns to 10000 instead.
TEST_F(AgentSettings, AllocationsWrapAtTheEndOfTheRange) {
    set(setting_id::rtp_port_start, "10000");
    set(setting_id::rtp_port_end, "10006");
    int ports[4];
    for (int& p : ports) {
        agent().allocate_rtp(str("STACK"), str("c"), str("ACCEPT"), str("c"), str(), str(), str(), str());
        // Records the port the following allocation will start from, not the one just handed out.
        p = agent().next_rtp_port;
    }
    EXPECT_EQ(ports[0], 10002);
    EXPECT_EQ(ports[1], 10004);
    EXPECT_EQ(ports[2], 10000);
    EXPECT_EQ(ports[3], 10002);
    // Without NAT traversal the public port is the local one, at once.
    EXPECT_EQ(log_lines_with("sip::command: RTP c"), 4);
    EXPECT_EQ(log_lines_with("sip::command: ACCEPT c"), 4);
    agent().allocate_rtp(str("BOGUS"), str(), str(), str(), str(), str(), str(), str());
    // An unknown first argument is logged and dropped.
    EXPECT_EQ(log_lines_with("Allocate RTP: Command BOGUS ignored"), 1);
}

TEST_F(AgentSettings, ANewLocalAddressAsksForReregistration) {
    set(setting_id::ip_adr, "10.0.0.3");
    EXPECT_EQ(log_lines_with("sip::command: REREGISTER"), 1);
    // The mapped flag follows use_mapped, which re-registers nothing.
    set(setting_id::use_mapped, "true");
    EXPECT_EQ(agent().use_mapped, 1);
    set(setting_id::use_mapped, "false");
    EXPECT_EQ(agent().use_mapped, 0);
    // The log is not cleared after the address change, so a count still at 1 shows that neither
    // switch of use_mapped added a REREGISTER.
    EXPECT_EQ(log_lines_with("sip::command: REREGISTER"), 1);
}

}  // namespace
