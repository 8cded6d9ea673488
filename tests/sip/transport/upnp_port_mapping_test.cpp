// The UPnP client's port mappings: the ports it asks the gateway for, the
// refusals, the address checks and hourly renewals, and the HTTP exchanges
// that carry them.
#include <set>
#include <string>
#include <vector>

#include "upnp_client_fixture.h"

using namespace upnp_test;

namespace {

TEST_F(UpnpClient, FirstStartMapsRandomPortsAndTheNextStartAsksForThemAgain) {
    load();
    set_up_mappings();
    std::vector<posted> all = posts();
    ASSERT_EQ(all.size(), 7u);  // description, address, five mappings
    const posted* m = &all[2];
    // SIP: any port of 10000 to 65535; RTP: even ports; RTCP the next.
    EXPECT_EQ(m[0].internal, 5060);
    EXPECT_GE(m[0].external, 10000);
    EXPECT_LE(m[0].external, 65535);
    EXPECT_EQ(m[0].description, "s0ESIz (192.168.77.2:5060) " + std::to_string(m[0].external) + " UDP");
    const int internal[] = {5060, 10000, 10001, 10002, 10003};
    for (int i = 1; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].internal, internal[i]);
        EXPECT_EQ(m[i].description.substr(0, 8), "s" + std::to_string(i) + "ESIz (");
        if (i % 2) {
            EXPECT_EQ(m[i].external % 2, 0);
            EXPECT_GE(m[i].external, 10000);
            EXPECT_LE(m[i].external, 65534);
        } else {
            EXPECT_EQ(m[i].external, m[i - 1].external + 1);
        }
    }
    // Published, stored, in UPnP mode, the UPNP tunnel closed.
    EXPECT_EQ(setting(setting_id::ip_adr2), "45.76.10.1");
    EXPECT_EQ(setting(setting_id::sip_port2), std::to_string(m[0].external));
    EXPECT_EQ(setting(setting_id::upnp_sip), std::to_string(m[0].external));
    EXPECT_EQ(setting(setting_id::upnp_rtp0), std::to_string(m[1].external));
    EXPECT_EQ(setting(setting_id::upnp_rtp1), std::to_string(m[3].external));
    EXPECT_EQ(requests("SETTINGS STORE LPCP/1.1", "upnp_sip").size(), 1u);
    EXPECT_EQ(agent().nat_mode, 6);
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(requests("TUNNEL UDP CLOSE LPCP/1.1", "UPNP").size(), 1u);
    EXPECT_EQ(log_lines_with("UPnP: SIP port mapped to 45.76.10.1:" + std::to_string(m[0].external)), 1);
    EXPECT_EQ(log_lines_with("UPnP: RTP/RTCP ports 1 port mapped to 45.76.10.1:" + std::to_string(m[3].external) +
                             "/" + std::to_string(m[4].external) + " (local 10002/10003)"),
              1);
    EXPECT_EQ(agent().upnp.state, 7);

    // Calls take turns on the two mapped pairs and announce their external
    // ports.
    int local[3];
    for (int& port : local) {
        agent().allocate_rtp(str("STACK"), str("c"), str("ACCEPT"), str("c"), str(), str(), str(), str());
        port = agent().next_rtp_port;
    }
    EXPECT_EQ(local[0], 10002);
    EXPECT_EQ(local[1], 10000);
    EXPECT_EQ(local[2], 10002);
    EXPECT_EQ(agent().upnp_public_port(10000), m[1].external);
    EXPECT_EQ(agent().upnp_public_port(10002), m[3].external);

    // The next start of a phone with these settings asks for the same ports.
    const std::string sip = setting(setting_id::upnp_sip);
    const std::string rtp0 = setting(setting_id::upnp_rtp0);
    const std::string rtp1 = setting(setting_id::upnp_rtp1);
    TearDown();
    SetUp();
    set(setting_id::upnp_sip, sip.c_str());
    set(setting_id::upnp_rtp0, rtp0.c_str());
    set(setting_id::upnp_rtp1, rtp1.c_str());
    load();
    set_up_mappings();
    all = posts();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::to_string(all[2].external), sip);
    EXPECT_EQ(std::to_string(all[3].external), rtp0);
    EXPECT_EQ(std::to_string(all[5].external), rtp1);
}

TEST_F(UpnpClient, PortsFromTheSettingsAreTakenEvenAndOnlyWhenTheyCanBePorts) {
    struct port_case {
        const char* upnp_sip;
        const char* upnp_rtp0;
        int sip;   // -1: a random port
        int rtp0;  // -1: an even random port
    };
    const port_case cases[] = {
        {"30001", "20001", 30001, 20000},
        {"65535", "65535", 65535, 65534},
        {"0", "1", -1, -1},
        {"70000", "-20000", -1, -1},
        {"5x", "123456", -1, -1},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.upnp_sip);
        begin_case();
        set(setting_id::upnp_sip, c.upnp_sip);
        set(setting_id::upnp_rtp0, c.upnp_rtp0);
        load();
        discover();
        respond(recorded("external_ip.http"));
        respond(recorded("add_accepted.http"));
        const std::vector<posted> all = posts();
        ASSERT_EQ(all.size(), 4u);
        if (c.sip > 0) { EXPECT_EQ(all[2].external, c.sip); }
        EXPECT_GE(all[2].external, 10000);
        EXPECT_LE(all[2].external, 65535);
        if (c.rtp0 > 0) { EXPECT_EQ(all[3].external, c.rtp0); }
        EXPECT_EQ(all[3].external % 2, 0);
        EXPECT_GE(all[3].external, c.rtp0 > 0 ? 2 : 10000);
        EXPECT_LE(all[3].external, 65534);
        EXPECT_EQ(all[3].internal, 10000);
        respond(recorded("add_accepted.http"));
        EXPECT_EQ(last_post().external, all[3].external + 1);
    }
}

TEST_F(UpnpClient, ARefusedSipMappingIsAskedAgainWithNewPortsAndGivenUpAfterTenRetries) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    std::set<int> ports{last_post().external};
    for (int i = 0; i < 10; i++) {
        respond(recorded("add_refused.http"));  // 500 with UPnP error 718
        const posted p = last_post();
        EXPECT_EQ(p.action, "AddPortMapping");
        EXPECT_EQ(p.internal, 5060);
        EXPECT_EQ(p.description.substr(0, 6), "s0ESIz");
        EXPECT_GE(p.external, 10000);
        ports.insert(p.external);
        EXPECT_EQ(agent().upnp.state, 5);
    }
    EXPECT_GE(ports.size(), 10u);  // new random ports, not the same one again
    EXPECT_EQ(posts().size(), 13u);
    respond(recorded("add_refused.http"));
    EXPECT_EQ(posts().size(), 13u);  // no twelfth try
    EXPECT_EQ(agent().upnp.state, 0);
    EXPECT_EQ(log_lines_with("UPnP: Gateway refused the SIP mapping 11 times, giving up"), 1);
    EXPECT_NE(to_std(agent().upnp_trace_html()).find("Gateway&#32;refused&#32;the&#32;SIP&#32;mapping"),
              std::string::npos);
    EXPECT_EQ(log_lines_with("UPnP: No UPnP available"), 1);
    // With nat_detection "upnp" the phone goes on with its own address.
    EXPECT_EQ(agent().nat_mode, 4);
    EXPECT_EQ(setting(setting_id::ip_adr2), "");
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(requests("TUNNEL UDP CLOSE LPCP/1.1", "UPNP").size(), 1u);
}

TEST_F(UpnpClient, RefusedRtpAndRtcpPortsOfAPairAreAskedAgainWithNewEvenPorts) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    respond(recorded("add_accepted.http"));
    const posted rtp = last_post();
    ASSERT_EQ(rtp.internal, 10000);

    // A refused RTP port: the same mapping with a new even port.
    respond(recorded("add_refused.http"));
    const posted again = last_post();
    EXPECT_EQ(again.internal, 10000);
    EXPECT_EQ(again.external % 2, 0);
    EXPECT_NE(again.external, rtp.external);
    EXPECT_EQ(again.description.substr(0, 6), "s1ESIz");

    // A refused RTCP port: the pair's RTP mapping goes, and the pair starts
    // again with a new even port.
    respond(recorded("add_accepted.http"));
    ASSERT_EQ(last_post().internal, 10001);
    respond(recorded("add_refused.http"));
    const posted removal = last_post();
    EXPECT_EQ(removal.action, "DeletePortMapping");
    EXPECT_EQ(removal.external, again.external);
    EXPECT_EQ(agent().upnp.state, 8);
    respond(recorded("delete_accepted.http"));
    const posted fresh = last_post();
    EXPECT_EQ(fresh.action, "AddPortMapping");
    EXPECT_EQ(fresh.internal, 10000);
    EXPECT_EQ(fresh.external % 2, 0);
    EXPECT_EQ(agent().upnp.state, 6);

    // Refusals of a pair count together: eight more make ten retries, the
    // next refusal gives up.
    for (int i = 0; i < 8; i++) respond(recorded("add_refused.http"));
    EXPECT_EQ(agent().upnp.state, 6);
    respond(recorded("add_refused.http"));
    EXPECT_EQ(agent().upnp.state, 0);
    EXPECT_EQ(log_lines_with("UPnP: Gateway refused the RTP mapping 11 times, giving up"), 1);
}

TEST_F(UpnpClient, TheAddressCheckEveryFiveMinutesPublishesANewAddress) {
    load();
    set_up_mappings();
    const std::string sip_port = setting(setting_id::sip_port2);
    const size_t before = posts().size();
    advance(299999);
    EXPECT_EQ(posts().size(), before);
    advance(1);
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
    EXPECT_EQ(agent().upnp.state, 9);

    // The same address: nothing is published again.
    log_buffer_clear();
    respond(recorded("external_ip.http"));
    EXPECT_EQ(agent().upnp.state, 10);
    EXPECT_EQ(reregisters(), 0);
    // An answer in the idle state is only logged.
    respond(recorded("external_ip.http"), "UPNP" + std::to_string(agent().upnp.connection_number) + " 1");
    EXPECT_EQ(log_lines_with("UPnP is state idle"), 1);

    advance(300000);
    ASSERT_EQ(agent().upnp.state, 9);
    respond(external_ip_answer("45.76.10.77"));
    EXPECT_EQ(log_lines_with("Changing IP address from 45.76.10.1 to 45.76.10.77"), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "45.76.10.77");
    EXPECT_EQ(setting(setting_id::sip_port2), sip_port);
    EXPECT_GE(reregisters(), 1);
    EXPECT_EQ(agent().upnp.state, 10);

    // An address that is no usable IPv4 address is never published.
    advance(300000);
    log_buffer_clear();
    respond(external_ip_answer("0.0.0.0"));
    EXPECT_EQ(log_lines_with("UPnP: Could not find IP address"), 1);
    EXPECT_EQ(setting(setting_id::ip_adr2), "");  // given up: the phone's own address
    EXPECT_EQ(log_lines_with("Changing IP address"), 0);
}

TEST_F(UpnpClient, TheHourlyRenewalRunsTheMappingsAgainWithTheStoredPorts) {
    load();
    set_up_mappings();
    const std::vector<posted> first = posts();
    // The checks of the hour; the first answer comes 5 s late, which moves
    // the following checks past the renewal.
    advance(300000);
    advance(5000);
    respond(recorded("external_ip.http"));
    for (int i = 0; i < 10; i++) {
        advance(300000);
        ASSERT_EQ(last_post().action, "GetExternalIPAddress");
        respond(recorded("external_ip.http"));
    }
    advance(294999);
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
    advance(1);
    const posted renewal = last_post();
    ASSERT_EQ(renewal.action, "AddPortMapping");
    EXPECT_EQ(renewal.external, first[2].external);
    EXPECT_EQ(agent().upnp.state, 5);
    log_buffer_clear();
    for (int i = 0; i < 5; i++) respond(recorded("add_accepted.http"));
    const std::vector<posted> all = posts();
    for (int i = 1; i <= 4; i++) EXPECT_EQ(all[all.size() - 5 + i].external, first[2 + i].external);
    EXPECT_EQ(log_lines_with("UPnP Setup done."), 1);
    EXPECT_EQ(agent().upnp.state, 7);
}

TEST_F(UpnpClient, OnlyTheNewestTunnelIsListenedTo) {
    load();
    discover();
    respond(recorded("external_ip.http"));
    const std::string sip_tunnel = last_post_tunnel();  // the SIP mapping
    // A check posted meanwhile takes over.
    agent().upnp_check_address();
    const std::string check_tunnel = last_post_tunnel();
    ASSERT_NE(check_tunnel, sip_tunnel);
    const size_t trace = static_cast<size_t>(agent().upnp_trace.size());
    respond(recorded("add_accepted.http"), sip_tunnel);
    closed(sip_tunnel);
    EXPECT_EQ(static_cast<size_t>(agent().upnp_trace.size()), trace);
    EXPECT_EQ(agent().upnp.state, 9);
    EXPECT_TRUE(requests("TUNNEL TCP CLOSE LPCP/1.1", sip_tunnel).empty());
    respond(recorded("external_ip.http"), check_tunnel);
    EXPECT_EQ(agent().upnp.state, 10);
}

TEST_F(UpnpClient, AnswersInPiecesAndAnswersEndedByTheClose) {
    load();
    advance(500);
    deliver_ssdp(recorded("ssdp_answer.txt"));
    const std::string description = recorded("description.http");
    const size_t third = description.size() / 3;
    respond(description.substr(0, third));
    respond(description.substr(third, third));
    EXPECT_EQ(agent().upnp.state, 3);
    respond(description.substr(2 * third));
    EXPECT_EQ(agent().upnp.state, 4);
    EXPECT_EQ(posts().size(), 2u);

    // Without Content-Length the answer ends with the tunnel.
    std::string answer = recorded("external_ip.http");
    const size_t at = answer.find("Content-Length: ");
    answer.erase(at, answer.find("\r\n", at) + 2 - at);
    const std::string tunnel = last_post_tunnel();
    respond(answer);
    EXPECT_EQ(agent().upnp.state, 4);
    closed(tunnel);
    EXPECT_EQ(agent().upnp.state, 5);
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", tunnel).size(), 1u);
}

TEST_F(UpnpClient, AnExchangeThatEndsOrStallsWithoutAnAnswerMakesUpnpUnavailable) {
    struct drop_case {
        const char* subcommand;
        const char* log;
    };
    const drop_case cases[] = {
        {"CLOSE", "UPnP: The connection to the gateway ended without an answer"},
        {"CONN_REFUSED", "UPnP: No connection to the gateway"},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.subcommand);
        begin_case();
        load();
        discover();
        const std::string tunnel = last_post_tunnel();
        feed(std::string("TUNNEL TCP ") + c.subcommand + " LPCP/1.1\r\nName: " + tunnel +
             "\r\nRemote: 192.168.77.1:5000\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        take();
        EXPECT_EQ(log_lines_with(c.log), 1);
        EXPECT_EQ(agent().upnp.state, 0);
        EXPECT_EQ(agent().nat_mode, 4);
    }
    // A gateway that takes the request and stays silent is given up after
    // 30 s; what it sent by then counts as its answer.
    begin_case();
    load();
    discover();
    advance(29999);
    EXPECT_EQ(agent().upnp.state, 4);
    advance(1);
    EXPECT_EQ(log_lines_with("UPnP: No complete answer from the gateway in 30 s"), 1);
    EXPECT_EQ(agent().upnp.state, 0);
    EXPECT_EQ(requests("TUNNEL TCP CLOSE LPCP/1.1", "UPNP2 1").size(), 1u);
    begin_case();
    load();
    discover();
    std::string no_length = recorded("external_ip.http");
    const size_t at = no_length.find("Content-Length: ");
    no_length.erase(at, no_length.find("\r\n", at) + 2 - at);
    respond(no_length);
    advance(30000);
    EXPECT_EQ(agent().upnp.state, 5);
    EXPECT_EQ(last_post().action, "AddPortMapping");

    // The close that follows a complete answer is no failure.
    begin_case();
    load();
    set_up_mappings();
    closed(last_post_tunnel());
    // Nor is the time after it, when no request is out.
    advance(60000);
    EXPECT_EQ(agent().upnp.state, 7);
    EXPECT_EQ(agent().nat_mode, 6);
}

TEST_F(UpnpClient, TheClockEntryOfTheSystemTestsMovesTheSchedulesOnlyWithTestHooks) {
    load();
    set_up_mappings();
    const size_t before = posts().size();
    const auto skip = [this](const std::string& value) {
        feed("TEST CLOCK LPCP/1.1\r\nSkip: " + value + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
        advance(0);
    };
    unsetenv("VANT710_TEST_HOOKS");
    skip("300000");
    EXPECT_EQ(log_lines_with("TEST CLOCK refused: test hooks are off"), 1);
    EXPECT_EQ(posts().size(), before);
    setenv("VANT710_TEST_HOOKS", "1", 1);
    skip("-5");
    skip("12x");
    EXPECT_EQ(log_lines_with("TEST CLOCK: unusable Skip header"), 2);
    EXPECT_EQ(posts().size(), before);
    skip("300000");
    unsetenv("VANT710_TEST_HOOKS");
    EXPECT_EQ(last_post().action, "GetExternalIPAddress");
}

}  // namespace
